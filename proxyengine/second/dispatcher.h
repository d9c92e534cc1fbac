// The second engine's dispatcher: it connects an inbound connection to an outbound handler.
//
// For one destination it makes a link of two pipes, hands the inbound end back, and starts a
// producer task that (when the inbound asked for sniffing) puts a caching reader in front of the
// uplink, routes the destination (no rules: the first outbound) and runs the outbound handler's
// Process on the outbound end, in that task, for as long as the proxied flow lasts.
//
// DispatchWithReceipt runs that under a run record and hands it back as a DispatchReceipt:
// CloseAndWait retires the run (cancels its context, interrupts both pipes), waits without a time
// limit until the producer task has ended, releases the caching reader and returns the joined
// errors of those steps; it runs once and every caller gets the same result. The outbound's own
// errors are not part of that result (they end the flow, which the inbound sees on the link).
//
// Lifetime for an inbound (see DispatchConnection): the inbound owns its connection and closes
// it; the dispatch owns the link and the producer; the receipt's CloseAndWait is the only way to
// know that nothing of the dispatch uses the link any more, and every receipt handed out must be
// closed, also one that came with an error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/second/handler.h"
#include "proxyengine/second/link.h"

namespace quilo::second {

class DispatchRun;

// The destination's network is unset.
inline const base::Error ErrInvalidDestination = base::Error::New("invalid dispatch destination");
// The producer task, the dispatch or a retirement step ended abnormally (contained).
inline const base::Error ErrProducerIncomplete = base::Error::New("routing producer incomplete");
// No outbound to route to, or the dispatcher was closed.
inline const base::Error ErrNoRoute = base::Error::New("no outbound for the destination");
// The stored result of a receipt until its close has finished.
inline const base::Error ErrDispatchCleanupIncomplete =
    base::Error::New("dispatch cleanup incomplete");

// The host name by which the multiplexing client asks for a multiplexed session; a real
// connection never goes there.
inline constexpr std::string_view kMuxPlaceholderDomain = "mux.quilo.invalid";

// The inbound's sniffing request, carried in a dispatch's context. Sniffing caches the first
// bytes in front of the uplink; this engine never changes the destination from them.
struct SniffingRequest {
  bool enabled = false;
};
inline const base::ContextKey<SniffingRequest> kSniffingKey;

class DispatchReceipt {
 public:
  virtual ~DispatchReceipt() = default;
  // Retires the dispatch and waits for its producer task; once, every caller gets the same
  // joined errors of the retirement steps, a contained abnormal end and the caching reader's
  // release.
  virtual base::Error CloseAndWait() = 0;
  // Waits, without retiring anything, until the outbound's side of the dispatch has ended (its
  // producer task returned): from then on nothing reads the uplink.
  virtual void WaitProducer() = 0;
};

// A dispatch with its receipt. link and receipt are empty only for an early refusal (the
// destination's network is unset, ctx had ended, the multiplexing placeholder): then err says
// why and nothing needs closing. Otherwise the receipt must be closed, err or not.
struct Dispatched {
  Link link;
  std::shared_ptr<DispatchReceipt> receipt;
  base::Error err;
};

// What inbounds dispatch through: the dispatcher itself and the multiplexing forwarder.
class RetainedDispatcher {
 public:
  virtual ~RetainedDispatcher() = default;
  // Retires every dispatch and waits for them; refuses every later dispatch with ErrNoRoute.
  virtual base::Error Close() = 0;
  // A dispatch whose producer the dispatcher owns; the inbound end of its link, or why not.
  virtual base::Result<Link> Dispatch(const base::Context& ctx, const Destination& dest) = 0;
  // A dispatch under a receipt (see Dispatched).
  virtual Dispatched DispatchWithReceipt(const base::Context& ctx, const Destination& dest) = 0;
  // Ready to dispatch; called once by the instance's start.
  virtual base::Error Start() = 0;
};

class Dispatcher final : public RetainedDispatcher {
 public:
  // route picks the outbound for a destination (null: none); it is called in the producer task.
  explicit Dispatcher(std::function<OutboundHandler*(const Destination&)> route);
  ~Dispatcher() override;

  base::Error Close() override;
  base::Result<Link> Dispatch(const base::Context& ctx, const Destination& dest) override;
  Dispatched DispatchWithReceipt(const base::Context& ctx, const Destination& dest) override;
  base::Error Start() override { return {}; }

 private:
  Dispatched body(const std::shared_ptr<DispatchRun>& run, const Destination& dest);
  void work(const std::shared_ptr<DispatchRun>& run, const Destination& dest);

  std::function<OutboundHandler*(const Destination&)> route_;
  std::mutex mu_;  // guards closed_ and live_
  bool closed_ = false;
  // Runs whose producer task has not ended; Close retires them.
  std::set<std::shared_ptr<DispatchRun>> live_;
  base::TaskGroup tasks_;  // the producer tasks
  base::Once<base::Error> close_{ErrDispatchCleanupIncomplete};
};

// Stands between an inbound and the dispatcher: a dispatch to the multiplexing placeholder is not
// a real destination and is refused here with lifetime::ErrUnsupportedOperation; every other one
// goes to the inner dispatcher unchanged.
class MuxForwarder final : public RetainedDispatcher {
 public:
  explicit MuxForwarder(RetainedDispatcher& inner) : inner_(inner) {}
  base::Error Close() override { return {}; }  // the inner dispatcher is not ours
  base::Result<Link> Dispatch(const base::Context& ctx, const Destination& dest) override;
  Dispatched DispatchWithReceipt(const base::Context& ctx, const Destination& dest) override;
  base::Error Start() override { return {}; }

 private:
  RetainedDispatcher& inner_;
};

// The inbound's whole flow for one connection: dispatches to dest under a receipt, copies the
// connection into the uplink and the downlink back into the connection until both directions
// ended or one failed (then both stop), then closes the receipt. Once the answer has ended and
// the outbound's side is over, a client that keeps its side open is cut (nothing would carry what
// it sends). Returns the copy's error with
// the receipt's close failure attached as a cleanup failure (lifetime::WithCleanup). ctx ending
// stops the flow. The connection stays the caller's: it is half-closed or aborted here, never
// closed.
base::Error DispatchConnection(const base::Context& ctx, RetainedDispatcher& dispatcher,
                               const Destination& dest, lifetime::Connection& conn);

}  // namespace quilo::second
