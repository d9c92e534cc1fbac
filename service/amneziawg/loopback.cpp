// The relay's real loopback sockets.
#include <atomic>

#include "platform/socket/poller.h"
#include "proxyengine/lifetime/connection.h"
#include "service/amneziawg/platform.h"

namespace quilo::amneziawg {
namespace {

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});

// An accepted client. Closing aborts it; the descriptor goes with the last owner, so its number
// is never reused while a reader still holds it.
class LoopbackConn final : public StreamConn {
 public:
  explicit LoopbackConn(socket::Conn conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_.Read(buf); }
  // Overriding one Write hides the base class's string_view overload; the using declaration brings
  // it back.
  base::Error Write(std::span<const uint8_t> data) override { return conn_.Write(data); }
  using StreamConn::Write;
  void Abort() override { conn_.Abort(); }
  base::Error Close() override {
    // The exchange lets exactly one caller through, even when several threads close at once. The
    // others get the error that the companion counts as success.
    if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
    conn_.Abort();
    return {};
  }

 private:
  socket::Conn conn_;
  std::atomic<bool> closed_{false};
};

class LoopbackListener final : public StreamListener {
 public:
  explicit LoopbackListener(socket::Listener listener) : listener_(std::move(listener)) {}
  uint16_t Port() const override { return listener_.port(); }
  base::Result<std::shared_ptr<StreamConn>> Accept() override {
    // Turns away calls made after Close. One already blocked in Accept is left to the Shutdown in
    // Close.
    if (closed_.load()) return base::Fail(lifetime::ErrConnectionClosed);
    auto accepted = listener_.Accept();
    if (!accepted) return base::Fail(accepted.error());
    // Shared ownership lets one thread close the client while another is still reading from it.
    return std::make_shared<LoopbackConn>(std::move(accepted->conn));
  }
  base::Error Close() override {
    if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
    // Shuts the listener down without destroying it, so this object must outlive an Accept running
    // on another thread.
    listener_.Shutdown();
    return {};
  }

 private:
  socket::Listener listener_;
  std::atomic<bool> closed_{false};
};

// A nonblocking datagram socket waited on with a poller, whose Stop is the close.
class LoopbackPacketSocket final : public PacketSocket {
 public:
  // Members are initialised in the order they are declared, so port_ must stay after udp_. It
  // reads the member because the parameter has already been moved from.
  LoopbackPacketSocket(socket::UdpSocket udp, socket::Poller poller)
      : udp_(std::move(udp)), poller_(std::move(poller)), port_(udp_.LocalPort()) {}
  uint16_t Port() const override { return port_; }
  base::Result<std::pair<size_t, socket::Address>> ReceiveFrom(std::span<uint8_t> buf) override {
    // Tries to receive before it waits, so a datagram already queued is returned at once. A
    // wake-up with nothing to read simply goes round again.
    for (;;) {
      auto got = udp_.RecvFrom(buf);
      if (!got) return base::Fail(got.error());
      if (*got) return **got;
      socket::Poller::Ready ready[1];
      // Waits without a time limit; it is the Stop in Close that ends it. The contents of ready
      // are not needed, as one socket is registered.
      auto n = poller_.Wait(ready, std::chrono::milliseconds(-1));
      if (!n) return base::Fail(n.error());
    }
  }
  base::Error SendTo(const socket::Address& to, std::span<const uint8_t> payload) override {
    return udp_.SendTo(to, payload);
  }
  base::Error Close() override {
    if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
    poller_.Stop();
    return {};
  }

 private:
  socket::UdpSocket udp_;
  socket::Poller poller_;
  const uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Port 0 lets the system choose; callers learn the result from Port().
base::Result<std::unique_ptr<StreamListener>> ListenLoopbackTcp() {
  auto listener = socket::Listener::Listen(kLoopback, 0);
  if (!listener) return base::Fail(listener.error());
  return std::make_unique<LoopbackListener>(std::move(*listener));
}

base::Result<std::unique_ptr<PacketSocket>> ListenLoopbackUdp() {
  auto udp = socket::UdpSocket::Bind(kLoopback, 0);
  if (!udp) return base::Fail(udp.error());
  auto poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  // The socket has to be registered before it is handed over, or ReceiveFrom would wait on a
  // poller that watches nothing. On each early return the locals release what was made so far.
  if (base::Error err = poller->Add(udp->handle(), 0)) return base::Fail(err);
  return std::make_unique<LoopbackPacketSocket>(std::move(*udp), std::move(*poller));
}

}  // namespace quilo::amneziawg
