// The tray's model, its differences, the icon, and the running tray on the recording fake: the
// passes on the fake clock, and clicks into the real Desktop and window.
#include "app/shell/tray.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/desktop/testing/desktop_fixture.h"
#include "app/shell/window.h"
#include "base/fake_clock.h"
#include "platform/tray/testing/fake_tray.h"
#include "platform/windowshell/testing/fake_shell.h"

namespace quilo::shell {
namespace {

using namespace std::chrono_literals;
using desktop::UICode;
using tray::testing::ShownEntry;

// A view from which "connect" is enabled: signed in, registered, idle and confirmed.
desktop::View Connectable() {
  // Meets every condition of connectAllowed; the flags that would forbid a connect keep their
  // defaults. Tests spoil one field at a time from here, and "SE" serves as a country that is not
  // listed.
  desktop::View v;
  v.settings_ready = true;
  v.confirmed = true;
  v.connection = "idle";
  v.account = "session_stored";
  v.access = "available";
  v.device_registered = true;
  v.country_status = "ready";
  v.countries = {"DE", "FI"};
  v.language = "en";
  return v;
}

// The enabled flags in menu order, so that one comparison covers all the items.
std::vector<bool> enabled(const MenuModel& m) {
  std::vector<bool> out;
  for (const MenuItem& item : m.items) out.push_back(item.enabled);
  return out;
}

// Each case starts from the connectable view, changes what its name says and checks both the
// status line and the whole row of enabled flags, so a side effect on another item shows up too.
TEST(BuildMenuModel, StatusAndEnabledItemsFollowTheView) {
  struct Case {
    std::string name;
    std::string country;
    std::function<void(desktop::View&)> change;
    std::string status_en;
    std::vector<bool> enabled;  // connect, disconnect, open, settings, disconnect+exit, quit
  };
  const std::vector<bool> all = {true, true, true, true, true, true};
  // Most refusals touch the connect item alone; the others depend on busy or on nothing.
  const std::vector<bool> no_connect = {false, true, true, true, true, true};
  const std::vector<Case> cases = {
      {"connectable", "", [](desktop::View&) {}, "VPN is disconnected", all},
      {"a listed country", "DE", [](desktop::View&) {}, "VPN is disconnected", all},
      {"unconfirmed", "", [](desktop::View& v) { v.confirmed = false; }, "Status unknown",
       no_connect},
      {"recovery comes first", "",
       [](desktop::View& v) {
         // Three conditions that each have a status of their own are set together, to fix which
         // one is shown.
         v.recovery = true;
         v.cleanup_failed = true;
         v.traffic_blocked = true;
       },
       "Recovery required", no_connect},
      {"cleanup failed", "", [](desktop::View& v) { v.cleanup_failed = true; },
       "Disconnection incomplete", no_connect},
      {"blocked while idle", "", [](desktop::View& v) { v.traffic_blocked = true; },
       "Traffic is blocked", all},
      {"protected with traffic blocked", "",
       [](desktop::View& v) {
         // Blocked traffic is reported only while a connect would be possible, so the phase wins
         // here. Connect is off because "protected" is not a connectable phase.
         v.connection = "protected";
         v.traffic_blocked = true;
       },
       "Connection protected", no_connect},
      {"failed can connect again", "", [](desktop::View& v) { v.connection = "failed"; },
       "Could not connect. Please try again.", all},
      {"an unknown phase", "", [](desktop::View& v) { v.connection = "unknown"; }, "Status unknown",
       no_connect},
      {"a country missing from the list", "SE", [](desktop::View&) {}, "VPN is disconnected",
       no_connect},
      {"countries still loading", "DE", [](desktop::View& v) { v.country_status = "loading"; },
       "VPN is disconnected", no_connect},
      {"countries expired", "DE", [](desktop::View& v) { v.country_status = "expired"; },
       "VPN is disconnected", no_connect},
      {"cached countries", "DE", [](desktop::View& v) { v.country_status = "cached"; },
       "VPN is disconnected", all},
      {"the best ignores the list", "",
       [](desktop::View& v) {
         // With no country chosen the list is not looked at, so neither its failed status nor its
         // emptiness matters.
         v.country_status = "failed";
         v.countries.clear();
       },
       "VPN is disconnected", all},
      {"busy disables three items",
       "",
       [](desktop::View& v) { v.busy = true; },
       "VPN is disconnected",
       {false, false, true, true, false, false}},
      {"the connection busy", "", [](desktop::View& v) { v.connection_busy = true; },
       "VPN is disconnected", no_connect},
      {"settings not ready", "", [](desktop::View& v) { v.settings_ready = false; },
       "VPN is disconnected", no_connect},
      {"signed out", "", [](desktop::View& v) { v.account = "signed_out"; }, "VPN is disconnected",
       no_connect},
      {"access blocked", "", [](desktop::View& v) { v.access = "blocked"; }, "VPN is disconnected",
       no_connect},
      {"no device", "", [](desktop::View& v) { v.device_registered = false; },
       "VPN is disconnected", no_connect},
  };
  for (const Case& c : cases) {
    // A fresh view for each case keeps one case's change out of the next.
    desktop::View v = Connectable();
    c.change(v);
    const MenuModel m = BuildMenuModel(c.country, v);
    EXPECT_EQ(m.status_line_en, c.status_en) << c.name;
    EXPECT_EQ(enabled(m), c.enabled) << c.name;
  }

  // A view with nothing filled in stands for the time before anything is known.
  desktop::View unconfirmed;
  const MenuModel m = BuildMenuModel("", unconfirmed);
  EXPECT_EQ(m.status_line_ru, "Состояние неизвестно");
  std::vector<std::string> ids;
  for (const MenuItem& item : m.items) {
    ids.push_back(item.id);
    // The refresh pass finds the tray's items by this text, which onReady also takes from the
    // role, so the two must agree.
    EXPECT_EQ(item.id, json::EnumName(item.role));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"connect", "disconnect", "open_window", "settings",
                                           "disconnect_and_quit", "quit"}));
  EXPECT_EQ(m.items[5].title_ru, "Закрыть окно, оставив VPN");
  EXPECT_EQ(m.items[5].title_en, "Close window, leave VPN running");
}

TEST(DiffMenuModel, SendsEverythingFirstAndOnALanguageSwitchAndDeltasOtherwise) {
  const MenuModel idle = BuildMenuModel("", Connectable());
  // An empty applied state is not valid, which forces a full send.
  TrayDiff first = diffMenuModel("en", {}, idle);
  // Two mutations for each of the six items and one for the status line: 6 x 2 + 1 = 13.
  ASSERT_EQ(first.mutations.size(), 13u);
  // An item's title comes directly before its state, so index 0 and 1 belong to "connect" and
  // index 12, the last, is the status line.
  EXPECT_EQ(first.mutations[0], (TrayMutation{MutationKind::kItemTitle, "connect", "Connect"}));
  EXPECT_EQ(first.mutations[1], (TrayMutation{MutationKind::kItemEnable, "connect", ""}));
  EXPECT_EQ(first.mutations[12], (TrayMutation{MutationKind::kStatus, "", "VPN is disconnected"}));
  EXPECT_TRUE(first.applied.valid);
  EXPECT_EQ(first.applied.lang, "en");

  // Feeding the applied state back with the same model must give nothing; otherwise a steady tray
  // would be redrawn on each pass.
  EXPECT_TRUE(diffMenuModel("en", first.applied, idle).mutations.empty());

  // Busy turns off disconnect and both ways of quitting, and connect with them. The titles and the
  // two window items stay as they were, which leaves four states and the status line.
  desktop::View busy = Connectable();
  busy.busy = true;
  busy.connection = "preparing";
  const TrayDiff delta = diffMenuModel("en", first.applied, BuildMenuModel("", busy));
  EXPECT_EQ(delta.mutations, (std::vector<TrayMutation>{
                                 {MutationKind::kItemDisable, "connect", ""},
                                 {MutationKind::kItemDisable, "disconnect", ""},
                                 {MutationKind::kItemDisable, "disconnect_and_quit", ""},
                                 {MutationKind::kItemDisable, "quit", ""},
                                 {MutationKind::kStatus, "", "Finding a connection"},
                             }));

  // Another language: every title, state and the status line again, in that language.
  const TrayDiff ru = diffMenuModel("ru", first.applied, idle);
  // The model is the same object as before, so only the language can have caused the full send.
  ASSERT_EQ(ru.mutations.size(), 13u);
  EXPECT_EQ(ru.mutations[0].text, "Подключиться");
  EXPECT_EQ(ru.mutations[12].text, "VPN не подключён");
  EXPECT_EQ(ru.applied.lang, "ru");

  // An applied model that lacks an item gets that item whole.
  AppliedTray partial = first.applied;
  // Takes away "quit", the last item. Its title and state come back, while the status line, which
  // has not changed, is not sent.
  partial.model.items.pop_back();
  EXPECT_EQ(diffMenuModel("en", partial, idle).mutations,
            (std::vector<TrayMutation>{
                {MutationKind::kItemTitle, "quit", "Close window, leave VPN running"},
                {MutationKind::kItemEnable, "quit", ""},
            }));
}

TEST(TrayIcon, WrapsThePNGWithATwentyTwoByteHeader) {
  // The contents need not be a real PNG, as the wrapper copies them unread. The sizes are 11 and
  // 1756 bytes; the second is 06DC in hexadecimal and so needs two bytes of the length field.
  for (const std::string& png : {std::string("\x89PNG\r\n\x1a\nabc"), std::string(1756, 'x')}) {
    const std::string ico = trayIconICO(png);
    ASSERT_EQ(ico.size(), png.size() + 22);
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);  // width
    EXPECT_EQ(static_cast<unsigned char>(ico[7]), 32);  // height
    // The length of 6 is given because the text contains zero bytes, at which a plain literal
    // would be cut short.
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    // Puts the length together from its lowest byte up. Without the unsigned casts a byte such as
    // DC could turn negative and spoil the sum. Three of the four bytes are enough for these
    // sizes.
    const uint32_t length = static_cast<unsigned char>(ico[14]) |
                            static_cast<unsigned char>(ico[15]) << 8 |
                            static_cast<unsigned char>(ico[16]) << 16;
    EXPECT_EQ(length, png.size());
    EXPECT_EQ(ico[18], 22);
    EXPECT_EQ(ico.substr(22), png);
  }
  EXPECT_EQ(trayIconICO(""), "");

  // The compiled-in icon: a 32 x 32 PNG with alpha that the tray reads back out.
  const std::string_view png = TrayIconPNG();
  // A PNG's signature takes 8 bytes and its first chunk 25, 33 together, so the reads below stay
  // within the data.
  ASSERT_GT(png.size(), 33u);
  // The chunk's name follows the 8-byte signature and the 4-byte chunk length, hence offset 12.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height, each four bytes with the highest first, unlike the ICO fields; hexadecimal
  // 20 is 32.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));
  EXPECT_EQ(png[25], 6);  // colour type: RGB with alpha
  // Goes through the tray platform's own reader, so that the wrapper and the reader are checked
  // against each other.
  auto back = tray::PNGFromICO(trayIconICO(png));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, png);
}

// The running tray over a view the test sets, on the fake clock.
class RunningTray : public ::testing::Test {
 protected:
  // The actions capture the fixture, so the tasks must have ended before its members go. A test
  // that has already stopped the tray loses nothing, since a second stop does nothing.
  void TearDown() override {
    if (stop_) stop_();
  }
  void Start(std::function<void(std::string_view)> status = {}) {
    TrayActions a;
    // Called from the refresh task and from the connect click's task, hence the lock. The read is
    // counted before it can throw, so Tick also sees a pass that fails.
    a.view = [this] {
      std::lock_guard lock(mu_);
      ++views_;
      if (fail_next_) {
        // Cleared before the throw, so exactly one read fails.
        fail_next_ = false;
        throw std::runtime_error("the view broke");
      }
      return view_;
    };
    a.connect = [this](std::string_view country) {
      Record("connect " + std::string(country));
      return UICode::kNone;
    };
    a.disconnect = [this] {
      Record("disconnect");
      // Read without the lock, so a test sets the answer before Start.
      return disconnect_answer_;
    };
    a.stop_and_exit = [this] {
      Record("stop_and_exit");
      return UICode::kNone;
    };
    a.leave_running = [this] { Record("leave_running"); };
    a.open_settings = [this] { Record("open_settings"); };
    a.raise = [this] { Record("raise"); };
    stop_ =
        startTrayCommon(tray_, std::move(a), clock_, trayIconICO(TrayIconPNG()), std::move(status));
  }
  void SetView(desktop::View v) {
    std::lock_guard lock(mu_);
    view_ = std::move(v);
  }
  void FailNextView() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  // Counts reads, not finished passes; a connect click reads the view as well and adds to it.
  int Views() {
    std::lock_guard lock(mu_);
    return views_;
  }
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void WaitCalls(size_t n) {
    // Real time, although the ticks are fake: the tasks run on real threads and need a moment to
    // get there.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (Calls().size() < n) {
      // A failed ASSERT leaves only this helper, and the test body goes on to its next line.
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no click arrived";
      std::this_thread::yield();
    }
  }
  // One tick of the refresh ticker, and the pass it starts (counted by its read of the view).
  void Tick() {
    // Taken before the clock moves, so that a pass which runs at once is not missed.
    const int before = Views();
    clock_.Advance(kTrayRefresh);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // Returns once the view has been read, which may be before the pass has sent its changes.
    while (Views() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no pass ran";
      std::this_thread::yield();
    }
  }
  // A pass that has ended: the next one has begun (with an unchanged view it sends nothing).
  void Pass() {
    // One task runs the passes in turn, so the second read of the view cannot happen until the
    // first pass has finished sending.
    Tick();
    Tick();
  }
  // Builds the entries the fake should show from six titles and states. Separators follow index 1
  // and 3, disconnect and settings, which makes eight entries.
  static std::vector<ShownEntry> Menu(const std::vector<std::string>& titles,
                                      const std::vector<bool>& on) {
    std::vector<ShownEntry> out;
    for (size_t i = 0; i < titles.size(); ++i) {
      out.push_back({.separator = false, .title = titles[i], .enabled = on[i]});
      if (i == 1 || i == 3) out.push_back({.separator = true, .title = "", .enabled = true});
    }
    return out;
  }

  base::FakeClock clock_;
  tray::testing::FakeTray tray_;
  std::function<void()> stop_;
  // Guards the view, the failure flag, the read count and the recorded calls, which the test
  // shares with the tray's tasks.
  std::mutex mu_;
  desktop::View view_ = Connectable();
  bool fail_next_ = false;
  int views_ = 0;
  UICode disconnect_answer_ = UICode::kNone;
  std::vector<std::string> calls_;
};

TEST_F(RunningTray, PassesFillTheMenuOnceReadyThenSendOnlyChanges) {
  Start();
  ASSERT_TRUE(tray_.Started());
  // Before the tray is ready a pass reads nothing and changes nothing.
  clock_.Advance(kTrayRefresh);
  clock_.Advance(kTrayRefresh);
  // The holder is still empty, so each pass returns before it asks for the view.
  EXPECT_EQ(Views(), 0);
  EXPECT_EQ(tray_.Changes(), 0u);

  tray_.FireReady();
  // Six items and two separators.
  tray_.WaitFor([&] { return tray_.Current().entries.size() == 8; });
  EXPECT_EQ(tray_.Current().icon, trayIconICO(TrayIconPNG()));
  Pass();
  const std::vector<std::string> en = {
      "Connect",  "Disconnect",          "Open Quilo VPN",
      "Settings", "Disconnect and exit", "Close window, leave VPN running"};
  EXPECT_EQ(tray_.Current().entries, Menu(en, {true, true, true, true, true, true}));
  EXPECT_EQ(tray_.Current().status, "VPN is disconnected");
  const size_t full = tray_.Changes();
  EXPECT_EQ(full, 1u + 12u + 1u);  // the icon, a title and a state per item, the status line

  // A steady view sends nothing.
  Pass();
  EXPECT_EQ(tray_.Changes(), full);

  // A change sends only what changed.
  desktop::View busy = Connectable();
  busy.busy = true;
  busy.connection = "connecting";
  SetView(busy);
  Pass();
  // Connect, disconnect and the two ways of quitting go off, and the status line changes: five
  // changes.
  EXPECT_EQ(tray_.Changes(), full + 5);
  EXPECT_EQ(tray_.Current().entries, Menu(en, {false, false, true, true, false, false}));
  EXPECT_EQ(tray_.Current().status, "Connecting");

  // A language switch sends every title, state and the status line again.
  busy.language = "ru";
  SetView(busy);
  Pass();
  // The busy view stays the same apart from its language, yet all 13 changes are sent.
  EXPECT_EQ(tray_.Changes(), full + 5 + 13);
  EXPECT_EQ(tray_.Current().entries,
            Menu({"Подключиться", "Отключиться", "Открыть Quilo VPN", "Настройки",
                  "Отключиться и выйти", "Закрыть окно, оставив VPN"},
                 {false, false, true, true, false, false}));
  EXPECT_EQ(tray_.Current().status, "Подключаемся");

  stop_();
  EXPECT_TRUE(tray_.Ended());
  EXPECT_TRUE(tray_.Exited());
  stop_();  // once only
}

TEST_F(RunningTray, AFailedPassWritesOneLineAndTheNextSendsEverything) {
  // The status function runs on the refresh task, so its list and its flag need a lock of their
  // own.
  std::mutex status_mu;
  std::vector<std::string> statuses;
  bool throw_status = false;
  Start([&](std::string_view text) {
    std::lock_guard lock(status_mu);
    // Recorded before the throw, so the list also holds the text whose sending failed.
    statuses.emplace_back(text);
    if (throw_status) {
      throw_status = false;
      throw std::runtime_error("the status broke");
    }
    tray_.SetTooltip(text);
  });
  tray_.FireReady();
  tray_.WaitFor([&] { return tray_.Current().entries.size() == 8; });
  std::ostringstream captured;
  // The failed passes write to std::cerr, so its buffer is swapped to catch their lines.
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());

  Tick();  // everything
  FailNextView();
  Tick();  // fails before sending anything
  // Fails while sending (the failed pass before makes it send everything): the items' changes
  // went, the status line did not.
  {
    std::lock_guard lock(status_mu);
    // Safe to set only now: the first pass ended before the second read the view, and the second
    // fails without reaching the status function.
    throw_status = true;
  }
  desktop::View busy = Connectable();
  busy.busy = true;
  busy.connection = "connecting";
  SetView(busy);
  Tick();
  Tick();  // everything again
  // The earlier pass has ended once this one reads the view, so the counts below are complete.
  Tick();  // nothing
  stop_();
  // Put back after the stop, when the refresh task can no longer write, and before captured is
  // destroyed.
  std::cerr.rdbuf(old);

  EXPECT_EQ(captured.str(), std::string(kTrayPanicLine) + "the view broke\n" +
                                std::string(kTrayPanicLine) + "the status broke\n");
  // The second text is the one that threw; the third is the repeat by the next full pass.
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"VPN is disconnected", "Connecting", "Connecting"}));
  // The icon, then 13 for the first pass, none for the failed read, 12 for the pass that broke at
  // the status line and 13 for its repeat: 39 in all.
  EXPECT_EQ(tray_.Changes(), 1u + 13u + 12u + 13u);
  EXPECT_EQ(tray_.Current().status, "Connecting");
  EXPECT_EQ(tray_.Current().entries[0], (ShownEntry{false, "Connect", false}));
}

TEST_F(RunningTray, ClicksReachTheirActionsOneAtATimePerItem) {
  // Any code but kNone counts as a failure and makes the disconnect click raise the window.
  disconnect_answer_ = UICode::kOperationFailed;
  desktop::View v = Connectable();
  // Reaches connect only through the view, which shows that the click reads the selected country
  // from there.
  v.selected_country = "FI";
  SetView(v);
  Start();
  tray_.FireReady();
  tray_.WaitFor([&] { return tray_.Current().entries.size() == 8; });
  ASSERT_TRUE(tray_.Click(0));
  // Each item has its own click task, so without a wait after each click the order of the recorded
  // calls would not be certain.
  WaitCalls(1);
  ASSERT_TRUE(tray_.Click(1));  // a failed disconnect raises the window
  // Two more calls from one click: the disconnect and the raise that follows its code.
  WaitCalls(3);
  // Click counts items and passes over separators, so 2 is "open_window" although a separator
  // stands before it.
  ASSERT_TRUE(tray_.Click(2));
  WaitCalls(4);
  ASSERT_TRUE(tray_.Click(3));
  WaitCalls(5);
  ASSERT_TRUE(tray_.Click(4));
  WaitCalls(6);
  ASSERT_TRUE(tray_.Click(5));
  WaitCalls(7);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"connect FI", "disconnect", "raise", "raise",
                                               "open_settings", "stop_and_exit", "leave_running"}));
  stop_();
  // After the stop no click is taken.
  EXPECT_FALSE(tray_.Click(0));
  EXPECT_EQ(Calls().size(), 7u);
}

TEST_F(RunningTray, ATrayThatCannotStartRunsNothing) {
  // Must come before Start, which is when the tray is asked to start.
  tray_.FailStart();
  Start();
  tray_.FireReady();
  // No refresh task was started, so no ticker waits on the clock.
  EXPECT_EQ(clock_.Waiters(), 0u);
  // The stop function is still there to call and does nothing.
  stop_();
  EXPECT_EQ(Views(), 0);
}

// The clicks over the real Desktop and window.
class TrayDesktopTest : public desktop::testing::DesktopTest {
 protected:
  void TearDown() override {
    // The tray's tasks use the window and the Desktop, so they end first; the window, built on the
    // Desktop, goes before the base fixture takes that down.
    if (stop_) stop_();
    window_.reset();
    DesktopTest::TearDown();
  }
  windowshell::testing::FakeShell shell_;
  tray::testing::FakeTray tray_;
  std::unique_ptr<Window> window_;
  std::function<void()> stop_;
};

TEST_F(TrayDesktopTest, ClicksReachTheDesktopAndTheWindow) {
  using namespace application::scripted;
  // The service begins protected and has one scripted answer, idle, so a stop that arrives shows
  // in the view.
  pipe_.SetState(protectedIn(kE, 3));
  pipe_.script.Add(ok(state(kE, 4, Phase::kIdle)));
  desktop::Desktop& app = Started();
  window_ = std::make_unique<Window>(app, shell_, CloseExplanation(dir_ + "/marker"));
  stop_ = startTray(tray_, app, *window_, clock_);
  tray_.FireReady();
  // The pass made at the start may have found no items yet; moving the clock by one period gives
  // it another chance to fill the menu.
  clock_.Advance(kTrayRefresh);
  tray_.WaitFor([&] { return !tray_.Current().status.empty(); });

  ASSERT_TRUE(tray_.Click(1));  // "disconnect": the service is asked to stop
  pipe_.WaitFor(Command::kStop);
  // Waits for the operation to finish as well as for the phase, so that the next click does not
  // meet a disconnect still under way.
  WaitUntil([&] { return app.View().connection == "idle" && !app.View().busy; });
  // One click must send exactly one command.
  EXPECT_EQ(pipe_.script.Commands(), std::vector<Command>{Command::kStop});

  ASSERT_TRUE(
      tray_.Click(3));  // "settings": the window comes up and the page is asked for the settings
  // The request for the settings travels to the page as a code in the view's error field.
  WaitUntil([&] { return app.View().error == UICode::kOpenSettings; });
  shell_.WaitFor(windowshell::Action::kUnminimise);

  ASSERT_TRUE(tray_.Click(5));  // "quit": the app quits, the VPN left as it is
  shell_.WaitFor(windowshell::Action::kQuit);
  // After the quit the Desktop answers a new connect with a code.
  EXPECT_EQ(app.Connect(""), UICode::kUnavailable);
}

}  // namespace
}  // namespace quilo::shell
