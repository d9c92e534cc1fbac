/*
 * Creates a uniquely named folder, builds paths inside it and deletes the tree when its owner goes
 * away. Make does the work and returns errors, while the throwing constructor takes over its
 * result. Ownership is held in path_ alone: non-empty means there is a folder to remove, and a
 * move empties the source.
 */
#include "testing/tempdir/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/fd.h"

namespace quilo::tempdir {

namespace fs = std::filesystem;

base::Result<TempDir> TempDir::Make(std::string_view prefix, uint32_t mode) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return base::Fail(base::OsErr("temp_directory_path", "", ec.value()));
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return base::Fail(base::OsErr("mkdtemp", templ, errno));
  TempDir dir(Made{}, templ);  // removes the folder again on a failure below
  // The tests' own paths must be link-free: base/files.h refuses a path through a link.
  const fs::path real = fs::canonical(templ, ec);
  if (ec) return base::Fail(base::OsErr("realpath", templ, ec.value()));
  dir.path_ = real.string();
  // mkdtemp already creates the folder with 0700, so only another mode needs a chmod.
  if (mode != 0700) {
    fs::permissions(dir.path_, static_cast<fs::perms>(mode & 07777), fs::perm_options::replace, ec);
    if (ec) return base::Fail(base::OsErr("chmod", dir.path_, ec.value()));
  }
  return dir;
}

TempDir::TempDir(std::string_view prefix, uint32_t mode) {
  base::Result<TempDir> made = Make(prefix, mode);
  if (!made) throw std::runtime_error("temporary folder: " + made.error().Text());
  *this = std::move(*made);
}

// exchange guarantees an empty source; a plain string move leaves its value unspecified.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this test a self-assignment would delete the object's own folder.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

std::string TempDir::File(std::string_view name) const {
  std::string out = path_;
  out += '/';
  out += name;
  return out;
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace quilo::tempdir
