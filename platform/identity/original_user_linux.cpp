/*
 * Gathers what the system knows about the original user: this process's environment, the user and
 * group databases, and the runtime folder. The functions share no state and return copies. The
 * SUDO and display variables leave here as raw claims, while the runtime folder's owner and mode
 * are checked on the spot.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "platform/identity/original_user.h"

namespace quilo::identity {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // A variable set to nothing stays an empty text, distinct from an unset one.
  return std::string(v);
}

}  // namespace

SudoVariables CurrentSudoVariables() {
  return SudoVariables{env("SUDO_UID"), env("SUDO_GID"), env("SUDO_USER")};
}

std::optional<PasswdEntry> LookupPasswd(std::string_view name) {
  std::string key(name);
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(key.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The strings in pw point into buffer, so they are copied before buffer is freed.
  return PasswdEntry{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : "",
                     pw.pw_shell ? pw.pw_shell : ""};
}

base::Result<std::vector<uint32_t>> UserGroups(const PasswdEntry& user) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the list is too small, getgrouplist sets count to the size needed: with 70 groups the
  // first call fails at 64 and the second has room.
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
      return base::Fail(base::OsErr("getgrouplist", user.name, EINVAL));
    }
  }
  // Unused slots hold 0, which would read as membership of root's group if they stayed.
  groups.resize(static_cast<size_t>(count));
  return std::vector<uint32_t>(groups.begin(), groups.end());
}

SessionDisplay CurrentSessionDisplay() {
  return SessionDisplay{env("DISPLAY"), env("WAYLAND_DISPLAY")};
}

std::optional<RuntimeFolder> UserRuntimeFolder(uint32_t uid) {
  const std::string path = "/run/user/" + std::to_string(uid);
  struct stat st {};
  // lstat keeps a link from passing as the folder, and the 07777 mask also refuses setuid, setgid
  // and sticky bits.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  struct stat bus {};
  const std::string bus_path = path + "/bus";
  const bool has_bus =
      lstat(bus_path.c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode) && bus.st_uid == uid;
  return RuntimeFolder{path, has_bus};
}

}  // namespace quilo::identity
