/*
 * Turns the arguments into one mode, runs it through the functions in Steps and reduces every
 * error to an exit code. A command line that does not parse is refused before any step runs. The
 * info and uninstall-manager modes branch off first; the others go through deelevate and then
 * share one layout and one timed context. The modes that open an owner bridge close it before they
 * return.
 */
#include "launcher/modes/modes.h"

#include "base/ids.h"
#include "core/windowsinstall/uninstall_options.h"

namespace quilo::modes {

namespace wi = windowsinstall;

namespace {

// The uninstall manager's form; none when the second or third argument does not qualify, so
// that the other forms are tried.
std::optional<base::Result<LauncherMode>> managerMode(std::span<const std::string> args) {
  if (args.size() <= 2 || args[0] != "--uninstall-manager") return std::nullopt;
  if (args[1] != "--operation" || !base::IsFileSafeId(args[2])) return std::nullopt;
  // With the id accepted the form is settled, so bad flags return their own error instead of
  // nullopt, which would end as ErrInvalidLauncherMode. With exactly three arguments the subspan
  // is empty.
  if (auto flags = wi::ParseUninstallOptions(args.subspan(3)); !flags) {
    return base::Result<LauncherMode>(base::Fail(flags.error()));
  }
  return base::Result<LauncherMode>(LauncherMode{Mode::kUninstallManager, args[2]});
}

base::Clock& clockOf(const Steps& steps) {
  return steps.clock != nullptr ? *steps.clock : base::RealClock();
}

int exitFor(const base::Error& err) { return err ? kExitFailed : kExitSuccess; }

int infoMode(const Steps& steps) {
  std::string out;
  // The text is collected whole before it is written, so a failure here prints nothing.
  if (releaseinfo::WriteBuildInfo(steps.info(), out) != 0) return kExitFailed;
  return exitFor(steps.write_output(out));
}

int managerRun(std::span<const std::string> args, const LauncherMode& mode, const Steps& steps) {
  base::Result<wi::Layout> layout = steps.layout();
  if (!layout) return kExitFailed;
  base::WithCancelResult run =
      base::WithTimeout(base::Context::Background(), clockOf(steps), kManagerLimit);
  // managerMode has already required three arguments, so subspan(3) stays in range and holds just
  // the flags.
  base::Error err =
      steps.run_uninstall_manager(run.ctx, mode.operation_id, args.subspan(3), *layout);
  run.cancel();
  return exitFor(err);
}

int bridgeRun(const base::Context& ctx, const LauncherMode& mode, const wi::Layout& layout,
              const Steps& steps) {
  auto bridge = steps.begin_owner_bridge(ctx, mode.operation_id, layout);
  if (!bridge) return kExitFailed;
  // The bridge is closed however the wait ends, and only the wait's error decides the exit code.
  base::Error err = steps.wait_owner_bridge(ctx, bridge->get());
  (void)(*bridge)->Close();
  return exitFor(err);
}

int repairRun(const base::Context& ctx, const wi::Layout& layout, const Steps& steps) {
  base::Result<std::string> id = steps.new_operation_id();
  if (!id) return kExitFailed;
  // An error is true when set, so after a failed repair nothing is launched.
  if (steps.elevate_repair(ctx, *id, layout)) return kExitFailed;
  return exitFor(steps.launch_repaired(ctx, layout));
}

int uninstallRun(const base::Context& ctx, const wi::Layout& layout, const Steps& steps) {
  base::Result<std::string> id = steps.new_operation_id();
  if (!id) return kExitFailed;
  // The bridge is opened before the uninstaller is started and under the same id; from here on
  // every path must reach b.Close().
  auto bridge = steps.begin_owner_bridge(ctx, *id, layout);
  if (!bridge) return kExitFailed;
  ownerserver::OwnerBridge& b = **bridge;
  base::Error err;
  if (auto run = steps.elevate_uninstall(ctx, *id, layout); !run) {
    err = run.error();
  } else {
    // The wait is given Close too, so the bridge may be closed there and once more below.
    err = elevation::WaitOwnerBridgeOrExit(ctx, {&b.Done(), [&b] { return b.Close(); }},
                                           (*run)->Exited());
    // A refused consent ends the uninstaller's run before it began: a failure, not an exit.
    if (!err && (*run)->Exited().Done()) err = (*run)->Refusal();
  }
  (void)b.Close();
  return exitFor(err);
}

}  // namespace

base::Result<LauncherMode> launcherMode(std::span<const std::string> args) {
  // The optional says whether the form matched; the result inside it may still be a refusal.
  if (auto manager = managerMode(args)) return *manager;
  if (args.empty()) return LauncherMode{Mode::kLaunch, ""};
  // The count is checked along with the name, so "--repair" with a further argument falls through
  // to the refusal.
  if (args.size() == 1) {
    if (args[0] == "--build-info") return LauncherMode{Mode::kInfo, ""};
    if (args[0] == "--uninstall") return LauncherMode{Mode::kUninstall, ""};
    if (args[0] == "--repair") return LauncherMode{Mode::kRepair, ""};
  }
  // The id names the bridge's pipe and the operation's folders: "." and ".." are refused as for
  // every operation id.
  if (args.size() == 2 && args[0] == "--installer-owner" && base::IsFileSafeId(args[1])) {
    return LauncherMode{Mode::kBridge, args[1]};
  }
  return base::Fail(ErrInvalidLauncherMode);
}

int runLauncher(std::span<const std::string> args, const Steps& steps) {
  base::Result<LauncherMode> mode = launcherMode(args);
  if (!mode) return kExitRefused;
  if (mode->mode == Mode::kInfo) return infoMode(steps);
  if (mode->mode == Mode::kUninstallManager) return managerRun(args, *mode, steps);

  deelevation::Outcome outcome = steps.deelevate(args);
  // Once handled, the mode must not run here as well: this process only reports the outcome.
  if (outcome.handled) return exitFor(outcome.err);

  base::Result<wi::Layout> layout = steps.layout();
  if (!layout) return kExitFailed;
  // The limit starts after deelevate, so time spent there does not count against it.
  base::WithCancelResult run =
      base::WithTimeout(base::Context::Background(), clockOf(steps), kRunLimit);
  int code = kExitFailed;
  switch (mode->mode) {
    case Mode::kBridge:
      code = bridgeRun(run.ctx, *mode, *layout, steps);
      break;
    case Mode::kRepair:
      code = repairRun(run.ctx, *layout, steps);
      break;
    case Mode::kUninstall:
      code = uninstallRun(run.ctx, *layout, steps);
      break;
    case Mode::kLaunch:
      code = exitFor(steps.launch_ui(run.ctx, *layout));
      break;
    // Both have returned above; they are listed so that the switch names every mode.
    case Mode::kInfo:
    case Mode::kUninstallManager:
      break;
  }
  run.cancel();
  return code;
}

}  // namespace quilo::modes
