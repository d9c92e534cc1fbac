// quilo-filterd: the filtering engine's daemon. Started at boot before the service manager
// starts any service: it puts the stored block in force first, then serves the engine's sessions
// until SIGTERM or SIGINT.
//
//   quilo-filterd [--data FOLDER] [--run FOLDER]
//
// The state file is <data>/filtering/state, the socket <run>/filterd/filterd.sock; the rules go
// into the network namespace the daemon runs in.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/broken_pipe.h"
#include "base/files.h"
#include "base/stop_signals.h"
#include "platform/wfp/filterd.h"
#include "platform/wfp/nft_enforcer.h"

namespace {

int usage() {
  std::fputs("usage: quilo-filterd [--data FOLDER] [--run FOLDER]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  using namespace quilo;
  std::string data = "/var/lib/Quilo VPN";
  std::string run = "/run/quilo";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--data") {
      data = argv[++i];
    } else if (arg == "--run") {
      run = argv[++i];
    } else {
      return usage();
    }
  }

  base::BlockStopSignals();

  wfp::NftOptions nft;
  nft.system_namespace = true;
  auto enforcer = wfp::NftEnforcer::Create(nft);
  if (!enforcer) {
    std::fprintf(stderr, "quilo-filterd: %s\n", enforcer.error().Text().c_str());
    return 1;
  }
  if ((*enforcer)->CgroupRoot().empty()) {
    std::fputs(
        "quilo-filterd: no cgroup v2 hierarchy: a program's own exceptions match nothing (the "
        "block holds for every program)\n",
        stderr);
  }
  wfp::DaemonOptions options;
  options.state_path = wfp::FilteringStatePath(data);
  options.socket_path = wfp::FilterdSocketPath(run);
  options.enforcer = *enforcer;
  if (auto made = base::MakeFolders(base::ParentPath(options.state_path), 0700); !made) {
    std::fprintf(stderr, "quilo-filterd: %s\n", made.error().Text().c_str());
    return 1;
  }
  auto daemon = wfp::Daemon::Start(options);
  if (!daemon) {
    std::fprintf(stderr, "quilo-filterd: %s\n", daemon.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "quilo-filterd: stored filters in force; serving %s\n",
               options.socket_path.c_str());
  base::WaitForStopSignal();
  (*daemon)->Shutdown();
  return 0;
}
