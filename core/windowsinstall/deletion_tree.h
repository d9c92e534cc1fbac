// Whether a folder tree may be erased without touching anything outside it, with the walk's
// file-system answers taken from a view, so that its handling of an entry that vanishes under it
// can be shown with a real vanishing. The maintenance program and the owner's launcher both erase
// such trees.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::windowsinstall {

enum class EntryKind { kFolder, kFile, kOther };

struct TreeView {
  // The names in the folder at path, in any order; an OsError ENOENT when it does not exist.
  std::function<base::Result<std::vector<std::string>>(const std::string& path)> list;
  // What the entry at path is, without following a link; an OsError ENOENT when it is missing.
  std::function<base::Result<EntryKind>(const std::string& path)> kind;
};

// The file system itself.
TreeView FileSystemView();

// ValidateDeletionTree over view.
base::Error validateDeletionTree(std::string_view root, const TreeView& view);

// Whether root may be erased without touching anything outside it: root must pass NoReparse (its
// error); every entry below it, in lexical order, must lie within root, pass NoReparse and be a
// folder or a regular file (no link, device, pipe or socket): ErrInstallationLayout otherwise. A
// missing root is success; an entry that vanishes during the walk is passed over and the walk
// goes on with the rest. Other errors of reading the tree as they are.
base::Error ValidateDeletionTree(std::string_view root);

}  // namespace quilo::windowsinstall
