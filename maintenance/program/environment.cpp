// The machine's own environment of a maintenance run.

#include <memory>

#include "base/files.h"
#include "core/update/trust.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/system.h"
#include "core/winidentity/winidentity.h"
#include "maintenance/ownerclient/ownerclient.h"
#include "maintenance/program/program.h"
#include "maintenance/registration/machine.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace quilo::program {

namespace wi = windowsinstall;

namespace {

// Finds this process's id through its own token, opens the process by that id and asks for its
// image path. The first step that fails gives the error.
base::Result<std::string> ownImage() {
  base::Result<identity::Token> self = identity::Token::OfCurrentProcess();
  if (!self) return base::Fail(self.error());
  base::Result<process::Process> p = process::Process::Open(self->Pid());
  if (!p) return base::Fail(p.error());
  return p->ImagePath();
}

// Answers false when the token or the identity cannot be opened, so a process that cannot prove
// its privilege counts as unprivileged.
bool ownIdentityPrivileged() {
  base::Result<identity::Token> self = identity::Token::OfCurrentProcess();
  if (!self) return false;
  base::Result<winidentity::IdentityRef> id = winidentity::Open(self->Pid());
  if (!id) return false;
  // Read before Close, while the identity is still open.
  const bool privileged = (*id)->Privileged();
  (*id)->Close();
  return privileged;
}

// The owner as the bridge client proved it.
class BridgeOwner : public Owner {
 public:
  // Takes over the receipt, and with it the duty to close the connection.
  explicit BridgeOwner(ownerclient::OwnerReceipt receipt) : receipt_(std::move(receipt)) {}
  // A destructor cannot report the error, so a caller who needs it calls Close first; the second
  // close then does nothing harmful.
  ~BridgeOwner() override { (void)receipt_.Close(); }

  std::string SID() override { return receipt_.SID(); }
  bool OpenFor(std::string_view operation_id) override {
    return receipt_.ServesOperation(operation_id);
  }
  base::Error Action(const base::Context& ctx, ownerbridge::Action action,
                     const wi::Layout& layout) override {
    // The receipt compares its user with the owner recorded in the layout and sends nothing if
    // they differ.
    return receipt_.ownerAction(ctx, action, layout);
  }
  base::Error Relaunch(const base::Context& ctx, const wi::Layout& layout) override {
    return receipt_.Relaunch(ctx, layout);
  }
  base::Error Close() override { return receipt_.Close(); }

 private:
  ownerclient::OwnerReceipt receipt_;
};

// The repair of the operation's stage, run by the stage's own maintenance program: the repair
// moves the installed release folder aside, this program's image with it, and the service then
// refuses to be reserved by an image that is no longer in the installation. The staged copy is
// the verified release's own and stays where it is.
transactions::Outcome stagedRepair(const base::Context& ctx, std::string_view operation_id,
                                   const wi::Layout& layout, const update::TrustPolicy& policy) {
  // Gives <staging>/<operation_id>/<maintenance image>.
  const std::string program =
      base::JoinPath(base::JoinPath(layout.staging, operation_id), wi::kMaintenanceImage);
  // The authenticated file stays open and its descriptor is what the spawn below receives, so the
  // check and the run concern the same file.
  base::Result<base::UniqueFd> image =
      wi::OpenAuthenticatedImage(program, wi::kMaintenanceImage, operation_id, layout, policy);
  if (!image) return transactions::Outcome{.error = image.error()};
  process::SpawnOptions options;
  options.args = {program, "--repair", "--operation", std::string(operation_id)};
  options.working_dir = std::string(base::ParentPath(program));
  options.new_session = true;
  std::string line;
  base::Result<int> code = process::RunWithOutput(
      ctx, image->get(), options, [&line](std::string_view chunk) -> base::Error {
        // Written as a subtraction so that the sum cannot overflow; line never exceeds the limit,
        // so the difference cannot wrap either. With a limit of 100 and 90 bytes held, a chunk of
        // 10 fits and one of 11 is refused.
        if (chunk.size() > kResultLineLimit - line.size()) return wi::ErrInstallationLayout;
        line.append(chunk);
        return {};
      });
  // No code means that the run itself failed; a program that ran and exited with an error is
  // handled below.
  if (!code) return transactions::Outcome{.error = code.error()};
  base::Result<transactions::Result> result = ParseResultLine(line);
  if (!result) {
    // A nonzero exit explains more than an unreadable line: exit 3 gives ExitErr(3), while exit 0
    // gives the parse error.
    return transactions::Outcome{.error = *code != 0 ? process::ExitErr(*code) : result.error()};
  }
  // A readable result is kept even when the exit code is nonzero, so the outcome can carry both a
  // result and an error.
  return transactions::Outcome{.result = std::move(*result),
                               .error = *code != 0 ? process::ExitErr(*code) : base::Error{}};
}

}  // namespace

// Only binds the functions; layout, trust and identity are looked up when a run calls them, and
// errors surface there.
Environment SystemEnvironment() {
  Environment env;
  env.privileged = ownIdentityPrivileged;
  env.layout = [] { return wi::SystemLayout(); };
  env.build_info = [] { return releaseinfo::Current(); };
  env.health_check = []() -> base::Error {
    base::Result<std::string> image = ownImage();
    if (!image) return image.error();
    // Checks the libraries beside the running image, which for a staged program is the stage and
    // not the installation.
    return wi::ValidateNativeLibraries(base::ParentPath(*image));
  };
  env.manager = [](const wi::Layout& layout) -> base::Result<transactions::Manager> {
    return registration::NativeManager(layout);
  };
  env.verified_stage = [](const base::Context& ctx, std::string_view operation_id,
                          bool repair_stage,
                          const wi::Layout& layout) -> base::Result<update::StagedRelease> {
    // The trust policy is built anew for each call, and without one the stage is not looked at.
    base::Result<update::TrustPolicy> policy = update::BuildTrust();
    if (!policy) return base::Fail(policy.error());
    return wi::VerifiedOperationStage(ctx, operation_id, repair_stage, layout, *policy);
  };
  env.receive_owner = [](const base::Context& ctx, std::string_view operation_id,
                         const wi::Layout& layout) -> base::Result<std::unique_ptr<Owner>> {
    // The empty options leave the client its defaults for paths, trust and clock.
    base::Result<ownerclient::OwnerReceipt> receipt =
        ownerclient::ReceiveOwnerReceipt(ctx, operation_id, layout, {});
    if (!receipt) return base::Fail(receipt.error());
    return std::unique_ptr<Owner>(std::make_unique<BridgeOwner>(std::move(*receipt)));
  };
  env.own_image = ownImage;
  env.update_client = [](const update::TrustPolicy& policy) { return update::HTTPClient(policy); };
  env.staged_repair = stagedRepair;
  env.ensure_layout = [](const wi::Layout& layout, std::string_view owner_sid) {
    return wi::EnsureLayout(layout, owner_sid);
  };
  return env;
}

}  // namespace quilo::program
