// Quilo: the short-lived launcher (see launcher/modes for its command line and exit codes). It
// starts the installed app with a UI lease, runs repair and the uninstaller elevated, and serves
// the owner bridge; it prints nothing but "--build-info" and answers with its exit code.
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "base/malloc_arenas.h"
#include "launcher/modes/modes.h"
#include "platform/shellenv/run_as_admin.h"

int main(int argc, char** argv) {
  quilo::base::UseFewMallocArenas();
  quilo::base::IgnoreBrokenPipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<quilo::shellenv::Elevation> elevation = quilo::shellenv::SystemElevation();
  return quilo::modes::runLauncher(args, quilo::modes::SystemSteps(*elevation));
}
