/*
 * Decides whether a process may run as the installed app's window, and holds and gives back what
 * that right consists of. Registration goes from local to remote: the UI gate, the installation
 * record, the process itself, and only then the service, so a refused process causes no management
 * call. The epoch and lease the service returns move into InstalledUI together with the gate, the
 * owner and the dial options, because closing needs them for a second connection. The checks of
 * the front end's files and of the temporary folder stand apart and share no state with the
 * registration.
 */
#include "app/shell/startup.h"

#include <utility>

#include "base/files.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "core/winidentity/winidentity.h"
#include "platform/process/process.h"
#include "platform/shellenv/shellenv.h"

namespace quilo::shell {

namespace {

constexpr std::string_view kLeaseOption = "--launcher-lease";

// The epoch and lease stay empty for "status", which is sent before either is known.
management::Request managementRequest(management::Command command, std::string epoch = "",
                                      std::string lease = "") {
  return management::Request{
      .version = 1, .command = command, .epoch = std::move(epoch), .lease_id = std::move(lease)};
}

// This process is the active release's app, run by the owner without elevation.
base::Error checkThisProcess(const windowsinstall::Layout& layout,
                             const windowsinstall::Installation& record, const StartupEnv& env) {
  // A pid of 0 means the calling process; another value lets the same checks look at a different
  // one.
  auto identity = winidentity::Open(env.pid != 0 ? env.pid : process::CurrentPid());
  if (!identity) return identity.error();
  winidentity::Identity& self = **identity;
  auto release = layout.ReleasePath(record.active_release_id);
  // The branches only set err, so that the opened identity is closed at one place whatever the
  // outcome.
  base::Error err;
  if (!release) {
    err = release.error();
  } else if (self.image_path.empty() || self.system || self.elevated || self.Privileged() ||
             self.sid != record.owner_sid || env.info != record.info ||
             base::CheckPathSyntax(self.image_path) ||
             self.image_path != base::JoinPath(*release, windowsinstall::kAppImage)) {
    // One mismatch is enough, and they all give this same error. The image path is compared as
    // text with the release folder plus the app's name, so a byte-for-byte copy elsewhere is
    // refused.
    err = windowsinstall::ErrInstallationLayout;
  }
  self.Close();
  return err;
}

// "status", the lease of the command line and "register_ui" on one connection: the status epoch
// and the granted lease.
base::Result<std::pair<std::string, std::string>> registerLease(const base::Context& ctx,
                                                                const std::string& owner,
                                                                const StartupEnv& env,
                                                                std::span<const std::string> args) {
  auto client = management::Dial(ctx, owner, env.dial);
  if (!client) return base::Fail(client.error());
  // Refusal is the starting value. A failed call, a code other than kOK, a different release or an
  // empty lease simply falls through to it, and the connection is closed on all these ways out.
  base::Result<std::pair<std::string, std::string>> out =
      base::Fail(windowsinstall::ErrInstallationRecoveryRequired);
  auto status = client->Call(ctx, managementRequest(management::Command::kStatus));
  if (status && status->code == management::ReplyCode::kOK && status->info == env.info) {
    // The arguments are read only after a good status. A bad command line therefore gives the
    // layout error with a matching service, but the recovery error with a busy one.
    auto lease = LauncherLease(args);
    if (!lease) {
      out = base::Fail(lease.error());
    } else {
      // Sends back the epoch just received; the same epoch is returned to the caller for the later
      // release.
      auto reply = client->Call(
          ctx, managementRequest(management::Command::kRegisterUI, status->epoch, *lease));
      if (reply && reply->code == management::ReplyCode::kOK && !reply->lease_id.empty()) {
        out = std::pair(status->epoch, reply->lease_id);
      }
    }
  }
  (void)client->Close();
  return out;
}

}  // namespace

base::Error checkEmbeddedResources(const windowshell::AssetTree& tree) {
  for (std::string_view name : kRequiredFiles) {
    auto info = tree.Stat(name);
    // Both bounds are inclusive: 16777216 bytes pass and 16777217 do not. Folders fail on the
    // kind, whatever their size.
    if (!info || info->kind != windowshell::EntryKind::kFile || info->size < kMinResourceBytes ||
        info->size > kMaxResourceBytes) {
      return ErrUIResourcesIncomplete;
    }
  }
  // The page is searched for the two names, not parsed. A page holding just "<script src=app.js>"
  // passes the first search and fails the second.
  auto page = tree.Open("index.html");
  if (!page || page->find("app.js") == std::string::npos ||
      page->find("style.css") == std::string::npos) {
    return ErrUIResourcesIncomplete;
  }
  return {};
}

// Both fields must match: channel "development" with revision "abc" goes through every check of an
// installed app.
bool DevelopmentBuild(const releaseinfo::Info& info) {
  return info.channel == "development" && info.revision == "unpackaged";
}

InstalledUI::InstalledUI(windowsinstall::GateHandle gate, std::string owner, std::string epoch,
                         std::string lease, management::DialOptions dial)
    : gate_(std::move(gate)),
      owner_(std::move(owner)),
      epoch_(std::move(epoch)),
      lease_(std::move(lease)),
      dial_(std::move(dial)) {}

// Closes the gate only and sends nothing to the service, so the lease is given back only if Close
// was called before.
InstalledUI::~InstalledUI() { (void)gate_.Close(); }

base::Error InstalledUI::Close() {
  // Callers that arrive during the first close wait for it to finish, so whichever call returns,
  // the gate has been closed.
  std::call_once(once_, [&] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The lease is released before the gate, so whoever waits for the gate gets it after the
    // service was told. A failed dial skips the message but not the closing of the gate.
    auto client = management::Dial(ctx, owner_, dial_);
    if (client) {
      (void)client->Call(ctx, managementRequest(management::Command::kReleaseUI, epoch_, lease_));
      (void)client->Close();
    }
    cancel();
    (void)gate_.Close();
  });
  return {};
}

base::Result<std::unique_ptr<Closer>> registerUIStartup(const base::Context& ctx,
                                                        const StartupEnv& env) {
  // Decided before the layout is looked up, so a development build starts on a machine with no
  // usable installation.
  if (DevelopmentBuild(env.info)) return std::make_unique<NopInstalledUI>();
  auto layout = windowsinstall::LayoutFor(env.machine);
  if (!layout) return base::Fail(layout.error());
  auto gate = windowsinstall::AcquireUIAdmission(ctx, *layout);
  if (!gate) return base::Fail(gate.error());
  return std::make_unique<AdmissionHold>(std::move(*gate));
}

base::Result<std::string> LauncherLease(std::span<const std::string> args) {
  if (args.empty()) return std::string();
  // The option and its value must be two separate arguments: "--launcher-lease=abc" is a single
  // one and is refused.
  if (args.size() == 2 && args[0] == kLeaseOption) return args[1];
  return base::Fail(windowsinstall::ErrInstallationLayout);
}

base::Result<std::unique_ptr<Closer>> registerInstalledUI(const base::Context& ctx,
                                                          const StartupEnv& env,
                                                          std::span<const std::string> args) {
  if (DevelopmentBuild(env.info)) return std::make_unique<NopInstalledUI>();
  auto layout = windowsinstall::LayoutFor(env.machine);
  if (!layout) return base::Fail(layout.error());
  // The gate comes before the record is read, so that maintenance cannot change the installation
  // between the checks and the registration.
  auto gate = windowsinstall::AcquireUI(ctx, *layout);
  if (!gate) return base::Fail(gate.error());
  // From here on the gate closes with every refusal (it goes with its value).
  auto record = windowsinstall::ReadInstallation(*layout);
  if (!record) return base::Fail(record.error());
  if (base::Error err = checkThisProcess(*layout, *record, env)) return base::Fail(err);
  auto registered = registerLease(ctx, record->owner_sid, env, args);
  if (!registered) return base::Fail(registered.error());
  // The gate moves into the result, which keeps it held after this function returns. The dial
  // options are copied because Close dials again later, when env may be gone.
  return std::make_unique<InstalledUI>(std::move(*gate), record->owner_sid,
                                       std::move(registered->first), std::move(registered->second),
                                       env.dial);
}

// The cause follows the fixed advice after a blank line, so the user sees what to do first and the
// error's own text stays available.
std::string StartupErrorText(const base::Error& err) {
  return "Quilo cannot write to the Windows temporary folder. Check TEMP/TMP and folder "
         "permissions, then restart the app.\n\n" +
         err.Text();
}

base::Error prepareRuntimeTemp(std::string_view folder) {
  base::Error err = shellenv::ProbeTempFolder(folder);
  // The failure is shown here as well as returned, so a caller has only to stop.
  if (err) shellenv::ShowErrorMessage(kStartupErrorTitle, StartupErrorText(err));
  return err;
}

base::Error prepareRuntime() { return prepareRuntimeTemp(shellenv::TempFolder()); }

}  // namespace quilo::shell
