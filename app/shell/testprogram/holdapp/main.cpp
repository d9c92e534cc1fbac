// A process for the start-up tests to check: it takes the identity it is given, says so and
// stays until its standard input closes. Copied to where the test wants its image to be.
//
//   quilo_shell_holdapp [--uid UID]
#include <iostream>
#include <string>
#include <vector>

#include "platform/pipe/testing/peer_process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!quilo::pipe::testing::ApplyIdentityOptions(args) || !args.empty()) return 2;
  std::cout << "holding" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
