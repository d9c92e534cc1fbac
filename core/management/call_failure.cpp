#include "core/management/call_failure.h"

#include <memory>

namespace quilo::management {

std::string CallFailure::Text() const { return "management call failed"; }

base::Error CallFailed(std::string code, const base::Error& cause) {
  return base::Derive(cause, std::make_shared<CallFailure>(std::move(code)));
}

}  // namespace quilo::management
