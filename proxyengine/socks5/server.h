// The SOCKS5 server side: one client's handshake under a deadline, and a server that serves
// CONNECT on a listening socket it is handed, for the companions' loopback proxies and tests.
//
// Only "no authentication" is offered. Malformed greetings and requests end the connection
// without a SOCKS error reply; a greeting that offers no acceptable method gets 05 FF and is
// closed. A handshake that does not finish within its deadline ends the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/frames.h"
#include "base/once.h"
#include "base/task_group.h"
#include "platform/socket/socket.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::socks5 {

inline const base::Error ErrHandshakeTimeout = base::Error::New("SOCKS handshake timed out");
inline const base::Error ErrReplyFailed = base::Error::New("SOCKS reply could not be written");
inline const base::Error ErrServerCleanupIncomplete =
    base::Error::New("SOCKS5 server cleanup incomplete");
// Serve was given no listening socket or no connect callback.
inline const base::Error ErrServeRefused = base::Error::New("SOCKS5 server cannot serve");

// Greeting, method reply and request of one client, read from in and answered on out. The parse
// errors of protocol.h; ErrNoAcceptableMethod after 05 FF was written; ErrReplyFailed when the
// method reply could not be written.
base::Result<Request> ServerHandshake(base::ByteReader& in, base::ByteWriter& out);

// ServerHandshake on a connection, which is aborted when timeout (measured on clock) passes
// first or ctx ends first: ErrHandshakeTimeout, or the error of the read that the abort broke
// when ctx ended. A timeout of zero or less means none.
base::Result<Request> ServerHandshake(socket::Conn& conn, const base::Context& ctx,
                                      base::Clock& clock, std::chrono::nanoseconds timeout);
// The same on any connection: io reads and writes it, abort makes its blocked and later reads
// and writes fail (from another thread).
base::Result<Request> ServerHandshake(base::ByteStream& io, std::function<void()> abort,
                                      const base::Context& ctx, base::Clock& clock,
                                      std::chrono::nanoseconds timeout);

// All of data on conn (a base::ByteWriter loop); ErrReplyFailed when it fails.
base::Error WriteAll(socket::Conn& conn, std::string_view data);

struct ServeOptions {
  // Opens the upstream connection of a CONNECT to target; ctx ends when the server closes. An
  // error answers the client with "connection refused" (05 05).
  std::function<base::Result<socket::Conn>(const base::Context& ctx, const Address& target)>
      connect;
  // Limit of each client's greeting and request; zero or less: none.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  base::Clock* clock = nullptr;  // null: the real clock
};

// Serves SOCKS5 CONNECT on a listener it owns: every accepted client gets its own task, which
// runs the handshake, opens the upstream through the connect callback and copies both ways,
// passing each direction's end on as a half-close, until both ended or either failed. Other
// commands (BIND, UDP ASSOCIATE) are answered "command not supported" (05 07).
class Server {
 public:
  // Starts serving on listener, which is already listening: whoever reserved the port keeps it
  // to the end, with no gap in which another process could take it. ErrServeRefused without a
  // valid listener or a connect callback; the listener is closed when Serve fails.
  static base::Result<std::unique_ptr<Server>> Serve(socket::Listener listener,
                                                     ServeOptions options);
  ~Server();  // CloseAndWait
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listener's port.
  uint16_t port() const { return port_; }
  // Stops accepting, aborts every client and upstream connection, waits for every task and
  // closes the listener. Runs once; every caller gets the stored result: empty, or the joined
  // errors of tasks that ended abnormally (ErrServerCleanupIncomplete until it has finished).
  base::Error CloseAndWait();

 private:
  Server(socket::Listener listener, ServeOptions options);
  void acceptLoop();
  void serveClient(socket::Conn client);
  void connectAndRelay(socket::Conn& client, const Address& target);
  void relay(socket::Conn& a, socket::Conn& b);

  socket::Listener listener_;
  const uint16_t port_;
  ServeOptions options_;
  base::Clock& clock_;
  // Ends at close: it aborts every connection registered with an after-hook on it, at once for
  // one registered later.
  base::WithCancelResult life_;
  base::TaskGroup tasks_;
  base::Once<base::Error> close_{ErrServerCleanupIncomplete};
};

}  // namespace quilo::socks5
