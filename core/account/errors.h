// The account client's error values and refusal records.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace quilo::account {

inline const base::Error ErrUnreachable = base::Error::New("account service could not be reached");
inline const base::Error ErrInvalidResponse =
    base::Error::New("account service returned an invalid response");
inline const base::Error ErrInvalidCredentials =
    base::Error::New("account credentials are invalid");
inline const base::Error ErrAutomaticConnectionUnavailable =
    base::Error::New("automatic connection is unavailable");
inline const base::Error ErrNoSupportedCandidate =
    base::Error::New("no candidate is supported by this desktop runtime");
// The recommendations name a profile the bootstrap does not have (or not as named): a fresh
// bootstrap is needed. It is also an invalid response, for callers that only know that.
inline const base::Error ErrRecommendationsNeedBootstrap =
    base::Derive(ErrInvalidResponse, "account recommendations require a fresh bootstrap");

// The account API refused a request. Found with base::As<APIError>(err).
class APIError final : public base::ErrorDetail {
 public:
  int status = 0;
  bool provisioning = false;  // 503 with code DEVICE_PROVISIONING
  bool withdrawal = false;    // 409 with code CONNECTION_BUSY
  base::Time retry_at;         // with provisioning: the earliest time to ask again

  std::string Text() const override { return "account service rejected the request"; }
  bool PendingWithdrawal() const { return status == 409 && withdrawal; }

  base::Error AsError() const;
};

// A quick sign-in request was refused. Found with base::As<QuickError>(err).
class QuickError final : public base::ErrorDetail {
 public:
  int status = 0;
  std::string code;  // one of the kept server codes, else "rejected"
  base::Time retry_at;  // zero when the server gave no usable Retry-After

  std::string Text() const override { return "quick account request rejected"; }

  base::Error AsError() const;
};

}  // namespace quilo::account
