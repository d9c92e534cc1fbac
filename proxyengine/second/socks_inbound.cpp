#include "proxyengine/second/socks_inbound.h"

#include <mutex>

#include "base/frames.h"
#include "base/once.h"
#include "proxyengine/datapath/outbound.h"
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
        proxy_({.dispatcher = dispatcher, .bound = {address, config.port}}),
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
  if (request->command != socks5::Command::kConnect) {
    // UDP associations are not served by this inbound yet.
    conn.Write(socks5::EncodeReply(socks5::ReplyCode::kCommandNotSupported));
    return ErrSocksCommandUnsupported;
  }
  if (options_.dispatcher == nullptr) {
    conn.Write(socks5::EncodeReply(socks5::ReplyCode::kGeneralFailure));
    return ErrSocksNoDispatcher;
  }
  const std::string reply =
      socks5::EncodeReply(socks5::ReplyCode::kSucceeded, options_.bound.ip, options_.bound.port);
  if (base::Error err = conn.Write(reply)) return err;
  const Destination dest{TargetNetwork::kTcp, datapath::FromSocks(std::move(request->target))};
  return DispatchConnection(ctx, *options_.dispatcher, dest, conn);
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
