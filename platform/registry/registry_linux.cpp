#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/registry/registry.h"

namespace quilo::registry::internal {

base::Result<base::UniqueFd> LockHive(const std::string& lock_path) {
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return base::Fail(base::OsErr("open", lock_path, errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::OsErr("flock", lock_path, errno));
  }
  return lock;
}

base::Error GiveHive(const std::string& path, const base::UniqueFd& lock, uint32_t owner) {
  if (::geteuid() != 0) return {};
  if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
    return base::OsErr("chown", path, errno);
  }
  (void)::fchown(lock.get(), owner, static_cast<gid_t>(-1));
  return {};
}

}  // namespace quilo::registry::internal
