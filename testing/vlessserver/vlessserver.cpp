#include "testing/vlessserver/vlessserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "platform/socket/sockaddr_linux.h"
#include "testing/peers/peers.h"

namespace quilo::vlessserver {
namespace {

bool sslReadFull(SSL* ssl, uint8_t* p, size_t n) {
  while (n > 0) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int connectTo(const sockaddr_storage& ss, socklen_t len, int type) {
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  auto ctx = peers::ServerTlsContext(s->options_.cert_file, s->options_.key_file);
  if (!ctx) return base::Fail(base::Join({ErrServer, ctx.error()}));
  s->ssl_ctx_ = *ctx;
  auto l = socket::Listener::Listen(s->options_.address, s->options_.port);
  if (!l) return base::Fail(base::Wrap(l.error(), "vless server: %w"));
  s->port_ = l->port();
  s->listener_ = std::move(*l);
  s->wake_.reset(eventfd(0, EFD_CLOEXEC));
  s->thread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::~Server() {
  stopping_ = true;
  uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof(one)) < 0) {
    // Cannot fail for one write.
  }
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void Server::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.handle(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    int fd = accept4(listener_.handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] { serve(base::UniqueFd(fd)); });
  }
}

// UDP: the client's stream carries datagrams for the target, each after its two-byte length;
// the target's answers go back framed the same way.
void Server::relayUdp(SSL* ssl, int fd, int target) {
  std::vector<uint8_t> in;  // bytes of the stream not yet framed
  std::vector<uint8_t> buf(64 * 1024 + 2);
  while (!stopping_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
    if (SSL_pending(ssl) == 0 && poll(p, 2, 200) < 0 && errno != EINTR) return;
    if (SSL_pending(ssl) > 0 || p[0].revents != 0) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) return;
      in.insert(in.end(), buf.begin(), buf.begin() + n);
      while (in.size() >= 2) {
        size_t len = static_cast<size_t>(in[0] << 8 | in[1]);
        if (in.size() < 2 + len) break;
        if (send(target, in.data() + 2, len, 0) >= 0) ++udp_datagrams_;
        in.erase(in.begin(), in.begin() + static_cast<long>(2 + len));
      }
    }
    if (p[1].revents != 0) {
      ssize_t n = recv(target, buf.data() + 2, buf.size() - 2, 0);
      if (n < 0) continue;
      buf[0] = static_cast<uint8_t>(n >> 8);
      buf[1] = static_cast<uint8_t>(n);
      if (SSL_write(ssl, buf.data(), static_cast<int>(n + 2)) != n + 2) return;
    }
  }
}

void Server::serve(base::UniqueFd fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  base::UniqueFd target;
  auto fail = [&] {
    ++refused_;
    SSL_free(ssl);
    base::ClearOpenSslErrors();
  };
  if (!base::SslSetSocket(ssl, fd.get()) || SSL_accept(ssl) != 1) return fail();
  // version, user id, addons length
  uint8_t head[18];
  if (!sslReadFull(ssl, head, sizeof(head)) || head[0] != 0 ||
      std::memcmp(head + 1, options_.user.bytes.data(), 16) != 0) {
    return fail();
  }
  std::vector<uint8_t> addons(head[17]);
  uint8_t cmd[4];  // command, port, address type
  if (!sslReadFull(ssl, addons.data(), addons.size()) || !sslReadFull(ssl, cmd, 4) ||
      (cmd[0] != 1 && cmd[0] != 2)) {
    return fail();
  }
  bool udp = cmd[0] == 2;
  uint16_t port = static_cast<uint16_t>(cmd[1] << 8 | cmd[2]);
  base::IpAddress to;
  if (cmd[3] == 1) {
    std::array<uint8_t, 4> b;
    if (!sslReadFull(ssl, b.data(), 4)) return fail();
    to = base::IpAddress::V4(b);
  } else if (cmd[3] == 3) {
    std::array<uint8_t, 16> b;
    if (!sslReadFull(ssl, b.data(), 16)) return fail();
    to = base::IpAddress::V6(b);
  } else {
    return fail();  // names are not resolved by this test server
  }
  sockaddr_storage ss;
  socklen_t len = socket::ToSockaddr(to, port, &ss);
  target.reset(connectTo(ss, len, udp ? SOCK_DGRAM : SOCK_STREAM));
  if (!target) return fail();
  ++served_;
  const uint8_t answer[2] = {0, 0};
  if (SSL_write(ssl, answer, 2) != 2) return fail();
  if (udp) {
    relayUdp(ssl, fd.get(), target.get());
    SSL_free(ssl);
    base::ClearOpenSslErrors();
    return;
  }
  // Relay on one thread: the SSL object is used from here only.
  std::vector<uint8_t> buf(64 * 1024);
  bool client_open = true, target_open = true;
  while ((client_open || target_open) && !stopping_) {
    pollfd p[2] = {{fd.get(), static_cast<short>(client_open ? POLLIN : 0), 0},
                   {target.get(), static_cast<short>(target_open ? POLLIN : 0), 0}};
    if (SSL_pending(ssl) == 0 && poll(p, 2, 200) < 0 && errno != EINTR) break;
    if (client_open && (SSL_pending(ssl) > 0 || p[0].revents != 0)) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        client_open = false;
        shutdown(target.get(), SHUT_WR);
      } else if (send(target.get(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        break;
      }
    }
    if (target_open && p[1].revents != 0) {
      ssize_t n = recv(target.get(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        target_open = false;
        SSL_shutdown(ssl);
        shutdown(fd.get(), SHUT_WR);
      } else if (SSL_write(ssl, buf.data(), static_cast<int>(n)) != n) {
        break;
      }
    }
  }
  SSL_free(ssl);
  base::ClearOpenSslErrors();
}

}  // namespace quilo::vlessserver
