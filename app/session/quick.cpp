// The closed sets of a quick flow, its presentation, and the deep copy and comparison of custody
// values through their stored JSON form.
#include "app/session/quick.h"

#include "base/encoding.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "base/uuid.h"
#include "core/account/jsonfields.h"

namespace quilo::session {

namespace {

// Custody JSON holds secrets; copies are at most a few kilobytes.
constexpr size_t kMaxCopyBytes = 1 << 20;

// Looks the text up in E's own table, so the same text can count in one set and not in another:
// "mutation" is a purpose, but read as a kind it gives none, because that set spells it
// "mutations".
template <class E>
std::optional<E> valueOf(std::string_view text) {
  return json::EnumValue<E>(text);
}

// The encoding of a custody value, or none; the caller wipes it.
template <class T>
std::optional<std::string> encoded(const T& value) {
  auto text = json::Encode(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A value that can't be encoded equals nothing, itself included, so false may also mean a failed
// encoding. Callers must not read false as proof that two values differ.
template <class T>
bool sameEncoding(const T& a, const T& b) {
  std::optional<std::string> x = encoded(a);
  std::optional<std::string> y = encoded(b);
  // The comparison has to come before the wipes below, which destroy both texts.
  const bool same = x && y && *x == *y;
  if (x) base::Wipe(*x);
  if (y) base::Wipe(*y);
  return same;
}

}  // namespace

std::optional<QuickKind> KindOf(const account::QuickPrivateFlow& flow) {
  return valueOf<QuickKind>(flow.kind);
}
std::optional<QuickPurpose> PurposeOf(const account::QuickPrivateFlow& flow) {
  return valueOf<QuickPurpose>(flow.purpose);
}
std::optional<QuickStage> StageOf(const account::QuickPrivateFlow& flow) {
  // "idle" is the presentation's alone.
  std::optional<QuickStage> stage = valueOf<QuickStage>(flow.stage);
  // An optional without a value does not equal kIdle, so an unknown text passes this line and is
  // returned as none as well.
  if (stage == QuickStage::kIdle) return std::nullopt;
  return stage;
}
// Comparing an optional with a plain value is false when the optional is empty, so a flow with an
// unreadable kind is of no kind at all. IsPurpose and IsStage rely on the same rule.
bool IsKind(const account::QuickPrivateFlow& flow, QuickKind kind) { return KindOf(flow) == kind; }
bool IsPurpose(const account::QuickPrivateFlow& flow, QuickPurpose purpose) {
  return PurposeOf(flow) == purpose;
}
// Asking for kIdle gives false whatever the flow holds, since StageOf turns "idle" into none.
bool IsStage(const account::QuickPrivateFlow& flow, QuickStage stage) {
  return StageOf(flow) == stage;
}
void SetKind(account::QuickPrivateFlow& flow, QuickKind kind) {
  flow.kind = std::string(json::EnumName(kind));
}
void SetPurpose(account::QuickPrivateFlow& flow, QuickPurpose purpose) {
  flow.purpose = std::string(json::EnumName(purpose));
}
// Takes any stage, so keeping kIdle out of a flow is the caller's duty: its text would be written
// here and then read back as none.
void SetStage(account::QuickPrivateFlow& flow, QuickStage stage) {
  flow.stage = std::string(json::EnumName(stage));
}

base::Result<account::QuickPrivateFlow> NewQuickFlow(const account::QuickCustody& custody,
                                                     const std::string& origin, QuickKind kind,
                                                     QuickPurpose purpose, QuickStage stage) {
  // 32 bytes are 256 bits, which unpadded base64 writes as 43 characters. The tests build their
  // verifiers with the same length.
  auto verifier = base::RandomBytes(32);
  if (!verifier) return base::Fail(verifier.error());
  // Set up once the bytes exist, so the raw verifier is wiped on every return below, the two UUID
  // failures included. The encoded form lives on in the flow.
  base::ScopeGuard wipe([&] { base::Wipe(*verifier); });
  auto reservation = base::NewUuidV4();
  if (!reservation) return base::Fail(reservation.error());
  auto idempotency = base::NewUuidV4();
  if (!idempotency) return base::Fail(idempotency.error());
  // The flow id, customer and expiry are not set here; they keep their defaults until the caller
  // fills them in.
  account::QuickPrivateFlow f;
  f.reservation = reservation->String();
  f.key.requester_verifier = base::Secret(
      base::Base64Encode(*verifier, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded));
  f.key.idempotency_key = base::Secret(idempotency->String());
  SetKind(f, kind);
  SetPurpose(f, purpose);
  SetStage(f, stage);
  f.origin = origin;
  f.installation_id = custody.installation_id;
  f.epoch = custody.epoch;
  return f;
}

const json::Table<QuickPresentation>& JsonFields(json::Tag<QuickPresentation>) {
  using P = QuickPresentation;
  // Built on the first call and shared by later ones; the language makes that first initialisation
  // safe across threads.
  static const json::Table<P> table{
      json::Field("stage", &P::stage),
      json::Field("purpose", &P::purpose),
      json::Field("termsVersion", &P::terms_version),
      account::TimeField("resendAt", &P::resend_at, json::kRequired),
      json::Field("error", &P::error),
  };
  return table;
}

std::optional<account::QuickCustody> CloneQuick(const std::optional<account::QuickCustody>& quick) {
  if (!quick) return std::nullopt;
  std::optional<std::string> text = encoded(*quick);
  // A value that fails to encode or decode comes back as a default custody and not as none, so the
  // result holds a value exactly when the argument does.
  if (!text) return account::QuickCustody{};
  auto copy = json::DecodeStrict<account::QuickCustody>(*text, kMaxCopyBytes, {.wipe = true});
  // Wiped before the outcome is looked at, so that a failed decode leaves no text behind either.
  base::Wipe(*text);
  if (!copy) return account::QuickCustody{};
  return std::move(*copy);
}

// Compares the stored form, so a change to any encoded field, such as the stage, makes two flows
// differ, while a field outside the JSON would not count.
bool SameQuickValue(const account::QuickPrivateFlow& a, const account::QuickPrivateFlow& b) {
  return sameEncoding(a, b);
}

bool SameQuickValue(const account::QuickCleanup& a, const account::QuickCleanup& b) {
  return sameEncoding(a, b);
}

}  // namespace quilo::session
