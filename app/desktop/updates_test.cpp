/*
 * Tests the update view and the check and install actions against scripted management replies,
 * with no real pipe or bridge process. UpdatesTest puts its two hooks into the desktop's options
 * through configure_, which Make applies, so the hooks must be set before Make or Started runs. A
 * test then sets answer_, calls the app, and compares the returned view or code with the requests
 * and bridge starts recorded under mu_. The connection state comes separately, from the fixture's
 * control pipe, and reaches the app's view through Refresh. The install rule is also tested alone,
 * on views built by hand.
 */
#include "app/desktop/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/dispatch.h"
#include "app/desktop/testing/desktop_fixture.h"
#include "core/management/protocol.h"
#include "core/windowsinstall/layout.h"

namespace quilo::desktop {
namespace {

using namespace std::chrono_literals;
using management::Command;
using management::ReplyCode;
using testing::DesktopTest;
using update::Snapshot;
using update::UpdateState;

// The keys the page reads, in order: the contract with the page's update view.
const std::vector<std::string> kViewKeys = {
    "state",    "installed_version", "available_version",      "release_id",  "error_code",
    "notes_ru", "notes_en",          "downloaded_bytes",       "total_bytes", "ready",
    "epoch",    "canInstall",        "launchAtLoginAvailable", "startupError"};

// Passes validation as it stands: a release id, 1024 of 1024 bytes, and ready set. Tests change
// single fields from here, so that a refusal has one cause.
Snapshot Ready(UpdateState state = UpdateState::kReady) {
  return Snapshot{.state = state,
                  .installed_version = "0.1.0",
                  .available_version = "0.1.1",
                  .release_id = "rel-0.1.1",
                  .notes_ru = "исправления",
                  .notes_en = "fixes",
                  .downloaded_bytes = 1024,
                  .total_bytes = 1024,
                  .ready = true};
}

// The default epoch is the one the fixture's control pipe starts with, so reply and connection
// mirror can agree unless a test passes another. operation_id stays empty, which an install treats
// as a refusal until the test fills it in.
management::Response Reply(const Snapshot& s, std::string epoch = application::scripted::kE,
                           ReplyCode code = ReplyCode::kOK) {
  management::Response r;
  r.code = code;
  r.epoch = std::move(epoch);
  r.update = *json::ToValue(s);
  return r;
}

// Keeps the order of the members, so the comparison with kViewKeys catches a moved key as well as
// a missing one.
std::vector<std::string> KeysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.Members()) keys.push_back(m.key);
  return keys;
}

// The service's management pipe as the panel sees it: every request recorded, each answered by
// answer (which the test sets), the bridge start recorded too.
class UpdatesTest : public DesktopTest {
 protected:
  // Only stores the function; Make runs it after filling in the fixture's own options, and so
  // these two hooks win.
  void SetUp() override {
    DesktopTest::SetUp();
    configure_ = [this](Options& o) {
      o.update_call = [this](const base::Context& ctx,
                             const management::Request& req) -> base::Result<management::Response> {
        // The lock is held while answer_ runs, so an answer must not call Sent() or Bridges(): mu_
        // is not recursive and the call would deadlock.
        std::lock_guard lock(mu_);
        sent_.push_back(req);
        // The deadline is the only trace of the time limit, since the fake call returns at once.
        deadlines_.push_back(ctx.Deadline());
        return answer_(req);
      };
      o.start_owner_bridge = [this](const base::Context& ctx, std::string_view op) -> base::Error {
        std::lock_guard lock(mu_);
        bridges_.push_back(std::string(op));
        // Kept apart from deadlines_ because the bridge start is expected to have no deadline at
        // all.
        bridge_deadline_ = ctx.Deadline();
        return bridge_error_;
      };
    };
  }
  // Returns a copy, so a test can index it without holding the lock. Each use copies again and
  // sees the requests sent up to then.
  std::vector<management::Request> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Bridges() {
    std::lock_guard lock(mu_);
    return bridges_;
  }
  // Started, with quits counted.
  Desktop& StartedCountingQuits() {
    // Does what Started does for a signed-out user, but binds the quit callback between Make and
    // startup. The wait matters for installs: InstallUpdate answers busy while an operation is
    // still running.
    Desktop& app = Make();
    app.BindQuit([this] { ++quits_; });
    app.startup(ctx_);
    WaitUntil([&] {
      const View v = app.View();
      return !v.busy && v.account != "unrestored" && v.account != "restoring";
    });
    return app;
  }
  // Brings the connection mirror up to the pipe's current state.
  void Refresh(Desktop& app) {
    // Setting the pipe's state alone does not change the app's view. execute returns after the
    // step has finished, so the caller can read the new connection straight away.
    app.execute([](const base::Context& ctx,
                   application::Controller& c) { return c.RefreshConnection(ctx); },
                false);
  }

  std::mutex mu_;
  // A test that sets no answer sees an unreachable service.
  std::function<base::Result<management::Response>(const management::Request&)> answer_ =
      [](const management::Request&) -> base::Result<management::Response> {
    return base::Fail(management::ErrUnavailable);
  };
  // Empty means that the bridge starts; a test sets an error to make the start fail.
  base::Error bridge_error_;
  std::vector<management::Request> sent_;
  std::vector<std::optional<base::WallTime>> deadlines_;
  std::vector<std::string> bridges_;
  std::optional<base::WallTime> bridge_deadline_;
  // Atomic because the quit callback counts without taking mu_.
  std::atomic<int> quits_{0};
};

TEST_F(UpdatesTest, WithoutAServiceTheFallbackViewShowsTheRunningVersion) {
  Desktop& app = Started();
  const UpdateView v = app.UpdateStatus();
  EXPECT_EQ(v.status.state, UpdateState::kFailed);
  EXPECT_EQ(v.status.error_code, "update_unavailable");
  // The app version that the fixture's Make puts into the options, not one from a reply.
  EXPECT_EQ(v.status.installed_version, "1.2.3");
  EXPECT_EQ(v.status.available_version, "");
  EXPECT_FALSE(v.status.ready);
  EXPECT_EQ(v.epoch, "");
  EXPECT_FALSE(v.can_install);
  EXPECT_FALSE(v.launch_at_login_available);  // the fixture's launcher is not installed
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], UpdateRequest(Command::kStatus));
  // One call limited to 5 s on the app's clock.
  EXPECT_EQ(deadlines_[0], clock_.Now() + kUpdateCallLimit);
}

TEST_F(UpdatesTest, ThePageReadsTheViewUnderItsOwnKeys) {
  answer_ = [](const management::Request&) -> base::Result<management::Response> {
    Snapshot s = Ready(UpdateState::kDownloading);
    s.downloaded_bytes = 512;
    // Ready() has the flag set, which does not fit a download at 512 of 1024 bytes.
    s.ready = false;
    return Reply(s);
  };
  Desktop& app = Started();
  // Going through the dispatcher covers the method's name and the JSON form along with the view
  // itself.
  Dispatcher dispatcher(app, {});
  json::Value args = json::Value::MakeArray();
  Answer got = dispatcher.Dispatch("UpdateStatus", args);
  ASSERT_FALSE(got.rejection);
  ASSERT_TRUE(got.value.is_object());
  EXPECT_EQ(KeysOf(got.value), kViewKeys);
  base::Result<std::string> text = json::Write(got.value);
  ASSERT_TRUE(text);
  // The whole text is compared, which pins names, order and value forms at once: the state is
  // written as its text, the byte counts as numbers, and an absent startup error as "" rather than
  // null.
  EXPECT_EQ(*text,
            R"({"state":"downloading","installed_version":"0.1.0","available_version":"0.1.1",)"
            R"("release_id":"rel-0.1.1","error_code":"","notes_ru":"исправления",)"
            R"("notes_en":"fixes","downloaded_bytes":512,"total_bytes":1024,"ready":false,)"
            R"("epoch":"0123456789abcdef0123456789abcdef","canInstall":false,)"
            R"("launchAtLoginAvailable":false,"startupError":""})");
}

// Most replies here carry an "ok" code and an epoch, so the record itself decides. The refused one
// is the reverse: a valid record under kBusy. Downloading 2 bytes of 1 shows a record that parses
// but fails validation.
TEST_F(UpdatesTest, ARepliedStatusIsShownWithItsEpochAndAnInvalidOneIsNoReply) {
  const struct {
    std::string name;
    base::Result<management::Response> reply;
    bool shown;
  } cases[] = {
      {"a download in progress",
       Reply({.state = UpdateState::kDownloading,
              .installed_version = "0.1.0",
              .available_version = "0.1.1",
              .release_id = "rel-0.1.1",
              .downloaded_bytes = 512,
              .total_bytes = 1024}),
       true},
      {"a refused status", Reply(Ready(), application::scripted::kE, ReplyCode::kBusy), false},
      {"more downloaded than the total",
       Reply({.state = UpdateState::kDownloading, .downloaded_bytes = 2, .total_bytes = 1}), false},
      {"ready without a release id",
       Reply({.state = UpdateState::kReady,
              .available_version = "0.1.1",
              .downloaded_bytes = 1,
              .total_bytes = 1,
              .ready = true}),
       false},
      {"an unset state", Reply({}), false},
      {"a record with a key too many",
       [] {
         // Starts from a valid record, so the extra key is the only ground for refusal; it is
         // strict parsing that turns it down.
         management::Response r = Reply(Ready());
         r.update.Set("extra", json::Value(1));
         return base::Result<management::Response>(r);
       }(),
       false},
      {"no record at all",
       [] {
         // Code and epoch stay good, so only the missing record can lead to the fallback view.
         management::Response r = Reply(Ready());
         r.update = json::Value();
         return base::Result<management::Response>(r);
       }(),
       false},
  };
  Desktop& app = Started();
  for (const auto& c : cases) {
    answer_ = [&](const management::Request&) { return c.reply; };
    const UpdateView v = app.UpdateStatus();
    if (c.shown) {
      // Reads the reply's record back the way the app does, so the test expects the fields to
      // arrive unchanged.
      EXPECT_EQ(v.status, *json::FromValue<Snapshot>(c.reply->update, json::Mode::kStrict))
          << c.name;
      EXPECT_EQ(v.epoch, application::scripted::kE) << c.name;
    } else {
      EXPECT_EQ(v.status, FallbackUpdateView("1.2.3").status) << c.name;
      // The refused replies carried kE; the view must not pass on an epoch from a reply it did not
      // accept.
      EXPECT_EQ(v.epoch, "") << c.name;
      EXPECT_FALSE(v.can_install) << c.name;
    }
  }
}

TEST_F(UpdatesTest, AnEmptyInstalledVersionShowsTheRunningBuilds) {
  Snapshot s = Ready();
  // The record still validates without this field, so the rest of the reply is shown and only the
  // version is filled in.
  s.installed_version = "";
  answer_ = [&](const management::Request&) -> base::Result<management::Response> {
    return Reply(s);
  };
  EXPECT_EQ(Started().UpdateStatus().status.installed_version, "1.2.3");
}

// Moves one condition at a time: first the connection is wrong, then everything fits, then the
// epochs differ.
TEST_F(UpdatesTest, AReadyReleaseIsOfferedOnlyOnceTheTunnelIsDownAndTheEpochsAgree) {
  using namespace application::scripted;
  answer_ = [](const management::Request&) -> base::Result<management::Response> {
    return Reply(Ready());
  };
  pipe_.SetState(protectedIn(kE, 1));
  Desktop& app = Started(/*signed_in=*/true);
  Refresh(app);
  // Makes sure the mirror has caught up. Otherwise the missing offer below could come from an
  // unconfirmed view instead of the connection.
  ASSERT_EQ(app.View().connection, "protected");
  UpdateView v = app.UpdateStatus();
  // The release itself is ready, so the refusal that follows comes from the app's side.
  EXPECT_TRUE(v.status.ready);
  EXPECT_FALSE(v.can_install);

  // The epoch stays kE, so going idle is what turns the offer on.
  pipe_.SetState(state(kE, 2, Phase::kIdle));
  Refresh(app);
  ASSERT_EQ(app.View().connection, "idle");
  EXPECT_TRUE(app.UpdateStatus().can_install);

  // A restarted service whose epoch the mirror has not seen yet.
  answer_ = [](const management::Request&) -> base::Result<management::Response> {
    return Reply(Ready(), kF);
  };
  v = app.UpdateStatus();
  // The status is valid and therefore shown with its new epoch; only the offer is withheld, until
  // the mirror reports the same epoch.
  EXPECT_EQ(v.epoch, kF);
  EXPECT_FALSE(v.can_install);
}

TEST(CanInstallTest, TheStatusTheEpochAndEveryFlagOfTheViewCount) {
  // A view that allows the install; the cases below each spoil it or the status in one respect.
  View idle;
  idle.confirmed = true;
  idle.connection = "idle";
  idle.epoch = "e1";
  // Changes a copy, so no case affects idle or another case.
  const auto with = [&](auto change) {
    View v = idle;
    change(v);
    return v;
  };
  Snapshot not_ready = Ready();
  // The state remains kReady, which separates the flag's part in the rule from the state's.
  not_ready.ready = false;
  // The "no epoch" case clears the epoch on both sides. "" equals "", so only the check for an
  // empty epoch can refuse it.
  const struct {
    std::string name;
    Snapshot status;
    std::string epoch;
    View view;
    bool want;
  } cases[] = {
      {"ready and idle", Ready(), "e1", idle, true},
      {"waiting for idle", Ready(UpdateState::kWaitingForIdle), "e1", idle, true},
      {"after a failed connection", Ready(), "e1", with([](View& v) { v.connection = "failed"; }),
       true},
      {"applying", Ready(UpdateState::kApplying), "e1", idle, false},
      {"not ready", not_ready, "e1", idle, false},
      {"no epoch", Ready(), "", with([](View& v) { v.epoch = ""; }), false},
      {"another epoch", Ready(), "e2", idle, false},
      {"unconfirmed", Ready(), "e1", with([](View& v) { v.confirmed = false; }), false},
      {"an operation runs", Ready(), "e1", with([](View& v) { v.busy = true; }), false},
      {"the connection is busy", Ready(), "e1", with([](View& v) { v.connection_busy = true; }),
       false},
      {"a failed cleanup", Ready(), "e1", with([](View& v) { v.cleanup_failed = true; }), false},
      {"a recovery", Ready(), "e1", with([](View& v) { v.recovery = true; }), false},
      {"connecting", Ready(), "e1", with([](View& v) { v.connection = "connecting"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanInstall(c.status, c.epoch, c.view), c.want) << c.name;
}

// The calls column tells the two failures apart: a status that gives no epoch stops after one
// request, a failing check is the second. In the one-call cases the check would succeed if sent,
// so a wrong second call would show in both code and count.
TEST_F(UpdatesTest, ACheckAsksForTheStatusThenChecksWithItsEpoch) {
  const struct {
    std::string name;
    base::Result<management::Response> status;
    base::Result<management::Response> check;
    UICode want;
    size_t calls;
  } cases[] = {
      {"taken", Reply(Ready()), Reply(Ready()), UICode::kNone, 2},
      {"no service", base::Fail(management::ErrUnavailable), Reply(Ready()),
       UICode::kUpdateUnavailable, 1},
      {"a refused status", Reply(Ready(), application::scripted::kE, ReplyCode::kBusy),
       Reply(Ready()), UICode::kUpdateUnavailable, 1},
      {"no epoch", Reply(Ready(), ""), Reply(Ready()), UICode::kUpdateUnavailable, 1},
      {"a failed check", Reply(Ready()), base::Fail(management::ErrUnavailable),
       UICode::kUpdateCheckFailed, 2},
      {"a refused check", Reply(Ready()),
       Reply(Ready(), application::scripted::kE, ReplyCode::kBusy), UICode::kUpdateCheckFailed, 2},
  };
  Desktop& app = Started();
  for (const auto& c : cases) {
    // Cleared for each case, so that index 1 below is this case's check. No call is running at
    // this point, hence no lock.
    sent_.clear();
    answer_ = [&](const management::Request& r) {
      // Routes by command, since one hook serves both requests.
      return r.command == Command::kStatus ? c.status : c.check;
    };
    EXPECT_EQ(app.CheckForUpdates(), c.want) << c.name;
    // An ASSERT, because indexing Sent()[1] needs the second request to exist.
    ASSERT_EQ(Sent().size(), c.calls) << c.name;
    if (c.calls == 2) {
      // The epoch comes from the status reply just received, not from the app's view.
      EXPECT_EQ(Sent()[1], UpdateRequest(Command::kCheck, application::scripted::kE)) << c.name;
    }
  }
}

TEST_F(UpdatesTest, AnInstallIsHandedOverThenTheBridgeStartsAndTheAppQuits) {
  answer_ = [](const management::Request& r) -> base::Result<management::Response> {
    management::Response reply = Reply(Ready());
    // Set for the install command only, the one whose reply needs it.
    if (r.command == Command::kInstallVerifiedRelease) reply.operation_id = "op-7";
    return reply;
  };
  Desktop& app = StartedCountingQuits();
  // "e1" is neither the replies' epoch nor the mirror's. It still goes out as given: InstallUpdate
  // forwards the caller's epoch and leaves the judgement to the service.
  EXPECT_EQ(app.InstallUpdate("rel-0.1.1", "e1"), UICode::kNone);
  // A single request: unlike a check, an install asks for no status first.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], UpdateRequest(Command::kInstallVerifiedRelease, "e1", "rel-0.1.1"));
  EXPECT_EQ(Bridges(), std::vector<std::string>{"op-7"});
  EXPECT_FALSE(bridge_deadline_.has_value());  // neither the app context nor the call limit
  EXPECT_EQ(quits_, 1);
  // The quit mark is set: operations are refused, and so is a second install.
  EXPECT_EQ(app.Connect(""), UICode::kUnavailable);
  EXPECT_EQ(app.InstallUpdate("rel-0.1.1", "e1"), UICode::kUpdateBusy);
  // The second install was turned away before any request was made.
  EXPECT_EQ(Sent().size(), 1u);
}

// Covers the three places an install can stop: before the call, at the reply and at the bridge. In
// each the quit callback must stay uncalled.
TEST_F(UpdatesTest, AnInstallThatCannotGoAheadAnswersBusyAndKeepsTheAppRunning) {
  Desktop& app = StartedCountingQuits();
  // An empty id or epoch: no call at all.
  EXPECT_EQ(app.InstallUpdate("", "e1"), UICode::kUpdateBusy);
  EXPECT_EQ(app.InstallUpdate("rel-0.1.1", ""), UICode::kUpdateBusy);
  EXPECT_TRUE(Sent().empty());

  const struct {
    std::string name;
    base::Result<management::Response> reply;
  } refusals[] = {
      {"no service", base::Fail(management::ErrUnavailable)},
      {"refused", Reply(Ready(), "e1", ReplyCode::kBusy)},
      {"no operation id", Reply(Ready())},
  };
  // All three end in the same code, so the name in the message is what tells a failing case.
  for (const auto& c : refusals) {
    answer_ = [&](const management::Request&) { return c.reply; };
    EXPECT_EQ(app.InstallUpdate("rel-0.1.1", "e1"), UICode::kUpdateBusy) << c.name;
  }
  // None of the refusals may get as far as starting a bridge.
  EXPECT_TRUE(Bridges().empty());

  // A bridge that cannot start: the app keeps running.
  answer_ = [](const management::Request&) -> base::Result<management::Response> {
    management::Response r = Reply(Ready());
    r.operation_id = "op-8";
    return r;
  };
  bridge_error_ = windowsinstall::ErrInstallationRecoveryRequired;
  EXPECT_EQ(app.InstallUpdate("rel-0.1.1", "e1"), UICode::kUpdateBridgeFailed);
  // The service had accepted the install, so the bridge was tried with its id; the failure comes
  // after the hand-over.
  EXPECT_EQ(Bridges(), std::vector<std::string>{"op-8"});
  EXPECT_EQ(quits_, 0);
  // No quit mark: the next install still reaches the service.
  const size_t sent = Sent().size();
  EXPECT_EQ(app.InstallUpdate("rel-0.1.1", "e1"), UICode::kUpdateBridgeFailed);
  // One more request shows that the failed bridge start left quit_ unset; with the mark set the
  // count would not move.
  EXPECT_EQ(Sent().size(), sent + 1);
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdatesTest, AnInstallWhileAnOperationRunsIsBusy) {
  Desktop& app = Started();
  Latch latch;
  // Needs its own thread, because execute blocks until the latch is released.
  std::thread op([&] { app.execute(latch.Step(), false); });
  // Without this the install could run before the operation has begun and find nothing busy.
  latch.WaitEntered();
  // EXPECT rather than ASSERT: leaving the test here would destroy a joinable thread, which
  // terminates the process.
  EXPECT_EQ(app.InstallUpdate("rel-0.1.1", "e1"), UICode::kUpdateBusy);
  // Must come before the join, which would otherwise wait forever for the held step.
  latch.Release();
  op.join();
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace quilo::desktop
