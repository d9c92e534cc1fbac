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

  // The three sources feed one queue; each feeder ends with the handler.
  base::Queue<Event> events;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread requests([&, ctx = ctx] {
    while (true) {
      base::Result<scm::ControlRequest> r = channel.Requests().Pop(ctx);
      if (!r) {
        if (r.error() == base::ErrQueueClosed) (void)events.Push(RequestsClosed{});
        return;
      }
      (void)events.Push(ControlEvent{r->control});
    }
  });
  std::jthread done([&, ctx = ctx] {
    if (!(*host)->Done().Wait(ctx)) (void)events.Push(HostDone{});
  });

  std::optional<std::jthread> attempt;
  bool attempting = false;
  auto beginShutdown = [&] {
    if (attempting) return;
    attempting = true;
    (void)channel.Report(
        {.current_state = scm::kStopPending, .check_point = 1, .wait_hint_ms = kWaitHintMs});
    if (attempt) attempt->join();
    attempt.emplace([&] {
      base::Error err = (*host)->Shutdown(base::Context::Background());
      (void)events.Push(ShutdownResult{err});
    });
  };

  uint32_t exit_code = 0;
  while (true) {
    base::Result<Event> ev = events.Pop(base::Context::Background());
    if (!ev) break;
    if (const auto* c = std::get_if<ControlEvent>(&*ev)) {
      if (c->control == scm::kControlStop || c->control == scm::kControlShutdown) {
        beginShutdown();
      } else if (c->control == scm::kControlInterrogate) {
        (void)channel.Report(channel.LastReport());
      }
    } else if (std::holds_alternative<RequestsClosed>(*ev) ||
               std::holds_alternative<HostDone>(*ev)) {
      beginShutdown();
    } else if (const auto* r = std::get_if<ShutdownResult>(&*ev)) {
      if (!r->err) break;
      if (permanent && permanent(r->err)) {
        exit_code = kExitCleanupNotProven;
        break;
      }
      // The next Stop or Shutdown tries again.
      attempting = false;
    }
  }
  cancel();
  requests.join();
  done.join();
  if (attempt) attempt->join();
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
