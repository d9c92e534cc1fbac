/*
 * Decides whether a folder tree holds nothing but plain folders and regular files inside its root,
 * without following links or changing the tree. The walk takes listings and entry kinds from a
 * TreeView, while NoReparse is asked about a path directly. Both view functions report a missing
 * entry as ENOENT, which lets the walk tell something that vanished from a real read failure.
 */
#include "core/windowsinstall/deletion_tree.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/files.h"
#include "core/windowsinstall/layout.h"

namespace quilo::windowsinstall {

namespace fs = std::filesystem;

TreeView FileSystemView() {
  TreeView view;
  view.list = [](const std::string& path) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(fs::path(path), fs::directory_options::none, ec);
    if (ec) return base::Fail(base::OsErr("opendir", path, ec.value()));
    // On an error increment() makes the iterator equal to the end, so the loop stops and the check
    // after it tells a failed read from a finished one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return base::Fail(base::OsErr("readdir", path, ec.value()));
    return names;
  };
  view.kind = [](const std::string& path) -> base::Result<EntryKind> {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(fs::path(path), ec);
    if (ec) return base::Fail(base::OsErr("lstat", path, ec.value()));
    switch (st.type()) {
      // A missing entry can arrive as a type instead of an error code, so it is turned into the
      // ENOENT that the walk tests for.
      case fs::file_type::not_found:
        return base::Fail(base::OsErr("lstat", path, ENOENT));
      case fs::file_type::directory:
        return EntryKind::kFolder;
      case fs::file_type::regular:
        return EntryKind::kFile;
      // Links land here too, since symlink_status describes the link and not its target.
      default:
        return EntryKind::kOther;
    }
  };
  return view;
}

base::Error validateDeletionTree(std::string_view root_path, const TreeView& view) {
  if (base::Error err = NoReparse(root_path)) return err;
  const std::string root(root_path);
  base::Result<EntryKind> root_kind = view.kind(root);
  if (!root_kind) return base::IsNotExist(root_kind.error()) ? base::Error() : root_kind.error();
  if (*root_kind == EntryKind::kOther) return ErrInstallationLayout;
  if (*root_kind == EntryKind::kFile) return {};

  // Depth first, each folder's names in lexical order; a stack, so a deep tree cannot exhaust
  // the call stack.
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    base::Result<std::vector<std::string>> names = view.list(folder);
    if (!names) {
      // A folder that went away while the walk ran holds nothing to check any more; the rest of
      // the tree still is checked.
      if (base::IsNotExist(names.error())) continue;
      return names.error();
    }
    // A view may list in any order; sorting makes the first problem found, and so the error
    // returned, repeatable.
    std::sort(names->begin(), names->end());
    std::vector<std::string> below;
    for (const std::string& name : *names) {
      const std::string path = base::JoinPath(folder, name);
      if (!Within(root, path)) return ErrInstallationLayout;
      if (base::Error err = NoReparse(path)) return err;
      base::Result<EntryKind> kind = view.kind(path);
      if (!kind) {
        if (base::IsNotExist(kind.error())) continue;
        return kind.error();
      }
      if (*kind == EntryKind::kOther) return ErrInstallationLayout;
      if (*kind == EntryKind::kFolder) below.push_back(path);
    }
    // Reversed so that the first name ends up on top of the stack: a, b, c goes in as c, b, a, and
    // everything below a is walked before b is opened.
    folders.insert(folders.end(), below.rbegin(), below.rend());
  }
  return {};
}

base::Error ValidateDeletionTree(std::string_view root) {
  return validateDeletionTree(root, FileSystemView());
}

}  // namespace quilo::windowsinstall
