// Account changes end to end: the installed system in the sandbox with the world beside it, the
// principal signed in with sessionctl to an account with an e-mail and a google identity. A first
// password is set up after a proof with the current password, then the google identity is
// unlinked after a proof with the new password identity; and an e-mail link that the account API
// answers "link_required" is proved with the device login key that the sign-in enrolled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/devicekeys.h"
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
const std::string kGoogleID = "5e0c0a7e-9b1d-4c2e-8f3a-6b7c8d9e0f12";
const std::string kChanges = fakeaccount::kAccountChangesPrefix;

class AccountChangesTest : public ServiceWorldTest {
 protected:
  void SetUp() override {
    ServiceWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
    // The world's account with a google identity beside its e-mail, served by all of the
    // account API: sign-in, overview, device key and quick flows.
    const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
    user_ = fakeaccount::AccountFixture::Verified(now);
    for (auto* identities :
         {&user_.session.account.identities, &user_.overview.account.identities}) {
      identities->value().push_back({kGoogleID, "google", true});
    }
    fakeaccount::ServeAccount(world_->account(), "", user_);
    auto keys = fakeaccount::DeviceKeyServer::Serve(
        world_->account(), "", fakeaccount::DeviceKeyFixture::For(user_, base::RealClock()));
    fakeaccount::QuickFixture fixture = fakeaccount::QuickFixture::At(now);
    fixture.session = user_.session;
    fixture.clock = &base::RealClock();
    fixture.flow_lifetime = 5min;
    fixture.link_requires_proof = true;
    quick_ = fakeaccount::QuickServer::Serve(world_->account(), "", fixture);
    quick_->UseDeviceKeys(keys);
    password_ = fixture.password;
    code_ = fixture.code;
  }

  void TearDown() override {
    // The principal's store outlives the test: leave it signed out, as the other tests expect.
    if (service_) (void)session("sign-out");
    ServiceWorldTest::TearDown();
  }

  RunResult session(const std::string& args, const std::vector<std::string>& lines = {}) {
    return Sessionctl(args, lines);
  }

  void signIn() {
    const RunResult r =
        session("sign-in " + *user_.session.account.customer.email, {"correct horse battery"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_THAT(r.output, HasSubstr("session: session_stored, access available"));
  }

  fakeaccount::AccountFixture user_;
  std::shared_ptr<fakeaccount::QuickServer> quick_;
  std::string password_;
  std::string code_;
};

TEST_F(AccountChangesTest, APasswordSetupThenAnUnlinkEachAfterAPasswordProof) {
  signIn();
  const std::string email_id = user_.session.account.customer.id;

  const RunResult setup = session("set-password", {password_, "New-Password-12"});
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  EXPECT_THAT(setup.output, HasSubstr("identities before: email " + email_id +
                                      " (verified); google " + kGoogleID + " (verified);\n"));
  EXPECT_THAT(setup.output,
              HasSubstr("identities after: email " + email_id + " (verified); google " + kGoogleID +
                        " (verified); password "));
  // Neither password is printed, and the new one went to the account API once.
  EXPECT_THAT(setup.output, Not(HasSubstr(password_)));
  EXPECT_THAT(setup.output, Not(HasSubstr("New-Password-12")));
  const auto sent = world_->account().Requests("", kChanges + "password/setup");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("New-Password-12"));

  // The password identity now proves the unlink of the google identity.
  const RunResult unlink = session("unlink " + kGoogleID, {password_});
  ASSERT_EQ(unlink.exit_code, 0) << unlink.output;
  EXPECT_THAT(unlink.output,
              HasSubstr("identities after: email " + email_id + " (verified); password "));
  EXPECT_THAT(unlink.output, Not(HasSubstr("after: email " + email_id + " (verified); google")));
  EXPECT_EQ(world_->account().CountRequests(kChanges + "identities/" + kGoogleID), 1u);
  const auto grants = quick_->Grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_TRUE(grants[0].used && grants[1].used);

  // The only verified identity left beside the e-mail is the password: the e-mail stays.
  const RunResult refused = session("unlink " + email_id, {password_});
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("account operation not available"));
  EXPECT_EQ(world_->account().CountRequests(kChanges + "reauth"), 2u);
}

TEST_F(AccountChangesTest, AWrongPasswordProvesNothing) {
  signIn();
  const RunResult r = session("unlink " + kGoogleID, {"not-the-password"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("quick account request rejected"));
  EXPECT_THAT(r.output, Not(HasSubstr("not-the-password")));
  EXPECT_THAT(r.output, HasSubstr("identities after: email " + user_.session.account.customer.id +
                                  " (verified); google " + kGoogleID + " (verified);\n"));
  EXPECT_EQ(world_->account().CountRequests(kChanges + "identities/" + kGoogleID), 0u);
  EXPECT_TRUE(quick_->Grants().empty());
}

// The sign-in enrolled this device's login key; the link's proof is its signature over the
// server's step-up challenge, checked by the account API with the enrolled public key.
TEST_F(AccountChangesTest, ALinkAnsweredLinkRequiredIsProvedWithTheDeviceKey) {
  signIn();
  const RunResult r = session("link-email second@quilo-test.net", {code_});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("proof: device key"));
  EXPECT_THAT(r.output, HasSubstr("session: session_stored"));
  const auto step_ups = quick_->StepUps();
  ASSERT_EQ(step_ups.size(), 1u);
  EXPECT_TRUE(step_ups[0].used);
  const auto grants = quick_->Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].proof_kind, "device_key");
  EXPECT_EQ(grants[0].operation_kind, "link");
  EXPECT_TRUE(grants[0].used);
  EXPECT_EQ(world_->account().CountRequests(kChanges + "step-up/confirm"), 1u);
  EXPECT_EQ(world_->account().CountRequests(kChanges + "reauth"), 0u);
}

}  // namespace
}  // namespace quilo::sandbox
