// Retry times of the account API's provisioning refusals.
#pragma once

#include <string_view>

#include "base/time.h"

namespace quilo::account {

// The time to ask again after a provisioning refusal, from its Retry-After text: a number of
// seconds (capped at 24 h), else an HTTP date (never before now), else now + 5 s.
base::Time bootstrapRetryAt(std::string_view text, const base::Time& now);

}  // namespace quilo::account
