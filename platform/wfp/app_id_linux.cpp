/*
 * Yields a program's app id, which is its absolute path unchanged, once stat (which follows
 * symlinks) finds a regular file there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/wfp/wfp.h"

namespace quilo::wfp {

base::Result<std::string> AppIdOfFile(std::string_view path) {
  if (path.empty() || path[0] != '/') return base::Fail(ErrInvalidParameter);
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Wrap(ErrNotFound, "app id of " + std::string(path) + ": %w"));
  }
  return std::string(path);
}

base::Result<std::string> AppIdOfRunningProgram() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail(base::Wrap(ErrNotFound, "running program path: %w"));
  // readlink writes no terminating NUL, so the length has to come from n.
  return AppIdOfFile(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace quilo::wfp
