// Starting the launcher as the owner bridge of an update install: just before the app quits for
// an install, it starts the installed launcher ("<Root>/Quilo.exe", authenticated as the active
// release's launcher and started from the very descriptor that was checked) with
// "--installer-owner <operation id>", and proves that the process now serving the operation's
// bridge pipe in this user's pipe folder is that launcher: the pipe's server process (SO_PEERCRED)
// must be the started child, alive.
//
// Failure behaviour: every failure is returned as an error and the caller (InstallUpdate) keeps
// the app running. Nothing is started for a bad operation id or a process that may not start the
// bridge ("installation_layout"). A launcher that was started but fails the later checks is not
// stopped: it lives as long as its own bridge does. A launcher that ends before its pipe answers
// is "installation_recovery_required" at once; a pipe served by any other process is
// "installation_signature"; a pipe that never answers ends with the limit's context error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/startup.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"

namespace quilo::desktop {

// How long the started launcher has to open its pipe, how long one try to open it may take, and
// the pause after a try that failed before its limit (so that a missing pipe is not polled in a
// busy loop).
inline constexpr std::chrono::seconds kBridgeStartLimit{10};
inline constexpr std::chrono::milliseconds kBridgeTryLimit{150};
inline constexpr std::chrono::milliseconds kBridgeRetryPause{20};
// The launcher's owner bridge option.
inline constexpr std::string_view kInstallerOwnerOption = "--installer-owner";

// What the checks read of the started launcher.
struct LauncherProcess {
  StartupProcess process;
  std::string image_path;
};

// The started launcher.
class LauncherChild {
 public:
  virtual ~LauncherChild() = default;
  // Its process id.
  virtual uint32_t Pid() const = 0;
  // Whether it still runs.
  virtual bool Alive() const = 0;
  // Who it is now (its identity opened on the held process and closed again); an error once it
  // has ended or cannot be read.
  virtual base::Result<LauncherProcess> Identify() = 0;
};

// A started process as the launcher child. A detached task waits for it at once, so that its
// exit is collected without the app waiting; the handle keeps naming that process afterwards.
std::unique_ptr<LauncherChild> AdoptLauncherChild(process::Process process);

// The started launcher may serve the app's bridge: not privileged, the app's own user and
// session, and its image the launcher path (compared after cleaning).
bool LauncherChildAllowed(const LauncherProcess& child, const StartupProcess& app,
                          std::string_view launcher_path);

// The command line of the started launcher: the launcher path, the option and the operation id.
std::vector<std::string> LauncherArgs(std::string_view launcher_path,
                                      std::string_view operation_id);

// What the start runs against. System() gives this machine and this process; tests give fakes.
struct BridgeProcessEnv {
  // The installation record (windowsinstall::ReadInstallation).
  std::function<base::Result<windowsinstall::Installation>(const windowsinstall::Layout&)> record;
  // This process's identity, as the launch-at-login check reads it.
  std::function<base::Result<StartupProcess>()> self;
  // The build's update trust policy (update::BuildTrust).
  std::function<base::Result<update::TrustPolicy>()> trust;
  // Authenticates the launcher at path as the active release's "Quilo.exe" and starts it from the
  // checked descriptor with args, in the layout's root: the authentication's or the start's
  // error as it is.
  std::function<base::Result<std::unique_ptr<LauncherChild>>(
      const windowsinstall::Layout& layout, const update::TrustPolicy& policy,
      std::string_view path, std::span<const std::string> args)>
      start;
  // One try to open the pipe `name` in this user's pipe folder, within ctx: the id of the process
  // serving it. pipe::ErrWrongServer when another user serves it; any other error when it did not
  // open (not there yet, the try's limit).
  std::function<base::Result<uint32_t>(const base::Context& ctx, std::string_view name)> open_pipe;
  base::Clock* clock = nullptr;  // none: the real clock
  std::chrono::nanoseconds limit = kBridgeStartLimit;

  static BridgeProcessEnv System();
  // The same for the pipes below machine (the sandbox and tests).
  static BridgeProcessEnv For(const paths::MachinePaths& machine);
};

// One try as System() makes it: dials the user pipe of uid within ctx and answers the server's
// process id (the connection is closed again at once, which the launcher's server survives).
base::Result<uint32_t> openOwnerPipe(const base::Context& ctx, const paths::MachinePaths& machine,
                                     uint32_t uid, std::string_view name);

// Starts the launcher as owner bridge for operation_id and returns once its pipe answers (see
// the file comment). "installation_layout" for an id outside the operation id form or a process
// that may not start it; the record's, identity's, trust policy's, authentication's, start's and
// pipe name's errors as they are.
base::Error StartOwnerBridgeProcess(const base::Context& ctx, std::string_view operation_id,
                                    const windowsinstall::Layout& layout,
                                    const BridgeProcessEnv& env = BridgeProcessEnv::System());

// The machine's install layout (windowsinstall::SystemLayout; its error as it is), then
// StartOwnerBridgeProcess.
base::Error startUpdateOwnerBridge(const base::Context& ctx, std::string_view operation_id);

}  // namespace quilo::desktop
