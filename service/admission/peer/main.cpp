// A helper for tests: another process (and, when asked, another user) that takes the machine
// admission and holds it until its standard input closes, reporting on standard output.
#include <iostream>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "platform/pipe/testing/peer_process.h"
#include "service/admission/admission.h"

namespace {

void Say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!quilo::pipe::testing::ApplyIdentityOptions(args)) {
    Say("become-failed");
    return 4;
  }
  if (args.size() != 2 || args[0] != "acquire") return 2;
  auto admission =
      quilo::admission::AcquireMachine(quilo::paths::MachinePaths::UnderRoot(args[1]));
  Say(admission ? "held" : admission.error().Text());
  // Held until the test closes standard input.
  while (std::cin.get() != std::char_traits<char>::eof()) {
  }
  if (admission) (*admission)->Close();
  return 0;
}
