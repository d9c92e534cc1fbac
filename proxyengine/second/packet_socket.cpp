/*
 * Gives a non-blocking UDP socket blocking reads by pairing it with a poller that watches only
 * that socket. ReadFrom tries the socket first and waits in the poller only when nothing has
 * arrived. Close sets closed_ and stops the poller, which is how a reader waiting without a time
 * limit gets out.
 */
#include "proxyengine/second/packet_socket.h"

#include "proxyengine/lifetime/connection.h"

namespace quilo::second {
namespace {

class UdpPacketSocket final : public PacketSocket {
 public:
  UdpPacketSocket(socket::UdpSocket udp, socket::Poller poller, socket::Address local)
      : udp_(std::move(udp)), poller_(std::move(poller)), local_(local) {}

  base::Result<std::pair<size_t, socket::Address>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return base::Fail(lifetime::ErrConnectionClosed);
      auto got = udp_.RecvFrom(buf);
      if (!got) return base::Fail(got.error());
      if (*got) return **got;
      socket::Poller::Ready ready[1];
      auto n = poller_.Wait(ready, std::chrono::milliseconds(-1));
      // A failed wait is reported as a closed connection, whatever error the poller gave.
      if (!n) return base::Fail(lifetime::ErrConnectionClosed);
    }
  }
  base::Error WriteTo(std::span<const uint8_t> data, const socket::Address& to) override {
    if (closed_.load()) return lifetime::ErrConnectionClosed;
    return udp_.SendTo(to, data);
  }
  socket::Address LocalAddr() const override { return local_; }
  base::Error Close() override {
    // The exchange lets one caller stop the poller, and the flag is set first so that a woken
    // reader finds it.
    if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
    poller_.Stop();
    return {};
  }

 private:
  socket::UdpSocket udp_;
  socket::Poller poller_;
  const socket::Address local_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<PacketSocket>> NewPacketSocket(socket::UdpSocket udp,
                                                            socket::Address local) {
  auto poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  if (base::Error err = poller->Add(udp.handle(), 0)) return base::Fail(err);
  // Read before udp is moved into the object, whose local_ cannot change later.
  if (local.port == 0) local.port = udp.LocalPort();
  return std::unique_ptr<PacketSocket>(
      std::make_unique<UdpPacketSocket>(std::move(udp), std::move(*poller), local));
}

}  // namespace quilo::second
