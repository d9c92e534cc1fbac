/*
 * Turns either refusal record into a general error value holding its own shared copy of the
 * record.
 */
#include "core/account/errors.h"

#include <memory>

namespace quilo::account {

base::Error APIError::AsError() const {
  return base::Error::FromDetail(std::make_shared<APIError>(*this));
}

base::Error QuickError::AsError() const {
  return base::Error::FromDetail(std::make_shared<QuickError>(*this));
}

}  // namespace quilo::account
