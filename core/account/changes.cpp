/*
 * Builds, sends and checks the requests that prove presence and start an account change. For a
 * password setup or an unlink, ReauthenticateQuick earns a grant whose id goes into
 * StartQuickMutation. For a link, QuickStepChallenge fetches a challenge, the caller signs the
 * bytes of QuickStepMessage, QuickStepConfirm trades the signature for a grant, and
 * AcceptStepUpGrant ties that grant to the challenge. The client calls share one path: refuse bad
 * arguments, encode through the JSON tables, send with quickRequest, wipe the body. Results go
 * back to the caller, who carries them from step to step.
 */
#include "core/account/changes.h"

#include "base/scope_guard.h"
#include "base/uuid.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/errors.h"
#include "core/account/jsonfields.h"
#include "core/account/signedlabels.h"

namespace quilo::account {
namespace {

// Nonces and operation digests are held as raw bytes, so this length applies after base64
// decoding.
constexpr size_t kStepBytes = 32;

// A reference field, written inline and left out when empty.
template <class C>
json::FieldDef<C> referenceField(std::string name, std::string QuickReference::*member) {
  // The member pointer reaches through C::reference, so the field lands at the top level of the
  // body and not in a nested object. C therefore needs a member called reference.
  return InlineField<C>(std::move(name), &C::reference, member, json::kOmitEmpty);
}
// Overload for the secret members of the reference. The member's type picks it, so the tables
// below read the same for both.
template <class C>
json::FieldDef<C> referenceField(std::string name, base::Secret QuickReference::*member) {
  return InlineField<C>(std::move(name), &C::reference, member, json::kOmitEmpty);
}

// The checks every command of a change shares: the installation, the target and a usable bearer.
template <class C>
bool validTarget(const C& c) {
  // Shared by three of the four calls; QuickStepConfirm checks its proof and bearer itself.
  return validID(c.install_id) && c.target_kind == "desktop" && validSecret(c.access_token);
}

// Encodes a body that may hold a password, a grant or a signature; the caller wipes it.
template <class T>
base::Result<std::string> encodeBody(const T& body) {
  // An encoding failure becomes the same error as a refused argument, so callers have one local
  // error to handle.
  auto text = json::Encode(body);
  if (!text) return base::Fail(ErrInvalidResponse);
  return text;
}

// Checks form and length, not the signature itself. A signature of 1 to 128 bytes passes, whatever
// it holds.
bool validStepProof(const QuickStepProof& p) {
  return validID(p.key_id) && validID(p.challenge_id) && p.nonce.size() == kStepBytes &&
         !p.signature.empty() && p.signature.size() <= kMaxStepSignature;
}

}  // namespace

// Table order is the order of the fields in the body. The access token is deliberately absent, as
// it travels in a header.
const json::Table<QuickProofCommand>& JsonFields(json::Tag<QuickProofCommand>) {
  using C = QuickProofCommand;
  static const json::Table<C> table{
      json::Field("password", &C::password, json::kOmitEmpty),
      json::Field("operation", &C::operation),
      json::Field("install_id", &C::install_id),
      json::Field("target_kind", &C::target_kind),
      referenceField<C>("operation_flow_kind", &QuickReference::operation_flow_kind),
      referenceField<C>("operation_flow_id", &QuickReference::operation_flow_id),
      referenceField<C>("operation_requester_verifier",
                        &QuickReference::operation_requester_verifier),
      referenceField<C>("operation_idempotency_key", &QuickReference::operation_idempotency_key),
  };
  return table;
}

// An unlink leaves password and email empty, so its body ends with target_kind. The operation is
// absent too: method and path express it.
const json::Table<QuickMutationCommand>& JsonFields(json::Tag<QuickMutationCommand>) {
  using C = QuickMutationCommand;
  static const json::Table<C> table{
      json::Field("grant_id", &C::grant_id),
      json::Field("requester_verifier", &C::requester_verifier),
      json::Field("install_id", &C::install_id),
      json::Field("target_kind", &C::target_kind),
      json::Field("password", &C::password, json::kOmitEmpty),
      json::Field("email", &C::email, json::kOmitEmpty),
  };
  return table;
}

const json::Table<QuickStepProof>& JsonFields(json::Tag<QuickStepProof>) {
  using C = QuickStepProof;
  static const json::Table<C> table{
      json::Field("key_id", &C::key_id, kAnswer),
      json::Field("challenge_id", &C::challenge_id, kAnswer),
      BytesField("nonce", &C::nonce),
      BytesField("signature", &C::signature),
  };
  return table;
}

// One table serves both steps. A challenge has no step_up and a confirmation has its key_id
// cleared, and the omit-empty marks drop whichever is missing.
const json::Table<QuickStepCommand>& JsonFields(json::Tag<QuickStepCommand>) {
  using C = QuickStepCommand;
  static const json::Table<C> table{
      json::Field("key_id", &C::key_id, json::kOmitEmpty),
      json::Field("operation", &C::operation),
      json::Field("install_id", &C::install_id),
      json::Field("target_kind", &C::target_kind),
      referenceField<C>("operation_flow_kind", &QuickReference::operation_flow_kind),
      referenceField<C>("operation_flow_id", &QuickReference::operation_flow_id),
      referenceField<C>("operation_requester_verifier",
                        &QuickReference::operation_requester_verifier),
      referenceField<C>("operation_idempotency_key", &QuickReference::operation_idempotency_key),
      json::Field("step_up", &C::step_up, json::kOmitEmpty),
  };
  return table;
}

const json::Table<QuickStepUp>& JsonFields(json::Tag<QuickStepUp>) {
  using C = QuickStepUp;
  static const json::Table<C> table{
      json::Field("id", &C::id, kAnswer),
      json::Field("key_id", &C::key_id, kAnswer),
      json::Field("customer_id", &C::customer_id, kAnswer),
      BytesField("nonce", &C::nonce),
      BytesField("operation_digest", &C::operation_digest),
      TimeField("expires_at", &C::expires_at),
  };
  return table;
}

// The parts have fixed sizes, so they need no length prefixes: 23 label bytes + 1 zero + 3 x 16 id
// bytes + 32 nonce + 32 digest = 136.
base::Result<std::string> QuickStepMessage(std::string_view customer_id, std::string_view key_id,
                                           std::string_view step_up_id, std::string_view nonce,
                                           std::string_view operation_digest) {
  // ParseUuid alone is not relied on for the spelling: validID comes first and refuses braces,
  // upper case and missing hyphens.
  if (!validID(customer_id) || !validID(key_id) || !validID(step_up_id) ||
      nonce.size() != kStepBytes || operation_digest.size() != kStepBytes) {
    return base::Fail(ErrInvalidResponse);
  }
  std::string out;
  out.reserve(kStepUpMessageSize);
  out.append(kStepUpLabel);
  out.push_back('\0');
  // The order is part of what is signed. Swapping two ids still gives 136 bytes, but a signature
  // over them does not verify.
  for (std::string_view text : {customer_id, key_id, step_up_id}) {
    auto id = base::ParseUuid(text);
    if (!id) return base::Fail(ErrInvalidResponse);
    out.append(reinterpret_cast<const char*>(id->bytes.data()), id->bytes.size());
  }
  out.append(nonce);
  out.append(operation_digest);
  return out;
}

// The length check matters beside the comparison: without it, a grant and a step-up that both lack
// a digest would compare equal.
bool AcceptStepUpGrant(const ReauthGrant& grant, const QuickStepUp& step_up) {
  return grant.proof_kind == "device_key" && grant.proof_identity_id.empty() &&
         grant.operation_digest.size() == kStepBytes &&
         grant.operation_digest == step_up.operation_digest;
}

base::Result<ReauthGrant> Client::ReauthenticateQuick(const base::Context& ctx,
                                                      const QuickProofCommand& command) const {
  if (!validTarget(command) || !validSecret(command.password)) {
    return base::Fail(ErrInvalidResponse);
  }
  auto body = encodeBody(command);
  if (!body) return base::Fail(body.error());
  // Set once the body exists, so that each later return wipes it, failed requests included. The
  // guard is declared after body and so runs before body is destroyed.
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  ReauthGrant out;
  // The empty braces stand for the idempotency key; no such header is sent for a
  // re-authentication.
  Outcome got =
      quickRequest(ctx, "POST", "account/reauth", command.access_token, {}, *body, into(out), 200);
  // Passed on unchanged, so that a caller can still read the status of a server refusal, such as
  // 401 for a wrong password.
  if (got.err) return base::Fail(got.err);
  // A 200 answer is not enough: a grant without a proper id, customer, digest or expiry could not
  // be used or compared later.
  if (!validID(out.id.Reveal()) || !validID(out.customer_id) ||
      out.operation_digest.size() != kStepBytes || out.expires_at.IsZero()) {
    return base::Fail(ErrInvalidResponse);
  }
  return out;
}

base::Result<ProviderFlow> Client::StartQuickMutation(const base::Context& ctx,
                                                      const QuickMutationCommand& command) const {
  if (!validTarget(command) || !validID(command.grant_id.Reveal())) {
    return base::Fail(ErrInvalidResponse);
  }
  std::string path;
  const QuickOperation& op = command.operation;
  if (op.kind == "password_setup") {
    // The address is sent from command.email, while the operation is what the grant was asked for,
    // so the two must agree before anything goes out.
    if (!validSecret(command.password) || command.email.empty() || command.email != op.email) {
      return base::Fail(ErrInvalidResponse);
    }
    path = "account/password/setup";
  } else if (op.kind == "unlink") {
    // The identity id becomes part of the path, so validID also keeps text such as "../devices"
    // from changing which resource is addressed.
    if (!validID(op.identity_id) || !command.password.empty() || !command.email.empty()) {
      return base::Fail(ErrInvalidResponse);
    }
    path = "account/identities/" + op.identity_id;
  } else {
    return base::Fail(ErrInvalidResponse);
  }
  if (!validRequesterVerifier(command.requester_verifier) ||
      !printableToken(command.idempotency_key.Reveal(), 128)) {
    return base::Fail(ErrInvalidResponse);
  }
  auto body = encodeBody(command);
  if (!body) return base::Fail(body.error());
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  const std::string_view method = op.kind == "unlink" ? "DELETE" : "POST";
  ProviderFlow out;
  Outcome got = quickRequest(ctx, method, path, command.access_token, command.idempotency_key,
                             *body, into(out), 200);
  if (got.err) return base::Fail(got.err);
  if (!validID(out.flow_id) || out.expires_at.IsZero()) return base::Fail(ErrInvalidResponse);
  return out;
}

base::Result<QuickStepUp> Client::QuickStepChallenge(const base::Context& ctx,
                                                     const QuickStepCommand& command) const {
  const QuickOperation& op = command.operation;
  // A step-up covers linking alone, and a link names neither an identity nor an e-mail address.
  if (op.kind != "link" || !op.identity_id.empty() || !op.email.empty() ||
      !validID(command.key_id) || !validTarget(command)) {
    return base::Fail(ErrInvalidResponse);
  }
  auto body = encodeBody(command);
  if (!body) return base::Fail(body.error());
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  QuickStepUp out;
  Outcome got = quickRequest(ctx, "POST", "account/step-up/challenge", command.access_token, {},
                             *body, into(out), 200);
  if (got.err) return base::Fail(got.err);
  // Read after the answer has arrived, so the lifetime is judged at the moment the challenge would
  // be used.
  const base::Time at = now();
  auto latest = at.Add(kMaxStepUpLifetime);
  // The key must be the one asked for, or the caller would sign for another. The expiry must lie
  // after now and at most 90 seconds ahead: 90 passes, while 0 and 91 are refused. An addition
  // that fails leaves latest empty, which is tested before it is read.
  if (!validID(out.id) || out.key_id != command.key_id || !validID(out.customer_id) ||
      out.nonce.size() != kStepBytes || out.operation_digest.size() != kStepBytes ||
      !(at < out.expires_at) || !latest || *latest < out.expires_at) {
    return base::Fail(ErrInvalidResponse);
  }
  return out;
}

base::Result<ReauthGrant> Client::QuickStepConfirm(const base::Context& ctx,
                                                   const QuickStepCommand& command) const {
  // The bearer is checked as on every other call: it goes into a header.
  if (command.operation.kind != "link" || !command.step_up || !validStepProof(*command.step_up) ||
      !validSecret(command.access_token)) {
    return base::Fail(ErrInvalidResponse);
  }
  // The key travels inside the proof; the top-level one is left out.
  QuickStepCommand wire = command;
  // Done on a copy, so the caller's command keeps its key id and can be used again.
  wire.key_id.clear();
  auto body = encodeBody(wire);
  // Wiped before the encoding result is looked at, so the copy's signature goes on both paths.
  base::Wipe(wire.step_up->signature);
  if (!body) return base::Fail(body.error());
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  ReauthGrant out;
  Outcome got = quickRequest(ctx, "POST", "account/step-up/confirm", command.access_token, {},
                             *body, into(out), 200);
  if (got.err) return base::Fail(got.err);
  // Returned as decoded: the digest to compare it with is in the QuickStepUp, which this call is
  // not given. The caller does that with AcceptStepUpGrant.
  return out;
}

}  // namespace quilo::account
