// Retry times of the account API's provisioning refusals, and the per-token memory of them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "base/time.h"

namespace quilo::account {

// The time to ask again after a provisioning refusal, from its Retry-After text: a number of
// seconds, else an HTTP date (never before now), else now + 5 s. Both forms are capped at
// now + 24 h, so that one far-off answer cannot block a device for good.
base::Time bootstrapRetryAt(std::string_view text, const base::Time& now);

// The retry deadlines of provisioning refusals, per device token. Only the SHA-256 digest of a
// token is kept, never the token. Safe for concurrent use; the lock is held only for the lookup
// or the update.
class BootstrapBackoff {
 public:
  // Drops every entry whose deadline is not after now, then returns the token's deadline (the
  // zero time when there is none).
  base::Time until(const base::Secret& token, const base::Time& now);
  // Keeps at for the token when it is later than the deadline kept so far (or none is kept).
  void remember(const base::Secret& token, const base::Time& at);

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> deadlines_;  // token digest -> retry deadline
};

}  // namespace quilo::account
