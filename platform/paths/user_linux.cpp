/*
 * Looks up a user's home folder in the passwd database and appends a fixed suffix for each
 * per-user folder; none of the folders is created here.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "platform/paths/user.h"

namespace quilo::paths {

namespace {

// The real user's home folder.
base::Result<std::string> homeFolder() { return HomeFolder(static_cast<uint32_t>(::getuid())); }

}  // namespace

base::Result<std::string> HomeFolder(uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry still makes the call return 0 and only leaves found null, so both are
  // tested.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || entry.pw_dir == nullptr) {
    return base::Fail(ErrNoUserFolder);
  }
  // pw_dir points into buffer, so the text is copied before buffer goes away.
  std::string home = entry.pw_dir;
  if (home == "/" || base::CheckPathSyntax(home)) return base::Fail(ErrNoUserFolder);
  return home;
}

base::Result<std::string> UserConfigFolder() {
  auto home = homeFolder();
  if (!home) return home;
  return *home + "/.config";
}

base::Result<std::string> UserDataFolder() {
  auto home = homeFolder();
  if (!home) return home;
  return *home + "/.local/share";
}

base::Result<std::string> UserCacheFolder() {
  auto home = homeFolder();
  if (!home) return home;
  return *home + "/.cache";
}

}  // namespace quilo::paths
