#include "base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/ascii.h"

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

Error OsErr(std::string_view op, std::string_view path, int code) {
  return Error::FromDetail(std::make_shared<OsError>(std::string(op), std::string(path), code));
}

int ErrnoOf(const Error& err) {
  const OsError* os = As<OsError>(err);
  return os ? os->code() : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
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
