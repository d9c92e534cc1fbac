// QuiloMaintenance: the one-shot elevated program that installs, updates, repairs and recovers
// the installation (see maintenance/program for its command line, result line and exit codes).
//
// What the run prints goes to standard output in one write; an output that cannot be written
// fails the run. The exit code is the run's, as the system passes it on: 3010 ("restart
// needed") reaches a parent as 194.
#include <cstdio>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "base/malloc_arenas.h"
#include "maintenance/program/program.h"

int main(int argc, char** argv) {
  quilo::base::UseFewMallocArenas();
  quilo::base::IgnoreBrokenPipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  const int code = quilo::program::RunMaintenance(args, quilo::program::SystemEnvironment(), out);
  if (!out.empty() &&
      (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)) {
    return 1;
  }
  return code;
}
