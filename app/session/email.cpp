// The e-mail code flow: starting it (sign-in, link or re-authentication), sending the code or the
// confirmations, asking for a new code, asking for a lost completion's result, and giving up.
#include <string>
#include <utility>

#include "app/session/owner.h"

namespace quilo::session {

base::Error Owner::StartQuickEmail(const base::Context&, std::string_view, QuickPurpose) {
  startQuickDrain();
  return ErrNotAvailable;
}

base::Error Owner::QuickComplete(const base::Context&, std::string_view, bool, bool) {
  return ErrNotAvailable;
}

base::Error Owner::dispatchQuickComplete(const base::Context&, uint64_t,
                                         const account::QuickPrivateFlow&, account::QuickPayload) {
  return ErrNotAvailable;
}

base::Error Owner::QuickResend(const base::Context&) { return ErrNotAvailable; }

base::Error Owner::QuickRetry(const base::Context&) { return ErrNotAvailable; }

base::Error Owner::QuickCancel(const base::Context&) { return ErrNotAvailable; }

}  // namespace quilo::session
