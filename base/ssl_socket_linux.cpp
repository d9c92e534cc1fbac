/*
 * Connects an SSL object to a caller-owned socket through a custom BIO built on send and recv.
 * SslSetSocket stores the descriptor in the BIO's data pointer, where the callbacks find it
 * through fdOf. After each transfer they update the retry flags, which let SSL_get_error tell a
 * socket that would block from a failure.
 */
#include <errno.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/ssl_socket.h"

namespace quilo::base {
namespace {

int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int socketWrite(BIO* b, const char* data, int len) {
  errno = 0;
  ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int socketRead(BIO* b, char* out, int len) {
  if (out == nullptr) return 0;
  // recv returns 0 at end of stream without setting errno, and BIO_sock_should_retry consults
  // errno for 0 as well as -1; a leftover EAGAIN would look like a reason to retry.
  errno = 0;
  ssize_t n = ::recv(fdOf(b), out, static_cast<size_t>(len), 0);
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int socketPuts(BIO* b, const char* text) {
  size_t len = 0;
  while (text[len] != '\0') ++len;
  return socketWrite(b, text, static_cast<int>(len));
}

long socketCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD:
      if (BIO_get_init(b) == 0) return -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = fdOf(b);
      return fdOf(b);
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;  // the socket is the caller's
    case BIO_CTRL_SET_CLOSE:
    // Nothing is buffered here, so a flush has nothing to do, but it must report success: OpenSSL
    // flushes during the handshake and takes 0 as failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, socketWrite);
    BIO_meth_set_read(made, socketRead);
    BIO_meth_set_puts(made, socketPuts);
    BIO_meth_set_ctrl(made, socketCtrl);
    return made;
  }();
  return m;
}

}  // namespace

bool SslSetSocket(SSL* ssl, int fd) {
  BIO_METHOD* m = method();
  if (m == nullptr) return false;
  BIO* bio = BIO_new(m);
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // one reference, now the SSL object's
  return true;
}

}  // namespace quilo::base
