// How the second engine's lifetime layer reports what it could not clean up.
//
// A component that finished an operation and then failed to close or retire what the operation
// owned returns WithCleanup(operation error, cleanup error). Whoever receives that error (from a
// writer, a reader, a dial) asks CleanupCause for it, through any depth of wraps and joins, and
// records it as the cleanup failure of the run it owns. Everyone else sees an ordinary error:
// the failure prints "native cleanup incomplete" and Is still finds the cleanup error below it.
#pragma once

#include <string>

#include "base/error.h"

namespace quilo::lifetime {

// The detail of a cleanup failure; its cause is never empty. Made only by WithCleanup and never
// changed afterwards.
class CleanupFailure : public base::ErrorDetail {
 public:
  explicit CleanupFailure(base::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return "native cleanup incomplete"; }
  const base::Error& cause() const { return cause_; }

 private:
  base::Error cause_;
};

// result unchanged when cleanup is empty (the very same value); otherwise the join of result
// (left out when empty) and a new cleanup failure whose cause is cleanup, in that order. Never
// loses the cleanup error.
base::Error WithCleanup(const base::Error& result, const base::Error& cleanup);

// The cause of the first cleanup failure found in err, walking wraps and joined members depth
// first in their order; empty when there is none.
base::Error CleanupCause(const base::Error& err);

}  // namespace quilo::lifetime
