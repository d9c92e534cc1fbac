// What the product asks about files beyond base/files.h: the kind, size, owner and mode of an
// open file, reads at an offset, the path an open file was reached by, whether an entry exists
// (without following a link), root-owned lock files and their shared or exclusive opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::fileinfo {

struct FileInfo {
  bool regular = false;
  int64_t size = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;  // permission bits
};

// The kind, size, owner and permission bits of the file open at fd; an OsError when the system
// cannot tell.
base::Result<FileInfo> StatFd(int fd);
// Reads up to n bytes at offset without moving the file offset; 0 at the end of the file. An
// OsError on failure (interrupted reads are retried).
base::Result<size_t> ReadAt(int fd, char* buffer, size_t n, uint64_t offset);
// The path the system gives for the open file; an OsError when it has none.
base::Result<std::string> FinalPath(int fd);
// The entry at path, not following a link: present (anything), absent (false), or the error.
base::Result<bool> EntryExists(std::string_view path);
// The free bytes of the volume that holds path available to ordinary use (blocks the file system
// keeps in reserve for root are not counted, so the answer errs low); an OsError when the system
// cannot tell.
base::Result<uint64_t> FreeBytes(std::string_view path);
// Whether the entry at path (not following a link) is a regular file; its error otherwise.
base::Result<bool> IsRegularEntry(std::string_view path);
// Makes sure the lock file at path exists (created exclusively, a file made meanwhile by another
// process reused), owned by root when this process is root and open to nobody else (0600); a
// reader is admitted afterwards with ProtectLockFile.
// base::ErrNotRegularFile for anything but a regular file; an OsError for other failures.
base::Error EnsureProtectedFile(std::string_view path);

// Puts the access rules of a lock file on the regular file at path (not following a link): owned
// by root and open to root, plus read access for reader_uid alone (an access list entry; where
// the file system has no access lists, the reader owns the file with mode 0400). Anyone else can
// neither open nor hold it. reader_uid 0 leaves the file to root alone.
// base::ErrUnsafePath for a link, base::ErrNotRegularFile for anything but a regular file, an
// OsError otherwise (EPERM when this process is not root).
base::Error ProtectLockFile(std::string_view path, uint32_t reader_uid);

// Puts the protected access rules on the folder or file at path (not following a link): owned by
// root, writable by root alone, readable by everyone when users_may_read (0755 for a folder, 0644
// for a file) and by root alone otherwise (0700, 0600); extended access lists are removed, so no
// entry is inherited. An OsError on failure (EPERM when this process is not root).
base::Error Protect(std::string_view path, bool users_may_read);

// An open of a lock file is refused because another open holds it in a way this one excludes.
inline const base::Error ErrSharingViolation = base::Error::New("lock file held by another open");

// Opens the existing regular file at path (no link anywhere on it; never created), for reading or
// also writing, and holds it until the descriptor closes: exclusively (no other hold at all) or
// shared with other shared holds. Never waits: a hold that conflicts is ErrSharingViolation at
// once. Holds exclude each other across processes and across opens within one process; they end
// with the descriptor, or with the process. base::ErrUnsafePath for a link, ErrNotRegularFile
// for anything but a regular file, an OsError otherwise (a missing file: ENOENT).
base::Result<base::UniqueFd> OpenHeld(std::string_view path, bool write, bool exclusive);

}  // namespace quilo::fileinfo
