// The companion's network lifetime: the multiplexer never opens a socket by itself, it asks the
// protected network, and every socket that comes back is owned here, counted while a read or
// write is in progress, and closed by the lifetime when the companion closes.
//
// Failures: a dial after retirement, or one that completes after it, gives
// lifetime::ErrConnectionClosed (a socket that arrives late is closed at once); a read or write
// on a socket whose close has begun gives zero bytes and ErrConnectionClosed without touching the
// socket. Every close result other than success or "already closed" is recorded, joined, as the
// lifetime's result; a socket whose close failed stays in the lifetime's set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/once.h"
#include "base/resolver.h"
#include "proxyengine/lifetime/connection.h"
#include "service/enginelifetime/kit.h"

namespace quilo::mieru {

class NetworkLifetime;

// One owned socket: reads and writes enter and leave, the close runs once and waits for the ones
// in progress.
class SocketLifetime {
 public:
  SocketLifetime(std::weak_ptr<NetworkLifetime> owner, std::function<base::Error()> close_native)
      : owner_(std::move(owner)), close_native_(std::move(close_native)) {}

  // Lets one read or write in; false once the close has begun.
  bool Enter();
  void Leave();
  // Marks the socket closed, closes the real socket, records the result with the owner, waits
  // for reads and writes in progress and, unless the close failed, leaves the owner's set. Runs
  // once; every caller gets the stored result.
  base::Error Close();

 private:
  std::weak_ptr<NetworkLifetime> owner_;
  std::function<base::Error()> close_native_;
  std::mutex mu_;  // taken before, never together with, the owner's
  std::condition_variable idle_;
  bool closed_ = false;  // guarded by mu_
  size_t io_ = 0;        // guarded by mu_
  base::Once<base::Error> once_{lifetime::ErrConnectionCloseIncomplete};
};

// A stream socket the lifetime owns. Reads and writes go through the socket's lifetime; the
// socket underneath is not handed out, so nothing bypasses it.
class OwnedConn final : public lifetime::Connection {
 public:
  OwnedConn(std::unique_ptr<lifetime::Connection> conn, std::shared_ptr<SocketLifetime> life)
      : conn_(std::move(conn)), life_(std::move(life)) {}
  ~OwnedConn() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  void CloseWrite() override { conn_->CloseWrite(); }
  void Abort() override { conn_->Abort(); }
  base::Error Close() override { return life_->Close(); }

 private:
  std::unique_ptr<lifetime::Connection> conn_;
  std::shared_ptr<SocketLifetime> life_;
};

// Opens a stream socket under the context it is given.
using OpenStreamFunc =
    std::function<base::Result<std::unique_ptr<lifetime::Connection>>(const base::Context&)>;

class NetworkLifetime : public std::enable_shared_from_this<NetworkLifetime> {
 public:
  static std::shared_ptr<NetworkLifetime> New();
  NetworkLifetime(const NetworkLifetime&) = delete;
  NetworkLifetime& operator=(const NetworkLifetime&) = delete;

  // Runs open under a context that also ends when the lifetime closes, and owns the socket it
  // gives. ErrConnectionClosed when the lifetime has retired before or while open ran.
  base::Result<std::shared_ptr<lifetime::Connection>> Dial(const base::Context& ctx,
                                                           const OpenStreamFunc& open);
  // Owns conn; null (conn closed at once) once the lifetime has retired.
  std::shared_ptr<OwnedConn> OwnConn(std::unique_ptr<lifetime::Connection> conn);
  // Registers a socket by its close; taken is false (nothing closed yet: the caller closes it)
  // once the lifetime has retired.
  std::shared_ptr<SocketLifetime> Own(std::function<base::Error()> close, bool& taken);

  // Joins err into the result; success and "already closed" (directly or as the cause of a
  // wrapped error) are ignored.
  void Record(const base::Error& err);
  // The joined errors recorded so far; empty while there is none.
  base::Error Result() const;

  // Retires (no socket is taken on afterwards), cancels every dial in flight, closes every owned
  // socket and waits without a time limit for the dials in flight.
  void CloseAndWait();

  // Sockets owned and not yet closed successfully, and dials in flight.
  size_t LiveSockets() const;
  size_t DialsInFlight() const;

 private:
  friend class SocketLifetime;
  NetworkLifetime();
  void forget(const SocketLifetime* socket);

  base::WithCancelResult life_;
  mutable std::mutex mu_;  // held only for these short updates, never across a dial or a close
  std::condition_variable drained_;
  bool retired_ = false;                                 // guarded by mu_
  size_t factories_ = 0;                                 // guarded by mu_
  std::set<std::shared_ptr<SocketLifetime>> resources_;  // guarded by mu_
  base::Error err_;                                      // guarded by mu_
};

// True for a close result that counts as success: empty, or "already closed" directly or as the
// cause of a wrapped error.
bool CloseSucceeded(const base::Error& err);

// Opens a TCP connection to ip:port under ctx, calling hook (when it is not empty) on the new
// socket before it connects.
using RawDialFunc = std::function<base::Result<std::unique_ptr<lifetime::Connection>>(
    const base::Context& ctx, const base::IpAddress& ip, uint16_t port,
    const base::SocketHook& hook)>;

// The dialer handed to the multiplexer: every socket is pinned by the protector installed at the
// time of the dial (or refused: ErrSocketNotProtected), made within 10 s, and owned by the
// network lifetime.
class ProtectedNetwork {
 public:
  static constexpr std::chrono::seconds kDialTimeout{10};

  ProtectedNetwork(std::shared_ptr<NetworkLifetime> network,
                   const enginelifetime::ProtectorHolder& protector, RawDialFunc dial,
                   base::Clock& clock)
      : network_(std::move(network)),
        protector_(protector),
        dial_(std::move(dial)),
        clock_(clock) {}

  base::Result<std::shared_ptr<lifetime::Connection>> DialContext(const base::Context& ctx,
                                                                  const base::IpAddress& ip,
                                                                  uint16_t port) const;

 private:
  std::shared_ptr<NetworkLifetime> network_;
  const enginelifetime::ProtectorHolder& protector_;
  RawDialFunc dial_;
  base::Clock& clock_;
};

}  // namespace quilo::mieru
