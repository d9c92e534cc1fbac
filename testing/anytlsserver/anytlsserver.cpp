/*
 * Runs an AnyTLS server for tests: it accepts TLS sessions, checks the password hash, and relays
 * the streams multiplexed in a session to TCP targets. Server::serve handles the handshake and the
 * preamble on a connection, then hands the session to a SessionLoop, where frames cuts buffered
 * bytes into frames, frame acts on them and run polls the client and the targets. The loop refers
 * to the server's options and stop flag, while the counters are atomics shared by the sessions.
 * Options can inject protocol faults.
 */
#include "testing/anytlsserver/anytlsserver.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/crypto.h"
#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "platform/socket/sockaddr_linux.h"
#include "proxyengine/anytls/protocol.h"
#include "proxyengine/socks5/protocol.h"
#include "testing/peers/peers.h"

namespace quilo::anytlsserver {
namespace {

using anytls::Command;

int connectTcp(const base::IpAddress& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = socket::ToSockaddr(ip, port, &ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One multiplexed stream. Each direction ends separately, and the entry is erased once both done
// flags are set, so a target can still answer after the client has finished sending.
struct Target {
  base::UniqueFd fd;
  bool addressed = false;  // the first PSH (the address) came
  bool client_done = false;
  bool target_done = false;
};

// One session's state on its thread: the SSL object is used from there only.
class SessionLoop {
 public:
  SessionLoop(SSL* ssl, int fd, const Server::Options& o, std::atomic<bool>& stopping)
      : ssl_(ssl), fd_(fd), o_(o), stopping_(stopping) {}

  // Reads exactly n bytes of the session into in_; false when the client ends first.
  bool readAtLeast(size_t n) {
    char buf[16 * 1024];
    while (in_.size() < n) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) return false;
      in_.append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  // Counts as success when the whole encoded frame was written; callers treat false as the end of
  // the session.
  bool send(Command c, uint32_t id, std::string_view data) {
    std::string f = anytls::EncodeFrame(c, id, data);
    return SSL_write(ssl_, f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
  }

  // Frames from the client, as many as are whole in in_. False ends the session.
  bool frames(std::atomic<int>& streams, std::atomic<int>& schemes, std::atomic<long>& waste) {
    while (in_.size() >= anytls::kHeaderSize) {
      auto h = anytls::DecodeHeader(in_);
      if (!h) return false;
      // An incomplete frame stays in in_ with its header, and parsing resumes when more bytes have
      // been appended.
      if (in_.size() < anytls::kHeaderSize + h->length) return true;
      std::string data = in_.substr(anytls::kHeaderSize, h->length);
      in_.erase(0, anytls::kHeaderSize + h->length);
      if (!frame(*h, data, streams, schemes, waste)) return false;
    }
    return true;
  }

  bool frame(const anytls::FrameHeader& h, const std::string& data, std::atomic<int>& streams,
             std::atomic<int>& schemes, std::atomic<long>& waste) {
    switch (h.command) {
      case Command::kWaste:
        waste += static_cast<long>(data.size());
        return true;
      case Command::kSettings: {
        // The second entry is a range whose lower bound, 500, exceeds its upper bound, 100, giving
        // the client a scheme to reject.
        if (o_.fault == Fault::kBadPaddingScheme) {
          ++schemes;
          return send(Command::kUpdatePaddingScheme, 0, "stop=3\n0=30-30\n1=500-100\n");
        }
        std::string want = o_.padding_scheme.empty()
                               ? anytls::PaddingScheme::Default().Digest()
                               : anytls::PaddingScheme::Parse(o_.padding_scheme)->Digest();
        // The scheme is sent when one is configured and the client's digest differs from it;
        // without a configured scheme the client keeps its own.
        if (anytls::SettingsValue(data, "padding-md5") != want && !o_.padding_scheme.empty()) {
          ++schemes;
          if (!send(Command::kUpdatePaddingScheme, 0, o_.padding_scheme)) return false;
        }
        return send(Command::kServerSettings, 0, "v=2");
      }
      case Command::kSyn:
        // Indexing creates the entry and leaves an existing one as it is. Nothing is dialled yet,
        // because the address arrives with the first PSH.
        targets_[h.stream];
        return true;
      case Command::kPsh: {
        auto it = targets_.find(h.stream);
        // Data for an unknown stream is dropped without ending the session, since the client may
        // still be sending when its stream has been erased here.
        if (it == targets_.end()) return true;
        if (!it->second.addressed) return open(h.stream, it->second, data, streams);
        if (!it->second.fd) return true;
        // The global send is the socket call, while the plain name is the member that writes a
        // frame. A short or failed write closes this stream, and the session goes on if the FIN
        // can be sent.
        return ::send(it->second.fd.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(data.size()) ||
               close(h.stream, it);
      }
      case Command::kFin: {
        auto it = targets_.find(h.stream);
        if (it == targets_.end()) return true;
        it->second.client_done = true;
        // Shuts just the sending side, so the target sees the end of input and its remaining reply
        // can still be relayed.
        if (it->second.fd) shutdown(it->second.fd.get(), SHUT_WR);
        if (it->second.target_done) targets_.erase(it);
        return true;
      }
      case Command::kHeartRequest:
        return send(Command::kHeartResponse, h.stream, "");
      default:
        return true;
    }
  }

  // The stream's first data: its target's address.
  bool open(uint32_t id, Target& t, const std::string& data, std::atomic<int>& streams) {
    t.addressed = true;
    auto addr =
        socks5::ParseAddress(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    base::IpAddress ip;
    if (addr) {
      ip = addr->address.ip;
      if (addr->address.IsDomain()) {
        // Domains are looked up in the configured host list alone, never through DNS. An unknown
        // name yields an invalid address and ends as an unreachable target.
        auto known = std::find_if(o_.hosts.begin(), o_.hosts.end(),
                                  [&](const auto& h) { return h.first == addr->address.domain; });
        ip = known == o_.hosts.end() ? base::IpAddress() : known->second;
      }
    }
    if (ip.valid()) t.fd.reset(connectTcp(ip, addr->address.port));
    if (!t.fd) {
      // The erase destroys what t refers to, so just the id is used after it. The client gets the
      // reason in the SYNACK and then a FIN, and its other streams continue.
      targets_.erase(id);
      return send(Command::kSynAck, id, "target unreachable") && send(Command::kFin, id, "");
    }
    ++streams;
    if (o_.fault == Fault::kTruncatedFrame) {
      // A header that promises 100 bytes, ten of them, and the end of the session.
      std::string f = anytls::EncodeFrame(Command::kPsh, id, std::string(100, 'x')).substr(0, 17);
      SSL_write(ssl_, f.data(), static_cast<int>(f.size()));
      return false;
    }
    // Payload may follow the address in the same frame: with 20 bytes of data and an address of 7,
    // the remaining 13 go to the target.
    if (static_cast<size_t>(addr->size) < data.size()) {
      std::string_view rest = std::string_view(data).substr(addr->size);
      ::send(t.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    }
    return send(Command::kSynAck, id, "");
  }

  bool close(uint32_t id, std::map<uint32_t, Target>::iterator it) {
    targets_.erase(it);
    return send(Command::kFin, id, "");
  }

  void run(std::atomic<int>& streams, std::atomic<int>& schemes, std::atomic<long>& waste) {
    std::vector<uint8_t> buf(32 * 1024);
    while (!stopping_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      std::vector<uint32_t> ids;
      for (auto& [id, t] : targets_) {
        // A target that has reached its end is left out, as its socket would stay readable and
        // make poll return at once on every round.
        if (!t.fd || t.target_done) continue;
        p.push_back({t.fd.get(), POLLIN, 0});
        // Targets start at p[1], after the session's socket, so p[i] belongs to ids[i - 1]; both
        // vectors must grow together.
        ids.push_back(id);
      }
      // Bytes already decrypted inside the SSL object do not make the socket readable, so poll is
      // skipped while some are pending. The 200 ms limit bounds how long a quiet session takes to
      // notice stopping_.
      if (SSL_pending(ssl_) == 0 && poll(p.data(), p.size(), 200) < 0 && errno != EINTR) return;
      if (SSL_pending(ssl_) > 0 || p[0].revents != 0) {
        int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) return;
        in_.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
        if (!frames(streams, schemes, waste)) return;
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        // Looked up again because the frames handled above may have erased the stream since the
        // poll set was built.
        auto it = targets_.find(ids[i - 1]);
        if (it == targets_.end()) continue;
        ssize_t n = recv(it->second.fd.get(), buf.data(), buf.size(), 0);
        if (n > 0) {
          if (!send(
                  Command::kPsh, ids[i - 1],
                  std::string_view(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)))) {
            return;
          }
          continue;
        }
        // End of input and a receive error are treated alike. The entry stays until the client's
        // FIN, so data can still flow towards the target.
        it->second.target_done = true;
        if (!send(Command::kFin, ids[i - 1], "")) return;
        if (it->second.client_done) targets_.erase(it);
      }
    }
  }

  std::string in_;

 private:
  SSL* ssl_;
  int fd_;
  const Server::Options& o_;
  std::atomic<bool>& stopping_;
  std::map<uint32_t, Target> targets_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  // Checked up front because the settings handling dereferences the parsed scheme without testing
  // it.
  if (!s->options_.padding_scheme.empty() &&
      !anytls::PaddingScheme::Parse(s->options_.padding_scheme)) {
    return base::Fail(base::Wrap(ErrServer, "%w: padding scheme does not parse"));
  }
  auto ctx = peers::ServerTlsContext(s->options_.cert_file, s->options_.key_file);
  if (!ctx) return base::Fail(base::Join({ErrServer, ctx.error()}));
  s->ssl_ctx_ = *ctx;
  auto tcp = peers::TcpServer::Listen(s->options_.address, s->options_.port);
  if (!tcp) return base::Fail(base::Wrap(tcp.error(), "anytls server: %w"));
  s->tcp_ = std::move(*tcp);
  // Sessions use the server through a raw pointer, so the options and the TLS context must be in
  // place before serving begins.
  s->tcp_->Serve([p = s.get()](int fd) { p->serve(fd); });
  return s;
}

Server::~Server() {
  // Set before Stop so that running sessions leave their loops. The TLS context is freed last, as
  // sessions create their SSL objects from it.
  stopping_ = true;
  tcp_->Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void Server::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  // The session ends with close_notify and a half-close, and the client's bytes are drained
  // until it leaves: closing with unread bytes would reset the connection and lose what was
  // sent last.
  auto done = [&] {
    SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
    // The two seconds apply to each receive, so a client that keeps sending can extend the drain
    // until the server stops.
    timeval drain{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
    char buf[4096];
    while (!stopping_ && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    SSL_free(ssl);
    base::ClearOpenSslErrors();
  };
  // A client that stops sending does not hold the session's thread past the server's end.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!base::SslSetSocket(ssl, fd) || SSL_accept(ssl) != 1) {
    ++refused_;
    return done();
  }
  SessionLoop loop(ssl, fd, options_, stopping_);
  const std::string want = base::Sha256(options_.password);
  // The length check comes first, so the comparison and the two padding bytes below read data that
  // has arrived. CRYPTO_memcmp takes the same time wherever the hashes differ.
  if (!loop.readAtLeast(anytls::kAuthSize + 2) ||
      CRYPTO_memcmp(loop.in_.data(), want.data(), want.size()) != 0) {
    ++refused_;
    return done();
  }
  // The padding length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300.
  size_t padding = static_cast<uint8_t>(loop.in_[32]) << 8 | static_cast<uint8_t>(loop.in_[33]);
  // A client that leaves during the padding is counted neither as refused nor as a session.
  if (!loop.readAtLeast(anytls::kAuthSize + 2 + padding)) return done();
  loop.in_.erase(0, anytls::kAuthSize + 2 + padding);
  ++sessions_;
  // A zero timeout removes the receive limit, so an authenticated session may stay idle for longer
  // than five seconds.
  tv = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Frames that arrived together with the preamble are already in in_, where neither poll nor
  // SSL_pending would report them, so they are handled before the loop starts waiting.
  if (loop.frames(streams_, schemes_sent_, waste_bytes_))
    loop.run(streams_, schemes_sent_, waste_bytes_);
  done();
}

}  // namespace quilo::anytlsserver
