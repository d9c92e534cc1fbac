/*
 * Builds and queries errors that carry an errno value, and moves descriptor ownership between
 * UniqueFd objects.
 */
#include "base/fd.h"

#include <cerrno>
#include <memory>


namespace quilo::base {

Error OsErr(std::string_view op, std::string_view path, int code) {
  return Error::FromDetail(std::make_shared<OsError>(std::string(op), std::string(path), code));
}

int ErrnoOf(const Error& err) {
  // Zero means no OsError in the chain, so IsNotExist is false for success and plain sentinels.
  const OsError* os = As<OsError>(err);
  return os ? os->code() : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

}  // namespace quilo::base
