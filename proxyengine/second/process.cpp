/*
 * Carries each flow from its dial to its cleanup. RunFlow registers an entry, dials, starts the
 * idle timer and runs the two copies; once Begin succeeded, Finish follows. Beside them a
 * resources task sleeps until the entry retires and the dial has settled, then interrupts both
 * link ends and closes the connection, which gets blocked copies moving. Retire is the common
 * signal for an error, an expired timer, an ended context and the owner's close. Record keeps a
 * flow's first cleanup failure, and Finish hands it to the owner, which then refuses new flows.
 */
#include "proxyengine/second/process.h"

#include <algorithm>
#include <thread>

#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/handler.h"
#include "proxyengine/vless/vless.h"

namespace quilo::second {
namespace {

// A close of a connection that was closed before counts as done.
base::Error closeResult(base::Error err) {
  return base::Is(err, lifetime::ErrConnectionClosed) ? base::Error{} : err;
}

// The request side: the header first, then the uplink until it ends (passed on as a half-close,
// and the downlink-only time-out from then on).
base::Error copyRequest(ProcessEntry& entry, const Policy& policy, const std::string& header,
                        lifetime::Connection& conn) {
  // Sent without waiting for uplink data, so the request reaches the server even when the client
  // stays silent at first.
  if (!header.empty()) {
    if (base::Error err = conn.Write(header)) return err;
  }
  for (;;) {
    base::Result<MultiBuffer> mb = entry.Reader().ReadMulti();
    if (!mb) return mb.error();
    // An empty list means the uplink has ended. With the default policy the idle period drops here
    // from 300 s to 1 s, and the response copy's updates keep the flow going from then on.
    if (mb->empty()) {
      entry.Activity().SetTimeout(policy.downlink_only);
      conn.CloseWrite();
      return {};
    }
    entry.Activity().Update();
    for (BufferPtr& b : *mb) {
      if (base::Error err = conn.Write(std::span<const uint8_t>(b->Bytes()))) return err;
    }
  }
}

// The response side: the answer into the downlink (its header taken off first when strip is
// set) until it ends; the writer is closed then and the uplink-only time-out applies.
base::Error copyResponse(ProcessEntry& entry, const Policy& policy, vless::AnswerStripper* strip,
                         lifetime::Connection& conn) {
  for (;;) {
    BufferPtr b = NewBuffer();
    base::Result<size_t> n = conn.Read(b->data);
    if (!n) return n.error();
    if (*n == 0) {
      // An end inside the answer header is an error, while an end before its first byte passes as
      // a clean one.
      if (strip && strip->Started() && !strip->Done()) {
        return base::Wrap(datapath::ErrProtocol, "%w: VLESS answer cut short");
      }
      // Only a clean end closes the writer; after an error the release step interrupts it instead.
      entry.Activity().SetTimeout(policy.uplink_only);
      entry.Writer().Close();
      return {};
    }
    b->end = *n;
    // The header may be spread over several reads. If 2 of 10 bytes read belong to it, start
    // becomes 2 and the other 8 are passed on.
    if (strip && !strip->Done()) {
      base::Result<size_t> taken = strip->Consume(std::span<const uint8_t>(b->data.data(), *n));
      if (!taken) return taken.error();
      b->start = *taken;
    }
    entry.Activity().Update();
    if (b->Len() == 0) continue;
    MultiBuffer mb;
    mb.push_back(std::move(b));
    if (base::Error err = entry.Writer().WriteMulti(std::move(mb))) return err;
  }
}

bool validProcess(const base::Context& ctx, const Destination& dest, const Link& link) {
  if (ctx.Done() || !link.reader || !link.writer) return false;
  if (dest.network == TargetNetwork::kUnset) return false;
  return (dest.address.ip.valid() || !dest.address.domain.empty()) && dest.address.port != 0;
}

base::Error runEntry(ProcessEntry& entry, const Policy& policy, const base::Context& caller,
                     FlowSpec spec) {
  // The entry's context is a child of the caller's, so a retirement also cancels a dial under way.
  auto conn = entry.Dial(entry.Context(), spec.dial);
  if (!conn) return base::Join({ErrNativeDialFailed, conn.error()});
  // The idle timer starts only here, so time spent dialling and backing off does not count as
  // idle.
  auto payload = entry.Payload(entry.Context(), TimeoutOnly(caller), policy.idle);
  if (!payload) return payload.error();
  std::shared_ptr<lifetime::Connection> c = *conn;
  auto strip = std::make_shared<vless::AnswerStripper>();
  // entry and policy are held by reference, which works because Pair returns only after both
  // copies have reported.
  PayloadFn request = [&entry, &policy, c, header = std::move(spec.header)] {
    return copyRequest(entry, policy, header, *c);
  };
  PayloadFn response = [&entry, &policy, c, strip, on = spec.strip_answer] {
    return copyResponse(entry, policy, on ? strip.get() : nullptr, *c);
  };
  return entry.Pair(*payload, std::move(request), std::move(response));
}

}  // namespace

base::Error RunFlow(ProcessLifetime& owner, const Policy& policy, const base::Context& ctx,
                    const Destination& dest, const Link& link, FlowSpec spec) {
  if (!validProcess(ctx, dest, link) || !spec.dial) return ErrInvalidProcessInput;
  if (dest.network != TargetNetwork::kTcp) {
    return base::Wrap(ErrNoDataPath, "udp flows: %w");  // they go through RunUdpFlow
  }
  auto entry = owner.Begin(ctx, link);
  if (!entry) return entry.error();
  base::Error result;
  // An exception must not skip Finish: the entry would stay in active_ and the owner's Close would
  // wait for its done_ without end.
  try {
    result = runEntry(**entry, policy, ctx, std::move(spec));
  } catch (...) {
    (*entry)->Record(ErrPreparationPanicked);
    // The error recorded above counts as a cleanup failure, so Finish also quarantines the owner.
    result = ErrProcessFailed;
  }
  return owner.Finish(*entry, result);
}

base::Error ProcessGuard(const base::Error& label, const std::function<base::Error()>& fn) {
  try {
    return fn();
  } catch (...) {
    return label;
  }
}

// ---- idle timer ----

ProcessTimer::ProcessTimer(base::Clock& clock, std::chrono::nanoseconds timeout,
                           std::function<base::Error()> callback)
    : clock_(clock), callback_(std::move(callback)) {
  // Fills in period_ and deadline_ before the task that reads them starts.
  SetTimeout(timeout);
  // Armed here and re-armed by every SetTimeout, not only by the timer's task: once either
  // returns, the clock holds the deadline (a fake clock's waiters show it).
  alarm_ = clock_.AfterFunc(std::max(timeout, std::chrono::nanoseconds(0)), [this] {
    // The alarm only wakes the task. run compares the clock with deadline_ itself, so an outdated
    // alarm costs one extra pass and nothing more.
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  });
  thread_ = std::thread([this] { run(); });
}

ProcessTimer::~ProcessTimer() {
  Stop();
  if (thread_.joinable()) thread_.join();
  // The alarm's callback uses mu_ and cv_, so it has to be over before the members are destroyed.
  alarm_.StopAndWait();
}

void ProcessTimer::nudgeLocked() {
  woken_ = true;
  cv_.notify_all();
}

void ProcessTimer::Update() {
  std::lock_guard lock(mu_);
  // Only a mark; run moves the deadline when it expires. With a 300 s period and the last update
  // at 10 s, the deadline moves at 300 s to 600 s and the callback runs then, 590 s after the last
  // traffic.
  if (!stopped_) activity_ = true;
}

void ProcessTimer::SetTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  period_ = d;
  deadline_ = base::internal::AddClamped(clock_.Monotonic(), d);
  // Traffic seen before the change does not extend the new period.
  activity_ = false;
  (void)alarm_.Reset(std::max(d, std::chrono::nanoseconds(0)));
  nudgeLocked();
}

void ProcessTimer::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  nudgeLocked();
}

base::Error ProcessTimer::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void ProcessTimer::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    const base::MonoTime now = clock_.Monotonic();
    std::chrono::nanoseconds left = deadline_ - now;
    if (left.count() <= 0) {
      if (period_.count() <= 0 || !activity_) {
        // The callback runs unlocked because it leads to Retire, which calls Stop on this timer
        // and takes mu_ again. With stopped_ already set, a SetTimeout in the meantime changes
        // nothing.
        stopped_ = true;
        lock.unlock();
        base::Error err = ProcessGuard(ErrInactivityPanicked, callback_);
        lock.lock();
        err_ = err;
        break;
      }
      activity_ = false;
      deadline_ = base::internal::AddClamped(now, period_);
      left = period_;
    }
    // Cleared before the lock is dropped. A SetTimeout landing before the alarm is reset with the
    // older value of left sets it again, so the wait returns at once and the next pass arms the
    // new deadline.
    woken_ = false;
    lock.unlock();
    alarm_.Reset(left);
    lock.lock();
    cv_.wait(lock, [&] { return woken_ || stopped_; });
  }
  lock.unlock();
  alarm_.Stop();
  // Set after err_ is stored, since Finish waits for this event and then reads Err.
  done_.Set();
}

// ---- the recording wrappers ----

class ProcessEntry::RecordingReader final : public LinkReader {
 public:
  RecordingReader(ProcessEntry& entry, std::shared_ptr<LinkReader> inner)
      : entry_(entry), inner_(std::move(inner)) {}
  base::Result<MultiBuffer> ReadMulti() override {
    base::Result<MultiBuffer> got = inner_->ReadMulti();
    // An ordinary error has no cleanup cause and Record ignores an empty one, so it reaches the
    // copy without marking the flow.
    if (!got) entry_.Record(lifetime::CleanupCause(got.error()));
    return got;
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  ProcessEntry& entry_;
  std::shared_ptr<LinkReader> inner_;
};

class ProcessEntry::RecordingConnection final : public lifetime::Connection {
 public:
  RecordingConnection(ProcessEntry& entry, std::shared_ptr<lifetime::Connection> inner)
      : entry_(entry), inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = inner_->Read(buf);
    if (!n) entry_.Record(lifetime::CleanupCause(n.error()));
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    base::Error err = inner_->Write(data);
    entry_.Record(lifetime::CleanupCause(err));
    return err;
  }
  using Stream::Write;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }
  // Not recorded here: release closes the inner connection directly and records that result
  // itself.
  base::Error Close() override { return inner_->Close(); }

 private:
  ProcessEntry& entry_;
  std::shared_ptr<lifetime::Connection> inner_;
};

// ---- one flow ----

ProcessEntry::ProcessEntry(ProcessLifetime& owner, base::Context parent, Link link)
    : owner_(owner), link_(std::move(link)) {
  reader_ = std::make_unique<RecordingReader>(*this, link_.reader);
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

ProcessEntry::~ProcessEntry() {
  // Meets both conditions the resources task waits for; otherwise the wait below could not end for
  // an entry that never went through Finish.
  Retire();
  resolveNative();
  (void)tasks_.Wait();
}

base::Context ProcessEntry::Context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

LinkReader& ProcessEntry::Reader() { return *reader_; }

ProcessActivity& ProcessEntry::Activity() {
  std::lock_guard lock(mu_);
  return *timer_;
}

void ProcessEntry::Record(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!cleanup_err_) cleanup_err_ = err;
}

void ProcessEntry::resolveNative() {
  // Dial, Finish, WithoutDial and the destructor may each get here, in any order.
  std::call_once(ready_once_, [this] { native_ready_.Set(); });
}

void ProcessEntry::Retire() {
  base::CancelFunc cancel, cancel_payload;
  std::shared_ptr<ProcessTimer> timer;
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    retired_ = true;
    // Set before the contexts are cancelled, so that backoff can tell a retirement from a
    // cancellation by the caller.
    stop_.Set();
    // Copied out and called after the lock is released, because cancelling the payload context can
    // run Pair's hook, which takes mu_.
    cancel = cancel_;
    cancel_payload = cancel_payload_;
    timer = timer_;
    wake_.notify_all();
  }
  cancel();
  cancel_payload();
  if (timer) timer->Stop();
}

// The resources task: waits for the flow's retirement (or the end of its context), then for the
// dial to settle, then releases the link ends and the connection.
void ProcessEntry::resources() {
  for (;;) {
    std::unique_lock lock(mu_);
    if (retired_) break;
    const base::Context ctx = ctx_;
    // The stop token belongs to the context read above. Payload replaces that context and sets
    // woken_, so the task comes round and waits on the new one.
    wake_.wait(lock, ctx.StopToken(), [&] { return retired_ || woken_; });
    woken_ = false;
    // The context that counts is the entry's current one: the payload's may have replaced the
    // caller's meanwhile, and a timeout-only flow outlives its caller's.
    const base::Context current = ctx_;
    lock.unlock();
    if (current.Done() && current.Err()) Retire();
  }
  (void)native_ready_.Wait(base::Context::Background());
  // The dial has settled by now, so native_ is either stored or will stay empty, and a connection
  // that arrived after the retirement is still closed.
  release();
  resources_done_.Set();
}

void ProcessEntry::release() {
  std::shared_ptr<lifetime::Connection> native;
  {
    std::lock_guard lock(mu_);
    native = native_;
  }
  // Each step runs on a task of its own, so a slow interrupt does not hold back the close of the
  // connection.
  base::TaskGroup steps;
  steps.Go([this] {
    Record(ProcessGuard(ErrResourceCleanupPanicked, [this] {
      link_.reader->Interrupt();
      return base::Error{};
    }));
  });
  steps.Go([this] {
    Record(ProcessGuard(ErrResourceCleanupPanicked, [this] {
      link_.writer->Interrupt();
      return base::Error{};
    }));
  });
  if (native) {
    steps.Go([this, native] {
      Record(ProcessGuard(ErrResourceCleanupPanicked,
                          [&native] { return closeResult(native->Close()); }));
    });
  }
  (void)steps.Wait();
}

base::Error ProcessEntry::backoff(const base::Context& ctx, int attempt) {
  // attempt is the zero-based index from Dial: 2 gives 200 ms, 3 gives 400 ms and 4 gives 600 ms.
  base::Error err = owner_.clock().Sleep(ctx, kDialBackoffStep * (attempt - 1));
  if (!err) return {};
  return stop_.IsSet() ? ErrProcessRetired : err;
}

DialOutcome ProcessEntry::attempt(const base::Context& ctx, const ProcessDialFn& dial) {
  DialOutcome out;
  base::Error guard = ProcessGuard(ErrDialPanicked, [&] {
    out = dial(ctx);
    return base::Error{};
  });
  if (guard) return DialOutcome{nullptr, guard};
  // After this an outcome holds a connection, an error or both, never neither.
  if (!out.conn && !out.err) out.err = ErrAllocationIncomplete;
  return out;
}

base::Result<std::shared_ptr<lifetime::Connection>> ProcessEntry::Dial(const base::Context& ctx,
                                                                       const ProcessDialFn& dial) {
  // Lets the resources task go on whichever way Dial returns; on success that is after native_ has
  // been stored.
  struct Settle {
    ProcessEntry* entry;
    ~Settle() { entry->resolveNative(); }
  } settle{this};
  base::Error last;
  for (int i = 0; i < kDialAttempts; ++i) {
    if (i >= 2) {
      if (base::Error err = backoff(ctx, i)) return base::Fail(err);
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (stop_.IsSet()) return base::Fail(ErrProcessRetired);
    DialOutcome out = attempt(ctx, dial);
    // Neither case is retried, and recording it makes Finish quarantine the owner.
    if (out.err == ErrDialPanicked || out.err == ErrAllocationIncomplete) {
      Record(out.err);
      return base::Fail(out.err);
    }
    base::Error cause = lifetime::CleanupCause(out.err);
    Record(cause);
    // A connection that came with an error is closed before the next attempt. If that close fails,
    // the retries end, as they do when the dial error itself carries a cleanup cause.
    if (out.conn && out.err) {
      base::Error closed =
          ProcessGuard(ErrPartialCleanupPanicked, [&] { return closeResult(out.conn->Close()); });
      Record(closed);
      if (closed) return base::Fail(out.err);
    }
    if (out.err) {
      if (cause) return base::Fail(out.err);
      if (ctx.Done()) return base::Fail(ctx.Err());
      last = out.err;
      continue;
    }
    bool retired;
    {
      // Stored even if the flow has retired meanwhile: closing it is the resources task's job, so
      // the early return below leaves it open.
      std::lock_guard lock(mu_);
      native_ = out.conn;
      retired = retired_;
    }
    if (retired || ctx.Done()) return base::Fail(ErrProcessRetired);
    return std::shared_ptr<lifetime::Connection>(
        std::make_shared<RecordingConnection>(*this, out.conn));
  }
  return base::Fail(last);
}

base::Result<base::Context> ProcessEntry::Payload(const base::Context& ctx, bool timeout_only,
                                                  std::chrono::nanoseconds idle) {
  std::lock_guard lock(mu_);
  // Checked under the lock Retire takes: either Retire finds the new timer and cancel function, or
  // this call sees retired_ and makes neither.
  if (retired_ || ctx.Done()) return base::Fail(ErrProcessRetired);
  auto [payload, cancel] = base::WithCancel(timeout_only ? base::Context::Background() : ctx);
  cancel_payload_ = cancel;
  ctx_ = payload;
  // With a zero period the callback may start before this method returns; it runs on the timer's
  // task and waits in Retire for mu_.
  timer_ = std::make_shared<ProcessTimer>(owner_.clock(), idle, [this] {
    Retire();
    return base::Error{};
  });
  woken_ = true;
  wake_.notify_all();
  return payload;
}

base::Error ProcessEntry::Pair(const base::Context& ctx, PayloadFn request, PayloadFn response) {
  std::vector<base::Error> results;  // guarded by mu_
  auto copy = [this, &results](PayloadFn fn) {
    base::Error err;
    base::Error guard = ProcessGuard(ErrPayloadPanicked, [&] {
      err = fn();
      return base::Error{};
    });
    // An exception replaces the copy's result and is recorded as a cleanup failure in full; an
    // ordinary error is recorded only for its cleanup cause.
    if (guard) err = guard;
    Record(guard ? guard : lifetime::CleanupCause(err));
    std::lock_guard lock(mu_);
    results.push_back(err);
    wake_.notify_all();
  };
  for (PayloadFn* fn : {&request, &response}) {
    if (!tasks_.Go([copy, f = std::move(*fn)]() mutable { copy(std::move(f)); })) {
      // A copy that could not start still has to report, as the loop below waits for exactly two
      // results.
      std::lock_guard lock(mu_);
      results.push_back(ErrPayloadPanicked);
    }
  }
  base::AfterHook hook = base::AfterFunc(ctx, [this] {
    // Taking the lock keeps the notification from falling between the waiter's check of the
    // context and its sleep.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  std::vector<base::Error> parts;
  bool watch_ctx = true;
  size_t seen = 0;
  std::unique_lock lock(mu_);
  while (seen < 2) {
    // Results are taken before the end of the context. If one copy fails, Retire cancels the
    // context as well, so the joined errors may hold that cancellation beside the first error.
    wake_.wait(lock, [&] { return results.size() > seen || (watch_ctx && ctx.Done()); });
    bool retire = false;
    if (results.size() > seen) {
      base::Error err = results[seen++];
      if (err) parts.push_back(err), retire = true;
    } else {
      // The context stays ended, so without this the wait would return at once, over and over,
      // until the copies finish.
      watch_ctx = false;
      parts.push_back(ctx.Err());
      retire = true;
    }
    if (retire) {
      lock.unlock();
      Retire();
      lock.lock();
    }
  }
  lock.unlock();
  // The hook takes mu_, so waiting for it with the lock held could deadlock.
  hook.StopAndWait();
  return base::Join(std::move(parts));
}

// ---- the owner ----

base::Result<std::shared_ptr<ProcessEntry>> ProcessLifetime::Begin(const base::Context& ctx,
                                                                   Link link) {
  // Held through the insertion and the start of the task, so Close either finds the entry in
  // active_ or has already made this call fail.
  std::lock_guard lock(mu_);
  if (closed_ || quarantined_) {
    return base::Fail(lifetime::WithCleanup(ErrHandlerUnavailable, first_cleanup_));
  }
  auto entry = std::make_shared<ProcessEntry>(*this, ctx, std::move(link));
  active_.insert(entry);
  ProcessEntry* e = entry.get();
  if (!e->tasks_.Go([e] { e->resources(); })) {
    active_.erase(entry);
    return base::Fail(ErrHandlerUnavailable);
  }
  return entry;
}

base::Error ProcessLifetime::Finish(const std::shared_ptr<ProcessEntry>& entry,
                                    base::Error result) {
  // A flow that failed before its dial settled nothing yet, and the resources task would wait for
  // that without end.
  entry->resolveNative();
  entry->Retire();
  (void)entry->resources_done_.Wait(base::Context::Background());
  std::shared_ptr<ProcessTimer> timer;
  {
    std::lock_guard lock(entry->mu_);
    timer = entry->timer_;
  }
  if (timer) {
    // Waiting for the timer's task makes sure that a callback already running has stored its
    // result before Err is read.
    timer->Stop();
    (void)timer->Done().Wait(base::Context::Background());
    entry->Record(timer->Err());
  }
  base::Error cleanup;
  {
    // The copies, the resources task and the timer have ended by now, so no later failure of
    // theirs can be missed.
    std::lock_guard lock(entry->mu_);
    cleanup = entry->cleanup_err_;
  }
  result = lifetime::WithCleanup(result, cleanup);
  {
    std::lock_guard lock(mu_);
    if (cleanup) {
      quarantined_ = true;
      if (!first_cleanup_) first_cleanup_ = cleanup;
    }
    active_.erase(entry);
  }
  // Set last: by the time Close wakes, the flow has left active_ and first_cleanup_ includes its
  // failure.
  entry->done_.Set();
  return result;
}

base::Error ProcessLifetime::Close() {
  return close_.Do([this] {
    std::vector<std::shared_ptr<ProcessEntry>> live;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // The copied pointers keep the entries alive while Finish erases them from active_.
      live.assign(active_.begin(), active_.end());
    }
    // All flows are retired before the first wait, so they wind down side by side. done_ is set
    // only by Finish, so a thread that still has to finish a flow must not call Close.
    for (const auto& e : live) e->Retire();
    for (const auto& e : live) (void)e->done_.Wait(base::Context::Background());
    std::lock_guard lock(mu_);
    return first_cleanup_ ? lifetime::WithCleanup({}, first_cleanup_) : base::Error{};
  });
}

bool ProcessLifetime::Quarantined() const {
  std::lock_guard lock(mu_);
  return quarantined_;
}

size_t ProcessLifetime::Active() const {
  std::lock_guard lock(mu_);
  // A retired flow still counts until Finish has erased it.
  return active_.size();
}

}  // namespace quilo::second
