/*
 * Draws random bytes from the operating system, or from the source that a live ScopedRandomSource
 * has installed. That source is one process-wide slot behind a mutex. Each guard puts back what it
 * found, so nested guards must end in reverse order.
 */
#include "base/random.h"

#include <mutex>
#include <utility>

#include "base/secret.h"

namespace quilo::base {
namespace {

std::mutex& sourceMutex() {
  static std::mutex mu;
  return mu;
}

// The installed source; empty means the system source.
ScopedRandomSource::Source& installedSource() {
  static ScopedRandomSource::Source source;
  return source;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  // Copied under the lock but called outside it, so a slow source does not hold up other callers.
  ScopedRandomSource::Source source;
  {
    std::lock_guard lock(sourceMutex());
    source = installedSource();
  }
  std::string out(n, '\0');
  Error err = source ? source(out) : internal::SystemRandom(out);
  if (!err && out.size() != n) err = Wrap(ErrRandomUnavailable, "%w: short read");
  if (err) {
    Wipe(out);
    // Whatever the source said, callers look for ErrRandomUnavailable.
    if (!Is(err, ErrRandomUnavailable)) err = Join({ErrRandomUnavailable, err});
    return Fail(err);
  }
  return out;
}

ScopedRandomSource::ScopedRandomSource(Source source) {
  std::lock_guard lock(sourceMutex());
  previous_ = std::exchange(installedSource(), std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(sourceMutex());
  installedSource() = std::move(previous_);
}

}  // namespace quilo::base
