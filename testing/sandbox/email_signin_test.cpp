// E-mail code sign-in end to end: the installed system in the sandbox with the world beside it,
// the principal signing in with sessionctl by the code the account API mails (the fake's code, on
// sessionctl's standard input): an existing account, a new one through the terms, a recovery; a
// start whose answer is lost or not taken, given up through the cleanup queue; a completion
// whose answer was lost, adopted by the next run through its receipt; and an e-mail link that the
// account API answers "link_required", proved by re-authentication with a second mailed code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json.h"
#include "base/time.h"
#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/bodies.h"
#include "testing/fakeaccount/quick.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/testing/service_world.h"
#include "testing/sandbox/testing/test_env.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};
const std::string kQuick = fakeaccount::kQuickPrefix;
constexpr char kNewAccount[] = "fresh@quilo-test.net";
constexpr char kRecovered[] = "lost@quilo-test.net";
constexpr char kLinked[] = "second@quilo-test.net";

class EmailSignInTest : public ServiceWorldTest {
 protected:
  void SetUp() override {
    ServiceWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
    const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
    user_ = fakeaccount::AccountFixture::Verified(now);
    fakeaccount::QuickFixture fixture = fakeaccount::QuickFixture::At(now);
    fixture.session = user_.session;
    fixture.clock = &base::RealClock();
    fixture.flow_lifetime = 5min;
    fixture.new_account_email = kNewAccount;
    fixture.recovery_email = kRecovered;
    fixture.link_requires_proof = true;
    quick_ = fakeaccount::QuickServer::Serve(world_->account(), "", fixture);
    code_ = fixture.code;
    terms_ = fixture.terms_version;
  }

  void TearDown() override {
    // The principal's store outlives the test: leave it signed out, as the other tests expect.
    if (service_) (void)session("sign-out");
    ServiceWorldTest::TearDown();
  }

  RunResult session(const std::string& args, const std::vector<std::string>& lines = {}) {
    return Sessionctl(args, lines);
  }

  void expectSignedIn(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("session: session_stored, access available"));
    EXPECT_THAT(r.output, HasSubstr("account: " + user_.session.account.customer.id));
    EXPECT_THAT(r.output, HasSubstr("countries: ready: "));
    EXPECT_THAT(r.output, HasSubstr("device: " + user_.device.id));
  }

  // The e-mail flows the account API issued, once there are n of them.
  std::vector<fakeaccount::QuickServer::Flow> emailFlows(size_t n) {
    return quick_->WaitForFlows("email", n);
  }

  fakeaccount::AccountFixture user_;
  std::shared_ptr<fakeaccount::QuickServer> quick_;
  std::string code_;
  std::string terms_;
};

TEST_F(EmailSignInTest, TheMailedCodeSignsInAnAccountANewOneThroughTheTermsAndARecovery) {
  // Signed out and idle: the sign-in page's providers, each at an origin that won its probe.
  const RunResult providers = session("providers");
  EXPECT_EQ(providers.exit_code, 0) << providers.output;
  EXPECT_THAT(providers.output, HasSubstr("google"));
  EXPECT_THAT(providers.output, HasSubstr("telegram"));
  EXPECT_THAT(providers.output, HasSubstr("providers: https://"));

  const RunResult wrong = session("sign-in --code someone@quilo-test.net", {"12345"});
  EXPECT_EQ(wrong.exit_code, 1) << wrong.output;
  EXPECT_THAT(wrong.output, HasSubstr("account operation not available"));
  EXPECT_EQ(world_->account().CountRequests(kQuick + "email/complete"), 0u);
  // The flow waits at its code: the next run takes it up and sends the code.
  const RunResult signed_in = session("sign-in --code someone@quilo-test.net", {code_});
  expectSignedIn(signed_in);
  EXPECT_EQ(world_->account().CountRequests(kQuick + "email/start"), 1u);
  ASSERT_EQ(session("sign-out").exit_code, 0);

  const RunResult created =
      session(std::string("sign-in --code ") + kNewAccount, {code_, "accept"});
  EXPECT_THAT(created.output, HasSubstr("terms: " + terms_));
  expectSignedIn(created);
  const auto completions = world_->account().Requests("", kQuick + "email/complete");
  ASSERT_FALSE(completions.empty());
  EXPECT_THAT(completions.back().body,
              HasSubstr("\"terms\":{\"version\":\"" + terms_ + "\",\"accepted\":true}"));
  ASSERT_EQ(session("sign-out").exit_code, 0);

  const RunResult recovered =
      session(std::string("sign-in --code ") + kRecovered, {code_, "confirm"});
  EXPECT_THAT(recovered.output, HasSubstr("recovery"));
  expectSignedIn(recovered);
  EXPECT_EQ(world_->account().CountRequests(kQuick + "email/recovery"), 1u);
}

TEST_F(EmailSignInTest, AStartWhoseAnswerIsLostOrNotTakenIsGivenUpThroughTheCleanupQueue) {
  // The account API makes the flow but its answer is cut off on the way back: the app never
  // learns the flow's id. The flow can only be given up; with no id there is nothing to send.
  quick_->CutNextAnswer("email/start");
  const RunResult cut = session("sign-in --code someone@quilo-test.net", {code_});
  EXPECT_EQ(cut.exit_code, 1) << cut.output;
  EXPECT_THAT(cut.output, HasSubstr("account request failed"));
  const RunResult given_up = session("cancel");
  EXPECT_EQ(given_up.exit_code, 0) << given_up.output;
  EXPECT_EQ(world_->account().CountRequests(kQuick + "email/cancel"), 0u);

  // The answer arrives with an expiry beyond the app's own deadline: the flow is kept with its
  // id but not taken. Given up, the cleanup drain cancels it at the server.
  std::shared_ptr<fakeaccount::QuickServer> quick = quick_;
  fakeaccount::Answer late;
  late.respond = [quick](const fakeaccount::Recorded& r) {
    json::Value doc = fakeaccount::bodies::parsed(r.body);
    const std::string id =
        quick->Open("email", fakeaccount::bodies::member(doc, "requester_verifier"), r.origin);
    const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
    return fakeaccount::Answer::Json(
        200, "{\"flow_id\":\"" + id + "\",\"challenge_id\":\"" + id + "\",\"expires_at\":\"" +
                 base::FormatRFC3339(*now.Add(1h)) + "\",\"resend_at\":\"" +
                 base::FormatRFC3339(*now.Add(60s)) + "\",\"terms_version\":\"t-1\"}");
  };
  world_->account().Once("", "POST", kQuick + "email/start", late);
  const RunResult untaken = session("sign-in --code someone@quilo-test.net", {code_});
  EXPECT_EQ(untaken.exit_code, 1) << untaken.output;
  const auto flows = emailFlows(2);
  ASSERT_EQ(flows.size(), 2u);
  const RunResult cancelled = session("cancel");
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.output;
  // sessionctl ends only once its drain has sent the cancellation.
  EXPECT_EQ(world_->account().CountRequests(kQuick + "email/cancel"), 1u);
  EXPECT_EQ(quick_->Find(flows[1].id)->outcome, fakeaccount::QuickServer::Outcome::kCancelled);
  EXPECT_EQ(quick_->Find(flows[0].id)->outcome, fakeaccount::QuickServer::Outcome::kPending);

  // Nothing is left in the way of the next sign-in.
  expectSignedIn(session("sign-in --code someone@quilo-test.net", {code_}));
}

TEST_F(EmailSignInTest, ACompletionWhoseAnswerWasLostIsAdoptedByTheNextRunThroughItsReceipt) {
  // The code reaches the account API, which completes the flow, but the answer is cut off.
  quick_->CutNextAnswer("email/complete");
  const RunResult cut = session("sign-in --code someone@quilo-test.net", {code_});
  EXPECT_EQ(cut.exit_code, 1) << cut.output;
  const auto flows = emailFlows(1);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(quick_->Find(flows[0].id)->completions, 1);

  // The next run restores the flow at "completing" and asks for its receipt: no code, no new
  // flow, and the session of the completion is stored.
  const RunResult next = session("status");
  EXPECT_EQ(next.exit_code, 0) << next.output;
  EXPECT_THAT(next.output, HasSubstr("session: session_stored"));
  EXPECT_EQ(world_->account().CountRequests(kQuick + "email/receipt"), 1u);
  EXPECT_EQ(world_->account().CountRequests(kQuick + "email/start"), 1u);
}

TEST_F(EmailSignInTest, ALinkTheServerWantsProvedIsProvedByEmailReauthentication) {
  expectSignedIn(session("sign-in --code someone@quilo-test.net", {code_}));
  const RunResult linked =
      session(std::string("link-email ") + kLinked + " --by-email", {code_, code_});
  EXPECT_EQ(linked.exit_code, 0) << linked.output;
  EXPECT_THAT(linked.output,
              HasSubstr("proof: code sent to " + *user_.session.account.customer.email));
  EXPECT_THAT(linked.output, HasSubstr("re-authentication code"));
  EXPECT_THAT(linked.output, HasSubstr("identities after:"));
  // Two e-mail flows after the sign-in's: the link, then its re-authentication.
  const auto starts = world_->account().Requests("", kQuick + "email/start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_THAT(starts[1].body, HasSubstr("\"purpose\":\"link\""));
  EXPECT_THAT(starts[2].body, HasSubstr("\"purpose\":\"reauth\""));
  // The link's last completion carries the grant the re-authentication gave.
  const auto completions = world_->account().Requests("", kQuick + "email/complete");
  ASSERT_FALSE(completions.empty());
  EXPECT_THAT(completions.back().body, HasSubstr("\"grant_id\""));
  EXPECT_THAT(completions.back().body, Not(HasSubstr("\"code\"")));
  const auto flows = emailFlows(3);
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[1].outcome, fakeaccount::QuickServer::Outcome::kApproved);
}

}  // namespace
}  // namespace quilo::sandbox
