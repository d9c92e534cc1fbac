/*
 * Binds libcurl's functions at run time and keeps the outcome, good or bad, in one process-wide
 * object. Both public functions go through loaded(), whose first call runs load(): open the
 * library, look up the symbols, then run curl's global initialisation. LoadCurl reports a stored
 * error, while Curl skips that check, so LoadCurl has to succeed first.
 */
#include "core/http/curl_library.h"

#include <mutex>
#include <string>

#include "platform/dynlib/dynlib.h"

namespace quilo::http {
namespace {

// The soname of the ABI the header describes.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  dynlib::Library library;  // held for the process's life: curl keeps global state
  CurlLibrary functions;
  base::Error error;
};

// F is deduced from the field, so the cast takes its signature from curl's header. Nothing checks
// that name and field belong together; a mismatched pair still compiles.
template <typename F>
base::Error bind(const dynlib::Library& lib, const char* name, F& out) {
  base::Result<void*> sym = lib.Symbol(name);
  if (!sym) return base::Wrap(ErrClientLibrary, "%w: " + sym.error().Text());
  out = reinterpret_cast<F>(*sym);
  return {};
}

Loaded load() {
  Loaded l;
  base::Result<dynlib::Library> lib = dynlib::Library::LoadSystem(kSoname);
  if (!lib) {
    l.error = base::Wrap(ErrClientLibrary, "%w: " + lib.error().Text());
    return l;
  }
  l.library = std::move(*lib);
  CurlLibrary& f = l.functions;
  // The list is built before the loop starts, so every lookup runs even after one fails. The first
  // error in list order is the one kept.
  for (base::Error err : {bind(l.library, "curl_global_init", f.global_init),
                          bind(l.library, "curl_easy_init", f.easy_init),
                          bind(l.library, "curl_easy_setopt", f.easy_setopt),
                          bind(l.library, "curl_easy_getinfo", f.easy_getinfo),
                          bind(l.library, "curl_easy_cleanup", f.easy_cleanup),
                          bind(l.library, "curl_easy_strerror", f.easy_strerror),
                          bind(l.library, "curl_slist_append", f.slist_append),
                          bind(l.library, "curl_slist_free_all", f.slist_free_all),
                          bind(l.library, "curl_multi_init", f.multi_init),
                          bind(l.library, "curl_multi_cleanup", f.multi_cleanup),
                          bind(l.library, "curl_multi_add_handle", f.multi_add_handle),
                          bind(l.library, "curl_multi_remove_handle", f.multi_remove_handle),
                          bind(l.library, "curl_multi_perform", f.multi_perform),
                          bind(l.library, "curl_multi_poll", f.multi_poll),
                          bind(l.library, "curl_multi_info_read", f.multi_info_read),
                          bind(l.library, "curl_multi_wakeup", f.multi_wakeup)}) {
    if (err) {
      l.error = err;
      return l;
    }
  }
  // Runs only once every pointer is bound, so global_init can't be null here.
  if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = base::Wrap(ErrClientLibrary, "%w: global initialisation failed");
  }
  return l;
}

// Never destroyed: exchanges may still run on other threads while the process exits.
const Loaded& loaded() {
  // Concurrent first callers wait here until load() returns, so none sees a half-filled table.
  static const Loaded* once = new Loaded(load());
  return *once;
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurl() {
  const Loaded& l = loaded();
  if (l.error) return base::Fail(l.error);
  return &l.functions;
}

// After a failed load some or all pointers are null.
const CurlLibrary& Curl() { return loaded().functions; }

}  // namespace quilo::http
