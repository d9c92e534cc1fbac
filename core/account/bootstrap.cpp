/*
 * Fetches the device bootstrap, decodes it through the field tables and hands it out only after
 * Validate has accepted it. Client::Bootstrap checks the token, then readyBootstrap alternates
 * between waitBootstrap and a request until an answer or a final error comes. A provisioning
 * refusal is stored in the shared backoff, which waitBootstrap reads before the next request, so
 * the waits also hold for later calls with the same token. One time budget covers all waits and
 * requests of a call.
 */
#include "core/account/bootstrap.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "base/scope_guard.h"
#include "base/unicode.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/jsonfields.h"
#include "core/autoconnect/candidates.h"

namespace quilo::account {
namespace {

constexpr std::string_view kBootstrapPath = "/api/mobile/v1/device/bootstrap?wait_ready=1";
constexpr int kBootstrapRequests = 6;
constexpr std::chrono::seconds kBootstrapBudget{30};
constexpr std::chrono::seconds kClockSkew{60};

// A sum that Time cannot hold leaves t unchanged, so the caller compares against t itself.
base::Time plus(const base::Time& t, base::Duration d) {
  auto r = t.Add(d);
  return r ? *r : t;
}

bool blank(std::string_view text) { return base::TrimUnicodeSpace(text).empty(); }

// The flags and the quota must agree with the kind: free needs a quota and neither flag, premium
// needs both flags and no quota. Any other kind is refused, whatever its flags.
bool entitlementValid(const Entitlement& e, const std::optional<Quota>& quota) {
  if (e.kind == "free") return !e.unlimited && !e.ad_free && quota.has_value();
  if (e.kind == "premium") return e.unlimited && e.ad_free && !quota.has_value();
  return false;
}

}  // namespace

bool validQuota(const Quota& q) {
  return q.limit_bytes > 0 && q.used_bytes >= 0 && !q.rolls_at.IsZero();
}

std::string_view ProfileKindProtocol(std::string_view kind) {
  for (const ProfileKind& k : kProfileKinds) {
    if (k.kind == kind) return k.protocol;
  }
  return {};
}

std::vector<std::string> KnownProfileKinds() {
  std::vector<std::string> out;
  for (const ProfileKind& k : kProfileKinds) out.emplace_back(k.kind);
  return out;
}

std::vector<std::string> SupportedProfileKinds() {
  return {std::begin(kStartableProfileKinds), std::end(kStartableProfileKinds)};
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The other JsonFields functions here work the same way.
const json::Table<Entitlement>& JsonFields(json::Tag<Entitlement>) {
  static const json::Table<Entitlement> table{
      json::Field("kind", &Entitlement::kind, kAnswer),
      json::Field("unlimited", &Entitlement::unlimited, kAnswer),
      json::Field("ad_free", &Entitlement::ad_free, kAnswer),
      OptionalTimeField("expires_at", &Entitlement::expires_at),
  };
  return table;
}

const json::Table<Quota>& JsonFields(json::Tag<Quota>) {
  static const json::Table<Quota> table{
      json::Field("limit_bytes", &Quota::limit_bytes, kAnswer),
      json::Field("used_bytes", &Quota::used_bytes, kAnswer),
      TimeField("rolls_at", &Quota::rolls_at),
      OptionalTimeField("exhausted_at", &Quota::exhausted_at),
      OptionalTimeField("disconnect_at", &Quota::disconnect_at),
  };
  return table;
}

const json::Table<Profile>& JsonFields(json::Tag<Profile>) {
  static const json::Table<Profile> table{
      json::Field("country_code", &Profile::country_code, kAnswer | json::kOmitEmpty),
      json::Field("id", &Profile::id, kAnswer),
      json::Field("node_id", &Profile::node_id, kAnswer),
      json::Field("kind", &Profile::kind, kAnswer),
      json::Field("protocol", &Profile::protocol, kAnswer),
      json::Field("label", &Profile::label, kAnswer),
      json::Field("payload", &Profile::payload, kAnswer),
  };
  return table;
}

const json::Table<Features>& JsonFields(json::Tag<Features>) {
  static const json::Table<Features> table{
      json::Field("automatic_connection", &Features::automatic_connection, kAnswer),
  };
  return table;
}

const json::Table<Bootstrap>& JsonFields(json::Tag<Bootstrap>) {
  static const json::Table<Bootstrap> table{
      json::Field("schema_version", &Bootstrap::schema_version, kAnswer),
      json::Field("config_revision", &Bootstrap::config_revision, kAnswer),
      TimeField("generated_at", &Bootstrap::generated_at),
      TimeField("expires_at", &Bootstrap::expires_at),
      json::Field("cache_max_age_seconds", &Bootstrap::cache_max_age_seconds, kAnswer),
      json::Field("entitlement", &Bootstrap::entitlement, kAnswer),
      json::Field("quota", &Bootstrap::quota, kAnswer | json::kOmitEmpty),
      json::Field("profiles", &Bootstrap::profiles, kAnswer),
      json::Field("features", &Bootstrap::features, kAnswer),
  };
  return table;
}

base::Error Bootstrap::Validate(const base::Time& now) const {
  // The server's clock may run ahead by up to 60 s: generated_at = now + 60 s passes, now + 61 s
  // does not.
  if (schema_version != 1 || config_revision <= 0 || cache_max_age_seconds < 0 ||
      generated_at.IsZero() || generated_at > plus(now, kClockSkew)) {
    return ErrInvalidResponse;
  }
  // Both comparisons are needed: with generated_at 50 s ahead, which the skew allows, an expiry 40
  // s ahead is after now but still before the record was made.
  if (expires_at <= now || expires_at <= generated_at) return ErrInvalidResponse;
  if (profiles.empty() || profiles.size() > kMaxBootstrapProfiles) return ErrInvalidResponse;
  // entitlementValid settles whether a quota may be present at all; only then are the values of a
  // present one checked.
  if (!entitlementValid(entitlement, quota) || (quota && !validQuota(*quota))) {
    return ErrInvalidResponse;
  }

  // Validated again for every plan: sorted lists rather than trees find the clashes, one
  // allocation each.
  std::vector<std::pair<std::string_view, std::string_view>> node_countries;
  // The views point into the profiles of this record, which stay unchanged while Validate runs.
  std::vector<std::string_view> ids;
  node_countries.reserve(profiles.size());
  ids.reserve(profiles.size());
  for (const Profile& p : profiles) {
    // A profile without a country is legal and stays out of node_countries, so it cannot clash
    // with one on the same node that has a country.
    if (!p.country_code.empty()) {
      if (!autoconnect::validCountryCode(p.country_code)) return ErrInvalidResponse;
      node_countries.emplace_back(p.node_id, p.country_code);
    }
    const std::string_view protocol = ProfileKindProtocol(p.kind);
    // An unknown kind gives an empty protocol. It needs its own test, since an unknown kind sent
    // with an empty protocol would otherwise compare equal.
    if (protocol.empty() || p.protocol != protocol) return ErrInvalidResponse;
    if (blank(p.id) || p.id.size() > kMaxProfileID) return ErrInvalidResponse;
    ids.push_back(p.id);
    if (!validID(p.node_id)) return ErrInvalidResponse;
    // Sizes count bytes, not characters, and the payload limit of 524288 is itself still allowed.
    if (blank(p.label) || blank(p.payload.Reveal()) || p.payload.size() > kMaxProfilePayload) {
      return ErrInvalidResponse;
    }
  }
  // Profile ids are unique; a node keeps one country across its profiles.
  std::sort(ids.begin(), ids.end());
  // Sorting has put equal ids side by side, so comparing neighbours finds every duplicate.
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return ErrInvalidResponse;
  std::sort(node_countries.begin(), node_countries.end());
  // The pairs are sorted by node, then country, so a node with two countries has two differing
  // neighbours: (n, BE), (n, NL), (n, NL) fails at the first step. Several profiles with the same
  // pair pass.
  for (size_t i = 1; i < node_countries.size(); ++i) {
    if (node_countries[i].first == node_countries[i - 1].first &&
        node_countries[i].second != node_countries[i - 1].second) {
      return ErrInvalidResponse;
    }
  }
  return {};
}

base::Result<std::vector<std::string>> Bootstrap::Countries(const base::Time& now) const {
  if (base::Error err = Validate(now)) return base::Fail(err);
  // The set drops repeats and gives the ascending order.
  std::set<std::string> codes;
  for (const Profile& p : profiles) {
    if (!p.country_code.empty()) codes.insert(p.country_code);
  }
  return std::vector<std::string>(codes.begin(), codes.end());
}

base::Result<Bootstrap> Client::Bootstrap(const base::Context& ctx,
                                          const base::Secret& device_token) const {
  // A malformed token is refused before the backoff is consulted or a request is sent.
  if (!validSecret(device_token)) return base::Fail(ErrInvalidCredentials);
  return readyBootstrap(ctx, device_token);
}

base::Result<Bootstrap> Client::readyBootstrap(const base::Context& ctx,
                                               const base::Secret& token) const {
  // The 30 s start here and run on through every wait and request below; they are not renewed for
  // each attempt.
  auto [budget, cancel] = base::WithTimeout(ctx, *clock_, kBootstrapBudget);
  base::ScopeGuard end_budget([&cancel] { cancel(); });

  for (int sent = 0; sent < kBootstrapRequests;) {
    if (base::Error err = budget.Err()) return base::Fail(err);
    // The wait comes before the first request too, because an earlier call may have left a
    // deadline for this token.
    if (base::Error err = waitBootstrap(budget, token)) return base::Fail(err);

    // The type is qualified because inside Client the plain name Bootstrap means the method.
    account::Bootstrap answer;
    Outcome got = request(budget, "GET", kBootstrapPath, token, {}, false, std::nullopt,
                          into(answer), {200});
    ++sent;
    if (got.err) {
      const APIError* refusal = base::As<APIError>(got.err);
      // Only a provisioning refusal is worth repeating. Any other error, including another 503,
      // ends the call at once.
      if (refusal == nullptr || !refusal->provisioning) return base::Fail(got.err);
      // Stored before the count is checked, so the refusal of the last request still holds back
      // the next call.
      backoff_->remember(token, refusal->retry_at);
      if (sent < kBootstrapRequests) continue;
      return base::Fail(got.err);
    }
    // The budget may have run out while the answer was on its way; such an answer is dropped, even
    // if it is complete.
    if (base::Error err = budget.Err()) return base::Fail(err);
    // The clock is read afresh, since the waits may have moved it well past the start of the call.
    // An invalid answer is not asked for again.
    if (base::Error err = answer.Validate(now())) return base::Fail(err);
    return answer;
  }
  return base::Fail(ErrInvalidResponse);  // not reached: the loop returns on every path
}

base::Error Client::waitBootstrap(const base::Context& ctx, const base::Secret& token) const {
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    const base::Time current = now();
    const base::Time at = backoff_->until(token, current);
    // A retry time equal to the deadline already counts as too late. With the budget ending at T +
    // 30 s, a time of T + 29 s is waited for, while T + 30 s returns at once.
    if (auto deadline = ctx.Deadline(); deadline && !at.IsZero() &&
                                        at >= base::Time::FromSystemClock(*deadline)) {
      // The announced time lies beyond the budget: tell the caller when to come back.
      APIError e;
      // No request stands behind this error. It is built in the form of the server's provisioning
      // refusal, so callers handle both alike.
      e.status = 503;
      e.provisioning = true;
      e.retry_at = at;
      return e.AsError();
    }
    // This covers the zero time, which means that no deadline is stored.
    if (at <= current) return {};
    // After the sleep the loop reads the deadline again, because another call with the same token
    // may have stored a later one meanwhile.
    if (base::Error err = clock_->Sleep(ctx, at.Since(current))) return err;
  }
}

}  // namespace quilo::account
