// Elevated repair and uninstall: the launcher never holds administrative rights, so it has the
// desktop's elevation tool start the one elevated program and waits for it.
//
// Repair starts the active release's authentic maintenance program in "--repair-bootstrap" mode
// and succeeds only when that run ends with code 0; a refused consent or any other end stops the
// launch that would follow. Uninstall starts the setup package's uninstaller at the installation
// root while the launcher serves the owner bridge; the uninstaller is no file of a release, so it
// runs elevated only when it and every folder above it are root's and writable by root alone,
// started from the very descriptor that was checked. The uninstaller starts the launcher elevated
// as the uninstall manager, which proves itself and the maintenance program and runs the
// maintenance program's uninstall. Every failure is an error; the launcher turns it into exit
// code 1 and shows nothing.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "core/update/trust.h"
#include "core/windowsinstall/layout.h"
#include "platform/shellenv/run_as_admin.h"

namespace quilo::elevation {

// The uninstaller the setup package leaves at the installation root.
inline constexpr std::string_view kUninstallerImage = "unins000.exe";
// How often a wait on an elevated run looks at its context.
inline constexpr std::chrono::milliseconds kWaitStep{100};

// The launcher's own process, as these steps ask about it.
struct Self {
  std::string sid;
  std::string image_path;
  bool privileged = false;
};

// What the steps use of the machine; tests give their own.
struct Environment {
  // The update trust policy (update::BuildTrust).
  std::function<base::Result<update::TrustPolicy>()> trust;
  // The launcher's own process (winidentity of the current process).
  std::function<base::Result<Self>()> self;
  // Starts programs as the administrator.
  shellenv::Elevation* elevation = nullptr;
};

// The system's: the build's trust, the current process, and the given elevation.
Environment SystemEnvironment(shellenv::Elevation& elevation);

// Repairs the installation elevated: a valid operation id ("installation_layout"), the
// installation record, the trust policy, the launcher's own image and the active release's
// maintenance program authentic (their errors as they are), then that program run elevated with
// "--repair-bootstrap --operation <id>", hidden, in its release folder. The refused consent
// (shellenv::ErrElevationDeclined) and start failures as they are; a run that ends with any code
// but 0, "installation_recovery_required"; the context's end, its error (the elevated run is left
// to finish).
base::Error ElevateRepair(const base::Context& ctx, std::string_view operation_id,
                          const windowsinstall::Layout& layout, const Environment& env);

// The uninstaller's run, watched on a task of its own: Exited() ends when the uninstaller has
// exited, a wait on it failed, or the context given to ElevateUninstall ended. When the object
// goes away it stops watching (the uninstaller keeps running) and waits for its task.
class UninstallerRun {
 public:
  UninstallerRun(const base::Context& ctx, std::unique_ptr<shellenv::AdminRun> run);
  ~UninstallerRun();
  UninstallerRun(const UninstallerRun&) = delete;
  UninstallerRun& operator=(const UninstallerRun&) = delete;
  const base::Context& Exited() const { return exited_; }
  // Once Exited has ended: shellenv::ErrElevationDeclined when the consent was refused (the
  // uninstaller never ran), else none.
  base::Error Refusal() const;

 private:
  base::Context exited_;
  base::Error refusal_;  // written by the watcher before it raises exited_
  base::CancelFunc raise_;
  base::CancelFunc stop_;  // ends the watch
  std::thread watcher_;
};

// Starts the uninstaller elevated for an uninstall of operation_id: a valid id
// ("installation_layout"), the installation record (its error), <Root>/unins000.exe opened as a
// program file (root's and writable by root alone, the folders above it too:
// "installation_layout"), then run with "/OWNER_OPERATION=<id>" and, when the launcher's user is
// the installation's owner, "/OWNER_MATCH=1", in the installation root. Returns at once with the
// watched run; failures to start as they are.
base::Result<std::unique_ptr<UninstallerRun>> ElevateUninstall(const base::Context& ctx,
                                                               std::string_view operation_id,
                                                               const windowsinstall::Layout& layout,
                                                               const Environment& env);

// What the uninstall waits on of its owner bridge: its end (none: the bridge offers no end) and
// how to close it.
struct BridgeWait {
  const base::Event* done = nullptr;
  std::function<base::Error()> close;
};

// Waits for the first of: exited ending (the bridge is closed and that result returned), the
// bridge done (success), ctx ending (its error). "installation_layout" when the bridge offers no
// end.
base::Error WaitOwnerBridgeOrExit(const base::Context& ctx, const BridgeWait& bridge,
                                  const base::Context& exited);

// The elevated uninstall manager: a valid id and flags (windowsinstall::ParseUninstallOptions;
// "installation_layout"), a privileged own process ("installation_layout"), the installation
// record, trust, own image as "Quilo.exe" and the active release's "QuiloMaintenance.exe"
// authentic (errors as they are), then that program run from its checked descriptor with
// "--uninstall --operation <id>" and the flags as given, in its release folder, hidden, with the
// launcher's own standard output and error, killed when ctx ends. A start failure, ctx's end or
// a non-zero exit is the error.
base::Error RunUninstallManager(const base::Context& ctx, std::string_view operation_id,
                                std::span<const std::string> flags,
                                const windowsinstall::Layout& layout, const Environment& env);

}  // namespace quilo::elevation
