// The quick custody records: everything the app needs to resume a quick flow or a browser login
// request after a restart, to re-read an outcome it lost, or to cancel an abandoned flow on the
// server later. The session writes the whole custody before every call of a flow; the credential
// vault stores it and checks Valid when it saves and loads it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/account/quick.h"

namespace quilo::account {

inline const base::Error ErrInvalidCustody = base::Error::New("quick custody record rejected");

// A custody holds at most this many flows (main, reauth and cleanup entries together).
inline constexpr size_t kMaxCustodyFlows = 8;

struct QuickPrivateFlow;

// The persisted state of one browser login request, inside its flow.
struct LoginRequestCustody {
  std::string browser_provider;  // "", "google" or "telegram"
  base::Secret device_grant;
  std::string user_code;         // canonical
  std::string verification_uri;  // the verification link, with "?code="
  std::string target_kind = "desktop";
  int64_t contract = 2;
  int64_t interval_seconds = 5;
  base::Time next_poll_at;
  int64_t attempts = 0;

  // Acceptable inside flow: a sign-in flow without change or grant, a polling interval and
  // attempt count in range, a next poll no later than 60 s past the flow's expiry, and grant,
  // code and link as the flow's stage needs them.
  bool Valid(const QuickPrivateFlow& flow) const;
  friend std::ostream& operator<<(std::ostream& os, const LoginRequestCustody&) {
    return os << "LoginRequestCustody([private])";
  }
};
const json::Table<LoginRequestCustody>& JsonFields(json::Tag<LoginRequestCustody>);

// One persisted flow.
struct QuickPrivateFlow {
  std::optional<LoginRequestCustody> login_request;  // exactly for kind "login_requests"
  std::string reservation;  // stands in for the flow id until the server has issued one
  CompletionKey key;        // flow_id "" until the start answer arrived; kind not stored
  std::string kind;         // "email", "providers", "mutations" or "login_requests"
  std::string purpose;      // "login", "link", "reauth" or "mutation"
  std::string origin;       // the account origin the flow lives at
  std::string installation_id;
  uint64_t epoch = 0;
  std::string customer_id;  // empty for a sign-in
  base::Time expires_at;
  std::string stage;
  std::string terms_version;
  base::Time resend_at;
  bool terms_accepted = false;
  bool recovery_confirmed = false;
  std::optional<QuickOperation> operation;
  std::optional<ReauthGrant> grant;

  bool Valid() const;
  friend std::ostream& operator<<(std::ostream& os, const QuickPrivateFlow&) {
    return os << "QuickPrivateFlow([private])";
  }
};
const json::Table<QuickPrivateFlow>& JsonFields(json::Tag<QuickPrivateFlow>);

// An abandoned flow still to be cancelled on the server.
struct QuickCleanup {
  QuickPrivateFlow flow;
  base::Time deadline;  // the app gives up after it: at most 300 s past the flow's expiry
  base::Time next_at;   // the next cancellation attempt
  int64_t attempts = 0;

  friend std::ostream& operator<<(std::ostream& os, const QuickCleanup&) {
    return os << "QuickCleanup([private])";
  }
};
const json::Table<QuickCleanup>& JsonFields(json::Tag<QuickCleanup>);

// The whole custody of one installation.
struct QuickCustody {
  std::string account_origin;  // empty: the web origin
  std::vector<std::string> trusted_origins;
  std::string installation_id;
  uint64_t epoch = 0;  // flows of another epoch are disowned
  std::optional<QuickPrivateFlow> main;
  std::optional<QuickPrivateFlow> reauth;
  std::vector<QuickCleanup> cleanup;

  bool Valid() const;
  friend std::ostream& operator<<(std::ostream& os, const QuickCustody&) {
    return os << "QuickCustody([private])";
  }
};
const json::Table<QuickCustody>& JsonFields(json::Tag<QuickCustody>);

// A stored custody read back: strict JSON (one object, no unknown keys, required keys present)
// and Valid. ErrInvalidCustody otherwise.
base::Result<QuickCustody> ReadQuickCustody(std::string_view bytes);

}  // namespace quilo::account
