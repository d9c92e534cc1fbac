// A service program for the host's tests: connects to the service manager as "QuiloVPN",
// reports start pending and stays there until the manager goes away or the program is signalled,
// as a service does while it starts.
#include "base/broken_pipe.h"
#include "base/context.h"
#include "platform/scm/dispatcher.h"

int main() {
  quilo::base::IgnoreBrokenPipe();
  using namespace quilo;
  if (!scm::StartedByServiceManager()) return 1;
  const base::Context ctx;
  auto dispatcher = scm::Dispatcher::Connect(ctx, "QuiloVPN");
  if (!dispatcher) return 1;
  if ((*dispatcher)
          ->Report(
              ctx,
              {.current_state = scm::kStartPending, .check_point = 1, .wait_hint_ms = 10000})) {
    return 4;
  }
  while ((*dispatcher)->Requests().Pop(ctx)) {
  }
  return 0;
}
