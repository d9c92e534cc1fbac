// The apply tick, the user's install request and the recovery of interrupted transactions, on a
// release staged as a check leaves it and with the host's callbacks as fakes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "core/update/download.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "platform/fileinfo/fileinfo.h"
#include "service/updater/coordinator.h"
#include "service/updater/testing/harness.h"

namespace quilo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRuntime;
using testing::FakeTimers;
using windowsinstall::testing::InstallFixtureTest;

// What the host's callbacks answer and what they were asked.
struct Host {
  bool ui_open = false;
  // Makes the gate fail with the error of a probe that ran out of time.
  bool gate_busy = false;
  // Zero shows that a tick returned before it reached the gate.
  int gate_probes = 0;
  // Empty means the program starts. The attempt is recorded in spawned either way.
  base::Error spawn_error;
  std::vector<std::string> spawned;
  bool alive = true;
  // Empty lets the operation be cancelled; an error forbids it.
  base::Error cancel_refusal;
  // While false, verify_terminal returns an error, so the operation has no verified end.
  bool terminal = false;
  int reconciled = 0;
  std::vector<std::string> recovered;
  base::Error recover_error;
};

// Each test starts with release 1 installed and release 2 staged, and makes its own coordinator
// when its setup is ready. The coordinator's callbacks refer to host_, which tests may change
// between ticks.
class ApplyTest : public InstallFixtureTest {
 protected:
  void SetUp() override {
    InstallFixtureTest::SetUp();
    ASSERT_TRUE(fx_->Install(1).has_value());
    // An ASSERT inside a helper leaves only the helper, so SetUp has to check for it here.
    ASSERT_NO_FATAL_FAILURE(stageReady(2));
    ready_record_ = *base::ReadFileCapped(ReadyPath(layout()), kReadyLimit);
  }

  void stageReady(uint64_t seq) {
    auto staged =
        testing::StageReady(*fx_, seq, base::Time::FromSystemClock(timers_.clock().Now()));
    ASSERT_TRUE(staged.has_value()) << staged.error().Text();
    op_ = staged->operation;
    release_id_ = staged->release_id;
  }

  // recover_spawn is not set here, so a pending journal is left alone unless a test adds it.
  Options options() {
    Options o;
    o.policy = fx_->policy();
    o.layout = layout();
    o.owner_sid = std::string(windowsinstall::testing::kOwner);
    o.info = fx_->InfoFor(1);
    o.client = update::UpdateClient();  // no check reaches any network here
    vpn_.Bind(o);
    timers_.Bind(o);
    // Captured by reference: assigning host_ = Host{} resets the answers of callbacks already
    // handed out.
    Host& h = host_;
    o.any_ui = [&h] { return h.ui_open; };
    o.gate = [&h](const base::Context&, const windowsinstall::Layout&,
                  std::string_view) -> base::Result<std::function<void()>> {
      ++h.gate_probes;
      if (h.gate_busy) return base::Fail(base::ErrDeadlineExceeded);
      // The gate is free, and giving it back does nothing.
      return std::function<void()>([] {});
    };
    o.spawn = [&h](const base::Context&, std::string_view op) {
      // Recorded before the error is returned, so a failed start still counts as one.
      h.spawned.emplace_back(op);
      return h.spawn_error;
    };
    o.spawn_alive = [&h](std::string_view) { return h.alive; };
    o.can_cancel = [&h] { return h.cancel_refusal; };
    o.verify_terminal = [&h](std::string_view) -> base::Error {
      return h.terminal ? base::Error{} : windowsinstall::ErrInstallationRecoveryRequired;
    };
    o.reconcile_display_version = [&h](const windowsinstall::Layout&) {
      ++h.reconciled;
      return base::Error{};
    };
    return o;
  }
  // change runs after the defaults are set, so it can replace a callback or remove it. A
  // coordinator that cannot be made records a failure and gives nullptr.
  std::unique_ptr<Coordinator> make(std::function<void(Options&)> change = {}) {
    Options o = options();
    if (change) change(o);
    auto c = Coordinator::New(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

 public:
  // Public from here on, because the case tables' lambdas reach the fixture through an ApplyTest
  // reference, which protected members would not allow.
  void tick(Coordinator& c) { TestAccess::TryApply(c); }
  const windowsinstall::Layout& lay() const { return layout(); }
  windowsinstall::testing::InstallFixture& fixture() { return *fx_; }
  // A missing file reads as an empty string, which matches no mode.
  std::string handoff() const {
    return base::ReadFileCapped(windowsinstall::HandoffPath(layout(), op_), 64).value_or("");
  }

  FakeRuntime vpn_;
  FakeTimers timers_;
  Host host_;
  std::string op_;
  std::string release_id_;
  std::string ready_record_;
};

// Each row makes a new coordinator on the same staged release and runs a single tick. No row
// finishes the operation, so the ready record lasts through the table.
TEST_F(ApplyTest, OneTickFromAReadyRelease) {
  const runtime::Snapshot idle{.epoch = testing::kEpoch, .phase = autoconnect::Phase::kIdle};
  // The counts show how far the tick got: reserved 1, released 1 and spawned 0 means that the
  // reservation was taken and given back before any program was started.
  struct Want {
    UpdateState state;
    std::string error_code;
    size_t reserved;
    size_t released;
    size_t spawned;
  };
  struct Case {
    const char* name;
    std::function<void(ApplyTest&)> arrange;
    Want want;
    bool cancelled = false;
  };
  const Case cases[] = {
      {"idle: handed to the maintenance program",
       [](ApplyTest&) {},
       {UpdateState::kApplying, "", 1, 0, 1}},
      {"the context ended", [](ApplyTest&) {}, {UpdateState::kReady, "", 0, 0, 0}, true},
      {"a window open",
       [](ApplyTest& t) { t.host_.ui_open = true; },
       {UpdateState::kWaitingForIdle, "", 0, 0, 0}},
      {"the runtime connecting",
       [idle](ApplyTest& t) {
         runtime::Snapshot s = idle;
         s.phase = autoconnect::Phase::kConnecting;
         t.vpn_.SetSnapshot(s);
       },
       {UpdateState::kWaitingForIdle, "", 0, 0, 0}},
      {"the runtime busy",
       [idle](ApplyTest& t) {
         runtime::Snapshot s = idle;
         s.busy = true;
         t.vpn_.SetSnapshot(s);
       },
       {UpdateState::kWaitingForIdle, "", 0, 0, 0}},
      {"a failed cleanup",
       [idle](ApplyTest& t) {
         runtime::Snapshot s = idle;
         // kFailed alone would count as idle, so only the cleanup flag can hold this row back.
         s.phase = autoconnect::Phase::kFailed;
         s.cleanup_failed = true;
         t.vpn_.SetSnapshot(s);
       },
       {UpdateState::kWaitingForIdle, "", 0, 0, 0}},
      {"no live epoch",
       [idle](ApplyTest& t) {
         runtime::Snapshot s = idle;
         // An empty epoch is not 32 hex digits, so confirmedIdle refuses it although the phase is
         // idle.
         s.epoch = "";
         t.vpn_.SetSnapshot(s);
       },
       {UpdateState::kWaitingForIdle, "", 0, 0, 0}},
      {"the reservation refused",
       [](ApplyTest& t) { t.vpn_.RefuseReserve(true); },
       {UpdateState::kReady, "", 0, 0, 0}},
      {"the gate held: the reservation is kept",
       [](ApplyTest& t) { t.host_.gate_busy = true; },
       {UpdateState::kReady, "", 1, 0, 0}},
      {"the hand-off file cannot be written",
       [](ApplyTest& t) {
         // A plain file where the folder belongs makes the write fail. AtomicWrite returns an
         // error, so ASSERT_FALSE means that the file was written.
         ASSERT_FALSE(base::AtomicWrite(t.lay().data + "/updates/handoff", "x", 0644));
       },
       {UpdateState::kReady, std::string(kApplyFailed), 1, 1, 0}},
      {"the hand-off folder writable by others",
       [](ApplyTest& t) {
         // The folder exists but with mode 0777, and the hand-off must be refused for that alone.
         ASSERT_TRUE(base::MakeFolders(t.lay().data + "/updates/handoff", 0777).has_value());
       },
       {UpdateState::kReady, std::string(kApplyFailed), 1, 1, 0}},
      {"the program does not start",
       [](ApplyTest& t) { t.host_.spawn_error = base::Error::New("no such program"); },
       {UpdateState::kReady, std::string(kApplyFailed), 1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    host_ = Host{};
    vpn_.Reset();
    // Two rows leave a file or an open folder at this path, which would make the following rows
    // fail to write.
    fs::remove_all(layout().data + "/updates/handoff");
    k.arrange(*this);
    auto c = make();
    ASSERT_EQ(c->Snapshot().state, UpdateState::kReady);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (k.cancelled) cancel();
    // Called with its own context instead of through tick, so that a row can cancel it beforehand.
    TestAccess::TryApply(*c, ctx);
    const updater::Snapshot s = c->Snapshot();
    EXPECT_EQ(s.state, k.want.state);
    EXPECT_EQ(s.error_code, k.want.error_code);
    // The release stays ready in every row, whatever went wrong, so a later tick can try again.
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(vpn_.Reserved().size(), k.want.reserved);
    EXPECT_EQ(vpn_.Released().size(), k.want.released);
    EXPECT_EQ(host_.spawned.size(), k.want.spawned);
    // Only the first row gets this far; it also checks the operation's id, its mode and the file
    // left for the program.
    if (k.want.state == UpdateState::kApplying) {
      EXPECT_EQ(host_.spawned, std::vector<std::string>{op_});
      EXPECT_EQ(vpn_.Reserved(), std::vector<std::string>{op_});
      EXPECT_EQ(handoff(), "automatic");
      EXPECT_EQ(c->OperationMode(op_), "automatic");
      for (const std::string& p :
           {layout().data + "/updates/handoff", windowsinstall::HandoffPath(layout(), op_)}) {
        base::Result<base::UniqueFd> fd = base::OpenFolder(p);
        // The first path is a folder and the second a file, so a path that does not open as a
        // folder is opened for reading.
        if (!fd) fd = base::OpenForReading(p);
        ASSERT_TRUE(fd.has_value()) << p;
        auto info = fileinfo::StatFd(fd->get());
        // Owner 0 is expected, so this passes only when the test runs as root.
        EXPECT_EQ(info->uid, 0u) << p;
        // 022 masks the write bits of group and others: 0755 gives 0, while 0775 would give 020.
        EXPECT_EQ(info->mode & 022, 0u) << p;
      }
    }
  }
}

// Without the ready record the coordinator starts up to date, and the tick returns before it asks
// the runtime or the gate.
TEST_F(ApplyTest, NothingIsAppliedWithoutAReadyRelease) {
  fs::remove(ReadyPath(layout()));
  auto c = make();
  tick(*c);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kUpToDate);
  EXPECT_TRUE(vpn_.Reserved().empty());
  EXPECT_EQ(host_.gate_probes, 0);
}

TEST_F(ApplyTest, AVerifiedEndFinishesTheOperation) {
  auto c = make();
  tick(*c);
  ASSERT_EQ(c->Snapshot().state, UpdateState::kApplying);
  tick(*c);  // the program runs, the operation has no verified end yet
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
  host_.terminal = true;
  tick(*c);
  // Comparing the whole snapshot shows that the ready flag, the release id and the error are gone
  // too. The version is still that of release 1, because it comes from the options this
  // coordinator was made with.
  EXPECT_EQ(c->Snapshot(), (updater::Snapshot{.state = UpdateState::kUpToDate,
                                              .installed_version = fx_->InfoFor(1).version}));
  EXPECT_EQ(vpn_.Released(), std::vector<std::string>{op_});
  EXPECT_EQ(host_.reconciled, 1);
  EXPECT_FALSE(fs::exists(ReadyPath(layout())));
  EXPECT_EQ(c->OperationMode(op_), "");
  // The hand-off file stays; nothing more happens.
  EXPECT_EQ(handoff(), "automatic");
  // The ready release is gone, so this tick reserves nothing and the count stays at the first
  // tick's one.
  tick(*c);
  EXPECT_EQ(vpn_.Reserved().size(), 1u);
}

// In each part the program is handed off by one tick and found dead by the next, without a
// verified end.
TEST_F(ApplyTest, AProgramThatDiedIsAbandonedOnlyWhenItMayBe) {
  struct Case {
    const char* name;
    bool can_cancel;
    base::Error refusal;
  };
  const Case refused[] = {
      {"without CanCancel", false, {}},
      {"CanCancel refuses", true, base::Error::New("the journal is not clean")},
  };
  for (const Case& k : refused) {
    host_ = Host{};
    host_.cancel_refusal = k.refusal;
    vpn_.Reset();
    auto c = make([&](Options& o) {
      // An absent callback has to act like a refusal.
      if (!k.can_cancel) o.can_cancel = nullptr;
    });
    tick(*c);
    ASSERT_EQ(c->Snapshot().state, UpdateState::kApplying) << k.name;
    host_.alive = false;
    tick(*c);
    EXPECT_EQ(c->Snapshot().state, UpdateState::kFailed) << k.name;
    EXPECT_EQ(c->Snapshot().error_code, kRecoveryRequiredCode) << k.name;
    EXPECT_TRUE(vpn_.Released().empty()) << k.name;  // no connection on a half-changed install
  }

  // The default Host has no cancel refusal, so the dead program's operation may be given up.
  host_ = Host{};
  vpn_.Reset();
  auto c = make();
  tick(*c);
  host_.alive = false;
  tick(*c);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kReady);
  EXPECT_EQ(c->Snapshot().error_code, kApplyFailed);
  EXPECT_EQ(vpn_.Released(), std::vector<std::string>{op_});
  // No new hand-off for a minute.
  host_.alive = true;
  // 59 seconds after the failure is still too early; the next second makes it 60, and the delay
  // ends exactly there.
  timers_.Advance(59s);
  tick(*c);
  EXPECT_EQ(host_.spawned.size(), 1u);
  timers_.Advance(1s);
  tick(*c);
  EXPECT_EQ(host_.spawned.size(), 2u);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
}

// A refused request must leave no trace: the state is still ready and nothing was reserved.
TEST_F(ApplyTest, TheUsersInstallRequestIsRefusedUnlessItCanStartNow) {
  struct Case {
    const char* name;
    std::function<void(ApplyTest&)> arrange;
    std::string release_id;  // empty: the ready one
  };
  const Case cases[] = {
      {"another release", [](ApplyTest&) {}, "9-1.9.0-amd64"},
      {"a journal pending",
       [](ApplyTest& t) {
         // A journal for another operation, with release 3 staged, stands for an update that was
         // interrupted.
         auto j = t.fixture().StageUpdate("op-j", 1, 3);
         ASSERT_TRUE(j.has_value());
         ASSERT_FALSE(windowsinstall::WriteJournal(t.lay(), *j));
       }},
      {"the runtime connecting",
       [](ApplyTest& t) {
         t.vpn_.SetSnapshot({.epoch = testing::kEpoch, .phase = autoconnect::Phase::kConnecting});
       }},
      {"the reservation refused", [](ApplyTest& t) { t.vpn_.RefuseReserve(true); }},
  };
  for (const Case& k : cases) {
    vpn_.Reset();
    // Made before the row is arranged: with a journal already pending, the coordinator would start
    // up to date instead of ready, and the refusal would prove nothing about the journal.
    auto c = make();
    k.arrange(*this);
    auto op = TestAccess::RequestInstall(*c, k.release_id.empty() ? release_id_ : k.release_id);
    EXPECT_FALSE(op.has_value()) << k.name;
    EXPECT_EQ(c->Snapshot().state, UpdateState::kReady) << k.name;
    EXPECT_TRUE(vpn_.Reserved().empty()) << k.name;
    // Only one row writes a journal; left in place, it would cause the refusals of the rows after
    // it.
    fs::remove(layout().journal);
  }
  // Nor twice.
  vpn_.Reset();
  auto c = make();
  ASSERT_TRUE(TestAccess::RequestInstall(*c, release_id_).has_value());
  // The first request holds the reservation, so even the right release id is refused now.
  EXPECT_FALSE(TestAccess::RequestInstall(*c, release_id_).has_value());
  EXPECT_EQ(vpn_.Reserved().size(), 1u);
}

TEST_F(ApplyTest, AManualInstallWaitsThirtySecondsForTheWindowsToClose) {
  auto c = make();
  auto op = TestAccess::RequestInstall(*c, release_id_);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(*op, op_);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kWaitingForIdle);
  EXPECT_EQ(vpn_.Reserved(), std::vector<std::string>{op_});
  EXPECT_EQ(c->OperationMode(op_), "manual");

  // The window is open during both ticks below, so only the deadline can end the wait.
  host_.ui_open = true;
  timers_.Advance(29s);
  tick(*c);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kWaitingForIdle);
  // Now 30 seconds after the request. The deadline itself already counts as passed, so the
  // reservation is given back.
  timers_.Advance(1s);
  tick(*c);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kReady);
  EXPECT_EQ(c->Snapshot().error_code, kWindowStillOpen);
  EXPECT_EQ(vpn_.Released(), std::vector<std::string>{op_});
  EXPECT_TRUE(host_.spawned.empty());

  // Once the window is gone the release goes in automatically.
  host_.ui_open = false;
  // The clock has not moved: an expired wait sets no retry delay. The runtime is reserved a second
  // time, and this time the mode is automatic.
  tick(*c);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
  EXPECT_EQ(vpn_.Reserved().size(), 2u);
  EXPECT_EQ(handoff(), "automatic");
}

// The request's own reservation is used for the hand-off, so the count stays at one and the file
// says manual.
TEST_F(ApplyTest, AManualInstallWhoseWindowsCloseInTimeReopensTheApp) {
  auto c = make();
  ASSERT_TRUE(TestAccess::RequestInstall(*c, release_id_).has_value());
  host_.ui_open = true;
  tick(*c);
  host_.ui_open = false;
  // 10 seconds is within the 30 the user has, so the tick goes on to the hand-off.
  timers_.Advance(10s);
  tick(*c);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
  EXPECT_EQ(handoff(), "manual");
  EXPECT_EQ(vpn_.Reserved().size(), 1u);
  EXPECT_EQ(host_.spawned, std::vector<std::string>{op_});
  // The deadline is over once the program runs.
  timers_.Advance(60s);
  // 70 seconds after the request. The program is alive and has no verified end, so the state must
  // not change.
  tick(*c);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
}

TEST_F(ApplyTest, AnInterruptedTransactionIsRecoveredAtMostEveryMinute) {
  auto journal = fx_->StageUpdate("op-j", 1, 3);
  ASSERT_TRUE(journal.has_value());
  ASSERT_FALSE(windowsinstall::WriteJournal(layout(), *journal));
  // The journal was pending when this coordinator was made, so the staged release is not offered.
  auto without = make();
  tick(*without);
  EXPECT_EQ(without->Snapshot().state, UpdateState::kUpToDate);  // not reloaded, not recovered
  EXPECT_EQ(host_.gate_probes, 0);

  auto c = make([this](Options& o) {
    o.recover_spawn = [this](const base::Context&, std::string_view op) {
      host_.recovered.emplace_back(op);
      return host_.recover_error;
    };
  });
  // A held gate must not start the minute's wait: the tick after it recovers with the clock
  // unchanged.
  host_.gate_busy = true;
  tick(*c);
  EXPECT_TRUE(host_.recovered.empty());
  host_.gate_busy = false;
  tick(*c);
  EXPECT_EQ(host_.recovered, std::vector<std::string>{"op-j"});
  timers_.Advance(59s);
  tick(*c);
  EXPECT_EQ(host_.recovered.size(), 1u);
  // 60 seconds after the first recovery the next may start. This one fails to start, yet it is
  // recorded and turns the state to failed.
  timers_.Advance(1s);
  host_.recover_error = base::Error::New("no such program");
  tick(*c);
  EXPECT_EQ(host_.recovered.size(), 2u);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kFailed);
  EXPECT_EQ(c->Snapshot().error_code, kRecoveryRequiredCode);
  // While a journal is pending, the tick neither reserves the runtime nor hands off a release.
  EXPECT_TRUE(host_.spawned.empty());
  EXPECT_TRUE(vpn_.Reserved().empty());

  // A journal that cannot be read needs recovery, and nothing is started.
  ASSERT_FALSE(base::AtomicWrite(layout().journal, "{", 0644));
  auto unreadable = make();
  // The lone brace is not complete JSON, so reading fails before the missing recover_spawn
  // matters.
  tick(*unreadable);
  EXPECT_EQ(unreadable->Snapshot().state, UpdateState::kFailed);
  EXPECT_EQ(unreadable->Snapshot().error_code, kRecoveryRequiredCode);
}

}  // namespace
}  // namespace quilo::updater
