/*
 * Finds an error's page code in a fixed order: the table from top to bottom, then the account
 * API's status, then the general failure code.
 */
#include "app/desktop/codes.h"

#include "app/session/owner.h"
#include "core/account/errors.h"

namespace quilo::desktop {

UICode CodeFor(const base::Error& err) {
  struct Match {
    const base::Error& error;
    UICode code;
  };
  // Order matters for joined errors: one holding both ErrInvalidLogin and ErrRateLimited gives
  // kInvalidCredentials.
  const Match table[] = {
      {ErrServiceOutdated, UICode::kServiceOutdated},
      {session::ErrInvalidLogin, UICode::kInvalidCredentials},
      {session::ErrRejected, UICode::kSessionRejected},
      {session::ErrOtherAccount, UICode::kAccountMismatch},
      {session::ErrEmailRegistered, UICode::kEmailTaken},
      {session::ErrAutoRegistration, UICode::kDeviceRegistrationFailed},
      {session::ErrRateLimited, UICode::kRateLimited},
  };
  for (const Match& m : table) {
    if (base::Is(err, m.error)) return m.code;
  }
  // Reached only when no row matched, so a listed error joined with a 429 keeps its own code.
  if (const auto* refusal = base::As<account::APIError>(err); refusal && refusal->status == 429) {
    return UICode::kRateLimited;
  }
  return UICode::kOperationFailed;
}

}  // namespace quilo::desktop
