/*
 * Reads file facts, sets owners and access rules, and takes locks through Linux system calls.
 * Where rules change or a lock is taken, the file is opened first and then checked and changed
 * through its descriptor, so a rename in between cannot redirect the later steps. A lock file goes
 * through EnsureProtectedFile, then ProtectLockFile, then OpenHeld. EnsureProtectedFile puts the
 * mode back to 0600, so ProtectLockFile has to follow it each time to admit the reader again.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fd.h"
#include "base/files.h"
#include "platform/fileinfo/fileinfo.h"
#include "platform/identity/permissions.h"

namespace quilo::fileinfo {

base::Result<FileInfo> StatFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::OsErr("fstat", "", errno));
  // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky beside the
  // nine permission bits.
  return FileInfo{S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size),
                  static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_mode & 07777)};
}

base::Result<size_t> ReadAt(int fd, char* buffer, size_t n, uint64_t offset) {
  while (true) {
    const ssize_t r = ::pread(fd, buffer, n, static_cast<off_t>(offset));
    // May be fewer than n bytes; a caller that needs them all has to go on from offset plus the
    // count.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Fail(base::OsErr("pread", "", errno));
  }
}

base::Result<std::string> FinalPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator and cuts a long path without saying so. A result that fills the
  // buffer is therefore refused, which makes 4095 bytes the longest path returned.
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) {
    return base::Fail(base::OsErr("readlink", link, errno));
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<bool> EntryExists(std::string_view path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is gone still counts as present.
  if (::lstat(std::string(path).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::OsErr("lstat", path, errno));
}

base::Result<uint64_t> FreeBytes(std::string_view path) {
  struct statvfs vfs {};
  int rc;
  do {
    rc = ::statvfs(std::string(path).c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::OsErr("statvfs", path, errno));
  // f_bavail counts in units of f_frsize; f_bsize is the fallback when that is 0. With 1000 blocks
  // of 4096 bytes the answer is 4096000.
  const uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const uint64_t blocks = vfs.f_bavail;
  // Dividing first finds a product that would overflow, and the answer then stays at the largest
  // value instead of wrapping to a small one.
  if (block != 0 && blocks > UINT64_MAX / block) return UINT64_MAX;
  return blocks * block;
}

base::Result<bool> IsRegularEntry(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return base::Fail(base::OsErr("lstat", path, errno));
  }
  return S_ISREG(st.st_mode);
}

base::Error EnsureProtectedFile(std::string_view path_view) {
  const std::string path(path_view);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    // O_EXCL makes creation fail with EEXIST if another process made the file since the first
    // open; that file is then opened as an existing one.
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return base::OsErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OsErr("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::ErrNotRegularFile;
  if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) return base::OsErr("fchown", path, errno);
  // Needed for a new file too: the umask may have narrowed the mode given to open, and a file that
  // was already there can have any mode.
  if (::fchmod(fd.get(), 0600) != 0) return base::OsErr("fchmod", path, errno);
  return fd.Close();
}

namespace {

// Opens path, never through a link, for changing its owner and access rules; st gets its status.
base::Result<base::UniqueFd> openToProtect(const std::string& path, struct stat& st) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. Other kinds of file can thus get this far, so the callers
  // check st before they change anything.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return base::Fail(base::Wrap(base::ErrUnsafePath, "%w: " + path));
    return base::Fail(base::OsErr("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::OsErr("fstat", path, errno));
  return fd;
}

}  // namespace

base::Error ProtectLockFile(std::string_view path_view, uint32_t reader_uid) {
  const std::string path(path_view);
  struct stat st {};
  auto opened = openToProtect(path, st);
  if (!opened) return opened.error();
  base::UniqueFd fd = std::move(*opened);
  if (!S_ISREG(st.st_mode)) return base::ErrNotRegularFile;
  if (::fchown(fd.get(), 0, 0) != 0) return base::OsErr("fchown", path, errno);
  if (reader_uid == 0) {
    if (::fchmod(fd.get(), 0600) != 0) return base::OsErr("fchmod", path, errno);
    // ENODATA means there is no list and ENOTSUP that the file system keeps none; in both cases
    // nothing is left to remove.
    if (::fremovexattr(fd.get(), "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
      return base::OsErr("fremovexattr", path, errno);
    }
    return fd.Close();
  }
  // The access list sets the whole mode at once (owner rw, the reader r, nobody else), so the
  // reader never loses access while the rules are put on again.
  identity::FilePermissions perms;
  // Permission digits as in a mode: 6 is read and write, 4 is read.
  perms.owner = 6;
  perms.users[reader_uid] = 4;
  const std::string acl = identity::PosixAclXattr(perms);
  if (::fsetxattr(fd.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) {
    return fd.Close();
  }
  // Just a file system without access lists goes on to the fallback; another failure is reported,
  // so the reader is not made owner by mistake.
  if (errno != ENOTSUP && errno != EOPNOTSUPP) return base::OsErr("fsetxattr", path, errno);
  // Without access lists the reader is admitted as the file's owner. It could widen the mode of
  // its own file, but not replace or remove it: the folder is root's.
  if (::fchown(fd.get(), reader_uid, 0) != 0) return base::OsErr("fchown", path, errno);
  if (::fchmod(fd.get(), 0400) != 0) return base::OsErr("fchmod", path, errno);
  return fd.Close();
}

base::Error Protect(std::string_view path_view, bool users_may_read) {
  const std::string path(path_view);
  struct stat st {};
  auto opened = openToProtect(path, st);
  if (!opened) return opened.error();
  base::UniqueFd fd = std::move(*opened);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return base::ErrNotRegularFile;
  if (::fchown(fd.get(), 0, 0) != 0) return base::OsErr("fchown", path, errno);
  const bool folder = S_ISDIR(st.st_mode);
  const mode_t mode = users_may_read ? (folder ? 0755 : 0644) : (folder ? 0700 : 0600);
  if (::fchmod(fd.get(), mode) != 0) return base::OsErr("fchmod", path, errno);
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // Default lists, which new entries inherit, exist on folders alone.
    if (!folder && std::string_view(name) == "system.posix_acl_default") continue;
    if (::fremovexattr(fd.get(), name) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return base::OsErr("fremovexattr", path, errno);
    }
  }
  return fd.Close();
}

base::Result<base::UniqueFd> OpenHeld(std::string_view path, bool write, bool exclusive) {
  if (base::Error err = base::CheckPathSyntax(path)) return base::Fail(err);
  if (path == "/") return base::Fail(base::ErrNotRegularFile);
  // The folder is reached without following a link, the file opened in it without following one.
  base::Result<base::UniqueFd> folder = base::OpenFolder(base::ParentPath(path));
  if (!folder) return base::Fail(folder.error());
  const std::string name(base::BaseName(path));
  const int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Opened relative to the folder's descriptor, so swapping a parent folder for a link after
  // OpenFolder has no effect.
  base::UniqueFd fd(::openat(folder->get(), name.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP)
      return base::Fail(base::Wrap(base::ErrUnsafePath, "%w: " + std::string(path)));
    // Opening a folder for writing fails here with EISDIR. For reading it succeeds, and the
    // S_ISREG check below turns it away with the same error.
    if (errno == EISDIR) return base::Fail(base::ErrNotRegularFile);
    return base::Fail(base::OsErr("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::OsErr("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrNotRegularFile);
  // A lock of the open file description: another open, in this process or another, conflicts.
  while (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // LOCK_NB reports a conflict at once instead of waiting. flock is advisory: it holds off
    // others that also take the lock, not plain reads and writes.
    if (errno == EWOULDBLOCK) return base::Fail(ErrSharingViolation);
    return base::Fail(base::OsErr("flock", path, errno));
  }
  // The lock belongs to this open, so the caller holds it for as long as it keeps the descriptor;
  // the error returns above close it through fd.
  return fd;
}

}  // namespace quilo::fileinfo
