// The names of the desktop app's per-user objects, and the one thing other programs do with them:
// ask the running app to quit for maintenance.
//
// The app of one user owns three named objects, each named by a per-user prefix and a suffix: a
// mutex whose holder is that user's single instance, an event that raises its window and an event
// that makes it quit. The prefix is fixed text followed by the lowercase hexadecimal SHA-256 of the
// user's SID text, so the names say nothing about the user and no two users share one. The app
// creates and serves the objects; the launcher only sets the quit event (before an uninstall) and
// then waits for the app to let go of its UI gate, not for the app itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths/paths.h"

namespace quilo::desktopinstance {

inline constexpr std::string_view kPrefixText = "Global\\QuiloVPN.Desktop.v1.";
inline constexpr std::string_view kOwnerSuffix = ".owner";
inline constexpr std::string_view kRaiseSuffix = ".raise";
inline constexpr std::string_view kMaintenanceExitSuffix = ".maintenance_exit";

// The full names of one user's objects.
struct Names {
  std::string owner;             // mutex: the running instance
  std::string raise;             // event: bring the window to the front
  std::string maintenance_exit;  // event: quit for maintenance
};

// The prefix of the user's objects. winidentity::ErrWindowsIdentity when sid is not a valid owner
// SID (a local, domain or cloud account with four canonical sub-authorities).
base::Result<std::string> Prefix(std::string_view sid);
// The three names under Prefix(sid); fails as Prefix does.
base::Result<Names> NamesFor(std::string_view sid);
// The descriptor the app gives its objects: a protected DACL granting everything to the user only.
std::string ObjectDescriptor(std::string_view sid);

// Asks the user's running app to quit, without waiting for it. Success without doing anything
// when no app of that user runs (no event, no object folder, or a SID that names no user of this
// machine). Prefix's error for an invalid SID; the error of opening or setting the event
// otherwise (a caller of another user may not reach it).
base::Error SignalExit(const paths::MachinePaths& paths, std::string_view sid);

}  // namespace quilo::desktopinstance
