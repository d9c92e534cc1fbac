/*
 * Carries the tunnel's datagrams over a pair of UDP sockets that share one port and one poller.
 * Open builds the sockets and publishes them together; Receive then alternates between reading
 * whatever is pending and sleeping in the poller, while Send picks the socket by the destination's
 * family. The flags and sockets are guarded by a shared mutex that is never held during the sleep,
 * so Close can take it while a receiver waits.
 */
#include "proxyengine/wireguard/bind.h"

#include <array>

#include "proxyengine/lifetime/connection.h"

namespace quilo::wireguard {

namespace {

// Receive does not look at these keys: after a wake it simply tries both sockets again.
constexpr uint64_t kKeyV4 = 4;
constexpr uint64_t kKeyV6 = 6;

}  // namespace

std::unique_ptr<StandardBind> StandardBind::Create() {
  return std::unique_ptr<StandardBind>(new StandardBind());
}

base::Error StandardBind::Open(uint16_t port) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrBindClosed;
  if (opened_) return base::Error::New("wireguard bind is already open");
  auto poller = socket::Poller::Create();
  if (!poller) return poller.error();

  // The IPv4 socket first: with port 0 its port is the one the IPv6 socket takes too.
  base::Error v4_err;
  auto v4 = socket::UdpSocket::Bind(base::IpAddress::V4({0, 0, 0, 0}), port);
  if (v4) {
    // If the system picks 40000 for IPv4, IPv6 is asked for 40000 as well; should that be taken
    // there, the bind goes on with IPv4 alone.
    if (port == 0) port = v4->LocalPort();
    v4_.emplace(std::move(*v4));
  } else {
    v4_err = v4.error();
  }
  base::Error v6_err;
  // Without v6_only the IPv6 wildcard socket would claim the IPv4 side of the port too and collide
  // with the socket above.
  auto v6 = socket::UdpSocket::Bind(base::IpAddress::V6({}), port, {.v6_only = true});
  if (v6) {
    // The port can still be 0 here only when the IPv4 bind failed.
    if (port == 0) port = v6->LocalPort();
    v6_.emplace(std::move(*v6));
  } else {
    v6_err = v6.error();
  }
  if (!v4_ && !v6_) return base::Wrap(base::Join({v4_err, v6_err}), "wireguard bind: %w");

  for (auto* s : {&v4_, &v6_}) {
    if (!*s) continue;
    if (mark_ != 0) {
      if (base::Error err = (*s)->SetMark(mark_)) {
        // Both sockets go, so a failed Open leaves nothing behind and may be tried again.
        v4_.reset();
        v6_.reset();
        return base::Wrap(err, "wireguard bind: %w");
      }
    }
    if (base::Error err = poller->Add((*s)->handle(), s == &v4_ ? kKeyV4 : kKeyV6)) {
      v4_.reset();
      v6_.reset();
      return base::Wrap(err, "wireguard bind: %w");
    }
  }
  poller_ = std::move(*poller);
  port_ = port;
  opened_ = true;
  return {};
}

uint16_t StandardBind::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

// Before Open there are no sockets to mark, and the value is only kept for Open to apply.
base::Error StandardBind::SetMark(uint32_t mark) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrBindClosed;
  for (auto* s : {&v4_, &v6_}) {
    if (!*s) continue;
    if (base::Error err = (*s)->SetMark(mark)) return err;
  }
  mark_ = mark;
  return {};
}

base::Result<std::optional<Datagram>> StandardBind::tryReceive(std::span<uint8_t> buf) {
  std::shared_lock lock(mu_);
  if (closed_) return base::Fail(ErrBindClosed);
  if (!opened_) return base::Fail(ErrBindNotOpen);
  std::array<socket::UdpSocket*, 2> order{v4_ ? &*v4_ : nullptr, v6_ ? &*v6_ : nullptr};
  if (prefer_v6_) std::swap(order[0], order[1]);
  // The flag changes under a shared lock, so it relies on Receive having one caller at a time.
  prefer_v6_ = !prefer_v6_;
  for (socket::UdpSocket* s : order) {
    if (s == nullptr) continue;
    auto got = s->RecvFrom(buf);
    // A failed receive (an ICMP error queued on the socket) is not the end of the socket.
    if (!got || !*got) continue;
    return std::optional<Datagram>(Datagram{(*got)->first, (*got)->second});
  }
  // An empty optional is no error: it tells Receive that nothing was pending and it should wait.
  return std::optional<Datagram>();
}

base::Result<Datagram> StandardBind::Receive(std::span<uint8_t> buf) {
  std::array<socket::Poller::Ready, 2> ready;
  for (;;) {
    auto got = tryReceive(buf);
    if (!got) return base::Fail(got.error());
    if (*got) return **got;
    // Close stops the poller before it takes the lock, so this wait cannot miss it.
    auto n = poller_.Wait(ready, std::chrono::milliseconds(-1));
    if (!n) {
      if (base::Is(n.error(), socket::ErrStopped)) return base::Fail(ErrBindClosed);
      return base::Fail(n.error());
    }
  }
}

base::Error StandardBind::Send(const socket::Address& to, std::span<const uint8_t> datagram) {
  std::shared_lock lock(mu_);
  if (closed_) return ErrBindClosed;
  if (!opened_) return ErrBindNotOpen;
  const base::IpAddress ip = to.ip.Unmap();
  auto& s = ip.IsV4() ? v4_ : v6_;
  if (!s) return base::Error::New("wireguard bind has no socket for " + ip.String());
  return s->SendTo({ip, to.port}, datagram);
}

base::Error StandardBind::Close() {
  return close_.Do([&]() -> base::Error {
    {
      std::unique_lock lock(mu_);
      // Taking the lock exclusively waits out calls that are using a socket; later ones see the
      // flag before they touch one. It must be set before the stop, so that a woken Receive that
      // tries again finds the bind closed.
      closed_ = true;
    }
    // A receive between its socket reads and its wait sees the stop at once.
    poller_.Stop();
    std::unique_lock lock(mu_);
    v4_.reset();
    v6_.reset();
    return {};
  });
}

base::Result<int> StandardBind::PeekLookAtSocketFd4() {
  std::shared_lock lock(mu_);
  // closed_ is tested as well because the sockets outlive it briefly, until Close resets them.
  if (closed_ || !v4_) return base::Fail(lifetime::ErrConnectionClosed);
  return v4_->handle();
}

base::Result<int> StandardBind::PeekLookAtSocketFd6() {
  std::shared_lock lock(mu_);
  if (closed_ || !v6_) return base::Fail(lifetime::ErrConnectionClosed);
  return v6_->handle();
}

}  // namespace quilo::wireguard
