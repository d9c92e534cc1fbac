/*
 * Binds one UDP socket to a fixed address and pairs it with a poller that Receive sleeps on. Open,
 * SetMark and Close change the state under the exclusive lock, while Send and Receive use the
 * socket under the shared one. Close is final: a closed bind cannot be opened again.
 */
#include "testing/wgpeer/host_bind.h"

#include <array>
#include <chrono>

namespace quilo::wgpeer {

std::unique_ptr<HostBind> HostBind::Create(const base::IpAddress& address) {
  return std::unique_ptr<HostBind>(new HostBind(address));
}

base::Error HostBind::Open(uint16_t port) {
  std::unique_lock lock(mu_);
  if (closed_) return wireguard::ErrBindClosed;
  if (socket_) return base::Error::New("peer bind is already open");
  auto poller = socket::Poller::Create();
  if (!poller) return poller.error();
  auto s = socket::UdpSocket::Bind(address_, port, {.v6_only = address_.IsV6()});
  if (!s) return base::Wrap(s.error(), "peer bind on " + address_.String() + ": %w");
  // A mark given before Open was only stored, so it is put on the new socket here.
  if (mark_ != 0) {
    if (base::Error err = s->SetMark(mark_)) return err;
  }
  if (base::Error err = poller->Add(s->handle(), 0)) return err;
  // The members change only after every step has succeeded, so a failed Open leaves the bind
  // unopened. LocalPort gives the real port when 0 was asked for.
  port_ = s->LocalPort();
  socket_.emplace(std::move(*s));
  poller_ = std::move(*poller);
  return {};
}

uint16_t HostBind::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

base::Error HostBind::SetMark(uint32_t mark) {
  std::unique_lock lock(mu_);
  if (closed_) return wireguard::ErrBindClosed;
  if (socket_) {
    if (base::Error err = socket_->SetMark(mark)) return err;
  }
  mark_ = mark;
  return {};
}

base::Result<wireguard::Datagram> HostBind::Receive(std::span<uint8_t> buf) {
  std::array<socket::Poller::Ready, 1> ready;
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (closed_) return base::Fail(wireguard::ErrBindClosed);
      if (!socket_) return base::Fail(wireguard::ErrBindNotOpen);
      auto got = socket_->RecvFrom(buf);
      // A failed receive (a queued ICMP error) is not the end of the socket.
      if (got && *got) return wireguard::Datagram{(*got)->first, (*got)->second};
    }
    // Waits with the lock released; holding it here would keep Close from ever taking it
    // exclusively.
    auto n = poller_.Wait(ready, std::chrono::milliseconds(-1));
    if (!n) {
      if (base::Is(n.error(), socket::ErrStopped)) return base::Fail(wireguard::ErrBindClosed);
      return base::Fail(n.error());
    }
  }
}

base::Error HostBind::Send(const socket::Address& to, std::span<const uint8_t> datagram) {
  std::shared_lock lock(mu_);
  if (closed_) return wireguard::ErrBindClosed;
  if (!socket_) return wireguard::ErrBindNotOpen;
  const base::IpAddress ip = to.ip.Unmap();
  if (ip.IsV4() != address_.IsV4()) {
    return base::Error::New("peer bind on " + address_.String() + " cannot reach " + ip.String());
  }
  return socket_->SendTo({ip, to.port}, datagram);
}

base::Error HostBind::Close() {
  return close_.Do([&]() -> base::Error {
    {
      std::unique_lock lock(mu_);
      // Set before the poller stops, so a Receive that comes round its loop again sees it. The
      // second exclusive lock then waits for calls still using the socket before it is destroyed.
      closed_ = true;
    }
    poller_.Stop();
    std::unique_lock lock(mu_);
    socket_.reset();
    return {};
  });
}

}  // namespace quilo::wgpeer
