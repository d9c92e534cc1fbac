/*
 * Makes, locks, hands over, lists and removes the folders and files of a hive by Linux system
 * calls. Work starts from an open folder descriptor, and names are given relative to it, so a path
 * already walked is not resolved again. MakeFoldersBeneath yields such a folder, and LockHive,
 * GiveFile, FolderNames and RemoveFile act inside one. Ownership passes to the user when the
 * process runs as root for another uid. Failures come back as base errors built from errno.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/registry/registry.h"

namespace quilo::registry::internal {

namespace {

// Root hands what it makes in a user's place to that user; anyone else makes only its own.
bool handsOver(std::optional<uint32_t> owner) { return owner && ::geteuid() == 0 && *owner != 0; }

}  // namespace

base::Result<base::UniqueFd> MakeFoldersBeneath(const base::UniqueFd& base, std::string_view rel,
                                                uint32_t mode, std::optional<uint32_t> owner) {
  if (base::Error err = base::CheckRelativePathSyntax(rel)) return base::Fail(err);
  base::UniqueFd current(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return base::Fail(base::OsErr("dup", "", errno));
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string element(rel.substr(start, end - start));
    // Whether this call made the folder decides what follows: a folder that was already there
    // (EEXIST) is opened but keeps its mode and owner.
    const bool created =
        ::mkdirat(current.get(), element.c_str(), static_cast<mode_t>(mode & 0777)) == 0;
    if (!created && errno != EEXIST) {
      return base::Fail(base::OsErr("mkdir", rel.substr(0, end), errno));
    }
    base::Result<base::UniqueFd> next = base::OpenFolderBeneath(current, element);
    if (!next) return next;
    // The umask cuts the mode given to mkdirat: mode 0755 under umask 077 makes 0700. Setting it
    // again on the open folder gives the exact mode.
    if (created) {
      if (::fchmod(next->get(), static_cast<mode_t>(mode & 0777)) != 0) {
        return base::Fail(base::OsErr("chmod", rel.substr(0, end), errno));
      }
      if (handsOver(owner) && ::fchown(next->get(), *owner, static_cast<gid_t>(-1)) != 0) {
        return base::Fail(base::OsErr("chown", rel.substr(0, end), errno));
      }
    }
    current = std::move(*next);
    // For "a/b" the first element ends at 1 and start becomes 2; the second ends at 3, and start 4
    // ends the loop.
    start = end + 1;
  }
  return current;
}

base::Result<base::UniqueFd> LockHive(const base::UniqueFd& folder, const std::string& name,
                                      std::optional<uint32_t> owner) {
  base::UniqueFd lock(
      ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    if (errno == ELOOP) return base::Fail(base::Wrap(base::ErrUnsafePath, "%w: " + name));
    return base::Fail(base::OsErr("open", name, errno));
  }
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return base::Fail(base::OsErr("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Wrap(base::ErrNotRegularFile, "%w: " + name));
  // With a second hard link the owner is left alone, because fchown would change the file under
  // its other name too.
  if (handsOver(owner) && st.st_uid != *owner && st.st_nlink == 1 &&
      ::fchown(lock.get(), *owner, static_cast<gid_t>(-1)) != 0) {
    return base::Fail(base::OsErr("chown", name, errno));
  }
  // A signal may interrupt the wait, so EINTR tries again. The lock belongs to this opening of the
  // file, so threads that each call LockHive exclude one another too.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::OsErr("flock", name, errno));
  }
  return lock;
}

base::Error GiveFile(const base::UniqueFd& folder, const std::string& name, uint32_t owner) {
  if (!handsOver(owner)) return {};
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the type check
  // below then refuses it.
  base::UniqueFd file(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return base::Wrap(base::ErrUnsafePath, "%w: " + name);
    return base::OsErr("open", name, errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::OsErr("stat", name, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::Wrap(base::ErrUnsafePath, "%w: " + name);
  }
  if (::fchown(file.get(), owner, static_cast<gid_t>(-1)) != 0) {
    return base::OsErr("chown", name, errno);
  }
  return {};
}

base::Result<std::vector<std::string>> FolderNames(const base::UniqueFd& folder) {
  // Opening "." anew gives the listing its own read position, and closedir closes this descriptor,
  // not the caller's.
  const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OsErr("open", ".", errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return base::Fail(base::OsErr("opendir", ".", code));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; a zero errno beforehand tells the two
  // apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return base::Fail(base::OsErr("readdir", ".", code));
  return names;
}

base::Error RemoveFile(const base::UniqueFd& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::OsErr("unlink", name, errno);
  }
  return {};
}

}  // namespace quilo::registry::internal
