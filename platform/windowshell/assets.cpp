/*
 * Serves files from a table in memory and holds the path and MIME rules. The table is flat: a
 * folder exists only because some file's path runs through it, so lookups scan the entries and
 * compare paths behind the tree's prefix. Stat and Open first check the path's form, then look for
 * a file, then for a folder; Sub narrows the view by lengthening the prefix and shares the same
 * table.
 */
#include "platform/windowshell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quilo::windowshell {

bool ValidAssetPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // Checks each element between slashes: "a//b" fails on the empty one and "a/../b" on "..", while
  // ".hidden" passes. The last element sets start past the size, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string_view MimeType(std::string_view path) {
  struct Ending {
    std::string_view suffix;
    std::string_view type;
  };
  // The count must match the entries: a spare slot would have an empty suffix, which every path
  // ends with, and so yield an empty type. Matching is case-sensitive, so "A.PNG" gets the
  // default.
  static constexpr std::array<Ending, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
  }};
  for (const Ending& e : kTypes) {
    if (path.ends_with(e.suffix)) return e.type;
  }
  return "application/octet-stream";
}

EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files, std::string prefix)
    : files_(files), prefix_(std::move(prefix)) {}

const EmbeddedFile* EmbeddedTree::find(std::string_view path) const {
  for (const EmbeddedFile& f : files_) {
    // Compares in two pieces to avoid building a joined string: prefix "frontend/" and path
    // "index.html" match "frontend/index.html".
    if (f.path.size() == prefix_.size() + path.size() && f.path.starts_with(prefix_) &&
        f.path.substr(prefix_.size()) == path) {
      return &f;
    }
  }
  return nullptr;
}

bool EmbeddedTree::isFolder(std::string_view path) const {
  return std::ranges::any_of(files_, [&](const EmbeddedFile& f) {
    std::string_view p = f.path;
    if (!p.starts_with(prefix_)) return false;
    p.remove_prefix(prefix_.size());
    // The slash must follow directly, so "app.js" does not make "app" a folder but "app/main.js"
    // does.
    return p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/';
  });
}

base::Result<EntryInfo> EmbeddedTree::Stat(std::string_view path) const {
  if (!ValidAssetPath(path)) return base::Fail(ErrAssetNotFound);
  if (const EmbeddedFile* f = find(path)) {
    return EntryInfo{EntryKind::kFile, static_cast<int64_t>(f->bytes.size())};
  }
  if (isFolder(path)) return EntryInfo{EntryKind::kFolder, 0};
  return base::Fail(ErrAssetNotFound);
}

base::Result<std::string> EmbeddedTree::Open(std::string_view path) const {
  if (!ValidAssetPath(path)) return base::Fail(ErrAssetNotFound);
  if (const EmbeddedFile* f = find(path)) return std::string(f->bytes);
  if (isFolder(path)) return base::Fail(ErrAssetNotFile);
  return base::Fail(ErrAssetNotFound);
}

base::Result<EmbeddedTree> EmbeddedTree::Sub(std::string_view path) const {
  if (!ValidAssetPath(path) || !isFolder(path)) return base::Fail(ErrAssetNotFound);
  // Prefixes add up: Sub("a") and then Sub("b") gives "a/b/".
  return EmbeddedTree(files_, prefix_ + std::string(path) + "/");
}

}  // namespace quilo::windowshell
