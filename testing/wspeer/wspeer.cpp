/*
 * Accepts TLS connections, checks the HTTP upgrade request on each and relays the bytes after the
 * 101 to options_.handler. Start sets everything up and launches acceptLoop, which runs serve on a
 * new thread per connection. In serve the handler works on a further thread over one end of a
 * socket pair, while serve itself moves bytes between the other end and the TLS stream, through
 * takeFrames and FrameWriter for kWs and unchanged otherwise. Shutdown sets stopping_, signals
 * wake_ and joins the acceptor before the connection threads.
 */
#include "testing/wspeer/wspeer.h"

#include <errno.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/ascii.h"
#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "proxyengine/httpwire/h1.h"
#include "proxyengine/transport/websocket.h"
#include "testing/peers/peers.h"

namespace quilo::wspeer {
namespace {

namespace ws = transport::ws;

// The TLS stream one byte at a time, so that the request head is read without what follows it.
class SslByteReader : public base::ByteReader {
 public:
  explicit SslByteReader(SSL* ssl) : ssl_(ssl) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    int r = SSL_read(ssl_, buffer.data(), 1);
    // A TLS error and an orderly close both come back as 0, so the caller cannot tell them apart.
    return r <= 0 ? 0 : static_cast<size_t>(r);
  }

 private:
  SSL* ssl_;
};

bool sslWrite(SSL* ssl, std::span<const uint8_t> data) {
  // Empty data succeeds without a call, since SSL_write does not define its result for zero bytes.
  return data.empty() || SSL_write(ssl, data.data(), static_cast<int>(data.size())) ==
                             static_cast<int>(data.size());
}
bool sslWrite(SSL* ssl, std::string_view data) {
  return sslWrite(ssl, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// One end of a socket pair as the protocol server's stream.
class FdDuplex final : public vlessserver::Duplex {
 public:
  // Borrows fd; serve keeps the descriptor open until the handler thread is joined.
  explicit FdDuplex(int fd) : fd_(fd) {}
  std::optional<size_t> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::nullopt;
    }
  }
  bool Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data = data.subspan(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseWrite() override { shutdown(fd_, SHUT_WR); }
  bool Gone() const override {
    // With no events requested, poll still reports hang-up and error, so unread data does not
    // count as gone. The zero timeout keeps the call from blocking.
    pollfd p{fd_, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_;
};

// The server's frames toward the client, and the fault's changes to the first one.
class FrameWriter {
 public:
  FrameWriter(SSL* ssl, Fault fault) : ssl_(ssl), fault_(fault) {}
  // False once the connection is to end (written, or the fault cut it).
  bool Data(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    const bool first = first_;
    // Only data frames use up first_; a pong sent earlier leaves the fault for the first data
    // frame.
    first_ = false;
    if (first && fault_ == Fault::kMaskedFrame) {
      std::array<uint8_t, 4> mask = {1, 2, 3, 4};
      ws::AppendHead(out, ws::Opcode::kBinary, payload.size(), &mask);
      size_t at = out.size();
      out.insert(out.end(), payload.begin(), payload.end());
      // Masks from at onwards, so the head stays readable while the payload is changed in place.
      ws::ApplyMask(std::span<uint8_t>(out).subspan(at), mask, 0);
      return sslWrite(ssl_, out);
    }
    if (first && fault_ == Fault::kTruncatedFrame) {
      // A 20-byte payload is announced as 120 bytes. Returning false then makes serve leave its
      // relay loop with the frame unfinished.
      ws::AppendHead(out, ws::Opcode::kBinary, payload.size() + 100, nullptr);
      out.insert(out.end(), payload.begin(), payload.end());
      sslWrite(ssl_, out);
      return false;
    }
    ws::AppendHead(out, ws::Opcode::kBinary, payload.size(), nullptr);
    out.insert(out.end(), payload.begin(), payload.end());
    return sslWrite(ssl_, out);
  }
  bool Control(ws::Opcode op, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    ws::AppendHead(out, op, payload.size(), nullptr);
    out.insert(out.end(), payload.begin(), payload.end());
    return sslWrite(ssl_, out);
  }

 private:
  SSL* ssl_;
  Fault fault_;
  bool first_ = true;
};

// The client's frames: payloads of data frames out, pings answered; false on a malformed or
// unmasked frame (a client must mask) and on a close frame (closed is then set).
bool takeFrames(std::vector<uint8_t>& in, FrameWriter& writer, int inner, bool& closed) {
  for (;;) {
    // The first two bytes determine the head's size. Whatever is incomplete stays in the buffer,
    // and true asks the caller to read more.
    if (in.size() < 2) return true;
    const size_t size = ws::HeadSize(std::span<const uint8_t, 2>(in.data(), 2));
    if (in.size() < size) return true;
    auto head = ws::DecodeHead(std::span<const uint8_t>(in.data(), size));
    if (!head || !head->masked) return false;
    // A masked frame with 5 payload bytes has a 6-byte head, so nothing is consumed until 11 bytes
    // have arrived.
    if (in.size() < size + head->length) return true;
    std::span<uint8_t> payload(in.data() + size, static_cast<size_t>(head->length));
    ws::ApplyMask(payload, head->mask, 0);
    if (head->opcode == ws::Opcode::kClose) {
      // Returning true lets serve end only the client's direction, so the handler can still send.
      // Bytes after the close frame are not parsed.
      closed = true;
      return true;
    }
    if (head->opcode == ws::Opcode::kPing && !writer.Control(ws::Opcode::kPong, payload)) {
      return false;
    }
    if (!head->Control() && send(inner, payload.data(), payload.size(), MSG_NOSIGNAL) !=
                                static_cast<ssize_t>(payload.size())) {
      return false;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size + head->length));
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  auto ctx = peers::ServerTlsContext(s->options_.cert_file, s->options_.key_file);
  if (!ctx) return base::Fail(base::Join({ErrServer, ctx.error()}));
  s->ssl_ctx_ = *ctx;
  auto l = socket::Listener::Listen(s->options_.address, s->options_.port);
  if (!l) return base::Fail(base::Wrap(l.error(), "transport test peer: %w"));
  s->port_ = l->port();
  s->listener_ = std::move(*l);
  s->wake_.reset(eventfd(0, EFD_CLOEXEC));
  // Started last because acceptLoop uses the listener, wake_ and the TLS context. The raw pointer
  // survives the move of the unique_ptr, and the destructor joins the thread before the object
  // goes.
  s->thread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::~Server() {
  stopping_ = true;
  uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  // With the acceptor joined no thread can be added, so the list is taken under the lock and
  // joined outside it.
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
    // wake_ is never read, so it stays readable once signalled. After EINTR both revents are still
    // 0 and the loop polls again.
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    int fd = accept4(listener_.handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Finished threads stay in the list until the destructor joins them.
    conns_.emplace_back([this, fd] { serve(base::UniqueFd(fd)); });
  }
}

void Server::serve(base::UniqueFd fd) {
  ++open_;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  // Each way out of serve runs this once, directly or through refuse, which keeps open_ balanced.
  // ssl must not be used afterwards.
  auto done = [&] {
    SSL_free(ssl);
    base::ClearOpenSslErrors();
    --open_;
  };
  auto refuse = [&](int status) {
    ++refused_;
    auto answer = httpwire::EncodeResponse(status, "Refused", {}, "");
    if (answer) sslWrite(ssl, *answer);
    done();
  };
  // Failed handshakes and methods other than GET count in refused_ too.
  if (!base::SslSetSocket(ssl, fd.get()) || SSL_accept(ssl) != 1) return refuse(400);
  SslByteReader source(ssl);
  httpwire::Reader reader(source);
  auto request = reader.ReadRequestHead();
  if (!request || request->method != "GET") return refuse(400);
  // The whole target is compared, query included: with path "/a", a request for "/a?x=1" gets 404.
  if (request->target != options_.path) return refuse(404);
  auto host = httpwire::FindHeader(request->headers, "Host");
  if (!options_.host.empty() && (!host || *host != options_.host)) return refuse(404);
  auto upgrade = httpwire::FindHeader(request->headers, "Upgrade");
  if (!upgrade || !base::EqualAsciiFold(*upgrade, "websocket") ||
      !httpwire::HasConnectionToken(request->headers, "upgrade")) {
    return refuse(426);
  }
  // Checked after the request's path, Host and upgrade headers, so a 403 shows that those were
  // accepted.
  if (options_.fault == Fault::kRefuse) return refuse(403);
  httpwire::Headers answer = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
  const bool framed = options_.kind == Kind::kWs;
  if (framed) {
    auto key = httpwire::FindHeader(request->headers, "Sec-WebSocket-Key");
    if (!key) return refuse(400);
    std::string accept = ws::AcceptFor(*key);
    // Derives the value from other text, so it has the usual form but does not match the client's
    // key.
    if (options_.fault == Fault::kBadAccept) accept = ws::AcceptFor("not the key");
    answer.push_back({"Sec-WebSocket-Accept", accept});
  }
  auto head = httpwire::EncodeResponse(101, "Switching Protocols", answer, "");
  if (!head || !sslWrite(ssl, *head)) return refuse(500);
  // Raised after the 101 is written, so a client may see the answer a moment before Upgraded()
  // changes.
  ++upgraded_;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return done();
  base::UniqueFd outer(pair[0]), inner(pair[1]);
  FdDuplex duplex(inner.get());
  std::thread handler([&] {
    if (options_.handler) options_.handler(duplex);
    // Gives the relay its end of stream once the handler returns, or at once when no handler is
    // set.
    duplex.CloseWrite();
  });
  // Relay on this thread: the SSL object is used from here only.
  FrameWriter writer(ssl, options_.fault);
  std::vector<uint8_t> buf(64 * 1024), in;
  bool client_open = true, inner_open = true;
  while ((client_open || inner_open) && !stopping_) {
    pollfd p[2] = {{fd.get(), static_cast<short>(client_open ? POLLIN : 0), 0},
                   {outer.get(), static_cast<short>(inner_open ? POLLIN : 0), 0}};
    // Bytes already decrypted inside ssl do not make the socket readable, such as a frame sent in
    // the same record as the request. Polling then could wait for nothing, so it is skipped. The
    // 200 ms limit lets an idle relay notice stopping_.
    if (SSL_pending(ssl) == 0 && poll(p, 2, 200) < 0 && errno != EINTR) break;
    if (client_open && (SSL_pending(ssl) > 0 || p[0].revents != 0)) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      bool closed = n <= 0;
      if (n > 0 && !framed) {
        if (send(outer.get(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      } else if (n > 0) {
        in.insert(in.end(), buf.begin(), buf.begin() + n);
        if (!takeFrames(in, writer, outer.get(), closed)) break;
      }
      // Over ws the client never half-closes its connection (a close frame says it is done
      // writing): the connection's end means the client has gone, and the protocol with it.
      if (n <= 0 && framed) break;
      if (closed) {
        client_open = false;
        // The handler reads end of stream, while its own output still flows back to the client.
        shutdown(outer.get(), SHUT_WR);
      }
    }
    if (inner_open && p[1].revents != 0) {
      ssize_t n = recv(outer.get(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        inner_open = false;
        // The payload is close code 1000, normal closure, high byte first: 3 * 256 + 232.
        if (framed) writer.Control(ws::Opcode::kClose, std::array<uint8_t, 2>{0x03, 0xE8});
        SSL_shutdown(ssl);
        // Ends only the sending side; the loop goes on reading until the client finishes too.
        shutdown(fd.get(), SHUT_WR);
      } else if (framed) {
        if (!writer.Data(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) break;
      } else if (!sslWrite(ssl, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
        break;
      }
    }
  }
  // Ends the handler's stream both ways, then waits for it.
  outer.reset();
  // The handler thread refers to duplex and inner on this stack, so it must finish before serve
  // returns.
  handler.join();
  done();
}

}  // namespace quilo::wspeer
