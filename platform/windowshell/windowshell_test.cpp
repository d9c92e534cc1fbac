/*
 * Checks the fake shell's event loop and records, then the bridge's parsing and matching of calls.
 * Loop tests mostly put Run on a second thread and use the Wait methods to fix the order between
 * the two threads, joining before they read what the hooks wrote. The bridge tests feed JSON text
 * through ParseCall and, for matching, pass the result on to Resolve.
 */
#include "platform/windowshell/windowshell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/windowshell/testing/fake_shell.h"

namespace quilo::windowshell {
namespace {

using testing::FakeShell;

// The close rule every shell keeps: a close is a question, and the window stays while the
// before-close hook says so, whether the app or the system asked.
TEST(FakeShellTest, CloseAsksBeforeCloseAndEndsOnlyWhenAllowed) {
  FakeShell shell;
  // Atomic because the test thread changes it while the loop's thread may read it in the hook.
  std::atomic<bool> keep{true};
  std::atomic<bool> app_ended_at_shutdown{false};
  // Plain variables, written on the loop's thread and read only after the join.
  std::thread::id start_thread, ready_thread;
  Hooks hooks;
  hooks.start = [&](const base::Context&) { start_thread = std::this_thread::get_id(); };
  hooks.page_ready = [&](const base::Context&) { ready_thread = std::this_thread::get_id(); };
  hooks.before_close = [&](const base::Context& app) {
    EXPECT_FALSE(app.Done());
    return keep.load();
  };
  hooks.shutdown = [&](const base::Context& app) { app_ended_at_shutdown = app.Done(); };

  std::thread::id ui_thread;
  base::Error run_err;
  std::thread ui([&] {
    ui_thread = std::this_thread::get_id();
    run_err = shell.Run(Options{.title = "t"}, hooks);
  });
  // Without this wait Quit could come before the window opens and be merely recorded, and
  // WaitCloseAnswers would never return.
  shell.WaitRunning();
  shell.FirePageReady();
  shell.Quit();
  shell.WaitCloseAnswers(1);
  shell.SystemClose();
  // Both earlier closes must have been answered before keep changes, or the second could read
  // false and end the loop early.
  shell.WaitCloseAnswers(2);
  EXPECT_TRUE(shell.Running());
  keep = false;
  shell.SystemClose();
  ui.join();

  EXPECT_FALSE(run_err);
  // Quit and the first SystemClose met keep as true, the last SystemClose met it as false.
  EXPECT_EQ(shell.CloseAnswers(), (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(shell.Running());
  EXPECT_TRUE(app_ended_at_shutdown);
  EXPECT_EQ(start_thread, ui_thread);
  // The page-ready event was queued ahead of the first close, so its hook has run by now.
  EXPECT_EQ(ready_thread, ui_thread);
  EXPECT_EQ(shell.LastOptions().title, "t");
  // The two system closes leave no record; only the app's own request counts as an action.
  EXPECT_EQ(shell.Actions(), std::vector<Action>{Action::kQuit});
}

TEST(FakeShellTest, RecordsActionsAndAnswersScreensWithoutALoop) {
  FakeShell shell;
  EXPECT_EQ(shell.Screens(base::Context::Background()).error(), ErrScreensUnavailable);
  shell.SetScreens(std::vector<Screen>{{{1366, 768}, true}});
  auto screens = shell.Screens(base::Context::Background());
  ASSERT_TRUE(screens.has_value());
  EXPECT_EQ(*screens, (std::vector<Screen>{{{1366, 768}, true}}));
  shell.SetMinSize({400, 620});
  shell.SetSize({480, 672});
  shell.Centre();
  shell.Show();
  shell.Quit();  // no loop: recorded, nothing else
  // Both Screens calls appear, the refused one as well as the answered one.
  EXPECT_EQ(shell.Recorded(), (std::vector<testing::Posted>{{Action::kScreens, {}},
                                                            {Action::kScreens, {}},
                                                            {Action::kSetMinSize, {400, 620}},
                                                            {Action::kSetSize, {480, 672}},
                                                            {Action::kCentre, {}},
                                                            {Action::kShow, {}},
                                                            {Action::kQuit, {}}}));
  EXPECT_TRUE(shell.CloseAnswers().empty());

  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The ended context wins over the screen list set above.
  EXPECT_EQ(shell.Screens(ended).error(), base::ErrCanceled);
}

// An app may ask to quit as soon as it starts (an exit request that came early): not lost.
TEST(FakeShellTest, QuitFromTheStartHookIsHandled) {
  FakeShell shell;
  Hooks hooks;
  hooks.start = [&](const base::Context&) { shell.Quit(); };
  // Run can use the test's own thread here because the start hook has already queued the close:
  // the loop finds it on its first wait, the empty before-close hook counts as false, and Run
  // returns. Were the Quit dropped, this call would hang.
  EXPECT_FALSE(shell.Run({}, hooks));
  EXPECT_EQ(shell.CloseAnswers(), std::vector<bool>{false});
}

TEST(FakeShellTest, FailedRunRunsNoHook) {
  FakeShell shell;
  shell.FailRun(ErrWindowUnavailable);
  bool called = false;
  Hooks hooks;
  hooks.start = [&](const base::Context&) { called = true; };
  hooks.shutdown = [&](const base::Context&) { called = true; };
  EXPECT_EQ(shell.Run({}, hooks), ErrWindowUnavailable);
  EXPECT_FALSE(called);
  // A failed Run counts as a finished one.
  EXPECT_EQ(shell.Runs(), 1);
}

TEST(FakeShellTest, SecondLaunchReachesTheOptionsCallbackOnTheLoop) {
  FakeShell shell;
  std::atomic<int> notices{0};
  Options options;
  options.unique_id = "id";
  options.on_second_launch = [&] { ++notices; };
  std::thread ui([&] { (void)shell.Run(options, {}); });
  // The Quit below needs an open window; otherwise the loop would never end and the join would
  // block.
  shell.WaitRunning();
  shell.FireSecondLaunch();
  // Queued behind the second launch, so the callback runs first; a close handled earlier would
  // clear the waiting event.
  shell.Quit();  // no before-close hook: closes
  ui.join();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(shell.CloseAnswers(), std::vector<bool>{false});
}

}  // namespace
}  // namespace quilo::windowshell

namespace quilo::windowshell {
namespace {

TEST(BridgeTest, ParseCallTakesOnlyTheCallRecord) {
  auto call = ParseCall(R"({"method":"Connect","args":["DE"]})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->method, "Connect");
  EXPECT_EQ(call->args, json::Value::MakeArray({json::Value("DE")}));
  // Covers text that is no object, a missing or extra member, a wrong type for either member, a
  // key differing only in case, text after the object and an unclosed array. The wrong types pass
  // the member count and fail at the type check.
  for (std::string_view bad :
       {"", "[]", "\"Connect\"", R"({"method":"Connect"})", R"({"args":[]})",
        R"({"method":1,"args":[]})", R"({"method":"Connect","args":{}})",
        R"({"method":"Connect","args":[],"extra":1})",
        R"({"method":"Connect","METHOD":"x","args":[]})", R"({"method":"Connect","args":[]} x)",
        R"({"method":"Connect","args":[)"}) {
    EXPECT_EQ(ParseCall(bad).error(), ErrCallRefused) << bad;
  }
}

TEST(BridgeTest, ResolveChecksTheMethodAndEveryArgument) {
  // Only has to be non-empty, since Resolve returns the method without running it.
  auto ok = [](const base::Context&, std::span<const json::Value>) {
    return base::Result<json::Value>(json::Value());
  };
  Bridge bridge;
  bridge.methods["SaveSettings"] = {{ArgType::kString, ArgType::kBool}, ok};
  bridge.methods["View"] = {{}, ok};
  // Name and empty argument list match, so only the empty function can cause the refusal.
  bridge.methods["NoCall"] = {{}, nullptr};
  struct Case {
    std::string_view call;
    bool resolves;
  };
  // The refusals take one cause at a time: too few or too many arguments, the right types in the
  // wrong order, null for a bool, then names the map does not hold, where "view" differs from
  // "View" in case alone.
  const Case cases[] = {
      {R"({"method":"SaveSettings","args":["keep_running",true]})", true},
      {R"({"method":"View","args":[]})", true},
      {R"({"method":"SaveSettings","args":["keep_running"]})", false},
      {R"({"method":"SaveSettings","args":["keep_running",true,1]})", false},
      {R"({"method":"SaveSettings","args":[true,"keep_running"]})", false},
      {R"({"method":"SaveSettings","args":["keep_running",null]})", false},
      {R"({"method":"View","args":[null]})", false},
      {R"({"method":"view","args":[]})", false},
      {R"({"method":"toString","args":[]})", false},
      {R"({"method":"NoCall","args":[]})", false},
  };
  for (const Case& c : cases) {
    auto call = ParseCall(c.call);
    // Each message is well formed, so a refusal below comes from Resolve and not from the parser.
    ASSERT_TRUE(call.has_value()) << c.call;
    auto method = Resolve(bridge, *call);
    EXPECT_EQ(method.has_value(), c.resolves) << c.call;
    if (!c.resolves) {
      EXPECT_EQ(method.error(), ErrCallRefused);
    }
  }
}

}  // namespace
}  // namespace quilo::windowshell
