// Loading a shared library to prove that it loads and exports what it must.
//
// The library is opened without following links and loaded through its open descriptor, so the
// file checked is the file loaded. Its own dependencies are found the system's usual way (the
// library's run path and the default system folders; never the working folder).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::dynlib {

// The loader refused the file (not a library, missing dependency, wrong architecture).
inline const base::Error ErrLoadFailed = base::Error::New("library could not be loaded");
// The library does not export the symbol.
inline const base::Error ErrSymbolNotFound = base::Error::New("library does not export symbol");

class Library {
 public:
  Library() = default;
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Unloads the library.
  ~Library();

  // Loads the regular file at an absolute, clean path with no link on it (base::ErrUnsafePath,
  // or the open error such as "not found"); ErrLoadFailed with the loader's message otherwise.
  static base::Result<Library> Load(std::string_view path);
  // Loads the library open at file (through /proc/self/fd), so that the file the caller checked
  // is the file loaded even if its path names another file by now. ErrLoadFailed with the
  // loader's message.
  static base::Result<Library> LoadOpen(const base::UniqueFd& file);
  // Loads a system library by its file name ("libexample.so.4"), found the loader's usual way
  // (the program's run path and the system folders, never the working folder): for libraries a
  // program loads only when it first needs them. A name holding a slash or NUL, or empty, is
  // base::ErrUnsafePath; ErrLoadFailed with the loader's message otherwise.
  static base::Result<Library> LoadSystem(std::string_view name);

  // The address of an exported symbol; ErrSymbolNotFound.
  base::Result<void*> Symbol(std::string_view name) const;

  // Unloads now; ErrLoadFailed with the loader's message when it refuses.
  base::Error Close();

  bool loaded() const { return handle_ != nullptr; }

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Loads the library at path, checks that it exports symbol and unloads it again; the first error.
base::Error CheckExport(std::string_view path, std::string_view symbol);
// The same for the library open at file.
base::Error CheckExport(const base::UniqueFd& file, std::string_view symbol);

}  // namespace quilo::dynlib
