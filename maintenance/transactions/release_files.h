// The file operations of the release switch and of the rollback: copying a release file with an
// exact size, moving an entry over another, replacing the root launcher, and removing a folder
// tree that belongs to the installation.
//
// Every path is checked with windowsinstall::NoReparse before it is used, so nothing here follows
// a link or touches an entry that is not a plain file or folder. Failures: "installation_layout"
// for an unsafe or foreign path, "installation_signature" for a file whose length is not the
// expected one, the context's error between files, the system's errors as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/windowsinstall/layout.h"

namespace quilo::transactions {

// Root/.maintenance/<operation_id>: where an operation keeps what it moved aside (the launcher
// backup, retired launchers, a release folder a repair replaced). "installation_layout" for an
// invalid operation id.
base::Result<std::string> MaintenanceFolder(const windowsinstall::Layout& layout,
                                            std::string_view operation_id);

// The mode a release file gets: programs (".exe") may be run by every user, the rest only read.
uint32_t ReleaseFileMode(std::string_view path);

// Copies source into a new file destination (created exclusively, with missing parent folders)
// and flushes it: exactly size bytes, "installation_signature" for a source of another length.
// ctx's error first, so a cancelled transaction stops between files.
base::Error CopyBounded(const base::Context& ctx, const std::string& source,
                        const std::string& destination, int64_t size);

// Moves the file or folder from over to (a folder only onto a missing or empty one) and flushes
// the folder of to. Both must pass NoReparse ("installation_layout").
base::Error AtomicReplace(const std::string& from, const std::string& to);

// Writes bytes as Root/Quilo.exe; a launcher already there is first moved aside to
// Root/.maintenance/<operation_id>/retired-<new id>.exe, so no launcher is ever deleted.
base::Error ReplaceLauncher(std::string_view operation_id, std::string_view bytes,
                            const windowsinstall::Layout& layout);

// Removes folder and everything in it. Refused with "installation_layout" before anything is
// removed when folder is parent itself or does not lie inside it, or when the folder or any entry
// in it is a link or neither a plain file nor a folder. A missing folder is success.
base::Error RemoveOwnedTree(std::string_view parent, std::string_view folder);

}  // namespace quilo::transactions
