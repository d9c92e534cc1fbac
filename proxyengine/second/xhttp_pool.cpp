/*
 * Sends packet posts over pooled HTTP/1.1 connections. PostH1Packet turns a request into bytes,
 * takes a lease from Borrow, writes through the leased socket and leaves the answers to
 * readAnswers. After a clean exchange ReturnIdle detaches the socket from its lease; otherwise
 * closing the lease retires the socket, and closeTask removes it from the pool. Shutdown rests on
 * counters guarded by mutexes: active_ for calls inside a socket, allocations_ for dials and
 * closes_ for running closes. A lease's mutex may be held while the pool's is taken, but a
 * socket's mutex is never held together with the pool's.
 */
#include "proxyengine/second/xhttp_pool.h"

#include <algorithm>

#include "base/scope_guard.h"
#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {
namespace {

// The allocation failure marked as its own cleanup failure.
base::Error allocationFailure() {
  return WithStreamCleanup(ErrPacketAllocationFailed, ErrPacketAllocationFailed);
}

// A response body read from the pooled socket's reader (closing it leaves the socket alone).
class SocketResponseBody final : public httpwire::Body {
 public:
  explicit SocketResponseBody(PacketH1Socket& socket) : socket_(socket) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A closed body fails here without touching the reader, which goes on to serve later responses
    // on the same socket.
    if (closed_.load()) return base::Fail(httpwire::ErrClosedPipe);
    return socket_.Reader().ReadBody(
        std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  }
  base::Error Close() override {
    closed_.store(true);
    return {};
  }

 private:
  PacketH1Socket& socket_;
  std::atomic<bool> closed_{false};
};

}  // namespace

PacketH1Socket::PacketH1Socket(PacketH1Pool& pool, std::unique_ptr<datapath::Stream> native)
    : pool_(pool), native_(std::move(native)) {}

// Testing retired_ and raising active_ under one lock means that once closeTask has seen active_
// at zero after retirement, no later call can reach native_. Each successful admit needs exactly
// one returned.
bool PacketH1Socket::admit() {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  ++active_;
  return true;
}

void PacketH1Socket::returned(const base::Error& err) {
  std::lock_guard lock(mu_);
  // Only the cleanup part of an error is kept for the socket's final result; an ordinary read or
  // write failure goes to the caller alone.
  if (base::Error cause = lifetime::CleanupCause(err)) cleanup_ = base::Join({cleanup_, cause});
  --active_;
  cv_.notify_all();
}

base::Result<size_t> PacketH1Socket::Read(std::span<uint8_t> buf) {
  if (!admit()) return base::Fail(httpwire::ErrClosedPipe);
  base::Result<size_t> n = base::Fail(ErrPacketProducerPanicked);
  try {
    // No lock is held during the call, so a blocked read does not stop a write or Retire. The
    // count taken by admit keeps native_ alive meanwhile, and an exception becomes an error so
    // that returned still runs.
    n = native_->Read(buf);
  } catch (...) {
    n = base::Fail(WithStreamCleanup(ErrPacketProducerPanicked, ErrPacketProducerPanicked));
  }
  returned(n ? base::Error() : n.error());
  return n;
}

base::Error PacketH1Socket::Write(std::span<const uint8_t> data) {
  if (!admit()) return httpwire::ErrClosedPipe;
  base::Error err;
  try {
    err = native_->Write(data);
  } catch (...) {
    err = WithStreamCleanup(ErrPacketProducerPanicked, ErrPacketProducerPanicked);
  }
  returned(err);
  return err;
}

void PacketH1Socket::Retire() {
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    retired_ = true;
  }
  {
    // The close is counted before its task starts, so the decrement in closeTask always has its
    // increment, even when the task runs at once.
    std::lock_guard lock(pool_.mu_);
    ++pool_.closes_;
  }
  // closeTask erases the pool's own reference to this socket, so the captured shared_ptr keeps the
  // object alive until done_ is set. If the task group refuses the task, the close runs on the
  // calling thread.
  auto run = [this, keep = shared_from_this()] { closeTask(); };
  if (!pool_.tasks_.Go(run)) run();
}

void PacketH1Socket::closeTask() {
  base::Error result;
  try {
    native_->Abort();  // blocked reads and writes return at once
  } catch (...) {
    result = ErrPacketClosePanicked;
  }
  base::Error cleanup;
  {
    std::unique_lock lock(mu_);
    // Abort has to come before this wait: a read blocked on a silent peer would otherwise hold
    // active_ above zero. The wait in turn has to come before native_ is released, since admitted
    // calls use it without a lock.
    cv_.wait(lock, [&] { return active_ == 0; });
    cleanup_ = base::Join({cleanup_, result});
    cleanup = cleanup_;
  }
  native_.reset();  // the descriptor goes once nothing uses it
  {
    std::lock_guard lock(pool_.mu_);
    pool_.cleanup_ = base::Join({pool_.cleanup_, cleanup});
    auto& s = pool_.sockets_;
    s.erase(std::remove_if(s.begin(), s.end(), [&](const auto& p) { return p.get() == this; }),
            s.end());
    --pool_.closes_;
    pool_.cv_.notify_all();
  }
  // done_ is set after the pool has dropped the socket, so a caller returning from Close no longer
  // finds it in sockets_. The pool is not touched from here on.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

base::Error PacketH1Socket::Close() {
  Retire();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return cleanup_;
}

base::Error PacketH1Lease::Close() {
  bool was_returned;
  {
    std::unique_lock lock(mu_);
    // The first caller does the close and later ones wait for its result. The lock is not held
    // across the socket's Close, which may block until reads and writes have left.
    if (closing_) {
      cv_.wait(lock, [&] { return done_; });
      return cleanup_;
    }
    closing_ = true;
    was_returned = returned_;
    // Setting returned_ here as well makes a later ReturnIdle fail, so a socket being closed
    // cannot reach the idle list.
    returned_ = true;
  }
  base::Error cleanup = was_returned ? base::Error() : socket_->Close();
  std::lock_guard lock(mu_);
  cleanup_ = cleanup;
  done_ = true;
  cv_.notify_all();
  return cleanup_;
}

bool PacketH1Lease::ReturnIdle() {
  std::lock_guard lock(mu_);
  if (returned_) return false;
  std::lock_guard pool_lock(pool_.mu_);
  // When the pool has retired, the lease stays unreturned and its own Close still closes the
  // socket.
  if (pool_.retired_) return false;
  returned_ = true;
  pool_.idle_.push_back(socket_);
  return true;
}

PacketH1Pool::~PacketH1Pool() { (void)Close(); }

// Both callers hold the pool's mu_, which guards lease_streams_; this method does not take it
// itself.
std::shared_ptr<PacketH1Lease> PacketH1Pool::lease(const std::shared_ptr<HttpStream>& stream,
                                                   std::shared_ptr<PacketH1Socket> socket) {
  // The pool counts the lease until its stream is done (Close waits for the stream).
  lease_streams_.push_back(stream);
  return std::make_shared<PacketH1Lease>(*this, std::move(socket));
}

PacketH1Pool::Borrowed PacketH1Pool::Borrow(const std::shared_ptr<HttpStream>& stream,
                                            const base::Context& ctx,
                                            const httpwire::RawDialFunc& dial) {
  // Streams that are done no longer count (checked outside mu_: a stream's lock comes first).
  std::vector<std::shared_ptr<HttpStream>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(lease_streams_);
  }
  std::erase_if(held, [](const auto& s) { return s->Done(); });
  base::CancelFunc cancel;
  base::Context child;
  {
    std::lock_guard lock(mu_);
    lease_streams_.insert(lease_streams_.end(), held.begin(), held.end());
    if (retired_) return Borrowed{nullptr, false, httpwire::ErrClosedPipe};
    // The socket returned last is reused first. It is not probed here; a dead one shows up when
    // the post's write fails.
    if (!idle_.empty()) {
      auto socket = std::move(idle_.back());
      idle_.pop_back();
      return Borrowed{lease(stream, std::move(socket)), false, {}};
    }
    auto made = base::WithCancel(ctx);
    child = made.ctx;
    cancel = made.cancel;
    allocating_.push_back(cancel);
    // The count rises under the same lock that found retired_ false. Close sets retired_ under
    // that lock, so it either sees this dial and waits for it, or this call sees the retirement
    // and dials nothing.
    ++allocations_;
  }
  // Declared before the socket and the errors, this guard runs last on every path out.
  // allocations_ therefore falls only after a late socket has been closed or a dial's cleanup
  // failure recorded, and Close cannot read cleanup_ too early.
  base::ScopeGuard out([&] {
    cancel();
    std::lock_guard lock(mu_);
    --allocations_;
    allocating_.erase(allocating_.begin());  // any one: they are only ever cancelled together
    cv_.notify_all();
  });

  base::Result<std::unique_ptr<datapath::Stream>> conn = base::Fail(allocationFailure());
  try {
    conn = dial(child);
  } catch (...) {
    conn = base::Fail(allocationFailure());
  }
  if (!conn) {
    // A failed dial that carries an empty error is given the allocation failure, because callers
    // recognise failure by a non-empty err.
    base::Error err = conn.error() ? conn.error() : allocationFailure();
    std::lock_guard lock(mu_);
    cleanup_ = base::Join({cleanup_, lifetime::CleanupCause(err)});
    return Borrowed{nullptr, true, err};
  }
  auto socket = std::make_shared<PacketH1Socket>(*this, std::move(*conn));
  bool failed;
  {
    std::lock_guard lock(mu_);
    sockets_.push_back(socket);
    // A dial can succeed after its context was cancelled or the pool retired. The socket is
    // already in sockets_ by then, so it is closed the usual way below rather than leased.
    failed = retired_ || child.Done();
    if (!failed) return Borrowed{lease(stream, socket), true, {}};
  }
  base::Error err = child.Err() ? child.Err() : httpwire::ErrClosedPipe;
  return Borrowed{nullptr, true, WithStreamCleanup(err, socket->Close())};
}

base::Error PacketH1Pool::Close() {
  return close_.Do([&] {
    std::vector<std::shared_ptr<PacketH1Socket>> sockets;
    std::vector<base::CancelFunc> allocating;
    {
      std::lock_guard lock(mu_);
      retired_ = true;
      // This drops only the idle references; the same sockets are still in sockets_ and are
      // retired from the copy.
      idle_.clear();
      sockets = sockets_;
      allocating = allocating_;
    }
    for (auto& c : allocating) c();
    for (auto& s : sockets) s->Retire();
    std::vector<std::shared_ptr<HttpStream>> streams;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return allocations_ == 0; });
      streams = lease_streams_;
    }
    for (auto& s : streams) s->WaitDone();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closes_ == 0; });
    lease_streams_.clear();
    lock.unlock();
    // closes_ reaches zero before a close task has set done_, so the tasks themselves are awaited
    // too before the pool may be destroyed.
    tasks_.Close();
    (void)tasks_.Wait();
    lock.lock();
    return cleanup_;
  });
}

size_t PacketH1Pool::Sockets() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

size_t PacketH1Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

namespace {

// The whole body is gathered first, with a read of zero bytes as its end, because a body can be
// read only once while the finished bytes can be written to several sockets.
base::Result<std::string> serialize(const httpwire::Request& request) {
  std::string body;
  if (request.body) {
    uint8_t buf[16 * 1024];
    for (;;) {
      auto n = request.body->Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      body.append(reinterpret_cast<char*>(buf), *n);
    }
  }
  return httpwire::EncodeRequest(request.method, request.path, request.authority, request.headers,
                                 body);
}

void reportWritten(const base::Context& ctx, const base::Error& err) {
  auto trace = ctx.Value(httpwire::kClientTraceKey);
  if (trace && trace->wrote_request) trace->wrote_request(err);
}

// Reads the answers to one written request: interim ones skipped, at most 17 in all.
base::Error readAnswers(PacketH1Lease& lease, const std::shared_ptr<HttpStream>& stream,
                        const base::Context& ctx, const httpwire::Request& request) {
  PacketH1Socket& socket = lease.Socket();
  const bool request_close = httpwire::HasConnectionToken(request.headers, "close");
  for (int i = 0; i <= httpwire::kMaxInformational; ++i) {
    if (base::Error e = ctx.Err()) return e;
    auto head = socket.Reader().ReadResponseHead(request.method);
    if (!head) return head.error();
    socket.Reader().BeginBody(head->framing, head->content_length);
    base::Error copy_err, close_err;
    if (head->framing != httpwire::Framing::kNone) {
      auto body = stream->Observe(std::make_shared<SocketResponseBody>(socket));
      uint8_t buf[4096];
      // The body is read to its end and thrown away. Bytes left on the connection would otherwise
      // be taken for the start of the next response head.
      for (;;) {
        auto n = body->Read(buf);
        if (!n) {
          copy_err = n.error();
          break;
        }
        if (*n == 0) break;
      }
      close_err = body->Close();
    }
    const bool final = !head->Informational();
    base::Error err = copy_err;
    if (final && head->status != 200) err = base::Join({ErrPacketStatusNot200, copy_err});
    if (err || close_err) return WithStreamCleanup(err, close_err);
    if (!final) continue;
    stream->IfLive([&] {
      // A post that misses one of these conditions still succeeds, but its lease stays unreturned
      // and the socket is closed when the stream ends.
      if (!ctx.Done() && !request_close && !head->close) (void)lease.ReturnIdle();
    });
    return {};
  }
  return ErrPacketTooManyInformational;
}

}  // namespace

base::Error PostH1Packet(PacketH1Pool* pool, const httpwire::RawDialFunc& dial,
                         const std::shared_ptr<HttpStream>& stream, const base::Context& ctx,
                         const httpwire::Request& request) {
  auto wire = serialize(request);
  if (!wire) return wire.error();
  if (!pool) return ErrPacketAllocationFailed;
  const auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire->data()), wire->size());
  base::Error write_err, close_err;
  for (;;) {
    auto borrowed = pool->Borrow(stream, ctx, dial);
    if (borrowed.err) {
      reportWritten(ctx, borrowed.err);
      return borrowed.err;
    }
    // From here the stream's end closes the lease.
    auto owned = stream->Observe(borrowed.lease);
    write_err = borrowed.lease->Socket().Write(bytes);
    if (!write_err) {
      reportWritten(ctx, {});
      return readAnswers(*borrowed.lease, stream, ctx, request);
    }
    // The socket is retired with the lease; a reused one may just have been closed by the
    // server meanwhile, so the same bytes go to another.
    close_err = owned->Close();
    // Another attempt needs a reused socket, a clean close, a write error without a cleanup cause
    // and a live context. With one dead idle socket, the first write fails, the next Borrow dials,
    // and a failure there ends the loop because fresh is set.
    if (borrowed.fresh || close_err || lifetime::CleanupCause(write_err) || ctx.Done()) break;
  }
  // The trace hears of the write once per post: a failed attempt that is followed by another is
  // not reported, only the last one.
  reportWritten(ctx, write_err);
  return WithStreamCleanup(write_err, close_err);
}

}  // namespace quilo::second
