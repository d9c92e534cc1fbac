/*
 * One HTTP exchange is tied to one retirement: hooks, reads and bodies are counted under the
 * stream's lock, and the wait in Close ends once those counts and the producer's flag say nothing
 * is left. Bodies enter through StreamTransport and Observe, addresses through GotConn, and the
 * response through SetResponse, which Read waits for. Retire flips one flag, cancels the context
 * and starts the body closes; closeTask then takes its body off the stream's list. State changes
 * that a waiter may depend on end with a notify on the stream's condition variable.
 */
#include "proxyengine/second/xhttp_stream.h"

#include <algorithm>

#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {

base::Error WithStreamCleanup(const base::Error& operation, const base::Error& cleanup) {
  if (!cleanup) return operation;
  // The operation stays in the join beside the new cleanup part, so base::Is still finds it. With
  // an operation that already carries C1 and a cleanup C2, the new part holds both, and
  // CleanupCause on the result yields C1 and C2.
  return base::Join(
      {lifetime::WithCleanup({}, base::Join({lifetime::CleanupCause(operation), cleanup})),
       operation});
}

bool SameStreamResource(const httpwire::Body* a, const httpwire::Body* b) {
  return a != nullptr && b != nullptr && a == b;
}

HttpStream::Made HttpStream::New(base::TaskGroup& tasks) {
  std::shared_ptr<HttpStream> s(new HttpStream(tasks));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->cancel_ = cancel;
  auto trace = std::make_shared<httpwire::ClientTrace>();
  // The stream owns ctx_, which owns this trace, so a strong pointer here would be a cycle that
  // keeps the stream alive. A hook that fires after the stream is gone does nothing.
  trace->got_conn = [weak = std::weak_ptr<HttpStream>(s)](const httpwire::ConnInfo& info) {
    if (auto self = weak.lock()) self->GotConn([&] { return info; });
  };
  s->ctx_ = base::WithValue(ctx, httpwire::kClientTraceKey,
                            std::shared_ptr<const httpwire::ClientTrace>(trace));
  return Made{s, s->ctx_};
}

// Ends the context of a stream dropped without retiring; after a Retire this is a repeated cancel.
HttpStream::~HttpStream() { cancel_(); }

base::Context HttpStream::TraceContext() const { return ctx_; }

std::shared_ptr<httpwire::Body> HttpStream::Observe(std::shared_ptr<httpwire::Body> body) {
  if (!body) return nullptr;
  std::shared_ptr<StreamBody> made;
  bool retired;
  {
    // The lookup, the insertion and the read of retired_ share one lock: a concurrent Retire
    // either finds the new body in its snapshot or has set the flag seen here. The entry also
    // forms a cycle (stream, list, body, owner) that lasts until closeTask erases it.
    std::lock_guard lock(mu_);
    for (const auto& b : bodies_) {
      if (b.get() == body.get() || SameStreamResource(b->Wrapped(), body.get())) return b;
    }
    made = std::make_shared<StreamBody>(shared_from_this(), body);
    bodies_.push_back(made);
    retired = retired_;
  }
  // Called without mu_, because the body's Retire may run closeTask on this thread, and that takes
  // mu_.
  if (retired) made->Retire();
  return made;
}

void HttpStream::RecordCleanup(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  cleanup_err_ = base::Join({cleanup_err_, err});
}

void HttpStream::Retire(const base::Error& err) {
  std::vector<std::shared_ptr<StreamBody>> snapshot;
  std::shared_ptr<httpwire::Body> response;  // its body refers back to this stream
  {
    std::lock_guard lock(mu_);
    // Both error steps come before the retired_ check, so a late call can still supply the first
    // operation error after a Retire({}) and add its cleanup causes.
    if (!operation_err_ && err) operation_err_ = err;
    if (base::Error cause = lifetime::CleanupCause(err)) {
      cleanup_err_ = base::Join({cleanup_err_, cause});
    }
    if (retired_) return;
    retired_ = true;
    snapshot = bodies_;
    // Moved out so that the reference is dropped after the lock is released; a reader already
    // inside the body holds its own copy.
    response = std::move(response_);
    cv_.notify_all();
  }
  cancel_();  // aborts the HTTP exchange
  for (const auto& b : snapshot) b->Retire();
  // What the done signal waits for is computed from the state (doneLocked), so no task is
  // needed to watch it.
}

bool HttpStream::doneLocked() const {
  return retired_ && producer_done_ && callbacks_ == 0 && bodies_.empty() && readers_ == 0;
}

void HttpStream::WaitDone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return doneLocked(); });
}

void HttpStream::WaitRetired() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return retired_; });
}

base::Error HttpStream::OperationError() const {
  std::lock_guard lock(mu_);
  return operation_err_;
}

void HttpStream::RunHook(const std::function<void()>& fn, const base::Error& panicked) {
  {
    // The retired_ check and the increment are one step, so the stream cannot become done between
    // them. While fn runs the count is above zero, so an fn that waited for this stream to be done
    // would block forever.
    std::lock_guard lock(mu_);
    if (retired_) return;
    ++callbacks_;
  }
  bool ok = true;
  try {
    if (fn) fn();
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    // Recorded separately, since Retire takes from an error just the cleanup cause it carries.
    // Both calls precede the decrement below, so a waiting Close returns with this failure
    // included.
    RecordCleanup(panicked);
    Retire(panicked);
  }
  std::lock_guard lock(mu_);
  --callbacks_;
  cv_.notify_all();
}

bool HttpStream::Retired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

bool HttpStream::Done() const {
  std::lock_guard lock(mu_);
  return doneLocked();
}

base::Error HttpStream::Close() {
  Retire({});
  WaitDone();
  // Complete at this point: closeTask adds its result in the same locked section that removes the
  // body from the list.
  std::lock_guard lock(mu_);
  return cleanup_err_;
}

base::Error HttpStream::readErrorLocked() const {
  return WithStreamCleanup(operation_err_ ? operation_err_ : httpwire::ErrClosedPipe, cleanup_err_);
}

namespace {

// Our Body reports the end as a count of 0: ErrEndOfData alone is that end.
base::Result<size_t> asRead(const base::Error& err) {
  // Plain equality on purpose: an end with a cleanup failure attached is a joined error, so it is
  // reported as a failure and not as a quiet 0.
  if (err == ErrEndOfData) return 0;
  return base::Fail(err);
}

}  // namespace

base::Result<size_t> HttpStream::Read(std::span<uint8_t> buf) {
  std::shared_ptr<httpwire::Body> response;
  {
    std::unique_lock lock(mu_);
    if (retired_) return asRead(readErrorLocked());
    // Counted before the wait, so that Close cannot return while this call is still asleep or
    // inside the response body.
    ++readers_;
    cv_.wait(lock, [&] { return retired_ || response_ready_; });
    response = response_;
    if (retired_ || !response) {
      base::Error err = readErrorLocked();
      --readers_;
      cv_.notify_all();
      return asRead(err);
    }
  }
  auto n = response->Read(buf);
  // A count of 0 means the end just for a non-empty buffer; a read into an empty buffer leaves the
  // stream open. The end retires the stream with ErrEndOfData, so later reads get 0 again from
  // readErrorLocked.
  base::Error err = n ? (*n == 0 && !buf.empty() ? ErrEndOfData : base::Error()) : n.error();
  if (err) Retire(err);
  std::lock_guard lock(mu_);
  --readers_;
  cv_.notify_all();
  if (!err) return *n;
  return asRead(WithStreamCleanup(err, cleanup_err_));
}

void HttpStream::GotConn(const std::function<httpwire::ConnInfo()>& describe) {
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    ++callbacks_;
  }
  httpwire::ConnInfo info;
  bool ok = true;
  try {
    info = describe();
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    RecordCleanup(ErrStreamCallbackPanicked);
    Retire(ErrStreamCallbackPanicked);
  }
  std::lock_guard lock(mu_);
  // The first connection reported wins, and one that arrives after retirement is dropped, so
  // remote_ and local_ do not change once published_ is set.
  if (ok && !retired_ && !published_) {
    remote_ = info.remote;
    local_ = info.local;
    published_ = true;
  }
  --callbacks_;
  cv_.notify_all();
}

bool HttpStream::IfLive(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  // mu_ is not recursive, so fn must not call methods of this stream that lock it. In return, the
  // stream cannot retire while fn runs.
  fn();
  return true;
}

void HttpStream::SetResponse(std::shared_ptr<httpwire::Body> observed) {
  std::lock_guard lock(mu_);
  // Nothing leaks by returning here: an observed body is closed through the stream's list, and
  // storing it now would restore the reference that Retire dropped.
  if (retired_) return;
  response_ = std::move(observed);
  response_ready_ = true;
  cv_.notify_all();
}

void HttpStream::ProducerDone() {
  std::lock_guard lock(mu_);
  producer_done_ = true;
  cv_.notify_all();
}

void HttpStream::WaitConnected() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return producer_done_ || retired_ || published_; });
}

HttpStream::Handover HttpStream::HandOver(const base::Context& ctx) {
  Handover h;
  {
    // The check and transferred_ share one lock, so no retirement can fall between the decision
    // and the handover.
    std::lock_guard lock(mu_);
    // A stream whose producer already ended it cleanly (an answer other than 200, drained) is
    // handed over too: its reads return the end, as they would had the drain come later.
    const bool ended_cleanly = retired_ && operation_err_ == ErrEndOfData && !cleanup_err_;
    if (!ctx.Err() && published_ && (!retired_ || ended_cleanly)) {
      transferred_ = true;
      h.ok = true;
      h.remote = remote_;
      h.local = local_;
      return h;
    }
    h.err = operation_err_;
  }
  // The stream's own error goes before the context's. With neither, the producer ended without
  // reporting a connection.
  if (!h.err) h.err = ctx.Err();
  if (!h.err) h.err = ErrStreamNotPublished;
  return h;
}

bool HttpStream::Transferred() const {
  std::lock_guard lock(mu_);
  return transferred_;
}

base::Result<size_t> StreamBody::Read(std::span<uint8_t> buf) {
  {
    // The owner's flag is checked as well because HttpStream::Retire sets it before it reaches its
    // bodies; without it a read could start in that gap.
    std::lock_guard owner_lock(owner_->mu_);
    std::lock_guard lock(mu_);
    if (retired_ || owner_->retired_) return base::Fail(httpwire::ErrClosedPipe);
    ++active_;
  }
  base::Result<size_t> n = base::Fail(ErrStreamBodyReadPanicked);
  try {
    n = reader_->Read(buf);
  } catch (...) {
    // The same error serves as result and as cleanup cause, so the block below stores it and the
    // stream's Close reports it.
    n = base::Fail(lifetime::WithCleanup(ErrStreamBodyReadPanicked, ErrStreamBodyReadPanicked));
  }
  std::lock_guard lock(mu_);
  if (!n) {
    if (base::Error cause = lifetime::CleanupCause(n.error())) {
      read_cleanup_ = base::Join({read_cleanup_, cause});
    }
  }
  --active_;
  cv_.notify_all();
  return n;
}

void StreamBody::Retire() {
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    retired_ = true;
  }
  // The close task keeps the body alive: the owner lets go of it at the task's end.
  auto run = [this, keep = shared_from_this()] { closeTask(); };
  // When the group takes no more tasks the close runs on the calling thread, so callers must not
  // hold the owner's mu_.
  if (!owner_->Tasks().Go(run)) run();
}

void StreamBody::closeTask() {
  base::Error result;
  try {
    result = reader_->Close();
  } catch (...) {
    result = ErrStreamBodyClosePanicked;
  }
  base::Error e;
  {
    std::unique_lock lock(mu_);
    close_err_ = result;
    // Published before the wait for active reads, since the wrapped close is what ends a blocked
    // read. A holder's Close therefore returns once the close has run, while the stream stays
    // undone until the reads have left.
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return active_ == 0; });
    e = base::Join({close_err_, read_cleanup_});
  }
  // Taken after mu_ is released, to keep the order of owner first. The erase may drop the list's
  // reference to this body; the task's own reference keeps it alive to the end.
  std::lock_guard owner_lock(owner_->mu_);
  owner_->cleanup_err_ = base::Join({owner_->cleanup_err_, e});
  auto& bodies = owner_->bodies_;
  bodies.erase(
      std::remove_if(bodies.begin(), bodies.end(),
                     [&](const std::shared_ptr<StreamBody>& b) { return b.get() == this; }),
      bodies.end());
  owner_->cv_.notify_all();
}

base::Error StreamBody::Close() {
  Retire();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
  return close_err_;
}

base::Result<httpwire::Response> StreamTransport::RoundTrip(const base::Context& ctx,
                                                            httpwire::Request request) {
  try {
    // Wrapped before the call, so the retirement in the catch block also closes the request body.
    // An ordinary error is passed on without retiring; that is left to the caller.
    if (request.body) request.body = owner_->Observe(std::move(request.body));
    auto response = base_->RoundTrip(ctx, std::move(request));
    if (response && response->body) response->body = owner_->Observe(std::move(response->body));
    return response;
  } catch (...) {
    owner_->RecordCleanup(ErrStreamProducerPanicked);
    owner_->Retire(ErrStreamProducerPanicked);
    return base::Fail(ErrStreamProducerPanicked);
  }
}

}  // namespace quilo::second
