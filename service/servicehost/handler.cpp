#include "service/servicehost/handler.h"

#include <optional>
#include <thread>
#include <variant>

namespace quilo::servicehost {

namespace {

// One of the three things the handler waits for.
struct ControlEvent {
  uint32_t control;
};
struct RequestsClosed {};
struct HostDone {};
struct ShutdownResult {
  base::Error err;
};
using Event = std::variant<ControlEvent, RequestsClosed, HostDone, ShutdownResult>;

// The handler once the host runs: the control requests and the host's own end feed one queue of
// events, answered one at a time, with at most one shutdown attempt under way.
class RunningHost {
 public:
  RunningHost(ServiceChannel& channel, ManagedService& host, const PermanentFailure& permanent)
      : channel_(channel), host_(host), permanent_(permanent) {}

  // Answers the events until a shutdown attempt succeeds or fails for good; every thread it
  // started has ended when it returns. The exit code to report.
  uint32_t Serve() {
    // Each feeder ends with the handler.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread requests([this, ctx = ctx] { feedRequests(ctx); });
    std::jthread done([this, ctx = ctx] {
      if (!host_.Done().Wait(ctx)) (void)events_.Push(HostDone{});
    });
    uint32_t exit_code = 0;
    while (true) {
      base::Result<Event> ev = events_.Pop(base::Context::Background());
      if (!ev) break;
      if (std::optional<uint32_t> end = handle(*ev)) {
        exit_code = *end;
        break;
      }
    }
    cancel();
    requests.join();
    done.join();
    if (attempt_) attempt_->join();
    return exit_code;
  }

 private:
  void feedRequests(const base::Context& ctx) {
    while (true) {
      base::Result<scm::ControlRequest> r = channel_.Requests().Pop(ctx);
      if (!r) {
        if (r.error() == base::ErrQueueClosed) (void)events_.Push(RequestsClosed{});
        return;
      }
      (void)events_.Push(ControlEvent{r->control});
    }
  }

  // Answers one event; the exit code once the handler is to end, else none.
  std::optional<uint32_t> handle(const Event& ev) {
    if (const auto* c = std::get_if<ControlEvent>(&ev)) {
      if (c->control == scm::kControlStop || c->control == scm::kControlShutdown) {
        beginShutdown();
      } else if (c->control == scm::kControlInterrogate) {
        (void)channel_.Report(channel_.LastReport());
      }
    } else if (std::holds_alternative<RequestsClosed>(ev) || std::holds_alternative<HostDone>(ev)) {
      beginShutdown();
    } else if (const auto* r = std::get_if<ShutdownResult>(&ev)) {
      if (!r->err) return 0;
      if (permanent_ && permanent_(r->err)) return kExitCleanupNotProven;
      // The next Stop or Shutdown tries again.
      attempting_ = false;
    }
    return std::nullopt;
  }

  void beginShutdown() {
    if (attempting_) return;
    attempting_ = true;
    (void)channel_.Report(
        {.current_state = scm::kStopPending, .check_point = 1, .wait_hint_ms = kWaitHintMs});
    if (attempt_) attempt_->join();
    attempt_.emplace([this] {
      base::Error err = host_.Shutdown(base::Context::Background());
      (void)events_.Push(ShutdownResult{err});
    });
  }

  ServiceChannel& channel_;
  ManagedService& host_;
  const PermanentFailure& permanent_;
  base::Queue<Event> events_;
  std::optional<std::jthread> attempt_;  // joined before events_ goes
  bool attempting_ = false;
};

}  // namespace

uint32_t Execute(ServiceChannel& channel, std::string_view principal, const StartFunc& start,
                 const PermanentFailure& permanent) {
  (void)channel.Report(
      {.current_state = scm::kStartPending, .check_point = 1, .wait_hint_ms = kWaitHintMs});
  base::Result<std::unique_ptr<ManagedService>> host = start(principal);
  if (!host) {
    (void)channel.Report({.current_state = scm::kStopped,
                          .win32_exit_code = scm::kErrorServiceSpecific,
                          .service_exit_code = kExitStartFailed});
    return kExitStartFailed;
  }
  (void)channel.Report({.current_state = scm::kRunning,
                        .controls_accepted = scm::kAcceptStop | scm::kAcceptShutdown});

  const uint32_t exit_code = RunningHost(channel, **host, permanent).Serve();
  // Whatever the host still holds (a listener, the machine admission) goes before "stopped".
  host->reset();
  scm::StatusReport stopped{.current_state = scm::kStopped};
  if (exit_code != 0) {
    stopped.win32_exit_code = scm::kErrorServiceSpecific;
    stopped.service_exit_code = exit_code;
  }
  (void)channel.Report(stopped);
  return exit_code;
}

}  // namespace quilo::servicehost
