// Launch at login: the per-user Run value "Quilo VPN" that starts the installed launcher at
// sign-in. The app writes it only for an installed, authentic launcher of the user's own
// installation, and never changes a value of that name that is not exactly its own (REG_SZ, the
// quoted launcher path): such a value makes every write fail with "installation_layout".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::desktop {

// The Run value's name under the user hive's Run key.
inline constexpr std::string_view kStartupValueName = "Quilo VPN";

// Undoes one writeLaunchAtLogin: re-creates our value when it was there before the write,
// deletes it when it was not. Returns the registry's error.
using StartupRollback = std::function<base::Error()>;

// The launcher path the app may register: the install root's "Quilo.exe", authenticated as the
// active release's launcher, for an unprivileged process of the installation's owner. The
// layout's and installation record's errors as they are; "installation_layout" for a process
// that may not register it.
base::Result<std::string> verifiedStartupLauncher();

// Writes (enable) or removes our Run value for the verified launcher and returns the undo of
// that write. Nothing is written when the launcher does not verify.
base::Result<StartupRollback> writeLaunchAtLogin(bool enable);

}  // namespace quilo::desktop
