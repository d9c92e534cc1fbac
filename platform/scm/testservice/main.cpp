// A service program for the manager's tests.
//
//   quilo-scm-test-service NAME [--record FILE] [--stop-code N] [--fail-start] [--no-stop]
//
// Connects as NAME, reports start pending and then running (accepting Stop and Shutdown unless
// --no-stop), appends what happens to FILE ("running", "control N", "stopped"), answers
// Interrogate by reporting again, and on Stop or Shutdown reports stop pending and then stopped,
// with the service-specific exit code N when given. --fail-start reports stopped with code 1 at
// once. Exit code 1 when not started by the manager, 3 when the manager goes away.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/broken_pipe.h"
#include "base/context.h"
#include "platform/scm/dispatcher.h"

namespace {

std::string g_record;

void record(const std::string& line) {
  if (g_record.empty()) return;
  if (FILE* f = std::fopen(g_record.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  using namespace quilo;
  if (argc < 2) return 2;
  const std::string name = argv[1];
  uint32_t stop_code = 0;
  bool fail_start = false, no_stop = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      g_record = argv[++i];
    } else if (arg == "--stop-code" && i + 1 < argc) {
      stop_code = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--fail-start") {
      fail_start = true;
    } else if (arg == "--no-stop") {
      no_stop = true;
    } else {
      return 2;
    }
  }
  if (!scm::StartedByServiceManager()) return 1;
  const base::Context ctx;
  auto dispatcher = scm::Dispatcher::Connect(ctx, name);
  if (!dispatcher) {
    record("connect failed: " + dispatcher.error().Text());
    return 1;
  }
  scm::Dispatcher& d = **dispatcher;
  if (d.Report(ctx,
               {.current_state = scm::kStartPending, .check_point = 1, .wait_hint_ms = 10000})) {
    return 4;
  }
  if (fail_start) {
    (void)d.Report(ctx, {.current_state = scm::kStopped,
                         .win32_exit_code = scm::kErrorServiceSpecific,
                         .service_exit_code = 1});
    return 0;
  }
  const uint32_t accepted = no_stop ? 0 : (scm::kAcceptStop | scm::kAcceptShutdown);
  if (d.Report(ctx, {.current_state = scm::kRunning, .controls_accepted = accepted})) return 4;
  record("running " + std::to_string(::getpid()));
  while (true) {
    auto req = d.Requests().Pop(ctx);
    if (!req) return 3;
    record("control " + std::to_string(req->control));
    if (req->control == scm::kControlInterrogate) {
      (void)d.Report(ctx, d.LastReport());
      continue;
    }
    if (req->control != scm::kControlStop && req->control != scm::kControlShutdown) continue;
    (void)d.Report(ctx,
                   {.current_state = scm::kStopPending, .check_point = 1, .wait_hint_ms = 10000});
    scm::StatusReport stopped{.current_state = scm::kStopped};
    if (stop_code != 0) {
      stopped.win32_exit_code = scm::kErrorServiceSpecific;
      stopped.service_exit_code = stop_code;
    }
    record("stopped");
    (void)d.Report(ctx, stopped);
    return 0;
  }
}
