/*
 * Turns the arguments of one run into an exit code and, where there is something to report, one
 * JSON line appended to the caller's string. RunMaintenance parses with MaintenanceMode, answers
 * the two query modes at once and hands the rest to operationRun, which checks identity and layout
 * before dispatching under a time limit. Transaction outcomes end in MaintenanceResult, which
 * fills in codes from the error, and refusals end in MaintenanceRejection. Some failures return 1
 * with no line, so a new path must choose its ending deliberately.
 */
#include "maintenance/program/program.h"

#include <array>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/failure_codes.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/uninstall_options.h"
#include "maintenance/transactions/manager.h"

namespace quilo::program {

namespace wi = windowsinstall;
using transactions::Outcome;
using transactions::Result;

namespace {

// The result line's record: the wire keys of the line, in their order.
struct ResultRecord {
  std::string operation_id;
  std::string state;
  std::string release_id;
  std::string error_code;
  bool committed = false;
  bool rolled_back = false;
  std::string diagnostic_code;
};

// The order of the entries is the order of the keys in the printed line, which the golden tests
// compare byte by byte.
const json::Table<ResultRecord>& JsonFields(json::Tag<ResultRecord>) {
  static const json::Table<ResultRecord> table{
      json::Field("OperationID", &ResultRecord::operation_id),
      json::Field("State", &ResultRecord::state),
      json::Field("ReleaseID", &ResultRecord::release_id),
      json::Field("ErrorCode", &ResultRecord::error_code),
      json::Field("Committed", &ResultRecord::committed),
      json::Field("RolledBack", &ResultRecord::rolled_back),
      json::Field("DiagnosticCode", &ResultRecord::diagnostic_code, json::kOmitEmpty),
  };
  return table;
}

// The modes that take an operation id. The size must match the entries: a spare slot would hold
// the zero value, kBuildInfo, and let "--build-info --operation op" through.
constexpr std::array<Mode, 10> kOperationModes = {
    Mode::kSetup,          Mode::kInstall,         Mode::kRepair,   Mode::kUpdate,
    Mode::kRecover,        Mode::kUninstall,       Mode::kWebView2, Mode::kBootstrap,
    Mode::kInspectInstall, Mode::kRepairBootstrap,
};

std::optional<Mode> optionMode(std::string_view arg) {
  if (!arg.starts_with("--")) return std::nullopt;
  arg.remove_prefix(2);
  for (const json::EnumText<Mode>& m : kModeTexts) {
    if (m.text == arg) return m.value;
  }
  return std::nullopt;
}

bool operationMode(Mode mode) {
  for (Mode m : kOperationModes) {
    if (m == mode) return true;
  }
  return false;
}

// The uninstall flags from the fourth argument on (windowsinstall's one rule for them).
bool uninstallFlags(std::span<const std::string> flags, Invocation& inv) {
  base::Result<wi::UninstallOptions> o = wi::ParseUninstallOptions(flags);
  if (!o) return false;
  inv.with_owner = o->with_owner;
  inv.stop_vpn = o->stop_vpn;
  inv.remove_user_data = o->remove_user_data;
  return true;
}

// The transition code is tried first, so an error that also wraps a busy or signature error is
// still reported by the phase that failed. An error that matches nothing becomes
// recovery_required.
std::string errorCodeOf(const base::Error& err) {
  if (std::string code = wi::TransitionFailureCode(err); !code.empty()) return code;
  if (base::Is(err, transactions::ErrInstallationBusy)) return "busy";
  if (base::Is(err, wi::ErrInstallationSignature)) return "signature_rejected";
  return "recovery_required";
}

// Takes an int because MaintenanceRejection accepts any number; one outside 30 to 33 gets the
// general text, by which that function recognises it.
std::string_view rejectionCode(int code) {
  switch (code) {
    case static_cast<int>(Rejection::kIdentity):
      return "identity_rejected";
    case static_cast<int>(Rejection::kStage):
      return "stage_rejected";
    case static_cast<int>(Rejection::kOwner):
      return "owner_rejected";
    case static_cast<int>(Rejection::kLayout):
      return "layout_rejected";
  }
  return "maintenance_rejected";
}

int rejection(Rejection r, std::string& out) {
  return MaintenanceRejection(static_cast<int>(r), out);
}

int buildInfo(const Environment& env, std::string& out) {
  return releaseinfo::WriteBuildInfo(env.build_info(), out);
}

int recoverMode(const base::Context& ctx, const Invocation& inv, const wi::Layout& layout,
                const Environment& env, std::string& out) {
  // Only the run named for the pending operation may take it up.
  base::Result<wi::Journal> journal = wi::ReadJournal(layout);
  // An unreadable journal or another operation's id ends with 1 and no line, whereas a failing
  // manager or recovery is reported in a result line.
  if (!journal || journal->operation_id != inv.operation_id) return 1;
  base::Result<transactions::Manager> manager = env.manager(layout);
  if (!manager) return MaintenanceResult(manager.error(), Result{}, out);
  Outcome o = manager->Recover(ctx, layout);
  return MaintenanceResult(o.error, std::move(o.result), out);
}

int repairBootstrapMode(const base::Context& ctx, const Invocation& inv, const wi::Layout& layout,
                        const Environment& env, std::string& out) {
  // The steps sit in a lambda so that its early returns all reach the one MaintenanceResult call
  // below; a failure here therefore prints a line.
  auto outcome = [&]() -> Outcome {
    if (!base::IsFileSafeId(inv.operation_id)) return Outcome{.error = wi::ErrInstallationLayout};
    base::Result<transactions::Manager> manager = env.manager(layout);
    if (!manager) return Outcome{.error = manager.error()};
    base::Result<std::string> image = env.own_image();
    if (!image) return Outcome{.error = image.error()};
    const update::UpdateClient client = env.update_client(manager->policy);
    transactions::Manager::StagedRepair staged;
    // An unset env.staged_repair must leave staged empty, which means a repair in this process;
    // wrapping it anyway would give a callable that throws when called. The wrapper borrows
    // manager and layout, which outlive the RepairInstalled call.
    if (env.staged_repair) {
      staged = [&](const base::Context& c, const update::StagedRelease&) {
        return env.staged_repair(c, inv.operation_id, layout, manager->policy);
      };
    }
    return manager->RepairInstalled(ctx, inv.operation_id, layout, *image, client, staged);
  }();
  return MaintenanceResult(outcome.error, std::move(outcome.result), out);
}

// The modes that begin with a verified stage: repair, install and update.
int stagedMode(const base::Context& ctx, const Invocation& inv, const wi::Layout& layout,
               const Environment& env, std::string& out) {
  base::Result<update::StagedRelease> stage =
      env.verified_stage(ctx, inv.operation_id, inv.mode == Mode::kRepair, layout);
  if (!stage) return rejection(Rejection::kStage, out);

  std::unique_ptr<Owner> owner;
  // A first install needs the owner, and an update needs it only to reopen the app. Plain updates
  // and repairs leave owner null, which the code below has to allow for.
  if (inv.mode == Mode::kInstall || (inv.mode == Mode::kUpdate && inv.reopen)) {
    base::Result<std::unique_ptr<Owner>> received =
        env.receive_owner ? env.receive_owner(ctx, inv.operation_id, layout)
                          : base::Fail(wi::ErrInstallationLayout);
    // A failed bridge is rejection 32 with a line for an install, but a silent 1 for an update,
    // whose transaction has not begun.
    if (!received) return inv.mode == Mode::kInstall ? rejection(Rejection::kOwner, out) : 1;
    owner = std::move(*received);
  }
  // The bridge is closed when the run ends, whatever the transaction did.
  struct CloseOwner {
    // Refers to the unique_ptr declared before it, so this guard is destroyed first and Close
    // still has a live Owner, also when no manager can be made.
    std::unique_ptr<Owner>& owner;
    ~CloseOwner() {
      if (owner) (void)owner->Close();
    }
  } close_owner{owner};

  base::Result<transactions::Manager> manager = env.manager(layout);
  if (!manager) return MaintenanceResult(manager.error(), Result{}, out);
  Outcome o;
  switch (inv.mode) {
    case Mode::kRepair:
      o = manager->Repair(ctx, layout, *stage);
      break;
    case Mode::kInstall:
      o = Install(ctx, *owner, *manager, layout, *stage, env);
      break;
    default:
      o = manager->Apply(ctx, inv.operation_id, false, layout, *stage);
      // SID() is empty once the owner's launcher has gone, and then the update counts as a plain
      // success with no relaunch tried.
      if (!o.error && o.result.committed && owner && !owner->SID().empty()) {
        if (base::Error err = owner->Relaunch(ctx, layout)) {
          // The update is in place even though the app could not be reopened.
          o.result.error_code = "reopen_failed";
          // The error makes the exit code 1, while the error_code set above is kept because
          // MaintenanceResult fills in only an empty one.
          o.error = err;
        }
      }
      break;
  }
  return MaintenanceResult(o.error, std::move(o.result), out);
}

int operationRun(const Invocation& inv, const Environment& env, std::string& out) {
  if (!env.privileged()) return rejection(Rejection::kIdentity, out);
  base::Result<wi::Layout> layout = env.layout();
  if (!layout) return rejection(Rejection::kLayout, out);
  // The limit starts here and is shared by what the mode does through ctx; the identity and layout
  // checks come before it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                         env.clock ? *env.clock : base::RealClock(), kRunLimit);
  int code = 1;
  switch (inv.mode) {
    case Mode::kRepairBootstrap:
      code = repairBootstrapMode(ctx, inv, *layout, env, out);
      break;
    case Mode::kRecover:
      code = recoverMode(ctx, inv, *layout, env, out);
      break;
    case Mode::kRepair:
    case Mode::kInstall:
    case Mode::kUpdate:
      code = stagedMode(ctx, inv, *layout, env, out);
      break;
    // The setup package's modes and uninstall are not carried yet: they fail without a line.
    default:
      code = 1;
      break;
  }
  cancel();
  return code;
}

}  // namespace

base::Result<Invocation> MaintenanceMode(std::span<const std::string> args) {
  const auto bad = [] { return base::Fail(wi::ErrInstallationLayout); };
  Invocation inv;
  // Trailing flags are taken off first, leaving the three arguments the common check below
  // expects. A flag of another mode, or a second --reopen, is not taken off and fails that check
  // on the count.
  if (args.size() > 3 && args[0] == "--uninstall") {
    if (!uninstallFlags(args.subspan(3), inv)) return bad();
    args = args.first(3);
  } else if (args.size() == 4 && args[0] == "--setup" && args[3] == "--legacy-consent") {
    inv.legacy_consent = true;
    args = args.first(3);
  } else if (args.size() == 4 && args[0] == "--update" && args[3] == "--reopen") {
    inv.reopen = true;
    args = args.first(3);
  }
  if (args.size() == 1 && (args[0] == "--build-info" || args[0] == "--health-check")) {
    inv.mode = args[0] == "--build-info" ? Mode::kBuildInfo : Mode::kHealthCheck;
    return inv;
  }
  if (args.size() != 3 || args[1] != "--operation" || !base::IsFileSafeId(args[2])) return bad();
  std::optional<Mode> mode = optionMode(args[0]);
  // kModeTexts also lists build-info and health-check, so "--build-info --operation op" does find
  // a mode and is refused by operationMode.
  if (!mode || !operationMode(*mode)) return bad();
  inv.mode = *mode;
  inv.operation_id = args[2];
  return inv;
}

std::string ResultLine(const Result& r) {
  const ResultRecord record{.operation_id = r.operation_id,
                            .state = r.state,
                            .release_id = r.release_id,
                            .error_code = r.error_code,
                            .committed = r.committed,
                            .rolled_back = r.rolled_back,
                            .diagnostic_code = r.diagnostic_code};
  // Every field is text the program made or checked, so encoding cannot fail; an id that is not
  // UTF-8 still gets a line that says the run failed.
  base::Result<std::string> text = json::Encode(record);
  if (!text) {
    text = json::Encode(ResultRecord{.state = "failed", .error_code = "maintenance_rejected"});
  }
  return text.value_or("{}") + "\n";
}

base::Result<Result> ParseResultLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  base::Result<ResultRecord> r = json::DecodeStrict<ResultRecord>(line, kResultLineLimit);
  if (!r) return base::Fail(wi::ErrInstallationSignature);
  return Result{.operation_id = r->operation_id,
                .state = r->state,
                .release_id = r->release_id,
                .error_code = r->error_code,
                .committed = r->committed,
                .rolled_back = r->rolled_back,
                .diagnostic_code = r->diagnostic_code};
}

int MaintenanceResult(const base::Error& err, Result result, std::string& out) {
  if (err) {
    // A diagnosis the staged repair's own run printed is kept when the error has none.
    if (std::string code = wi::MaintenanceFailureCode(err); !code.empty()) {
      result.diagnostic_code = std::move(code);
    }
    if (result.error_code.empty()) result.error_code = errorCodeOf(err);
  }
  out += ResultLine(result);
  return err ? 1 : 0;
}

int MaintenanceRejection(int code, std::string& out) {
  const std::string_view text = rejectionCode(code);
  out += ResultLine(Result{.error_code = std::string(text)});
  // Known codes double as exit codes, so 31 returns 31, while 7 prints the general text and
  // returns 1.
  return text == "maintenance_rejected" ? 1 : code;
}

base::Result<std::string> ownerOperation(Owner& owner, const wi::Layout& layout,
                                         const update::StagedRelease& staged) {
  const std::string folder = wi::CleanPath(staged.Directory());
  const std::string op(base::BaseName(folder));
  // The name alone does not prove the place: Staging/a/op1 also ends in op1, but it differs from
  // Staging/op1 and is refused.
  if (!base::IsFileSafeId(op) || !wi::SamePath(folder, base::JoinPath(layout.staging, op)) ||
      owner.SID().empty() || !owner.OpenFor(op)) {
    return base::Fail(wi::ErrInstallationLayout);
  }
  return op;
}

Outcome Install(const base::Context& ctx, Owner& owner, const transactions::Manager& manager,
                const wi::Layout& layout, const update::StagedRelease& staged,
                const Environment& env) {
  base::Result<std::string> op = ownerOperation(owner, layout, staged);
  if (!op) return Outcome{.error = op.error()};
  const std::string sid = owner.SID();
  // Unlike a refused owner, a failure here comes when the operation and release are known, so the
  // result carries them. An unset ensure_layout skips the step.
  if (env.ensure_layout) {
    if (base::Error err = env.ensure_layout(layout, sid)) {
      return Outcome{.result = Result{.operation_id = *op,
                                      .state = "failed",
                                      .release_id = staged.Verified().release().release_id},
                     .error = err};
    }
  }
  return manager.install(ctx, *op, sid, layout, staged);
}

int RunMaintenance(std::span<const std::string> args, const Environment& env, std::string& out) {
  base::Result<Invocation> inv = MaintenanceMode(args);
  if (!inv) return 2;
  switch (inv->mode) {
    case Mode::kBuildInfo:
      return buildInfo(env, out);
    case Mode::kHealthCheck:
      // health_check returns an error, so a true value means failure and exit code 1. Neither this
      // mode nor build-info passes the identity check.
      return env.health_check() ? 1 : 0;
    default:
      return operationRun(*inv, env, out);
  }
}

}  // namespace quilo::program
