// Quick sign-in as the session sees it: the closed sets of a stored flow (kind, purpose, stage),
// their texts as stored in the custody, and the presentation the shell shows.
//
// The custody records keep these values as their stored texts; the session reads and writes
// them only through the functions below, so a text outside a set is never produced. A stored
// flow has passed the custody validator, so reading one of its texts always finds a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "core/account/custody.h"

namespace quilo::session {

// Who made a flow and which server operations drive it.
enum class QuickKind { kEmail, kProviders, kMutations, kLoginRequests };
inline constexpr json::EnumText<QuickKind> kQuickKindTexts[] = {
    {QuickKind::kEmail, "email"},
    {QuickKind::kProviders, "providers"},
    {QuickKind::kMutations, "mutations"},
    {QuickKind::kLoginRequests, "login_requests"},
};
inline std::span<const json::EnumText<QuickKind>> JsonEnum(json::Tag<QuickKind>) {
  return kQuickKindTexts;
}

// What a flow is for.
enum class QuickPurpose { kLogin, kLink, kReauth, kMutation };
inline constexpr json::EnumText<QuickPurpose> kQuickPurposeTexts[] = {
    {QuickPurpose::kLogin, "login"},
    {QuickPurpose::kLink, "link"},
    {QuickPurpose::kReauth, "reauth"},
    {QuickPurpose::kMutation, "mutation"},
};
inline std::span<const json::EnumText<QuickPurpose>> JsonEnum(json::Tag<QuickPurpose>) {
  return kQuickPurposeTexts;
}

// Where a flow stands. kIdle is never stored: the presentation shows it when no flow is active.
enum class QuickStage {
  kStarting,          // the start request is on its way
  kPending,           // a login request waits for approval in the browser
  kCode,              // waiting for the e-mail code
  kTerms,             // the server wants the terms accepted
  kRecovery,          // the server wants account recovery confirmed
  kProof,             // the user must prove the identity
  kPassword,          // waiting for the new password of a password setup
  kCompleting,        // a completion is on its way or its answer was lost
  kMutationStarting,  // the account change request is on its way
  kUnknown,           // the server's state is not known: the flow can only be cancelled
  kIdle,
};
inline constexpr json::EnumText<QuickStage> kQuickStageTexts[] = {
    {QuickStage::kStarting, "starting"},
    {QuickStage::kPending, "pending"},
    {QuickStage::kCode, "code"},
    {QuickStage::kTerms, "terms"},
    {QuickStage::kRecovery, "recovery"},
    {QuickStage::kProof, "proof"},
    {QuickStage::kPassword, "password"},
    {QuickStage::kCompleting, "completing"},
    {QuickStage::kMutationStarting, "mutation_starting"},
    {QuickStage::kUnknown, "unknown"},
    {QuickStage::kIdle, "idle"},
};
inline std::span<const json::EnumText<QuickStage>> JsonEnum(json::Tag<QuickStage>) {
  return kQuickStageTexts;
}

// A flow's values; a text outside its set (never in a validated custody) reads as none.
std::optional<QuickKind> KindOf(const account::QuickPrivateFlow& flow);
std::optional<QuickPurpose> PurposeOf(const account::QuickPrivateFlow& flow);
std::optional<QuickStage> StageOf(const account::QuickPrivateFlow& flow);
bool IsKind(const account::QuickPrivateFlow& flow, QuickKind kind);
bool IsPurpose(const account::QuickPrivateFlow& flow, QuickPurpose purpose);
bool IsStage(const account::QuickPrivateFlow& flow, QuickStage stage);
// Writes the value's stored text into the flow.
void SetKind(account::QuickPrivateFlow& flow, QuickKind kind);
void SetPurpose(account::QuickPrivateFlow& flow, QuickPurpose purpose);
void SetStage(account::QuickPrivateFlow& flow, QuickStage stage);

// A new flow of custody at origin, not yet sent: a fresh reservation, requester verifier and
// idempotency key, the custody's installation id and epoch, and the kind, purpose and stage
// given. The random source's error when it fails.
base::Result<account::QuickPrivateFlow> NewQuickFlow(const account::QuickCustody& custody,
                                                     const std::string& origin, QuickKind kind,
                                                     QuickPurpose purpose, QuickStage stage);

// What the shell shows of the active quick flow (JSON keys in lower camel case).
struct QuickPresentation {
  QuickStage stage = QuickStage::kIdle;
  QuickPurpose purpose = QuickPurpose::kLogin;
  std::string terms_version;
  base::Time resend_at;  // the zero time when none
  bool error = false;

  friend bool operator==(const QuickPresentation&, const QuickPresentation&) = default;
};
const json::Table<QuickPresentation>& JsonFields(json::Tag<QuickPresentation>);

// A deep copy through the custody's JSON form; none for none.
std::optional<account::QuickCustody> CloneQuick(const std::optional<account::QuickCustody>& quick);
// True when both values encode to JSON and the encodings are byte for byte equal.
bool SameQuickValue(const account::QuickPrivateFlow& a, const account::QuickPrivateFlow& b);
bool SameQuickValue(const account::QuickCleanup& a, const account::QuickCleanup& b);

// A cleanup entry is retried after 2^min(attempts, 8) seconds; a drain makes at most this many
// attempts, and an entry at most kMaxCleanupAttempts in all.
inline constexpr int kDrainPasses = 8;
inline constexpr int64_t kMaxCleanupAttempts = 30;
// A given-up flow is still cancelled this long past its expiry.
inline constexpr std::chrono::seconds kCleanupGrace{300};
// An account change's server expiry may be at most this far ahead.
inline constexpr std::chrono::seconds kMutationDeadline{300};

}  // namespace quilo::session
