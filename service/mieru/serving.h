// The local SOCKS5 server of the companion in its client role: every accepted client is served
// to the end over a stream (or a UDP association) of the client multiplexer, and everything the
// serving opened for it (the client connection, the stream or association, the association's
// UDP socket) is owned by a per-client lifetime, closed once, and its close result judged before
// the serving call returns.
//
// Failures: a serving error ends one client only (the texts of errors.h wrap their cause and
// nothing looks at them); a close that really failed (not "already closed") makes the cleanup
// error ErrClientSocketCleanup, which takes precedence in ServeConn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/socks5/protocol.h"
#include "service/amneziawg/platform.h"
#include "service/mieru/errors.h"
#include "service/mieru/platform.h"

namespace quilo::mieru {

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// Association datagrams are never cut: a buffer holds the largest one.
inline constexpr size_t kMaxDatagram = 65536;

// One entry of a client's lifetime: its close runs once and keeps the result.
class ClientOwnedConn {
 public:
  explicit ClientOwnedConn(std::function<base::Error()> close) : close_(std::move(close)) {}
  base::Error Close();
  // The stored close result; the "incomplete" value before the close ran.
  base::Error Stored() const { return once_.Peek(); }

 private:
  std::function<base::Error()> close_;
  base::Once<base::Error> once_{lifetime::ErrConnectionCloseIncomplete};
};

// Everything one client's serving owns, in the order it was taken. Entries are appended only by
// the serving task before any task that may call CloseAll starts, so the list needs no lock.
class ClientLifetime {
 public:
  std::shared_ptr<ClientOwnedConn> Append(std::function<base::Error()> close);
  // Closes every entry in list order, once; concurrent callers wait for the first.
  void CloseAll();
  // Empty, or a cleanup failure of this lifetime for the first entry whose close failed.
  base::Error CleanupError() const;

 private:
  std::vector<std::shared_ptr<ClientOwnedConn>> connections_;
  base::Once<bool> close_once_{false};
};

// The cleanup failure of one client: prints and matches as ErrClientSocketCleanup.
class ClientCleanupFailure : public base::ErrorDetail {
 public:
  explicit ClientCleanupFailure(const ClientLifetime* owner) : owner_(owner) {}
  std::string Text() const override { return ErrClientSocketCleanup.Text(); }
  const ClientLifetime* owner() const { return owner_; }

 private:
  const ClientLifetime* owner_;
};

struct ServingConfig {
  // The client multiplexer; the client role is on exactly when it is set.
  Multiplexer* mux = nullptr;
  // The server negotiates the method with the client itself (no authentication offered).
  bool local_negotiation = true;
  std::chrono::nanoseconds handshake_timeout = kHandshakeTimeout;
  // CONNECT is answered at once, before the server has seen it.
  bool no_wait = false;
  // The association's local UDP socket.
  std::function<base::Result<std::unique_ptr<amneziawg::PacketSocket>>()> listen_udp;
  base::Clock* clock = nullptr;  // null: the real clock
};

class SocksServer {
 public:
  explicit SocksServer(ServingConfig config);

  struct Served {
    base::Error serving;
    base::Error cleanup;
  };
  // Serves conn to the end and closes everything its serving opened; the serving error and the
  // cleanup error. Without the client role: ErrNotClientRole, nothing served, conn closed.
  Served ServeConnAndWait(std::shared_ptr<lifetime::Connection> conn);
  // ServeConnAndWait's cleanup error when there is one, else its serving error.
  base::Error ServeConn(std::shared_ptr<lifetime::Connection> conn);
  // The stop signal: requests in their handshake fail at once, new ones are refused.
  void Close() { life_.cancel(); }

 private:
  base::Error serveOwned(lifetime::Connection& c, ClientLifetime& owned);
  base::Error negotiate(lifetime::Connection& c);
  base::Result<std::string> readRequest(lifetime::Connection& c);
  base::Error connect(lifetime::Connection& c, const socks5::Request& request,
                      ClientLifetime& owned);
  base::Error associate(lifetime::Connection& c, ClientLifetime& owned);

  ServingConfig config_;
  base::Clock& clock_;
  base::WithCancelResult life_;
};

// The UDP association's reply: the server's bound address with the local socket's port. A bound
// address the local client could not use to reach the socket (anything but the unspecified
// address) is replaced by 127.0.0.1, where the socket listens.
std::string AssociationReply(const socks5::Address& bound, uint16_t local_port);

// Copies both ways until both directions ended (each end passed on as a half-close) or either
// failed (then both are aborted). The second direction runs on a task of its own.
void CopyBothWays(lifetime::Connection& a, lifetime::Connection& b);

// Relays datagrams between the local socket u and the association t until either direction
// ends, then runs stop (which must end the other direction too) and waits for it. The first
// local sender is the association's peer; a datagram from another sender ends the relay.
void CopyDatagrams(amneziawg::PacketSocket& u, mierumux::Association& t,
                   const std::function<void()>& stop);

}  // namespace quilo::mieru
