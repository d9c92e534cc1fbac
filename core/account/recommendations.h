// The account API's recommended candidates for a selection, checked against the bootstrap they
// were asked for and turned into the ordered candidate list the runtime can start; and the coarse
// map location of the user that the answer may carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "core/account/bootstrap.h"
#include "core/autoconnect/candidates.h"

namespace quilo::account {

// The coarse location of the user as the API saw it.
struct MapOrigin {
  std::string country_code;
  int latitude = 0;
  int longitude = 0;
  std::string accuracy;  // "coarse_ip" or "country"
  friend bool operator==(const MapOrigin&, const MapOrigin&) = default;
};
const json::Table<MapOrigin>& JsonFields(json::Tag<MapOrigin>);

struct Recommendations {
  int schema_version = 0;
  int64_t config_revision = 0;
  base::Time generated_at;
  base::Time valid_until;
  std::string source;  // "request_ip", "client_hint" or "unknown"
  std::vector<autoconnect::Candidate> candidates;
  json::Value origin;  // raw; null when absent

  // Checks the answer against bootstrap and selection at now and keeps the candidates of the
  // supported kinds, in the answer's order. Pure. Errors: ErrAutomaticConnectionUnavailable,
  // ErrInvalidResponse, ErrRecommendationsNeedBootstrap (a candidate the bootstrap does not
  // have), ErrNoSupportedCandidate.
  base::Result<autoconnect::PreparedCandidates> Prepare(
      const Bootstrap& bootstrap, const autoconnect::Selection& selection,
      const std::vector<std::string>& supported_kinds, const base::Time& now) const;

  // The user's location, only when it was asked for, came from the request's address and is
  // valid; nullopt otherwise (which is not an error).
  std::optional<MapOrigin> ValidatedOrigin(bool map_origin) const;
};
const json::Table<Recommendations>& JsonFields(json::Tag<Recommendations>);

// What Client::Recommendations returns: the answer and its prepared candidates.
struct RecommendedCandidates {
  Recommendations recommendations;
  autoconnect::PreparedCandidates prepared;
};

}  // namespace quilo::account
