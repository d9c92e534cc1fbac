// The launcher's command line and modes: what "Quilo" with these arguments does, and the exit
// code that says how it went (0 success, 1 the mode failed, 2 the command line was refused). No
// mode writes an error text anywhere; "--build-info" alone prints.
//
//   Quilo                                   launch the app (handoff::LaunchUI)
//   Quilo --build-info                      the release identity on standard output
//   Quilo --repair                          elevated repair under a new operation id, then launch
//                                           through the repaired root launcher
//   Quilo --uninstall                       owner bridge and the elevated uninstaller, new id
//   Quilo --installer-owner <id>            the owner bridge of operation id only
//   Quilo --uninstall-manager --operation <id> [flags]
//                                           the maintenance program's uninstall (run elevated)
//
// Every mode but "info" and "uninstall-manager" first makes sure it runs as the ordinary user
// (deelevation), then runs under one context of kRunLimit; the uninstall manager under one of
// kManagerLimit and never de-elevates: it exists to run elevated.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/layout.h"
#include "launcher/deelevation/deelevation.h"
#include "launcher/elevation/elevation.h"
#include "launcher/ownerserver/ownerserver.h"

namespace quilo::modes {

enum class Mode { kLaunch, kInfo, kUninstall, kRepair, kBridge, kUninstallManager };
inline constexpr json::EnumText<Mode> kModeTexts[] = {
    {Mode::kLaunch, "launch"},       {Mode::kInfo, "info"},
    {Mode::kUninstall, "uninstall"}, {Mode::kRepair, "repair"},
    {Mode::kBridge, "bridge"},       {Mode::kUninstallManager, "uninstall-manager"}};

// A command line that is none of the forms.
inline const base::Error ErrInvalidLauncherMode = base::Error::New("invalid launcher mode");

// The exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRefused = 2;

// The run contexts' limits.
inline constexpr std::chrono::seconds kRunLimit{600};
inline constexpr std::chrono::seconds kManagerLimit{300};

struct LauncherMode {
  Mode mode = Mode::kLaunch;
  std::string operation_id;  // given: "bridge" and "uninstall-manager"; else empty
  friend bool operator==(const LauncherMode&, const LauncherMode&) = default;
};

// The mode of a command line (the arguments after the program's name, compared exactly). An
// operation id is 1 to 80 ASCII letters, digits, "." and "-", and never "." or ".." (it names a
// folder and a pipe). The uninstall manager's flags must pass ParseUninstallOptions
// ("installation_layout"); every other refusal is ErrInvalidLauncherMode.
base::Result<LauncherMode> launcherMode(std::span<const std::string> args);

// What the modes run, in the order runLauncher uses them; SystemSteps has the real ones.
struct Steps {
  // Makes sure the process is the ordinary user (deelevation::RunAsNormalOriginalUser).
  std::function<deelevation::Outcome(std::span<const std::string> args)> deelevate;
  // The installation's layout (windowsinstall::SystemLayout).
  std::function<base::Result<windowsinstall::Layout>()> layout;
  // A fresh operation id (windowsinstall::NewOperationID).
  std::function<base::Result<std::string>()> new_operation_id;
  // The release identity of this program (releaseinfo::Current) and where it is printed.
  std::function<releaseinfo::Info()> info;
  std::function<base::Error(std::string_view text)> write_output;
  // The modes' steps.
  std::function<base::Error(const base::Context&, const windowsinstall::Layout&)> launch_ui;
  // The launch after a repair, by the installation's root launcher (handoff::LaunchFromRoot).
  std::function<base::Error(const base::Context&, const windowsinstall::Layout&)> launch_repaired;
  std::function<base::Result<std::unique_ptr<ownerserver::OwnerBridge>>(
      const base::Context&, std::string_view id, const windowsinstall::Layout&)>
      begin_owner_bridge;
  std::function<base::Error(const base::Context&, const ownerserver::OwnerBridge*)>
      wait_owner_bridge;
  std::function<base::Error(const base::Context&, std::string_view id,
                            const windowsinstall::Layout&)>
      elevate_repair;
  std::function<base::Result<std::unique_ptr<elevation::UninstallerRun>>(
      const base::Context&, std::string_view id, const windowsinstall::Layout&)>
      elevate_uninstall;
  std::function<base::Error(const base::Context&, std::string_view id,
                            std::span<const std::string> flags, const windowsinstall::Layout&)>
      run_uninstall_manager;
  // Times the run contexts; base::RealClock() when null.
  base::Clock* clock = nullptr;
};

// The production steps, elevating through elevation (which must outlive them).
Steps SystemSteps(shellenv::Elevation& elevation);

// Runs the command line: its exit code.
int runLauncher(std::span<const std::string> args, const Steps& steps);

}  // namespace quilo::modes
