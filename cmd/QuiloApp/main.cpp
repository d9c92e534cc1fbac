// QuiloApp: the per-user desktop application.
//
//   QuiloApp                          starts the app (the installed release's, for its owner)
//   QuiloApp --launcher-lease LEASE   the same, taking over the launcher's UI lease
//   QuiloApp --health-check           checks the embedded front end (exit 0 sane, 1 otherwise)
//   QuiloApp --build-info             prints the release identity
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "base/broken_pipe.h"
#include "base/stop_signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal task takes them.
  quilo::base::BlockStopSignals();
  quilo::base::IgnoreBrokenPipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quilo::shell::RunApp(args, {});
}
