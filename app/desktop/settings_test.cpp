// The settings saves, launch at login over a recorded registry, the country switch's save, and
// the protected resume's selection, on the Desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/desktop/desktop.h"
#include "app/desktop/testing/desktop_fixture.h"
#include "base/files.h"

namespace quilo::desktop {
namespace {

using namespace application::scripted;
using testing::DesktopTest;

// The launch-at-login registry as the Desktop's two seams see it: a value present or not, each
// write and undo recorded, and failures on request.
struct Registry {
  // Held by the write, the undo and Log() while they touch value or log.
  std::mutex mu;
  bool installed = true;  // the launcher verifies
  bool value = false;
  std::vector<std::string> log;
  // An empty error lets the call go through. A set one is returned after the attempt has been
  // logged, with value left as it was.
  base::Error write_err, undo_err;

  // The seams keep a pointer to this registry and not a copy, so a field that a test changes after
  // the Desktop is made already counts for the next call.
  void Bind(Options& o) {
    o.startup_launcher = [this]() -> base::Result<std::string> {
      if (!installed) return base::Fail(base::Error::New("not installed"));
      return std::string("/opt/Quilo VPN/Quilo.exe");
    };
    o.write_launch_at_login = [this](bool enable) -> base::Result<StartupRollback> {
      std::lock_guard lock(mu);
      // Logged before the failure check, so a refused write still leaves its "on" or "off" in the
      // log; the row "the write fails" expects {"on"}.
      log.push_back(enable ? "on" : "off");
      if (write_err) return base::Fail(write_err);
      // The undo puts back what this write found, not the opposite of enable: "on" over a value
      // that is already true is undone to true.
      const bool before = value;
      value = enable;
      // Takes the lock itself, because it runs after the write has returned and released it.
      // Called inside the write it would deadlock, as std::mutex is not recursive.
      return StartupRollback([this, before]() -> base::Error {
        std::lock_guard lock(mu);
        log.push_back("undo");
        if (undo_err) return undo_err;
        value = before;
        return {};
      });
    };
  }
  // Returns a copy made under the lock, so a caller can compare it while another call appends.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

class SettingsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The hook reads broken_store_ when it runs, not here, so a test can switch the store between
    // one Desktop and the next, as the first test's table does.
    configure_ = [this](Options& o) {
      registry_.Bind(o);
      if (broken_store_) {
        // A store without a folder: it reads as defaults (not ready) and every save fails.
        o.open_preferences = [] { return preferences::Store::NewIn(""); };
      }
    };
  }
  // A preferences file the store cannot use.
  void Unreadable(const std::string& text = "{not json") {
    const std::string folder = config_ + "/" + std::string(preferences::kFolderName);
    ASSERT_TRUE(base::MakeFolders(folder, 0700).has_value());
    // AtomicWrite returns an error that is empty on success, so ASSERT_FALSE is the check that the
    // file was written.
    ASSERT_FALSE(base::AtomicWrite(folder + "/" + std::string(preferences::kFileName), text));
  }
  // Opens a new store on the folder at each call, so it shows what has reached the disk and not
  // what the Desktop holds in memory.
  preferences::Store::View Saved() { return preferences::Store::NewIn(config_)->Snapshot(); }

  Registry registry_;
  bool broken_store_ = false;
};

// The result names the step that stopped the save. A refused registry write gives kAutostartFailed
// and saves nothing, a failed save with a good undo gives kPreferencesFailed, and a failed undo
// gives kAutostartRollbackFailed. Only the two autostart codes also appear as the startup error.
TEST_F(SettingsTest, SaveSettingsWritesTheRegistryFirstAndUndoesItWhenTheSaveFails) {
  struct Case {
    std::string name;
    bool broken_store;
    base::Error write_err, undo_err;
    std::string close_action;
    bool launch;
    UICode want;
    std::vector<std::string> want_log;
    UICode want_startup_error;
    bool want_value;
  };
  const base::Error refused = base::Error::New("installation_layout");
  // In "the undo fails too" the write logs "on" and sets value to true, the store without a folder
  // fails the save, and the undo logs "undo" but returns refused, so value stays true. The unknown
  // close action asks for launch as well, yet its log is empty: the action is checked before the
  // registry is touched. An empty close action is accepted.
  const std::vector<Case> cases = {
      {"an unknown close action",
       false,
       {},
       {},
       "minimise",
       true,
       UICode::kPreferencesFailed,
       {},
       UICode::kNone,
       false},
      {"the same launch value",
       false,
       {},
       {},
       "keep_running",
       false,
       UICode::kNone,
       {},
       UICode::kNone,
       false},
      {"launch switched on", false, {}, {}, "", true, UICode::kNone, {"on"}, UICode::kNone, true},
      {"the write fails",
       false,
       refused,
       {},
       "",
       true,
       UICode::kAutostartFailed,
       {"on"},
       UICode::kAutostartFailed,
       false},
      {"the save fails",
       true,
       {},
       {},
       "",
       true,
       UICode::kPreferencesFailed,
       {"on", "undo"},
       UICode::kNone,
       false},
      {"the undo fails too",
       true,
       {},
       refused,
       "",
       true,
       UICode::kAutostartRollbackFailed,
       {"on", "undo"},
       UICode::kAutostartRollbackFailed,
       true},
      {"a failed save without a registry change",
       true,
       {},
       {},
       "",
       false,
       UICode::kPreferencesFailed,
       {},
       UICode::kNone,
       false},
  };
  for (const Case& c : cases) {
    registry_.log.clear();
    registry_.value = false;
    registry_.write_err = c.write_err;
    registry_.undo_err = c.undo_err;
    broken_store_ = c.broken_store;
    client_.emplace(SelectorClient());  // each desktop's session takes a client of its own
    // Written anew for each row, so what a successful row saved does not reach the next one. It
    // leaves launch_at_login false, which is why the rows with launch false expect no registry
    // write.
    Save({.country = "DE"});
    Desktop& app = Make();
    app.startup(ctx_);
    WaitUntil([&] { return !app.View().busy; });  // the restore step has given up the runner
    registry_.log.clear();                        // what the start-up's reconcile wrote
    // The last two arguments are connect_at_launch and coarse_map_origin, as the checks of the
    // saved values below show.
    EXPECT_EQ(app.SaveSettings(c.close_action, c.launch, true, false), c.want) << c.name;
    EXPECT_EQ(registry_.Log(), c.want_log) << c.name;
    EXPECT_EQ(app.StartupError(), c.want_startup_error) << c.name;
    EXPECT_EQ(registry_.value, c.want_value) << c.name;
    const preferences::Store::View saved = Saved();
    if (c.want == UICode::kNone) {
      EXPECT_EQ(saved.values.launch_at_login, c.launch) << c.name;
      EXPECT_TRUE(saved.values.connect_at_launch) << c.name;
      EXPECT_FALSE(saved.values.coarse_map_origin) << c.name;
      EXPECT_EQ(saved.values.country, "DE") << c.name;  // kept
    } else {
      // Saved() reads the real folder even when the Desktop ran on the broken store, so this
      // compares with exactly what Save() put there.
      EXPECT_EQ(saved.values, (preferences::Values{.country = "DE"})) << c.name;
    }
    app.shutdown();
    app_.reset();
  }
}

// A successful save clears a launch-at-login problem shown from before.
TEST_F(SettingsTest, ASuccessfulSaveClearsTheStartupError) {
  registry_.write_err = base::Error::New("installation_layout");
  // The saved true makes the start-up try "on", which is refused. The preference and the registry
  // now disagree: true on disk, false in value.
  Save({.launch_at_login = true});
  Desktop& app = Make();
  app.startup(ctx_);
  WaitUntil([&] { return !app.View().busy; });
  EXPECT_EQ(app.StartupError(), UICode::kAutostartFailed);  // the start-up's reconcile
  // write_err is still set, so a registry write here would give kAutostartFailed. The success
  // shows that launch is compared with the saved preference, which is already true, and that no
  // write is tried.
  EXPECT_EQ(app.SaveSettings("keep_running", true, false, true), UICode::kNone);
  EXPECT_EQ(app.StartupError(), UICode::kNone);
}

TEST_F(SettingsTest, TheSavesRefuseBeforeStartUpAndBesideAnOperation) {
  Desktop& app = Make();
  EXPECT_EQ(app.SaveSettings("", true, false, true), UICode::kUnavailable);
  EXPECT_EQ(app.SetPreferences("en", ""), UICode::kUnavailable);
  app.startup(ctx_);
  WaitUntil([&] { return !app.View().busy; });
  registry_.log.clear();  // the start-up's reconcile
  // Holds an operation open until Release(), so the two calls below are sure to run beside it.
  Latch latch;
  auto running = std::async(std::launch::async, [&] { return app.execute(latch.Step(), false); });
  // Without this wait the saves could run before the operation has taken the Desktop, and be
  // accepted.
  latch.WaitEntered();
  EXPECT_EQ(app.SaveSettings("", true, false, true), UICode::kUnavailable);
  EXPECT_EQ(app.SetPreferences("en", ""), UICode::kUnavailable);
  latch.Release();
  (void)running.get();
  // The log was cleared after start-up, so this covers the calls made beside the operation: a
  // refused save does not reach the registry.
  EXPECT_TRUE(registry_.Log().empty());
}

TEST_F(SettingsTest, SetPreferencesReplacesLanguageAndCountryOnly) {
  // Both fields are set so that a save which rebuilt the preferences from defaults would show up
  // as a difference.
  Save({.close_action = preferences::CloseAction::kDisconnectAndQuit, .connect_at_launch = true});
  Desktop& app = Make();
  app.startup(ctx_);
  WaitUntil([&] { return !app.View().busy; });
  registry_.log.clear();  // the start-up's reconcile
  struct Case {
    std::string language, country;
    UICode want;
  };
  // A country is empty or two capital letters, and a language must match its stored spelling, so
  // "EN" fails where "en" passes. The last row follows a saved "NL" and shows that an empty
  // country clears it.
  const std::vector<Case> cases = {
      {"de", "", UICode::kPreferencesFailed},
      {"EN", "", UICode::kPreferencesFailed},
      {"en", "de", UICode::kPreferencesFailed},
      {"en", "DEU", UICode::kPreferencesFailed},
      {"en", "D1", UICode::kPreferencesFailed},
      {"en", "NL", UICode::kNone},
      {"auto", "", UICode::kNone},
  };
  // Changes only on the accepted rows, so each refused row is compared with the state before it:
  // after the five refusals it is still the seeded values.
  preferences::Values want{.close_action = preferences::CloseAction::kDisconnectAndQuit,
                           .connect_at_launch = true};
  for (const Case& c : cases) {
    EXPECT_EQ(app.SetPreferences(c.language, c.country), c.want) << c.language << c.country;
    if (c.want == UICode::kNone) {
      // The dereference needs a known language, which holds because it runs only for rows that
      // expect success.
      want.language = *json::EnumValue<preferences::Language>(c.language);
      want.country = c.country;
    }
    EXPECT_EQ(Saved().values, want) << c.language << c.country;
  }
  EXPECT_TRUE(registry_.Log().empty());
}

// At start-up the Run value follows the saved preference, before the controller is made, and
// only for the installed app with readable preferences.
TEST_F(SettingsTest, TheStartBringsTheRunValueInLineWithThePreference) {
  struct Case {
    std::string name;
    bool installed;
    std::string file;  // the preferences file's text; empty: from values
    preferences::Values values;
    base::Error write_err;
    std::vector<std::string> want_log;
    UICode want_error;
  };
  const base::Error refused = base::Error::New("installation_layout");
  // The Desktop's seams offer no way to read the current value, so a false preference appears as
  // an "off" write and not as an empty log. A row with file text ignores its values.
  const std::vector<Case> cases = {
      {"on", true, "", {.launch_at_login = true}, {}, {"on"}, UICode::kNone},
      {"off", true, "", {}, {}, {"off"}, UICode::kNone},
      {"not the installed app", false, "", {.launch_at_login = true}, {}, {}, UICode::kNone},
      {"unreadable preferences", true, "{not json", {}, {}, {}, UICode::kNone},
      {"a foreign value",
       true,
       "",
       {.launch_at_login = true},
       refused,
       {"on"},
       UICode::kAutostartFailed},
  };
  for (const Case& c : cases) {
    registry_.log.clear();
    registry_.installed = c.installed;
    registry_.write_err = c.write_err;
    if (c.file.empty()) {
      Save(c.values);
    } else {
      Unreadable(c.file);
    }
    client_.emplace(SelectorClient());
    std::vector<std::string> at_controller;
    // Kept so that the hook can be put back after this row. Otherwise the next row would wrap this
    // one's wrapper, which refers to an at_controller that is gone by then.
    auto inner = configure_;
    configure_ = [&](Options& o) {
      inner(o);
      auto make = o.new_controller;
      // Copies the log at the moment the controller is asked for, which is how the order is
      // checked. make is captured by value because the local ends with the hook, while this
      // function is called later.
      o.new_controller = [&, make] {
        at_controller = registry_.Log();
        return make();
      };
    };
    Desktop& app = Make();
    app.startup(ctx_);
    configure_ = inner;
    // Checked without a wait: the registry write is finished when startup returns.
    EXPECT_EQ(registry_.Log(), c.want_log) << c.name;
    EXPECT_EQ(at_controller, c.want_log) << c.name;
    EXPECT_EQ(app.StartupError(), c.want_error) << c.name;
    // The rollback of the start-up's write is not kept: nothing is undone later.
    app.shutdown();
    app_.reset();
    EXPECT_EQ(registry_.Log(), c.want_log) << c.name;
  }
}

// The switch through the Desktop: the save holds the new country, and without readable
// preferences nothing is sent.
TEST_F(SettingsTest, SwitchCountrySavesTheChoiceBeforeTheServiceHearsOfIt) {
  Save({.country = "", .coarse_map_origin = false});
  Desktop& app = Started(/*signed_in=*/true);
  // Drops what the start-up exchanged, so the command list below holds the switch alone.
  pipe_.script.Clear();
  pipe_.script.Add(ok(state(kE, 2, Phase::kPreparing, true)));
  EXPECT_EQ(app.SwitchCountry("JP"), UICode::kNone);
  EXPECT_EQ(Saved().values.country, "JP");
  ASSERT_EQ(pipe_.script.Commands(), std::vector<Command>{Command::kConnect});
  const control::Request sent = pipe_.script.Sent().back();
  EXPECT_EQ(sent.selection, (autoconnect::Selection{.mode = "country", .country_code = "JP"}));
  // Follows the coarse_map_origin that was saved as false above; the switch does not reset it.
  EXPECT_FALSE(sent.map_origin);
  // A lower-case code is refused here too, but as kOperationFailed, where SetPreferences answers
  // kPreferencesFailed.
  EXPECT_EQ(app.SwitchCountry("jp"), UICode::kOperationFailed);
}

TEST_F(SettingsTest, SwitchCountryWithUnreadablePreferencesSendsNothing) {
  Unreadable();
  Desktop& app = Started(/*signed_in=*/true);
  pipe_.script.Clear();
  // The choice is saved before the service is asked, so preferences that cannot be used stop the
  // switch before its connect.
  EXPECT_EQ(app.SwitchCountry("JP"), UICode::kOperationFailed);
  EXPECT_TRUE(pipe_.script.Sent().empty());
}

// A blocked restart with no saved country is resumed with the best one.
TEST_F(SettingsTest, TheResumeWithNoSavedCountryAsksForTheBest) {
  Save({.country = ""});
  // Set before the Desktop starts, because its restore step looks at the service's state during
  // start-up.
  pipe_.SetState(blockedRestart(kE));
  pipe_.script.Add(ok(state(kE, 1, Phase::kPreparing, true)));
  Started(/*signed_in=*/true);
  // No call of the test sends this connect. The Desktop does so on its own, so the test has to
  // wait for it.
  pipe_.WaitFor(Command::kConnect);
  const control::Request resume = pipe_.script.Sent().back();
  EXPECT_EQ(resume.command, Command::kConnect);
  EXPECT_EQ(resume.selection, (autoconnect::Selection{.mode = "best"}));
}

TEST_F(SettingsTest, TheResumeWithUnreadablePreferencesSendsNothing) {
  // An unreadable file is not taken for "no saved country": that case, in the test above, resumes
  // with the best one, while this one must stay silent.
  Unreadable();
  pipe_.SetState(blockedRestart(kE));
  Desktop& app = Started(/*signed_in=*/true);
  // The restore and a refresh pass have both found the resume due and sent nothing.
  pipe_.WaitFor(Command::kSnapshot, 2);
  EXPECT_EQ(pipe_.Count(Command::kConnect), 0u);
  EXPECT_TRUE(pipe_.script.Sent().empty());
  (void)app;
}

}  // namespace
}  // namespace quilo::desktop
