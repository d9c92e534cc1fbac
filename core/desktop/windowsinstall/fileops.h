// The few file-system questions the install records need beyond base/files.h: owner and
// mode of an open file, the path an open file was reached by, whether an entry exists, and the
// protected lock files. Kept in one place so the rest of the package stays free of system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::windowsinstall::fileops {

struct FileInfo {
  bool regular = false;
  int64_t size = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;  // permission bits
};

base::Result<FileInfo> StatFd(int fd);
// Owned by root or by this process's user, and writable by nobody else.
bool TrustedOwner(const FileInfo& info);
// The path the kernel gives for the open file.
base::Result<std::string> FinalPath(int fd);
// The entry at path, not following a link: present (anything), absent (false), or the error.
base::Result<bool> EntryExists(std::string_view path);
// Whether the entry at path (not following a link) is a regular file; its error otherwise.
base::Result<bool> IsRegularEntry(std::string_view path);
// Makes sure the lock file at path exists (created exclusively, a file made meanwhile by another
// process reused), owned by root and readable by everyone. ErrNotRegularFile for anything else.
base::Error EnsureProtectedFile(std::string_view path);
// Reads up to n bytes at offset; 0 at the end of the file.
base::Result<size_t> ReadAt(int fd, char* buffer, size_t n, uint64_t offset);

}  // namespace quilo::windowsinstall::fileops
