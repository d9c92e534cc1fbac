#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "platform/fileinfo/fileinfo.h"

namespace quilo::fileinfo {

base::Result<FileInfo> StatFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::OsErr("fstat", "", errno));
  return FileInfo{S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size),
                  static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_mode & 07777)};
}

base::Result<size_t> ReadAt(int fd, char* buffer, size_t n, uint64_t offset) {
  while (true) {
    const ssize_t r = ::pread(fd, buffer, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Fail(base::OsErr("pread", "", errno));
  }
}

base::Result<std::string> FinalPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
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
  if (::lstat(std::string(path).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::OsErr("lstat", path, errno));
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
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return base::OsErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OsErr("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::ErrNotRegularFile;
  if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) return base::OsErr("fchown", path, errno);
  if (::fchmod(fd.get(), 0644) != 0) return base::OsErr("fchmod", path, errno);
  return fd.Close();
}

}  // namespace quilo::fileinfo
