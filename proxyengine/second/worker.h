// The inbound TCP worker: it opens its inbound's listener and, for every connection the listener
// hands over, runs the inbound proxy's Process in a task of its own.
//
// A worker is single-use: Start runs once (ErrWorkerSingleUse after a start or a close). Its one
// run owns the listener, every handed-over connection (as a close-once connection) and every
// connection task. Close seals the worker, retires the run (cancels its context, so every
// connection's context ends), closes the listener, every live connection and the inbound proxy,
// waits for the listener's tasks and for every connection task without a time limit, and returns
// the joined errors: the listener's close, the proxy's close, the listener's close-and-wait (or
// ErrWorkerListenerProducerIncomplete when it has none), the first failed connection close and the
// first work failure (a failed start, a contained abnormal end, a cleanup failure the proxy
// reported). Every Close returns the first one's result; when it returns, no task of the worker
// runs any more. A connection handed over after the run retired is closed at once, unprocessed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/second/listener.h"

namespace quilo::second {

inline const base::Error ErrWorkerSingleUse = base::Error::New("TCP worker is single-use");
// A start, a connection task or a close step ended abnormally (threw).
inline const base::Error ErrWorkerLifetimeIncomplete =
    base::Error::New("TCP worker lifetime incomplete");
// The run's listener offers no close-and-wait, so its tasks could not be waited for.
inline const base::Error ErrWorkerListenerProducerIncomplete =
    base::Error::New("TCP worker listener producer incomplete");

// What a worker runs for each connection (for the SOCKS inbound: the handshake, then the flow
// through the dispatcher).
class InboundProxy {
 public:
  virtual ~InboundProxy() = default;
  // Serves one handed-over connection until its flow ends or ctx ends. The connection and ctx
  // stay the worker's: Process neither closes the one nor ends the other. The flow's error; a
  // cleanup failure inside it (lifetime::CleanupCause) becomes part of the worker's close result.
  virtual base::Error Process(const base::Context& ctx, lifetime::Connection& conn) = 0;
  // True when the proxy has a close of its own, which the worker's close calls.
  virtual bool OffersClose() const { return false; }
  virtual base::Error Close() { return {}; }
};

class TcpWorker {
 public:
  // Hands one connection to the run that made the listener; returns without waiting for its
  // work.
  using AddConn = std::function<void(std::shared_ptr<lifetime::Connection>)>;
  // Makes the run's listener with the run's context; the listener hands its connections to
  // add_conn, possibly before this has returned. The listen error.
  using ListenFn = std::function<base::Result<std::unique_ptr<ConnectionHub>>(
      const base::Context& ctx, AddConn add_conn)>;

  // proxy must outlive the worker's close. The run's context is a child of ctx.
  TcpWorker(ListenFn listen, InboundProxy& proxy, base::Context ctx = base::Context::Background());
  // Close.
  ~TcpWorker();
  TcpWorker(const TcpWorker&) = delete;
  TcpWorker& operator=(const TcpWorker&) = delete;

  // Opens the listener and starts serving. ErrWorkerSingleUse after a start or a close; the
  // listen error unchanged (the run is retired then, and Close reports the error again).
  base::Error Start();
  // See the header's opening. Empty for a worker never started (which is sealed then).
  base::Error Close();

  // A ListenFn for a TCP listener on address:port, or on listener when one was handed over.
  static ListenFn TcpListen(const base::IpAddress& address, uint16_t port,
                            std::optional<socket::Listener> listener, base::Clock* clock = nullptr);

 private:
  struct Run;
  static void accept(const std::shared_ptr<Run>& run, InboundProxy& proxy,
                     std::shared_ptr<lifetime::Connection> conn);
  static void connectionTask(const std::shared_ptr<Run>& run, InboundProxy& proxy,
                             const std::shared_ptr<lifetime::CloseOnceConnection>& conn,
                             const base::WithCancelResult& conn_ctx);
  base::Error closeRun(Run& run);

  const ListenFn listen_;
  InboundProxy& proxy_;
  const base::Context ctx_;
  std::mutex admission_;  // guards run_ and sealed_
  std::shared_ptr<Run> run_;
  bool sealed_ = false;
};

}  // namespace quilo::second
