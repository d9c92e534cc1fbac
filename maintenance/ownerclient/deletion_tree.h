// The walk behind ValidateDeletionTree, with the file system's answers taken from a view, so that
// the walk's handling of an entry that vanishes under it can be shown with a real vanishing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::ownerclient {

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

}  // namespace quilo::ownerclient
