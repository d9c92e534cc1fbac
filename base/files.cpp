/*
 * Checks and splits paths purely as text, without asking the file system. Both syntax checks test
 * the first character and look for NUL bytes themselves, then hand the rest to one shared element
 * scan. The parent, base name and join helpers check nothing.
 */
#include "base/files.h"

namespace quilo::base {
namespace {

Error unsafe(std::string_view path) { return Wrap(ErrUnsafePath, "%w: " + std::string(path)); }

// Each "/"-separated element of rest is a real name: not empty, ".", or "..".
bool cleanElements(std::string_view rest) {
  size_t start = 0;
  while (true) {
    size_t end = rest.find('/', start);
    std::string_view e =
        rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    if (e.empty() || e == "." || e == "..") return false;
    if (end == std::string_view::npos) return true;
    // After a trailing "/" start equals the size of rest, so the next element is empty and is
    // refused: "a/" yields "a", then "".
    start = end + 1;
  }
}

}  // namespace

Error CheckPathSyntax(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != path.npos) return unsafe(path);
  // The root has no elements: its empty rest would fail the element scan.
  if (path == "/") return Error();
  if (!cleanElements(path.substr(1))) return unsafe(path);
  return Error();
}

Error CheckRelativePathSyntax(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != path.npos) return unsafe(path);
  if (!cleanElements(path)) return unsafe(path);
  return Error();
}

std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // "/a" has its only slash at 0, so one character is kept: "/".
  if (slash == std::string_view::npos || slash == 0) return path.substr(0, path.empty() ? 0 : 1);
  return path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (!out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

}  // namespace quilo::base
