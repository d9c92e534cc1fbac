#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/random.h"

namespace quilo::base {
namespace {

Error unsafe(std::string_view path) { return Wrap(ErrUnsafePath, "%w: " + std::string(path)); }

// openat2, retried on EINTR and on the EAGAIN that RESOLVE_BENEATH reports while a rename races
// with the lookup. Returns the descriptor or -1 with errno set.
int openat2Retry(int dirfd, const std::string& path, uint64_t flags, uint64_t resolve,
                 uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < 32)) continue;
    return -1;
  }
}

// The error for a failed link-free open: a link (ELOOP) or an escape (EXDEV) is unsafe; anything
// else is the system's own error.
Error openError(std::string_view path, int code) {
  if (code == ELOOP || code == EXDEV) return unsafe(path);
  return OsErr("open", path, code);
}

Result<UniqueFd> openNoLinks(int dirfd, std::string_view path, uint64_t flags, uint64_t resolve) {
  int fd = openat2Retry(dirfd, std::string(path), flags, resolve);
  if (fd < 0) return Fail(openError(path, errno));
  return UniqueFd(fd);
}

Error requireRegular(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OsErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Wrap(ErrNotRegularFile, "%w: " + std::string(path));
  return Error();
}

Error writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsErr("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// A name for the temporary file beside target: hidden, unpredictable and within NAME_MAX.
Result<std::string> temporaryName(std::string_view target) {
  auto random = RandomBytes(8);
  if (!random) return Fail(random.error());
  constexpr size_t kKeep = 200;  // 255 minus the dot, the 16 hex digits and the suffix
  std::string name = ".";
  name += target.substr(0, std::min(target.size(), kKeep));
  name += '.';
  name += HexEncode(*random);
  name += ".tmp";
  return name;
}

}  // namespace

Error CheckPath(std::string_view path) {
  if (Error err = CheckPathSyntax(path)) return err;
  // Open the deepest existing entry without following any link: the kernel then has walked every
  // ancestor as a real folder. Missing entries move the check to the parent.
  std::string_view current = path;
  while (true) {
    int fd = openat2Retry(AT_FDCWD, std::string(current), O_PATH, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
      UniqueFd owned(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return OsErr("stat", current, errno);
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return unsafe(path);
      return Error();
    }
    if (errno != ENOENT) {
      if (errno == ELOOP) return unsafe(path);
      return OsErr("open", current, errno);
    }
    if (current == "/") return OsErr("open", current, ENOENT);
    current = ParentPath(current);
  }
}

namespace {

// The body of AtomicWrite, AtomicWriteVia and AtomicWriteAt: name is one path element in the open
// folder dir; shown and folder_shown are the file's and the folder's paths as errors name them.
// fixed_temp, when not empty, is the temporary file's name (else an unpredictable one is made).
Error writeInFolder(int dir, const std::string& name, std::string_view bytes, uint32_t mode,
                    std::string_view shown, std::string_view folder_shown,
                    const std::string& fixed_temp = {}) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return unsafe(shown);
    if (!S_ISREG(st.st_mode)) return Wrap(ErrNotRegularFile, "%w: " + std::string(shown));
  } else if (errno != ENOENT) {
    return OsErr("stat", shown, errno);
  }

  std::string temp;
  UniqueFd file;
  const auto create = [&](const std::string& candidate) {
    temp = candidate;
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode & 0777));
    if (fd >= 0) file.reset(fd);
    return fd >= 0;
  };
  if (!fixed_temp.empty()) {
    const std::string temp_shown = std::string(folder_shown) + "/" + fixed_temp;
    // A leftover of an interrupted write is removed; a link or anything but a plain file there
    // is refused and left alone. The file is then made afresh, never opened through a name.
    if (::fstatat(dir, fixed_temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return unsafe(temp_shown);
      if (!S_ISREG(st.st_mode)) return Wrap(ErrNotRegularFile, "%w: " + temp_shown);
      if (::unlinkat(dir, fixed_temp.c_str(), 0) != 0 && errno != ENOENT) {
        return OsErr("unlink", temp_shown, errno);
      }
    } else if (errno != ENOENT) {
      return OsErr("stat", temp_shown, errno);
    }
    if (!create(fixed_temp)) {
      // Something took the name meanwhile: never write through it.
      if (errno == EEXIST || errno == ELOOP) return unsafe(temp_shown);
      return OsErr("create", temp_shown, errno);
    }
  } else {
    for (int attempt = 0; !file; ++attempt) {
      auto candidate = temporaryName(name);
      if (!candidate) return candidate.error();
      if (!create(*candidate) && (errno != EEXIST || attempt >= 8)) {
        return OsErr("create", std::string(folder_shown) + "/" + *candidate, errno);
      }
    }
  }

  bool created = true;  // the temporary name is still the file this call made
  auto abandon = [&](Error err) {
    file.reset();
    if (created) ::unlinkat(dir, temp.c_str(), 0);
    return err;
  };
  if (::fchmod(file.get(), static_cast<mode_t>(mode & 07777)) != 0) {
    return abandon(OsErr("chmod", shown, errno));
  }
  if (Error err = writeAll(file.get(), bytes, shown)) return abandon(err);
  if (::fsync(file.get()) != 0) return abandon(OsErr("fsync", shown, errno));
  // Only the very file written here is renamed into place: the temporary name must still be a
  // regular file, and this one.
  struct stat written {};
  if (::fstat(file.get(), &written) != 0) return abandon(OsErr("stat", shown, errno));
  struct stat named {};
  if (::fstatat(dir, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_dev != written.st_dev || named.st_ino != written.st_ino) {
    created = false;  // whatever is there now is not ours to remove
    return abandon(unsafe(std::string(folder_shown) + "/" + temp));
  }
  if (::close(file.release()) != 0) return abandon(OsErr("close", shown, errno));
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return abandon(OsErr("rename", shown, errno));
  }
  // The new file is in place; flushing the folder makes the rename itself durable.
  if (::fsync(dir) != 0) return OsErr("fsync", folder_shown, errno);
  return Error();
}

}  // namespace

Error AtomicWrite(std::string_view path, std::string_view bytes, uint32_t mode) {
  if (Error err = CheckPathSyntax(path)) return err;
  if (path == "/") return Wrap(ErrNotRegularFile, "%w: /");
  const std::string_view folder_path = ParentPath(path);
  auto folder = openNoLinks(AT_FDCWD, folder_path, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (!folder) return folder.error();
  return writeInFolder(folder->get(), std::string(BaseName(path)), bytes, mode, path, folder_path);
}

Error AtomicWriteVia(std::string_view path, std::string_view temp_name, std::string_view bytes,
                     uint32_t mode) {
  if (Error err = CheckPathSyntax(path)) return err;
  if (path == "/") return Wrap(ErrNotRegularFile, "%w: /");
  if (Error err = CheckRelativePathSyntax(temp_name)) return err;
  if (temp_name.find('/') != std::string_view::npos) return unsafe(temp_name);
  if (temp_name == BaseName(path)) return unsafe(temp_name);
  const std::string_view folder_path = ParentPath(path);
  auto folder = openNoLinks(AT_FDCWD, folder_path, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (!folder) return folder.error();
  return writeInFolder(folder->get(), std::string(BaseName(path)), bytes, mode, path, folder_path,
                       std::string(temp_name));
}

Error AtomicWriteAt(const UniqueFd& folder, std::string_view name, std::string_view bytes,
                    uint32_t mode) {
  if (Error err = CheckRelativePathSyntax(name)) return err;
  if (name.find('/') != std::string_view::npos) return unsafe(name);
  return writeInFolder(folder.get(), std::string(name), bytes, mode, name, ".");
}

Result<std::string> ReadFdCapped(int fd, size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsErr("stat", "", errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegularFile);
  // The size is only a hint for the first allocation: the file may change while it is read.
  constexpr size_t kChunk = 64 * 1024;
  const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  std::string out;
  out.reserve(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), cap) + 1);
  while (out.size() < limit) {
    const size_t used = out.size();
    const size_t want = std::min(kChunk, limit - used);
    out.resize(used + want);
    ssize_t n = ::read(fd, out.data() + used, want);
    if (n < 0) {
      out.resize(used);
      if (errno == EINTR) continue;
      return Fail(OsErr("read", "", errno));
    }
    out.resize(used + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (out.size() > cap) return Fail(ErrFileTooLarge);
  return out;
}

Result<std::string> ReadFileCapped(std::string_view path, size_t cap) {
  if (Error err = CheckPathSyntax(path)) return Fail(err);
  // O_NONBLOCK: opening a pipe must not wait for a writer before it can be refused.
  auto file = openNoLinks(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                          RESOLVE_NO_SYMLINKS);
  if (!file) return Fail(file.error());
  if (Error err = requireRegular(file->get(), path)) return Fail(err);
  auto bytes = ReadFdCapped(file->get(), cap);
  if (!bytes) return Fail(Wrap(bytes.error(), "%w: " + std::string(path)));
  return bytes;
}

Result<UniqueFd> OpenFolder(std::string_view path) {
  if (Error err = CheckPathSyntax(path)) return Fail(err);
  return openNoLinks(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
}

Result<UniqueFd> OpenFolderBeneath(const UniqueFd& root, std::string_view rel) {
  if (Error err = CheckRelativePathSyntax(rel)) return Fail(err);
  return openNoLinks(root.get(), rel, O_RDONLY | O_DIRECTORY,
                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

Result<UniqueFd> OpenFileBeneath(const UniqueFd& root, std::string_view rel) {
  if (Error err = CheckRelativePathSyntax(rel)) return Fail(err);
  auto file = openNoLinks(root.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY,
                          RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (!file) return file;
  if (Error err = requireRegular(file->get(), rel)) return Fail(err);
  // Back to blocking reads: the flag was only there so that opening a pipe cannot hang.
  int flags = ::fcntl(file->get(), F_GETFL);
  if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(OsErr("fcntl", rel, errno));
  }
  return file;
}

Result<UniqueFd> MakeFolders(std::string_view path, uint32_t mode) {
  if (Error err = CheckPathSyntax(path)) return Fail(err);
  auto current = openNoLinks(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (!current) return current;
  // Walk down one element at a time, each opened below the previous one without following a
  // link, so a link swapped in anywhere is refused rather than followed.
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string element(path.substr(start, end - start));
    const std::string_view prefix = path.substr(0, end);
    bool created = false;
    if (::mkdirat(current->get(), element.c_str(), static_cast<mode_t>(mode & 07777)) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return Fail(OsErr("mkdir", prefix, errno));
    }
    int fd = openat2Retry(current->get(), element, O_RDONLY | O_DIRECTORY,
                          RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd < 0) return Fail(openError(prefix, errno));
    UniqueFd next(fd);
    if (created && ::fchmod(next.get(), static_cast<mode_t>(mode & 07777)) != 0) {
      return Fail(OsErr("chmod", prefix, errno));
    }
    *current = std::move(next);
    start = end + 1;
  }
  return current;
}

Error CheckOwnerAndMode(const UniqueFd& fd, uint32_t forbidden, std::optional<uint32_t> owner) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OsErr("stat", "", errno);
  const uint32_t want_owner = owner.value_or(static_cast<uint32_t>(::geteuid()));
  if (st.st_uid == want_owner && (st.st_mode & 07777 & forbidden) == 0) return Error();
  return S_ISDIR(st.st_mode) ? ErrUnsafeFolder : ErrUnsafeFile;
}

namespace {

// Root's, and writable by no one else; above the trusted top, others may write a sticky folder.
Error checkRootOwned(int fd, std::string_view shown, bool strict) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OsErr("stat", shown, errno);
  const bool others_write = (st.st_mode & 022) != 0;
  const bool allowed =
      st.st_uid == 0 && (!others_write || (!strict && S_ISDIR(st.st_mode) && (st.st_mode & 01000)));
  if (allowed) return Error();
  return Wrap(S_ISDIR(st.st_mode) ? ErrUnsafeFolder : ErrUnsafeFile, "%w: " + std::string(shown));
}

}  // namespace

Result<UniqueFd> OpenRootOwnedFile(std::string_view path, std::string_view top) {
  if (Error err = CheckPathSyntax(path)) return Fail(err);
  if (Error err = CheckPathSyntax(top)) return Fail(err);
  if (path == "/") return Fail(Wrap(ErrNotRegularFile, "%w: /"));
  // top must be path's folder or one of its ancestors.
  const std::string_view folder = ParentPath(path);
  if (!(top == "/" || folder == top ||
        (folder.starts_with(top) && folder.size() > top.size() && folder[top.size()] == '/'))) {
    return Fail(unsafe(path));
  }
  // Folders are opened as paths only: searching them is all the walk needs.
  auto current = openNoLinks(AT_FDCWD, "/", O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (!current) return current;
  if (Error err = checkRootOwned(current->get(), "/", top == "/")) return Fail(err);
  size_t start = 1;
  while (true) {
    size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string element(path.substr(start, end - start));
    const std::string_view prefix = path.substr(0, end);
    const uint64_t flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY
                                : O_PATH | O_DIRECTORY;
    int fd = openat2Retry(current->get(), element, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd < 0) return Fail(openError(prefix, errno));
    UniqueFd next(fd);
    if (last) {
      if (Error err = requireRegular(next.get(), path)) return Fail(err);
      if (Error err = checkRootOwned(next.get(), path, true)) return Fail(err);
      // Back to blocking reads: the flag was only there so that opening a pipe cannot hang.
      int fl = ::fcntl(next.get(), F_GETFL);
      if (fl < 0 || ::fcntl(next.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return Fail(OsErr("fcntl", path, errno));
      }
      return next;
    }
    // Folders from top down are held to the strict rule.
    const bool strict = top == "/" || prefix.size() >= top.size();
    if (Error err = checkRootOwned(next.get(), prefix, strict)) return Fail(err);
    *current = std::move(next);
    start = end + 1;
  }
}

Result<UniqueFd> EnsurePrivateFolder(std::string_view path, uint32_t mode,
                                     std::optional<uint32_t> owner) {
  auto folder = MakeFolders(path, mode);
  if (!folder) return folder;
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return Fail(OsErr("stat", path, errno));
  const uint32_t want_owner = owner.value_or(static_cast<uint32_t>(::geteuid()));
  if (st.st_uid != want_owner || (st.st_mode & 07777 & ~mode) != 0) {
    return Fail(Wrap(ErrUnsafeFolder, "%w: " + std::string(path)));
  }
  return folder;
}

Result<UniqueFd> OpenForAppend(std::string_view path, uint32_t mode) {
  if (Error e = CheckPathSyntax(path)) return Fail(e);
  int fd = openat2Retry(AT_FDCWD, std::string(path), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK,
                        RESOLVE_NO_SYMLINKS, mode);
  if (fd < 0) return Fail(openError(path, errno));
  UniqueFd out(fd);
  if (Error e = requireRegular(out.get(), path)) return Fail(e);
  ::fcntl(out.get(), F_SETFL, O_WRONLY | O_APPEND);
  return out;
}

Result<UniqueFd> CreateExclusive(std::string_view path, uint32_t mode) {
  if (Error e = CheckPathSyntax(path)) return Fail(e);
  int fd = openat2Retry(AT_FDCWD, std::string(path), O_WRONLY | O_CREAT | O_EXCL,
                        RESOLVE_NO_SYMLINKS, mode);
  if (fd < 0) return Fail(openError(path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> OpenForReading(std::string_view path) {
  if (Error e = CheckPathSyntax(path)) return Fail(e);
  // Non-blocking for the open only, so that a pipe planted at path is never waited on.
  auto fd = openNoLinks(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, RESOLVE_NO_SYMLINKS);
  if (!fd) return Fail(fd.error());
  if (Error e = requireRegular(fd->get(), path)) return Fail(e);
  ::fcntl(fd->get(), F_SETFL, O_RDONLY);
  return std::move(*fd);
}

Result<int64_t> FileSize(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OsErr("stat", "", errno));
  return static_cast<int64_t>(st.st_size);
}

Error WriteAll(const UniqueFd& fd, std::string_view bytes) { return writeAll(fd.get(), bytes, ""); }

Result<size_t> ReadSome(const UniqueFd& fd, char* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd.get(), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsErr("read", "", errno));
  }
}

Error SyncFile(const UniqueFd& fd) {
  if (::fsync(fd.get()) != 0) return OsErr("fsync", "", errno);
  return Error();
}

}  // namespace quilo::base
