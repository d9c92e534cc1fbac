// Account changes end to end: the installed system in the sandbox with the world beside it, the
// principal signed in with sessionctl to an account that signs in by e-mail: a first password is
// set up after a proof with the current password, and a wrong password proves nothing.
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
const std::string kChanges = fakeaccount::kAccountChangesPrefix;

class AccountChangesTest : public ServiceWorldTest {
 protected:
  void SetUp() override {
    ServiceWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
    // The world's account served by all of the account API again, with a quick server of the
    // test's own whose grants and changes it can read.
    const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
    user_ = fakeaccount::AccountFixture::Verified(now);
    fakeaccount::ServeAccount(world_->account(), "", user_);
    auto keys = fakeaccount::DeviceKeyServer::Serve(
        world_->account(), "", fakeaccount::DeviceKeyFixture::For(user_, base::RealClock()));
    fakeaccount::QuickFixture fixture = fakeaccount::QuickFixture::At(now);
    fixture.session = user_.session;
    fixture.clock = &base::RealClock();
    fixture.flow_lifetime = 5min;
    quick_ = fakeaccount::QuickServer::Serve(world_->account(), "", fixture);
    quick_->UseDeviceKeys(keys);
    password_ = fixture.password;
  }

  void TearDown() override {
    // The principal's store outlives the test: leave it signed out, as the other tests expect.
    if (service_) (void)session("sign-out");
    ServiceWorldTest::TearDown();
  }

  // sessionctl as the principal with lines on its standard input, its errors in the output.
  RunResult session(const std::string& args, const std::vector<std::string>& lines = {}) {
    std::string input;
    for (const std::string& l : lines) input += "'" + l + "' ";
    const std::string feed = lines.empty() ? "true" : "printf '%s\\n' " + input;
    base::Result<RunResult> r = RunAs(
        principal(),
        {"sh", "-c", feed + " | " + kBuild.Program("sessionctl") + " " + args + " 2>&1"},
        {.capture = true});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(RunResult{});
  }

  void signIn() {
    const RunResult r = session("sign-in " + *user_.session.account.customer.email,
                                {"correct horse battery"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_THAT(r.output, HasSubstr("session: session_stored, access available"));
  }

  fakeaccount::AccountFixture user_;
  std::shared_ptr<fakeaccount::QuickServer> quick_;
  std::string password_;
};

TEST_F(AccountChangesTest, APasswordSetupAfterAPasswordProof) {
  signIn();
  const std::string email_id = user_.session.account.customer.id;

  const RunResult setup = session("set-password", {password_, "New-Password-12"});
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  EXPECT_THAT(setup.output, HasSubstr("identities before: email " + email_id + " (verified);\n"));
  EXPECT_THAT(setup.output,
              HasSubstr("identities after: email " + email_id + " (verified); password "));
  // Neither password is printed, and the new one went to the account API once.
  EXPECT_THAT(setup.output, Not(HasSubstr(password_)));
  EXPECT_THAT(setup.output, Not(HasSubstr("New-Password-12")));
  const auto sent = world_->account().Requests("", kChanges + "password/setup");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("New-Password-12"));
  const auto grants = quick_->Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].operation_kind, "password_setup");
  EXPECT_TRUE(grants[0].used);

  // A second password is refused, and so is unlinking the e-mail beside only a password.
  const RunResult again = session("set-password", {password_, "New-Password-13"});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_THAT(again.output, HasSubstr("account operation not available"));
  const RunResult unlink = session("unlink " + email_id, {password_});
  EXPECT_EQ(unlink.exit_code, 1) << unlink.output;
  EXPECT_THAT(unlink.output, HasSubstr("account operation not available"));
  EXPECT_EQ(world_->account().CountRequests(kChanges + "reauth"), 1u);
}

TEST_F(AccountChangesTest, AWrongPasswordProvesNothing) {
  signIn();
  const RunResult r = session("set-password", {"not-the-password", "New-Password-12"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("quick account request rejected"));
  EXPECT_THAT(r.output, Not(HasSubstr("not-the-password")));
  EXPECT_EQ(world_->account().CountRequests(kChanges + "password/setup"), 0u);
  EXPECT_TRUE(quick_->Grants().empty());
}

}  // namespace
}  // namespace quilo::sandbox
