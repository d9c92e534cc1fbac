// The owner of an outbound handler's flows ("processes"): every flow the handler carries is
// registered as an entry, its connection, link ends and idle timer are released on tasks of the
// entry's own, the handler's close retires every live flow and waits for all of them, and a flow
// that could not clean up takes the handler out of service.
//
// A flow, in order: Begin (refused once the owner is closed or quarantined); Dial (at most five
// attempts, waiting 200, 400 and 600 ms before the third to the fifth, cut short by retirement);
// Payload (the idle timer, and for a timeout-only flow a context of its own that only retirement
// and the timer end); Pair (the request and response copies, each on a task, until both ended;
// the first error, the idle timer, retirement or the end of the context retires the flow); and
// Finish on every way out, which waits until the entry's resources are released and attaches a
// recorded cleanup failure to the flow's result (lifetime::WithCleanup).
//
// Cleanup failures are recorded from every call into a flow's connection and link reader
// (lifetime::CleanupCause of their errors), from the release steps and from the dial. A failure
// of any flow quarantines the owner, is attached to that flow's result, and is reported again by
// Close ("native cleanup incomplete" with the first failure as its cause).
//
// Locks: the owner's mu_, each entry's mu_, each timer's mu_. The owner's is never held while an
// entry's or a timer's is taken; an entry's may be held while its timer is made. Callbacks and
// cancel functions run with no lock held. Every wait is without a time limit but the dial's
// back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/second/link.h"

namespace quilo::second {

inline const base::Error ErrHandlerUnavailable = base::Error::New("VLESS handler unavailable");
inline const base::Error ErrProcessRetired = base::Error::New("VLESS process retired");
inline const base::Error ErrAllocationIncomplete =
    base::Error::New("VLESS native allocation incomplete");
inline const base::Error ErrProcessFailed = base::Error::New("VLESS process failed");
inline const base::Error ErrDialPanicked = base::Error::New("VLESS native dial panicked");
inline const base::Error ErrPartialCleanupPanicked =
    base::Error::New("VLESS partial native cleanup panicked");
inline const base::Error ErrResourceCleanupPanicked =
    base::Error::New("VLESS resource cleanup panicked");
inline const base::Error ErrPayloadPanicked = base::Error::New("VLESS payload worker panicked");
inline const base::Error ErrInactivityPanicked =
    base::Error::New("VLESS inactivity callback panicked");
inline const base::Error ErrPreparationPanicked =
    base::Error::New("VLESS process preparation panicked");
// The stored result of Close until it has finished.
inline const base::Error ErrProcessesCleanupIncomplete =
    base::Error::New("VLESS handler cleanup incomplete");

inline const base::Error ErrInvalidProcessInput = base::Error::New("invalid VLESS process input");
inline const base::Error ErrNativeDialFailed = base::Error::New("VLESS native dial failed");

inline constexpr int kDialAttempts = 5;
inline constexpr std::chrono::milliseconds kDialBackoffStep{200};

// Runs fn; an exception escaping it is contained and comes back as label.
base::Error ProcessGuard(const base::Error& label, const std::function<base::Error()>& fn);

// What the copies report: traffic seen, and a new idle time-out.
class ProcessActivity {
 public:
  virtual ~ProcessActivity() = default;
  virtual void Update() = 0;
  virtual void SetTimeout(std::chrono::nanoseconds d) = 0;
};

// The idle timer of one flow: callback runs (at most once, on the timer's task) after a whole
// period without Update; a zero or negative period fires at once; never after Stop. One clock
// timer for its whole life, re-armed for each wait.
class ProcessTimer final : public ProcessActivity {
 public:
  ProcessTimer(base::Clock& clock, std::chrono::nanoseconds timeout,
               std::function<base::Error()> callback);
  // Stops and waits for the timer's task.
  ~ProcessTimer() override;
  ProcessTimer(const ProcessTimer&) = delete;
  ProcessTimer& operator=(const ProcessTimer&) = delete;

  void Update() override;
  void SetTimeout(std::chrono::nanoseconds d) override;
  void Stop();
  // Set when the timer's task has ended (fired or stopped).
  const base::Event& Done() const { return done_; }
  // The callback's result; empty until it ran.
  base::Error Err() const;

 private:
  void run();
  void nudgeLocked();

  base::Clock& clock_;
  std::function<base::Error()> callback_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopped_ = false;
  bool activity_ = false;
  bool woken_ = false;  // a nudge or the clock timer is pending for the task
  base::MonoTime deadline_;
  std::chrono::nanoseconds period_{0};
  base::Error err_;
  base::Timer alarm_;
  base::Event done_;
  std::thread thread_;
};

// What a dial gives: a connection, an error, both or (for a broken dialer) neither.
struct DialOutcome {
  std::shared_ptr<lifetime::Connection> conn;
  base::Error err;
};
using ProcessDialFn = std::function<DialOutcome(const base::Context&)>;
// One of the two copies of a flow.
using PayloadFn = std::function<base::Error()>;

class ProcessLifetime;

// One flow of the handler.
class ProcessEntry {
 public:
  ProcessEntry(ProcessLifetime& owner, base::Context parent, Link link);
  ~ProcessEntry();
  ProcessEntry(const ProcessEntry&) = delete;
  ProcessEntry& operator=(const ProcessEntry&) = delete;

  // The flow's context (the payload context once Payload ran).
  base::Context Context() const;
  // The connection to the server, with retries; the connection as given to the copies (wrapped
  // so that its calls record cleanup failures), or why not. ctx: the flow's context.
  base::Result<std::shared_ptr<lifetime::Connection>> Dial(const base::Context& ctx,
                                                           const ProcessDialFn& dial);
  // Starts the idle timer and, for a timeout-only flow, the context that only retirement and
  // the timer end. The payload context, or ErrProcessRetired.
  base::Result<base::Context> Payload(const base::Context& ctx, bool timeout_only,
                                      std::chrono::nanoseconds idle);
  // The idle timer's activity (after Payload).
  ProcessActivity& Activity();
  // The link's reader as the copies read it (recording cleanup failures).
  LinkReader& Reader();
  LinkWriter& Writer() { return *link_.writer; }
  // Runs both copies until both ended; the joined errors.
  base::Error Pair(const base::Context& ctx, PayloadFn request, PayloadFn response);
  // For a flow that dials no connection of the entry's (a UDP flow with sockets of its own): the
  // link ends are released as soon as the flow retires.
  void WithoutDial() { resolveNative(); }
  // Stops the flow: cancels its contexts, stops its timer, wakes the resources task. Idempotent.
  void Retire();
  // Keeps the first non-empty error as the flow's cleanup failure.
  void Record(const base::Error& err);

 private:
  friend class ProcessLifetime;
  class RecordingReader;
  class RecordingConnection;

  void resolveNative();
  void resources();
  void release();
  DialOutcome attempt(const base::Context& ctx, const ProcessDialFn& dial);
  base::Error backoff(const base::Context& ctx, int attempt);

  ProcessLifetime& owner_;
  Link link_;
  std::unique_ptr<RecordingReader> reader_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any wake_;
  bool woken_ = false;
  bool retired_ = false;
  base::CancelFunc cancel_;
  base::CancelFunc cancel_payload_;
  base::Context ctx_;
  std::shared_ptr<lifetime::Connection> native_;
  std::shared_ptr<ProcessTimer> timer_;
  base::Error cleanup_err_;
  std::once_flag ready_once_;
  base::Event stop_;
  base::Event native_ready_;
  base::Event resources_done_;
  base::Event done_;
  base::TaskGroup tasks_;  // the resources task, the copies and the release steps
};

// The time-outs of the default policy.
struct Policy {
  std::chrono::nanoseconds idle = std::chrono::seconds(300);
  std::chrono::nanoseconds uplink_only = std::chrono::seconds(1);
  std::chrono::nanoseconds downlink_only = std::chrono::seconds(1);
  std::chrono::nanoseconds handshake = std::chrono::seconds(4);
};

// How an outbound carries one flow: its dial, the header it writes before the first byte of the
// uplink, and whether the answer starts with a VLESS answer header to take off.
struct FlowSpec {
  ProcessDialFn dial;
  std::string header;
  bool strip_answer = false;
};

class ProcessLifetime {
 public:
  explicit ProcessLifetime(base::Clock& clock) : clock_(clock) {}
  ~ProcessLifetime() { Close(); }
  ProcessLifetime(const ProcessLifetime&) = delete;
  ProcessLifetime& operator=(const ProcessLifetime&) = delete;

  // Registers a flow on link under a child of ctx. ErrHandlerUnavailable (with the first
  // cleanup failure attached when there was one) once closed or quarantined.
  base::Result<std::shared_ptr<ProcessEntry>> Begin(const base::Context& ctx, Link link);
  // Ends a begun flow: retires it, waits for its resources and its timer, and returns result
  // with the flow's cleanup failure attached. Call once per begun flow, on every way out.
  base::Error Finish(const std::shared_ptr<ProcessEntry>& entry, base::Error result);
  // Refuses new flows, retires every live one and waits for all of them; once, every caller
  // gets the same result: empty, or "native cleanup incomplete" with the first failure.
  base::Error Close();

  bool Quarantined() const;
  size_t Active() const;
  base::Clock& clock() { return clock_; }

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  bool quarantined_ = false;
  std::set<std::shared_ptr<ProcessEntry>> active_;
  base::Error first_cleanup_;
  base::Once<base::Error> close_{ErrProcessesCleanupIncomplete};
};

// One flow under owner, from the input check to Finish on every way out: the request side writes
// spec's header, then the link's uplink into the connection (its end passed on as a half-close);
// the response side the answer (header taken off) into the downlink, whose writer it closes when
// the answer ended cleanly. ErrInvalidProcessInput for an ended ctx, an incomplete link or
// destination, or no dial; ErrNativeDialFailed joined with the last dial error; otherwise the
// joined errors of the two sides, with a recorded cleanup failure attached.
base::Error RunFlow(ProcessLifetime& owner, const Policy& policy, const base::Context& ctx,
                    const Destination& dest, const Link& link, FlowSpec spec);

}  // namespace quilo::second
