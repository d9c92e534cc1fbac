/*
 * Enrolls a device's public key, obtains a challenge for it, trades the signed challenge for
 * tokens, and signs a session out. The steps depend on each other: the key id from enrolment asks
 * for the challenge, the challenge's ids and nonce go into the message the device signs, and the
 * same values return with the signature. Each call checks its arguments before anything is sent,
 * and those that read an answer check it before passing it on. Nothing is kept between calls, so
 * the caller carries the values from step to step.
 */
#include "core/account/devicelogin.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/scope_guard.h"
#include "base/uuid.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/errors.h"
#include "core/account/jsonfields.h"
#include "core/account/signedlabels.h"
#include "core/account/wire.h"

namespace quilo::account {
namespace {

constexpr std::string_view kDeviceKeyPath = "/api/mobile/v1/auth/device-key";
constexpr std::string_view kChallengePath = "/api/mobile/v1/auth/device-key/challenge";
constexpr std::string_view kSessionPath = "/api/mobile/v1/auth/device-key/session";
constexpr std::string_view kSignOutPath = "/api/mobile/v1/auth/session";

// Without padding a 65-byte point becomes 87 characters and a 32-byte nonce 43.
std::string base64url(std::string_view bytes) {
  return base::Base64Encode(bytes, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
}

struct EnrollBody {
  base::Secret device_token;
  std::string public_key;  // unpadded base64url of the point
};
const json::Table<EnrollBody>& JsonFields(json::Tag<EnrollBody>) {
  static const json::Table<EnrollBody> table{
      json::Field("device_token", &EnrollBody::device_token),
      json::Field("public_key", &EnrollBody::public_key),
  };
  return table;
}

struct KeyIDAnswer {
  std::string key_id;
};
const json::Table<KeyIDAnswer>& JsonFields(json::Tag<KeyIDAnswer>) {
  static const json::Table<KeyIDAnswer> table{
      json::Field("key_id", &KeyIDAnswer::key_id, kAnswer),
  };
  return table;
}

struct ChallengeBody {
  std::string key_id;
};
const json::Table<ChallengeBody>& JsonFields(json::Tag<ChallengeBody>) {
  static const json::Table<ChallengeBody> table{
      json::Field("key_id", &ChallengeBody::key_id),
  };
  return table;
}

// The challenge as it arrives; the nonce stays text until it is checked.
struct ChallengeAnswer {
  std::string key_id;
  std::string challenge_id;
  std::string nonce;
  base::Time expires_at;
};
const json::Table<ChallengeAnswer>& JsonFields(json::Tag<ChallengeAnswer>) {
  static const json::Table<ChallengeAnswer> table{
      json::Field("key_id", &ChallengeAnswer::key_id, kAnswer),
      json::Field("challenge_id", &ChallengeAnswer::challenge_id, kAnswer),
      json::Field("nonce", &ChallengeAnswer::nonce, kAnswer),
      TimeField("expires_at", &ChallengeAnswer::expires_at),
  };
  return table;
}

struct SessionBody {
  std::string key_id;
  std::string challenge_id;
  std::string nonce;      // unpadded base64url
  std::string signature;  // unpadded base64url
};
const json::Table<SessionBody>& JsonFields(json::Tag<SessionBody>) {
  static const json::Table<SessionBody> table{
      json::Field("key_id", &SessionBody::key_id),
      json::Field("challenge_id", &SessionBody::challenge_id),
      json::Field("nonce", &SessionBody::nonce),
      json::Field("signature", &SessionBody::signature),
  };
  return table;
}

// A UUID in any usual text form other than the all-zero one.
base::Result<base::Uuid> messageID(std::string_view text) {
  auto id = base::ParseUuid(text);
  // The parse result must be tested first, because the comparison dereferences it.
  if (!id || *id == base::Uuid{}) return base::Fail(ErrInvalidResponse);
  return *id;
}

// Appends the 16 raw bytes, not the text, so ids written in different forms give the same message.
void appendUuid(std::string& out, const base::Uuid& id) {
  out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

}  // namespace

base::Result<std::string> DeviceLoginMessage(std::string_view key_id, std::string_view challenge_id,
                                             std::string_view nonce) {
  auto key = messageID(key_id);
  auto challenge = messageID(challenge_id);
  // All inputs are checked before a byte is built, so a caller gets either the full message or an
  // error. The fixed sizes also let the parts follow each other without separators or lengths.
  if (!key || !challenge || nonce.size() != kDeviceNonceSize) return base::Fail(ErrInvalidResponse);
  std::string out;
  // 21 bytes of label, 1 zero byte, 16 and 16 for the ids and 32 for the nonce make 86.
  out.reserve(kDeviceLoginMessageSize);
  out.append(kDeviceLoginLabel);
  // Pushed as a single character, because appending "\0" as a C string would add nothing.
  out.push_back('\0');
  appendUuid(out, *key);
  appendUuid(out, *challenge);
  out.append(nonce);
  return out;
}

base::Result<std::string> Client::EnrollDeviceKey(const base::Context& ctx,
                                                  const base::Secret& access_token,
                                                  const base::Secret& device_token,
                                                  std::string_view public_key) const {
  // Bad tokens are reported as ErrInvalidCredentials and a bad key as ErrInvalidResponse, so a
  // caller can tell the two apart. When both are wrong, the tokens win.
  if (!validSecret(access_token) || !validSecret(device_token)) {
    return base::Fail(ErrInvalidCredentials);
  }
  // ValidateEcPoint returns an error, so a true value here means that the point was refused.
  if (base::ValidateEcPoint(public_key)) return base::Fail(ErrInvalidResponse);
  auto body = json::Encode(EnrollBody{device_token, base64url(public_key)});
  if (!body) return base::Fail(ErrInvalidResponse);
  // The encoded body holds the device token in plain text. The guard wipes it on each return
  // below, and it must be declared after body so that it runs while body still exists.
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  KeyIDAnswer out;
  Outcome got =
      request(ctx, "PUT", kDeviceKeyPath, access_token, {}, false, *body, into(out), {200});
  if (got.err) return base::Fail(got.err);
  if (!validID(out.key_id)) return base::Fail(ErrInvalidResponse);
  return std::move(out.key_id);
}

base::Result<DeviceLoginChallenge> Client::DeviceKeyChallenge(const base::Context& ctx,
                                                              std::string_view key_id) const {
  // Stricter than the parse in DeviceLoginMessage: an upper-case id that is accepted there is
  // refused here.
  if (!validID(key_id)) return base::Fail(ErrInvalidResponse);
  auto body = json::Encode(ChallengeBody{std::string(key_id)});
  if (!body) return base::Fail(ErrInvalidResponse);
  ChallengeAnswer out;
  // The empty argument stands where enrolment passes its access token, as a device that signs in
  // again has no session to show.
  Outcome got = request(ctx, "POST", kChallengePath, {}, {}, false, *body, into(out), {200});
  if (got.err) return base::Fail(got.err);
  // The answer must repeat the key id that was asked for, or the device would sign for another
  // key. The expiry is only checked for being set; it is not compared with the clock here.
  if (out.key_id != key_id || !validID(out.challenge_id) || out.expires_at.IsZero()) {
    return base::Fail(ErrInvalidResponse);
  }
  // 43 characters are exactly 32 bytes; the strict decoder refuses padding, the other alphabet
  // and stray bits in the last character.
  if (out.nonce.size() != 43) return base::Fail(ErrInvalidResponse);
  auto nonce =
      base::Base64Decode(out.nonce, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
  if (!nonce || nonce->size() != kDeviceNonceSize) return base::Fail(ErrInvalidResponse);
  return DeviceLoginChallenge{std::move(out.key_id), std::move(out.challenge_id), std::move(*nonce),
                              out.expires_at};
}

base::Result<Tokens> Client::RecoverDeviceSession(const base::Context& ctx, std::string_view key_id,
                                                  std::string_view challenge_id,
                                                  std::string_view nonce,
                                                  std::string_view signature) const {
  // The signature may have 1 to 128 bytes. Its DER form is not examined here.
  if (!validID(key_id) || !validID(challenge_id) || nonce.size() != kDeviceNonceSize ||
      signature.empty() || signature.size() > kMaxDeviceSignature) {
    return base::Fail(ErrInvalidResponse);
  }
  SessionBody wire{std::string(key_id), std::string(challenge_id), base64url(nonce),
                   base64url(signature)};
  auto body = json::Encode(wire);
  // Wiped before the encode result is looked at, so this copy is gone on the failure path too. The
  // copy inside body is left to the guard below.
  base::Wipe(wire.signature);
  if (!body) return base::Fail(ErrInvalidResponse);
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  Tokens out;
  Outcome got = request(ctx, "POST", kSessionPath, {}, {}, false, *body, into(out), {200});
  if (got.err) return base::Fail(got.err);
  // Tokens that arrive with status 200 can still be unusable, for example when the refresh token
  // expires before the access token.
  if (!validTokens(out)) return base::Fail(ErrInvalidResponse);
  return out;
}

// An empty error means success. No body is sent and no answer is read, and 204 is the status that
// is expected.
base::Error Client::SignOut(const base::Context& ctx, const base::Secret& access_token) const {
  if (!validSecret(access_token)) return ErrInvalidCredentials;
  return request(ctx, "DELETE", kSignOutPath, access_token, {}, false, std::nullopt, nullptr, {204})
      .err;
}

}  // namespace quilo::account
