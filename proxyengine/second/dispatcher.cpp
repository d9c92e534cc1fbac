#include "proxyengine/second/dispatcher.h"

#include <thread>

#include "base/event.h"
#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {

// Sits in front of the uplink when the inbound asked for sniffing: it keeps the bytes that had
// already arrived when the producer began (taken without waiting, so that a protocol in which
// the server speaks first is never held up) and hands them out first. Nothing is read from them.
class CachingReader final : public LinkReader {
 public:
  explicit CachingReader(std::shared_ptr<Pipe> inner) : inner_(std::move(inner)) {}

  // Takes what the pipe holds now into the cache.
  void Cache() {
    base::Result<MultiBuffer> got = inner_->TryReadMulti();
    std::lock_guard lock(mu_);
    if (got) cached_ = std::move(*got);
  }
  size_t Cached() const {
    std::lock_guard lock(mu_);
    return cached_.size();
  }

  base::Result<MultiBuffer> ReadMulti() override {
    {
      std::lock_guard lock(mu_);
      if (released_) return base::Fail(ErrPipeInterrupted);
      if (!cached_.empty()) return std::move(cached_);
    }
    return inner_->ReadMulti();
  }
  // Releases the cache and interrupts the pipe behind it.
  void Interrupt() override {
    MultiBuffer dropped;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      dropped.swap(cached_);
    }
    inner_->Interrupt();
  }

 private:
  std::shared_ptr<Pipe> inner_;
  mutable std::mutex mu_;  // guards cached_ and released_
  MultiBuffer cached_;
  bool released_ = false;
};

namespace {

// One step of retirement or release; an abnormal end is contained and reported.
template <class F>
base::Error dispatchCleanup(F&& step) {
  try {
    return step();
  } catch (...) {
    return ErrProducerIncomplete;
  }
}

}  // namespace

// One dispatch: its context, the reading ends of its two pipes and the caching reader, and the
// signal that its producer task has ended.
class DispatchRun final : public DispatchReceipt {
 public:
  explicit DispatchRun(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  base::Error CloseAndWait() override {
    requestRetirement();
    (void)producer_done_.Wait(base::Context::Background());
    (void)stopped_.Wait(base::Context::Background());
    return finish_.Do([this] {
      base::Error release = dispatchCleanup([this]() -> base::Error {
        if (sniff_) sniff_->Interrupt();
        return {};
      });
      std::lock_guard lock(mu_);
      return base::Join({stop_err_, work_err_, release});
    });
  }

  void WaitProducer() override { (void)producer_done_.Wait(base::Context::Background()); }

  // Cancels the context and interrupts both pipes; once (later calls neither repeat nor wait).
  void requestRetirement() {
    if (retired_.exchange(true)) return;
    base::Error cancelled = dispatchCleanup([this]() -> base::Error {
      cancel_();
      return {};
    });
    base::Error up = dispatchCleanup([this]() -> base::Error {
      if (uplink_) uplink_->Interrupt();
      return {};
    });
    base::Error down = dispatchCleanup([this]() -> base::Error {
      if (downlink_) downlink_->Interrupt();
      return {};
    });
    {
      std::lock_guard lock(mu_);
      stop_err_ = base::Join({cancelled, up, down});
    }
    stopped_.Set();
  }

  // The producer task's body: runs work unless the run was retired or its context ended first.
  template <class F>
  void produce(F&& work) {
    try {
      if (retired_.load() || ctx_.Done()) {
        requestRetirement();
      } else {
        work();
      }
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        work_err_ = ErrProducerIncomplete;
      }
      requestRetirement();
    }
    producer_done_.Set();
  }

  void setWorkError(base::Error err) {
    std::lock_guard lock(mu_);
    work_err_ = std::move(err);
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> retired_{false};
  // Set while the link is made, before the producer starts or the run is handed out.
  std::shared_ptr<Pipe> uplink_;
  std::shared_ptr<Pipe> downlink_;
  // Written by the producer before producer_done_; read after it.
  std::shared_ptr<CachingReader> sniff_;
  bool started_ = false;
  base::Event producer_done_;
  base::Event stopped_;  // retirement's steps have run

 private:
  std::mutex mu_;  // guards stop_err_ and work_err_
  base::Error stop_err_;
  base::Error work_err_;
  base::Once<base::Error> finish_{ErrDispatchCleanupIncomplete};
};

Dispatcher::Dispatcher(std::function<OutboundHandler*(const Destination&)> route)
    : route_(std::move(route)) {}

Dispatcher::~Dispatcher() { Close(); }

base::Error Dispatcher::Close() {
  return close_.Do([this] {
    std::vector<std::shared_ptr<DispatchRun>> live;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      live.assign(live_.begin(), live_.end());
    }
    tasks_.Close();
    for (const auto& run : live) run->requestRetirement();
    (void)tasks_.Wait();
    return base::Error{};
  });
}

// The producer's work: sniffing when asked, routing, and the outbound handler's flow on the
// outbound end of the link. The link ends with the flow: closed after a clean one, interrupted
// after a failure (or when there is no outbound).
void Dispatcher::work(const std::shared_ptr<DispatchRun>& run, const Destination& dest) {
  Link out{run->uplink_, run->downlink_};
  // Routing reads no sniffed bytes (this engine never sniffs a destination), so it goes first.
  OutboundHandler* handler = route_ ? route_(dest) : nullptr;
  std::shared_ptr<const SniffingRequest> sniffing = run->ctx_.Value(kSniffingKey);
  if (sniffing && sniffing->enabled) {
    run->sniff_ = std::make_shared<CachingReader>(run->uplink_);
    run->sniff_->Cache();
    out.reader = run->sniff_;
  }
  base::Error err = handler ? handler->Process(run->ctx_, dest, out) : ErrNoRoute;
  if (err) {
    out.reader->Interrupt();
    out.writer->Interrupt();
  } else {
    out.writer->Close();
  }
}

// Makes the link and starts the producer; the inbound end of the link, and ctx's error when it
// ended before the producer could start.
Dispatched Dispatcher::body(const std::shared_ptr<DispatchRun>& run, const Destination& dest) {
  run->uplink_ = std::make_shared<Pipe>();
  run->downlink_ = std::make_shared<Pipe>();
  Dispatched out{Link{run->downlink_, run->uplink_}, run, {}};
  if (run->ctx_.Done()) {
    out.err = run->ctx_.Err();
    return out;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      out.err = ErrNoRoute;
      return out;
    }
    live_.insert(run);
  }
  run->started_ = tasks_.Go([this, run, dest] {
    run->produce([&] { work(run, dest); });
    std::lock_guard lock(mu_);
    live_.erase(run);
  });
  if (!run->started_) {
    std::lock_guard lock(mu_);
    live_.erase(run);
    out.err = ErrNoRoute;
  }
  return out;
}

Dispatched Dispatcher::DispatchWithReceipt(const base::Context& ctx, const Destination& dest) {
  if (dest.network == TargetNetwork::kUnset) return {{}, nullptr, ErrInvalidDestination};
  if (ctx.Done()) return {{}, nullptr, ctx.Err()};
  auto run = std::make_shared<DispatchRun>(ctx);
  Dispatched out{{}, run, {}};
  try {
    out = body(run, dest);
  } catch (...) {
    run->setWorkError(ErrProducerIncomplete);
    out.receipt = run;
    out.err = ErrProducerIncomplete;
  }
  if (!run->started_) {
    // Abandoned before a producer existed: the run is finished here.
    run->producer_done_.Set();
    if (base::Error cleanup = run->CloseAndWait())
      out.err = lifetime::WithCleanup(out.err, cleanup);
  }
  return out;
}

base::Result<Link> Dispatcher::Dispatch(const base::Context& ctx, const Destination& dest) {
  Dispatched d = DispatchWithReceipt(ctx, dest);
  if (d.err) {
    if (d.receipt) (void)d.receipt->CloseAndWait();
    return base::Fail(d.err);
  }
  // The producer task ends the run; Close retires it when it is still running.
  return d.link;
}

Dispatched MuxForwarder::DispatchWithReceipt(const base::Context& ctx, const Destination& dest) {
  if (dest.address.domain == kMuxPlaceholderDomain) {
    return {{}, nullptr, lifetime::ErrUnsupportedOperation};
  }
  return inner_.DispatchWithReceipt(ctx, dest);
}

base::Result<Link> MuxForwarder::Dispatch(const base::Context& ctx, const Destination& dest) {
  if (dest.address.domain == kMuxPlaceholderDomain) {
    return base::Fail(lifetime::ErrUnsupportedOperation);
  }
  return inner_.Dispatch(ctx, dest);
}

base::Error DispatchConnection(const base::Context& ctx, RetainedDispatcher& dispatcher,
                               const Destination& dest, lifetime::Connection& conn) {
  Dispatched d = dispatcher.DispatchWithReceipt(ctx, dest);
  if (!d.receipt) return d.err;
  base::Error err = d.err;
  if (!err) {
    LinkReader& down = *d.link.reader;
    LinkWriter& up = *d.link.writer;
    // Either direction failing, or ctx ending, stops both.
    auto stopBoth = [&] {
      conn.Abort();
      down.Interrupt();
      up.Interrupt();
    };
    base::AfterHook hook = base::AfterFunc(ctx, stopBoth);
    base::Error up_err;
    std::thread uplink([&] {
      up_err = CopyStreamToLink(conn, up);
      if (up_err) stopBoth();
    });
    base::Error down_err = CopyLinkToStream(down, conn);
    if (!down_err) d.receipt->WaitProducer();
    stopBoth();  // a failure, or an uplink that nobody reads any more
    uplink.join();
    hook.StopAndWait();
    err = down_err ? down_err : up_err;
  }
  return lifetime::WithCleanup(err, d.receipt->CloseAndWait());
}

}  // namespace quilo::second
