// Records of the browser login-request protocol and the rules for user codes and verification
// links. The calls themselves are methods of Client.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/account/quick.h"
#include "core/account/session.h"

namespace quilo::account {

// The start command.
struct NewLoginRequest {
  std::string label;  // the requesting device's name
  base::Secret requester_verifier;
  std::string install_id;
  std::string target_kind = "desktop";

  bool Valid() const;
  friend std::ostream& operator<<(std::ostream& os, const NewLoginRequest&) {
    return os << "NewLoginRequest([private])";
  }
};
const json::Table<NewLoginRequest>& JsonFields(json::Tag<NewLoginRequest>);

// The start answer.
struct LoginRequest {
  std::string request_id;
  std::string user_code;
  std::string verification_uri;
  base::Time expires_at;
  int64_t interval_seconds = 0;
  base::Secret device_grant;

  friend std::ostream& operator<<(std::ostream& os, const LoginRequest&) {
    return os << "LoginRequest([private])";
  }
};
const json::Table<LoginRequest>& JsonFields(json::Tag<LoginRequest>);

// One poll or the cancellation: the flow's key (flow id = request id) and the device grant.
struct LoginExchangeCommand {
  CompletionKey key;
  base::Secret device_grant;

  bool Valid() const;
  friend std::ostream& operator<<(std::ostream& os, const LoginExchangeCommand&) {
    return os << "LoginExchangeCommand([private])";
  }
};

struct LoginExchangeResult {
  std::string status;  // pending, slow_down, expired, denied, cancelled, complete
  int64_t interval_seconds = 0;
  std::optional<Session> account;

  friend std::ostream& operator<<(std::ostream& os, const LoginExchangeResult&) {
    return os << "LoginExchangeResult([private])";
  }
};
const json::Table<LoginExchangeResult>& JsonFields(json::Tag<LoginExchangeResult>);

// Eight characters of the user-code alphabet, with or without the dash after the fourth, as
// "XXXX-XXXX". ErrInvalidResponse otherwise.
base::Result<std::string> CanonicalLoginCode(std::string_view code);

// The canonical code of a verification link "https://<allowed origin>/app/auth/device?code=...".
base::Result<std::string> ParseLoginVerificationURI(std::string_view uri,
                                                    const std::vector<std::string>& allowed);

// The link for the browser: verificationURI (which must be origin + "/app/auth/device") with the
// canonical code as its query.
base::Result<std::string> PublicLoginVerificationURI(std::string_view verification_uri,
                                                     std::string_view user_code,
                                                     std::string_view origin);

}  // namespace quilo::account
