// OpenSSL keeps a per-thread queue of errors that a later, unrelated call could report as its
// own. These keep each user's errors to itself.
#pragma once

#include <string>

namespace quilo::base {

// Drops whatever OpenSSL queued on this thread during the scope (one call of ours), and keeps
// what was queued before it, so that a refused input cannot surface later as the error of
// another OpenSSL user (TLS, say).
class OpenSslErrorScope {
 public:
  OpenSslErrorScope();
  ~OpenSslErrorScope();
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

// Empties this thread's error queue, after a failure whose details nobody reads.
void ClearOpenSslErrors();

// The text of the earliest error in this thread's queue ("unknown" when it is empty); the queue
// is emptied.
std::string TakeOpenSslError();

}  // namespace quilo::base
