// A stand-in program for the host's tests, in two roles.
//
//   servicehost-test-program pending-service
//     connects to the service manager as "QuiloVPN", reports start pending and stays there
//     until the manager goes away or the program is signalled.
//   servicehost-test-program ARGS...
//     (started as the maintenance program) writes its arguments, one a line, and its working
//     folder to "spawned.txt" in its working folder, then, when a FIFO "hold" is there, waits
//     until its writer closes it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "platform/scm/dispatcher.h"

int main(int argc, char** argv) {
  using namespace quilo;
  if (argc == 2 && std::string_view(argv[1]) == "pending-service") {
    if (!scm::StartedByServiceManager()) return 1;
    const base::Context ctx;
    auto dispatcher = scm::Dispatcher::Connect(ctx, "QuiloVPN");
    if (!dispatcher) return 1;
    if ((*dispatcher)->Report(
            ctx, {.current_state = scm::kStartPending, .check_point = 1, .wait_hint_ms = 10000})) {
      return 4;
    }
    while ((*dispatcher)->Requests().Pop(ctx)) {
    }
    return 0;
  }
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 5;
  std::string report;
  for (int i = 1; i < argc; ++i) report += std::string(argv[i]) + "\n";
  report += std::string("cwd ") + cwd + "\n";
  const std::string tmp = std::string(cwd) + "/spawned.txt.tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 6;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  if (std::rename(tmp.c_str(), (std::string(cwd) + "/spawned.txt").c_str()) != 0) return 7;
  const int hold = ::open("hold", O_RDONLY);
  if (hold >= 0) {
    char b;
    while (::read(hold, &b, 1) > 0) {
    }
    ::close(hold);
  }
  return 0;
}
