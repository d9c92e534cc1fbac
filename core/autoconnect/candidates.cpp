/*
 * Checks the recommended servers, joins each one still offered to its profile and puts them in the
 * order to try. The first invalid entry or failed join ends the whole preparation with an error. A
 * usable last success goes to the front and settles the order; otherwise measured latency decides.
 * Retired kinds are dropped, yet their ids still count when duplicates and measurements are
 * checked.
 */
#include "core/autoconnect/candidates.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/ascii.h"
#include "base/time.h"

namespace quilo::autoconnect {
namespace {

bool validProfileID(std::string_view id) { return !id.empty() && id.size() <= 255; }
bool validProfileKind(std::string_view kind) { return !kind.empty() && kind.size() <= 64; }

// A reference with the same profile id, the same node id ignoring letter case and the same kind
// byte for byte.
bool exactJoin(const Candidate& candidate,
               const std::map<std::string, const ProfileReference*, std::less<>>& references) {
  auto it = references.find(candidate.profile_id);
  if (it == references.end()) return false;
  const ProfileReference& ref = *it->second;
  // Only the node id is compared without case, as both sides may write its hex digits differently.
  return base::EqualAsciiFold(ref.node_id, candidate.node_id) &&
         ref.profile_kind == candidate.profile_kind;
}

// The profile id of the last success when it may go first, else empty.
std::string promotedProfileID(const PrepareInput& input,
                              const std::map<std::string, size_t, std::less<>>& kept) {
  // Failing a condition here is no error: the caller falls back to ordering by latency.
  if (!input.last_success) return {};
  const LastSuccess& last = *input.last_success;
  if (last.config_revision != input.config_revision) return {};
  if (last.mode != input.selection.mode) return {};
  if (!validCountryCode(last.country_code)) return {};
  base::Result<base::Time> at = base::ParseRFC3339(last.succeeded_at);
  if (!at || at->UnixMilli() > input.now_unix_milli) return {};
  // For "best" the last success may lie in any country; a country selection needs the same one.
  if (input.selection.mode != kModeBest && input.selection.country_code != last.country_code) {
    return {};
  }
  // A profile that is retired or no longer recommended is not in kept, so it cannot be promoted.
  if (!kept.contains(last.profile_id)) return {};
  return last.profile_id;
}

}  // namespace

bool validCountryCode(std::string_view code) {
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

bool validSelection(const Selection& s) {
  if (s.mode == kModeBest) return s.country_code.empty();
  if (s.mode == kModeCountry) return validCountryCode(s.country_code);
  return false;
}

bool validNodeID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The dash positions accept nothing but '-', and a dash anywhere else fails the hex test.
    if (dash ? id[i] != '-' : !base::IsAsciiHexDigit(id[i])) return false;
  }
  return true;
}

bool validCandidate(const Candidate& c) {
  return validProfileID(c.profile_id) && validNodeID(c.node_id) &&
         validCountryCode(c.country_code) && validProfileKind(c.profile_kind);
}

bool validProfileReference(const ProfileReference& r) {
  return validProfileID(r.profile_id) && validNodeID(r.node_id) && validProfileKind(r.profile_kind);
}

bool retiredProfileKind(std::string_view kind) {
  return kind == "openvpn-udp" || kind == "wireguard-udp";
}

base::Result<PreparedCandidates> PrepareCandidates(const PrepareInput& input) {
  if (input.schema_version != 1 || input.config_revision <= 0 || input.now_unix_milli <= 0 ||
      !validSelection(input.selection) || input.candidates.empty() ||
      input.candidates.size() > kMaxCandidates || input.profiles.empty() ||
      input.profiles.size() > kMaxProfiles) {
    return base::Fail(ErrInputInvalid);
  }

  // The map points into input.profiles, which outlives it.
  std::map<std::string, const ProfileReference*, std::less<>> references;
  for (const ProfileReference& ref : input.profiles) {
    if (!validProfileReference(ref) || !references.emplace(ref.profile_id, &ref).second) {
      return base::Fail(ErrInputInvalid);
    }
  }

  PreparedCandidates out;
  std::set<std::string, std::less<>> seen;  // every candidate's profile id, retired included
  std::map<std::string, size_t, std::less<>> kept;  // profile id -> position in out.candidates
  for (const Candidate& c : input.candidates) {
    // The id is recorded before the retired check, so a retired and a current candidate cannot
    // share one.
    if (!validCandidate(c) || !seen.insert(c.profile_id).second) return base::Fail(ErrInputInvalid);
    // Skipping here spares retired candidates both the country check and the join.
    if (retiredProfileKind(c.profile_kind)) continue;
    if (input.selection.mode == kModeCountry && c.country_code != input.selection.country_code) {
      return base::Fail(ErrInputInvalid);
    }
    if (!exactJoin(c, references)) return base::Fail(ErrProfileJoinInvalid);
    kept.emplace(c.profile_id, out.candidates.size());
    out.candidates.push_back(c);
  }

  // Indexed like out.candidates, with nullopt for a candidate without a measurement.
  std::vector<std::optional<uint64_t>> latency(out.candidates.size());
  std::set<std::string, std::less<>> proven_seen;
  for (const ProvenLatency& p : input.proven) {
    // Testing against seen rather than kept lets a measurement name a retired candidate; its value
    // is then ignored.
    if (!seen.contains(p.profile_id) || p.latency_milli > kMaxLatencyMilli ||
        !proven_seen.insert(p.profile_id).second) {
      return base::Fail(ErrInputInvalid);
    }
    if (auto it = kept.find(p.profile_id); it != kept.end()) latency[it->second] = p.latency_milli;
  }

  if (std::string promoted = promotedProfileID(input, kept); !promoted.empty()) {
    const size_t at = kept.at(promoted);
    // Moves the promoted candidate to the front and shifts those before it back by one: A, B, C
    // with at = 2 becomes C, A, B.
    std::rotate(out.candidates.begin(), out.candidates.begin() + static_cast<ptrdiff_t>(at),
                out.candidates.begin() + static_cast<ptrdiff_t>(at) + 1);
    out.last_success_promoted = true;
    // Returning here leaves proven_count at 0, since latency played no part in the order.
    return out;
  }

  // Measured before unmeasured, lower latency first; ties keep the server's order.
  std::vector<size_t> order(out.candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted, not candidates, so that latency stays aligned. With A 300, B unmeasured
  // and C 120 the result is C, A, B. Two unmeasured entries compare as equal, which the sort's
  // ordering rule requires.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (latency[a].has_value() != latency[b].has_value()) return latency[a].has_value();
    return latency[a].has_value() && *latency[a] < *latency[b];
  });
  std::vector<Candidate> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) {
    sorted.push_back(std::move(out.candidates[i]));
    if (latency[i]) ++out.proven_count;
  }
  out.candidates = std::move(sorted);
  return out;
}

}  // namespace quilo::autoconnect
