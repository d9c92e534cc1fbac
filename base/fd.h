// Owned file descriptors and errors of the operating system.
//
// OsError carries the failing call, the path it was given and the error number, so callers can tell
// "missing" or "access denied" apart from the sentinels of the code above them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::base {

class OsError : public ErrorDetail {
 public:
  OsError(std::string op, std::string path, int code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int code() const { return code_; }  // the errno value
  // "open /a/b: no such file or directory" (no path part when path is empty).
  std::string Text() const override;

 private:
  std::string op_;
  std::string path_;
  int code_;
};

// A new error carrying an OsError.
Error OsErr(std::string_view op, std::string_view path, int code);
// The errno value of the first OsError in err's chain, or 0.
int ErrnoOf(const Error& err);
// True when err carries an OsError for a missing entry (ENOENT).
bool IsNotExist(const Error& err);

// Owns one file descriptor and closes it when it goes away. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (ignoring the result) and takes fd.
  void reset(int fd = -1);
  // Closes the held descriptor and reports the close error. Closing an empty UniqueFd succeeds.
  Error Close();

 private:
  int fd_ = -1;
};

}  // namespace quilo::base
