// The user a root process runs for: the one who started it through sudo.
//
// A launcher started with sudo is root with the caller's name in SUDO_UID, SUDO_GID and
// SUDO_USER. Those variables are only claims, so they are believed only when all three are
// present, well-formed, name an ordinary user (not root) and agree with that user's passwd entry;
// a root process without them (a service, a root login) has no original user. The user's own
// account is what the process goes on as: its passwd entry, its groups, and an environment built
// from those, never inherited from the root process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::identity {

// SUDO_* variables present but not describing a passwd user of this machine.
inline const base::Error ErrBadSudoOrigin = base::Error::New("sudo origin does not match passwd");

// A user's passwd entry.
struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
  std::string shell;
  friend bool operator==(const PasswdEntry&, const PasswdEntry&) = default;
};

// The three variables as this process has them (none when unset).
struct SudoVariables {
  std::optional<std::string> uid, gid, user;
};

// Looks a user up by name: none when there is no such user.
using PasswdLookup = std::function<std::optional<PasswdEntry>(std::string_view name)>;

// The passwd entry the variables name: none when none of them is set; ErrBadSudoOrigin when only
// some are set, a number is not canonical decimal, the uid is 0, the user is unknown, or the
// entry's uid or primary group differ from the claimed ones.
base::Result<std::optional<PasswdEntry>> CheckSudoOrigin(const SudoVariables& vars,
                                                         const PasswdLookup& lookup);

// What the re-run's environment may take from the root process's own: the display the user's
// session shows (DISPLAY as ":N" or ":N.M", WAYLAND_DISPLAY as a plain socket name). Anything
// else is dropped.
struct SessionDisplay {
  std::optional<std::string> display, wayland_display;
};
// The user's runtime folder when it is theirs (owned by them, mode 0700) and whether it holds the
// session bus socket.
struct RuntimeFolder {
  std::string path;
  bool has_bus = false;
};

// The fixed search path of the re-run.
inline constexpr std::string_view kUserPath = "/usr/local/bin:/usr/bin:/bin";

// The environment of a process of user, as "NAME=value" texts: HOME, USER, LOGNAME, SHELL (the
// entry's, "/bin/sh" when empty), PATH (kUserPath), DISPLAY and WAYLAND_DISPLAY when well-formed,
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS only from the user's own runtime folder, and extra
// as given (a marker, for instance).
std::vector<std::string> UserEnvironment(const PasswdEntry& user, const SessionDisplay& display,
                                         const std::optional<RuntimeFolder>& runtime,
                                         const std::vector<std::string>& extra);

// The system's side.
// The variables of this process's environment.
SudoVariables CurrentSudoVariables();
// The passwd entry of a user name, read from the system's user database.
std::optional<PasswdEntry> LookupPasswd(std::string_view name);
// The user's supplementary groups as the group database lists them, the primary one included.
base::Result<std::vector<uint32_t>> UserGroups(const PasswdEntry& user);
// DISPLAY and WAYLAND_DISPLAY of this process's environment (unchecked; UserEnvironment checks).
SessionDisplay CurrentSessionDisplay();
// "/run/user/<uid>" when it is a folder (not a link) owned by uid with mode 0700; none otherwise.
std::optional<RuntimeFolder> UserRuntimeFolder(uint32_t uid);

}  // namespace quilo::identity
