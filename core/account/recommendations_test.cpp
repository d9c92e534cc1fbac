/*
 * Tests the handling of recommendations at two levels. The Prepare and ValidatedOrigin tests build
 * bootstrap and answer fixtures, decode them through the real JSON tables and call the methods
 * directly at a fixed time. The client tests send requests to a fake account server and check what
 * was sent, what is refused before sending and how bad answers surface. Both levels start from a
 * matching pair of fixtures and then break one thing, so the expected error can be traced to that
 * change.
 */
#include "core/account/recommendations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/account/client.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/device.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::BootstrapFixture;
using fakeaccount::kRecommendationsPath;
using fakeaccount::RecommendationsFixture;
using namespace std::chrono_literals;

// A fixed instant keeps the validity and skew limits exact, whatever the machine's clock says.
const base::Time kNow = *base::Time::FromUnix(1'780'000'000);
base::Time Plus(const base::Time& t, base::Duration d) { return *t.Add(d); }

// A fixture that does not decode marks the test as failed but still returns a default T, so the
// caller can go on without dereferencing an empty result.
template <class T, class F>
T Decode(const F& fixture) {
  auto v = json::DecodeLenient<T>(fixture.Json(), kMaxAnswer);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : T{};
}

// Mode "best" goes with an empty country code; a selection of "best" with a country is refused, as
// a client test below shows.
const autoconnect::Selection kBest{"best", ""};

std::vector<std::string> ProfileIDs(const autoconnect::PreparedCandidates& p) {
  std::vector<std::string> out;
  for (const auto& c : p.candidates) out.push_back(c.profile_id);
  return out;
}

// Each case alters one aspect of a valid set of inputs and names the error Prepare must give. The
// pairs around a limit matter most: 59 s ahead passes and 61 s fails, which brackets the 60 s skew
// allowance.
TEST(PrepareTest, ChecksTheAnswerAgainstItsBootstrap) {
  using Change = std::function<void(BootstrapFixture&, RecommendationsFixture&,
                                    autoconnect::Selection&, std::vector<std::string>&)>;
  struct Case {
    std::string name;
    // Runs on the fixtures before they are encoded, so the altered values also pass through JSON
    // decoding.
    Change change;
    base::Error want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&, auto&) {}, {}},
      {"revision off by one", [](auto&, auto& r, auto&, auto&) { r.config_revision += 1; },
       ErrInvalidResponse},
      {"schema 2", [](auto&, auto& r, auto&, auto&) { r.schema_version = 2; },
       ErrInvalidResponse},
      {"generated 59 s ahead",
       [](auto&, auto& r, auto&, auto&) { r.generated_at = Plus(kNow, 59s); }, {}},
      {"generated 61 s ahead",
       [](auto&, auto& r, auto&, auto&) { r.generated_at = Plus(kNow, 61s); },
       ErrInvalidResponse},
      {"valid until generation",
       [](auto&, auto& r, auto&, auto&) {
         // 30 s ahead is within the skew allowance and valid_until is still after now, so only the
         // equality of the two times can cause the refusal.
         r.generated_at = Plus(kNow, 30s);
         r.valid_until = r.generated_at;
       },
       ErrInvalidResponse},
      {"valid until now", [](auto&, auto& r, auto&, auto&) { r.valid_until = kNow; },
       ErrInvalidResponse},
      {"unknown source", [](auto&, auto& r, auto&, auto&) { r.source = "gps"; },
       ErrInvalidResponse},
      {"unknown profile id",
       [](auto&, auto& r, auto&, auto&) { r.candidates[1].profile_id = "gone"; },
       ErrRecommendationsNeedBootstrap},
      {"another node",
       [](auto&, auto& r, auto&, auto&) {
         // The profile id still exists, but it now comes with a node that is not the profile's, so
         // the join fails and a fresh bootstrap is asked for.
         r.candidates[0].node_id = "99999999-9b2a-4c57-8e41-7a3b5c9d1e01";
       },
       ErrRecommendationsNeedBootstrap},
      {"another kind of the profile",
       [](auto&, auto& r, auto&, auto&) { r.candidates[0].profile_kind = "vless-tcp-tls"; },
       ErrRecommendationsNeedBootstrap},
      {"unknown candidate kind",
       [](auto&, auto& r, auto&, auto&) { r.candidates[0].profile_kind = "vless-kcp"; },
       ErrInvalidResponse},
      {"country differs from the profile's",
       [](auto&, auto& r, auto&, auto&) { r.candidates[0].country_code = "BE"; },
       ErrInvalidResponse},
      {"profile without country takes any",
       [](auto& b, auto& r, auto&, auto&) {
         // An empty country in the profile switches off the comparison, so the same "BE" that
         // fails in the case above is accepted here.
         b.profiles[0].country_code = "";
         b.profiles[1].country_code = "";
         r.candidates[0].country_code = "BE";
       },
       {}},
      {"only unsupported kinds",
       [](auto&, auto& r, auto&, auto& kinds) {
         // The one candidate left must agree with the bootstrap, or the join would fail before the
         // filter for supported kinds is reached.
         r.candidates.resize(1);
         r.candidates[0] = {"de-grpc", "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c03", "DE",
                            "vless-grpc-tls"};
         // Both kinds are known to the client; an unknown one would give ErrInvalidResponse
         // instead of an empty list.
         kinds = {"amneziawg-udp", "mieru-tcp"};
       },
       ErrNoSupportedCandidate},
      {"unknown supported kind", [](auto&, auto&, auto&, auto& kinds) {
         // The known kinds stay in the list, which shows that one unknown entry is enough to fail.
         kinds.push_back("openvpn-udp");
       },
       ErrInvalidResponse},
      {"invalid selection",
       [](auto&, auto&, auto& s, auto&) { s = {"country", "nl"}; }, ErrInvalidResponse},
      {"invalid bootstrap", [](auto& b, auto&, auto&, auto&) { b.config_revision = 0; },
       ErrInvalidResponse},
      {"automatic connection off",
       [](auto& b, auto&, auto&, auto&) { b.automatic_connection = false; },
       ErrAutomaticConnectionUnavailable},
  };
  for (const Case& c : cases) {
    // The fixtures are built anew for each case, so no change leaks into the next one.
    BootstrapFixture b = BootstrapFixture::Premium(kNow);
    RecommendationsFixture r =
        RecommendationsFixture::For(b, kNow, {"nl-reality", "de-grpc", "se-awg"});
    autoconnect::Selection selection = kBest;
    // With all known kinds supported, the filter removes nothing unless the case narrows the list.
    std::vector<std::string> kinds = KnownProfileKinds();
    c.change(b, r, selection, kinds);
    auto prepared = Decode<Recommendations>(r).Prepare(Decode<Bootstrap>(b), selection, kinds,
                                                       kNow);
    if (!c.want) {
      ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().Text();
      continue;
    }
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), c.want) << c.name << ": " << prepared.error().Text();
  }
}

// A caller that only tests for ErrInvalidResponse with base::Is also catches the need for a new
// bootstrap, so the more specific error can be handled or ignored.
TEST(PrepareTest, CatalogChangeIsAlsoAnInvalidResponse) {
  EXPECT_TRUE(base::Is(ErrRecommendationsNeedBootstrap, ErrInvalidResponse));
  EXPECT_EQ(ErrRecommendationsNeedBootstrap.Text(),
            "account recommendations require a fresh bootstrap");
}

// The supported kinds are listed in a different order from the candidates: "se-mieru" stays ahead
// of "se-awg" although "amneziawg-udp" is named first. "nl-tls" disappears without moving the
// others.
TEST(PrepareTest, KeepsTheServersOrderRestrictedToTheSupportedKinds) {
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  RecommendationsFixture r =
      RecommendationsFixture::For(b, kNow, {"se-mieru", "nl-tls", "se-awg", "de-hy2"});
  auto prepared = Decode<Recommendations>(r).Prepare(
      Decode<Bootstrap>(b), kBest, {"amneziawg-udp", "mieru-tcp", "hysteria2-udp"}, kNow);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_THAT(ProfileIDs(*prepared), ::testing::ElementsAre("se-mieru", "se-awg", "de-hy2"));
  // Prepare passes on just the revision, time, selection, candidates and profiles, so nothing is
  // promoted or counted as proven.
  EXPECT_FALSE(prepared->last_success_promoted);
  EXPECT_EQ(prepared->proven_count, 0);
}

TEST(ValidatedOriginTest, OnlyAskedForValidLocationsFromTheRequestAddress) {
  const BootstrapFixture b = BootstrapFixture::Premium(kNow);
  struct Case {
    std::string source;
    std::string origin;
    bool flag;
    bool want;
  };
  // The extra member "x" checks that unknown members do not invalidate a location.
  const std::string good =
      R"({"country_code":"NL","latitude":52,"longitude":5,"accuracy":"coarse_ip","x":1})";
  // Latitude 91 is one past the limit, while -90 and -180 lie exactly on theirs and pass. The
  // malformed origins, such as the array, must still let the answer itself decode, since Decode
  // would otherwise fail the test.
  const std::vector<Case> cases = {
      {"request_ip", good, true, true},
      {"request_ip", good, false, false},
      {"client_hint", good, true, false},
      {"request_ip", "", true, false},
      {"request_ip", "null", true, false},
      {"request_ip", R"({"country_code":"NL","latitude":91,"longitude":5,"accuracy":"country"})",
       true, false},
      {"request_ip",
       R"({"country_code":"NL","latitude":-90,"longitude":-180,"accuracy":"country"})", true,
       true},
      {"request_ip", R"({"country_code":"nl","latitude":0,"longitude":0,"accuracy":"country"})",
       true, false},
      {"request_ip", R"({"country_code":"NL","latitude":0,"longitude":0,"accuracy":"gps"})", true,
       false},
      {"request_ip", R"({"country_code":"NL","latitude":1.5})", true, false},
      {"request_ip", R"(["NL"])", true, false},
  };
  for (const Case& c : cases) {
    RecommendationsFixture r = RecommendationsFixture::For(b, kNow, {"nl-tls"});
    r.source = c.source;
    r.origin_json = c.origin;
    auto origin = Decode<Recommendations>(r).ValidatedOrigin(c.flag);
    EXPECT_EQ(origin.has_value(), c.want) << c.source << " " << c.origin << " " << c.flag;
  }
  // The table checks only whether a location is present; this checks that its values arrive
  // unchanged.
  RecommendationsFixture r = RecommendationsFixture::For(b, kNow, {"nl-tls"});
  r.origin_json = good;
  EXPECT_EQ(Decode<Recommendations>(r).ValidatedOrigin(true),
            (MapOrigin{"NL", 52, 5, "coarse_ip"}));
}

// Sets up a fake server whose standing answer fits bootstrap_, so a test can replace a single
// answer or input and leave the rest valid.
class RecommendationsClientTest : public PreparedClientTest {
 protected:
  void SetUp() override {
    PreparedClientTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before fake_ is used.
    if (HasFatalFailure()) return;
    bootstrap_ = BootstrapFixture::Premium(now_);
    // The recommendations are derived from this bootstrap, which keeps their revision and profiles
    // in step; both use now_ because the client checks them against its own clock.
    recommendations_ = RecommendationsFixture::For(bootstrap_, now_, {"de-ws", "us-ss"});
    fake_->On("POST", kRecommendationsPath, Answer::Json(200, recommendations_.Json()));
  }

  size_t Sent() const { return fake_->Requests("", kRecommendationsPath).size(); }

  BootstrapFixture bootstrap_;
  RecommendationsFixture recommendations_;
};

TEST_F(RecommendationsClientTest, AsksForTheSelectionAtTheBootstrapsRevision) {
  auto got = client_->Recommendations(ctx_, token_, Decode<Bootstrap>(bootstrap_),
                                      {"country", "DE"}, KnownProfileKinds(), true);
  // The answer recommends a US profile for a German selection: refused as a whole.
  EXPECT_EQ(got.error(), ErrInvalidResponse);

  got = client_->Recommendations(ctx_, token_, Decode<Bootstrap>(bootstrap_), kBest,
                                 KnownProfileKinds(), true);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(ProfileIDs(got->prepared), ::testing::ElementsAre("de-ws", "us-ss"));
  EXPECT_EQ(got->recommendations.config_revision, 41);

  // The first call counts too: its answer was refused only after the request had gone out, so two
  // requests are expected, in the order of the calls.
  auto sent = fake_->Requests("", kRecommendationsPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"config_revision":41,"selection":{"mode":"country","country_code":"DE"}})");
  // For "best" the empty country code is left out of the body, not sent as an empty string.
  EXPECT_EQ(sent[1].body, R"({"config_revision":41,"selection":{"mode":"best"}})");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer device-token-1");
  EXPECT_EQ(sent[1].Header("X-Quilo-Map-Origin"), "coarse-v1");

  ASSERT_TRUE(client_->Recommendations(ctx_, token_, Decode<Bootstrap>(bootstrap_), kBest,
                                       KnownProfileKinds(), false));
  // Index 2 is the third request, the one made with map_origin false; the header must be absent
  // altogether.
  EXPECT_EQ(fake_->Requests("", kRecommendationsPath)[2].Count("X-Quilo-Map-Origin"), 0);
}

// Each call has one bad input and the others valid, so the error shows which check refused it.
TEST_F(RecommendationsClientTest, RefusedBeforeSendingWhenTheInputsAreBad) {
  Bootstrap manual = Decode<Bootstrap>(bootstrap_);
  manual.features.automatic_connection = false;
  Bootstrap stale = Decode<Bootstrap>(bootstrap_);
  // An expiry equal to the current time already counts as expired.
  stale.expires_at = now_;
  const Bootstrap good = Decode<Bootstrap>(bootstrap_);
  const auto kinds = KnownProfileKinds();
  EXPECT_EQ(client_->Recommendations(ctx_, base::Secret("a b"), good, kBest, kinds, false).error(),
            ErrInvalidCredentials);
  EXPECT_EQ(client_->Recommendations(ctx_, token_, manual, kBest, kinds, false).error(),
            ErrAutomaticConnectionUnavailable);
  EXPECT_EQ(client_->Recommendations(ctx_, token_, stale, kBest, kinds, false).error(),
            ErrInvalidResponse);
  EXPECT_EQ(client_->Recommendations(ctx_, token_, good, {"best", "NL"}, kinds, false).error(),
            ErrInvalidResponse);
  // Without this count, the errors above could also have come from checks made after an answer
  // arrived.
  EXPECT_EQ(Sent(), 0u);
}

// Once replaces the standing answer for a single request. The first answer decodes but names a
// profile the bootstrap lacks, and the second is a plain HTTP failure.
TEST_F(RecommendationsClientTest, AnswersThatDisagreeWithTheBootstrap) {
  RecommendationsFixture gone = recommendations_;
  gone.candidates[0].profile_id = "retired-profile";
  fake_->Once("", "POST", kRecommendationsPath, Answer::Json(200, gone.Json()));
  auto got = client_->Recommendations(ctx_, token_, Decode<Bootstrap>(bootstrap_), kBest,
                                      KnownProfileKinds(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrRecommendationsNeedBootstrap);

  fake_->Once("", "POST", kRecommendationsPath, Answer::Status(422));
  got = client_->Recommendations(ctx_, token_, Decode<Bootstrap>(bootstrap_), kBest,
                                 KnownProfileKinds(), false);
  ASSERT_FALSE(got);
  // A refused status must reach the caller as an APIError that carries the code, not as a generic
  // invalid response. The assertion also guards the dereference that follows.
  ASSERT_NE(base::As<APIError>(got.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(got.error())->status, 422);
}

}  // namespace
}  // namespace quilo::account
