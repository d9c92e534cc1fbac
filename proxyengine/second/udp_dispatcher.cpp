/*
 * Carries datagrams into one routed link at a time and tears that link down in a task of its own.
 * Dispatch asks lookup for the entry, which finds or makes it and counts the call. The call that
 * made the entry starts run first and then dispatches the link itself in initialize, while other
 * calls wait on cv. Once there is a link, run starts read and watches for idleness; whatever ends
 * the entry goes through its retired flag and its context, after which run cleans up and sets
 * done. A finished entry is replaced by the next lookup, or blocks it in strict mode.
 */
#include "proxyengine/second/udp_dispatcher.h"

#include <atomic>
#include <condition_variable>

#include "base/event.h"
#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {
namespace {

// One cleanup step; an abnormal end is contained and reported.
template <class F>
base::Error udpCleanup(F&& step) {
  try {
    return step();
  } catch (...) {
    return ErrUdpCleanupIncomplete;
  }
}

}  // namespace

// The dispatcher's one connection entry. Every field but the signals and activity is guarded by
// mu; cv wakes whoever waits for the entry's state (initialisation, the run task's wake-ups, the
// end of the calls).
class UdpEntry {
 public:
  UdpEntry(const base::Context& parent, std::chrono::nanoseconds idle)
      : idle(idle.count() > 0 ? idle : std::chrono::nanoseconds(kUdpIdleDefault)) {
    auto [c, cancelFn] = base::WithCancel(parent);
    ctx = c;
    cancel = cancelFn;
    // Cancelling the context does not wake cv by itself. Taking mu before the notify keeps the
    // wake-up from falling between a waiter's check and its sleep.
    hook = base::AfterFunc(ctx, [this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
  }
  ~UdpEntry() { hook.StopAndWait(); }

  void retire() {
    {
      std::lock_guard lock(mu);
      retired = true;
      cv.notify_all();
    }
    cancel();
  }
  bool isRetired() {
    std::lock_guard lock(mu);
    return retired;
  }
  void recordWork(const base::Error& err) {
    if (!err) return;
    std::lock_guard lock(mu);
    // The first error is kept; later ones are often only its consequences.
    if (!work_err) work_err = err;
  }
  void endCall() {
    std::lock_guard lock(mu);
    --calls;
    cv.notify_all();
  }

  // Dispatches the entry's link (in the creating call's task).
  void initialize(RetainedDispatcher& dispatcher, bool strict, const Destination& dest);
  // The entry's own task.
  void run(base::TaskGroup& tasks, base::Clock& clock, const Destination& dest,
           const UdpDispatcher::Response& response, const std::function<void()>& on_close);
  void read(const Destination& dest, const UdpDispatcher::Response& response,
            const std::function<void()>& on_close);

  const std::chrono::nanoseconds idle;
  base::Context ctx;
  base::CancelFunc cancel;
  base::AfterHook hook;

  std::mutex mu;
  std::condition_variable_any cv;
  bool retired = false;
  int calls = 0;
  bool initialized = false;
  bool reader_started = false;
  bool reader_done = false;
  bool timer_fired = false;
  bool weak = false;
  Link link;
  std::shared_ptr<DispatchReceipt> receipt;
  base::Error init_err;
  base::Error work_err;
  base::Error close_err;
  std::atomic<bool> activity{false};
  base::Event done;
};

void UdpEntry::initialize(RetainedDispatcher& dispatcher, bool strict, const Destination& dest) {
  Link got;
  std::shared_ptr<DispatchReceipt> rec;
  base::Error err;
  bool abnormal = false;
  try {
    if (strict) {
      Dispatched d = dispatcher.DispatchWithReceipt(ctx, dest);
      got = d.link;
      rec = d.receipt;
      err = d.err;
    } else {
      base::Result<Link> l = dispatcher.Dispatch(ctx, dest);
      if (l) {
        got = *l;
      } else {
        err = l.error();
      }
    }
  } catch (...) {
    abnormal = true;
  }
  if (abnormal) {
    err = ErrUdpCleanupIncomplete;
    recordWork(ErrUdpCleanupIncomplete);
  }
  // A strict dispatch that gave an error and no link is a plain refusal and passes by here. One
  // that gave any half of a link, or no error at all, may have started work, so the missing
  // receipt is recorded as incomplete cleanup.
  if (strict && !rec && (got.reader || got.writer || !err)) {
    // Without a receipt the end of the routed work cannot be awaited: nothing is sent.
    recordWork(ErrUdpCleanupIncomplete);
    if (!err) err = ErrUdpDispatchUnavailable;
  }
  if (!err && (!got.reader || !got.writer)) err = ErrUdpDispatchUnavailable;
  recordWork(lifetime::CleanupCause(err));
  std::lock_guard lock(mu);
  weak = !strict;
  // Link and receipt are stored even when err is set, because run has to interrupt and close
  // whatever the dispatch handed out.
  link = std::move(got);
  receipt = std::move(rec);
  init_err = err;
  initialized = true;
  cv.notify_all();
}

void UdpEntry::read(const Destination& dest, const UdpDispatcher::Response& response,
                    const std::function<void()>& on_close) {
  LinkReader* reader;
  {
    std::lock_guard lock(mu);
    reader = link.reader.get();
  }
  Destination source = dest;
  try {
    while (!isRetired() && !ctx.Done()) {
      base::Result<MultiBuffer> got = reader->ReadMulti();
      if (!got) {
        recordWork(lifetime::CleanupCause(got.error()));
        break;
      }
      if (!got->empty()) activity.store(true);
      if (got->empty()) break;  // the answer side ended
      bool stop = false;
      for (BufferPtr& b : *got) {
        if (!b) continue;
        if (isRetired() || ctx.Done()) {
          stop = true;
          break;
        }
        // The source carries over: buffers naming A, nothing and B are reported as A, A and B.
        if (b->target) source.address = *b->target;
        response(ctx, std::move(b), source);
      }
      if (stop) break;
    }
  } catch (...) {
    recordWork(ErrUdpCleanupIncomplete);
  }
  // Retired before on_close runs, so a datagram arriving during that callback is refused and not
  // written into a dying link.
  retire();
  if (on_close)
    recordWork(udpCleanup([&]() -> base::Error {
      // The callback may call Remove but not CloseAndWait: this task sets reader_done only
      // afterwards, and the entry's done waits for that.
      on_close();
      return {};
    }));
  std::lock_guard lock(mu);
  reader_done = true;
  cv.notify_all();
}

void UdpEntry::run(base::TaskGroup& tasks, base::Clock& clock, const Destination& dest,
                   const UdpDispatcher::Response& response, const std::function<void()>& on_close) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return initialized || ctx.Done(); });
  if (!initialized) {
    lock.unlock();
    // The context ended while the dispatch was still under way. It may yet return a link and a
    // receipt that need cleaning up, so the task goes on waiting for initialize.
    retire();
    lock.lock();
    cv.wait(lock, [&] { return initialized; });
  }
  if (!init_err && !retired && !ctx.Done()) {
    reader_started =
        tasks.Go([this, dest, &response, &on_close] { read(dest, response, on_close); });
    if (!reader_started) work_err = work_err ? work_err : ErrUdpCleanupIncomplete;
  }
  if (reader_started) {
    base::Timer timer = clock.AfterFunc(idle, [this] {
      std::lock_guard l(mu);
      timer_fired = true;
      cv.notify_all();
    });
    for (;;) {
      cv.wait(lock, [&] { return timer_fired || reader_done || ctx.Done(); });
      if (reader_done || ctx.Done()) break;
      timer_fired = false;
      // Reads and clears in one step, so a read landing at this moment counts for this period or
      // the next. With 60 s and one read at second 10, the check at 60 goes on and the one at 120
      // ends the entry.
      if (!activity.exchange(false)) break;
      lock.unlock();
      timer.Reset(idle);
      lock.lock();
    }
    lock.unlock();
    // Done with mu released, since the timer's call takes mu and could otherwise never finish.
    timer.StopAndWait();
  } else {
    lock.unlock();
  }
  retire();

  std::shared_ptr<LinkReader> reader;
  std::shared_ptr<LinkWriter> writer;
  std::shared_ptr<DispatchReceipt> rec;
  {
    std::lock_guard l(mu);
    reader = link.reader;
    writer = link.writer;
    rec = receipt;
  }
  // Both halves are interrupted before the wait for calls and reader below, which may be blocked
  // in them.
  base::Error reader_err = udpCleanup([&]() -> base::Error {
    if (reader) reader->Interrupt();
    return {};
  });
  base::Error writer_err = udpCleanup([&]() -> base::Error {
    if (writer) writer->Interrupt();
    return {};
  });
  base::Error receipt_err =
      udpCleanup([&]() -> base::Error { return rec ? rec->CloseAndWait() : base::Error{}; });

  lock.lock();
  // The result is put together only after this wait, because a call or the reader may still record
  // its error in work_err.
  cv.wait(lock, [&] { return calls == 0 && (!reader_started || reader_done); });
  close_err = base::Join({reader_err, writer_err, receipt_err, work_err,
                          weak ? ErrUdpRoutingUnproven : base::Error{}});
  lock.unlock();
  done.Set();
}

UdpDispatcher::UdpDispatcher(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::RealClock()) {}

UdpDispatcher::~UdpDispatcher() {
  CloseAndWait();
  // The entry is finished here, but its run task may still be returning and uses members of this
  // object, so the group is waited for too.
  tasks_.Close();
  (void)tasks_.Wait();
}

// On success the entry's calls has been raised by one, and the caller owes one endCall.
base::Result<std::shared_ptr<UdpEntry>> UdpDispatcher::lookup(const base::Context& ctx,
                                                              const Destination& dest,
                                                              bool& created) {
  created = false;
  std::lock_guard lock(mu_);
  if (closed_ || ctx.Done() || dest.network == TargetNetwork::kUnset) {
    return base::Fail(ErrUdpDispatchUnavailable);
  }
  if (entry_ && entry_->done.IsSet()) {
    base::Error close_err;
    {
      std::lock_guard l(entry_->mu);
      close_err = entry_->close_err;
    }
    // entry_ stays in place, so each later datagram meets the same refusal.
    if (options_.strict && close_err) return base::Fail(ErrUdpDispatchUnavailable);
    // If three entries close with no error, E1 and E2, prior_err_ ends as E1.
    if (!prior_err_) prior_err_ = close_err;
    entry_.reset();
  }
  if (!entry_) {
    if (options_.dispatcher == nullptr) return base::Fail(ErrUdpDispatchUnavailable);
    // The entry's context comes from the call that makes it: when that context ends the entry
    // retires, even if later calls bring another.
    entry_ = std::make_shared<UdpEntry>(ctx, options_.idle);
    created = true;
  }
  std::lock_guard l(entry_->mu);
  // A new entry passes even if its context has just ended. Refused here, it would stay in entry_
  // without a run task, its done would never be set, and CloseAndWait would wait for ever.
  if (entry_->retired || (!created && entry_->ctx.Done())) {
    return base::Fail(ErrUdpDispatchUnavailable);
  }
  // Counted under the lock of the retired check: run retires the entry before it waits for calls
  // to reach 0, so no call can join after that wait.
  ++entry_->calls;
  return entry_;
}

void UdpDispatcher::Dispatch(const base::Context& ctx, const Destination& dest, BufferPtr payload) {
  if (!payload) return;
  bool created = false;
  base::Result<std::shared_ptr<UdpEntry>> got = lookup(ctx, dest, created);
  if (!got) return;
  std::shared_ptr<UdpEntry> entry = *got;
  try {
    // The task that cleans up is started before the dispatch, so no link exists without it.
    if (created) {
      if (!tasks_.Go([this, entry, dest] {
            entry->run(tasks_, clock_, dest, options_.response, options_.on_close);
          })) {
        // No task to clean up after it: the entry is finished here, as refused.
        entry->recordWork(ErrUdpCleanupIncomplete);
        entry->retire();
        entry->endCall();
        std::lock_guard l(entry->mu);
        entry->close_err = ErrUdpCleanupIncomplete;
        entry->done.Set();
        return;
      }
      entry->initialize(*options_.dispatcher, options_.strict, dest);
    }
    LinkWriter* writer = nullptr;
    {
      std::unique_lock l(entry->mu);
      entry->cv.wait(l, ctx.StopToken(), [&] { return entry->initialized || entry->ctx.Done(); });
      const bool usable = entry->initialized && !entry->init_err && !entry->retired &&
                          !entry->ctx.Done() && !ctx.Done() && entry->link.writer;
      if (usable) writer = entry->link.writer.get();
    }
    if (writer == nullptr) {
      // A call whose own context ended comes here as well and retires the entry for the others.
      entry->retire();
    } else {
      if (!payload->target) payload->target = dest.address;
      MultiBuffer mb;
      mb.push_back(std::move(payload));
      if (base::Error err = writer->WriteMulti(std::move(mb))) {
        entry->recordWork(lifetime::CleanupCause(err));
        entry->retire();
      }
    }
  } catch (...) {
    entry->recordWork(ErrUdpCleanupIncomplete);
    entry->retire();
  }
  entry->endCall();
}

void UdpDispatcher::Remove() {
  std::shared_ptr<UdpEntry> entry;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    entry = entry_;
    if (entry) {
      std::lock_guard l(entry->mu);
      entry->retired = true;
      entry->cv.notify_all();
    }
  }
  if (entry) entry->cancel();
}

base::Error UdpDispatcher::CloseAndWait() {
  Remove();
  return close_.Do([this] {
    std::shared_ptr<UdpEntry> entry;
    base::Error prior;
    {
      // Remove has set closed_, so lookup makes no further entry and this one is the last.
      std::lock_guard lock(mu_);
      entry = entry_;
      prior = prior_err_;
    }
    base::Error current;
    if (entry) {
      (void)entry->done.Wait(base::Context::Background());
      std::lock_guard l(entry->mu);
      current = entry->close_err;
    }
    return base::Join({prior, current});
  });
}

void UdpDispatcher::WaitEntry() const {
  std::shared_ptr<UdpEntry> entry;
  {
    std::lock_guard lock(mu_);
    entry = entry_;
  }
  if (entry) (void)entry->done.Wait(base::Context::Background());
}

}  // namespace quilo::second
