// quilo-sc: asks the service manager about a service, or starts or stops it.
//
//   quilo-sc query QuiloVPN          state, process id, exit codes, accepted controls
//   quilo-sc start QuiloVPN          starts it and waits until it runs or has stopped again
//   quilo-sc stop QuiloVPN           sends Stop and waits until it has stopped
//   quilo-sc failure QuiloVPN        its failure actions
//
// The manager is the one serving the machine's run folder (--run names another). Exit status: 0
// done, 1 the manager refused or the service did not reach the state in time (the reason on
// standard error), 2 usage.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/broken_pipe.h"
#include "base/clock.h"
#include "base/context.h"
#include "platform/paths/paths.h"
#include "platform/scm/client.h"
#include "platform/scm/scm.h"

namespace {

using namespace quilo;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: quilo-sc [--run FOLDER] [--timeout SECONDS] query|start|stop|failure SERVICE\n";

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "quilo-sc: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

std::string_view stateName(uint32_t state) {
  switch (state) {
    case scm::kStopped: return "STOPPED";
    case scm::kStartPending: return "START_PENDING";
    case scm::kStopPending: return "STOP_PENDING";
    case scm::kRunning: return "RUNNING";
    case scm::kContinuePending: return "CONTINUE_PENDING";
    case scm::kPausePending: return "PAUSE_PENDING";
    case scm::kPaused: return "PAUSED";
  }
  return "UNKNOWN";
}

void print(std::string_view name, const scm::ServiceStatus& s) {
  std::string controls;
  if (s.controls_accepted & scm::kAcceptStop) controls += " stop";
  if (s.controls_accepted & scm::kAcceptShutdown) controls += " shutdown";
  std::cout << name << ": state " << s.current_state << " " << stateName(s.current_state)
            << ", pid " << s.process_id << ", win32_exit_code " << s.win32_exit_code
            << ", service_exit_code " << s.service_exit_code << ", accepts"
            << (controls.empty() ? " nothing" : controls) << "\n";
}

int failed(std::string_view what, const base::Error& err) {
  std::cerr << "quilo-sc: " << what << ": " << err.Text() << "\n";
  return 1;
}

// Polls the status until it shows state (or, for a start, stopped again) or the time is up.
int waitFor(const base::Context& ctx, const scm::Service& service, uint32_t state,
            std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    base::Result<scm::ServiceStatus> st = service.QueryStatus(ctx);
    if (!st) return failed("query", st.error());
    const bool done = st->current_state == state ||
                      (state == scm::kRunning && st->current_state == scm::kStopped);
    if (done || std::chrono::steady_clock::now() >= until) {
      print(service.name(), *st);
      return st->current_state == state ? 0 : 1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  std::string run = paths::MachinePaths::Default().run;
  std::chrono::seconds timeout = 60s;
  std::optional<std::string> verb, name;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--run" && i + 1 < argc) {
      run = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 3600) return usage("--timeout needs 1 to 3600 seconds");
      timeout = std::chrono::seconds(n);
    } else if (!arg.empty() && arg[0] == '-') {
      return usage("unknown option " + std::string(arg));
    } else if (!verb) {
      verb = std::string(arg);
    } else if (!name) {
      name = std::string(arg);
    } else {
      return usage("too many arguments");
    }
  }
  if (!verb || !name) return usage("");

  base::Result<scm::Manager> manager = scm::Manager::Connect(run);
  if (!manager) return failed("service manager", manager.error());
  const base::Context ctx = base::Context::Background();
  base::Result<scm::Service> service = manager->Open(ctx, *name);
  if (!service) return failed(*name, service.error());

  if (*verb == "query") {
    base::Result<scm::ServiceStatus> st = service->QueryStatus(ctx);
    if (!st) return failed("query", st.error());
    print(*name, *st);
    return 0;
  }
  if (*verb == "start") {
    if (base::Error err = service->Start(ctx)) return failed("start", err);
    return waitFor(ctx, *service, scm::kRunning, timeout);
  }
  if (*verb == "stop") {
    base::Result<scm::ServiceStatus> sent = service->Control(ctx, scm::kControlStop);
    if (!sent) return failed("stop", sent.error());
    return waitFor(ctx, *service, scm::kStopped, timeout);
  }
  if (*verb == "failure") {
    base::Result<scm::FailureActions> fa = service->QueryFailureActions(ctx);
    if (!fa) return failed("failure actions", fa.error());
    std::cout << *name << ": reset period " << fa->reset_period_s << " s, "
              << (fa->non_crash_failures ? "also on non-crash failures" : "crashes only")
              << ", actions:";
    if (fa->actions.empty()) std::cout << " none";
    for (const scm::FailureAction& a : fa->actions) {
      std::cout << (a.type == scm::kActionRestart ? " restart after " : " other after ")
                << a.delay_ms << " ms;";
    }
    std::cout << "\n";
    return 0;
  }
  return usage("unknown command " + *verb);
}
