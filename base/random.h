// The cryptographic random source, with a seam through which tests make it fail.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace quilo::base {

inline const Error ErrRandomUnavailable = Error::New("random source unavailable");

// n bytes from the operating system's cryptographic generator.
Result<std::string> RandomBytes(size_t n);

// Replaces the source for the life of the object (tests only). The function fills out fully and
// returns success, or returns an error that RandomBytes then reports.
class ScopedRandomSource {
 public:
  using Source = std::function<Error(std::string& out)>;
  explicit ScopedRandomSource(Source source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  Source previous_;
};

namespace internal {
// The operating system's generator (random_<system>.cpp): fills out fully, or fails with
// ErrRandomUnavailable.
Error SystemRandom(std::string& out);
}  // namespace internal

}  // namespace quilo::base
