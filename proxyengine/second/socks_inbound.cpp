#include "proxyengine/second/socks_inbound.h"

#include <mutex>
#include <thread>

#include "base/frames.h"
#include "base/once.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/udp_dispatcher.h"
#include "proxyengine/socks5/server.h"

namespace quilo::second {
namespace {

inline const base::Error ErrSocksCleanupIncomplete =
    base::Error::New("socks inbound cleanup incomplete");

// The SOCKS inbound handler: its worker serves on the handed-over listener or on a listener of
// its own. A listener handed over stays the handler's until Start gives it to the worker, and a
// close before that closes it.
class SocksInbound final : public InboundHandler {
 public:
  SocksInbound(const InboundConfig& config, base::IpAddress address,
               std::optional<socket::Listener> listener, RetainedDispatcher* dispatcher)
      : tag_(config.tag),
        address_(address),
        port_(config.port),
        proxy_({.dispatcher = dispatcher,
                .bound = {address, config.port},
                .udp = std::get<SocksSettings>(config.settings).udp}),
        listener_(std::move(listener)),
        worker_([this](const base::Context& ctx,
                       TcpWorker::AddConn add_conn) { return listen(ctx, std::move(add_conn)); },
                proxy_) {}
  ~SocksInbound() override { Close(); }

  const std::string& Tag() const override { return tag_; }
  base::Error Start() override { return worker_.Start(); }
  base::Error Close() override {
    return close_.Do([this] {
      base::Error err = worker_.Close();
      std::lock_guard lock(mu_);
      listener_.reset();  // never started: the handed-over socket closes here
      return err;
    });
  }

 private:
  base::Result<std::unique_ptr<ConnectionHub>> listen(const base::Context& ctx,
                                                      TcpWorker::AddConn add_conn) {
    std::optional<socket::Listener> handed;
    {
      std::lock_guard lock(mu_);
      handed.swap(listener_);
    }
    return TcpWorker::TcpListen(address_, port_, std::move(handed))(ctx, std::move(add_conn));
  }

  const std::string tag_;
  const base::IpAddress address_;
  const uint16_t port_;
  SocksProxy proxy_;
  std::mutex mu_;  // guards listener_
  std::optional<socket::Listener> listener_;
  TcpWorker worker_;
  base::Once<base::Error> close_{ErrSocksCleanupIncomplete};
};

}  // namespace

SocksProxy::SocksProxy(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::RealClock()) {}

base::Error SocksProxy::Process(const base::Context& ctx, lifetime::Connection& conn) {
  base::ConnByteStream<lifetime::Connection> io(conn);
  auto request = socks5::ServerHandshake(
      io, [&conn] { conn.Abort(); }, ctx, clock_, options_.handshake_timeout);
  if (!request) return request.error();
  const bool associate_udp = request->command == socks5::Command::kUdpAssociate && options_.udp;
  if (request->command != socks5::Command::kConnect && !associate_udp) {
    conn.Write(socks5::EncodeReply(socks5::ReplyCode::kCommandNotSupported));
    return ErrSocksCommandUnsupported;
  }
  if (options_.dispatcher == nullptr) {
    conn.Write(socks5::EncodeReply(socks5::ReplyCode::kGeneralFailure));
    return ErrSocksNoDispatcher;
  }
  if (request->command == socks5::Command::kUdpAssociate) {
    auto assoc = associate(conn, request->target);
    if (!assoc) return assoc.error();
    base::Error result = serveAssociation(ctx, conn, **assoc);
    // Taken down by serveAssociation; the destructor only joins the lifetime's task.
    assoc->reset();
    return result;
  }
  const std::string reply =
      socks5::EncodeReply(socks5::ReplyCode::kSucceeded, options_.bound.ip, options_.bound.port);
  if (base::Error err = conn.Write(reply)) return err;
  const Destination dest{TargetNetwork::kTcp, datapath::FromSocks(std::move(request->target))};
  return DispatchConnection(ctx, *options_.dispatcher, dest, conn);
}

namespace {

// Where the connection's sockets are; for a connection without a socket (in memory), the
// inbound's own address on both ends.
std::pair<socket::Address, socket::Address> endpoints(lifetime::Connection& conn,
                                                      const socket::Address& bound) {
  socket::Address local{bound.ip, 0};
  socket::Address peer{bound.ip, 0};
  if (socket::Conn* s = conn.Socket()) {
    if (auto l = s->LocalAddress()) local = {l->ip, 0};
    if (auto p = s->PeerAddress()) peer = *p;
  }
  return {local, peer};
}

base::Result<std::unique_ptr<PacketSocket>> bindUdp(const socket::Address& local) {
  auto udp = socket::UdpSocket::Bind(local.ip, 0);
  if (!udp) return base::Fail(udp.error());
  return NewPacketSocket(std::move(*udp), local);
}

// A response to the client: the SOCKS5 UDP header naming its source, then the payload.
base::Result<std::string> responseDatagram(const Destination& source,
                                           std::span<const uint8_t> payload) {
  if (source.address.ip.valid()) {
    return socks5::EncodeUdpResponse(source.address.ip, source.address.port, payload);
  }
  auto header = socks5::EncodeUdpHeader(datapath::ToSocks(source.address));
  if (!header) return header;
  header->append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return header;
}

}  // namespace

base::Result<std::unique_ptr<TempUdpConn>> SocksProxy::associate(lifetime::Connection& conn,
                                                                 const socks5::Address& requested) {
  auto [local, peer] = endpoints(conn, options_.bound);
  auto packet = options_.open_udp ? options_.open_udp(local) : bindUdp(local);
  if (!packet) {
    conn.Write(socks5::EncodeReply(socks5::ReplyCode::kGeneralFailure));
    return base::Fail(base::Join({ErrSocksUdpAssociate, packet.error()}));
  }
  // A client that names its own IP is held to it; otherwise its control connection's IP, the
  // port fixed by its first datagram.
  socket::Address expected{peer.ip, 0};
  if (!requested.IsDomain() && requested.ip.valid() && !requested.ip.IsUnspecified()) {
    expected = {requested.ip.Unmap(), requested.port};
  }
  const socket::Address at = (*packet)->LocalAddr();
  auto assoc = std::make_unique<TempUdpConn>(std::move(*packet), conn, expected, clock_);
  if (base::Error err =
          conn.Write(socks5::EncodeReply(socks5::ReplyCode::kSucceeded, at.ip, at.port))) {
    // Never handed over: both sockets close before the handshake returns.
    return base::Fail(lifetime::WithCleanup(err, assoc->Close()));
  }
  return assoc;
}

base::Error SocksProxy::serveAssociation(const base::Context& ctx, lifetime::Connection& conn,
                                         TempUdpConn& assoc) {
  assoc.SetTimeout(options_.udp_idle);
  // Ended once the association is down, so that a datagram still blocked on its way into the
  // link is dropped instead of holding the loop.
  base::WithCancelResult loop_ctx = base::WithCancel(ctx);
  base::Error loop_err;
  std::thread loop([&] { loop_err = datagramLoop(loop_ctx.ctx, assoc); });
  {
    // The worker ending the run retires the association as well.
    base::AfterHook hook = base::AfterFunc(ctx, [&assoc] { assoc.Retire(); });
    uint8_t discard[512];
    for (;;) {
      auto n = conn.Read(discard);
      if (!n || *n == 0) break;
    }
    hook.StopAndWait();
  }
  base::Error cleanup = assoc.Close();
  loop_ctx.cancel();
  loop.join();
  return lifetime::WithCleanup(loop_err, cleanup);
}

base::Error SocksProxy::datagramLoop(const base::Context& ctx, TempUdpConn& assoc) {
  UdpDispatcher::Options o;
  o.dispatcher = options_.dispatcher;
  o.strict = true;
  o.clock = &clock_;
  o.response = [&assoc](const base::Context&, BufferPtr payload, const Destination& source) {
    auto datagram = responseDatagram(source, payload->Bytes());
    if (!datagram) return;
    (void)assoc.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram->data()),
                                               datagram->size()));
  };
  UdpDispatcher udp(std::move(o));
  std::vector<uint8_t> buf(64 * 1024);
  base::Error result;
  for (;;) {
    auto n = assoc.Read(buf);
    if (!n) {
      if (!assoc.IsRetired()) result = n.error();
      break;
    }
    auto datagram = socks5::ParseUdpRequest(std::span<const uint8_t>(buf.data(), *n));
    if (!datagram || datagram->payload.size() > kBufferSize) continue;  // dropped
    BufferPtr b = NewBuffer();
    std::copy(datagram->payload.begin(), datagram->payload.end(), b->data.begin());
    b->end = datagram->payload.size();
    const Destination dest{TargetNetwork::kUdp, datapath::FromSocks(datagram->target)};
    b->target = dest.address;
    udp.Dispatch(ctx, dest, std::move(b));
  }
  return lifetime::WithCleanup(result, udp.CloseAndWait());
}

base::Result<std::unique_ptr<InboundHandler>> MakeSocksInbound(InboundSpec spec) {
  if (!std::holds_alternative<SocksSettings>(spec.config.settings)) {
    return base::Fail(base::Wrap(ErrHandlerConfig, "%w: socks inbound without socks settings"));
  }
  auto address = base::IpAddress::Parse(spec.config.listen);
  if (!address) {
    return base::Fail(base::Wrap(ErrHandlerConfig, "%w: socks inbound listen address"));
  }
  return std::unique_ptr<InboundHandler>(std::make_unique<SocksInbound>(
      spec.config, *address, std::move(spec.listener), spec.dispatcher));
}

}  // namespace quilo::second
