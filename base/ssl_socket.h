// OpenSSL over a socket that we own, without SIGPIPE.
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has reset
// the connection. This one sends with MSG_NOSIGNAL, so such a write fails with an error instead.
#pragma once

#include <openssl/ssl.h>

namespace quilo::base {

// In place of SSL_set_fd: ssl reads and writes the connected stream socket fd directly (no
// copy), and a write to a peer that is gone fails (SSL_ERROR_SYSCALL, errno EPIPE or
// ECONNRESET) without a signal. fd stays the caller's to close, after SSL_free. False when
// OpenSSL is out of memory (ssl is then unchanged).
bool SslSetSocket(SSL* ssl, int fd);

}  // namespace quilo::base
