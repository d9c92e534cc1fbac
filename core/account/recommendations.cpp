/*
 * Requests recommended candidates for a selection and turns the answer into a candidate list that
 * agrees with the bootstrap. Client::Recommendations refuses bad inputs before sending, posts the
 * bootstrap's revision with the selection, then passes the decoded answer to Prepare. Prepare
 * rejects the whole answer on a single inconsistent candidate and only afterwards drops kinds the
 * caller does not support. The map location takes a separate path through ValidatedOrigin, where a
 * bad value gives nullopt and leaves the candidates usable.
 */
#include "core/account/recommendations.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/jsonfields.h"

namespace quilo::account {
namespace {

constexpr std::string_view kRecommendationsPath = "/api/mobile/v1/device/recommendations";
// Allowance for a server clock that runs ahead: generated_at may lie up to 60 seconds after now.
// valid_until gets no such allowance.
constexpr std::chrono::seconds kClockSkew{60};

bool knownKind(std::string_view kind) { return !ProfileKindProtocol(kind).empty(); }

// The bounds are inclusive, so the poles and the 180th meridian pass.
bool validMapOrigin(const MapOrigin& o) {
  return autoconnect::validCountryCode(o.country_code) && o.latitude >= -90 &&
         o.latitude <= 90 && o.longitude >= -180 && o.longitude <= 180 &&
         (o.accuracy == "coarse_ip" || o.accuracy == "country");
}

// When the sum cannot be represented, t itself is returned, which makes the skew check stricter
// instead of failing.
base::Time plus(const base::Time& t, base::Duration d) {
  auto r = t.Add(d);
  return r ? *r : t;
}

// The body of the recommendations request.
struct RecommendationsRequest {
  int64_t config_revision = 0;
  autoconnect::Selection selection;
};
const json::Table<RecommendationsRequest>& JsonFields(json::Tag<RecommendationsRequest>) {
  static const json::Table<RecommendationsRequest> table{
      json::Field("config_revision", &RecommendationsRequest::config_revision),
      json::Field("selection", &RecommendationsRequest::selection),
  };
  return table;
}

}  // namespace

const json::Table<MapOrigin>& JsonFields(json::Tag<MapOrigin>) {
  static const json::Table<MapOrigin> table{
      json::Field("country_code", &MapOrigin::country_code, kAnswer),
      json::Field("latitude", &MapOrigin::latitude, kAnswer),
      json::Field("longitude", &MapOrigin::longitude, kAnswer),
      json::Field("accuracy", &MapOrigin::accuracy, kAnswer),
  };
  return table;
}

// origin is kept as a raw value, so a location of the wrong shape does not make the whole answer
// undecodable; ValidatedOrigin decodes it later.
const json::Table<Recommendations>& JsonFields(json::Tag<Recommendations>) {
  static const json::Table<Recommendations> table{
      json::Field("schema_version", &Recommendations::schema_version, kAnswer),
      json::Field("config_revision", &Recommendations::config_revision, kAnswer),
      TimeField("generated_at", &Recommendations::generated_at),
      TimeField("valid_until", &Recommendations::valid_until),
      json::Field("source", &Recommendations::source, kAnswer),
      json::Field("candidates", &Recommendations::candidates, kAnswer),
      json::Field("origin", &Recommendations::origin, kAnswer | json::kOmitEmpty),
  };
  return table;
}

base::Result<autoconnect::PreparedCandidates> Recommendations::Prepare(
    const Bootstrap& bootstrap, const autoconnect::Selection& selection,
    const std::vector<std::string>& supported_kinds, const base::Time& now) const {
  if (!bootstrap.features.automatic_connection) {
    return base::Fail(ErrAutomaticConnectionUnavailable);
  }
  // Validate returns an error, so a true value here means the bootstrap is unusable at now. A
  // valid_until equal to now or to generated_at is already too old.
  if (bootstrap.Validate(now) || !autoconnect::validSelection(selection) || schema_version != 1 ||
      config_revision != bootstrap.config_revision || generated_at.IsZero() ||
      generated_at > plus(now, kClockSkew) || valid_until <= now || valid_until <= generated_at ||
      (source != "request_ip" && source != "client_hint" && source != "unknown")) {
    return base::Fail(ErrInvalidResponse);
  }

  autoconnect::PrepareInput input;
  input.schema_version = 1;
  input.config_revision = bootstrap.config_revision;
  input.now_unix_milli = now.UnixMilli();
  input.selection = selection;
  input.candidates = candidates;
  input.profiles.reserve(bootstrap.profiles.size());
  for (const Profile& p : bootstrap.profiles) input.profiles.push_back({p.id, p.node_id, p.kind});

  // These checks run before PrepareCandidates to settle which error is reported. A candidate whose
  // profile is absent passes the country check and is left for the join below, while a kind
  // unknown to this client is an invalid response and not a reason to fetch the bootstrap again.
  for (const autoconnect::Candidate& c : candidates) {
    // Profile ids are unique in a valid bootstrap: the first with the candidate's id is its own.
    auto it = std::find_if(bootstrap.profiles.begin(), bootstrap.profiles.end(),
                           [&c](const Profile& p) { return p.id == c.profile_id; });
    if (it != bootstrap.profiles.end() && !it->country_code.empty() &&
        it->country_code != c.country_code) {
      return base::Fail(ErrInvalidResponse);
    }
    if (!knownKind(c.profile_kind)) return base::Fail(ErrInvalidResponse);
  }

  auto prepared = autoconnect::PrepareCandidates(input);
  if (!prepared) {
    // A failed join means the answer and the bootstrap describe different profiles, which a newer
    // bootstrap can resolve, so it gets its own error.
    if (base::Is(prepared.error(), autoconnect::ErrProfileJoinInvalid)) {
      return base::Fail(ErrRecommendationsNeedBootstrap);
    }
    return base::Fail(ErrInvalidResponse);
  }

  // An unknown kind from the caller is an error; otherwise it would silently match no candidate.
  if (!std::all_of(supported_kinds.begin(), supported_kinds.end(),
                   [](const std::string& k) { return knownKind(k); })) {
    return base::Fail(ErrInvalidResponse);
  }
  // Filtering comes after validation, so a bad candidate spoils the answer even if its kind would
  // have been dropped. The remaining order is unchanged.
  std::erase_if(prepared->candidates, [&supported_kinds](const autoconnect::Candidate& c) {
    return std::find(supported_kinds.begin(), supported_kinds.end(), c.profile_kind) ==
           supported_kinds.end();
  });
  if (prepared->candidates.empty()) return base::Fail(ErrNoSupportedCandidate);
  return prepared;
}

std::optional<MapOrigin> Recommendations::ValidatedOrigin(bool map_origin) const {
  if (!map_origin || origin.is_null() || source != "request_ip") return std::nullopt;
  // Lenient mode tolerates members that MapOrigin does not have.
  auto decoded = json::FromValue<MapOrigin>(origin, json::Mode::kLenient);
  if (!decoded || !validMapOrigin(*decoded)) return std::nullopt;
  return *decoded;
}

base::Result<RecommendedCandidates> Client::Recommendations(
    const base::Context& ctx, const base::Secret& device_token,
    const account::Bootstrap& bootstrap, const autoconnect::Selection& selection,
    const std::vector<std::string>& supported_kinds, bool map_origin) const {
  if (!validSecret(device_token)) return base::Fail(ErrInvalidCredentials);
  if (!bootstrap.features.automatic_connection) {
    return base::Fail(ErrAutomaticConnectionUnavailable);
  }
  if (bootstrap.Validate(now()) || !autoconnect::validSelection(selection)) {
    return base::Fail(ErrInvalidResponse);
  }
  auto body = json::Encode(RecommendationsRequest{bootstrap.config_revision, selection});
  if (!body) return base::Fail(ErrInvalidResponse);

  RecommendedCandidates out;
  Outcome got = request(ctx, "POST", kRecommendationsPath, device_token, {}, map_origin, *body,
                        into(out.recommendations), {200});
  if (got.err) return base::Fail(got.err);
  // The clock is read again here, so a bootstrap or an answer that expired during the request is
  // refused.
  auto prepared = out.recommendations.Prepare(bootstrap, selection, supported_kinds, now());
  if (!prepared) return base::Fail(prepared.error());
  out.prepared = std::move(*prepared);
  return out;
}

}  // namespace quilo::account
