// The companion's real pieces: the client multiplexer of proxyengine/mierumux, a loopback
// listener whose clients are TCP connections, the loopback UDP socket of an association, and
// TCP dials with a socket hook.
#include <atomic>

#include "proxyengine/second/dialer.h"
#include "service/mieru/platform.h"

namespace quilo::mieru {
namespace {

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});

// Hands each call on to the mierumux client it owns, so streams, associations and errors reach the
// caller unchanged.
class Client final : public Multiplexer {
 public:
  explicit Client(std::unique_ptr<mierumux::Client> client) : client_(std::move(client)) {}
  base::Result<std::shared_ptr<mierumux::Stream>> OpenStream(
      const base::Context& ctx, const socks5::Address& destination) override {
    return client_->OpenStream(ctx, destination);
  }
  base::Result<std::shared_ptr<mierumux::Association>> OpenAssociation(
      const base::Context& ctx) override {
    return client_->OpenAssociation(ctx);
  }
  base::Error Close() override { return client_->Close(); }

 private:
  std::unique_ptr<mierumux::Client> client_;
};

// Accept may be blocked in one thread while another calls Close. Close therefore only shuts the
// listener down and leaves the object in place for the Accept that is returning; closed_ is atomic
// because both sides touch it without a lock.
class LoopbackListener final : public Listener {
 public:
  explicit LoopbackListener(socket::Listener listener) : listener_(std::move(listener)) {}
  uint16_t Port() const override { return listener_.port(); }
  base::Result<std::unique_ptr<lifetime::Connection>> Accept() override {
    if (closed_.load()) return base::Fail(lifetime::ErrConnectionClosed);
    auto accepted = listener_.Accept();
    // An Accept already waiting when Close comes reports the listener's own error here, whereas a
    // later one gets ErrConnectionClosed above, so the two can differ.
    if (!accepted) return base::Fail(accepted.error());
    return std::make_unique<second::TcpConnection>(std::move(accepted->conn));
  }
  base::Error Close() override {
    // The exchange lets exactly one caller see false and shut the listener down; a second Close
    // gets ErrConnectionClosed, which CloseSucceeded accepts.
    if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
    listener_.Shutdown();
    return {};
  }

 private:
  socket::Listener listener_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.make_mux = [](const ClientProfile& profile,
                  mierumux::Dialer dial) -> base::Result<std::unique_ptr<Multiplexer>> {
    auto client = mierumux::Client::New(MuxProfileOf(profile), {.dial = std::move(dial)});
    if (!client) return base::Fail(client.error());
    return std::make_unique<Client>(std::move(*client));
  };
  p.listen_tcp = []() -> base::Result<std::unique_ptr<Listener>> {
    // Port 0 asks the system for a free port; Port() tells which one it gave.
    auto listener = socket::Listener::Listen(kLoopback, 0);
    if (!listener) return base::Fail(listener.error());
    return std::make_unique<LoopbackListener>(std::move(*listener));
  };
  p.listen_udp = amneziawg::ListenLoopbackUdp;
  p.dial_tcp =
      [](const base::Context& ctx, const base::IpAddress& ip, uint16_t port,
         const base::SocketHook& hook) -> base::Result<std::unique_ptr<lifetime::Connection>> {
    // The hook is empty when DialContext found no protector, and the plain dial is used then.
    auto conn =
        hook ? socket::DialTcpWithHook(ctx, ip, port, hook) : socket::DialTcp(ctx, ip, port);
    if (!conn) return base::Fail(conn.error());
    return std::make_unique<second::TcpConnection>(std::move(*conn));
  };
  return p;
}

}  // namespace quilo::mieru
