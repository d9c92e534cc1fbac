#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "platform/paths/user.h"

namespace quilo::paths {

namespace {

// The real user's home folder from its passwd entry (never from the environment).
base::Result<std::string> homeFolder() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || entry.pw_dir == nullptr) {
    return base::Fail(ErrNoUserFolder);
  }
  std::string home = entry.pw_dir;
  if (home == "/" || base::CheckPathSyntax(home)) return base::Fail(ErrNoUserFolder);
  return home;
}

}  // namespace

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
