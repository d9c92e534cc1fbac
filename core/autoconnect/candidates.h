// The user's server choice and the servers recommended for it.
//
// Selection, Candidate and ProfileReference travel in the service's connection state, in control
// replies and in the desktop app. PrepareCandidates turns the account's recommendations into the
// ordered, validated candidate list that the reducer (reducer.h) works through. Everything here is
// pure: no state, no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::autoconnect {

inline const base::Error ErrInputInvalid =
    base::Error::New("automatic connection input is invalid");
inline const base::Error ErrProfileJoinInvalid =
    base::Error::New("automatic connection profile join is invalid");

// Selection modes. The mode is kept as text: a request may carry any string, and refusing it is
// the validity check's job, not the decoder's.
inline constexpr std::string_view kModeBest = "best";
inline constexpr std::string_view kModeCountry = "country";

struct Selection {
  std::string mode;
  std::string country_code;  // omitted in JSON when empty
  friend bool operator==(const Selection&, const Selection&) = default;
};

inline const json::Table<Selection>& JsonFields(json::Tag<Selection>) {
  static const json::Table<Selection> table{
      json::Field("mode", &Selection::mode, json::kOptional),
      json::Field("country_code", &Selection::country_code, json::kOmitEmpty),
  };
  return table;
}

struct Candidate {
  std::string profile_id;    // 1..255 bytes
  std::string node_id;       // UUID text, 36 bytes, hex digits of either case
  std::string country_code;  // two letters 'A'..'Z'
  std::string profile_kind;  // 1..64 bytes
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

inline const json::Table<Candidate>& JsonFields(json::Tag<Candidate>) {
  static const json::Table<Candidate> table{
      json::Field("profile_id", &Candidate::profile_id),
      json::Field("node_id", &Candidate::node_id),
      json::Field("country_code", &Candidate::country_code),
      json::Field("profile_kind", &Candidate::profile_kind),
  };
  return table;
}

// One server profile of the account's bootstrap.
struct ProfileReference {
  std::string profile_id;
  std::string node_id;
  std::string profile_kind;
  friend bool operator==(const ProfileReference&, const ProfileReference&) = default;
};

inline const json::Table<ProfileReference>& JsonFields(json::Tag<ProfileReference>) {
  static const json::Table<ProfileReference> table{
      json::Field("profile_id", &ProfileReference::profile_id),
      json::Field("node_id", &ProfileReference::node_id),
      json::Field("profile_kind", &ProfileReference::profile_kind),
  };
  return table;
}

struct PreparedCandidates {
  int schema_version = 1;
  std::vector<Candidate> candidates;
  bool last_success_promoted = false;
  int proven_count = 0;
  friend bool operator==(const PreparedCandidates&, const PreparedCandidates&) = default;
};

inline const json::Table<PreparedCandidates>& JsonFields(json::Tag<PreparedCandidates>) {
  static const json::Table<PreparedCandidates> table{
      json::Field("schema_version", &PreparedCandidates::schema_version),
      json::Field("candidates", &PreparedCandidates::candidates),
      json::Field("last_success_promoted", &PreparedCandidates::last_success_promoted),
      json::Field("proven_count", &PreparedCandidates::proven_count),
  };
  return table;
}

struct LastSuccess {
  std::string profile_id;
  int64_t config_revision = 0;
  std::string mode;
  std::string country_code;
  std::string succeeded_at;  // RFC 3339
};

struct ProvenLatency {
  std::string profile_id;
  uint64_t latency_milli = 0;  // at most 60000
};

// The input of PrepareCandidates; never serialised.
struct PrepareInput {
  int schema_version = 0;
  int64_t config_revision = 0;
  int64_t now_unix_milli = 0;
  Selection selection;
  std::vector<Candidate> candidates;  // in the server's order of recommendation
  std::vector<ProfileReference> profiles;
  std::optional<LastSuccess> last_success;
  std::vector<ProvenLatency> proven;
};

inline constexpr size_t kMaxCandidates = 6;
inline constexpr size_t kMaxProfiles = 500;
inline constexpr uint64_t kMaxLatencyMilli = 60000;

// Exactly two bytes, each 'A'..'Z'.
bool validCountryCode(std::string_view code);
// "best" with no country, or "country" with a valid country code.
bool validSelection(const Selection& selection);
// 36 bytes, '-' at 8, 13, 18 and 23, a hex digit of either case elsewhere.
bool validNodeID(std::string_view id);
bool validCandidate(const Candidate& candidate);
bool validProfileReference(const ProfileReference& reference);
// Kinds the product no longer offers; their candidates are dropped.
bool retiredProfileKind(std::string_view kind);

// Validates, joins and orders the recommendations. Errors: ErrInputInvalid, ErrProfileJoinInvalid.
base::Result<PreparedCandidates> PrepareCandidates(const PrepareInput& input);

}  // namespace quilo::autoconnect
