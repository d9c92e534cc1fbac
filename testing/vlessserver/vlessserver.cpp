/*
 * Serves VLESS in two forms that share their steps: read the request, compare the user, find the
 * target, connect, answer, relay. Server::serve works on a TLS connection and relays both
 * directions on its own thread, with waits of 200 ms so that stopping_ is noticed. ServeStream
 * works on a Duplex, whose reads block, so a second thread runs relayDown and an eventfd tells it
 * to stop. Names are looked up in the given hosts only, and UDP datagrams travel as frames built
 * by AppendFrame and taken apart by FrameDecoder.
 */
#include "testing/vlessserver/vlessserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "platform/socket/sockaddr_linux.h"
#include "proxyengine/vless/vless.h"
#include "testing/peers/peers.h"

namespace quilo::vlessserver {
namespace {

// The TLS stream as the byte reader that the request header is read from.
class SslReader : public base::ByteReader {
 public:
  explicit SslReader(SSL* ssl) : ssl_(ssl) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    int r = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    // An error and a closed connection both read as 0, the end of input, so a request cut short
    // fails in ReadRequest.
    if (r <= 0) return 0;
    return static_cast<size_t>(r);
  }

 private:
  SSL* ssl_;
};

bool sslWriteAll(SSL* ssl, const std::string& data) {
  return SSL_write(ssl, data.data(), static_cast<int>(data.size())) ==
         static_cast<int>(data.size());
}

// The caller owns the descriptor; -1 means failure. For UDP, connect sends nothing but fixes the
// peer, so that plain send and recv work and datagrams from other addresses are not delivered.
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
  auto tcp = peers::TcpServer::Listen(s->options_.address, s->options_.port);
  if (!tcp) return base::Fail(base::Wrap(tcp.error(), "vless server: %w"));
  s->tcp_ = std::move(*tcp);
  s->tcp_->Serve([p = s.get()](int fd) { p->serve(fd); });
  return s;
}

Server::~Server() {
  // Set before Stop so that relay loops leave at their next look, at most one 200 ms wait away.
  stopping_ = true;
  tcp_->Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// UDP: the client's stream carries datagrams for the target, each after its two-byte length;
// the target's answers go back framed the same way.
void Server::relayUdp(SSL* ssl, int fd, int target) {
  // TLS reads do not follow datagram borders. A 3-byte datagram takes 5 bytes on the stream; if a
  // read ends after 4, the decoder holds them until the next Feed, and one read may also complete
  // several datagrams.
  vless::FrameDecoder frames;
  std::vector<uint8_t> buf(64 * 1024);
  while (!stopping_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
    // Bytes already decrypted inside OpenSSL do not show in poll, so it is skipped while there are
    // some; revents then stay zero and the target waits for a later turn.
    if (SSL_pending(ssl) == 0 && poll(p, 2, 200) < 0 && errno != EINTR) return;
    if (SSL_pending(ssl) > 0 || p[0].revents != 0) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) return;
      frames.Feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      while (auto datagram = frames.Next()) {
        if (send(target, datagram->data(), datagram->size(), 0) >= 0) ++udp_datagrams_;
      }
    }
    if (p[1].revents != 0) {
      ssize_t n = recv(target, buf.data(), buf.size(), 0);
      // An error on the UDP socket, such as a refused port reported for an earlier datagram, does
      // not end the relay. A result of 0 is an empty datagram and is framed like the others.
      if (n < 0) continue;
      std::string frame;
      if (vless::AppendFrame(frame, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
        continue;
      }
      if (!sslWriteAll(ssl, frame)) return;
    }
  }
}

void Server::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  base::UniqueFd target;
  // Used for each refusal after SSL_new: it counts, frees the SSL object and empties the thread's
  // error queue. The descriptor fd is not closed here.
  auto fail = [&] {
    ++refused_;
    SSL_free(ssl);
    base::ClearOpenSslErrors();
  };
  if (!base::SslSetSocket(ssl, fd) || SSL_accept(ssl) != 1) return fail();
  SslReader reader(ssl);
  auto request = vless::ReadRequest(reader);
  if (!request || request->user != options_.user) return fail();
  const bool udp = request->command == vless::Command::kUdp;
  base::IpAddress to = request->target.ip;
  if (request->target.IsDomain()) {
    auto known = std::find_if(options_.hosts.begin(), options_.hosts.end(),
                              [&](const auto& h) { return h.first == request->target.domain; });
    if (known == options_.hosts.end()) return fail();
    to = known->second;
  }
  const uint16_t port = request->target.port;
  sockaddr_storage ss;
  socklen_t len = socket::ToSockaddr(to, port, &ss);
  target.reset(connectTo(ss, len, udp ? SOCK_DGRAM : SOCK_STREAM));
  if (!target) return fail();
  // Raised before the answer is sent, so a test that has received the answer already sees the
  // count.
  ++served_;
  if (!sslWriteAll(ssl, vless::EncodeAnswer())) return fail();
  if (udp) {
    relayUdp(ssl, fd, target.get());
    SSL_free(ssl);
    base::ClearOpenSslErrors();
    return;
  }
  // Relay on one thread: the SSL object is used from here only.
  std::vector<uint8_t> buf(64 * 1024);
  bool client_open = true, target_open = true;
  while ((client_open || target_open) && !stopping_) {
    // A side that has ended asks for no events; its socket would stay readable at the end of input
    // and keep the loop spinning.
    pollfd p[2] = {{fd, static_cast<short>(client_open ? POLLIN : 0), 0},
                   {target.get(), static_cast<short>(target_open ? POLLIN : 0), 0}};
    if (SSL_pending(ssl) == 0 && poll(p, 2, 200) < 0 && errno != EINTR) break;
    if (client_open && (SSL_pending(ssl) > 0 || p[0].revents != 0)) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        client_open = false;
        // Passes on the client's end only. The loop continues until the target ends too, so a
        // reply that comes after the request was closed still gets through.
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
        shutdown(fd, SHUT_WR);
      } else if (SSL_write(ssl, buf.data(), static_cast<int>(n)) != n) {
        break;
      }
    }
  }
  SSL_free(ssl);
  base::ClearOpenSslErrors();
}

}  // namespace quilo::vlessserver

namespace quilo::vlessserver {
namespace {

// The stream as the byte reader that the request header is read from.
class DuplexReader : public base::ByteReader {
 public:
  explicit DuplexReader(Duplex& d) : d_(d) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    auto n = d_.Read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
    // A stream that has gone and one that has ended both give 0, as in SslReader.
    return n.value_or(0);
  }

 private:
  Duplex& d_;
};

// Target to client, until the target ends, the stream goes or wake is raised.
void relayDown(Duplex& stream, int target, int wake, bool udp) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    // The stream going is only seen by asking, so the wait looks up now and then.
    pollfd p[2] = {{target, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = poll(p, 2, 100);
    if (r < 0 && errno != EINTR) break;
    // wake is never read, so it stays raised. It is checked before the target, so target bytes not
    // yet received are dropped once the relay is told to stop.
    if (p[1].revents != 0 || stream.Gone()) break;
    if (r <= 0) continue;
    ssize_t n = recv(target, buf.data(), buf.size(), 0);
    // A connected UDP socket reports ECONNREFUSED when an earlier datagram met a closed port;
    // later ones may still be answered, so the relay goes on.
    if (n < 0 && (errno == EINTR || (udp && errno == ECONNREFUSED))) continue;
    // 0 is the end of a TCP target but an empty datagram for UDP, which is still framed and sent.
    if (n <= 0 && !udp) break;
    if (n < 0) break;
    std::span<const uint8_t> data(buf.data(), static_cast<size_t>(n));
    std::string frame;
    if (udp) {
      if (vless::AppendFrame(frame, data)) continue;
      data = std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    }
    if (!stream.Write(data)) break;
  }
  stream.CloseWrite();
}

}  // namespace

void ServeStream(const base::Uuid& user, const Hosts& hosts, Duplex& stream, StreamCounts& counts) {
  DuplexReader reader(stream);
  auto request = vless::ReadRequest(reader);
  if (!request || request->user != user) {
    ++counts.refused;
    stream.CloseWrite();
    return;
  }
  const bool udp = request->command == vless::Command::kUdp;
  base::IpAddress to = request->target.ip;
  if (request->target.IsDomain()) {
    auto known = std::find_if(hosts.begin(), hosts.end(),
                              [&](const auto& h) { return h.first == request->target.domain; });
    if (known == hosts.end()) {
      ++counts.refused;
      stream.CloseWrite();
      return;
    }
    to = known->second;
  }
  sockaddr_storage ss;
  socklen_t len = socket::ToSockaddr(to, request->target.port, &ss);
  base::UniqueFd target(connectTo(ss, len, udp ? SOCK_DGRAM : SOCK_STREAM));
  const std::string answer = vless::EncodeAnswer();
  // The answer is written before the second thread starts, so it comes ahead of the target's
  // bytes. From then on only relayDown writes to the stream or closes it.
  if (!target ||
      !stream.Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()))) {
    ++counts.refused;
    stream.CloseWrite();
    return;
  }
  ++counts.served;
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  std::thread down([&] { relayDown(stream, target.get(), wake.get(), udp); });
  std::vector<uint8_t> buf(64 * 1024);
  vless::FrameDecoder frames;
  bool gone = false;
  for (;;) {
    std::optional<size_t> n = stream.Read(buf);
    if (!n || *n == 0) {
      // No value means the stream broke off, while 0 is the client's orderly end; the choice after
      // the loop depends on the difference.
      gone = !n;
      break;
    }
    std::span<const uint8_t> data(buf.data(), *n);
    if (udp) {
      frames.Feed(data);
      while (auto datagram = frames.Next()) {
        if (send(target.get(), datagram->data(), datagram->size(), 0) >= 0) ++counts.udp_datagrams;
      }
      continue;
    }
    if (send(target.get(), data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(*n)) {
      gone = true;
      break;
    }
  }
  // UDP has no end to pass to the target, so the end of input stops relayDown at once, as a lost
  // stream or a failed send does.
  if (udp || gone) {
    uint64_t one = 1;
    (void)!write(wake.get(), &one, sizeof one);
  } else {
    shutdown(target.get(), SHUT_WR);  // the client's end; the target's answer still comes down
  }
  // relayDown uses target, wake and stream by reference, so it has to finish before they go away.
  down.join();
}

}  // namespace quilo::vlessserver
