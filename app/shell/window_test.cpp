// The window's preparation, first showing and close behaviour, over the real Desktop and a
// headless window shell.
#include "app/shell/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/desktop/testing/desktop_fixture.h"
#include "platform/windowshell/testing/fake_shell.h"

namespace quilo::shell {
namespace {

namespace fs = std::filesystem;
using namespace application::scripted;
using desktop::UICode;
using windowshell::Action;
using windowshell::Screen;
using windowshell::Size;

TEST(InitialSizing, FollowsTheFirstCurrentScreen) {
  struct Case {
    std::string name;
    base::Result<std::vector<Screen>> screens;
    Sizing want;
  };
  const Sizing fallback{{480, 760}, {400, 620}};
  const std::vector<Case> cases = {
      {"a laptop screen", std::vector<Screen>{{{1366, 768}, true}}, {{480, 672}, {400, 620}}},
      {"a small screen", std::vector<Screen>{{{400, 600}, true}}, {{352, 504}, {352, 504}}},
      {"a tiny screen", std::vector<Screen>{{{10, 20}, true}}, {{1, 1}, {1, 1}}},
      {"a large screen", std::vector<Screen>{{{3840, 2160}, true}}, fallback},
      {"the first current screen only",
       std::vector<Screen>{{{800, 600}, false}, {{1366, 768}, true}, {{400, 600}, true}},
       {{480, 672}, {400, 620}}},
      {"no current screen", std::vector<Screen>{{{1366, 768}, false}}, fallback},
      {"a current screen without a size", std::vector<Screen>{{{0, 768}, true}}, fallback},
      {"no screens", std::vector<Screen>{}, fallback},
      {"a failing query", base::Fail(windowshell::ErrScreensUnavailable), fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initialSizing(c.screens), c.want) << c.name;
  }
}

class ShellTest : public desktop::testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    marker_ = dir_ + "/config/Quilo VPN/close-explained-v1";
  }
  void TearDown() override {
    window_.reset();
    DesktopTest::TearDown();
  }

  // The window over the desktop made (not started) by the fixture.
  Window& Over(desktop::Desktop& app) {
    window_ = std::make_unique<Window>(app, shell_, CloseExplanation(marker_));
    return *window_;
  }
  size_t Quits() {
    const std::vector<Action> a = shell_.Actions();
    return static_cast<size_t>(std::count(a.begin(), a.end(), Action::kQuit));
  }
  void CloseAction(preferences::CloseAction action) { Save({.close_action = action}); }

  windowshell::testing::FakeShell shell_;
  std::string marker_;
  std::unique_ptr<Window> window_;
};

TEST_F(ShellTest, ThePlatformOptionsGiveTheWebViewAPrivateProfile) {
  windowshell::Options options;
  ASSERT_FALSE(configurePlatformOptionsIn(dir_ + "/data", options));
  const std::string folder = dir_ + "/data/Quilo VPN/WebView2";
  EXPECT_EQ(options.web_data_folder, folder);
  EXPECT_EQ(options.application_id, "com.quilovpn.vpn.desktop");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // A file where the folder should be fails the start-up and sets nothing.
  std::ofstream(dir_ + "/blocked");
  windowshell::Options untouched;
  EXPECT_TRUE(configurePlatformOptionsIn(dir_ + "/blocked", untouched));
  EXPECT_EQ(untouched.web_data_folder, "");
  EXPECT_EQ(untouched.application_id, "");
}

TEST_F(ShellTest, TheWindowIsSizedAndShownOnceWhenThePageIsFirstReady) {
  desktop::Desktop& app = Started();
  Window& w = Over(app);
  shell_.SetScreens(std::vector<Screen>{{{1366, 768}, true}});
  w.showInitialWindow(ctx_);
  w.showInitialWindow(ctx_);  // a reload
  EXPECT_EQ(shell_.Recorded(), (std::vector<windowshell::testing::Posted>{
                                   {Action::kScreens, {}},
                                   {Action::kSetMinSize, {400, 620}},
                                   {Action::kSetSize, {480, 672}},
                                   {Action::kCentre, {}},
                                   {Action::kShow, {}},
                               }));
}

TEST_F(ShellTest, WindowActionsWaitForTheStartAndEndWithTheApp) {
  desktop::Desktop& app = Make();
  Window& w = Over(app);
  w.raise();
  w.MinimiseWindow();
  w.RequestWindowClose();
  EXPECT_TRUE(shell_.Actions().empty());
  app.startup(ctx_);
  w.raise();
  w.MinimiseWindow();
  w.RequestWindowClose();
  EXPECT_EQ(shell_.Actions(), (std::vector<Action>{Action::kShow, Action::kUnminimise,
                                                   Action::kMinimise, Action::kQuit}));
  app.shutdown();
  w.raise();
  EXPECT_EQ(shell_.Actions().size(), 4u);
}

// Keep running: the explanation the first time for this user, then the plain choice.
TEST_F(ShellTest, ClosingExplainsOnceThenOffersTheChoice) {
  desktop::Desktop& app = Started();
  Window& w = Over(app);
  EXPECT_TRUE(w.beforeClose(ctx_));
  EXPECT_EQ(app.View().error, UICode::kChooseExitExplain);
  EXPECT_TRUE(fs::exists(marker_));
  w.CancelExit();
  EXPECT_EQ(app.View().error, UICode::kNone);
  EXPECT_TRUE(w.beforeClose(ctx_));
  EXPECT_EQ(app.View().error, UICode::kChooseExit);

  // The tray's settings request raises the window but keeps the choice shown.
  w.OpenSettings();
  EXPECT_EQ(app.View().error, UICode::kChooseExit);
  EXPECT_EQ(shell_.Actions(), (std::vector<Action>{Action::kShow, Action::kUnminimise}));
  w.AcknowledgeOpenSettings();
  EXPECT_EQ(app.View().error, UICode::kChooseExit);
  w.CancelExit();
  w.OpenSettings();
  EXPECT_EQ(app.View().error, UICode::kOpenSettings);
  w.AcknowledgeOpenSettings();
  EXPECT_EQ(app.View().error, UICode::kNone);
  EXPECT_EQ(Quits(), 0u);
}

TEST_F(ShellTest, WithoutAMarkerTheExplanationComesEveryTime) {
  desktop::Desktop& app = Started();
  window_ = std::make_unique<Window>(app, shell_, CloseExplanation(""));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(window_->beforeClose(ctx_));
    EXPECT_EQ(app.View().error, UICode::kChooseExitExplain);
  }
  // Any entry of the marker's name counts as shown.
  fs::create_directories(marker_);
  EXPECT_TRUE(CloseExplanation(marker_).Shown());
}

// Disconnect and quit with a working service: the VPN is stopped and the app ends.
TEST_F(ShellTest, ClosingWithDisconnectStopsTheVPNAndEndsTheApp) {
  CloseAction(preferences::CloseAction::kDisconnectAndQuit);
  pipe_.SetState(protectedIn(kE, 3));
  pipe_.script.Add(ok(state(kE, 4, Phase::kIdle)));
  desktop::Desktop& app = Make();
  Window& w = Over(app);
  std::thread ui([&] { (void)shell_.Run({}, w.Hooks()); });
  shell_.WaitRunning();
  WaitUntil([&] { return !app.View().busy && app.View().account == "signed_out"; });
  shell_.SystemClose();
  shell_.WaitRuns(1);
  ui.join();
  EXPECT_EQ(shell_.CloseAnswers(), (std::vector<bool>{true, false}));
  EXPECT_EQ(pipe_.script.Commands(), std::vector<Command>{Command::kStop});
  EXPECT_EQ(app.View().connection, "idle");
}

TEST_F(ShellTest, AFailedDisconnectKeepsTheWindowWithItsCode) {
  CloseAction(preferences::CloseAction::kDisconnectAndQuit);
  desktop::Desktop& app = Started();
  Window& w = Over(app);
  pipe_.script.Add(coded(Code::kRejected, state(kE, 1, Phase::kIdle)));
  EXPECT_EQ(w.StopAndExit(), UICode::kOperationFailed);
  EXPECT_EQ(app.View().error, UICode::kOperationFailed);
  EXPECT_EQ(Quits(), 0u);
  // No quit mark: an operation still runs (and fails, signed out as the session is).
  EXPECT_EQ(app.Connect(""), UICode::kOperationFailed);
}

// A close that waits for the disconnect is abandoned whenever the runner refuses it: while
// another operation runs, and also when there is no controller at all.
TEST_F(ShellTest, ARefusedDisconnectAbandonsTheClose) {
  CloseAction(preferences::CloseAction::kDisconnectAndQuit);
  {
    desktop::Desktop& app = Started();
    Window& w = Over(app);
    Latch other;
    auto run = std::async(std::launch::async, [&] { return app.execute(other.Step(), false); });
    other.WaitEntered();
    EXPECT_TRUE(w.beforeClose(ctx_));
    WaitUntil([&] { return app.View().error != UICode::kClosingDisconnect; });
    EXPECT_EQ(app.View().error, UICode::kNone);
    other.Release();
    EXPECT_EQ(run.get().code, UICode::kNone);
    window_.reset();
    app.shutdown();
    app_.reset();
  }
  desktop::Desktop& app = Make(/*controller_fails=*/true);
  Window& w = Over(app);
  app.startup(ctx_);
  EXPECT_EQ(w.StopAndExit(), UICode::kUnavailable);
  EXPECT_TRUE(w.beforeClose(ctx_));
  WaitUntil([&] { return app.View().error != UICode::kClosingDisconnect; });
  EXPECT_EQ(app.View().error, UICode::kNone);
  EXPECT_EQ(Quits(), 0u);
}

// A cancel-type operation that takes over from the close's disconnect leaves the tunnel as it
// is: the app must not quit as though the disconnect had succeeded.
TEST_F(ShellTest, APreemptedStopAndExitKeepsTheWindow) {
  CloseAction(preferences::CloseAction::kDisconnectAndQuit);
  desktop::Desktop& app = Started();
  Window& w = Over(app);
  pipe_.Hold(Command::kStop);
  auto stop = std::async(std::launch::async, [&] { return w.StopAndExit(); });
  pipe_.WaitFor(Command::kStop);
  (void)app.QuickCancel();
  EXPECT_EQ(stop.get(), UICode::kNone);
  EXPECT_EQ(Quits(), 0u);
  // The quit mark is still clear: closing asks again, and leaving quits now.
  EXPECT_TRUE(w.beforeClose(ctx_));
  w.LeaveRunning();
  EXPECT_EQ(Quits(), 1u);
}

TEST_F(ShellTest, LeavingEndsARunningOperationAndLetsTheWindowClose) {
  desktop::Desktop& app = Started();
  Window& w = Over(app);
  std::promise<void> entered;
  auto run = std::async(std::launch::async, [&] {
    return app.execute(
        [&](const base::Context& ctx, application::Controller&) {
          entered.set_value();
          ctx.Wait();
          return ctx.Err();
        },
        false);
  });
  entered.get_future().wait();
  w.LeaveRunning();
  const desktop::Desktop::Outcome out = run.get();
  EXPECT_EQ(out.code, UICode::kNone);
  EXPECT_EQ(out.ending, desktop::Desktop::Ending::kSuperseded);
  EXPECT_EQ(Quits(), 1u);
  EXPECT_FALSE(w.beforeClose(ctx_));
  EXPECT_EQ(app.Connect(""), UICode::kUnavailable);
  w.LeaveRunning();
  EXPECT_EQ(Quits(), 1u);
}

}  // namespace
}  // namespace quilo::shell
