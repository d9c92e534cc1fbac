// The folders of the user who runs the process (the desktop app's per-user files).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quilo::paths {

// The user's home folder has no passwd entry, or it is not an absolute clean path.
inline const base::Error ErrNoUserFolder = base::Error::New("user folder unavailable");

// The home folder of user uid, from its passwd entry (never from the environment).
// ErrNoUserFolder when there is no entry or its home is "/" or not an absolute clean path.
base::Result<std::string> HomeFolder(uint32_t uid);

// The user's roaming configuration folder: "<home>/.config", the home folder taken from the
// passwd entry of the process's real user (never from the environment). ErrNoUserFolder when
// there is no entry or its home is not an absolute clean path.
base::Result<std::string> UserConfigFolder();

// The user's local data folder: "<home>/.local/share", the home folder found as for
// UserConfigFolder. ErrNoUserFolder in the same cases.
base::Result<std::string> UserDataFolder();

// The user's cache folder: "<home>/.cache", the home folder found as for UserConfigFolder.
// ErrNoUserFolder in the same cases.
base::Result<std::string> UserCacheFolder();

}  // namespace quilo::paths
