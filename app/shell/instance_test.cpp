#include "app/shell/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <string>

#include "base/fake_clock.h"
#include "core/desktopinstance/desktopinstance.h"
#include "core/winidentity/winidentity.h"
#include "platform/identity/identity.h"
#include "platform/namedobj/testing/user_folder.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"

namespace quilo::shell {
namespace {

using namespace std::chrono_literals;
using pipe::testing::ErrOf;
using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

// Counts the calls of a callback and lets the test wait for them.
class Calls {
 public:
  std::function<void()> Func() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// In this process (root) the objects are the machine's; the names are a user's all the same.
class InstanceTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSddl = "D:P(A;;GA;;;SY)";

  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    names_ = *desktopinstance::NamesFor("S-1-5-21-1-2-3-1001");
  }
  base::Result<Claim> ClaimAgain(std::function<void()> on_raise = {}) {
    return ClaimNamedInstance(base::Context::Background(), paths_, names_, kSddl,
                              std::move(on_raise), clock_);
  }

  TempRoot root_;
  paths::MachinePaths paths_;
  desktopinstance::Names names_;
  base::FakeClock clock_;
};

TEST_F(InstanceTest, ALaterStartRaisesTheFirstAndReleaseFreesTheNames) {
  Calls raised;
  auto first = ClaimAgain(raised.Func());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->first());

  for (int n = 1; n <= 2; ++n) {
    auto later = ClaimAgain();
    ASSERT_TRUE(later) << later.error().Text();
    EXPECT_FALSE(later->first());
    raised.WaitFor(n);
  }
  first->instance->Release();
  first->instance->Release();
  EXPECT_EQ(raised.Count(), 2);  // the release's own wake-up raised nothing

  auto next = ClaimAgain();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->first());
}

// The first instance holds the mutex but has not made its raise event yet (or has just let it
// go): a later start keeps trying for one second, then gives up.
TEST_F(InstanceTest, ALaterStartRetriesTheRaiseEventForOneSecond) {
  auto owner = namedobj::Mutex::Create(paths_, names_.owner, kSddl);
  ASSERT_TRUE(owner);

  auto gives_up = std::async(std::launch::async, [&] { return ClaimAgain(); });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1)) << "stopped retrying after " << i * 20 << " ms";
    clock_.Advance(20ms);
  }
  EXPECT_EQ(ErrOf(gives_up.get()), namedobj::ErrNotFound);

  // The event appears while it retries: the later start sets it and ends as not first.
  auto finds_it = std::async(std::launch::async, [&] { return ClaimAgain(); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  auto raise = namedobj::Event::Create(paths_, names_.raise, kSddl);
  ASSERT_TRUE(raise);
  clock_.Advance(20ms);
  auto claim = finds_it.get();
  ASSERT_TRUE(claim) << claim.error().Text();
  EXPECT_FALSE(claim->first());
  EXPECT_TRUE(*raise->Wait(0ms));
}

TEST_F(InstanceTest, AStartWhoseRaiseEventCannotBeMadeKeepsNothing) {
  auto squatted = namedobj::Event::Create(paths_, names_.raise, kSddl);
  ASSERT_TRUE(squatted);
  EXPECT_EQ(ErrOf(ClaimAgain()), namedobj::ErrAlreadyExists);
  // The mutex went with the failed claim.
  EXPECT_TRUE(namedobj::Mutex::Create(paths_, names_.owner, kSddl));
}

TEST_F(InstanceTest, TheExitListenerFiresOnceAndOnlyWhenSet) {
  EXPECT_EQ(ErrOf(ListenExitEvent(paths_, names_.maintenance_exit, kSddl, {})),
            ErrExitCallbackMissing);
  EXPECT_EQ(ErrOf(RegisterMaintenanceExit(paths_, {})), ErrExitCallbackMissing);

  Calls exits;
  auto listener = ListenExitEvent(paths_, names_.maintenance_exit, kSddl, exits.Func());
  ASSERT_TRUE(listener);
  EXPECT_EQ(ErrOf(ListenExitEvent(paths_, names_.maintenance_exit, kSddl, exits.Func())),
            namedobj::ErrAlreadyExists);
  auto setter = namedobj::Event::Open(paths_, names_.maintenance_exit, namedobj::Scope::Machine());
  ASSERT_TRUE(setter);
  ASSERT_FALSE(setter->Set());
  exits.WaitFor(1);
  ASSERT_FALSE(setter->Set());  // the listener has ended; nobody acts on it
  (*listener)->Stop();
  EXPECT_EQ(exits.Count(), 1);

  // Stopped before anything was set: the callback never runs, and the name is free again.
  Calls never;
  auto quiet = ListenExitEvent(paths_, names_.maintenance_exit, kSddl, never.Func());
  ASSERT_TRUE(quiet);
  (*quiet)->Stop();
  EXPECT_EQ(never.Count(), 0);
  EXPECT_EQ(
      ErrOf(namedobj::Event::Open(paths_, names_.maintenance_exit, namedobj::Scope::Machine())),
      namedobj::ErrNotFound);
}

// Root's SID (LocalSystem) cannot own an installation: the app gets no names and does not start.
TEST_F(InstanceTest, AUserWhoCannotOwnAnInstallationIsRefused) {
  EXPECT_EQ(ErrOf(ClaimInstance(base::Context::Background(), paths_, {})),
            winidentity::ErrWindowsIdentity);
  EXPECT_EQ(ErrOf(RegisterMaintenanceExit(paths_, [] {})), winidentity::ErrWindowsIdentity);
}

// ---------------------------------------------------------------------------------------------
// Real processes: the app's start-up of each user as its own process.

class InstanceProcessTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kUser = 4242;
  static constexpr uint32_t kOther = 4343;

  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    ASSERT_FALSE(namedobj::testing::MakeUserRunFolder(paths_, kUser));
    ASSERT_FALSE(namedobj::testing::MakeUserRunFolder(paths_, kOther));
  }
  std::unique_ptr<PeerProcess> Start(uint32_t uid, bool hold = false) {
    std::vector<std::string> args = {"--uid", std::to_string(uid), root_.path()};
    if (hold) args.push_back("hold");
    return std::make_unique<PeerProcess>(QUILO_SHELL_INSTANCEAPP, args);
  }
  // Starts the user's app and waits until its window runs.
  std::unique_ptr<PeerProcess> StartWindow(uint32_t uid) {
    auto app = Start(uid);
    EXPECT_EQ(app->ReadLine(), "listening");
    EXPECT_EQ(app->ReadLine(), "window");
    return app;
  }
  std::string Sid(uint32_t uid) { return *identity::SidForUid(uid); }
  // Ends the user's app with the launcher's exit signal and checks that it closed normally.
  void SignalAndExpectClosed(uint32_t uid, PeerProcess& app) {
    ASSERT_FALSE(desktopinstance::SignalExit(paths_, Sid(uid)));
    EXPECT_EQ(app.ReadLine(), "closed");
    EXPECT_EQ(app.Wait(), 0);
  }

  TempRoot root_;
  paths::MachinePaths paths_;
};

TEST_F(InstanceProcessTest, ASecondStartOfOneUserRaisesTheFirstAndExitsZero) {
  auto first = StartWindow(kUser);
  for (int i = 0; i < 2; ++i) {
    auto second = Start(kUser);
    EXPECT_EQ(second->ReadLine(), "raised-running");
    EXPECT_EQ(second->Wait(), 0);
    EXPECT_EQ(first->ReadLine(), "raised");
  }
  SignalAndExpectClosed(kUser, *first);
  // Nothing runs any more: the signal has no one to tell and succeeds; the next start is first.
  EXPECT_FALSE(desktopinstance::SignalExit(paths_, Sid(kUser)));
  auto next = StartWindow(kUser);
  SignalAndExpectClosed(kUser, *next);
}

TEST_F(InstanceProcessTest, EachUserHasItsOwnInstance) {
  auto mine = StartWindow(kUser);
  auto theirs = StartWindow(kOther);
  // Ending one user's app leaves the other's running and holding its instance.
  SignalAndExpectClosed(kOther, *theirs);
  auto second = Start(kUser);
  EXPECT_EQ(second->ReadLine(), "raised-running");
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(mine->ReadLine(), "raised");
  SignalAndExpectClosed(kUser, *mine);
}

TEST_F(InstanceProcessTest, SignalsEndTheAppWithExitZero) {
  struct Case {
    const char* name;
    int signal;
    bool before_window;
  };
  for (const Case& c : {Case{"interrupt in the window", SIGINT, false},
                        Case{"termination in the window", SIGTERM, false},
                        Case{"termination before the window", SIGTERM, true},
                        Case{"interrupt before the window", SIGINT, true}}) {
    SCOPED_TRACE(c.name);
    auto app = Start(kUser, c.before_window);
    ASSERT_EQ(app->ReadLine(), "listening");
    if (!c.before_window) {
      ASSERT_EQ(app->ReadLine(), "window");
    }
    auto process = process::Process::Open(app->pid());
    ASSERT_TRUE(process);
    ASSERT_FALSE(process->Signal(c.signal));
    // In the window the app closes it and releases in order; before it, it ends at once.
    EXPECT_EQ(app->ReadLine(), c.before_window ? "" : "closed");
    EXPECT_EQ(app->Wait(), 0);
  }
}

TEST_F(InstanceProcessTest, AUserWhoCannotOwnAnInstallationCannotStart) {
  PeerProcess app(QUILO_SHELL_INSTANCEAPP, {root_.path()});  // as root: LocalSystem
  EXPECT_EQ(app.ReadLine(), "claim-error " + winidentity::ErrWindowsIdentity.Text());
  EXPECT_EQ(app.Wait(), 1);
}

}  // namespace
}  // namespace quilo::shell
