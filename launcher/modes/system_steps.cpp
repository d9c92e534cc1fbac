// The production steps: the real de-elevation, layout, launch, bridge and elevations.
#include <cstdio>

#include "launcher/handoff/handoff.h"
#include "launcher/modes/modes.h"

namespace quilo::modes {

// Each step forwards its arguments and hands back the callee's result unchanged, so failures reach
// the run as they are. The clock is not set here and stays as Steps makes it.
Steps SystemSteps(shellenv::Elevation& elevation) {
  Steps s;
  s.deelevate = [](std::span<const std::string> args) {
    // Made anew for each call and kept in this local until the de-elevation returns, since that
    // call works through a reference to it.
    auto tokens = deelevation::SystemTokens();
    return deelevation::RunAsNormalOriginalUser(args, *tokens);
  };
  s.layout = [] { return windowsinstall::SystemLayout(); };
  s.new_operation_id = [] { return windowsinstall::NewOperationID(); };
  s.info = [] { return releaseinfo::Current(); };
  s.write_output = [](std::string_view text) -> base::Error {
    // fwrite may only fill the buffer, so the flush is what brings out a late failure such as a
    // full disk. Empty text passes, as 0 equals 0.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout)) {
      return base::Error::New("standard output not written");
    }
    return {};
  };
  s.launch_ui = [](const base::Context& ctx, const windowsinstall::Layout& layout) {
    return handoff::LaunchUI(ctx, layout);
  };
  s.launch_repaired = [](const base::Context& ctx, const windowsinstall::Layout& layout) {
    return handoff::LaunchFromRoot(ctx, layout);
  };
  s.begin_owner_bridge = [](const base::Context& ctx, std::string_view id,
                            const windowsinstall::Layout& layout) {
    return ownerserver::BeginOwnerBridge(ctx, id, layout);
  };
  s.wait_owner_bridge = [](const base::Context& ctx, const ownerserver::OwnerBridge* bridge) {
    return ownerserver::WaitOwnerBridge(ctx, bridge);
  };
  // Captured by value in the three steps below: the steps are run after this function has
  // returned, when a reference to this local would dangle.
  const elevation::Environment env = elevation::SystemEnvironment(elevation);
  s.elevate_repair = [env](const base::Context& ctx, std::string_view id,
                           const windowsinstall::Layout& layout) {
    return elevation::ElevateRepair(ctx, id, layout, env);
  };
  s.elevate_uninstall = [env](const base::Context& ctx, std::string_view id,
                              const windowsinstall::Layout& layout) {
    return elevation::ElevateUninstall(ctx, id, layout, env);
  };
  s.run_uninstall_manager = [env](const base::Context& ctx, std::string_view id,
                                  std::span<const std::string> flags,
                                  const windowsinstall::Layout& layout) {
    return elevation::RunUninstallManager(ctx, id, flags, layout, env);
  };
  return s;
}

}  // namespace quilo::modes
