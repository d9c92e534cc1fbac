/*
 * Runs buildPlanAt from end to end: fixtures of the account service's answers are written to JSON,
 * decoded, joined into a plan, and the resulting documents are examined. Each test takes a fresh
 * fixture and spoils or changes one thing, so a rejection or a difference can be traced to that
 * change. Time is an argument of the builder, which lets expiries be compared as exact values.
 * Further tests cover the pieces the plan rests on: the kind derived from a parsed link, the
 * AmneziaWG check, the redacted printing and the startup key.
 */
#include "service/engine/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/json/json.h"
#include "service/amneziawg/profile.h"
#include "core/account/client.h"
#include "proxyengine/config/engine.h"
#include "service/engineconfig/config.h"
#include "service/link/link.h"
#include "testing/fakeaccount/device.h"

namespace quilo::engine {
namespace {

using fakeaccount::BootstrapFixture;
using fakeaccount::RecommendationsFixture;
using namespace std::chrono_literals;

// A fixed instant, so that the outcome never depends on the clock of the machine running the
// tests.
const base::Time kNow = *base::Time::FromUnix(1'780'000'000);

// Negative offsets are allowed: At(-1min) is a moment that has already passed for the builder.
base::Time At(base::Duration d) { return *kNow.Add(d); }

// Going through JSON puts the real decoder and its size limit in the path. ASSERT cannot be used
// in a function that returns a value, so a failed decode is recorded by EXPECT and an empty
// bootstrap is returned instead of dereferencing the error.
account::Bootstrap Decode(const BootstrapFixture& f) {
  auto b = json::DecodeLenient<account::Bootstrap>(f.Json(), account::kMaxAnswer);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : account::Bootstrap{};
}

// The overload for the second answer, with the same handling of failure, so a call can nest Decode
// for either fixture.
account::Recommendations Decode(const RecommendationsFixture& f) {
  auto r = json::DecodeLenient<account::Recommendations>(f.Json(), account::kMaxAnswer);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : account::Recommendations{};
}

// The one selection passed to buildPlanAt throughout, so differences between plans come from the
// answers, the known kinds or the platform.
const autoconnect::Selection kBest{"best", ""};

// The Shadowsocks key of the fixtures.
std::string psk16ForTest() { return base::Base64Encode(std::string(16, 'k')); }

// A plan for the named profiles of the bootstrap, on the given platform.
base::Result<std::vector<Document>> Plan(const BootstrapFixture& b,
                                         const std::vector<std::string>& ids,
                                         std::string_view platform = "windows") {
  // The recommendations are made from the same bootstrap and therefore agree with it. Tests that
  // need the two to disagree, or a shorter list of known kinds, call buildPlanAt themselves.
  return buildPlanAt(Decode(b), Decode(RecommendationsFixture::For(b, kNow, ids)), kBest,
                     account::KnownProfileKinds(), platform, kNow);
}

// Checks the member order of objects at every depth, including objects inside arrays. Scalars,
// empty arrays and empty objects count as sorted.
bool KeysSorted(const json::Value& v) {
  if (v.is_array()) {
    for (const json::Value& item : v.Items()) {
      if (!KeysSorted(item)) return false;
    }
  }
  // An array whose items have all passed also leaves here, since it is not an object.
  if (!v.is_object()) return true;
  for (size_t i = 0; i < v.Members().size(); ++i) {
    // The comparison is strict, so a repeated key fails as well as a misplaced one: a, a is
    // refused just like b, a.
    if (i > 0 && !(v.Members()[i - 1].key < v.Members()[i].key)) return false;
    if (!KeysSorted(v.Members()[i].value)) return false;
  }
  return true;
}

// Every kind the service declares becomes a runnable document from a realistic share link, with
// the companion and the guard endpoints its kind calls for.
TEST(BuildPlanTest, EveryKindBuildsOneCheckedDocument) {
  // What a kind should yield on Windows, the default platform of Plan. The protocols are IP
  // protocol numbers, 6 for TCP and 17 for UDP, in the order in which the endpoints are expected.
  struct Want {
    bool companion;
    std::vector<uint8_t> protocols;
  };
  const std::map<std::string, Want> wants = {
      {"vless-tcp-reality", {true, {6}}},   {"vless-tcp-tls", {false, {6}}},
      {"vless-xhttp-reality", {true, {6}}}, {"vless-xhttp-tls", {true, {6}}},
      {"vless-grpc-tls", {false, {6}}},     {"vless-websocket-tls", {false, {6}}},
      {"hysteria2-udp", {false, {17}}},     {"amneziawg-udp", {true, {17}}},
      {"trojan-tls", {false, {6}}},         {"shadowsocks-2022", {false, {6, 17}}},
      {"vmess-websocket-tls", {false, {6}}}, {"tuic-udp", {false, {17}}},
      {"naive-tcp", {false, {6}}},          {"shadowtls-tcp", {false, {6}}},
      {"anytls-tcp", {false, {6}}},         {"mieru-tcp", {true, {6}}},
      {"snell-tcp", {false, {6}}},
  };
  // A kind added to kProfileKinds without a row here fails at once. The lookup by wants.at further
  // down needs the row too, as it throws for a missing key.
  ASSERT_EQ(wants.size(), std::size(account::kProfileKinds));
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  // One plan per profile, so that a profile which cannot be built is not hidden by others that
  // can.
  for (const fakeaccount::FixtureProfile& p : b.profiles) {
    SCOPED_TRACE(p.kind);
    auto plan = Plan(b, {p.id});
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_EQ(plan->size(), 1u);
    const Document& d = plan->front();
    EXPECT_EQ(d.Candidate().profile_id, p.id);
    EXPECT_EQ(d.Candidate().profile_kind, p.kind);
    // The revision comes from the bootstrap fixture; the tests below use 40 as a stale one and 42
    // as a newer one.
    EXPECT_EQ(d.Revision(), 41);
    EXPECT_EQ(d.ExpiresAt(), b.expires_at);

    const Want& want = wants.at(p.kind);
    EXPECT_EQ(d.Companion().has_value(), want.companion);
    if (d.Companion()) {
      // The companion's server is handed on without its share link, which would carry the
      // credentials along as text.
      EXPECT_EQ(d.Companion()->link, "");
    }
    auto server = link::Parse(p.payload);
    ASSERT_TRUE(server);
    std::vector<trafficguard::Endpoint> endpoints;
    // The expectation is taken from the link itself. For shadowsocks-2022 it is the same address
    // and port twice, first with 6 and then with 17; comparing vectors makes that order count.
    for (uint8_t proto : want.protocols) endpoints.push_back({server->address, server->port, proto});
    EXPECT_EQ(d.TransportEndpoints(), endpoints);

    auto doc = json::Parse(d.Configuration(), kMaxDocumentBytes + 1);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(KeysSorted(*doc));
    ASSERT_NE(doc->Find("log"), nullptr);
    // Comparing the whole object as text also rules out any additional log setting.
    EXPECT_EQ(*json::Write(*doc->Find("log")), R"({"disabled":true})");
    // CheckConfig returns an error value, so false means that the engine's configuration check
    // accepted the document.
    EXPECT_FALSE(engineconfig::CheckConfig(d.Configuration())) << d.Configuration();
  }
  // Neither planning nor checking may leave an engine instance alive once the loop is over.
  EXPECT_EQ(config::LiveInstances(), 0u);
}

// The ids are deliberately not in alphabetical order: a builder that sorted them would return
// de-hy2 first and fail.
TEST(BuildPlanTest, DocumentsKeepTheRecommendedOrder) {
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  auto plan = Plan(b, {"us-trojan", "nl-tls", "de-hy2"});
  ASSERT_TRUE(plan) << plan.error().Text();
  std::vector<std::string> ids;
  for (const Document& d : *plan) ids.push_back(d.Candidate().profile_id);
  EXPECT_THAT(ids, ::testing::ElementsAre("us-trojan", "nl-tls", "de-hy2"));
}

// The entitlement and quota gates reject the whole plan; the earliest of the bootstrap expiry,
// the entitlement expiry and the quota's disconnect time is every document's expiry.
TEST(BuildPlanTest, GatesAndTheSingleExpiry) {
  // A change to the fixture and its outcome. The expiry is compared only for plans that are
  // accepted, so rejected cases leave it empty.
  struct Case {
    std::string name;
    std::function<void(BootstrapFixture&)> change;
    bool rejected;
    base::Time expiry;
  };
  // The expiry expected of both fixtures, one hour after kNow, unless a case sets an earlier
  // limit.
  const base::Time bootstrap_expiry = At(1h);
  // The limits are inclusive: used bytes equal to the limit, or a time equal to kNow, already
  // reject the plan, while one byte left still lets it through.
  const std::vector<Case> cases = {
      {"premium without expiries", [](BootstrapFixture&) {}, false, bootstrap_expiry},
      {"quota used == limit",
       [](BootstrapFixture& b) { b.quota->used_bytes = b.quota->limit_bytes; }, true, {}},
      {"quota one byte left",
       [](BootstrapFixture& b) { b.quota->used_bytes = b.quota->limit_bytes - 1; }, false,
       bootstrap_expiry},
      {"quota marked exhausted", [](BootstrapFixture& b) { b.quota->exhausted_at = At(-1min); },
       true, {}},
      {"disconnect time passed", [](BootstrapFixture& b) { b.quota->disconnect_at = kNow; }, true,
       {}},
      {"disconnect before expiry",
       [](BootstrapFixture& b) { b.quota->disconnect_at = At(20min); }, false, At(20min)},
      {"entitlement expired",
       [](BootstrapFixture& b) { b.entitlement_expires_at = kNow; }, true, {}},
      {"entitlement ends before expiry",
       [](BootstrapFixture& b) { b.entitlement_expires_at = At(30min); }, false, At(30min)},
      {"earliest of all",
       [](BootstrapFixture& b) {
         // With the bootstrap ending after 60 minutes, the entitlement after 30 and the quota
         // after 10, the documents must expire after 10.
         b.entitlement_expires_at = At(30min);
         b.quota->disconnect_at = At(10min);
       },
       false, At(10min)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name picks the fixture, so renaming a case can change what it tests. Cases that
    // write through b.quota need the free fixture, which has a quota to change.
    BootstrapFixture b = c.name.starts_with("premium") ? BootstrapFixture::Premium(kNow)
                                                       : BootstrapFixture::Free(kNow, 5);
    c.change(b);
    auto plan = Plan(b, {"nl-tls", "us-trojan"});
    if (c.rejected) {
      ASSERT_FALSE(plan);
      // There are no documents to look at after a rejection, hence the continue.
      EXPECT_EQ(plan.error(), ErrConfigurationRejected);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_EQ(plan->size(), 2u);
    // Both documents are checked, because the expiry belongs to the plan and not to a single
    // candidate.
    for (const Document& d : *plan) EXPECT_EQ(d.ExpiresAt(), c.expiry);
  }
}

// Node ids match without regard to letter case; profile ids and kinds match exactly.
TEST(BuildPlanTest, CandidatesJoinTheirProfiles) {
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  RecommendationsFixture upper_node = RecommendationsFixture::For(b, kNow, {"de-grpc"});
  // Only the recommendation is changed; the bootstrap keeps its own spelling of the node id, so
  // the join has to ignore case.
  for (char& ch : upper_node.candidates[0].node_id) ch = static_cast<char>(std::toupper(ch));
  auto plan = buildPlanAt(Decode(b), Decode(upper_node), kBest, account::KnownProfileKinds(),
                          "windows", kNow);
  ASSERT_TRUE(plan) << plan.error().Text();
  // The document keeps the node id as the recommendation spelled it.
  EXPECT_EQ(plan->front().Candidate().node_id, upper_node.candidates[0].node_id);

  RecommendationsFixture upper_id = RecommendationsFixture::For(b, kNow, {"de-grpc"});
  // The same change made to the profile id must break the join. As this is the only candidate,
  // nothing is left and the plan is rejected.
  upper_id.candidates[0].profile_id = "DE-GRPC";
  EXPECT_EQ(
      buildPlanAt(Decode(b), Decode(upper_id), kBest, account::KnownProfileKinds(), "windows", kNow)
          .error(),
      ErrConfigurationRejected);
}

// A share link that does not realise its declared profile is left out; the next candidate is
// tried, and a plan of nothing but such candidates is rejected.
TEST(BuildPlanTest, CandidatesThatCannotRunAreSkipped) {
  // A well-formed id, so that the VLESS links built from it fail for the reason in the case's name
  // and not for their user id.
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    std::string name;
    std::string kind;  // of the profile whose payload is replaced
    std::string payload;
  };
  // Several of these links are well formed but contradict the declared kind: the third has
  // type=grpc while its profile is declared as vless-tcp-tls. In the last one the keys are far
  // shorter than the 32 bytes of a WireGuard key.
  const std::vector<Case> cases = {
      {"unparsable link", "vless-tcp-tls", "vless://not a link"},
      {"protocol differs", "trojan-tls", "vless://" + uuid + "@t.example:443?security=tls"},
      {"kind differs", "vless-tcp-tls",
       "vless://" + uuid + "@v.example:443?type=grpc&serviceName=g&security=tls"},
      {"websocket with reality has no kind", "vless-websocket-tls",
       "vless://" + uuid + "@v.example:443?type=ws&path=/w&security=reality&sni=a.example&pbk=" +
           base::Base64Encode(std::string(32, '\x11'), base::Base64Alphabet::kUrl,
                              base::Base64Padding::kUnpadded)},
      {"insecure tls", "anytls-tcp", "anytls://pw@a.example:443?sni=a.example&insecure=1"},
      {"amneziawg keys invalid", "amneziawg-udp",
       "awg://priv@198.51.100.1:51820?publickey=peer&address=10.8.0.2&jc=4&jmin=40&jmax=70&"
       "s1=50&s2=100&h1=5&h2=6&h3=7&h4=8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapFixture b = BootstrapFixture::Premium(kNow);
    std::string broken_id;
    // Only the first profile of the kind gets the payload. It keeps its id, so the recommendation
    // still finds it and the failure comes from the link.
    for (auto& p : b.profiles) {
      if (p.kind == c.kind) {
        p.payload = c.payload;
        broken_id = p.id;
        break;
      }
    }
    // The broken candidate stands first, so de-hy2 is reached only if the builder carries on after
    // the failure.
    auto plan = Plan(b, {broken_id, "de-hy2"});
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ(plan->front().Candidate().profile_id, "de-hy2");

    auto alone = Plan(b, {broken_id});
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), ErrConfigurationRejected);
    // The payload holds credentials, so the error's text must not quote it.
    EXPECT_EQ(alone.error().Text().find(c.payload), std::string::npos);
  }
}

// Unlike a broken link, which costs one candidate, these conditions leave no plan at all:
// recommendations for another revision, automatic connection switched off, and no candidate of a
// known kind.
TEST(BuildPlanTest, PreparationFailuresRejectThePlan) {
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  RecommendationsFixture stale = RecommendationsFixture::For(b, kNow, {"nl-tls"});
  // The bootstrap is at revision 41, so recommendations made for 40 do not belong to it.
  stale.config_revision = 40;
  BootstrapFixture manual = b;
  manual.automatic_connection = false;
  EXPECT_EQ(
      buildPlanAt(Decode(b), Decode(stale), kBest, account::KnownProfileKinds(), "windows", kNow)
          .error(),
      ErrConfigurationRejected);
  EXPECT_EQ(Plan(manual, {"nl-tls"}).error(), ErrConfigurationRejected);
  // The list of known kinds is cut down to mieru-tcp, which the recommended profile is not.
  EXPECT_EQ(buildPlanAt(Decode(b), Decode(RecommendationsFixture::For(b, kNow, {"nl-tls"})),
                        kBest, {"mieru-tcp"}, "windows", kNow)
                .error(),
            ErrConfigurationRejected);
}

TEST(BuildPlanTest, WindowsRules) {
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  // VLESS over TCP with Reality runs through the companion on Windows only.
  auto windows = Plan(b, {"nl-reality"}, "windows");
  // The same answers for another platform, so any difference between the two plans is due to the
  // platform rule.
  auto other = Plan(b, {"nl-reality"}, "linux");
  ASSERT_TRUE(windows && other);
  EXPECT_TRUE(windows->front().Companion().has_value());
  EXPECT_FALSE(other->front().Companion().has_value());
  EXPECT_NE(windows->front().Configuration(), other->front().Configuration());

  // VMess over TLS with the automatic cipher gets AES-128-GCM on Windows; a chosen one stays.
  auto vmess = [&](std::string_view platform, std::string_view cipher) {
    // Works on a copy, so each call starts from the unchanged bootstrap and the calls do not
    // affect one another.
    BootstrapFixture v = b;
    for (auto& p : v.profiles) {
      if (p.kind != "vmess-websocket-tls") continue;
      // A VMess link is base64 over a JSON object; scy is the member that carries the cipher, here
      // the argument of the lambda.
      p.payload = "vmess://" + base::Base64Encode(
                                   R"({"add":"m.example","port":"443","id":")"
                                   "b831381d-6324-4d53-ad4f-8cda48b30811"
                                   R"(","aid":"0","scy":")" +
                                   std::string(cipher) +
                                   R"(","net":"ws","path":"/v","tls":"tls"})");
    }
    auto plan = Plan(v, {"us-vmess"}, platform);
    EXPECT_TRUE(plan) << plan.error().Text();
    // A failed plan has been recorded by the EXPECT above; the empty string merely avoids reading
    // a missing document.
    return plan ? plan->front().Configuration() : std::string();
  };
  EXPECT_THAT(vmess("windows", "auto"), ::testing::HasSubstr(R"("security":"aes-128-gcm")"));
  // Elsewhere the automatic cipher must not be replaced by this one.
  EXPECT_THAT(vmess("linux", "auto"), ::testing::Not(::testing::HasSubstr("aes-128-gcm")));
  EXPECT_THAT(vmess("windows", "chacha20-poly1305"),
              ::testing::HasSubstr(R"("security":"chacha20-poly1305")"));
}

// An empty kind means that the link parses but matches no declared kind. The builder relies on
// this to leave out servers the service never declares.
TEST(NormalizedKindTest, Derivations) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // Reality public keys are 32 bytes, which give 43 characters of unpadded URL-safe base64.
  const std::string pbk = base::Base64Encode(std::string(32, '\x11'), base::Base64Alphabet::kUrl,
                                             base::Base64Padding::kUnpadded);
  const std::string v = "vless://" + uuid + "@v.example:443?";
  // The cases sit close to valid ones: Reality has a kind with xhttp but none with ws or grpc,
  // mieru has one over TCP but not over UDP, and Shadowsocks only with a 2022 cipher.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {v + "type=ws&path=/w&security=reality&sni=a.example&pbk=" + pbk, ""},
      {v + "type=grpc&serviceName=g&security=reality&sni=a.example&pbk=" + pbk, ""},
      {v + "type=xhttp&path=/x&security=reality&sni=a.example&pbk=" + pbk,
       "vless-xhttp-reality"},
      {v + "type=httpupgrade&security=tls", ""},
      {v + "security=none", ""},
      {"naive+quic://u:p@n.example", ""},
      {"mierus://u:p@m.example?profile=default&port=8964&protocol=udp", ""},
      {"ss://" + base::Base64Encode("aes-256-gcm:pw") + "@s.example:8388", ""},
      {"socks5://p.example:1080", ""},
  };
  for (const auto& [text, kind] : cases) {
    auto s = link::Parse(text);
    // The link has to parse first; otherwise an empty kind could not be told from a parse failure.
    ASSERT_TRUE(s) << text << ": " << s.error().Text();
    EXPECT_EQ(normalizedKind(*s), kind) << text;
  }
  // The opposite direction: the kind derived from a fixture's link must equal the kind it
  // declares, which the plan tests above depend on.
  for (const fakeaccount::FixtureProfile& p : fakeaccount::FixtureProfiles()) {
    auto s = link::Parse(p.payload);
    ASSERT_TRUE(s) << p.kind << ": " << s.error().Text();
    EXPECT_EQ(normalizedKind(*s), p.kind);
  }
}

// The plan builder leaves out an AmneziaWG candidate that fails the companion's own checks.
TEST(AmneziaWGCompanionTest, KeysAndAddressesMustMakeACompleteConfiguration) {
  auto good = link::Parse(fakeaccount::FixtureProfileOfKind("amneziawg-udp").payload);
  ASSERT_TRUE(good);
  // The unchanged server passes, so each failure below is caused by the single change of its case.
  EXPECT_FALSE(amneziawg::Validate(*good));
  struct Case {
    std::string name;
    std::function<void(server::Server&)> change;
  };
  // Each change breaks one requirement: four base64 characters give only 3 bytes of key, 300 is no
  // IPv4 octet, and the header values h1 and h2 must differ.
  const std::vector<Case> cases = {
      {"not base64", [](server::Server& s) { s.wireguard->private_key = "priv"; }},
      {"short peer key", [](server::Server& s) { s.wireguard->peer_public_key = "QUJD"; }},
      {"bad address", [](server::Server& s) { s.wireguard->local_address = {"10.8.0.300/32"}; }},
      {"no address", [](server::Server& s) { s.wireguard->local_address.clear(); }},
      {"no parameters", [](server::Server& s) { s.amneziawg.reset(); }},
      {"repeated header", [](server::Server& s) { s.amneziawg->h2 = s.amneziawg->h1; }},
      {"other protocol", [](server::Server& s) { s.protocol = server::Protocol::kVLESS; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    server::Server s = *good;
    c.change(s);
    EXPECT_TRUE(amneziawg::Validate(s)) << c.name;
  }
}

// Documents hold credentials, so every route to text gives the same fixed string: the stream
// operator, both string methods and the test framework's printer.
TEST(DocumentTest, EveryPrintedFormIsRedacted) {
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  auto plan = Plan(b, {"us-ss", "se-awg"});
  ASSERT_TRUE(plan) << plan.error().Text();
  for (const Document& d : *plan) {
    std::ostringstream os;
    os << d;
    EXPECT_EQ(os.str(), "DesktopEngineDocument([redacted])");
    EXPECT_EQ(d.String(), "DesktopEngineDocument([redacted])");
    EXPECT_EQ(d.GoString(), "DesktopEngineDocument([redacted])");
    // GoogleTest dumps the raw bytes of a type it cannot print, so its own printer is checked
    // separately.
    EXPECT_EQ(::testing::PrintToString(d), "DesktopEngineDocument([redacted])");
  }
  // Printing the vector prints its elements, and the Shadowsocks key must not show up there
  // either.
  EXPECT_THAT(::testing::PrintToString(*plan),
              ::testing::Not(::testing::HasSubstr(psk16ForTest())));
}

TEST(DocumentTest, StartupKeyIgnoresExpiryAndRevision) {
  BootstrapFixture first = BootstrapFixture::Premium(kNow);
  BootstrapFixture second = first;
  second.expires_at = At(2h);
  second.config_revision = 42;
  // Made from the second bootstrap so that its revision is 42 as well; recommendations for 41
  // would be rejected as stale.
  RecommendationsFixture r2 = RecommendationsFixture::For(second, kNow, {"nl-reality", "de-ws"});
  auto a = Plan(first, {"nl-reality", "de-ws"});
  auto b =
      buildPlanAt(Decode(second), Decode(r2), kBest, account::KnownProfileKinds(), "windows", kNow);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 2u);
  ASSERT_EQ(b->size(), 2u);
  // Confirms that expiry and revision really differ; without that, equal keys would prove nothing.
  EXPECT_NE((*a)[0].ExpiresAt(), (*b)[0].ExpiresAt());
  EXPECT_NE((*a)[0].Revision(), (*b)[0].Revision());
  for (size_t i = 0; i < 2; ++i) {
    StartupKey ka = (*a)[i].StartupAttemptKey();
    // Checked before the comparison, because two keys that both failed might compare equal too.
    EXPECT_TRUE(ka.ok);
    EXPECT_EQ(ka, (*b)[i].StartupAttemptKey());
  }
  // The key must still tell one profile from another.
  EXPECT_NE((*a)[0].StartupAttemptKey(), (*a)[1].StartupAttemptKey());
}

}  // namespace
}  // namespace quilo::engine
