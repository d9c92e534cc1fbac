/*
 * Accepts connections in one loop task and passes each on from a task of its own. A socket's owner
 * is settled under mu_ by its place in pending_: admit puts it there, transfer takes it out just
 * before add_conn, and finishDispatch closes whatever is still there. Close sets retired_ in the
 * critical section that copies pending_, so a socket is either in that copy or refused by admit.
 * CloseAndWait then waits for the loop, for dispatch_ to reach zero and for the threads, in that
 * order.
 */
#include "proxyengine/second/listener.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "proxyengine/second/dialer.h"

namespace quilo::second {
namespace {

// A close that throws is contained and reported as the listener's incomplete lifetime.
template <class F>
base::Error closeResource(F&& close) {
  try {
    return close();
  } catch (...) {
    return ErrListenerLifetimeIncomplete;
  }
}

class ListeningSocket final : public AcceptSource {
 public:
  explicit ListeningSocket(socket::Listener listener) : listener_(std::move(listener)) {}

  base::Result<std::shared_ptr<lifetime::Connection>> Accept() override {
    auto accepted = listener_.Accept();
    if (!accepted) return base::Fail(accepted.error());
    return std::make_shared<TcpConnection>(std::move(accepted->conn));
  }
  base::Error Close() override {
    // Shutdown yields no error to pass on, so this source reports success.
    listener_.Shutdown();
    return {};
  }

 private:
  socket::Listener listener_;
};

}  // namespace

std::unique_ptr<AcceptSource> SocketSource(socket::Listener listener) {
  return std::make_unique<ListeningSocket>(std::move(listener));
}

// One accepted socket, the key of pending_. The lifetime closes it at most once.
struct TcpListener::AcceptedSocket {
  explicit AcceptedSocket(std::shared_ptr<lifetime::Connection> c) : conn(std::move(c)) {}
  const std::shared_ptr<lifetime::Connection> conn;
  base::Once<base::Error> close{ErrListenerLifetimeIncomplete};
};

// stop_ hangs off a background context, not ctx, so the end of ctx does not cut an accept pause
// short; closeStep does. clock_ reads the member options_, since the parameter has been moved
// from, which needs options_ declared before clock_.
TcpListener::TcpListener(const base::Context& ctx, std::unique_ptr<AcceptSource> source,
                         Options options)
    : ctx_(ctx),
      source_(std::move(source)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      stop_(base::WithCancel(base::Context::Background())) {}

// Must not run inside a hand-off task, for example from add_conn: it would wait for that task's
// own dispatch_ count to drop.
TcpListener::~TcpListener() { CloseAndWait(); }

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const base::Context& ctx,
                                                               const base::IpAddress& address,
                                                               uint16_t port, Options options) {
  auto listener = socket::Listener::Listen(address, port);
  if (!listener) return base::Fail(listener.error());
  return Serve(ctx, SocketSource(std::move(*listener)), std::move(options));
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::Serve(const base::Context& ctx,
                                                              std::unique_ptr<AcceptSource> source,
                                                              Options options) {
  std::unique_ptr<TcpListener> l(new TcpListener(ctx, std::move(source), std::move(options)));
  if (!l->startLoop()) return base::Fail(ErrListenerLifetimeIncomplete);  // closed by l's end
  return l;
}

bool TcpListener::startLoop() {
  if (tasks_.Go([this] { acceptLoop(); })) return true;
  // With no loop to set the event, CloseAndWait would otherwise wait for it forever.
  accept_done_.Set();
  return false;
}

void TcpListener::acceptLoop() {
  try {
    std::chrono::milliseconds backoff{0};
    while (!isRetired()) {
      auto accepted = source_->Accept();
      if (!accepted) {
        if (!afterAcceptFailure(accepted.error(), backoff)) break;
        continue;
      }
      backoff = std::chrono::milliseconds{0};
      auto socket = std::make_shared<AcceptedSocket>(std::move(*accepted));
      // Close may come between the accept and this call. The socket is then missing from
      // closeStep's snapshot, so the loop itself has to close it.
      if (!admit(socket)) {  // retired meanwhile
        closeSocket(socket);
        break;
      }
      // No thread for its hand-off: the socket is closed as one never handed over.
      if (!tasks_.Go([this, socket] { handOff(socket); })) finishDispatch(socket);
    }
  } catch (...) {
    record(ErrListenerLifetimeIncomplete);
  }
  accept_done_.Set();
}

bool TcpListener::afterAcceptFailure(const base::Error& err, std::chrono::milliseconds& backoff) {
  if (isRetired()) return false;
  const int code = base::ErrnoOf(err);
  if (code == EBADF || code == EINVAL) return false;  // the socket no longer listens
  // One client's connection went away, or a signal came: nothing is wrong with the listener.
  if (code == EINTR || code == ECONNABORTED) return true;
  std::chrono::milliseconds wait = kAcceptPause;
  // Running out of descriptors waits the fixed 500 ms and leaves backoff as it was. Other failures
  // in a row wait 5, 10, 20, 40, 80, 160 and 320 ms, then 500, because 640 is capped.
  if (code != EMFILE && code != ENFILE) {
    // Anything else may repeat at once, every time: back off so as not to spin.
    backoff =
        backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffLast);
    wait = backoff;
  }
  return !clock_.Sleep(stop_.ctx, wait);  // an error: the first close came first
}

void TcpListener::handOff(const SocketRef& socket) {
  try {
    std::shared_ptr<lifetime::Connection> conn = socket->conn;
    bool wrapped = true;
    if (options_.security) {
      auto secured = options_.security(ctx_, conn);
      wrapped = secured.has_value();
      if (wrapped) conn = std::move(*secured);
    }
    // The security layer may take long enough for Close to come first, so ownership is decided
    // only after it. If transfer refuses, the socket is still in pending_ and finishDispatch
    // closes it.
    if (wrapped && transfer(socket)) options_.add_conn(std::move(conn));
  } catch (...) {
    record(ErrListenerLifetimeIncomplete);
  }
  finishDispatch(socket);
}

void TcpListener::record(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  work_err_ = base::Join({work_err_, err});
}

// closeStep and finishDispatch may both get here for one socket; Once lets one of them close it.
// The caller must not hold mu_, which record takes.
void TcpListener::closeSocket(const SocketRef& socket) {
  socket->close.Do([&] {
    base::Error err = closeResource([&] { return socket->conn->Close(); });
    // Something else, such as the security layer, may have closed the connection already; that is
    // no failure.
    if (base::Is(err, lifetime::ErrConnectionClosed)) err = {};
    record(err);
    return err;
  });
}

bool TcpListener::isRetired() {
  std::lock_guard lock(mu_);
  return retired_;
}

bool TcpListener::admit(const SocketRef& socket) {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  pending_.insert(socket);
  ++dispatch_;
  return true;
}

bool TcpListener::transfer(const SocketRef& socket) {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  pending_.erase(socket);
  return true;
}

void TcpListener::finishDispatch(const SocketRef& socket) {
  bool still_owned;
  {
    std::lock_guard lock(mu_);
    still_owned = pending_.contains(socket);
  }
  // The entry stays in pending_ until the close is over, and the count drops last. A zero
  // dispatch_ therefore means that these closes are done and their errors recorded.
  if (still_owned) {
    closeSocket(socket);
    std::lock_guard lock(mu_);
    pending_.erase(socket);
  }
  std::lock_guard lock(mu_);
  if (--dispatch_ == 0) dispatch_zero_.notify_all();
}

base::Error TcpListener::Close() {
  return close_.Do([this] { return closeStep(); });
}

base::Error TcpListener::closeStep() {
  std::vector<SocketRef> snapshot;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    snapshot.assign(pending_.begin(), pending_.end());
  }
  stop_.cancel();  // outside the lock: it runs the context's hooks
  base::Error err = closeResource([this] { return source_->Close(); });
  for (const SocketRef& socket : snapshot) closeSocket(socket);
  return err;
}

base::Error TcpListener::CloseAndWait() {
  base::Error close_err = Close();
  return final_.Do([&] {
    // Only the loop calls admit, so once it has ended dispatch_ can only fall and the wait for
    // zero is final.
    accept_done_.Wait(base::Context::Background());
    {
      std::unique_lock lock(mu_);
      dispatch_zero_.wait(lock, [this] { return dispatch_ == 0; });
    }
    tasks_.Wait();  // joins the threads; their errors are recorded already
    std::lock_guard lock(mu_);
    return base::Join({close_err, work_err_});
  });
}

}  // namespace quilo::second
