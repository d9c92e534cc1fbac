/*
 * Sends the quick sign-in calls and refuses malformed input before anything reaches the network.
 * StartEmail and QuickAction check their arguments, encode a body through the JsonFields tables
 * and hand it to quickRequest, which adds the headers, sends the request and sorts the answer. An
 * answer with the expected status is decoded and then checked against the rules for its record;
 * another status becomes a QuickError with a code from a short fixed list. Encoded bodies,
 * requests and answers can hold secrets, so they are wiped once used.
 */
#include "core/account/quick.h"

#include <array>

#include "base/encoding.h"
#include "base/scope_guard.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/jsonfields.h"
#include "core/account/wire.h"

namespace quilo::account {
namespace {

// Bounds the encoded request body, and is also the limit handed to errorCodeOf when a refusal is
// read. Expected answers are bounded by kMaxAnswer instead.
constexpr size_t kMaxQuickBody = 32768;
// Ends in a slash, so paths are given without a leading one: "auth/quick/email/start" is sent to
// origin_ + "/api/mobile/v1/auth/quick/email/start".
constexpr std::string_view kQuickPrefix = "/api/mobile/v1/";

// Narrows a server code to a closed set, so callers can branch on it and no free server text gets
// into a QuickError. The match is exact and case-sensitive: "UNAUTHORIZED" passes through, while
// "rate_limited" or an empty code becomes "rejected".
std::string quickCode(const std::string& code) {
  static constexpr std::array<std::string_view, 4> kKept = {"UNAUTHORIZED", "VALIDATION_ERROR",
                                                            "client_update_required",
                                                            "identity_operation_unavailable"};
  for (std::string_view k : kKept) {
    if (code == k) return code;
  }
  return "rejected";
}

// The body of a quick action: the key's parts, then the payload's fields where they are sent.
struct QuickActionBody {
  std::string flow_id;
  base::Secret requester_verifier;
  base::Secret code;
  std::optional<TermsAcceptance> terms;
  base::Secret grant_id;
  std::optional<bool> confirmed;
};
// Fields are written in table order and the tests compare bodies byte for byte, so reordering
// entries changes what is sent. An optional holding false still counts as present and is written.
const json::Table<QuickActionBody>& JsonFields(json::Tag<QuickActionBody>) {
  static const json::Table<QuickActionBody> table{
      json::Field("flow_id", &QuickActionBody::flow_id),
      json::Field("requester_verifier", &QuickActionBody::requester_verifier),
      json::Field("code", &QuickActionBody::code, json::kOmitEmpty),
      json::Field("terms", &QuickActionBody::terms, json::kOmitEmpty),
      json::Field("grant_id", &QuickActionBody::grant_id, json::kOmitEmpty),
      json::Field("confirmed", &QuickActionBody::confirmed, json::kOmitEmpty),
  };
  return table;
}

// The retry time of a quick refusal: now plus the Retry-After header read as seconds (fractions
// allowed). A value that is absent, not a number (an HTTP date), not positive, or so large that
// the span or the time it leads to cannot be represented gives no retry time (zero) rather than
// a wrapped one.
base::Time quickRetryAt(const http::Response& answer, const base::Time& now) {
  auto values = answer.Values("Retry-After");
  if (values.empty()) return {};
  // The appended unit turns the header into a duration text: "1.5" is parsed as "1.5s" and gives
  // 1500 ms, while an HTTP date or an empty value fails to parse.
  auto span = base::ParseDuration(std::string(values.front()) + "s");
  if (!span || span->count() <= 0) return {};
  // Add yields nothing when the sum leaves the range of base::Time, and the zero time then stands
  // for "no retry time".
  auto at = now.Add(*span);
  return at ? *at : base::Time();
}

}  // namespace

// The idempotency key becomes a header value, hence the printable-token rule with its limit of
// 128. An empty key, or one with a space, fails too, so a key without its idempotency part cannot
// drive a QuickAction.
bool CompletionKey::Valid() const {
  return validID(flow_id) && validRequesterVerifier(requester_verifier) &&
         printableToken(idempotency_key.Reveal(), 128);
}

// QuickAction does not encode through this table: it copies the flow id and verifier into a
// QuickActionBody and sends the idempotency key as a header.
const json::Table<CompletionKey>& JsonFields(json::Tag<CompletionKey>) {
  static const json::Table<CompletionKey> table{
      json::Field("flow_id", &CompletionKey::flow_id),
      json::Field("requester_verifier", &CompletionKey::requester_verifier),
      json::Field("idempotency_key", &CompletionKey::idempotency_key, json::kOmitEmpty),
  };
  return table;
}

// Empty optional parts vanish from the JSON: an "unlink" with an identity id and no address is
// written with kind and identity_id alone.
const json::Table<QuickOperation>& JsonFields(json::Tag<QuickOperation>) {
  static const json::Table<QuickOperation> table{
      json::Field("kind", &QuickOperation::kind, kAnswer),
      json::Field("identity_id", &QuickOperation::identity_id, kAnswer | json::kOmitEmpty),
      json::Field("email", &QuickOperation::email, kAnswer | json::kOmitEmpty),
  };
  return table;
}

// The template arguments are spelled out because most members are inherited: &C::purpose has the
// type of a ProviderStartCommand member pointer, and naming C lets it convert. The accessors lift
// the parts of the nested reference to the top level of the object. The provider and access_token
// have no entry, so they stay out of the body.
const json::Table<EmailStartCommand>& JsonFields(json::Tag<EmailStartCommand>) {
  using C = EmailStartCommand;
  static const json::Table<C> table{
      json::Field<C, std::string>("purpose", &C::purpose),
      json::Field<C, base::Secret>("requester_verifier", &C::requester_verifier),
      json::Field<C, std::string>("install_id", &C::install_id),
      json::Field<C, std::string>("target_kind", &C::target_kind),
      json::Field<C, std::optional<QuickOperation>>("operation", &C::operation, json::kOmitEmpty),
      json::Accessor<C>(
          "operation_flow_kind", [](const C& c) { return c.reference.operation_flow_kind; },
          [](C& c, std::string v) { c.reference.operation_flow_kind = std::move(v); },
          json::kOmitEmpty),
      json::Accessor<C>(
          "operation_flow_id", [](const C& c) { return c.reference.operation_flow_id; },
          [](C& c, std::string v) { c.reference.operation_flow_id = std::move(v); },
          json::kOmitEmpty),
      json::Accessor<C>(
          "operation_requester_verifier",
          [](const C& c) -> const base::Secret& {
            // Returned by reference, so that reading the field does not make another copy of the
            // secret.
            return c.reference.operation_requester_verifier;
          },
          [](C& c, base::Secret v) { c.reference.operation_requester_verifier = std::move(v); },
          json::kOmitEmpty),
      json::Accessor<C>(
          "operation_idempotency_key",
          [](const C& c) -> const base::Secret& { return c.reference.operation_idempotency_key; },
          [](C& c, base::Secret v) { c.reference.operation_idempotency_key = std::move(v); },
          json::kOmitEmpty),
      json::Field<C, std::string>("email", &C::email),
  };
  return table;
}

const json::Table<ProviderFlow>& JsonFields(json::Tag<ProviderFlow>) {
  using C = ProviderFlow;
  static const json::Table<C> table{
      json::Field<C, std::string>("flow_id", &C::flow_id, kAnswer),
      TimeField<C>("expires_at", &C::expires_at),
      json::Field<C, std::string>("terms_version", &C::terms_version, kAnswer),
      json::Field<C, base::Secret>("native_nonce", &C::native_nonce, kAnswer | json::kOmitEmpty),
      json::Field<C, std::vector<std::string>>("native_scopes", &C::native_scopes,
                                               kAnswer | json::kOmitEmpty),
  };
  return table;
}

// Repeats the entries of ProviderFlow, since a table does not take over those of a base class. A
// field added to the ProviderFlow table has to be added here as well to be read from a challenge.
const json::Table<EmailChallenge>& JsonFields(json::Tag<EmailChallenge>) {
  using C = EmailChallenge;
  static const json::Table<C> table{
      json::Field<C, std::string>("flow_id", &C::flow_id, kAnswer),
      TimeField<C>("expires_at", &C::expires_at),
      json::Field<C, std::string>("terms_version", &C::terms_version, kAnswer),
      json::Field<C, base::Secret>("native_nonce", &C::native_nonce, kAnswer | json::kOmitEmpty),
      json::Field<C, std::vector<std::string>>("native_scopes", &C::native_scopes,
                                               kAnswer | json::kOmitEmpty),
      json::Field<C, std::string>("challenge_id", &C::challenge_id, kAnswer),
      TimeField<C>("resend_at", &C::resend_at),
  };
  return table;
}

// Neither entry is omitted when empty, so a refusal is written out as "accepted":false.
const json::Table<TermsAcceptance>& JsonFields(json::Tag<TermsAcceptance>) {
  static const json::Table<TermsAcceptance> table{
      json::Field("version", &TermsAcceptance::version, kAnswer),
      json::Field("accepted", &TermsAcceptance::accepted, kAnswer),
  };
  return table;
}

// The digest is held as raw bytes and travels as base64 text: 32 bytes become 44 characters, the
// last one a "=" pad.
const json::Table<ReauthGrant>& JsonFields(json::Tag<ReauthGrant>) {
  static const json::Table<ReauthGrant> table{
      json::Field("id", &ReauthGrant::id, kAnswer),
      json::Field("customer_id", &ReauthGrant::customer_id, kAnswer),
      json::Accessor<ReauthGrant>(
          "operation_digest",
          [](const ReauthGrant& g) { return base::Base64Encode(g.operation_digest); },
          [](ReauthGrant& g, std::string text) -> base::Error {
            auto bytes = base::Base64Decode(text);
            // A digest that does not decode fails the whole record, which quickRequest reports as
            // ErrInvalidResponse. The length is not looked at here; validateQuickResult asks for
            // 32 bytes.
            if (!bytes) return bytes.error();
            g.operation_digest = std::move(*bytes);
            return {};
          },
          kAnswer),
      TimeField("expires_at", &ReauthGrant::expires_at),
      json::Field("proof_identity_id", &ReauthGrant::proof_identity_id, kAnswer | json::kOmitEmpty),
      json::Field("proof_kind", &ReauthGrant::proof_kind, kAnswer),
  };
  return table;
}

// An absent account or reauth leaves its optional empty, and validateQuickResult relies on that
// presence to judge the status.
const json::Table<QuickFlowResult>& JsonFields(json::Tag<QuickFlowResult>) {
  static const json::Table<QuickFlowResult> table{
      TimeField("resend_at", &QuickFlowResult::resend_at),
      json::Field("status", &QuickFlowResult::status, kAnswer),
      json::Field("flow_id", &QuickFlowResult::flow_id, kAnswer),
      TimeField("expires_at", &QuickFlowResult::expires_at),
      json::Field("terms_version", &QuickFlowResult::terms_version, kAnswer),
      json::Field("account", &QuickFlowResult::account, kAnswer | json::kOmitEmpty),
      json::Field("reauth", &QuickFlowResult::reauth, kAnswer | json::kOmitEmpty),
  };
  return table;
}

// For "login" the token is not looked at, because a sign-in may have none; StartEmail adds its own
// check for a token that is set anyway. An unlisted purpose is refused.
bool ProviderStartCommand::Valid() const {
  if (!validRequesterVerifier(requester_verifier) || !validID(install_id)) return false;
  if (target_kind != "desktop") return false;
  if (purpose == "login") return true;
  if (purpose == "link" || purpose == "reauth") return validSecret(access_token);
  return false;
}

bool ValidTermsVersion(std::string_view version) {
  if (version.empty() || version.size() > kMaxTermsVersionBytes) return false;
  for (char c : version) {
    // Bytes of 0x80 and above are refused whether char is signed or not: as negative values they
    // fall below 0x20, as positive ones they lie above 0x7e. A space (0x20) is accepted.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

bool validateQuickResult(const QuickFlowResult& r, const CompletionKey& key) {
  // Matching the flow id keeps an answer about one flow from being taken as the outcome of
  // another.
  if (r.flow_id != key.flow_id || r.expires_at.IsZero()) return false;
  // These statuses mean the flow has produced nothing yet, so an account or grant alongside them
  // is a contradiction and refuses the answer.
  if (r.status == "pending" || r.status == "link_required" || r.status == "recovery_required" ||
      r.status == "registration_required") {
    return !r.account && !r.reauth;
  }
  // Equal presence means both or neither, and either way the answer is refused. Past this line
  // exactly one of the two is set, which the dereferences below depend on.
  if (r.status != "complete" || r.account.has_value() == r.reauth.has_value()) return false;
  if (r.account) return validSession(*r.account);
  const ReauthGrant& g = *r.reauth;
  return validID(g.id.Reveal()) && validID(g.customer_id) && g.operation_digest.size() == 32 &&
         !g.expires_at.IsZero();
}

// The address gets a coarse check, at most 320 bytes with an "@" somewhere; finer judgement is
// left to the server. Failures found here or in the decoded answer are reported as
// ErrInvalidResponse, while a refusal or transport error is passed on as quickRequest gave it.
base::Result<EmailChallenge> Client::StartEmail(const base::Context& ctx,
                                                const EmailStartCommand& command) const {
  // A sign-in need not carry a token, but one that is sent goes into a header: it must be a
  // well-formed token whatever the purpose.
  if (!command.Valid() || command.email.size() > 320 ||
      command.email.find('@') == std::string::npos ||
      (!command.access_token.empty() && !validSecret(command.access_token))) {
    return base::Fail(ErrInvalidResponse);
  }
  auto body = json::Encode(command);
  if (!body) return base::Fail(ErrInvalidResponse);
  // Set up as soon as the body exists, so every return below wipes the text that holds the
  // verifier.
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  EmailChallenge out;
  // The empty argument is the idempotency key: a start has none, and quickRequest then leaves the
  // header out. An empty access token likewise sends no Authorization header.
  Outcome got = quickRequest(ctx, "POST", "auth/quick/email/start", command.access_token, {}, *body,
                             into(out), 200);
  if (got.err) return base::Fail(got.err);
  // An e-mail challenge must carry the same id twice, as flow and as challenge. A missing time is
  // left zero by decoding and is refused here.
  if (!validID(out.flow_id) || out.challenge_id != out.flow_id || out.expires_at.IsZero() ||
      out.resend_at.IsZero() || !ValidTermsVersion(out.terms_version)) {
    return base::Fail(ErrInvalidResponse);
  }
  return out;
}

// Admits cancel, complete and receipt for the three families, and resend and recovery for e-mail
// alone. Since kind and action are pasted into the path, the exact match also keeps unlisted text
// out of the URL. The shape of the answer then depends on the pair: blank for cancel, a challenge
// for resend, a session for mutations, and otherwise a flow result.
WithError<QuickFlowResult> Client::QuickAction(const base::Context& ctx, const CompletionKey& key,
                                               std::string_view kind, std::string_view action,
                                               const QuickPayload& payload) const {
  const bool family = kind == "email" || kind == "providers" || kind == "mutations";
  bool allowed = false;
  if (action == "cancel" || action == "complete" || action == "receipt") {
    allowed = family;
  } else if (action == "resend" || action == "recovery") {
    allowed = kind == "email";
  }
  if (!key.Valid() || !allowed) return {{}, ErrInvalidResponse};

  // Mutations carry only the flow's key: their payload went to the server with the change.
  QuickActionBody wire{key.flow_id, key.requester_verifier, {}, std::nullopt, {}, std::nullopt};
  const bool with_payload = action == "complete" || action == "receipt" || action == "recovery";
  if (with_payload && kind != "mutations") {
    wire.code = payload.code;
    wire.terms = payload.terms;
    wire.grant_id = payload.grant_id;
    wire.confirmed = payload.confirmed;
  }
  auto body = json::Encode(wire);
  if (!body) return {{}, ErrInvalidResponse};
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  const std::string path = "auth/quick/" + std::string(kind) + "/" + std::string(action);

  QuickFlowResult out;
  // Success is an empty 204: the null decoder makes quickRequest insist on a blank body, and the
  // returned value stays default, without even a flow id.
  if (action == "cancel") {
    Outcome got = quickRequest(ctx, "POST", path, {}, key.idempotency_key, *body, nullptr, 204);
    return {{}, got.err};
  }
  // The answer is a new challenge and not a flow result, so its fields are carried over and status
  // stays empty.
  if (action == "resend") {
    EmailChallenge challenge;
    Outcome got =
        quickRequest(ctx, "POST", path, {}, key.idempotency_key, *body, into(challenge), 200);
    if (got.err) return {{}, got.err};
    out.flow_id = std::move(challenge.flow_id);
    out.expires_at = challenge.expires_at;
    out.terms_version = std::move(challenge.terms_version);
    out.resend_at = challenge.resend_at;
    return {std::move(out), {}};
  }
  // The server answers with a bare session, so the result is assembled here with the flow id of
  // the key. Its expires_at stays zero; validateQuickResult would refuse that, which is why the
  // session is checked directly.
  if (kind == "mutations") {
    Session session;
    Outcome got =
        quickRequest(ctx, "POST", path, {}, key.idempotency_key, *body, into(session), 200);
    if (got.err) return {{}, got.err};
    if (!validSession(session)) return {{}, ErrInvalidResponse};
    out.status = "complete";
    out.flow_id = key.flow_id;
    out.account = std::move(session);
    return {std::move(out), {}};
  }
  Outcome got = quickRequest(ctx, "POST", path, {}, key.idempotency_key, *body, into(out), 200);
  if (got.err) return {{}, got.err};
  // The refused record is returned along with the error, so callers must look at err before using
  // the value.
  if (!validateQuickResult(out, key)) return {std::move(out), ErrInvalidResponse};
  return {std::move(out), {}};
}

// Returns the HTTP status with an error; status 0 means no answer was obtained, as for an
// oversized body, which is refused before sending. A null decoder means that a blank body is
// expected.
Client::Outcome Client::quickRequest(const base::Context& ctx, std::string_view method,
                                     std::string_view path, const base::Secret& bearer,
                                     const base::Secret& idempotency_key,
                                     std::optional<std::string_view> body, const Decoder& decode,
                                     int expected) const {
  if (body && body->size() > kMaxQuickBody) return {0, ErrInvalidResponse};
  http::Request req;
  req.method = std::string(method);
  req.url = origin_ + std::string(kQuickPrefix) + std::string(path);
  if (body) req.body.assign(*body);
  req.max_body = kMaxAnswer;
  req.headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"},
      {"Cache-Control", "no-store"},        {"Origin", origin_},
      {"X-Quilo-Account-Contract", "2"},
  };
  // Five headers are set above and at most two secret ones follow, so adding them does not
  // reallocate. Growing the list after the bearer token went in could leave bytes of it in freed
  // memory, out of reach of wipeRequest.
  req.headers.reserve(8);
  if (!bearer.empty()) addSecretHeader(req, "Authorization", "Bearer ", bearer);
  if (!idempotency_key.empty()) addSecretHeader(req, "Idempotency-Key", "", idempotency_key);
  // Each quick request has a client of its own over the shared transport.
  http::Client sender(http_.transport(), kRequestTimeout);
  auto answer = sender.Do(ctx, req);
  // Wiped before the outcome is looked at, so a failed send clears the secrets as well.
  wipeRequest(req);
  if (!answer) {
    // The context's own error comes first, so a caller who cancelled or ran out of time is not
    // told that the server was unreachable.
    if (base::Error err = ctx.Err()) return {0, err};
    return {0, ErrUnreachable};
  }
  // The answer may hold tokens; whatever path is taken below, it is wiped.
  base::ScopeGuard wipe_answer([&answer] { wipeResponse(*answer); });
  const int status = answer->status;
  if (status == expected) {
    // A cut-off body is refused before decoding.
    if (answer->truncated) return {status, ErrInvalidResponse};
    if (!decode) return {status, blankBody(answer->body) ? base::Error() : ErrInvalidResponse};
    // Details of a decoding error are dropped; callers see ErrInvalidResponse.
    base::Error err = decode(answer->body);
    return {status, err ? ErrInvalidResponse : base::Error()};
  }
  // Reached for every status but the expected one, successes included: a cancel answered with 200
  // instead of 204 ends up as a QuickError with status 200.
  QuickError refusal;
  refusal.status = status;
  refusal.code = quickCode(errorCodeOf(answer->body, kMaxQuickBody));
  refusal.retry_at = quickRetryAt(*answer, now());
  return {status, refusal.AsError()};
}

}  // namespace quilo::account
