#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/fd.h"

namespace quilo::base {

std::string OsError::Text() const {
  // strerrordesc_np is the thread-safe form of strerror; it knows no text for unknown numbers.
  const char* desc = strerrordesc_np(code_);
  std::string reason = desc ? desc : "error " + std::to_string(code_);
  if (!reason.empty()) reason[0] = AsciiToLower(reason[0]);
  std::string out = op_;
  if (!path_.empty()) {
    out += ' ';
    out += path_;
  }
  out += ": ";
  out += reason;
  return out;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close() {
  if (fd_ < 0) return Error();
  int fd = release();
  // On Linux the descriptor is gone even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return OsErr("close", "", errno);
  return Error();
}

}  // namespace quilo::base
