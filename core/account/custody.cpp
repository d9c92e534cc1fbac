/*
 * Maps the stored record of account flows to and from JSON and decides whether a decoded record
 * may be used. ReadQuickCustody decodes strictly under a size limit and then calls
 * QuickCustody::Valid, which checks the trusted origins, the main and reauth flows and finally the
 * cleanup list. Each flow checks itself and hands itself to its login request, whose rules depend
 * on the flow's stage, key and expiry. One failed check rejects the whole record, so a changed
 * key, flag or limit can make records already stored unreadable.
 */
#include "core/account/custody.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/url.h"
#include "core/account/checks.h"
#include "core/account/jsonfields.h"
#include "core/account/loginrequest.h"
#include "core/account/origins.h"

namespace quilo::account {
namespace {

using namespace std::chrono_literals;

// Custody records are ours: read strictly, so that every written key is required back.
constexpr json::Flags kKept = json::kRequired;
// For keys that are left out when their value is empty, so their absence must be accepted on
// reading.
constexpr json::Flags kOmit = json::kOmitEmpty;
// 1 << 20 is 1,048,576 bytes.
constexpr size_t kMaxCustodyBytes = 1 << 20;

template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 4> kKinds = {"email", "providers", "mutations",
                                                    "login_requests"};
constexpr std::array<std::string_view, 4> kPurposes = {"login", "link", "reauth", "mutation"};
// The stages known for any kind of flow. Login requests are narrowed further by
// LoginRequestCustody::Valid, and "pending" belongs to them alone.
constexpr std::array<std::string_view, 10> kStages = {
    "starting",   "pending",           "code",   "terms", "recovery", "proof", "password",
    "completing", "mutation_starting", "unknown"};

// Both ends are included: 5 and 3600 seconds pass, 4 and 3601 do not.
bool intervalOK(int64_t s) { return s >= 5 && s <= 3600; }
bool attemptsOK(int64_t n) { return n >= 0 && n <= 30; }

// t + d; a sum past the last representable time is no limit at all.
bool notAfter(const base::Time& t, const base::Time& base, base::Duration d) {
  // The limit itself still passes. With base 12:00:00 and d of 60 seconds, t may be 12:01:00 but
  // not 12:01:01.
  auto limit = base.Add(d);
  return !limit || !(*limit < t);
}

// Exactly "https://" + a host (with an optional port) and nothing else, scheme in lower case.
bool flowOrigin(std::string_view origin) {
  if (!origin.starts_with("https://")) return false;
  auto u = base::ParseHttpsUrl(origin);
  if (!u || u->has_userinfo || !u->path.empty() || u->has_query || u->has_fragment) return false;
  if (u->has_port && u->port.empty()) return false;
  // Rebuilding the origin from the parsed host and comparing it with the input catches any
  // spelling that the parser would have changed.
  return !u->hostname.empty() && "https://" + u->host == origin;
}

// Only login requests must match the trusted origins. Other kinds pass here and have just the form
// of their origin checked, by flowOrigin.
bool trustedFlowOrigin(const QuickPrivateFlow& f, const QuickCustody& c) {
  return f.kind != "login_requests" || TrustedAccountOrigin(f.origin, c.trusted_origins);
}

// The link check of a stored login request: the link is at the flow's origin and names the code.
bool validLoginCustodyLink(const LoginRequestCustody& l, const QuickPrivateFlow& flow) {
  // The flow's own origin is the only one offered to the parser, so a link to a different trusted
  // origin fails as well.
  auto code = ParseLoginVerificationURI(l.verification_uri, {flow.origin});
  return code && *code == l.user_code;
}

}  // namespace

const json::Table<LoginRequestCustody>& JsonFields(json::Tag<LoginRequestCustody>) {
  using L = LoginRequestCustody;
  // Built once on the first call and kept for the life of the program, so the returned reference
  // stays valid.
  static const json::Table<L> table{
      json::Field("browser_provider", &L::browser_provider, kOmit),
      json::Field("device_grant", &L::device_grant, kOmit),
      json::Field("user_code", &L::user_code, kOmit),
      json::Field("verification_uri", &L::verification_uri, kOmit),
      json::Field("target_kind", &L::target_kind, kKept),
      json::Field("contract", &L::contract, kKept),
      json::Field("interval_seconds", &L::interval_seconds, kKept),
      TimeField("next_poll_at", &L::next_poll_at, kKept),
      json::Field("attempts", &L::attempts, kOmit),
  };
  return table;
}

const json::Table<QuickPrivateFlow>& JsonFields(json::Tag<QuickPrivateFlow>) {
  using F = QuickPrivateFlow;
  // login_request may be missing as far as decoding goes; QuickPrivateFlow::Valid ties its
  // presence to the kind.
  static const json::Table<F> table{
      json::Field("login_request", &F::login_request, kOmit),
      json::Field("reservation", &F::reservation, kKept),
      json::Field("key", &F::key, kKept),
      json::Field("kind", &F::kind, kKept),
      json::Field("purpose", &F::purpose, kKept),
      json::Field("origin", &F::origin, kKept),
      json::Field("installation_id", &F::installation_id, kKept),
      json::Field("epoch", &F::epoch, kKept),
      json::Field("customer_id", &F::customer_id, kOmit),
      TimeField("expires_at", &F::expires_at, kKept),
      json::Field("stage", &F::stage, kKept),
      json::Field("terms_version", &F::terms_version, kOmit),
      TimeField("resend_at", &F::resend_at, kKept),
      json::Field("terms_accepted", &F::terms_accepted, kOmit),
      json::Field("recovery_confirmed", &F::recovery_confirmed, kOmit),
      json::Field("operation", &F::operation, kOmit),
      json::Field("grant", &F::grant, kOmit),
  };
  return table;
}

const json::Table<QuickCleanup>& JsonFields(json::Tag<QuickCleanup>) {
  static const json::Table<QuickCleanup> table{
      json::Field("flow", &QuickCleanup::flow, kKept),
      TimeField("deadline", &QuickCleanup::deadline, kKept),
      TimeField("next_at", &QuickCleanup::next_at, kKept),
      json::Field("attempts", &QuickCleanup::attempts, kKept),
  };
  return table;
}

const json::Table<QuickCustody>& JsonFields(json::Tag<QuickCustody>) {
  using C = QuickCustody;
  static const json::Table<C> table{
      json::Field("account_origin", &C::account_origin, kOmit),
      json::Field("trusted_origins", &C::trusted_origins, kOmit),
      json::Field("installation_id", &C::installation_id, kKept),
      json::Field("epoch", &C::epoch, kKept),
      json::Field("main", &C::main, kOmit),
      json::Field("reauth", &C::reauth, kOmit),
      json::Field("cleanup", &C::cleanup, kOmit),
  };
  return table;
}

// Needs the enclosing flow, because the stage, key and expiry decide which of these fields may be
// set.
bool LoginRequestCustody::Valid(const QuickPrivateFlow& flow) const {
  if (browser_provider != "" && browser_provider != "google" && browser_provider != "telegram") {
    return false;
  }
  if (flow.purpose != "login" || flow.operation || flow.grant) return false;
  if (target_kind != "desktop" || contract != 2 || !intervalOK(interval_seconds) ||
      !attemptsOK(attempts)) {
    return false;
  }
  // The next poll may lie at most 60 seconds beyond the flow's expiry.
  if (!notAfter(next_poll_at, flow.expires_at, 60s)) return false;
  // Without a flow id the request can only be starting or of unknown outcome, so a grant, code or
  // link would contradict the key.
  if (flow.key.flow_id.empty()) {
    return (flow.stage == "starting" || flow.stage == "unknown") && device_grant.empty() &&
           user_code.empty() && verification_uri.empty();
  }
  if (!validSecret(device_grant)) return false;
  // An unknown outcome may have neither code nor link, but if they are present the link must name
  // the code.
  if (flow.stage == "unknown") {
    return (user_code.empty() && verification_uri.empty()) || validLoginCustodyLink(*this, flow);
  }
  if (flow.stage == "pending" || flow.stage == "completing") {
    // An active request also needs a set poll time, which the limit check above does not ask for.
    return !next_poll_at.IsZero() && validLoginCustodyLink(*this, flow);
  }
  // Reached by "starting" once a flow id exists, and by the stages that login requests do not use.
  return false;
}

bool QuickPrivateFlow::Valid() const {
  if (!validID(reservation) || !validID(installation_id) ||
      (!customer_id.empty() && !validID(customer_id)) || expires_at.IsZero()) {
    return false;
  }
  // The kind and the login_request field must agree in both directions: neither may appear without
  // the other.
  if (kind == "login_requests") {
    if (!login_request || !login_request->Valid(*this)) return false;
  } else if (login_request) {
    return false;
  }
  if (!oneOf(kind, kKinds) || !oneOf(purpose, kPurposes) || !oneOf(stage, kStages)) return false;
  if (stage == "pending" && kind != "login_requests") return false;
  // The flow id may still be empty. The reservation, already checked as an id, takes its place in
  // a copy so that CompletionKey::Valid can run on the key; the stored key is untouched.
  CompletionKey k = key;
  if (k.flow_id.empty()) k.flow_id = reservation;
  if (!k.Valid()) return false;
  return flowOrigin(origin);
}

bool QuickCustody::Valid() const {
  // Comes first because the origin checks below rely on this list.
  if (!ValidTrustedOrigins(trusted_origins)) return false;
  if (!account_origin.empty() && !TrustedAccountOrigin(account_origin, trusted_origins)) {
    return false;
  }
  if (!validID(installation_id) || cleanup.size() > kMaxCustodyFlows) return false;
  for (const std::optional<QuickPrivateFlow>* f : {&main, &reauth}) {
    if (!*f) continue;
    const QuickPrivateFlow& flow = **f;
    // Live flows must carry the record's own installation id and epoch, unlike the cleanup flows
    // below.
    if (!trustedFlowOrigin(flow, *this) || !flow.Valid() ||
        flow.installation_id != installation_id || flow.epoch != epoch) {
      return false;
    }
  }
  // The limit covers all flows together: with main and reauth both set, cleanup may hold at most
  // kMaxCustodyFlows - 2 entries.
  if (cleanup.size() + (main ? 1 : 0) + (reauth ? 1 : 0) > kMaxCustodyFlows) return false;
  // Cleanup flows keep their own installation id and epoch: a flow disowned by an epoch change
  // stays here until it is cancelled or its deadline passes.
  for (const QuickCleanup& c : cleanup) {
    if (!trustedFlowOrigin(c.flow, *this) || !c.flow.Valid() || !attemptsOK(c.attempts)) {
      return false;
    }
    // The deadline lies from the flow's expiry up to 300 seconds after it, and the next attempt no
    // later than the deadline. For an expiry of 12:00:00, a deadline of 12:05:00 passes and
    // 12:05:01 does not.
    if (c.deadline < c.flow.expires_at || !notAfter(c.deadline, c.flow.expires_at, 300s) ||
        c.deadline < c.next_at) {
      return false;
    }
  }
  return true;
}

base::Result<QuickCustody> ReadQuickCustody(std::string_view bytes) {
  auto custody =
      json::DecodeStrict<QuickCustody>(bytes, kMaxCustodyBytes, {.error = ErrInvalidCustody});
  if (!custody) return base::Fail(custody.error());
  // Decoding proves only the shape of the record; the rules between its fields are checked here,
  // and a violation gives ErrInvalidCustody.
  if (!custody->Valid()) return base::Fail(ErrInvalidCustody);
  return custody;
}

}  // namespace quilo::account
