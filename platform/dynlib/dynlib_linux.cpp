/*
 * Loads shared libraries with dlopen, looks up their symbols and unloads them, with Library as the
 * single owner of a handle. Load opens the file without following links and hands the descriptor
 * to LoadOpen, while LoadSystem leaves the search to the loader. The loader calls share one mutex,
 * held until the error text has been read.
 */
#include <dlfcn.h>

#include <mutex>
#include <utility>

#include "base/files.h"
#include "platform/dynlib/dynlib.h"

namespace quilo::dynlib {

namespace {

// dlerror's text is per thread but its state is shared by every call of the thread; keep the
// load-and-read pair together.
std::mutex g_loader_mu;

// dlerror clears its message as it returns it, so call this once, right after the failing call and
// with g_loader_mu still held.
std::string loaderMessage() {
  const char* msg = ::dlerror();
  return msg ? std::string(msg) : std::string("unknown loader error");
}

}  // namespace

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() { (void)Close(); }

base::Result<Library> Library::Load(std::string_view path) {
  if (base::Error err = base::CheckPathSyntax(path)) return base::Fail(err);
  base::Result<base::UniqueFd> folder = base::OpenFolder(std::string(base::ParentPath(path)));
  if (!folder) return base::Fail(folder.error());
  base::Result<base::UniqueFd> file =
      base::OpenFileBeneath(*folder, std::string(base::BaseName(path)));
  if (!file) return base::Fail(file.error());
  return LoadOpen(*file);
}

base::Result<Library> Library::LoadOpen(const base::UniqueFd& file) {
  if (!file) return base::Fail(base::Wrap(ErrLoadFailed, "%w: no open file"));
  // Loading through the descriptor: a file swapped in after the checks is never the one loaded.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(file.get());
  std::lock_guard lock(g_loader_mu);
  // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a later
  // call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::Fail(base::Wrap(ErrLoadFailed, "%w: " + loaderMessage()));
  return Library(handle);
}

base::Result<Library> Library::LoadSystem(std::string_view name) {
  // dlopen takes a name with a slash as a path and skips its search. A NUL would cut the name
  // short at c_str(), so the name loaded would differ from the one checked.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name == "." || name == "..") {
    return base::Fail(base::Wrap(base::ErrUnsafePath, "%w: library name " + std::string(name)));
  }
  const std::string n(name);
  std::lock_guard lock(g_loader_mu);
  void* handle = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::Fail(base::Wrap(ErrLoadFailed, "%w: " + loaderMessage()));
  return Library(handle);
}

base::Result<void*> Library::Symbol(std::string_view name) const {
  if (!handle_) return base::Fail(ErrSymbolNotFound);
  const std::string n(name);
  std::lock_guard lock(g_loader_mu);
  ::dlerror();
  void* sym = ::dlsym(handle_, n.c_str());
  if (!sym) return base::Fail(base::Wrap(ErrSymbolNotFound, "%w " + n));
  return sym;
}

base::Error Library::Close() {
  if (!handle_) return {};
  // The handle is given up before dlclose, so after a refusal neither a second Close nor the
  // destructor tries it again.
  void* handle = std::exchange(handle_, nullptr);
  std::lock_guard lock(g_loader_mu);
  if (::dlclose(handle) != 0) return base::Wrap(ErrLoadFailed, "%w: " + loaderMessage());
  return {};
}

namespace {

base::Error checkLoaded(base::Result<Library> lib, std::string_view symbol) {
  if (!lib) return lib.error();
  base::Result<void*> sym = lib->Symbol(symbol);
  // Closed before either result is looked at, so the library is unloaded even when the symbol is
  // missing; the symbol's error then outranks the one from closing.
  base::Error close = lib->Close();
  if (!sym) return sym.error();
  return close;
}

}  // namespace

base::Error CheckExport(std::string_view path, std::string_view symbol) {
  return checkLoaded(Library::Load(path), symbol);
}

base::Error CheckExport(const base::UniqueFd& file, std::string_view symbol) {
  return checkLoaded(Library::LoadOpen(file), symbol);
}

}  // namespace quilo::dynlib
