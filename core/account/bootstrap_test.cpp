/*
 * Checks the retry times, the backoff memory, the rules of a bootstrap and the client's retry
 * loop. The first groups call the code directly with a fixed now, and the validation cases each
 * change one fresh valid fixture, encode it and decode it again. The client tests run against a
 * fake account server and a fake clock, so waits of seconds or a day take no real time. Where the
 * client has to sleep, the call runs on its own thread while the test moves the clock.
 */
#include "core/account/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/account/backoff.h"
#include "core/account/client.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/device.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::BootstrapFixture;
using fakeaccount::kBootstrapPath;
using fakeaccount::ProvisioningAnswer;
using namespace std::chrono_literals;

// The sum is dereferenced unchecked, so offsets used in the tests must stay within what Time can
// hold.
base::Time Plus(const base::Time& t, base::Duration d) { return *t.Add(d); }

// A failed decode is recorded as a test failure of its own. Without that, the empty Bootstrap
// returned here would be refused by Validate and a case expecting a refusal would pass for the
// wrong reason.
Bootstrap Decode(const BootstrapFixture& f) {
  auto b = json::DecodeLenient<Bootstrap>(f.Json(), kMaxAnswer);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : Bootstrap{};
}

TEST(BootstrapRetryAtTest, NumbersAndDates) {
  const base::Time now = *base::Time::FromUnix(1'780'000'000);
  struct Case {
    std::string text;
    base::Time want;
  };
  // 86399 is the last number taken as it stands; 86400 reaches the cap, and the 23-digit number
  // overflows 64 bits and gets the cap as well. "-5" holds a character that is not a digit, so it
  // is tried as a date, fails and gives the default of 5 s.
  const std::vector<Case> cases = {
      {"120", Plus(now, 120s)},
      {"86399", Plus(now, 86399s)},
      {"86400", Plus(now, 24h)},
      {"99999999999999999999999", Plus(now, 24h)},
      {"  30 ", Plus(now, 30s)},
      {"0", now},
      {"-5", Plus(now, 5s)},
      {"soon", Plus(now, 5s)},
      {"", Plus(now, 5s)},
      {base::FormatHTTPDate(Plus(now, -1h)), now},
      {base::FormatHTTPDate(Plus(now, 2h)), Plus(now, 2h)},
      {base::FormatHTTPDate(Plus(now, 72h)), Plus(now, 24h)},
      // A date far ahead is held to the same day as the number form.
      {base::FormatHTTPDate(Plus(now, 24h * 3653)), Plus(now, 24h)},
      {base::FormatHTTPDate(Plus(now, 24h + 1s)), Plus(now, 24h)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bootstrapRetryAt(c.text, now), c.want) << "'" << c.text << "'";
  }
}

TEST(BootstrapBackoffTest, KeepsTheLatestDeadlinePerTokenUntilItPasses) {
  const base::Time now = *base::Time::FromUnix(1'780'000'000);
  BootstrapBackoff b;
  const base::Secret one("device-one"), two("device-two");
  EXPECT_TRUE(b.until(one, now).IsZero());
  b.remember(one, Plus(now, 10s));
  b.remember(one, Plus(now, 5s));  // earlier: ignored
  // The second remember did not shorten the wait: the later of 10 s and 5 s stays.
  EXPECT_EQ(b.until(one, now), Plus(now, 10s));
  EXPECT_TRUE(b.until(two, now).IsZero());
  EXPECT_TRUE(b.until(one, Plus(now, 10s)).IsZero());  // passed: removed
  // Asking with the earlier now again shows that the entry is really gone. Had the call before
  // merely hidden it, the deadline of now + 10 s would show up again.
  EXPECT_TRUE(b.until(one, now).IsZero());
}

// Every rule of the record, each breaking one valid bootstrap.
TEST(BootstrapValidateTest, EachRuleRefusesTheWholeRecord) {
  const base::Time now = *base::Time::FromUnix(1'780'000'000);
  using Change = std::function<void(BootstrapFixture&)>;
  struct Case {
    std::string name;
    Change change;
    bool valid;
  };
  // Sets no quota, so used alone it gives the "free without quota" case; the cases that need a
  // quota add it afterwards.
  auto free = [](BootstrapFixture& b) {
    b.entitlement_kind = "free";
    b.unlimited = false;
    b.ad_free = false;
  };
  // Limits are tested on both sides: 60 and 61 s of clock skew, 500 and 501 profiles, ids of 255
  // and 256 bytes, payloads of 524288 and 524289 bytes. Each refused case should break a single
  // rule, because every rule gives the same error and a second breach would hide a missing check.
  const std::vector<Case> cases = {
      {"premium", [](BootstrapFixture&) {}, true},
      {"schema 2", [](BootstrapFixture& b) { b.schema_version = 2; }, false},
      {"revision 0", [](BootstrapFixture& b) { b.config_revision = 0; }, false},
      {"negative cache age", [](BootstrapFixture& b) { b.cache_max_age_seconds = -1; }, false},
      {"generated 60 s ahead", [&](BootstrapFixture& b) { b.generated_at = Plus(now, 60s); },
       true},
      {"generated 61 s ahead", [&](BootstrapFixture& b) { b.generated_at = Plus(now, 61s); },
       false},
      {"generated at zero", [](BootstrapFixture& b) { b.generated_at = base::Time(); }, false},
      {"expires now", [&](BootstrapFixture& b) { b.expires_at = now; }, false},
      {"expires before generated",
       [&](BootstrapFixture& b) {
         // 50 s ahead is within the allowed skew and 40 s ahead is still after now, so only the
         // comparison of the two times can refuse this record.
         b.generated_at = Plus(now, 50s);
         b.expires_at = Plus(now, 40s);
       },
       false},
      {"no profiles", [](BootstrapFixture& b) { b.profiles.clear(); }, false},
      {"501 profiles",
       [](BootstrapFixture& b) {
         // Copied by value, because the next line destroys the original.
         auto base_profile = b.profiles[1];
         b.profiles.clear();
         for (int i = 0; i < 501; ++i) {
           // Each copy gets its own id, p0 to p500, so the count is what fails and not the
           // uniqueness rule. The copies share node and country, which is allowed.
           base_profile.id = "p" + std::to_string(i);
           b.profiles.push_back(base_profile);
         }
       },
       false},
      {"500 profiles",
       [](BootstrapFixture& b) {
         // Built like the case above with one profile fewer, which shows that the limit itself is
         // accepted.
         auto base_profile = b.profiles[1];
         b.profiles.clear();
         for (int i = 0; i < 500; ++i) {
           base_profile.id = "p" + std::to_string(i);
           b.profiles.push_back(base_profile);
         }
       },
       true},
      {"free without quota", free, false},
      {"free with quota",
       [&](BootstrapFixture& b) {
         // The kind must become free first: a premium record is refused for having any quota,
         // whatever the quota holds.
         free(b);
         b.quota = fakeaccount::FixtureQuota{.rolls_at = Plus(now, 24h)};
       },
       true},
      {"premium with quota",
       [&](BootstrapFixture& b) { b.quota = fakeaccount::FixtureQuota{.rolls_at = Plus(now, 24h)}; },
       false},
      {"premium not ad free", [](BootstrapFixture& b) { b.ad_free = false; }, false},
      {"unknown entitlement", [](BootstrapFixture& b) { b.entitlement_kind = "trial"; }, false},
      {"quota limit 0",
       [&](BootstrapFixture& b) {
         // With the free kind and a roll time in place, the limit of 0 is the only thing left to
         // refuse.
         free(b);
         b.quota = fakeaccount::FixtureQuota{.limit_bytes = 0, .rolls_at = Plus(now, 24h)};
       },
       false},
      {"quota without roll time",
       [&](BootstrapFixture& b) {
         free(b);
         b.quota = fakeaccount::FixtureQuota{};
       },
       false},
      {"trojan kind with vless protocol",
       [](BootstrapFixture& b) {
         // Both texts are known on their own; it is the pair that fails, since trojan-tls belongs
         // to the protocol trojan.
         b.profiles[8].kind = "trojan-tls";
         b.profiles[8].protocol = "vless";
       },
       false},
      {"unknown kind", [](BootstrapFixture& b) { b.profiles[0].kind = "openvpn-udp"; }, false},
      {"duplicate id", [](BootstrapFixture& b) { b.profiles[1].id = b.profiles[0].id; }, false},
      {"blank id", [](BootstrapFixture& b) { b.profiles[1].id = " \t"; }, false},
      {"id of 256 bytes", [](BootstrapFixture& b) { b.profiles[1].id = std::string(256, 'i'); },
       false},
      {"id of 255 bytes", [](BootstrapFixture& b) { b.profiles[1].id = std::string(255, 'i'); },
       true},
      {"upper-case node id",
       [](BootstrapFixture& b) {
         // toupper leaves digits alone, so the node id of this profile must contain a letter for
         // the case to change anything.
         for (char& c : b.profiles[4].node_id) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"blank label", [](BootstrapFixture& b) { b.profiles[2].label = "  "; }, false},
      {"blank payload", [](BootstrapFixture& b) { b.profiles[2].payload = " "; }, false},
      {"payload of 524289 bytes",
       [](BootstrapFixture& b) { b.profiles[2].payload = std::string(524289, 'x'); }, false},
      {"payload of 524288 bytes",
       [](BootstrapFixture& b) { b.profiles[2].payload = std::string(524288, 'x'); }, true},
      {"lower-case country", [](BootstrapFixture& b) { b.profiles[4].country_code = "de"; },
       false},
      {"two countries on one node",
       [](BootstrapFixture& b) { b.profiles[1].country_code = "BE"; }, false},
      {"one country and none on one node",
       [](BootstrapFixture& b) { b.profiles[1].country_code = ""; }, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one change from reaching the next.
    BootstrapFixture f = BootstrapFixture::Premium(now);
    c.change(f);
    // The fixture and the check use the same now, so the cases with time offsets are exact to the
    // second.
    base::Error err = Decode(f).Validate(now);
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err, ErrInvalidResponse) << c.name;
    }
  }
}

TEST(BootstrapCountriesTest, DistinctAndSorted) {
  const base::Time now = *base::Time::FromUnix(1'780'000'000);
  BootstrapFixture f = BootstrapFixture::Premium(now);
  // A copy is needed because f.profiles is replaced below by a selection from it.
  const auto all = f.profiles;
  f.profiles = {all[0], all[4], all[1], all[3]};  // NL, DE, NL and one without a country
  auto countries = Decode(f).Countries(now);
  ASSERT_TRUE(countries);
  EXPECT_THAT(*countries, ::testing::ElementsAre("DE", "NL"));

  // A valid record in which no profile names a country gives an empty list, not an error.
  f.profiles = {all[3]};
  countries = Decode(f).Countries(now);
  ASSERT_TRUE(countries);
  EXPECT_TRUE(countries->empty());

  // Countries validates before it collects, so a wrong schema version gives the error and no list.
  f.schema_version = 3;
  EXPECT_EQ(Decode(f).Countries(now).error(), ErrInvalidResponse);
}

// The bootstrap through the pipeline on a fake clock: the provisioning waits are the clock's.
class BootstrapClientTest : public PreparedClientTest {
 protected:
  void SetUp() override {
    PreparedClientTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so this one has to stop
    // by itself before it uses what was not set up.
    if (HasFatalFailure()) return;
    fixture_ = BootstrapFixture::Premium(now_);
    // This is the standing answer; the tests put single answers in front of it with Once.
    fake_->On("GET", kBootstrapPath, Answer::Json(200, fixture_.Json()));
    // Counted before any call is made, so that FetchAdvancing can tell the waiters of a running
    // Bootstrap from those already there.
    idle_waiters_ = clock_.Waiters();
  }

  // Runs Bootstrap on a thread; for each step, waits until it sleeps and moves the clock on.
  base::Result<Bootstrap> FetchAdvancing(const base::Secret& token,
                                         const std::vector<base::Duration>& steps) {
    // Written by the worker and read only after join, so it needs no lock.
    std::optional<base::Result<Bootstrap>> got;
    // Bootstrap blocks in the fake clock's Sleep, so this thread must stay free to advance the
    // clock.
    std::jthread worker([&] { got.emplace(client_->Bootstrap(ctx_, token)); });
    for (base::Duration step : steps) {
      // The budget's deadline and the wait for the retry time.
      if (!clock_.BlockUntilWaiters(idle_waiters_ + 2)) break;
      clock_.Advance(step);
    }
    // Give one step for each expected wait. With too few the worker stays asleep and this join
    // does not return.
    worker.join();
    return std::move(*got);
  }

  size_t Sent() const { return fake_->Requests("", kBootstrapPath).size(); }

  BootstrapFixture fixture_;
  size_t idle_waiters_ = 0;
};

TEST_F(BootstrapClientTest, ValidAnswerWithTheTokenAsBearer) {
  auto b = client_->Bootstrap(ctx_, token_);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->profiles.size(), fixture_.profiles.size());
  EXPECT_EQ(b->profiles[0].payload.Reveal(), fixture_.profiles[0].payload);
  auto sent = fake_->Requests("", kBootstrapPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query, "wait_ready=1");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer device-token-1");
}

TEST_F(BootstrapClientTest, BadTokenAndBadAnswers) {
  // Both tokens fail the check at the start of Client::Bootstrap, which is why no request is
  // counted below.
  EXPECT_EQ(client_->Bootstrap(ctx_, base::Secret("two words")).error(), ErrInvalidCredentials);
  EXPECT_EQ(client_->Bootstrap(ctx_, base::Secret("")).error(), ErrInvalidCredentials);
  EXPECT_EQ(Sent(), 0u);

  BootstrapFixture bad = fixture_;
  // The answer still decodes; it is Validate that refuses the pair of kind and protocol.
  bad.profiles[0].protocol = "trojan";
  fake_->Once("", "GET", kBootstrapPath, Answer::Json(200, bad.Json()));
  EXPECT_EQ(client_->Bootstrap(ctx_, token_).error(), ErrInvalidResponse);

  // Another 503 is a plain refusal, returned at once.
  fake_->Once("", "GET", kBootstrapPath,
              Answer::Json(503, R"({"error":{"code":"MAINTENANCE"}})"));
  auto refused = client_->Bootstrap(ctx_, token_);
  ASSERT_FALSE(refused);
  const APIError* e = base::As<APIError>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 503);
  EXPECT_FALSE(e->provisioning);
  // One request for the invalid answer and one for the refusal: neither was repeated.
  EXPECT_EQ(Sent(), 2u);
}

TEST_F(BootstrapClientTest, ProvisioningThenReadyWaitsOnce) {
  fake_->Once("", "GET", kBootstrapPath, ProvisioningAnswer("2"));
  // The refusal arrives at now_ and names 2 s, so a single step of 2 s ends the wait, and the
  // second request gets the standing answer.
  auto b = FetchAdvancing(token_, {2s});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(base::Time::FromSystemClock(clock_.Now()), Plus(now_, 2s));
}

TEST_F(BootstrapClientTest, SixProvisioningAnswersThenTheRefusal) {
  // Six answers use up the request limit, so the standing valid answer is never reached.
  for (int i = 0; i < 6; ++i) fake_->Once("", "GET", kBootstrapPath, ProvisioningAnswer("1"));
  // Five steps for six requests: the loop waits between requests but not after the last one.
  auto b = FetchAdvancing(token_, {1s, 1s, 1s, 1s, 1s});
  ASSERT_FALSE(b);
  const APIError* e = base::As<APIError>(b.error());
  ASSERT_NE(e, nullptr) << b.error().Text();
  EXPECT_EQ(e->status, 503);
  EXPECT_TRUE(e->provisioning);
  // The requests go out at now_ + 0 s to now_ + 5 s. The sixth refusal adds its 1 s to the last of
  // these, which gives 6 s.
  EXPECT_EQ(e->retry_at, Plus(now_, 6s));
  EXPECT_EQ(Sent(), 6u);
}

TEST_F(BootstrapClientTest, FarRetryDateWaitsAtMostADayAndIsRememberedPerToken) {
  // 3653 days are about ten years, far beyond the cap of a day.
  const std::string ten_years = base::FormatHTTPDate(Plus(now_, 24h * 3653));
  fake_->Once("", "GET", kBootstrapPath, ProvisioningAnswer(ten_years));
  auto b = client_->Bootstrap(ctx_, token_);
  ASSERT_FALSE(b);
  const APIError* e = base::As<APIError>(b.error());
  ASSERT_NE(e, nullptr) << b.error().Text();
  EXPECT_TRUE(e->provisioning);
  // The capped time still lies beyond the 30 s budget, so the call returns it instead of sleeping.
  EXPECT_EQ(e->retry_at, Plus(now_, 24h));
  EXPECT_EQ(Sent(), 1u);

  // The same token fails at once without asking; another token is not held back.
  auto again = client_->Bootstrap(ctx_, token_);
  ASSERT_FALSE(again);
  ASSERT_NE(base::As<APIError>(again.error()), nullptr);
  // Still one request: the second call was answered from the remembered deadline.
  EXPECT_EQ(Sent(), 1u);
  EXPECT_TRUE(client_->Bootstrap(ctx_, base::Secret("device-token-2")));
  EXPECT_EQ(Sent(), 2u);

  // A day later the device may ask again.
  clock_.Advance(24h);
  // The clock now stands exactly at the deadline, which counts as passed. The new fixture is dated
  // to the moved clock, because Validate judges the answer by that time.
  fake_->On("GET", kBootstrapPath,
            Answer::Json(200, BootstrapFixture::Premium(Plus(now_, 24h)).Json()));
  EXPECT_TRUE(client_->Bootstrap(ctx_, token_));
  EXPECT_EQ(Sent(), 3u);
}

TEST_F(BootstrapClientTest, RetryTimeBeyondTheBudgetFailsWithoutWaiting) {
  // 45 s are below the cap of a day but beyond the 30 s budget, so the budget alone decides here.
  fake_->Once("", "GET", kBootstrapPath, ProvisioningAnswer("45"));
  auto b = client_->Bootstrap(ctx_, token_);
  ASSERT_FALSE(b);
  const APIError* e = base::As<APIError>(b.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->retry_at, Plus(now_, 45s));
  EXPECT_EQ(Sent(), 1u);
  // The clock has not moved, and the call returned without needing it to.
  EXPECT_EQ(base::Time::FromSystemClock(clock_.Now()), now_);
}

}  // namespace
}  // namespace quilo::account
