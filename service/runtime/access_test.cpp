// The account access monitor on fakes and the fake clock: every 30 s of a protected connection the
// device's bootstrap is checked; a lost entitlement or quota disconnects, a withdrawn profile
// recovers, and a failing or late answer changes nothing.
#include <gtest/gtest.h>

#include <functional>

#include "base/fake_clock.h"
#include "base/json/json.h"
#include "core/account/bootstrap.h"
#include "core/account/errors.h"
#include "service/runtime/runtime.h"
#include "service/runtime/testing/fakes.h"
#include "service/runtime/testing/runtime_peer.h"
#include "testing/fakeaccount/device.h"

namespace quilo::runtime {
namespace {

using autoconnect::Phase;
using namespace std::chrono_literals;
using testing::CallLog;
using testing::FakeCollaborators;
using testing::RuntimePeer;

const base::Secret kToken("device-token-0123456789");

bool setWithin(const base::Event& event) {
  auto [limit, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 20s);
  const bool set = !event.Wait(limit);
  cancel();
  return set;
}

// The device as a free one with a data quota.
void withQuota(fakeaccount::BootstrapFixture& b, int64_t limit, int64_t used,
               std::optional<base::Time> exhausted = {}, std::optional<base::Time> cut = {}) {
  b.entitlement_kind = "free";
  b.unlimited = false;
  b.ad_free = false;
  b.quota = fakeaccount::FixtureQuota{limit, used, b.expires_at, exhausted, cut};
}

base::Error apiError(int status) {
  account::APIError e;
  e.status = status;
  return e.AsError();
}

// The account client's bootstrap as the monitor sees it: a fixture document decoded as the client
// decodes it, or an error; optionally held until the caller gives up.
class FakeBootstrap {
 public:
  void Answer(base::Result<account::Bootstrap> answer, bool hold = false) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    hold_ = hold;
  }
  void Answer(const fakeaccount::BootstrapFixture& fixture) {
    auto b = json::DecodeLenient<account::Bootstrap>(fixture.Json(), 1 << 22);
    ASSERT_TRUE(b.has_value());
    Answer(std::move(*b));
  }
  const CallLog<int>& Log() const { return log_; }
  BootstrapLoader AsLoader() {
    return [this](const base::Context& ctx, const base::Secret&) {
      base::Result<account::Bootstrap> answer = base::Fail(ErrConnectionUnavailable);
      bool hold = false;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
        hold = hold_;
      }
      log_.Add(0);
      if (hold) ctx.Wait();
      return answer;
    };
  }

 private:
  std::mutex mu_;
  base::Result<account::Bootstrap> answer_ = base::Fail(ErrConnectionUnavailable);
  bool hold_ = false;
  CallLog<int> log_;
};

class AccessTest : public ::testing::Test {
 public:
  // A runtime whose access check reads the fake bootstrap, protected on "us-ss" at T0.
  void start() {
    fakes_ = FakeCollaborators(&clock_);
    bootstrap_ = std::make_shared<FakeBootstrap>();
    fakes_.check_access = accessCheck(bootstrap_->AsLoader(), clock_);
    auto rt = Runtime::New(testing::FakeRuntimeOptions(fakes_, &clock_));
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    // Re-proofs every hour only, so that moving the clock by 30 s races no proof's time limit.
    RuntimePeer::SetProofInterval(*rt_, 1h);
    t0_ = clock_.Now();
    fakes_.planner->Answer(Plan{testing::FixtureDocuments({"us-ss"}, t0_), std::nullopt});
    ASSERT_EQ(rt_->Connect(rt_->Snapshot().epoch, 0, kToken, {"best", ""}, false), base::Error());
    run_ = RuntimePeer::CurrentRun(*rt_);
    auto proven = RuntimePeer::ProtectedSignal(*rt_);
    ASSERT_TRUE(proven && setWithin(*proven));
  }
  // The premium fixture at T0, which offers "us-ss".
  fakeaccount::BootstrapFixture premium() {
    return fakeaccount::BootstrapFixture::Premium(base::Time::FromSystemClock(t0_));
  }
  // Moves the clock to the monitor's next check, once its ticker and the watch's two are armed.
  void nextCheck() {
    ASSERT_TRUE(clock_.BlockUntilWaiters(3));
    clock_.Advance(kAccessInterval);
  }

  base::FakeClock clock_;
  FakeCollaborators fakes_{&clock_};
  std::shared_ptr<FakeBootstrap> bootstrap_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<runtime::Run> run_;
  base::WallTime t0_;
};

TEST_F(AccessTest, LostAccessDisconnectsWithoutReconnect) {
  base::Time past;  // just before the check
  struct {
    const char* name;
    std::function<void(fakeaccount::BootstrapFixture&)> change;
    base::Error refusal;  // instead of a bootstrap
  } cases[] = {
      {"entitlement expired", [&](auto& b) { b.entitlement_expires_at = past; }, {}},
      {"automatic connection off", [](auto& b) { b.automatic_connection = false; }, {}},
      {"quota used up", [](auto& b) { withQuota(b, 100, 100); }, {}},
      {"quota exhausted", [&](auto& b) { withQuota(b, 100, 1, past); }, {}},
      {"disconnect time passed", [&](auto& b) { withQuota(b, 100, 1, {}, past); }, {}},
      {"credentials refused", nullptr, apiError(401)},
      {"device forbidden", nullptr, apiError(403)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    past = base::Time::FromSystemClock(clock_.Now() + 29s);
    if (c.refusal) {
      bootstrap_->Answer(base::Fail(c.refusal));
    } else {
      fakeaccount::BootstrapFixture b = premium();
      c.change(b);
      bootstrap_->Answer(b);
    }
    nextCheck();
    ASSERT_TRUE(setWithin(*run_->done));
    const Snapshot s = rt_->Snapshot();
    EXPECT_EQ(s.failure_code, FailureCode(Failure::kAccessDenied));
    EXPECT_EQ(s.generation, 2);  // the monitor's "disconnect"
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(RuntimePeer::State(*rt_).phase, Phase::kIdle);
    EXPECT_TRUE(run_->intent->ctx.Done());  // no reconnect waits
    EXPECT_EQ(fakes_.owner->CountOf("Stop"), 1u);
    EXPECT_EQ(bootstrap_->Log().Count(), 1u);
    ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
  }
}

TEST_F(AccessTest, WithdrawnProfileRecoversOnAnotherCycle) {
  struct {
    const char* name;
    std::function<void(fakeaccount::BootstrapFixture&)> change;
  } cases[] = {
      {"profile gone",
       [](auto& b) { std::erase_if(b.profiles, [](const auto& p) { return p.id == "us-ss"; }); }},
      {"node moved to another country",
       [](auto& b) {
         std::string node;
         for (auto& p : b.profiles) {
           if (p.id == "us-ss") node = p.node_id;
         }
         for (auto& p : b.profiles) {
           if (p.node_id == node) p.country_code = "DE";
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    fakeaccount::BootstrapFixture b = premium();
    c.change(b);
    bootstrap_->Answer(b);
    fakes_.planner->HoldUntilReleased();
    nextCheck();
    // The route is gone: the run begins a recovery and plans again, without a disconnect.
    ASSERT_TRUE(fakes_.planner->Log().WaitForCount(2));
    Snapshot s = rt_->Snapshot();
    EXPECT_EQ(s.phase, Phase::kRecovering);
    EXPECT_EQ(s.generation, 2);
    EXPECT_EQ(s.failure_code, FailureCode(Failure::kRouteUnavailable));
    fakes_.planner->Release();
    auto proven = RuntimePeer::ProtectedSignal(*rt_);
    ASSERT_TRUE(proven && setWithin(*proven));
    EXPECT_EQ(RuntimePeer::CurrentRun(*rt_), run_);
    EXPECT_EQ(rt_->Snapshot().generation, 2);
    EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);
    ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
  }
}

TEST_F(AccessTest, FailingOrLateChecksLeaveTheConnectionAlone) {
  struct {
    const char* name;
    std::function<void(AccessTest&)> answer;
    bool late = false;  // held past the 3 s limit
  } cases[] = {
      {"server error", [](AccessTest& t) { t.bootstrap_->Answer(base::Fail(apiError(500))); }},
      {"unreachable",
       [](AccessTest& t) { t.bootstrap_->Answer(base::Fail(account::ErrUnreachable)); }},
      {"older than the plan",
       [](AccessTest& t) {
         auto b = t.premium();
         b.config_revision = 40;
         withQuota(b, 100, 100);
         t.bootstrap_->Answer(b);
       }},
      {"quota with bytes left",
       [](AccessTest& t) {
         auto b = t.premium();
         withQuota(b, 100, 99);
         t.bootstrap_->Answer(b);
       }},
      {"profile of any country",
       [](AccessTest& t) {
         auto b = t.premium();
         std::string node;
         for (auto& p : b.profiles) {
           if (p.id == "us-ss") node = p.node_id;
         }
         for (auto& p : b.profiles) {
           if (p.node_id == node) p.country_code = "";
         }
         t.bootstrap_->Answer(b);
       }},
      {"denial after the limit",
       [](AccessTest& t) { t.bootstrap_->Answer(base::Fail(apiError(401)), true); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.answer(*this);
    nextCheck();
    ASSERT_TRUE(bootstrap_->Log().WaitForCount(1));
    if (c.late) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(4));  // and the check's 3 s limit
      clock_.Advance(kAccessCheckLimit);
      bootstrap_->Answer(premium());
    }
    // The monitor goes on to its next check: the first answer changed nothing.
    ASSERT_TRUE(clock_.BlockUntilWaiters(3));
    clock_.Advance(kAccessInterval - (c.late ? kAccessCheckLimit : 0s));
    ASSERT_TRUE(bootstrap_->Log().WaitForCount(2));
    const Snapshot s = rt_->Snapshot();
    EXPECT_EQ(s.phase, Phase::kProtected);
    EXPECT_EQ(s.generation, 1);
    EXPECT_EQ(s.failure_code, FailureCode());
    EXPECT_FALSE(run_->ctx.Done());
    ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
  }
}

}  // namespace
}  // namespace quilo::runtime
