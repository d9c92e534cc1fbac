// Realistic device answers for the fake account API: the bootstrap with its server profiles, the
// recommendations, the capabilities and the connection leases.
//
// The fixtures are plain values a test changes before serving them: times, revisions, quota,
// candidates. ServeDevice scripts persistent answers for one origin; a test scripts refusals,
// Retry-After texts, delays and resets on top with Once (they are taken first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::fakeaccount {

inline constexpr char kBootstrapPath[] = "/api/mobile/v1/device/bootstrap";
inline constexpr char kRecommendationsPath[] = "/api/mobile/v1/device/recommendations";
inline constexpr char kConnectionsPath[] = "/api/mobile/v1/device/connections";
inline constexpr char kDeviceCapabilitiesPath[] = "/api/mobile/v1/capabilities";

struct FixtureProfile {
  std::string country_code;  // may be empty
  std::string id;
  std::string node_id;
  std::string kind;
  std::string protocol;
  std::string label;
  std::string payload;  // the share link
};

// One profile of each of the 17 supported kinds, with share links that parse and render, on
// nodes in NL, DE, US, JP and SE (several profiles share a node).
std::vector<FixtureProfile> FixtureProfiles();
// The fixture profile of a kind (the first one).
FixtureProfile FixtureProfileOfKind(std::string_view kind);

struct FixtureQuota {
  int64_t limit_bytes = 10'000'000'000;
  int64_t used_bytes = 0;
  base::Time rolls_at;
  std::optional<base::Time> exhausted_at;
  std::optional<base::Time> disconnect_at;
};

struct BootstrapFixture {
  int schema_version = 1;
  int64_t config_revision = 41;
  base::Time generated_at;
  base::Time expires_at;
  int64_t cache_max_age_seconds = 300;
  std::string entitlement_kind = "premium";
  bool unlimited = true;
  bool ad_free = true;
  std::optional<base::Time> entitlement_expires_at;
  std::optional<FixtureQuota> quota;
  std::vector<FixtureProfile> profiles;
  bool automatic_connection = true;

  // A premium device with every fixture profile, generated now and valid for an hour.
  static BootstrapFixture Premium(const base::Time& now);
  // A free device with a quota of which used bytes are spent.
  static BootstrapFixture Free(const base::Time& now, int64_t used_bytes);

  std::string Json() const;
};

struct FixtureCandidate {
  std::string profile_id;
  std::string node_id;
  std::string country_code;
  std::string profile_kind;
};

struct RecommendationsFixture {
  int schema_version = 1;
  int64_t config_revision = 41;
  base::Time generated_at;
  base::Time valid_until;
  std::string source = "request_ip";
  std::vector<FixtureCandidate> candidates;
  std::string origin_json;  // raw JSON of "origin"; empty: left out

  // Candidates for the named profiles of bootstrap, in that order (all of them, up to six, when
  // none are named), valid for ten minutes.
  static RecommendationsFixture For(const BootstrapFixture& bootstrap, const base::Time& now,
                                    const std::vector<std::string>& profile_ids = {});

  std::string Json() const;
};

struct LeaseFixture {
  std::string connection_id = "5f0c2a61-8d3e-4b7a-9c41-2e6f8a1d0b93";
  base::Time expires_at;
  int64_t credential_version = 3;
  int renew_after_seconds = 30;

  // A lease that expires 120 s after now.
  static LeaseFixture At(const base::Time& now);

  std::string Json() const;
};

// The capabilities of an origin that wins a probe race, with or without connection leases.
std::string DeviceCapabilitiesJson(bool connection_leases);

// 503 {"error":{"code":"DEVICE_PROVISIONING"}}, with a Retry-After header unless it is nullopt.
Answer ProvisioningAnswer(std::optional<std::string> retry_after);

// Persistent answers on origin ("" for every origin): the bootstrap (200), the recommendations
// (200), an acquired lease (POST, 200), its renewal (PUT, 200) and its close (DELETE, 202).
// The capabilities are left to the test, since they decide the origin race.
void ServeDevice(FakeAccount& fake, std::string_view origin, const BootstrapFixture& bootstrap,
                 const RecommendationsFixture& recommendations, const LeaseFixture& lease);

}  // namespace quilo::fakeaccount
