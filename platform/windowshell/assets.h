// The read-only tree of files a window's page is served from: the page, its scripts, styles,
// images and data, each found by its exact path inside the tree.
//
// Two trees answer the same questions: the table the build embeds in the program (EmbeddedTree),
// and a folder on disk (FolderTree), so that the checks a program runs over its embedded files
// can be run over a folder too. Paths are relative and "/"-separated, and are taken exactly as
// written: no leading "/", no empty, "." or ".." element, no trailing "/", no NUL; such a path
// names nothing. Nothing is decoded, case-folded or completed (no index file for a folder).
//
//   auto tree = windowshell::EmbeddedTree(kFiles).Sub("frontend");
//   auto info = tree->Stat("index.html");   // kFile, its size
//   auto page = tree->Open("index.html");    // its bytes
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::windowshell {

// No entry of that path in the tree (a path of the wrong form included).
inline const base::Error ErrAssetNotFound = base::Error::New("asset not found");
// The entry is not a regular file (a folder, a link or anything else).
inline const base::Error ErrAssetNotFile = base::Error::New("asset is not a regular file");
// The file is larger than a tree serves (kMaxAssetBytes).
inline const base::Error ErrAssetTooLarge = base::Error::New("asset too large");

// The largest file Open reads from a folder.
inline constexpr int64_t kMaxAssetBytes = int64_t{64} << 20;

enum class EntryKind { kFile, kFolder, kLink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  int64_t size = 0;  // bytes of a file; 0 for anything else
  bool operator==(const EntryInfo&) const = default;
};

class AssetTree {
 public:
  virtual ~AssetTree() = default;
  // The kind and size of the entry at path, without following a link. ErrAssetNotFound when
  // there is none; a folder tree's other failures as the system reports them.
  virtual base::Result<EntryInfo> Stat(std::string_view path) const = 0;
  // The whole content of the regular file at path. ErrAssetNotFound, ErrAssetNotFile (a link is
  // never followed), ErrAssetTooLarge, or the system's failure.
  virtual base::Result<std::string> Open(std::string_view path) const = 0;
};

// Whether path has the form above (relative, clean, not empty).
bool ValidAssetPath(std::string_view path);

// The MIME type the page is given for a file, by its name's ending ("application/octet-stream"
// for an ending not known here).
std::string_view MimeType(std::string_view path);

// One file of an embedded table: its path from the table's root and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// A tree over a table the build made; folders are the paths' prefixes. The table must outlive
// the tree.
class EmbeddedTree : public AssetTree {
 public:
  explicit EmbeddedTree(std::span<const EmbeddedFile> files, std::string prefix = "");

  base::Result<EntryInfo> Stat(std::string_view path) const override;
  base::Result<std::string> Open(std::string_view path) const override;

  // The tree below the folder at path; ErrAssetNotFound when there is no such folder.
  base::Result<EmbeddedTree> Sub(std::string_view path) const;

 private:
  const EmbeddedFile* find(std::string_view path) const;
  bool isFolder(std::string_view path) const;

  std::span<const EmbeddedFile> files_;
  std::string prefix_;  // "" or "folder/" of the original table
};

// A tree over a folder on disk, opened once; no entry is reached through a link, and nothing
// outside the folder is reached at all.
class FolderTree : public AssetTree {
 public:
  // The folder at an absolute, clean path; its open error otherwise.
  static base::Result<std::unique_ptr<FolderTree>> At(std::string_view folder);

  base::Result<EntryInfo> Stat(std::string_view path) const override;
  base::Result<std::string> Open(std::string_view path) const override;

 private:
  explicit FolderTree(base::UniqueFd root) : root_(std::move(root)) {}
  base::UniqueFd root_;
};

}  // namespace quilo::windowshell
