// Safe file access: path checks, atomic replacement, capped reads and link-free opens.
//
// Every path given here must be absolute and already clean: it begins with "/", and has no "."
// or ".." element, no empty element and no trailing "/" (the root "/" itself is clean). None of
// these functions follows a symbolic link anywhere on a path; the checks are made by the kernel
// while it resolves the path (openat2 with RESOLVE_NO_SYMLINKS), so a link swapped in between a
// check and a use is still refused. Errors of the operating system come back as OsError (fd.h)
// so that callers can tell "missing" or "access denied" from "unsafe".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::base {

// The path is not absolute and clean, or an existing entry on it is a symbolic link or neither a
// plain file nor a folder.
inline const Error ErrUnsafePath = Error::New("unsafe path");
// The file holds more bytes than the caller's limit.
inline const Error ErrFileTooLarge = Error::New("file exceeds the size limit");
// The entry exists but is not a regular file (a folder, device, pipe or socket).
inline const Error ErrNotRegularFile = Error::New("not a regular file");
// The folder exists but has another owner or more permissions than allowed.
inline const Error ErrUnsafeFolder = Error::New("folder owner or mode not allowed");
// The file exists but has another owner or more permissions than allowed.
inline const Error ErrUnsafeFile = Error::New("file owner or mode not allowed");

// Absolute and clean, without touching the file system; ErrUnsafePath otherwise. A NUL byte is
// refused too, since the system calls would cut the path there.
Error CheckPathSyntax(std::string_view path);

// A relative, clean path for the *Beneath functions: not empty, no leading or trailing "/", no
// empty, "." or ".." element, no NUL. ErrUnsafePath otherwise.
Error CheckRelativePathSyntax(std::string_view path);

// CheckPathSyntax, then every existing entry on the path (the path itself and each ancestor) must
// be a plain file or folder and no symbolic link. Missing trailing components are allowed, so a
// path can be checked before it is created. ErrUnsafePath for a bad path, an OsError for any other
// failure (a component that is a file: ENOTDIR; no search permission: EACCES).
Error CheckPath(std::string_view path);

// The parent folder of a clean absolute path ("/a/b" -> "/a", "/a" -> "/", "/" -> "/").
std::string_view ParentPath(std::string_view path);
// The last element of a clean absolute path ("/a/b" -> "b", "/" -> "").
std::string_view BaseName(std::string_view path);
// The path of name inside folder: folder, "/" and name, without a second "/" when folder already
// ends with one (the root). Nothing is checked: the result is as clean as its parts.
std::string JoinPath(std::string_view folder, std::string_view name);

// Replaces the file at path with bytes so that readers see the old file or the new one, never a
// mix. The parent folder must exist. A temporary file with an unpredictable name is made
// exclusively beside the target, written fully, flushed to disk, given exactly `mode` (the umask
// does not apply) and renamed over the target; then the folder is flushed. On any failure before
// the rename the temporary file is removed and the target is left as it was. The target, when it
// exists, must be a regular file (ErrNotRegularFile) and not a link (ErrUnsafePath).
Error AtomicWrite(std::string_view path, std::string_view bytes, uint32_t mode = 0600);
// AtomicWrite through the fixed temporary name temp_name (one path element) beside the target,
// for records whose writers agree on it. A leftover regular file of that name is removed first; a
// link there is ErrUnsafePath and anything else ErrNotRegularFile, and nothing is written. The
// temporary file is created exclusively without following links, and renamed only while its name
// is still that very regular file (ErrUnsafePath otherwise, the target left as it was).
Error AtomicWriteVia(std::string_view path, std::string_view temp_name, std::string_view bytes,
                     uint32_t mode = 0600);
// AtomicWrite of the file `name` (a single path element, else ErrUnsafePath) in the folder open
// at folder. The folder is not looked up again by its path, so the file lands in the folder the
// caller opened and checked even if that path has been changed since.
Error AtomicWriteAt(const UniqueFd& folder, std::string_view name, std::string_view bytes,
                    uint32_t mode = 0600);

// The whole regular file at path, refusing one of more than cap bytes with ErrFileTooLarge (at
// most cap + 1 bytes are ever read). Links anywhere on the path: ErrUnsafePath; a folder, pipe,
// device or socket: ErrNotRegularFile (a pipe is never waited on).
Result<std::string> ReadFileCapped(std::string_view path, size_t cap);
// The same for an open regular file, read from its current offset.
Result<std::string> ReadFdCapped(int fd, size_t cap);

// Opens an existing folder for use as the root of the *Beneath functions.
Result<UniqueFd> OpenFolder(std::string_view path);
// Opens the folder at rel below root; rel may not leave root or pass a link (RESOLVE_BENEATH).
Result<UniqueFd> OpenFolderBeneath(const UniqueFd& root, std::string_view rel);
// Opens the regular file at rel below root for reading, as OpenFolderBeneath does for folders.
// Anything but a regular file: ErrNotRegularFile.
Result<UniqueFd> OpenFileBeneath(const UniqueFd& root, std::string_view rel);

// The file or folder open at fd belongs to `owner` (the effective user when not given) and has
// none of the permission bits in `forbidden` (022: writable by no one else). ErrUnsafeFolder for
// a folder that fails, ErrUnsafeFile for anything else that fails, an OsError when the system
// cannot tell.
Error CheckOwnerAndMode(const UniqueFd& fd, uint32_t forbidden,
                        std::optional<uint32_t> owner = std::nullopt);

// Opens the regular file at path for reading when it can be trusted as root's own: the file and
// every folder from `top` (a folder that path lies in) down to it belong to root and are writable
// by no one else (no group or other write bit); the folders above `top` belong to root too and
// may be writable by others only when sticky (others can then add names there but never rename
// or remove root's). Each element is opened below the one before without following a link and
// checked on its open descriptor, so the file returned is the file that was checked, whatever
// happens to the path meanwhile. ErrUnsafePath for a bad path, a `top` that path does not lie
// in, or a link; ErrUnsafeFolder or ErrUnsafeFile for an owner or mode not allowed;
// ErrNotRegularFile; an OsError otherwise (a missing entry: ENOENT).
Result<UniqueFd> OpenRootOwnedFile(std::string_view path, std::string_view top);

// Creates the folder and any missing parents, each new one with `mode` (exactly: the umask does
// not apply), never following a link (ErrUnsafePath); an existing entry that is not a folder is
// an OsError ENOTDIR. Existing folders are left as they are. Returns the opened folder.
Result<UniqueFd> MakeFolders(std::string_view path, uint32_t mode = 0755);

// For folders that hold private data (credentials, caches): MakeFolders with `mode`, then the
// folder must be owned by `owner` (the effective user when not given) and carry no permission
// bit beyond `mode` (ErrUnsafeFolder otherwise). Returns the opened folder.
Result<UniqueFd> EnsurePrivateFolder(std::string_view path, uint32_t mode = 0700,
                                     std::optional<uint32_t> owner = std::nullopt);

// Files written and read in pieces, for data too large to hold in memory (downloads, archive
// extraction). Paths follow the rules above; no link is followed anywhere on them.

// Opens the regular file at path for appending, creating it with `mode` when missing.
// ErrNotRegularFile for anything but a regular file, ErrUnsafePath for a link.
Result<UniqueFd> OpenForAppend(std::string_view path, uint32_t mode = 0600);
// Creates the file at path for writing; an existing entry of that name is an OsError EEXIST.
Result<UniqueFd> CreateExclusive(std::string_view path, uint32_t mode = 0600);
// Opens the regular file at path for reading (a pipe or device is refused with ErrNotRegularFile
// and never waited on).
Result<UniqueFd> OpenForReading(std::string_view path);
// The size of the file open at fd.
Result<int64_t> FileSize(const UniqueFd& fd);
// Writes all of bytes (a short write is continued; a failure is an OsError).
Error WriteAll(const UniqueFd& fd, std::string_view bytes);
// Up to size bytes from the current offset; 0 at the end of the file.
Result<size_t> ReadSome(const UniqueFd& fd, char* data, size_t size);
// Flushes the file's data to disk.
Error SyncFile(const UniqueFd& fd);

}  // namespace quilo::base
