/*
 * Keeps OpenSSL's per-thread error queue tidy through marks, clearing and a take-one-as-text call.
 */
#include "base/openssl_errors.h"

#include <openssl/err.h>

namespace quilo::base {

OpenSslErrorScope::OpenSslErrorScope() { ERR_set_mark(); }
OpenSslErrorScope::~OpenSslErrorScope() { ERR_pop_to_mark(); }

void ClearOpenSslErrors() { ERR_clear_error(); }

std::string TakeOpenSslError() {
  // This removes only the oldest entry, hence the clear after it.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace quilo::base
