#include "proxyengine/second/worker.h"

#include <vector>

#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {
namespace {

// A close step that throws is contained and reported as the worker's incomplete lifetime.
template <class F>
base::Error closeResource(F&& close) {
  try {
    return close();
  } catch (...) {
    return ErrWorkerLifetimeIncomplete;
  }
}

// A connection close; one that was closed before counts as closed.
base::Error closeConnection(lifetime::Connection& conn) {
  base::Error err = closeResource([&] { return conn.Close(); });
  return base::Is(err, lifetime::ErrConnectionClosed) ? base::Error() : err;
}

}  // namespace

// The worker's one run.
struct TcpWorker::Run {
  explicit Run(const base::Context& parent) : life(base::WithCancel(parent)) {}

  // Retired from now on: no connection is processed; every context of the run ends.
  void requestRetirement() {
    {
      std::lock_guard lock(mu);
      retired = true;
    }
    life.cancel();
  }
  void recordWork(const base::Error& err) {
    std::lock_guard lock(mu);
    if (err && !work_error) work_error = err;
  }
  void recordConnection(const base::Error& err) {
    std::lock_guard lock(mu);
    if (err && !first_connection_error) first_connection_error = err;
  }
  // The way out of a connection's task (or of one whose task never started).
  void endConnection(const std::shared_ptr<lifetime::CloseOnceConnection>& conn,
                     const base::CancelFunc& cancel) {
    cancel();
    recordConnection(closeConnection(*conn));
    std::lock_guard lock(mu);
    active.erase(conn);
    if (--callbacks == 0) callbacks_zero.notify_all();
  }

  const base::WithCancelResult life;   // the run's context: parent of the listener's and each
                                       // connection's
  base::Event allocation_done;         // the start has finished, successfully or not
  std::unique_ptr<ConnectionHub> hub;  // written before allocation_done, read after it
  base::TaskGroup tasks;               // the connection tasks

  // Guards everything below. Never held while a connection, the listener or the proxy is
  // closed, while Process runs, or while waiting.
  std::mutex mu;
  std::condition_variable callbacks_zero;
  bool retired = false;
  size_t callbacks = 0;  // connection tasks that have not ended
  std::map<std::shared_ptr<lifetime::CloseOnceConnection>, base::CancelFunc> active;
  base::Error first_connection_error;
  base::Error work_error;

  base::Once<base::Error> close{ErrWorkerLifetimeIncomplete};
};

TcpWorker::TcpWorker(ListenFn listen, InboundProxy& proxy, base::Context ctx)
    : listen_(std::move(listen)), proxy_(proxy), ctx_(std::move(ctx)) {}

TcpWorker::~TcpWorker() { Close(); }

base::Error TcpWorker::Start() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(admission_);
    if (sealed_ || run_) return ErrWorkerSingleUse;
    run_ = run = std::make_shared<Run>(ctx_);
  }
  base::Error result;
  try {
    // The listener holds this; a weak reference keeps it from holding the run in a cycle.
    InboundProxy& proxy = proxy_;
    auto hub = listen_(run->life.ctx, [weak = std::weak_ptr<Run>(run),
                                       &proxy](std::shared_ptr<lifetime::Connection> conn) {
      accept(weak.lock(), proxy, std::move(conn));
    });
    if (hub) {
      run->hub = std::move(*hub);
    } else {
      result = hub.error();
    }
  } catch (...) {
    result = ErrWorkerLifetimeIncomplete;
  }
  if (result) {
    run->recordWork(result);
    run->requestRetirement();
  }
  run->allocation_done.Set();
  return result;
}

void TcpWorker::accept(const std::shared_ptr<Run>& run, InboundProxy& proxy,
                       std::shared_ptr<lifetime::Connection> conn) {
  std::shared_ptr<lifetime::CloseOnceConnection> once =
      lifetime::NewCloseOnceConnection(std::move(conn));
  if (!once) return;
  if (!run) {  // the worker is gone
    closeConnection(*once);
    return;
  }
  base::WithCancelResult conn_ctx;
  {
    std::unique_lock lock(run->mu);
    if (run->retired) {
      lock.unlock();
      run->recordConnection(closeConnection(*once));
      return;
    }
    conn_ctx = base::WithCancel(run->life.ctx);
    run->active.emplace(once, conn_ctx.cancel);
    ++run->callbacks;
  }
  if (!run->tasks.Go(
          [run, &proxy, once, conn_ctx] { connectionTask(run, proxy, once, conn_ctx); })) {
    run->endConnection(once, conn_ctx.cancel);  // no thread for it: closed unprocessed
  }
}

void TcpWorker::connectionTask(const std::shared_ptr<Run>& run, InboundProxy& proxy,
                               const std::shared_ptr<lifetime::CloseOnceConnection>& conn,
                               const base::WithCancelResult& conn_ctx) {
  try {
    // A connection may come before the listener's creation has returned.
    run->allocation_done.Wait(base::Context::Background());
    bool retired;
    {
      std::lock_guard lock(run->mu);
      retired = run->retired;
    }
    if (!retired) {
      base::Error err = proxy.Process(conn_ctx.ctx, *conn);
      run->recordWork(lifetime::CleanupCause(err));
    }
  } catch (...) {
    run->recordWork(ErrWorkerLifetimeIncomplete);
  }
  run->endConnection(conn, conn_ctx.cancel);
}

base::Error TcpWorker::Close() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(admission_);
    sealed_ = true;
    run = run_;
  }
  if (!run) return {};
  run->requestRetirement();
  return run->close.Do([&] { return closeRun(*run); });
}

base::Error TcpWorker::closeRun(Run& run) {
  run.allocation_done.Wait(base::Context::Background());
  base::Error listener_err, proxy_err, producer_err;
  if (run.hub) listener_err = closeResource([&] { return run.hub->Close(); });
  std::vector<std::shared_ptr<lifetime::CloseOnceConnection>> snapshot;
  {
    std::lock_guard lock(run.mu);
    for (const auto& [conn, cancel] : run.active) snapshot.push_back(conn);
  }
  for (const auto& conn : snapshot) run.recordConnection(closeConnection(*conn));
  if (proxy_.OffersClose()) proxy_err = closeResource([&] { return proxy_.Close(); });
  if (run.hub) {
    if (run.hub->OffersCloseAndWait()) {
      producer_err = closeResource([&] { return run.hub->CloseAndWait(); });
      run.hub.reset();  // nothing of it runs any more: its socket goes now
    } else {
      producer_err = ErrWorkerListenerProducerIncomplete;
    }
  }
  {
    std::unique_lock lock(run.mu);
    run.callbacks_zero.wait(lock, [&] { return run.callbacks == 0; });
  }
  run.tasks.Wait();  // joins the connection tasks' threads
  std::lock_guard lock(run.mu);
  return base::Join(
      {listener_err, proxy_err, producer_err, run.first_connection_error, run.work_error});
}

TcpWorker::ListenFn TcpWorker::TcpListen(const base::IpAddress& address, uint16_t port,
                                         std::optional<socket::Listener> listener,
                                         base::Clock* clock) {
  auto handed = std::make_shared<std::optional<socket::Listener>>(std::move(listener));
  return [address, port, handed, clock](
             const base::Context& ctx,
             AddConn add_conn) -> base::Result<std::unique_ptr<ConnectionHub>> {
    TcpListener::Options options;
    options.add_conn = std::move(add_conn);
    options.clock = clock;
    auto l = *handed ? TcpListener::Serve(ctx, SocketSource(std::move(**handed)), options)
                     : TcpListener::Listen(ctx, address, port, options);
    handed->reset();
    if (!l) return base::Fail(l.error());
    return std::unique_ptr<ConnectionHub>(std::move(*l));
  };
}

}  // namespace quilo::second
