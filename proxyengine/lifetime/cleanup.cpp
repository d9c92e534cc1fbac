/*
 * Attaches a cleanup error to an operation's result and digs it out again: WithCleanup adds a
 * typed detail to the error, and CleanupCause searches for that type.
 */
#include "proxyengine/lifetime/cleanup.h"

#include <memory>

namespace quilo::lifetime {

base::Error WithCleanup(const base::Error& result, const base::Error& cleanup) {
  if (!cleanup) return result;
  base::Error failure = base::Derive(cleanup, std::make_shared<const CleanupFailure>(cleanup));
  return base::Join({result, std::move(failure)});
}

base::Error CleanupCause(const base::Error& err) {
  const CleanupFailure* failure = base::As<CleanupFailure>(err);
  return failure ? failure->cause() : base::Error();
}

}  // namespace quilo::lifetime
