/*
 * Tests the validity checks and PrepareCandidates. Small helpers build an input that passes, and
 * each case then changes one thing and looks at the error or the resulting order. Because the
 * helpers derive the profiles from the candidates, a candidate added afterwards has no matching
 * profile unless the test supplies one, and several cases rely on that.
 */
#include "core/autoconnect/candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilo::autoconnect {
namespace {

// Pads n with zeros to the twelve digits of the last group: node(11) ends in 000000000011. An int
// has at most eleven characters as text, so the subtraction cannot wrap.
std::string node(int n) {
  std::string tail = std::to_string(n);
  return "6f1c2a9e-5b7d-4c3e-9a10-" + std::string(12 - tail.size(), '0') + tail;
}

Candidate cand(const std::string& id, int n, const std::string& country = "DE",
               const std::string& kind = "vless-tcp-reality") {
  return Candidate{id, node(n), country, kind};
}

ProfileReference ref(const Candidate& c) {
  return ProfileReference{c.profile_id, c.node_id, c.profile_kind};
}

// Builds a passing input with one matching profile per candidate. Revision 7 and this clock value
// are what the last-success cases are measured against.
PrepareInput input(std::vector<Candidate> cands, Selection sel = {"best", ""}) {
  PrepareInput in;
  in.schema_version = 1;
  in.config_revision = 7;
  in.now_unix_milli = 1735689600000;  // 2025-01-01T00:00:00Z
  in.selection = std::move(sel);
  // The profiles are copied out before cands is moved from below.
  for (const Candidate& c : cands) in.profiles.push_back(ref(c));
  in.candidates = std::move(cands);
  return in;
}

std::vector<std::string> ids(const PreparedCandidates& p) {
  std::vector<std::string> out;
  for (const Candidate& c : p.candidates) out.push_back(c.profile_id);
  return out;
}

// Modes match by exact case, and a country given with "best" is refused rather than ignored.
TEST(Selection, Validity) {
  struct {
    Selection s;
    bool valid;
  } cases[] = {
      {{"best", ""}, true},       {{"best", "DE"}, false},     {{"country", "DE"}, true},
      {{"country", "de"}, false}, {{"country", "DEU"}, false}, {{"country", ""}, false},
      {{"", ""}, false},          {{"Best", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validSelection(c.s), c.valid) << c.s.mode << " " << c.s.country_code;
  }
}

TEST(Candidate, Validity) {
  Candidate ok = cand("p1", 1);
  EXPECT_TRUE(validCandidate(ok));
  Candidate upper = ok;
  upper.node_id = "6F1C2A9E-5B7D-4C3E-9A10-00000000000A";
  EXPECT_TRUE(validCandidate(upper));

  // Applies one change to a fresh copy of the valid candidate, so a failure comes from that change
  // alone.
  auto broken = [&](auto change) {
    Candidate c = ok;
    change(c);
    return validCandidate(c);
  };
  EXPECT_FALSE(broken([](Candidate& c) { c.profile_id = ""; }));
  EXPECT_FALSE(broken([](Candidate& c) { c.profile_id = std::string(256, 'x'); }));
  EXPECT_TRUE(broken([](Candidate& c) { c.profile_id = std::string(255, 'x'); }));
  // Still 36 bytes long, so it is the missing dash at position 8 that fails, not the length.
  EXPECT_FALSE(broken([](Candidate& c) { c.node_id = "6f1c2a9e5b7d-4c3e-9a10-0000000000001"; }));
  EXPECT_FALSE(broken([](Candidate& c) { c.node_id = "6f1c2a9e-5b7d-4c3e-9a10-00000000000g"; }));
  // The braces make it 38 bytes, which the length check refuses.
  EXPECT_FALSE(broken([](Candidate& c) { c.node_id = "{6f1c2a9e-5b7d-4c3e-9a10-000000000001}"; }));
  EXPECT_FALSE(broken([](Candidate& c) { c.country_code = "de"; }));
  EXPECT_FALSE(broken([](Candidate& c) { c.profile_kind = std::string(65, 'k'); }));
  EXPECT_FALSE(broken([](Candidate& c) { c.profile_kind = ""; }));
}

TEST(PrepareCandidates, InputBounds) {
  // Compares the error itself, as a failed join is reported differently from an invalid input.
  auto fails = [](PrepareInput in, const base::Error& want) {
    auto r = PrepareCandidates(in);
    return !r && r.error() == want;
  };
  const std::vector<Candidate> two = {cand("a", 1), cand("b", 2)};
  EXPECT_TRUE(PrepareCandidates(input(two)).has_value());

  PrepareInput in = input(two);
  in.schema_version = 2;
  EXPECT_TRUE(fails(in, ErrInputInvalid));
  in = input(two);
  in.config_revision = 0;
  EXPECT_TRUE(fails(in, ErrInputInvalid));
  in = input(two);
  in.now_unix_milli = 0;
  EXPECT_TRUE(fails(in, ErrInputInvalid));
  EXPECT_TRUE(fails(input(two, {"best", "DE"}), ErrInputInvalid));
  EXPECT_TRUE(fails(input({}), ErrInputInvalid));

  std::vector<Candidate> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(cand("p" + std::to_string(i), i));
  EXPECT_TRUE(fails(input(seven), ErrInputInvalid));
  // Six candidates are left, exactly the maximum.
  seven.pop_back();
  EXPECT_TRUE(PrepareCandidates(input(seven)).has_value());

  in = input(two);
  // Fills the list from 2 to 501 profiles with the ids x2 to x500. They all share one node id,
  // which is allowed because only profile ids must be unique.
  while (in.profiles.size() < 501)
    in.profiles.push_back(ref(cand("x" + std::to_string(in.profiles.size()), 100)));
  EXPECT_TRUE(fails(in, ErrInputInvalid));
  in.profiles.pop_back();
  EXPECT_TRUE(PrepareCandidates(in).has_value());

  in = input(two);
  in.profiles.push_back(in.profiles[0]);  // a profile id twice
  EXPECT_TRUE(fails(in, ErrInputInvalid));
  in = input(two);
  in.profiles[1].node_id = "not-a-uuid";
  EXPECT_TRUE(fails(in, ErrInputInvalid));
  in = input({cand("a", 1), cand("a", 2)});
  // The helper copies the repeated id into the profiles too, so the profile loop already refuses
  // this input.
  EXPECT_TRUE(fails(in, ErrInputInvalid));
}

TEST(PrepareCandidates, JoinsAgainstProfiles) {
  PrepareInput in = input({cand("a", 10)});
  in.candidates[0].node_id = "6F1C2A9E-5B7D-4C3E-9A10-000000000010";  // upper-case joins
  auto r = PrepareCandidates(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->candidates[0].node_id, in.candidates[0].node_id);  // the candidate is kept as given

  in = input({cand("a", 10)});
  // This change and the two after it each break one part of the join. Every entry stays valid by
  // itself, so the error is the join's and not the input's.
  in.profiles[0].profile_kind = "vless-tcp-tls";
  EXPECT_TRUE(PrepareCandidates(in).error() == ErrProfileJoinInvalid);
  in = input({cand("a", 10)});
  in.profiles[0].node_id = node(11);
  EXPECT_TRUE(PrepareCandidates(in).error() == ErrProfileJoinInvalid);
  in = input({cand("a", 10)});
  in.profiles[0].profile_id = "b";
  EXPECT_TRUE(PrepareCandidates(in).error() == ErrProfileJoinInvalid);
}

TEST(PrepareCandidates, RetiredKindsAndCountry) {
  // A retired candidate is dropped but its profile id still counts as taken.
  PrepareInput in = input({cand("a", 1, "DE", "wireguard-udp"), cand("b", 2)});
  auto r = PrepareCandidates(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), std::vector<std::string>{"b"});
  in.candidates.push_back(cand("a", 3));
  // The new "a" has another node id than its profile, so a join would fail too; the input error
  // shows that the duplicate check runs first.
  EXPECT_TRUE(PrepareCandidates(in).error() == ErrInputInvalid);

  // Every candidate retired: an empty result, no error.
  r = PrepareCandidates(input({cand("a", 1, "DE", "openvpn-udp")}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->candidates.empty());

  // Country selection: a candidate elsewhere fails everything, unless it is retired anyway.
  EXPECT_TRUE(PrepareCandidates(input({cand("a", 1, "NL"), cand("b", 2, "DE")}, {"country", "NL"}))
                  .error() == ErrInputInvalid);
  r = PrepareCandidates(
      input({cand("a", 1, "NL"), cand("b", 2, "DE", "wireguard-udp")}, {"country", "NL"}));
  // The German candidate is skipped as retired before its country is compared.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), std::vector<std::string>{"a"});
}

TEST(PrepareCandidates, OrdersByProvenLatency) {
  PrepareInput in = input({cand("A", 1), cand("B", 2), cand("C", 3)});
  in.proven = {{"A", 300}, {"C", 120}};
  auto r = PrepareCandidates(in);
  ASSERT_TRUE(r.has_value());
  // C at 120 ms comes before A at 300 ms, and B follows as unmeasured.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(r->proven_count, 2);
  EXPECT_FALSE(r->last_success_promoted);
  EXPECT_EQ(r->schema_version, 1);

  // Equal latencies keep the server's order.
  in.proven = {{"C", 50}, {"B", 50}};
  // The measurements name C first, yet B leads: ties follow the candidates' order, not that of the
  // measurements.
  EXPECT_EQ(ids(*PrepareCandidates(in)), (std::vector<std::string>{"B", "C", "A"}));

  // Without measurements the server's order stands.
  in.proven.clear();
  EXPECT_EQ(ids(*PrepareCandidates(in)), (std::vector<std::string>{"A", "B", "C"}));

  // A retired candidate may be named; it records nothing.
  in.candidates.push_back(cand("R", 4, "DE", "wireguard-udp"));
  in.proven = {{"R", 10}};
  // R has no profile in this input, and passes because retired candidates are dropped before the
  // join.
  r = PrepareCandidates(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->proven_count, 0);

  // One millisecond over the limit, an id that is no candidate, and an id measured twice.
  for (auto bad : {std::vector<ProvenLatency>{{"A", 60001}}, std::vector<ProvenLatency>{{"X", 10}},
                   std::vector<ProvenLatency>{{"A", 10}, {"A", 20}}}) {
    in.proven = bad;
    EXPECT_TRUE(PrepareCandidates(in).error() == ErrInputInvalid);
  }
  in.proven = {{"A", 60000}};
  EXPECT_TRUE(PrepareCandidates(in).has_value());
}

TEST(PrepareCandidates, PromotesLastSuccess) {
  PrepareInput base_in = input({cand("A", 1), cand("B", 2), cand("C", 3)});
  base_in.proven = {{"A", 10}, {"B", 20}};
  // Matches the input's revision and mode, and lies one millisecond before its clock.
  LastSuccess ok{"C", 7, "best", "DE", "2024-12-31T23:59:59.999Z"};

  PrepareInput in = base_in;
  in.last_success = ok;
  auto r = PrepareCandidates(in);
  ASSERT_TRUE(r.has_value());
  // C goes first although it alone is unmeasured; A and B keep the server's order behind it.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_TRUE(r->last_success_promoted);
  // Two measurements were given, but a promotion returns before they are counted.
  EXPECT_EQ(r->proven_count, 0);

  // Exactly now is still fine; one millisecond later is not.
  in.last_success->succeeded_at = "2025-01-01T00:00:00Z";
  EXPECT_TRUE(PrepareCandidates(in)->last_success_promoted);
  // The offset makes this 00:00:00.001 UTC, one millisecond after the input's clock.
  in.last_success->succeeded_at = "2025-01-01T01:00:00.001+01:00";
  r = PrepareCandidates(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->last_success_promoted);
  // Without the promotion latency decides again: A at 10, B at 20, then C.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"A", "B", "C"}));

  // Each condition of the promotion on its own.
  struct {
    const char* name;
    // A plain function pointer is enough, since none of these lambdas captures anything.
    void (*change)(PrepareInput&);
  } refusals[] = {
      {"other revision", [](PrepareInput& i) { i.last_success->config_revision = 6; }},
      {"other mode", [](PrepareInput& i) { i.last_success->mode = "country"; }},
      {"bad country", [](PrepareInput& i) { i.last_success->country_code = "de"; }},
      {"unparsable time", [](PrepareInput& i) { i.last_success->succeeded_at = "yesterday"; }},
      {"unknown profile", [](PrepareInput& i) { i.last_success->profile_id = "Z"; }},
      {"retired profile",
       [](PrepareInput& i) {
         // R is added without a profile; being retired, it is seen but not kept, so it cannot be
         // promoted.
         i.candidates.push_back(cand("R", 9, "DE", "openvpn-udp"));
         i.last_success->profile_id = "R";
       }},
  };
  for (const auto& c : refusals) {
    // Each case starts from new copies, so changes do not add up.
    PrepareInput i = base_in;
    i.last_success = ok;
    c.change(i);
    auto got = PrepareCandidates(i);
    // A refused promotion must still give a usable list, not an error.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_FALSE(got->last_success_promoted) << c.name;
  }

  // Country selections promote only a success in the same country.
  PrepareInput country = input({cand("A", 1, "NL"), cand("B", 2, "NL")}, {"country", "NL"});
  country.last_success = LastSuccess{"B", 7, "country", "DE", "2024-01-01T00:00:00Z"};
  // B is now a candidate in NL, but the country stored with the success is what counts.
  EXPECT_FALSE(PrepareCandidates(country)->last_success_promoted);
  country.last_success->country_code = "NL";
  EXPECT_EQ(ids(*PrepareCandidates(country)), (std::vector<std::string>{"B", "A"}));
}

}  // namespace
}  // namespace quilo::autoconnect
