/*
 * Serves Hysteria2 for tests over QUIC. acceptLoop gives each connection a task in serve, which
 * checks the password in a first HTTP/3 request; only after that do further streams become TCP
 * relays in serveStream and datagrams UDP relays in serveUdp. The tasks wait on ctx_ and run in
 * tasks_, so the destructor cancels the first and waits for the second.
 */
#include "testing/hysteria2server/hysteria2server.h"

#include <array>
#include <map>
#include <mutex>

#include "platform/socket/poller.h"
#include "platform/socket/socket.h"
#include "proxyengine/h3/h3.h"
#include "proxyengine/hysteria2/protocol.h"
#include "proxyengine/hysteria2/salamander.h"

namespace quilo::hysteria2server {
namespace {

namespace hy = hysteria2;

// A view without a copy: the string must outlive its use.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies from one side to the other until the end (passed on as a half-close) or a failure
// (which aborts both).
template <typename From, typename To>
void copy(From& from, To& to) {
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = from.Read(buf);
    // Write returns an error that tests true on failure, so this one condition covers a failed
    // read and a failed write.
    if (!n || (*n > 0 && to.Write(std::span<const uint8_t>(buf, *n)))) {
      from.Abort();
      to.Abort();
      return;
    }
    if (*n == 0) {
      to.CloseWrite();
      return;
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  quic::ServerOptions o;
  o.address = s->options_.address;
  o.port = s->options_.port;
  o.cert_pem = s->options_.cert_pem;
  o.key_pem = s->options_.key_pem;
  o.alpn = {h3::kAlpn};
  o.datagrams = true;
  o.idle_timeout = s->options_.idle_timeout;
  o.clock = s->options_.clock;
  if (!s->options_.obfs_password.empty()) {
    auto salamander = hy::Salamander::New(s->options_.obfs_password);
    if (!salamander) return base::Fail(salamander.error());
    o.obfuscator = hy::Obfuscator(std::move(*salamander));
  }
  if (s->options_.filter) o.obfuscator = s->options_.filter;
  auto l = quic::Listener::Listen(o);
  if (!l) return base::Fail(base::Wrap(l.error(), "hysteria2 test server: %w"));
  s->listener_ = std::move(*l);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // Started last, because the loop uses listener_ and ctx_ at once.
  s->tasks_.Go([srv = s.get()] { srv->acceptLoop(); });
  return s;
}

Server::~Server() {
  cancel_();
  listener_->Close();
  tasks_.Close();
  // The tasks use this object, so it must not go before they have ended.
  tasks_.Wait();
}

uint16_t Server::port() const { return listener_->port(); }

void Server::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(ctx_);
    if (!conn) return;
    tasks_.Go([this, c = std::move(*conn)] { serve(c); });
  }
}

// session stays in scope for the whole accept loop, so the HTTP/3 side lives as long as the
// proxied streams beside it.
void Server::serve(std::shared_ptr<quic::Connection> conn) {
  auto session = h3::Session::Server(ctx_, conn);
  if (!session) return;
  auto first = conn->AcceptBidi(ctx_);
  if (!first) return;
  auto ex = (*session)->ReadRequest(ctx_, std::move(*first));
  if (!ex) return;
  const h3::RequestHead& req = (*ex)->request();
  const bool ok = req.method == hy::kAuthMethod && req.path == hy::kAuthPath &&
                  hy::AuthPasswordOf(req.headers) == options_.password;
  if (!ok) {
    // Counted before the 404 goes out, so a client that has the answer finds the refusal counted.
    ++refused_;
    (void)(*ex)->Respond({404, {{"content-type", "text/plain"}}}, true);
    (void)conn->Wait(ctx_);  // the client closes; the server's own end closes what is left
    return;
  }
  auto headers = hy::AuthAnswerHeaders(options_.udp);
  // Respond returns an error on failure, so either a missing header set or a failed send ends the
  // connection's task before it is counted as a session.
  if (!headers || (*ex)->Respond({hy::kAuthOkStatus, std::move(*headers)}, true)) return;
  ++sessions_;
  if (options_.udp) tasks_.Go([this, conn] { serveUdp(conn); });
  for (;;) {
    // These streams skip HTTP/3 request parsing and go raw to serveStream.
    auto s = conn->AcceptBidi(ctx_);
    if (!s) return;
    tasks_.Go([this, st = std::move(*s)]() mutable { serveStream(std::move(st)); });
  }
}

// Tries an IP literal, then the first matching name in options_.hosts. There is no DNS lookup, so
// a test must list each name it uses.
base::Result<base::IpAddress> Server::resolve(const std::string& host) const {
  if (auto ip = base::IpAddress::Parse(host)) return *ip;
  for (const auto& [name, ip] : options_.hosts) {
    if (name == host) return ip;
  }
  return base::Fail(base::Wrap(ErrServer, "unknown host " + host + ": %w"));
}

void Server::serveStream(std::unique_ptr<quic::Stream> stream) {
  datapath::Stream& s = *stream;
  std::string got;
  hy::TcpRequest req;
  uint8_t buf[4096];
  // A request may arrive in pieces, so the bytes gathered so far are decoded again from the start
  // after each read.
  while (!req.complete) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return;
    got.append(reinterpret_cast<const char*>(buf), *n);
    auto r = hy::DecodeTcpRequest(got);
    if (!r) {
      stream->Reset(0x101);
      return;
    }
    req = std::move(*r);
  }
  // Tells the client why on the stream itself and ends only that stream; the connection goes on.
  auto refuse = [&](std::string_view why) {
    if (auto answer = hy::EncodeTcpResponse(false, why, 8)) (void)s.Write(*answer);
    s.CloseWrite();
  };
  auto hp = hy::SplitAddress(req.address);
  if (!hp) return refuse("bad address");
  auto ip = resolve(hp->first);
  if (!ip) return refuse("unknown host");
  // Dialled before the success answer, so the client learns of a failure. Whatever the cause, it
  // is reported as "connection refused".
  auto target = socket::DialTcp(ctx_, *ip, hp->second);
  if (!target) return refuse("connection refused");
  auto answer = hy::EncodeTcpResponse(true, "", 16);
  if (!answer || s.Write(*answer)) return;
  ++streams_;
  // The last read may hold payload behind the request: with 30 bytes in got and 22 used, the last
  // 8 belong to the target and must go first.
  const std::string leftover = got.substr(req.used);
  if (!leftover.empty() && target->Write(bytesOf(leftover))) return;
  base::TaskGroup back;
  back.Go([&] { copy(*target, s); });
  copy(s, *target);
  // The other direction borrows target and s from this frame, so it has to finish before they go.
  back.Wait();
}

// One connection's UDP: a socket per session, its answers sent back as that session's messages.
void Server::serveUdp(const std::shared_ptr<quic::Connection>& conn) {
  auto poller = socket::Poller::Create();
  if (!poller) return;
  std::mutex mu;  // guards sockets
  std::map<uint32_t, socket::UdpSocket> sockets;
  base::TaskGroup answers;
  answers.Go([&] {
    std::array<socket::Poller::Ready, 16> ready;
    std::vector<uint8_t> buf(65536);
    // One counter for all sessions of the connection; it wraps from 65535 to 0.
    uint16_t packet = 0;
    for (;;) {
      auto n = poller->Wait(ready, std::chrono::milliseconds(-1));
      if (!n) return;
      for (size_t i = 0; i < *n; ++i) {
        const uint32_t session = static_cast<uint32_t>(ready[i].key);
        // The lock is held while a socket is drained, so the map cannot change under it.
        std::lock_guard lock(mu);
        auto it = sockets.find(session);
        if (it == sockets.end()) continue;
        // Drains the socket: an error ends the loop, and an empty result means nothing more is
        // waiting.
        while (auto got = it->second.RecvFrom(buf)) {
          if (!*got) break;
          const auto& [size, from] = **got;
          auto datagrams =
              hy::FragmentUdp(session, packet++, hy::JoinAddress(from.ip.String(), from.port),
                              std::string_view(reinterpret_cast<const char*>(buf.data()), size),
                              conn->MaxDatagramPayload());
          // Answers that cannot be split or sent are dropped, as UDP allows.
          if (!datagrams) continue;
          for (const std::string& d : *datagrams) (void)conn->SendDatagram(bytesOf(d));
        }
      }
    }
  });
  hy::Reassembler reassembler;
  for (;;) {
    auto d = conn->ReceiveDatagram(ctx_);
    // Leaves by break, not return: the answers task uses the locals above and must be stopped
    // first.
    if (!d) break;
    auto m = hy::DecodeUdpMessage(*d);
    if (!m) continue;
    auto whole = reassembler.Add(std::move(*m));
    // Nothing comes back until the last fragment of a message is in.
    if (!whole) continue;
    auto hp = hy::SplitAddress(whole->address);
    if (!hp) continue;
    auto ip = resolve(hp->first);
    if (!ip) continue;
    std::lock_guard lock(mu);
    auto it = sockets.find(whole->session);
    if (it == sockets.end()) {
      auto sock = socket::UdpSocket::OpenDualStack();
      if (!sock) continue;
      // The poller may report the socket before it is in the map, but the answers task then waits
      // for mu and finds it there.
      if (poller->Add(sock->handle(), whole->session)) continue;
      it = sockets.emplace(whole->session, std::move(*sock)).first;
    }
    // Counts whole messages with a known target and a socket, before the send and whatever its
    // result.
    ++udp_messages_;
    (void)it->second.SendTo({*ip, hp->second}, bytesOf(whole->payload));
  }
  // Makes the endless Wait fail, which ends the answers task; waiting for it without this would
  // hang.
  poller->Stop();
  answers.Wait();
}

}  // namespace quilo::hysteria2server
