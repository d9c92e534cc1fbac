// The service's planner over the fake account API: documents on success, and the stage that
// failed on an error, so that the failure code can name it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/account/bootstrap.h"
#include "core/account/errors.h"
#include "core/account/testing/client_access.h"
#include "core/account/testing/fake_origins.h"
#include "service/runtime/plan.h"
#include "service/servicehost/runtime_wiring.h"
#include "testing/fakeaccount/device.h"

namespace quilo::servicehost {
namespace {

class AccountPlannerTest : public account::FakeOriginsTest {};

TEST_F(AccountPlannerTest, PlansAndNamesTheStageThatFailed) {
  // The plan builder reads the wall clock: the fixtures are made for it.
  clock_.Set(base::RealClock().Now());
  const base::Time now = base::Time::FromSystemClock(clock_.Now());
  const auto bootstrap = fakeaccount::BootstrapFixture::Premium(now);
  const auto recommendations =
      fakeaccount::RecommendationsFixture::For(bootstrap, now, {"us-ss", "us-trojan"});
  fakeaccount::ServeDevice(*fake_, account::webOrigin(), bootstrap, recommendations,
                           fakeaccount::LeaseFixture::At(now));
  auto client = std::make_shared<const account::Client>(SelectorClient());
  runtime::Planner planner = AccountPlanner(client, account::SupportedProfileKinds());
  const base::Secret token("device-token-1");

  auto plan = planner(ctx_, token, {"best", ""}, false);
  ASSERT_TRUE(plan.has_value()) << runtime::PreparationStageOf(plan.error()).value_or("none");
  ASSERT_EQ(plan->documents.size(), 2u);
  EXPECT_EQ(plan->documents[0].Candidate().profile_id, "us-ss");
  EXPECT_EQ(plan->documents[1].Candidate().profile_id, "us-trojan");
  EXPECT_FALSE(plan->origin);

  fake_->Once(account::webOrigin(), "GET", fakeaccount::kBootstrapPath,
              fakeaccount::Answer::Status(403));
  plan = planner(ctx_, token, {"best", ""}, false);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(runtime::PreparationStageOf(plan.error()), "bootstrap");
  EXPECT_EQ(plan.error().Text(), "desktop preparation failed");

  fake_->Once(account::webOrigin(), "POST", fakeaccount::kRecommendationsPath,
              fakeaccount::Answer::Status(400));
  plan = planner(ctx_, token, {"best", ""}, false);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(runtime::PreparationStageOf(plan.error()), "recommendations");
  EXPECT_EQ(runtime::safeFailureCode("recommendations", plan.error()), "recommendations_http_400");
}

// A candidate of a kind the service does not declare is dropped before any plan is made for it:
// the engine is never asked to start it, and with nothing else left the attempt has no candidate.
TEST_F(AccountPlannerTest, UndeclaredKindsAreNeverPlanned) {
  clock_.Set(base::RealClock().Now());
  const base::Time now = base::Time::FromSystemClock(clock_.Now());
  const auto bootstrap = fakeaccount::BootstrapFixture::Premium(now);
  auto client = std::make_shared<const account::Client>(SelectorClient());
  // The QUIC kinds left out of what this build declares, so that the fixture has undeclared
  // profiles whatever the build starts.
  std::vector<std::string> declared = account::SupportedProfileKinds();
  std::erase_if(declared,
                [](const std::string& k) { return k == "tuic-udp" || k == "hysteria2-udp"; });
  runtime::Planner planner = AccountPlanner(client, declared);
  const base::Secret token("device-token-1");
  const auto serve = [&](const std::vector<std::string>& ids) {
    fakeaccount::ServeDevice(*fake_, account::webOrigin(), bootstrap,
                             fakeaccount::RecommendationsFixture::For(bootstrap, now, ids),
                             fakeaccount::LeaseFixture::At(now));
  };

  serve({"jp-tuic", "us-trojan", "de-hy2"});
  auto plan = planner(ctx_, token, {"best", ""}, false);
  ASSERT_TRUE(plan.has_value()) << runtime::PreparationStageOf(plan.error()).value_or("none");
  ASSERT_EQ(plan->documents.size(), 1u);
  EXPECT_EQ(plan->documents[0].Candidate().profile_id, "us-trojan");

  serve({"jp-tuic", "de-hy2"});
  plan = planner(ctx_, token, {"best", ""}, false);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(runtime::PreparationStageOf(plan.error()), "recommendations");
  EXPECT_TRUE(base::Is(plan.error(), account::ErrNoSupportedCandidate)) << plan.error().Text();
}

// The service keeps no origin catalog cache, neither for its own client nor for a selector made
// later for an origin named in a connect request.
TEST(ServiceAccountClientTest, KeepsNoCatalogCache) {
  using A = account::ClientTestAccess;
  const account::Client client = serviceAccountClient();
  ASSERT_TRUE(client.hasSelector());
  EXPECT_EQ(A::CacheFile(client), "");
  auto bound = client.ForAccountOrigin(account::webOrigin());
  ASSERT_TRUE(bound.has_value());
  auto ordinary = bound->ForOrdinaryAccountOrigin(account::webOrigin());
  ASSERT_TRUE(ordinary.has_value());
  ASSERT_TRUE(ordinary->hasSelector());
  EXPECT_EQ(A::CacheFile(*ordinary), "");
}

}  // namespace
}  // namespace quilo::servicehost
