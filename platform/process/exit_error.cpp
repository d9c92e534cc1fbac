/*
 * Turns the end of a child process into an error value: RunToExit spawns a program, waits for it
 * under a context and wraps a nonzero exit code in an ExitError.
 */
#include <memory>

#include "platform/process/process.h"

namespace quilo::process {

std::string ExitError::Text() const {
  if (!code_) return "process exited";
  return "process exited with code " + std::to_string(*code_);
}

base::Error ExitErr(std::optional<int64_t> code) {
  return base::Error::FromDetail(std::make_shared<ExitError>(code));
}

base::Error RunToExit(const base::Context& ctx, int image_fd, const SpawnOptions& options) {
  base::Result<Process> child = Spawn(image_fd, options);
  if (!child) return child.error();
  base::Result<int> code = child->Wait(ctx);
  // The second Wait has no context, so it lasts until the killed child is reaped; the error
  // returned is still the one from the first.
  if (!code) {
    (void)child->Kill();
    (void)child->Wait();
    return code.error();
  }
  return *code == 0 ? base::Error() : ExitErr(*code);
}

}  // namespace quilo::process
