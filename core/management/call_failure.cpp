/*
 * Builds the error of a failed management exchange by deriving it from its cause.
 */
#include "core/management/call_failure.h"

#include <memory>

namespace quilo::management {

std::string CallFailure::Text() const { return "management call failed"; }

base::Error CallFailed(CallFault fault, const base::Error& cause) {
  return base::Derive(cause, std::make_shared<CallFailure>(fault));
}

}  // namespace quilo::management
