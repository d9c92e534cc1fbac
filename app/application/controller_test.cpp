// The controller: connecting and resuming through the account session, the session's sign-out
// stopping the VPN through the mirror, and the shell's poll.
#include "app/application/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/application/testing/script.h"
#include "app/session/testing/owner_fixture.h"

namespace quilo::application {
namespace {

using namespace std::chrono_literals;
using autoconnect::Phase;
using control::Command;
using namespace scripted;

class ControllerTest : public session::SessionTest {
 protected:
  // A controller over the script and a session restored from a stored record.
  std::unique_ptr<Controller> Make(const vault::Record& stored) {
    Store(stored);
    session::Options o;
    o.api = std::make_shared<session::ClientAPI>(std::move(*client_));
    o.storage = session::VaultStorage(Vault());
    o.clock = &clock_;
    auto c = std::make_unique<Controller>(script_.Func(), std::move(o), clock_);
    EXPECT_FALSE(c->Account().Restore(ctx_));
    return c;
  }

  Script script_;
  const autoconnect::Selection best_{.mode = "best"};
};

TEST_F(ControllerTest, ConnectHandsTheDeviceTokenAndTheAccountOriginToTheService) {
  auto app = Make(SignedIn());
  script_.Add(ok(state(kE, 1, Phase::kIdle)));
  ASSERT_FALSE(app->RefreshConnection(ctx_));
  script_.Add(ok(state(kE, 2, Phase::kPreparing, true)));
  ASSERT_FALSE(app->Connect(ctx_, best_, false));
  const control::Request sent = script_.Sent().back();
  EXPECT_EQ(sent.command, Command::kConnect);
  EXPECT_EQ(sent.device_token.Reveal(), account_.device_token);
  EXPECT_EQ(sent.account_origin, account::webOrigin());
  EXPECT_EQ(app->Snapshot().account.access, session::Access::kAvailable);
}

TEST_F(ControllerTest, ASessionThatMayNotConnectSendsNothing) {
  struct Case {
    std::string name;
    std::function<void(vault::Record&)> stored;
    std::optional<fakeaccount::OverviewFixture> overview;
    base::Error err;
  };
  auto spent = fakeaccount::OverviewFixture::Free(account_.overview.account, Now(), 0);
  spent.quota->used_bytes = spent.quota->limit_bytes;
  const std::vector<Case> cases = {
      {"quota used up", [](vault::Record&) {}, spent, session::ErrNotAvailable},
      {"no device", [](vault::Record& r) { r.device_id.clear(), r.device_token.Clear(); },
       std::nullopt, session::ErrNotAvailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.overview) {
      fake_->On("GET", fakeaccount::kAccountPath, fakeaccount::Answer::Json(200, c.overview->Json()));
    }
    vault::Record r = SignedIn();
    c.stored(r);
    client_.emplace(SelectorClient());
    auto app = Make(r);
    script_.Clear();
    script_.Add(ok(state(kE, 1, Phase::kIdle)));
    ASSERT_FALSE(app->RefreshConnection(ctx_));
    EXPECT_EQ(app->Connect(ctx_, best_, false), c.err);
    EXPECT_EQ(script_.Commands(), std::vector<Command>{Command::kSnapshot});
  }
}

// A restarted service that kept traffic blocked is resumed with the stored device token while
// the account API cannot be reached; a restart after the user's own disconnect is not.
TEST_F(ControllerTest, AResumeNeedsNoAccountServer) {
  auto app = Make(SignedIn());
  for (const std::string& origin : account::ConfiguredAccountOrigins()) fake_->SetRefuse(origin, true);

  script_.Add(ok(blockedRestart(kE)));
  ASSERT_FALSE(app->RefreshConnection(ctx_));
  script_.Add(ok(state(kE, 1, Phase::kPreparing, true)));
  ASSERT_FALSE(app->ResumeProtectedConnection(ctx_, best_));
  const control::Request resume = script_.Sent().back();
  EXPECT_EQ(resume.command, Command::kConnect);
  EXPECT_EQ(resume.generation, 0);
  EXPECT_EQ(resume.device_token.Reveal(), account_.device_token);
  EXPECT_EQ(resume.account_origin, account::webOrigin());
  EXPECT_FALSE(resume.map_origin);

  // One that does not ask for a resume: nothing is sent.
  script_.Add(ok(blockedRestart(kF, false)));
  ASSERT_FALSE(app->RefreshConnection(ctx_));
  const size_t calls = script_.Count();
  EXPECT_FALSE(app->ResumeProtectedConnection(ctx_, best_));
  EXPECT_EQ(script_.Count(), calls);

  // The user disconnects; a later restart is not resumed.
  script_.Add(ok(blockedRestart(kF, false)));
  script_.Add(ok(state(kF, 1, Phase::kIdle)));
  ASSERT_FALSE(app->Disconnect(ctx_));
  script_.Add(ok(blockedRestart(kG)));
  ASSERT_FALSE(app->RefreshConnection(ctx_));
  const size_t before = script_.Count();
  EXPECT_FALSE(app->ResumeProtectedConnection(ctx_, best_));
  EXPECT_EQ(script_.Count(), before);
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

TEST_F(ControllerTest, SignOutStopsTheVPNFirst) {
  auto app = Make(SignedIn());
  script_.Add(ok(protectedIn(kE, 3)));
  ASSERT_FALSE(app->RefreshConnection(ctx_));
  // The stop reads the state first; then the service reports idle at the next generation.
  script_.Add(ok(protectedIn(kE, 3)));
  script_.Add(ok(state(kE, 4, Phase::kIdle)));
  const base::Error out = app->Account().Logout(ctx_);
  ASSERT_FALSE(out) << out.Text();
  EXPECT_EQ(script_.Commands(), (std::vector<Command>{Command::kSnapshot, Command::kSnapshot, Command::kStop}));
  EXPECT_EQ(app->Snapshot().account.phase, session::Phase::kSignedOut);
  EXPECT_EQ(Stored().error(), vault::ErrNotFound);
}

TEST_F(ControllerTest, PollsEverySecondAndReportsEachGoodRefresh) {
  auto app = Make(SignedIn());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> refreshed{0};
  script_.Add(ok(state(kE, 1, Phase::kIdle)));
  script_.Add(coded(control::Code::kBusy, state(kE, 1, Phase::kIdle)));
  script_.Add(ok(state(kE, 2, Phase::kIdle)));
  const size_t waiters = clock_.Waiters();
  auto poll = std::async(std::launch::async,
                         [&, ctx = ctx] { return app->Poll(ctx, [&] { ++refreshed; }); });
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(waiters + 1));
    clock_.Advance(999ms);
    EXPECT_EQ(script_.Count(), n - 1);
    clock_.Advance(1ms);
    script_.WaitForCount(n);
  }
  // The third refresh was reported; the second, refused as busy, was not.
  ASSERT_TRUE(clock_.BlockUntilWaiters(waiters + 1));
  cancel();
  EXPECT_EQ(poll.get(), base::ErrCanceled);
  EXPECT_EQ(refreshed.load(), 2);
  EXPECT_EQ(app->Snapshot().connection.state.generation, 2);
}

}  // namespace
}  // namespace quilo::application
