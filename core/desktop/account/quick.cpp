/*
 * Sends one quick sign-in request and turns the answer into a status and an error. The body size
 * is checked before anything is sent, secrets go into the headers last, and the request is wiped
 * as soon as the transport returns. An expected status leads to the decoder, another one to a
 * QuickError with a known code and perhaps a retry time.
 */
#include "core/desktop/account/quick.h"

#include <array>

#include "base/scope_guard.h"
#include "core/desktop/account/checks.h"
#include "core/desktop/account/client.h"
#include "core/desktop/account/wire.h"

namespace quilo::account {
namespace {

constexpr size_t kMaxQuickBody = 32768;
constexpr std::string_view kQuickPrefix = "/api/mobile/v1/";

// Returns the server's code only if it is one of four known ones, so no other server text reaches
// the caller; an empty or unknown code becomes "rejected".
std::string quickCode(const std::string& code) {
  static constexpr std::array<std::string_view, 4> kKept = {
      "UNAUTHORIZED", "VALIDATION_ERROR", "client_update_required",
      "identity_operation_unavailable"};
  for (std::string_view k : kKept) {
    if (code == k) return code;
  }
  return "rejected";
}

}  // namespace

bool CompletionKey::Valid() const {
  return validID(flow_id) && validRequesterVerifier(requester_verifier) &&
         printableToken(idempotency_key.Reveal(), 128);
}

// An empty idempotency_key is left out of the JSON, so a handle with that part cleared writes only
// the flow id and verifier.
const json::Table<CompletionKey>& JsonFields(json::Tag<CompletionKey>) {
  static const json::Table<CompletionKey> table{
      json::Field("flow_id", &CompletionKey::flow_id),
      json::Field("requester_verifier", &CompletionKey::requester_verifier),
      json::Field("idempotency_key", &CompletionKey::idempotency_key, json::kOmitEmpty),
  };
  return table;
}

Client::Outcome Client::quickRequest(const base::Context& ctx, std::string_view method,
                                     std::string_view path, const base::Secret& bearer,
                                     const base::Secret& idempotency_key,
                                     std::optional<std::string_view> body,
                                     const Decoder& decode, int expected) const {
  if (body && body->size() > kMaxQuickBody) return {0, ErrInvalidResponse};
  http::Request req;
  req.method = std::string(method);
  req.url = origin_ + std::string(kQuickPrefix) + std::string(path);
  if (body) req.body.assign(*body);
  req.max_body = kMaxAnswer;
  req.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Cache-Control", "no-store"},
      {"Origin", origin_},
      {"X-Quilo-Account-Contract", "2"},
  };
  // Five headers are set and at most two follow, so adding a secret one does not reallocate the
  // list and leave a copy in freed memory.
  req.headers.reserve(8);
  if (!bearer.empty()) addSecretHeader(req, "Authorization", "Bearer ", bearer);
  if (!idempotency_key.empty()) addSecretHeader(req, "Idempotency-Key", "", idempotency_key);
  // Each quick request has a client of its own over the shared transport.
  http::Client sender(http_.transport(), kRequestTimeout);
  auto answer = sender.Do(ctx, req);
  // Done before the result is checked, so a failed send is wiped too.
  wipeRequest(req);
  if (!answer) {
    // A cancelled or expired context is reported as itself, not as an unreachable server.
    if (base::Error err = ctx.Err()) return {0, err};
    return {0, ErrUnreachable};
  }
  // The answer may hold tokens; whatever path is taken below, it is wiped.
  base::ScopeGuard wipe_answer([&answer] { wipeResponse(*answer); });
  const int status = answer->status;
  if (status == expected) {
    if (answer->truncated) return {status, ErrInvalidResponse};
    // Without a decoder the caller expects no content, so only a blank body succeeds.
    if (!decode) return {status, blankBody(answer->body) ? base::Error() : ErrInvalidResponse};
    base::Error err = decode(answer->body);
    return {status, err ? ErrInvalidResponse : base::Error()};
  }
  QuickError refusal;
  refusal.status = status;
  refusal.code = quickCode(errorCodeOf(answer->body, kMaxQuickBody));
  auto retry = answer->Values("Retry-After");
  if (!retry.empty()) {
    // "30" is parsed as "30s"; an HTTP date does not parse and leaves retry_at unset, as do zero
    // and negative numbers.
    auto span = base::ParseDuration(std::string(retry.front()) + "s");
    if (span && span->count() > 0) {
      if (auto at = now().Add(*span)) refusal.retry_at = *at;
    }
  }
  return {status, refusal.AsError()};
}

}  // namespace quilo::account
