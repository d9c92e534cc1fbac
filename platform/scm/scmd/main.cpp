// quilo-scmd: the service manager daemon. Serves until SIGTERM or SIGINT, then shuts the running
// services down (30 s for them to stop before they are killed).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/broken_pipe.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/stop_signals.h"
#include "platform/scm/daemon.h"

namespace {

int usage() {
  std::fputs("usage: quilo-scmd [--data FOLDER] [--run FOLDER]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  using namespace quilo;
  scm::DaemonOptions options;
  options.data_folder = "/var/lib/Quilo VPN";
  options.run_folder = "/run/quilo";
  options.cgroup_folder = scm::kServicesCgroupFolder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--data") {
      options.data_folder = argv[++i];
    } else if (arg == "--run") {
      options.run_folder = argv[++i];
    } else {
      return usage();
    }
  }

  // Every thread of the manager inherits this mask; the signals are taken below.
  base::BlockStopSignals();

  auto daemon = scm::Daemon::Start(options);
  if (!daemon) {
    std::fprintf(stderr, "quilo-scmd: %s\n", daemon.error().Text().c_str());
    return 1;
  }
  base::WaitForStopSignal();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), std::chrono::seconds(30));
  base::Error err = (*daemon)->Shutdown(ctx);
  cancel();
  return err ? 1 : 0;
}
