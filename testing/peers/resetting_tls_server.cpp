/*
 * Plays a TLS peer that completes a handshake, takes in a set number of plaintext bytes and then
 * drops the connection with a TCP reset. Start listens and runs serve on one thread for a single
 * connection; the destructor ends that thread before freeing the TLS context it uses.
 */
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <vector>

#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "testing/peers/peers.h"

namespace quilo::peers {

base::Result<std::unique_ptr<ResettingTlsServer>> ResettingTlsServer::Start(
    const base::IpAddress& address, const std::string& cert_file, const std::string& key_file,
    size_t read_before_reset) {
  std::unique_ptr<ResettingTlsServer> s(new ResettingTlsServer());
  s->read_before_reset_ = read_before_reset;
  auto ctx = ServerTlsContext(cert_file, key_file);
  if (!ctx) return base::Fail(ctx.error());
  s->ssl_ctx_ = *ctx;
  auto l = socket::Listener::Listen(address, 0);
  if (!l) return base::Fail(base::Wrap(l.error(), "resetting tls server: %w"));
  s->listener_ = std::move(*l);
  ResettingTlsServer* self = s.get();
  s->thread_ = std::thread([self] {
    self->serve();
    self->done_.Set();
  });
  return s;
}

ResettingTlsServer::~ResettingTlsServer() {
  // Releases an Accept still waiting for a client, so that the join can finish.
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void ResettingTlsServer::serve() {
  auto accepted = listener_.Accept();
  if (!accepted) return;
  socket::Conn conn = std::move(accepted->conn);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  bool ok = ssl != nullptr && base::SslSetSocket(ssl, conn.handle()) && SSL_accept(ssl) == 1;
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  // Counts decrypted bytes and may overshoot within one read; a limit of 0 resets right after the
  // handshake.
  while (ok && got < read_before_reset_) {
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) ok = false;
    if (n > 0) got += static_cast<size_t>(n);
  }
  SSL_free(ssl);
  base::ClearOpenSslErrors();
  if (!ok) return;
  // Unread data and a zero linger time: close answers with a reset, not a FIN.
  linger hard{1, 0};
  setsockopt(conn.handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  conn = socket::Conn();
  // Set only after the close; a failed handshake or read leaves it false.
  reset_.store(true);
}

}  // namespace quilo::peers
