// A helper for tests: another process (and, when asked, another user) that listens on a control
// pipe, reporting on standard output.
#include <iostream>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "core/localipc/localipc.h"
#include "platform/pipe/testing/peer_process.h"

namespace {

void Say(const std::string& line) { std::cout << line << std::endl; }

int Run(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "listen") {
    auto name = quilo::localipc::Endpoint("", args[2]);
    if (!name) return 3;
    auto l = quilo::localipc::Listen(quilo::paths::MachinePaths::UnderRoot(args[1]), *name, args[2]);
    Say(l ? "ok" : l.error().Text());
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!quilo::pipe::testing::ApplyIdentityOptions(args)) {
    Say("become-failed");
    return 4;
  }
  return Run(args);
}
