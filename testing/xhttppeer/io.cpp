/*
 * Moves bytes between a non-blocking socket, plain or through TLS, and its callers. The private
 * calls make one attempt under the lock and report which poll events to wait for. TryRead and
 * TryWrite drop that hint for callers with their own loop, while Read and WriteAll wait on it with
 * the lock released and try again.
 */
#include "testing/xhttppeer/io.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quilo::xhttppeer {

Io::Io(int fd, ssl_st* ssl, std::string prefix) : fd_(fd), ssl_(ssl), prefix_(std::move(prefix)) {}

ssize_t Io::tryRead(uint8_t* buf, size_t len, short& want) {
  std::lock_guard lock(mu_);
  want = POLLIN;
  // Peeked bytes come first, or the request would lose its beginning.
  if (!prefix_.empty()) {
    const size_t n = std::min(len, prefix_.size());
    std::memcpy(buf, prefix_.data(), n);
    prefix_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  if (ssl_) {
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    // Emptied only after SSL_get_error has looked at the queue; leftovers could make the next
    // call's outcome look like a failure.
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  const ssize_t r = ::read(fd_, buf, len);
  if (r > 0) return r;
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;
}

ssize_t Io::tryWrite(const uint8_t* buf, size_t len, short& want) {
  std::lock_guard lock(mu_);
  want = POLLOUT;
  if (ssl_) {
    const int r = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 20)));
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    // TLS may have to read before it can write, so the wait follows the TLS state and not the
    // direction of the call.
    if (e == SSL_ERROR_WANT_READ) want = POLLIN;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising SIGPIPE.
  const ssize_t r = ::send(fd_, buf, len, MSG_NOSIGNAL);
  if (r >= 0) return r;
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

ssize_t Io::TryRead(uint8_t* buf, size_t len) {
  short want;
  return tryRead(buf, len, want);
}

ssize_t Io::TryWrite(const uint8_t* buf, size_t len) {
  short want;
  return tryWrite(buf, len, want);
}

bool Io::Pending() {
  std::lock_guard lock(mu_);
  return !prefix_.empty() || (ssl_ && SSL_pending(ssl_) > 0);
}

size_t Io::Read(uint8_t* buf, size_t len) {
  for (;;) {
    short want;
    const ssize_t n = tryRead(buf, len, want);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0) return 0;
    pollfd p{fd_, want, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
  }
}

bool Io::WriteAll(std::string_view data) {
  while (!data.empty()) {
    short want;
    const ssize_t n = tryWrite(reinterpret_cast<const uint8_t*>(data.data()), data.size(), want);
    if (n < 0) return false;
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    pollfd p{fd_, want, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
  }
  return true;
}

}  // namespace quilo::xhttppeer
