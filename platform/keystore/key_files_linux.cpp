/*
 * Keeps key files on disk through the file helpers in base and turns their failures into storage
 * statuses. A caller opens the folder first and passes its descriptor to the read, check, write
 * and remove functions, so these work on that same folder even if its path is later renamed.
 * fileErr is the shared translation of errors. DeviceNodeUsable stands apart and only tests a
 * device path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/keystore/key_files.h"
#include "platform/keystore/keystore.h"

namespace quilo::keystore::internal {

namespace {

// The storage's status for a failure of the file kit.
base::Error fileErr(std::string_view what, const base::Error& err) {
  // The order sorts failures from specific to general: missing, then unacceptable path, folder or
  // file, then too large, and kStatusFail for the rest. ENOTDIR and ELOOP join the permission
  // group because they mean that the path runs through a non-folder or a link.
  if (base::IsNotExist(err)) return StatusErr(kStatusBadKeyset, what, err);
  if (base::Is(err, base::ErrUnsafePath) || base::Is(err, base::ErrUnsafeFolder) ||
      base::Is(err, base::ErrUnsafeFile) || base::Is(err, base::ErrNotRegularFile) ||
      base::ErrnoOf(err) == ENOTDIR || base::ErrnoOf(err) == ELOOP) {
    return StatusErr(kStatusPermissions, what, err);
  }
  if (base::Is(err, base::ErrFileTooLarge)) return StatusErr(kStatusBadData, what, err);
  return StatusErr(kStatusFail, what, err);
}

}  // namespace

base::Result<base::UniqueFd> OpenKeyFolder(const std::string& path, bool create) {
  // Syntax is checked before the disk is touched, so a malformed path is reported as a bad
  // parameter and not as a missing or refused folder.
  if (base::Error err = base::CheckPathSyntax(path)) {
    return base::Fail(StatusErr(kStatusInvalidParameter, "key folder", err));
  }
  if (create) {
    base::Result<base::UniqueFd> folder = base::EnsurePrivateFolder(path, 0700);
    if (!folder) return base::Fail(fileErr("key folder", folder.error()));
    return folder;
  }
  base::Result<base::UniqueFd> folder = base::OpenFolder(path);
  if (!folder) return base::Fail(fileErr("key folder", folder.error()));
  // The check runs on the opened descriptor, not the path, so it judges the very folder that is
  // returned.
  if (base::Error err = base::CheckOwnerAndMode(*folder, 077)) {
    return base::Fail(fileErr("key folder", err));
  }
  return folder;
}

base::Result<std::string> ReadKeyFile(const base::UniqueFd& folder, const std::string& file,
                                      size_t cap) {
  base::Result<base::UniqueFd> fd = base::OpenFileBeneath(folder, file);
  if (!fd) return base::Fail(fileErr("key file", fd.error()));
  if (base::Error err = base::CheckOwnerAndMode(*fd, 077)) {
    return base::Fail(fileErr("key file", err));
  }
  // Owner and mode are checked before this, so no bytes are read from a file that fails them.
  base::Result<std::string> bytes = base::ReadFdCapped(fd->get(), cap);
  if (!bytes) return base::Fail(fileErr("key file", bytes.error()));
  return bytes;
}

base::Error CheckKeyFileAbsent(const base::UniqueFd& folder, const std::string& file) {
  struct stat st {};
  // Not following links makes even a dangling link count as an existing entry.
  if (::fstatat(folder.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return StatusErr(kStatusExists, "a key of that name exists");
  }
  // Only ENOENT proves absence; after another error the name may be taken, so the check fails.
  if (errno != ENOENT) return StatusErr(kStatusFail, "key file", base::OsErr("stat", file, errno));
  return {};
}

base::Error WriteKeyFile(const base::UniqueFd& folder, const std::string& file,
                         std::string_view bytes) {
  // This replaces an existing file, so a caller that must not overwrite a key calls
  // CheckKeyFileAbsent first.
  if (base::Error err = base::AtomicWriteAt(folder, file, bytes, 0600)) {
    return fileErr("write key file", err);
  }
  return {};
}

base::Error RemoveKeyFile(const base::UniqueFd& folder, const std::string& file) {
  // unlinkat would follow a slash into a subfolder, so only a single name is let through.
  if (base::Error err = base::CheckRelativePathSyntax(file);
      err || file.find('/') != std::string::npos) {
    return StatusErr(kStatusInvalidParameter, "key file name");
  }
  if (::unlinkat(folder.get(), file.c_str(), 0) != 0) {
    // Removing the same key twice therefore succeeds both times.
    if (errno == ENOENT) return {};
    return fileErr("remove key file", base::OsErr("unlink", file, errno));
  }
  // The removal is lasting only once the folder itself is on disk.
  if (::fsync(folder.get()) != 0) {
    // The name is already gone from the folder at this point; the error says only that the removal
    // may not survive a crash.
    return StatusErr(kStatusFail, "remove key file", base::OsErr("fsync", file, errno));
  }
  return {};
}

bool DeviceNodeUsable(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to the device is accepted. AT_EACCESS tests the effective user,
  // the one an open would use, where the default tests the real one.
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

}  // namespace quilo::keystore::internal
