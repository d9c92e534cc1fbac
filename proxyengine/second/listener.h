// The second engine's TCP listener: one listening socket, an accept loop task, and one short
// hand-off task per accepted socket that applies the optional security layer and then hands the
// connection to its receiver (the inbound worker).
//
// Ownership: every accepted socket is the listener's from its accept until its hand-off, and the
// receiver's from then on; never both, never neither. Close retires the listener (no socket is
// admitted or handed over from then on), closes the listening socket and every socket not yet
// handed over, and does not wait. CloseAndWait closes and then waits, without a time limit, for
// the accept loop and every hand-off task, so that when it returns no task of the listener can
// still hand over a connection; it returns the listening socket's close error joined with every
// failed socket close and every contained abnormal end (ErrListenerLifetimeIncomplete). Both run
// once; every caller gets the stored result.
//
// Accept failures are judged by their errno: EBADF or EINVAL (the socket no longer listens) end
// the loop; EMFILE or ENFILE pause it for 500 ms; any other failure backs off from 5 ms, doubling
// to 500 ms, until an accept succeeds. Close cuts every pause short. Accept failures are never
// part of the close result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/netaddr.h"
#include "base/once.h"
#include "base/task_group.h"
#include "platform/socket/socket.h"
#include "proxyengine/lifetime/connection.h"

namespace quilo::second {

// An accept loop, a hand-off task or a close of the listening socket ended abnormally (threw).
inline const base::Error ErrListenerLifetimeIncomplete =
    base::Error::New("TCP listener lifetime incomplete");

// The pause after EMFILE or ENFILE, and the range of the back-off after any other failure.
inline constexpr std::chrono::milliseconds kAcceptPause{500};
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffLast{500};

// Where a listener takes its connections from: a listening socket (SocketSource).
class AcceptSource {
 public:
  virtual ~AcceptSource() = default;
  // The next connection, blocking until one comes. A failure carries the system's errno
  // (base::ErrnoOf), which decides what the accept loop does.
  virtual base::Result<std::shared_ptr<lifetime::Connection>> Accept() = 0;
  // Stops listening and makes a blocked and every later Accept fail with EINVAL; the descriptor
  // itself goes with the object, so that its number is not reused while Accept may run. The
  // close's error. Called once, by the listener's close.
  virtual base::Error Close() = 0;
};

// A listening socket (already listening) as an accept source; its connections are
// TcpConnections.
std::unique_ptr<AcceptSource> SocketSource(socket::Listener listener);

// The listener interface an inbound worker holds: the TCP listener, or another source of
// handed-over connections.
class ConnectionHub {
 public:
  virtual ~ConnectionHub() = default;
  // Retires the hub and closes what it still owns, without waiting; every call returns the
  // first one's result.
  virtual base::Error Close() = 0;
  // True when CloseAndWait waits for every task that could still hand over a connection.
  virtual bool OffersCloseAndWait() const { return true; }
  // Close, then waits for the hub's tasks; every call returns the first one's result. Only
  // when OffersCloseAndWait.
  virtual base::Error CloseAndWait() = 0;
};

class TcpListener final : public ConnectionHub {
 public:
  struct Options {
    // Receives each handed-over connection, in the hand-off task; it owns the connection from
    // then on. Required.
    std::function<void(std::shared_ptr<lifetime::Connection>)> add_conn;
    // The listener's security layer (a TLS or Reality server side), run in the hand-off task on
    // the accepted socket: the connection to hand over, or an error that ends the socket without
    // a hand-off. ctx is the listener's. None: the socket is handed over as accepted.
    std::function<base::Result<std::shared_ptr<lifetime::Connection>>(
        const base::Context& ctx, std::shared_ptr<lifetime::Connection> conn)>
        security;
    base::Clock* clock = nullptr;  // for the accept pauses; null: the real clock
  };

  // Listens on address:port and starts the accept loop. The listen error before any task runs.
  static base::Result<std::unique_ptr<TcpListener>> Listen(const base::Context& ctx,
                                                           const base::IpAddress& address,
                                                           uint16_t port, Options options);
  // Serves on a source that already listens (a handed-over listening socket): starts the accept
  // loop on it. ErrListenerLifetimeIncomplete (the source closed) when no task could start.
  static base::Result<std::unique_ptr<TcpListener>> Serve(const base::Context& ctx,
                                                          std::unique_ptr<AcceptSource> source,
                                                          Options options);
  // CloseAndWait.
  ~TcpListener() override;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  base::Error Close() override;
  base::Error CloseAndWait() override;

 private:
  struct AcceptedSocket;
  using SocketRef = std::shared_ptr<AcceptedSocket>;

  TcpListener(const base::Context& ctx, std::unique_ptr<AcceptSource> source, Options options);
  bool startLoop();
  void acceptLoop();
  // What the loop does after a failed accept: false to end it.
  bool afterAcceptFailure(const base::Error& err, std::chrono::milliseconds& backoff);
  void handOff(const SocketRef& socket);
  void record(const base::Error& err);
  void closeSocket(const SocketRef& socket);
  bool isRetired();
  bool admit(const SocketRef& socket);
  bool transfer(const SocketRef& socket);
  void finishDispatch(const SocketRef& socket);
  base::Error closeStep();

  const base::Context ctx_;
  std::unique_ptr<AcceptSource> source_;
  const Options options_;
  base::Clock& clock_;
  // Ends at the first close: wakes the accept loop out of a pause.
  const base::WithCancelResult stop_;
  base::Event accept_done_;  // the accept loop has ended, on every way out
  base::TaskGroup tasks_;    // the accept loop and the hand-off tasks

  // Guards retired_, pending_, dispatch_ and work_err_. Never held while a socket or the
  // listening socket is closed, while add_conn runs, or while waiting.
  std::mutex mu_;
  std::condition_variable dispatch_zero_;
  bool retired_ = false;
  std::set<SocketRef> pending_;  // admitted, not yet handed over
  size_t dispatch_ = 0;          // admitted sockets whose hand-off task has not ended
  base::Error work_err_;         // failed socket closes and contained abnormal ends, in order

  base::Once<base::Error> close_{ErrListenerLifetimeIncomplete};
  base::Once<base::Error> final_{ErrListenerLifetimeIncomplete};
};

}  // namespace quilo::second
