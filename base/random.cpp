#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/secret.h"

namespace quilo::base {
namespace {

// Reads from the kernel's generator until out is full; getrandom may return short counts for
// large requests and may be interrupted by signals.
Error systemSource(std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrRandomUnavailable;
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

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
  ScopedRandomSource::Source source;
  {
    std::lock_guard lock(sourceMutex());
    source = installedSource();
  }
  std::string out(n, '\0');
  Error err = source ? source(out) : systemSource(out);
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
