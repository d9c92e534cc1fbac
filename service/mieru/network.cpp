/*
 * Dials sockets for the multiplexer and keeps hold of them until they are closed. A dial starts in
 * ProtectedNetwork, which chooses the hook and the time limit, and runs inside
 * NetworkLifetime::Dial, which wraps the new connection in an OwnedConn. Its reads and writes are
 * counted by a SocketLifetime, whose Close reports to the NetworkLifetime and waits for that count
 * to reach zero. Retirement, the dial count and the socket set change under one mutex, so
 * CloseAndWait finds each dial or socket either refused or accounted for.
 */
#include "service/mieru/network.h"

#include "service/mieru/errors.h"

namespace quilo::mieru {

bool CloseSucceeded(const base::Error& err) {
  return !err || base::Is(err, lifetime::ErrConnectionClosed);
}

// The test and the increment share one lock with the closing flag, so a caller is either refused
// or counted before Close starts waiting. Leave must follow only a true result, as io_ is unsigned
// and would wrap below zero.
bool SocketLifetime::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++io_;
  return true;
}

void SocketLifetime::Leave() {
  std::lock_guard lock(mu_);
  if (--io_ == 0) idle_.notify_all();
}

base::Error SocketLifetime::Close() {
  return once_.Do([this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // The real close wakes reads and writes blocked inside it, so the wait below ends.
    base::Error err = close_native_();
    std::shared_ptr<NetworkLifetime> owner = owner_.lock();
    if (owner) owner->Record(err);
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return io_ == 0; });
    }
    // Erasing the set's entry drops a reference to this object while it is still running, so the
    // caller must hold its own, as OwnedConn and the snapshot in CloseAndWait do.
    if (owner && CloseSucceeded(err)) owner->forget(this);
    return err;
  });
}

base::Result<size_t> OwnedConn::Read(std::span<uint8_t> buf) {
  if (!life_->Enter()) return base::Fail(lifetime::ErrConnectionClosed);
  base::Result<size_t> n = conn_->Read(buf);
  life_->Leave();
  return n;
}

base::Error OwnedConn::Write(std::span<const uint8_t> data) {
  if (!life_->Enter()) return lifetime::ErrConnectionClosed;
  base::Error err = conn_->Write(data);
  life_->Leave();
  return err;
}

std::shared_ptr<NetworkLifetime> NetworkLifetime::New() {
  return std::shared_ptr<NetworkLifetime>(new NetworkLifetime());
}

NetworkLifetime::NetworkLifetime() : life_(base::WithCancel(base::Context::Background())) {}

base::Result<std::shared_ptr<lifetime::Connection>> NetworkLifetime::Dial(
    const base::Context& ctx, const OpenStreamFunc& open) {
  base::WithCancelResult derived = base::WithCancel(ctx);
  base::AfterHook hook;
  {
    std::lock_guard lock(mu_);
    if (retired_) return base::Fail(lifetime::ErrConnectionClosed);
    ++factories_;
  }
  hook = base::AfterFunc(life_.ctx, [cancel = derived.cancel] { cancel(); });
  auto leave = [&] {
    hook.StopAndWait();
    derived.cancel();
    std::lock_guard lock(mu_);
    if (--factories_ == 0) drained_.notify_all();
  };
  base::Result<std::unique_ptr<lifetime::Connection>> conn = open(derived.ctx);
  if (!conn || !*conn) {
    leave();
    if (!conn) return base::Fail(conn.error());
    return base::Fail(lifetime::ErrConnectionClosed);
  }
  // Ownership is settled before the dial count drops. CloseAndWait waits for that count, so a
  // socket that arrives after retirement has been closed by the time it returns.
  std::shared_ptr<OwnedConn> owned = OwnConn(std::move(*conn));
  leave();
  // Retired meanwhile: the socket has been closed already.
  if (!owned) return base::Fail(lifetime::ErrConnectionClosed);
  return std::shared_ptr<lifetime::Connection>(std::move(owned));
}

std::shared_ptr<SocketLifetime> NetworkLifetime::Own(std::function<base::Error()> close,
                                                     bool& taken) {
  auto socket = std::make_shared<SocketLifetime>(weak_from_this(), std::move(close));
  std::lock_guard lock(mu_);
  // Inserted even after retirement, so that a late socket whose close fails still shows in
  // LiveSockets.
  resources_.insert(socket);
  taken = !retired_;
  return socket;
}

std::shared_ptr<OwnedConn> NetworkLifetime::OwnConn(std::unique_ptr<lifetime::Connection> conn) {
  // The close function holds a bare pointer because OwnedConn takes the connection itself. Its
  // destructor runs Close while conn_ still exists, and later calls get the stored result without
  // touching the pointer.
  lifetime::Connection* raw = conn.get();
  bool taken = false;
  std::shared_ptr<SocketLifetime> life = Own([raw] { return raw->Close(); }, taken);
  auto owned = std::make_shared<OwnedConn>(std::move(conn), std::move(life));
  if (!taken) {
    (void)owned->Close();
    return nullptr;
  }
  return owned;
}

void NetworkLifetime::Record(const base::Error& err) {
  if (CloseSucceeded(err)) return;
  std::lock_guard lock(mu_);
  err_ = base::Join({err_, err});
}

base::Error NetworkLifetime::Result() const {
  std::lock_guard lock(mu_);
  return err_;
}

void NetworkLifetime::CloseAndWait() {
  std::set<std::shared_ptr<SocketLifetime>> snapshot;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    snapshot = resources_;
  }
  life_.cancel();
  // Runs on a copy and without mu_, since Close calls Record and forget, which lock mu_ and change
  // resources_.
  for (const std::shared_ptr<SocketLifetime>& socket : snapshot) (void)socket->Close();
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return factories_ == 0; });
}

size_t NetworkLifetime::LiveSockets() const {
  std::lock_guard lock(mu_);
  return resources_.size();
}

size_t NetworkLifetime::DialsInFlight() const {
  std::lock_guard lock(mu_);
  return factories_;
}

void NetworkLifetime::forget(const SocketLifetime* socket) {
  std::lock_guard lock(mu_);
  for (auto it = resources_.begin(); it != resources_.end(); ++it) {
    if (it->get() == socket) {
      resources_.erase(it);
      return;
    }
  }
}

base::Result<std::shared_ptr<lifetime::Connection>> ProtectedNetwork::DialContext(
    const base::Context& ctx, const base::IpAddress& ip, uint16_t port) const {
  // Fetched at each dial: the protector installed now decides.
  const enginelifetime::SocketProtector protector = protector_.Current();
  base::SocketHook hook;
  if (protector) {
    hook = [protector](int fd) -> base::Error {
      return protector(fd) ? base::Error() : ErrSocketNotProtected;
    };
  }
  return network_->Dial(ctx, [&](const base::Context& derived) {
    // Derived from the dial's context, so the caller's end, retirement or the 10 seconds stops the
    // dial, whichever comes first.
    base::WithCancelResult limit = base::WithTimeout(derived, clock_, kDialTimeout);
    auto conn = dial_(limit.ctx, ip, port, hook);
    limit.cancel();
    return conn;
  });
}

}  // namespace quilo::mieru
