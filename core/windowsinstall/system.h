// What the installation asks of the machine: the protected folders and lock files, the native
// library check, the service's crash-restart actions and the uninstall entry's display version.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "core/windowsinstall/layout.h"
#include "platform/registry/registry.h"
#include "platform/scm/client.h"

namespace quilo::windowsinstall {

// Puts the protected access rules on a folder or file of the installation after NoReparse (its
// error as is): owned by root, changed by root alone, readable by users when users_may_read, and
// no inherited or extra access entries. The system's errors as they are.
base::Error Protect(std::string_view path, bool users_may_read);

// Validates the layout; the calling process must run as LocalSystem or as an elevated
// administrator ("installation_layout" otherwise, before anything is touched), and owner_sid must
// name a user of this machine ("installation_layout"). Creates Root, Data, Releases, Data/updates
// and Staging with missing parents and protects each, then makes sure both lock files exist and
// are open to root and the owner alone (read access for the owner), so no other account can hold
// a gate. Safe to run in several processes at once.
base::Error EnsureLayout(const Layout& layout, std::string_view owner_sid);

// Validates the layout and checks the caller and the owner as EnsureLayout does. Creates the
// admission lock file when it is missing and gives it, new or existing, the lock files' access
// rules (root's, readable by the owner alone); an admission path that is not a regular file is
// "installation_layout"; other file errors as they are.
base::Error EnsureAdmission(const Layout& layout, std::string_view owner_sid);

// <folder>/libcronet.dll has no link on its path, is root's with root's folders
// (OpenProgramFile), loads from that open file, and exports "Cronet_Engine_Create"; it is
// unloaded again. The path check's ("installation_layout") or the loader's error.
base::Error ValidateNativeLibraries(std::string_view folder);
// The same for a library file already opened and checked (OpenVerifiedExecutable): the very file
// is loaded, whatever its path names by now.
base::Error ValidateNativeLibrary(const base::UniqueFd& library);

// The two crash-restart settings this system knows: enabled (restart after 2 s, 5 s and 10 s,
// reset after a day) and disabled (no actions, reset period 0), both without recovery command,
// reboot message or actions on non-crash failures. True for enabled, false for disabled,
// "installation_recovery_required" for anything else.
base::Result<bool> ClassifyCrashRecovery(const scm::FailureActions& actions);
base::Result<bool> ReadCrashRecovery(const base::Context& ctx, const scm::Service& service);
// Clears the command and the reboot message, turns off actions on non-crash failures, and sets
// the three restart actions (restart) or removes every action.
base::Error ConfigureCrashRecovery(const base::Context& ctx, const scm::Service& service,
                                   bool restart);

// Before the service is stopped for replacement, so that the manager does not restart it: when
// crash restart is enabled, sets the start type to disabled (every other setting kept) and then
// removes the failure actions; when disabled, changes nothing. A foreign setting is
// "installation_recovery_required" and blocks the stop; the manager's errors as they are. The
// next configuration of the service brings its start type and crash restart back.
base::Error SuspendCrashRecoveryForMaintenance(const base::Context& ctx,
                                               const scm::Service& service);

// The uninstall entry of the setup package.
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.quilovpn.vpn.windows_is1";

// When the uninstall entry under the machine hive still looks exactly as the setup package wrote
// it for this installation, sets its "DisplayVersion" to the installed version. No entry: success.
// Callers ignore the error.
base::Error ReconcileDisplayVersion(const Layout& layout);
// The same on a given hive (tests pass their own machine hive).
base::Error ReconcileDisplayVersion(const Layout& layout, const registry::Hive& hive);
// The core, on a given hive and key: "installation_layout" (and nothing written) when the entry
// does not match root, or version is empty.
base::Error SyncDisplayVersionAt(const registry::Hive& hive, std::string_view key,
                                 std::string_view root, std::string_view version);

}  // namespace quilo::windowsinstall
