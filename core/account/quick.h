// Records of the quick sign-in protocols (one-time e-mail codes, identity providers, account
// changes) and the checks the client applies to what it sends and receives. The calls are
// methods of Client (StartEmail, QuickAction); every printed form hides the contents.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/account/session.h"

namespace quilo::account {

// The handle of one quick flow. Only its parts travel: flow id and verifier in bodies, the
// idempotency key as the "Idempotency-Key" header.
struct CompletionKey {
  std::string kind;  // flow family; not sent, not checked
  std::string flow_id;
  base::Secret requester_verifier;
  base::Secret idempotency_key;

  bool Valid() const;
  friend std::ostream& operator<<(std::ostream& os, const CompletionKey&) {
    return os << "CompletionKey([private])";
  }
};
const json::Table<CompletionKey>& JsonFields(json::Tag<CompletionKey>);

// The account change a flow serves.
struct QuickOperation {
  std::string kind;  // "unlink", "password_setup" or "link"
  std::string identity_id;
  std::string email;

  friend std::ostream& operator<<(std::ostream& os, const QuickOperation&) {
    return os << "QuickOperation([private])";
  }
};
const json::Table<QuickOperation>& JsonFields(json::Tag<QuickOperation>);

// Ties a re-authentication flow to the flow of the account change it serves; written inline into
// the start commands.
struct QuickReference {
  std::string operation_flow_kind;
  std::string operation_flow_id;
  base::Secret operation_requester_verifier;
  base::Secret operation_idempotency_key;
};

struct ProviderStartCommand {
  std::string provider;  // "apple", "google" or "telegram"; not sent
  std::string purpose;   // "login", "link" or "reauth"
  base::Secret requester_verifier;
  std::string install_id;
  std::string target_kind = "desktop";
  std::optional<QuickOperation> operation;
  QuickReference reference;
  base::Secret access_token;  // not in the body: the bearer token

  // The start rule: verifier, installation id, target and purpose, and a usable access token for
  // "link" and "reauth".
  bool Valid() const;
  friend std::ostream& operator<<(std::ostream& os, const ProviderStartCommand&) {
    return os << "ProviderStartCommand([private])";
  }
};

// The e-mail start: the provider start's fields (its provider ignored), then the address.
struct EmailStartCommand : ProviderStartCommand {
  std::string email;

  friend std::ostream& operator<<(std::ostream& os, const EmailStartCommand&) {
    return os << "EmailStartCommand([private])";
  }
};
const json::Table<EmailStartCommand>& JsonFields(json::Tag<EmailStartCommand>);

struct ProviderFlow {
  std::string flow_id;
  base::Time expires_at;
  std::string terms_version;
  base::Secret native_nonce;
  std::vector<std::string> native_scopes;

  friend std::ostream& operator<<(std::ostream& os, const ProviderFlow&) {
    return os << "ProviderFlow([private])";
  }
};

const json::Table<ProviderFlow>& JsonFields(json::Tag<ProviderFlow>);

// A terms version is 1 to 128 printable ASCII characters that JSON writes as themselves (no quote,
// backslash, "<", ">" or "&"): the credential record's room for a flow counts it byte for byte.
inline constexpr size_t kMaxTermsVersionBytes = 128;
bool ValidTermsVersion(std::string_view version);

struct EmailChallenge : ProviderFlow {
  std::string challenge_id;
  base::Time resend_at;
};
const json::Table<EmailChallenge>& JsonFields(json::Tag<EmailChallenge>);

struct TermsAcceptance {
  std::string version;
  bool accepted = false;
};
const json::Table<TermsAcceptance>& JsonFields(json::Tag<TermsAcceptance>);

// What the user supplies to a flow.
struct QuickPayload {
  base::Secret code;  // the e-mail code
  std::optional<TermsAcceptance> terms;
  base::Secret grant_id;
  std::optional<bool> confirmed;  // a present false is sent

  friend std::ostream& operator<<(std::ostream& os, const QuickPayload&) {
    return os << "QuickPayload([private])";
  }
};

// The server's proof that the user re-authenticated for one account change.
struct ReauthGrant {
  base::Secret id;
  std::string customer_id;
  std::string operation_digest;  // 32 raw bytes; standard padded base64 in JSON
  base::Time expires_at;
  std::string proof_identity_id;
  std::string proof_kind;

  friend std::ostream& operator<<(std::ostream& os, const ReauthGrant&) {
    return os << "ReauthGrant([private])";
  }
};
const json::Table<ReauthGrant>& JsonFields(json::Tag<ReauthGrant>);

struct QuickFlowResult {
  base::Time resend_at;
  std::string status;  // complete, pending, link_required, recovery_required,
                       // registration_required
  std::string flow_id;
  base::Time expires_at;
  std::string terms_version;
  std::optional<Session> account;
  std::optional<ReauthGrant> reauth;

  friend std::ostream& operator<<(std::ostream& os, const QuickFlowResult&) {
    return os << "QuickFlowResult([private])";
  }
};
const json::Table<QuickFlowResult>& JsonFields(json::Tag<QuickFlowResult>);

// The answer check of a completion, receipt or recovery: it names the key's flow, has an expiry,
// and carries an account or a grant exactly when its status is "complete".
bool validateQuickResult(const QuickFlowResult& result, const CompletionKey& key);

}  // namespace quilo::account
