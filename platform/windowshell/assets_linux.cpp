/*
 * Serves assets out of a real folder on disk. At opens the folder once, and Stat and Open resolve
 * each asset path relative to that descriptor, after ValidAssetPath has turned down malformed
 * names. Stat goes through openEntry to look at an entry without opening its contents, while Open
 * reads a regular file whole. Both translate system errors into the asset errors that callers
 * compare against.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/windowshell/assets.h"

namespace quilo::windowshell {

namespace {

// The entry at path below root as itself (a link is not followed, and no link on the way is
// passed); -1 with errno set otherwise.
int openEntry(int root, std::string_view path) {
  open_how how{};
  // O_PATH yields a handle that fstat accepts but that reads nothing, so looking at a pipe does
  // not block. Together with O_NOFOLLOW it makes a link in last place come back as the link
  // itself, which Stat then reports as kLink.
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string p(path);
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, p.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel gives EAGAIN when a concurrent rename or mount kept it from proving the path
    // stayed beneath root; a repeat can succeed.
    if (errno == EINTR || errno == EAGAIN) continue;
    return -1;
  }
}

}  // namespace

base::Result<std::unique_ptr<FolderTree>> FolderTree::At(std::string_view folder) {
  auto root = base::OpenFolder(folder);
  if (!root) return base::Fail(root.error());
  return std::unique_ptr<FolderTree>(new FolderTree(std::move(*root)));
}

base::Result<EntryInfo> FolderTree::Stat(std::string_view path) const {
  if (!ValidAssetPath(path)) return base::Fail(ErrAssetNotFound);
  base::UniqueFd entry(openEntry(root_.get(), path));
  if (!entry) {
    // A link on the way: the entry cannot be reached as what it claims to be.
    if (errno == ELOOP || errno == EXDEV) return EntryInfo{EntryKind::kLink, 0};
    if (errno == ENOENT || errno == ENOTDIR) return base::Fail(ErrAssetNotFound);
    return base::Fail(base::OsErr("stat", path, errno));
  }
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return base::Fail(base::OsErr("stat", path, errno));
  if (S_ISREG(st.st_mode)) return EntryInfo{EntryKind::kFile, static_cast<int64_t>(st.st_size)};
  if (S_ISDIR(st.st_mode)) return EntryInfo{EntryKind::kFolder, 0};
  if (S_ISLNK(st.st_mode)) return EntryInfo{EntryKind::kLink, 0};
  return EntryInfo{EntryKind::kOther, 0};
}

base::Result<std::string> FolderTree::Open(std::string_view path) const {
  if (!ValidAssetPath(path)) return base::Fail(ErrAssetNotFound);
  auto file = base::OpenFileBeneath(root_, path);
  if (!file) {
    // ENOTDIR means a file stands where a folder was needed, as in "index.html/x", so nothing
    // exists under that name.
    if (base::IsNotExist(file.error()) || base::ErrnoOf(file.error()) == ENOTDIR) {
      return base::Fail(ErrAssetNotFound);
    }
    if (base::Is(file.error(), base::ErrUnsafePath) ||
        base::Is(file.error(), base::ErrNotRegularFile)) {
      return base::Fail(ErrAssetNotFile);
    }
    return base::Fail(file.error());
  }
  auto bytes = base::ReadFdCapped(file->get(), static_cast<size_t>(kMaxAssetBytes));
  if (!bytes && base::Is(bytes.error(), base::ErrFileTooLarge)) {
    return base::Fail(ErrAssetTooLarge);
  }
  return bytes;
}

}  // namespace quilo::windowshell
