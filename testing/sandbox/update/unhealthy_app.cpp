// The next release's front end with a fault on purpose, for the update tests and the demo: it
// reports the next release's identity as the release's other programs do, but its own health
// check fails, as a front end whose resources are missing would. A release that carries it starts
// its service and then fails the release health check.
#include <iostream>
#include <string>
#include <string_view>

#include "core/releaseinfo/releaseinfo.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--build-info") {
    std::string out;
    if (quilo::releaseinfo::WriteBuildInfo(quilo::releaseinfo::Current(), out) != 0) return 1;
    std::cout << out << std::flush;
    return std::cout ? 0 : 1;
  }
  return 1;  // "--health-check", and anything else
}
