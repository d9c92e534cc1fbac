// Launch at login: the per-user Run value "Quilo VPN" that starts the installed launcher at
// sign-in. The app writes it only for an installed, authentic launcher of the user's own
// installation, and never changes a value of that name that is not exactly its own (REG_SZ, the
// quoted launcher path): such a value makes every write fail with "installation_layout".
//
// The value lives in the user hive (registry::Hive::User), whose Run key gives each of its
// strings an autostart entry of the desktop session; the hive writes and removes the entry with
// the value. A process that may not register the launcher (elevated, the system, another user
// than the installation's owner, no session) touches neither.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "core/winidentity/winidentity.h"
#include "platform/registry/registry.h"

namespace quilo::desktop {

// The Run value's name under the user hive's Run key.
inline constexpr std::string_view kStartupValueName = "Quilo VPN";

// Undoes one writeLaunchAtLogin: re-creates our value when it was there before the write,
// deletes it when it was not. Returns the registry's error.
using StartupRollback = std::function<base::Error()>;

// What launch at login runs against: the machine's layout, this process's identity, the build's
// trust policy and this user's hive. System() gives the real ones; tests give their own.
struct LaunchAtLoginEnv {
  std::function<base::Result<windowsinstall::Layout>()> layout;
  std::function<base::Result<winidentity::IdentityRef>()> identity;
  std::function<base::Result<update::TrustPolicy>()> trust;
  std::function<base::Result<registry::Hive>()> hive;

  // SystemLayout, the identity of this process, update::BuildTrust and the hive of this
  // process's user.
  static LaunchAtLoginEnv System();
};

// What of a process decides whether it may register the launcher.
struct StartupProcess {
  bool privileged = false;  // the system, or an elevated administrator, as its token is now
  bool system = false;
  bool elevated = false;
  std::string sid;
  uint32_t session_id = 0;
};

// A process may register the launcher only when it is neither privileged, the system nor
// elevated, runs as the installation's owner and in a Windows session other than 0.
bool StartupProcessAllowed(const StartupProcess& process, std::string_view owner_sid);

// The launcher path the app may register: the install root's "Quilo.exe", authenticated as the
// active release's launcher, for an unprivileged process of the installation's owner. The
// layout's and installation record's errors as they are (a missing record: the system's "not
// found"); "installation_layout" for a process that may not register it; the identity's, the
// trust policy's and image authentication's errors as they are.
base::Result<std::string> verifiedStartupLauncher();
base::Result<std::string> verifiedStartupLauncher(const LaunchAtLoginEnv& env);

// The Run value's data for a launcher path: the path in double quotes.
std::string QuotedLauncher(std::string_view launcher);

// Sets (enable) or deletes our value under the Run key of hive, in one step under the hive's
// lock, and says whether a value of that name was there before. A value of that name that is
// not REG_SZ with exactly quoted as its data: "installation_layout", nothing changed. Deleting a
// missing value succeeds. The registry's errors as they are (a missing Run key: ErrNotFound).
base::Result<bool> writeStartupValue(const registry::Hive& hive, std::string_view quoted,
                                     bool enable);

// Writes (enable) or removes our Run value for the verified launcher and returns the undo of
// that write. Nothing is written when the launcher does not verify; removing makes no Run key
// (nor hive) where there is none. The undo opens the Run key without making it: a key gone
// since is ErrNotFound, unless the undo had only to delete (then there is nothing to undo).
base::Result<StartupRollback> writeLaunchAtLogin(bool enable);
base::Result<StartupRollback> writeLaunchAtLogin(const LaunchAtLoginEnv& env, bool enable);

}  // namespace quilo::desktop
