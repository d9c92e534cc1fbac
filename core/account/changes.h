// Account changes (setting a password, unlinking a sign-in identity) and the proofs of presence
// they need: re-authentication with the password, or a step-up signed by the device login key.
// The calls are methods of Client (ReauthenticateQuick, StartQuickMutation, QuickStepChallenge,
// QuickStepConfirm), sent through the quick sender with the session's access token as bearer.
// Every record prints as its type name and "([private])".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/account/quick.h"

namespace quilo::account {

// A step-up challenge lives at most this long; a longer one is not believed.
inline constexpr std::chrono::seconds kMaxStepUpLifetime{90};
// The longest step-up signature sent (a DER P-256 signature is at most 72 bytes).
inline constexpr size_t kMaxStepSignature = 128;

// Re-authentication with the current password for the change of reference.
struct QuickProofCommand {
  base::Secret password;
  QuickOperation operation;
  std::string install_id;
  std::string target_kind = "desktop";
  QuickReference reference;
  base::Secret access_token;  // not in the body: the bearer token

  friend std::ostream& operator<<(std::ostream& os, const QuickProofCommand&) {
    return os << "QuickProofCommand([private])";
  }
};
const json::Table<QuickProofCommand>& JsonFields(json::Tag<QuickProofCommand>);

// The start of an account change with a grant. The operation picks the request; the
// idempotency key travels as the "Idempotency-Key" header.
struct QuickMutationCommand {
  QuickOperation operation;  // not in the body
  base::Secret grant_id;
  base::Secret requester_verifier;
  std::string install_id;
  std::string target_kind = "desktop";
  base::Secret password;         // password_setup only
  std::string email;             // password_setup only
  base::Secret access_token;     // not in the body: the bearer token
  base::Secret idempotency_key;  // not in the body

  friend std::ostream& operator<<(std::ostream& os, const QuickMutationCommand&) {
    return os << "QuickMutationCommand([private])";
  }
};
const json::Table<QuickMutationCommand>& JsonFields(json::Tag<QuickMutationCommand>);

// The signed answer to a step-up challenge. Bytes are standard padded base64 in JSON.
struct QuickStepProof {
  std::string key_id;
  std::string challenge_id;  // the step-up's id
  std::string nonce;         // 32 raw bytes
  std::string signature;     // DER ECDSA signature

  friend std::ostream& operator<<(std::ostream& os, const QuickStepProof&) {
    return os << "QuickStepProof([private])";
  }
};
const json::Table<QuickStepProof>& JsonFields(json::Tag<QuickStepProof>);

// A device step-up: the challenge request, then the confirmation with step_up set.
struct QuickStepCommand {
  std::string key_id;  // the device login key; left out of the confirmation
  QuickOperation operation;
  std::string install_id;
  std::string target_kind = "desktop";
  QuickReference reference;
  std::optional<QuickStepProof> step_up;
  base::Secret access_token;  // not in the body: the bearer token

  friend std::ostream& operator<<(std::ostream& os, const QuickStepCommand&) {
    return os << "QuickStepCommand([private])";
  }
};
const json::Table<QuickStepCommand>& JsonFields(json::Tag<QuickStepCommand>);

// The server's step-up challenge.
struct QuickStepUp {
  std::string id;
  std::string key_id;
  std::string customer_id;
  std::string nonce;             // 32 raw bytes
  std::string operation_digest;  // 32 raw bytes: the server's digest of the pending change
  base::Time expires_at;

  friend std::ostream& operator<<(std::ostream& os, const QuickStepUp&) {
    return os << "QuickStepUp([private])";
  }
};
const json::Table<QuickStepUp>& JsonFields(json::Tag<QuickStepUp>);

// The 136 bytes the device key signs for a step-up: the label and a zero byte, the customer id,
// the key id and the step-up id as raw UUID bytes, the nonce and the operation digest. The ids
// must be canonical (validID) and nonce and digest 32 bytes each; ErrInvalidResponse otherwise.
base::Result<std::string> QuickStepMessage(std::string_view customer_id, std::string_view key_id,
                                           std::string_view step_up_id, std::string_view nonce,
                                           std::string_view operation_digest);

// The caller's check of a step-up grant: a device-key proof with no identity, for the digest of
// the step-up it answered.
bool AcceptStepUpGrant(const ReauthGrant& grant, const QuickStepUp& step_up);

}  // namespace quilo::account
