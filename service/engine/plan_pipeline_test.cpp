// The planner's road over the fake account API: bootstrap, recommendations, plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/account/client.h"
#include "core/account/testing/fake_origins.h"
#include "service/engine/document.h"
#include "testing/fakeaccount/device.h"

namespace quilo::engine {
namespace {

using account::Client;
using fakeaccount::BootstrapFixture;
using fakeaccount::LeaseFixture;
using fakeaccount::RecommendationsFixture;

// Runs the account client against fake origins and feeds what it returns to the planner, so the
// fixtures, the client and the plan builder are exercised together. The answers chain: the
// bootstrap result goes into the recommendations call, both go into buildPlanAt, and a lease is
// then taken over the same client. One instant read from the fixture's clock dates the served
// answers, the plan and the final validity check.
class PlanPipelineTest : public account::FakeOriginsTest {};

TEST_F(PlanPipelineTest, FixtureAnswersBecomeDocuments) {
  const base::Time now = base::Time::FromSystemClock(clock_.Now());
  const BootstrapFixture bootstrap = BootstrapFixture::Free(now, 1000);
  // The plan is indexed below in this order: 0 is us-ss, 1 is nl-xhttp-reality, 2 is jp-tuic.
  const RecommendationsFixture recommendations =
      RecommendationsFixture::For(bootstrap, now, {"us-ss", "nl-xhttp-reality", "jp-tuic"});
  fakeaccount::ServeDevice(*fake_, account::webOrigin(), bootstrap, recommendations,
                           LeaseFixture::At(now));
  Client client = SelectorClient();
  ASSERT_FALSE(client.PrepareVPNConnection(ctx_));

  const base::Secret token("device-token-1");
  const std::vector<std::string> kinds = account::KnownProfileKinds();
  auto b = client.Bootstrap(ctx_, token);
  ASSERT_TRUE(b) << b.error().Text();
  auto r = client.Recommendations(ctx_, token, *b, {"best", ""}, kinds, false);
  ASSERT_TRUE(r) << r.error().Text();
  auto plan = buildPlanAt(*b, r->recommendations, {"best", ""}, kinds, "windows", now);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->size(), 3u);

  const Document& ss = (*plan)[0];
  EXPECT_EQ(ss.Candidate().profile_id, "us-ss");
  // Both endpoints share host and port and differ only in the last value, 6 then 17; comparing
  // vectors makes their order count too.
  EXPECT_EQ(ss.TransportEndpoints(),
            (std::vector<trafficguard::Endpoint>{{"us1.quilo-test.net", 8388, 6},
                                                 {"us1.quilo-test.net", 8388, 17}}));
  EXPECT_FALSE(ss.Companion().has_value());
  // XHTTP with Reality derives its kind and runs behind the companion.
  EXPECT_EQ((*plan)[1].Candidate().profile_kind, "vless-xhttp-reality");
  EXPECT_TRUE((*plan)[1].Companion().has_value());
  EXPECT_EQ((*plan)[2].TransportEndpoints(),
            (std::vector<trafficguard::Endpoint>{{"jp1.quilo-test.net", 443, 17}}));

  // A lease for the attempt, over the same client.
  auto lease = client.AcquireConnection(ctx_, token, *base::NewUuidV4());
  ASSERT_TRUE(lease) << lease.error().Text();
  // Judged at the instant the lease fixture was built for, not at real time.
  EXPECT_TRUE(lease->valid(now));
}

}  // namespace
}  // namespace quilo::engine
