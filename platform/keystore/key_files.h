// The key folders and key files both providers keep: a 0700 folder of the user, 0600 files in
// it, opened without following links and trusted only with the user as owner and no wider mode.
// Failures come back as the storage's status errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::keystore::internal {

// The provider's folder, made (0700) when create is set. Without create a missing folder is
// ErrKeyNotFound. A link, another owner or a mode wider than 0700: kStatusPermissions.
base::Result<base::UniqueFd> OpenKeyFolder(const std::string& path, bool create);

// The bytes of the key file `file` (one name) in folder, at most cap of them. Missing:
// ErrKeyNotFound; a link, anything but a regular file, another owner or a mode wider than 0600:
// kStatusPermissions; larger than cap: kStatusBadData.
base::Result<std::string> ReadKeyFile(const base::UniqueFd& folder, const std::string& file,
                                      size_t cap);

// Fails with kStatusExists when an entry of that name is in the folder.
base::Error CheckKeyFileAbsent(const base::UniqueFd& folder, const std::string& file);

// Stores bytes as the file, 0600, replacing atomically (never a half-written file).
base::Error WriteKeyFile(const base::UniqueFd& folder, const std::string& file,
                         std::string_view bytes);

// Removes the file; a missing one counts as removed. The folder is flushed afterwards.
base::Error RemoveKeyFile(const base::UniqueFd& folder, const std::string& file);

// True when path names a character device (the TPM's device node) that this process may read and
// write: a TPM that the user may not use counts as absent, so the TPM library is never asked to
// open it (it would print its own complaints to standard error).
bool DeviceNodeUsable(const std::string& path);

}  // namespace quilo::keystore::internal
