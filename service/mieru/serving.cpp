/*
 * Answers local SOCKS5 clients and carries their traffic over the multiplexer. ServeConnAndWait
 * puts the client's connection in a ClientLifetime; serveOwned then negotiates if configured,
 * reads the request and goes on to connect or associate, which add what they open to the same
 * lifetime. After the success reply, CopyBothWays or CopyDatagrams relays until an end or a
 * failure. CloseAll must come before CleanupError, which looks at the stored close results.
 * Handshakes and pending opens run under the server's life_ context, so its end cuts them short.
 */
#include "service/mieru/serving.h"

#include <array>
#include <mutex>
#include <optional>

#include "base/event.h"
#include "base/frames.h"
#include "base/task_group.h"
#include "proxyengine/socks5/server.h"
#include "service/mieru/errors.h"

namespace quilo::mieru {
namespace {

using ConnIo = base::ConnByteStream<lifetime::Connection>;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Appends exactly n bytes of in to out.
base::Error readExact(lifetime::Connection& in, size_t n, std::string& out) {
  // The bytes land behind what out already holds: readRequest's calls start at offsets 0, 4 and,
  // for a domain, 5. After a failure out keeps its enlarged size, so the callers drop it.
  const size_t start = out.size();
  out.resize(start + n);
  if (base::Error err = in.ReadFull(std::span(reinterpret_cast<uint8_t*>(out.data()) + start, n))) {
    return err;
  }
  return {};
}

// Runs fn with conn aborted when timeout passes or parent ends first; fn's result, or
// socks5::ErrHandshakeTimeout when it was cut short.
template <typename F>
auto underDeadline(const base::Context& parent, base::Clock& clock,
                   std::chrono::nanoseconds timeout, lifetime::Connection& conn, F&& fn)
    -> decltype(fn()) {
  // A timeout of zero or less sets no time limit; then only the end of parent aborts.
  base::WithCancelResult limit = timeout > std::chrono::nanoseconds::zero()
                                     ? base::WithTimeout(parent, clock, timeout)
                                     : base::WithCancel(parent);
  base::AfterHook hook = base::AfterFunc(limit.ctx, [&conn] { conn.Abort(); });
  auto result = fn();
  // The hook must be finished before conn is used further, or a late Abort would hit a connection
  // whose handshake had succeeded.
  hook.StopAndWait();
  // Read before limit.cancel(), which would end the context itself and make every run look cut
  // short. A result that arrives just as the limit ends is dropped, since conn may have been
  // aborted.
  const bool cut = limit.ctx.Done();
  limit.cancel();
  if (cut) return base::Fail(socks5::ErrHandshakeTimeout);
  return result;
}

// One direction: true when the source ended cleanly (the end is passed on), false on a failure.
bool copyOneWay(lifetime::Connection& from, lifetime::Connection& to) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    base::Result<size_t> n = from.Read(buf);
    if (!n) return false;
    // Zero bytes mean the source has ended. Only the write side of the target is closed, so the
    // other direction can still run.
    if (*n == 0) {
      to.CloseWrite();
      return true;
    }
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) return false;
  }
}

std::string succeeded(const socks5::Address& bound) {
  base::Result<std::string> form = socks5::EncodeAddress(bound);
  // The three bytes are the version, reply code 0 and the reserved byte. If the address can't be
  // encoded, the rest of an ordinary success reply stands in: substr(3) cuts the same three bytes
  // off it.
  return std::string{socks5::kVersion, 0, 0} +
         (form ? *form : socks5::EncodeReply(socks5::ReplyCode::kSucceeded).substr(3));
}

socks5::ReplyCode failureCode(const base::Error& err) {
  return base::Is(err, mierumux::ErrRequestRefused) ? socks5::ReplyCode::kConnectionRefused
                                                    : socks5::ReplyCode::kGeneralFailure;
}

}  // namespace

base::Error ClientOwnedConn::Close() {
  return once_.Do([this] { return close_(); });
}

// Takes no lock on connections_, so everything must be appended before another task can call
// CloseAll; associate starts its watcher only after its last Append.
std::shared_ptr<ClientOwnedConn> ClientLifetime::Append(std::function<base::Error()> close) {
  connections_.push_back(std::make_shared<ClientOwnedConn>(std::move(close)));
  return connections_.back();
}

void ClientLifetime::CloseAll() {
  (void)close_once_.Do([this] {
    // Runs in order of appending, so the client's connection goes first. A failed close does not
    // stop the rest; CleanupError finds it later.
    for (const std::shared_ptr<ClientOwnedConn>& conn : connections_) (void)conn->Close();
    return true;
  });
}

base::Error ClientLifetime::CleanupError() const {
  for (const std::shared_ptr<ClientOwnedConn>& conn : connections_) {
    if (!CloseSucceeded(conn->Stored())) {
      std::shared_ptr<const base::ErrorDetail> detail =
          std::make_shared<ClientCleanupFailure>(this);
      return base::Derive(ErrClientSocketCleanup, std::move(detail));
    }
  }
  return {};
}

SocksServer::SocksServer(ServingConfig config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : base::RealClock()),
      life_(base::WithCancel(base::Context::Background())) {}

base::Error SocksServer::ServeConn(std::shared_ptr<lifetime::Connection> conn) {
  Served served = ServeConnAndWait(std::move(conn));
  return served.cleanup ? served.cleanup : served.serving;
}

SocksServer::Served SocksServer::ServeConnAndWait(std::shared_ptr<lifetime::Connection> conn) {
  ClientLifetime owned;
  // Taken before conn moves into the close function, which then keeps the connection alive for as
  // long as owned exists.
  lifetime::Connection& c = *conn;
  owned.Append([conn = std::move(conn)] { return conn->Close(); });
  const base::Error serving = config_.mux ? serveOwned(c, owned) : ErrNotClientRole;
  owned.CloseAll();
  return {serving, owned.CleanupError()};
}

base::Error SocksServer::serveOwned(lifetime::Connection& c, ClientLifetime& owned) {
  if (life_.ctx.Done()) return life_.ctx.Err();  // the server has stopped
  if (config_.local_negotiation) {
    if (base::Error err = negotiate(c)) return base::Wrap(err, ErrNegotiation.Text() + ": %w");
  }
  base::Result<std::string> raw = readRequest(c);
  if (!raw) return base::Wrap(raw.error(), ErrRequestFailed.Text() + ": %w");
  base::Result<socks5::ParsedRequest> parsed = socks5::ParseRequest(bytes(*raw));
  if (!parsed) return base::Wrap(parsed.error(), ErrRequestFailed.Text() + ": %w");
  switch (parsed->request.command) {
    case socks5::Command::kConnect:
      return connect(c, parsed->request, owned);
    case socks5::Command::kUdpAssociate:
      return associate(c, owned);
    default:
      (void)c.Write(socks5::EncodeReply(socks5::ReplyCode::kCommandNotSupported));
      return ErrRequestFailed;
  }
}

base::Error SocksServer::negotiate(lifetime::Connection& c) {
  base::Result<bool> done =
      underDeadline(life_.ctx, clock_, config_.handshake_timeout, c, [&]() -> base::Result<bool> {
        ConnIo io(c);
        base::Result<std::vector<uint8_t>> offered = socks5::ReadGreeting(io);
        if (!offered) return base::Fail(offered.error());
        const std::string reply = socks5::MethodReply(*offered);
        if (base::Error err = c.Write(reply)) return base::Fail(err);
        // The reply goes out before this test, so a client whose methods are all refused is still
        // told so.
        if (static_cast<uint8_t>(reply[1]) != socks5::kMethodNoAuth) {
          return base::Fail(socks5::ErrNoAcceptableMethod);
        }
        return true;
      });
  return done ? base::Error() : done.error();
}

base::Result<std::string> SocksServer::readRequest(lifetime::Connection& c) {
  return underDeadline(life_.ctx, clock_, config_.handshake_timeout, c,
                       [&]() -> base::Result<std::string> {
                         // The request exactly as it came: VER CMD RSV ATYP, then the address form.
                         std::string raw;
                         if (base::Error err = readExact(c, 4, raw)) return base::Fail(err);
                         size_t rest = 0;
                         switch (static_cast<uint8_t>(raw[3])) {
                           case static_cast<uint8_t>(socks5::AddressType::kIpv4):
                             rest = 4 + 2;
                             break;
                           case static_cast<uint8_t>(socks5::AddressType::kDomain): {
                             if (base::Error err = readExact(c, 1, raw)) return base::Fail(err);
                             // The length byte is read as unsigned because char may be signed, and
                             // 200 would then become -56. For an 11-byte name the rest is 13 with
                             // the port, giving 4 + 1 + 13 = 18 bytes in all. Nothing past the
                             // request is read, so data the client sends early stays for the
                             // relay.
                             rest = static_cast<uint8_t>(raw[4]) + 2;
                             break;
                           }
                           case static_cast<uint8_t>(socks5::AddressType::kIpv6):
                             rest = 16 + 2;
                             break;
                           default:
                             return base::Fail(socks5::ErrUnknownAddressType);
                         }
                         if (base::Error err = readExact(c, rest, raw)) return base::Fail(err);
                         return raw;
                       });
}

base::Error SocksServer::connect(lifetime::Connection& c, const socks5::Request& request,
                                 ClientLifetime& owned) {
  base::Result<std::shared_ptr<mierumux::Stream>> s;
  if (config_.no_wait) {
    s = config_.mux->OpenStream(life_.ctx, request.target);  // no I/O: nothing to time
  } else {
    // The server's answer to the request must come within the handshake's time.
    base::WithCancelResult limit = base::WithTimeout(life_.ctx, clock_, config_.handshake_timeout);
    s = config_.mux->OpenStream(limit.ctx, request.target);
    limit.cancel();
  }
  if (!s || !*s) {
    const base::Error cause = s ? lifetime::ErrConnectionClosed : s.error();
    (void)c.Write(socks5::EncodeReply(failureCode(cause)));
    return base::Wrap(cause, ErrStreamNotOpened.Text() + ": %w");
  }
  std::shared_ptr<mierumux::Stream> stream = *s;
  owned.Append([stream] { return stream->Close(); });
  std::string reply;
  // Without waiting, success is reported before the server has answered, so the stream's remote
  // address is given in place of a bound one.
  if (config_.no_wait) {
    const socket::Address remote = stream->RemoteAddress();
    reply = socks5::EncodeReply(socks5::ReplyCode::kSucceeded, remote.ip, remote.port);
  } else {
    reply = succeeded(stream->BoundAddress().value_or(socks5::Address{}));
  }
  if (base::Error err = c.Write(reply)) return base::Wrap(err, ErrRequestFailed.Text() + ": %w");
  // Once the success reply is out, the way the copy ends is not reported.
  CopyBothWays(c, *stream);
  return {};
}

base::Error SocksServer::associate(lifetime::Connection& c, ClientLifetime& owned) {
  base::WithCancelResult limit = base::WithTimeout(life_.ctx, clock_, config_.handshake_timeout);
  base::Result<std::shared_ptr<mierumux::Association>> t = config_.mux->OpenAssociation(limit.ctx);
  limit.cancel();
  if (!t || !*t) {
    const base::Error cause = t ? lifetime::ErrConnectionClosed : t.error();
    (void)c.Write(socks5::EncodeReply(failureCode(cause)));
    return base::Wrap(cause, ErrStreamNotOpened.Text() + ": %w");
  }
  std::shared_ptr<mierumux::Association> association = *t;
  owned.Append([association] { return association->Close(); });
  base::Result<std::unique_ptr<amneziawg::PacketSocket>> opened =
      config_.listen_udp ? config_.listen_udp()
                         : base::Result<std::unique_ptr<amneziawg::PacketSocket>>(nullptr);
  if (!opened || !*opened) {
    (void)c.Write(socks5::EncodeReply(socks5::ReplyCode::kGeneralFailure));
    return ErrAssociationSocket;
  }
  // Owned from here on: a request that fails below still closes it on the way out.
  std::shared_ptr<amneziawg::PacketSocket> u = std::move(*opened);
  owned.Append([u] { return u->Close(); });
  const std::string reply = AssociationReply(association->BoundAddress(), u->Port());
  if (base::Error err = c.Write(reply)) return base::Wrap(err, ErrRequestFailed.Text() + ": %w");

  // The association lives as long as the client's control connection.
  base::TaskGroup tasks;
  base::Event watcher_done;
  // Bytes on the control connection are thrown away; its end or failure closes everything, which
  // ends CopyDatagrams below. The task refers to locals, so associate waits for it before
  // returning.
  if (!tasks.Go([&c, &owned, &watcher_done] {
        std::array<uint8_t, 1024> discard;
        for (;;) {
          base::Result<size_t> n = c.Read(discard);
          if (!n || *n == 0) break;
        }
        owned.CloseAll();
        watcher_done.Set();
      })) {
    return base::ErrTaskPanicked;
  }
  // The stop function closes c as well as the sockets, which lets the watcher's read return when
  // the datagram side ends first.
  CopyDatagrams(*u, *association, [&owned] { owned.CloseAll(); });
  owned.CloseAll();
  (void)watcher_done.Wait(base::Context::Background());
  (void)tasks.Wait();
  return {};
}

std::string AssociationReply(const socks5::Address& bound, uint16_t local_port) {
  socks5::Address where = bound;
  where.port = local_port;
  const bool unspecified = !bound.IsDomain() && bound.ip.valid() &&
                           bound.ip.Unmap() == base::IpAddress::V4({0, 0, 0, 0});
  if (!unspecified) where = socks5::Address{base::IpAddress::V4({127, 0, 0, 1}), "", local_port};
  return succeeded(where);
}

void CopyBothWays(lifetime::Connection& a, lifetime::Connection& b) {
  // A failure in one direction aborts both connections, because the other direction may be blocked
  // in a read that nothing else would end.
  auto abort_both = [&a, &b] {
    a.Abort();
    b.Abort();
  };
  base::TaskGroup other;
  if (!other.Go([&] {
        if (!copyOneWay(b, a)) abort_both();
      })) {
    abort_both();
    return;
  }
  if (!copyOneWay(a, b)) abort_both();
  (void)other.Wait();
}

void CopyDatagrams(amneziawg::PacketSocket& u, mierumux::Association& t,
                   const std::function<void()>& stop) {
  std::mutex mu;
  std::optional<socket::Address> peer;  // guarded by mu
  base::Event ended;
  base::TaskGroup tasks;
  const bool started = tasks.Go([&] {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      auto got = u.ReceiveFrom(buf);
      if (!got) break;
      {
        std::lock_guard lock(mu);
        // The first sender becomes the only peer. A datagram from another address ends the whole
        // association and isn't just dropped.
        if (!peer) peer = got->second;
        if (*peer != got->second) break;
      }
      if (t.WritePacket(std::span<const uint8_t>(buf.data(), got->first))) break;
    }
    ended.Set();
  }) && tasks.Go([&] {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      base::Result<size_t> n = t.ReadPacket(buf);
      if (!n || *n == 0) break;
      std::optional<socket::Address> to;
      {
        std::lock_guard lock(mu);
        to = peer;
      }
      // A datagram from the server before the client has sent one has no destination, and that
      // ends the relay too.
      if (!to || u.SendTo(*to, std::span<const uint8_t>(buf.data(), *n))) break;
    }
    ended.Set();
  });
  // Whichever loop ends first sets ended; stop then has to close both ends so that the other
  // loop's blocked read returns. If the second task could not start, the wait is skipped and stop
  // ends the first.
  if (started) (void)ended.Wait(base::Context::Background());
  stop();
  (void)tasks.Wait();
}

}  // namespace quilo::mieru
