// Running a program as the administrator, after the administrator's consent.
//
// The launcher never holds administrative rights itself: it asks the desktop's elevation tool to
// start one checked program as root and waits for it. The tool is pkexec where it is installed,
// else sudo; either shows its own consent prompt. The program is named by the descriptor the
// caller checked it through ("/proc/<launcher>/fd/<n>", kept open until the run has ended), so
// the file that runs is the file that was checked, whatever happens to its path meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::shellenv {

// The consent was not given: the prompt was dismissed or the user is not an administrator.
inline const base::Error ErrElevationDeclined = base::Error::New("elevation declined");
// Neither elevation tool is installed.
inline const base::Error ErrNoElevationTool = base::Error::New("no elevation tool");

// What to run as the administrator.
struct AdminCommand {
  // The checked program, open; the run keeps its own duplicate until it has ended.
  int image_fd = -1;
  // The arguments after the program's name.
  std::vector<std::string> args;
  // The working folder of the elevated program ("" keeps the caller's).
  std::string working_dir;
  // The program shows no window and reads no input.
  bool hidden = false;
};

// One elevated run.
class AdminRun {
 public:
  virtual ~AdminRun() = default;
  // Waits at most timeout for the run to end: the program's exit code; process::ErrWaitTimeout
  // while it still runs; ErrElevationDeclined when the consent was refused (the program never
  // ran). A failed wait is returned as it is.
  virtual base::Result<int> Wait(std::chrono::milliseconds timeout) = 0;
};

// Something that starts programs as the administrator.
class Elevation {
 public:
  virtual ~Elevation() = default;
  // Starts command elevated and returns at once with the run; a failure to start the tool (none
  // installed: ErrNoElevationTool) is returned. The consent prompt belongs to the run.
  virtual base::Result<std::unique_ptr<AdminRun>> RunAsAdministrator(
      const AdminCommand& command) = 0;
};

// The two elevation tools.
enum class ElevationTool { kPkexec, kSudo };
// pkexec's exit codes when no consent was obtained (dismissed; not authorised).
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// The elevation of the tool at path: pkexec is run as "pkexec <program> <args>"; sudo first
// as "sudo -v" (the prompt: a non-zero end is the refusal), then "sudo -n -- <program> <args>".
std::unique_ptr<Elevation> ToolElevation(ElevationTool tool, std::string path);

// The desktop's own: /usr/bin/pkexec when it is a root-owned regular file, else /usr/bin/sudo
// the same way; an Elevation that answers ErrNoElevationTool when neither is.
std::unique_ptr<Elevation> SystemElevation();

// Starts the program from its descriptor with this process's own rights, as if consent were
// given at once: for a caller that already is the administrator (the sandbox's stand-in for the
// prompt, tests running as root). The run ends with the program.
std::unique_ptr<Elevation> ConsentingElevation();

}  // namespace quilo::shellenv
