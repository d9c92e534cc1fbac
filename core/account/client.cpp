/*
 * Builds account clients bound to an https origin and carries their ordinary requests from headers
 * to decoded answer. With a selector, request tries the origins it lists in turn and reports back
 * which answered or failed; without one it uses the client's own origin alone. The first complete
 * answer ends the search, whatever its status. An unexpected status then becomes an APIError, and
 * an expected one goes to the caller's decoder, after legacyAccountProof when there is a selector.
 */
#include "core/account/client.h"

#include <algorithm>
#include <atomic>

#include "base/scope_guard.h"
#include "base/url.h"
#include "core/account/backoff.h"
#include "core/account/origins.h"
#include "core/account/selector.h"
#include "core/account/session.h"
#include "core/account/wire.h"

namespace quilo::account {
namespace {

constexpr size_t kMaxErrorBody = 4096;

// The last member with this key, as a map of the object would keep it.
const json::Value* LastMember(const json::Value& object, std::string_view key) {
  // With {"a":1,"a":2} the key "a" yields 2; an absent key yields null. The pointer refers into
  // the object and lasts only while that is unchanged.
  const json::Value* found = nullptr;
  for (const json::Member& m : object.Members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

Client::Client(std::string origin, http::Client http, base::Clock& clock)
    : origin_(std::move(origin)), http_(std::move(http)), clock_(&clock) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Time Client::now() const { return base::Time::FromSystemClock(clock_->Now()); }

base::Result<Client> newClient(std::string_view origin, std::shared_ptr<http::Transport> transport) {
  // The scheme may be written in any letter case; the client's origin is always "https://".
  auto u = base::ParseHttpsUrl(origin);
  if (!u || u->has_userinfo || u->has_query || u->has_fragment ||
      (!u->path.empty() && u->path != "/")) {
    return base::Fail(ErrInvalidResponse);
  }
  if (u->has_port && u->port.empty()) return base::Fail(ErrInvalidResponse);
  return Client("https://" + u->host, http::Client(std::move(transport), kRequestTimeout),
                base::RealClock());
}

Client newSelectorClient(std::shared_ptr<http::Transport> transport, std::string cache_file,
                         base::Clock& clock) {
  Client c(webOrigin(), http::Client(std::move(transport), kRequestTimeout), clock);
  c.catalog_cache_ = std::move(cache_file);
  // cache_file was moved from above, so the path has to be read from the new client.
  c.origins_ = std::make_shared<OriginSelector>(c.http_.WithTimeout(kSelectorTimeout),
                                                c.catalog_cache_, clock);
  return c;
}

Client NewClientWithTransport(std::shared_ptr<http::Transport> transport, std::string cache_file) {
  return newSelectorClient(std::move(transport), std::move(cache_file), base::RealClock());
}

Client NewClient() {
  return NewClientWithTransport(http::Transport::Default(), accountCatalogCache());
}

base::Result<Client> Client::ForAccountOrigin(std::string_view origin) const {
  if (!CanonicalAccountOrigin(origin)) return base::Fail(ErrInvalidResponse);
  Client c(std::string(origin), http_.WithTimeout(kRequestTimeout), *clock_);
  c.catalog_cache_ = catalog_cache_;
  return c;
}

base::Result<Client> Client::ForOrdinaryAccountOrigin(std::string_view origin) const {
  auto c = ForAccountOrigin(origin);
  if (!c) return c;
  if (origins_) {
    // Sharing the pointer lets both clients learn from each other's answers and failures. An
    // origin that is not configured, asked of a client without a selector, stays without one.
    c->origins_ = origins_;
  } else if (ConfiguredAccountOrigin(origin)) {
    c->origins_ = std::make_shared<OriginSelector>(http_.WithTimeout(kSelectorTimeout),
                                                   catalog_cache_, *clock_);
  }
  return c;
}

Client::Outcome Client::request(const base::Context& ctx, std::string_view method,
                                std::string_view path, const base::Secret& bearer,
                                const base::Secret& device, bool map_origin,
                                std::optional<std::string_view> body, const Decoder& decode,
                                std::initializer_list<int> expected) const {
  const bool mail = mailRequest(path);
  std::vector<std::string> origins;
  if (origins_) {
    auto list = origins_->requestOrigins(ctx, mail);
    if (!list) {
      // A cancelled or expired context is reported as such, not as an unreachable service.
      if (base::Error err = ctx.Err()) return {0, err};
      return {0, ErrUnreachable};
    }
    origins = std::move(*list);
  } else {
    origins = {origin_};
  }

  std::optional<http::Response> answer;
  for (const std::string& origin : origins) {
    if (base::Error err = ctx.Err()) return {0, err};
    // Set once the request may have reached a server; from then on it is never repeated.
    std::atomic<bool> connected{false};
    // Either callback sets the flag, which is new for each origin, so a connection made to an
    // earlier one does not count against the next.
    http::Trace trace{[&connected] { connected.store(true); },
                      [&connected] { connected.store(true); }};
    http::Request req;
    req.method = std::string(method);
    req.url = origin + std::string(path);
    if (body) req.body.assign(*body);
    req.max_body = kMaxAnswer;
    // Reserving before the secret headers go in avoids a reallocation that would leave token bytes
    // in a freed block.
    req.headers.reserve(8);
    if (mail) req.headers.push_back({"X-Quilo-Link-Origin", origin});
    if (!bearer.empty()) addSecretHeader(req, "Authorization", "Bearer ", bearer);
    if (!device.empty()) addSecretHeader(req, "X-Quilo-Device-Token", "", device);
    if (map_origin) req.headers.push_back({"X-Quilo-Map-Origin", "coarse-v1"});
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json"});
    req.headers.push_back({"X-Quilo-Account-Contract", "2"});

    auto res = http_.Do(ctx, req, &trace);
    // Done before any branch below, so every way out leaves the request wiped.
    wipeRequest(req);
    if (res) {
      // An answer over kMaxAnswer ends the request without failover, and the selector is not told
      // that this origin answered.
      if (res->truncated) {
        wipeResponse(*res);
        return {res->status, ErrInvalidResponse};
      }
      // Even a 500 counts as answered here: only a failure to get an answer moves on to another
      // origin.
      if (origins_) origins_->answered(origin);
      answer = std::move(*res);
      break;
    }
    // The request itself was refused, so the selector is not told of a failed origin and no other
    // origin is tried.
    if (base::Is(res.error(), http::ErrBadRequest)) return {0, ErrUnreachable};
    if (origins_) origins_->requestFailed();
    if (base::Error err = ctx.Err()) return {0, err};
    // Reads may be repeated, so they go on to the next origin after any other transport failure,
    // even once connected.
    if (method == "GET" || method == "HEAD") continue;
    http::FailureKind kind = http::Classify(res.error());
    // Other methods move on only if the name lookup or dial failed with no connection made. A POST
    // cut off after connecting stops here, since the server may already have acted on it.
    if (!connected.load() &&
        (kind == http::FailureKind::kNameResolution || kind == http::FailureKind::kDial)) {
      continue;
    }
    return {0, ErrUnreachable};
  }
  if (!answer) return {0, ErrUnreachable};
  // The answer may hold tokens; whatever path is taken below, it is wiped.
  base::ScopeGuard wipe_answer([&answer] { wipeResponse(*answer); });

  const int status = answer->status;
  // A success status the caller did not list is an error too: 200 fails where only 201 is
  // expected.
  if (std::find(expected.begin(), expected.end(), status) == expected.end()) {
    return {status, readAPIError(*answer)};
  }
  if (!decode) {
    if (!blankBody(answer->body)) return {status, ErrInvalidResponse};
    return {status, {}};
  }
  // The move takes the body out of wipe_answer's reach, so text is wiped separately below, whether
  // or not decoding succeeds.
  std::string text = std::move(answer->body);
  if (origins_) text = legacyAccountProof(std::move(text));
  base::Error err = decode(text);
  base::Wipe(text);
  // The decoder's own error is dropped; callers see the status with ErrInvalidResponse.
  if (err) return {status, ErrInvalidResponse};
  return {status, {}};
}

base::Error Client::readAPIError(const http::Response& answer) const {
  APIError e;
  e.status = answer.status;
  // Only these two statuses have their error code read, and only from a body of at most 4096
  // bytes. Otherwise the error carries the status alone.
  if ((answer.status == 503 || answer.status == 409) && answer.body.size() <= kMaxErrorBody) {
    std::string code = errorCodeOf(answer.body, kMaxErrorBody);
    if (answer.status == 409 && code == "CONNECTION_BUSY") e.withdrawal = true;
    if (answer.status == 503 && code == "DEVICE_PROVISIONING") {
      e.provisioning = true;
      auto values = answer.Values("Retry-After");
      // The header counts only when it occurs exactly once; none or several pass an empty value on
      // to bootstrapRetryAt.
      e.retry_at = bootstrapRetryAt(values.size() == 1 ? values[0] : std::string_view(), now());
    }
  }
  return e.AsError();
}

// Takes the body over and gives it back unchanged whenever a condition fails, leaving it to the
// decoder to accept or refuse.
std::string Client::legacyAccountProof(std::string body) {
  auto doc = json::Parse(body, kMaxAnswer);
  if (!doc) return body;
  // The document holds the answer's tokens.
  base::ScopeGuard wipe_doc([&doc] { wipeJson(*doc); });
  if (!doc->is_object() || doc->Find("identity_state") != nullptr) return body;
  const json::Value* customer_raw = LastMember(*doc, "customer");
  const json::Value* verification_raw = LastMember(*doc, "verification");
  if (customer_raw == nullptr || verification_raw == nullptr) return body;
  auto customer = json::FromValue<Customer>(*customer_raw, json::Mode::kLenient);
  auto verification = json::FromValue<Verification>(*verification_raw, json::Mode::kLenient);
  if (!customer || !verification || !validCustomer(*customer, verification->state) ||
      !customer->email) {
    return body;
  }
  const bool verified = customer->email_verified;
  // The raw pointers into doc are not used from here on, since changing it could invalidate them;
  // customer is a decoded record of its own. With email_verified false, the state becomes
  // "pending" and the single "email" identity gets verified false.
  doc->Set("identity_state", json::Value(verified ? "verified" : "pending"));
  json::Value identity = json::Value::MakeObject();
  identity.Add("id", json::Value(customer->id));
  identity.Add("provider", json::Value("email"));
  identity.Add("verified", json::Value(verified));
  json::Value identities = json::Value::MakeArray();
  identities.Push(std::move(identity));
  doc->Set("identities", std::move(identities));
  auto text = json::Write(*doc);
  if (!text) return body;
  // The rewritten text replaces the body, so the old copy with its tokens is wiped; if writing
  // failed, the original was returned above.
  base::Wipe(body);
  return std::move(*text);
}

}  // namespace quilo::account
