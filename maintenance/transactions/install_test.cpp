// The first install and the uninstall preflight over a temporary machine root: real release
// folders and records, the fake machine operations, and the start order written below the
// test's own configuration folder with every system command recorded instead of run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/fake_clock.h"
#include "base/files.h"
#include "core/update/release.h"
#include "core/windowsinstall/failure_codes.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "maintenance/transactions/boot_order.h"
#include "maintenance/transactions/manager.h"
#include "maintenance/transactions/testing/fake_machine.h"

namespace quilo::transactions {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using wi::JournalKind;
using wi::JournalPhase;
using namespace std::chrono_literals;

// The failure that tests script into the fake machine. Finding it again with base::Is shows that
// the cause survived the wrapping on its way out.
const base::Error kRefused = base::Error::New("refused by the test");

base::Time now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// Reads at most 1 << 20 bytes, which is 1 MiB. A failure comes back as its text in angle brackets,
// so a failed comparison with expected content prints the reason.
std::string readFile(const std::string& path) {
  auto bytes = base::ReadFileCapped(path, 1 << 20);
  return bytes ? *bytes : "<" + bytes.error().Text() + ">";
}

// Matches by prefix because logged calls carry their arguments: "Reserve" also counts "Reserve un1
// 1-1.1.0-amd64".
int count(const std::vector<std::string>& calls, std::string_view prefix) {
  int n = 0;
  for (const std::string& c : calls) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

// Public: the refusal table plants its cases through it.
class FirstInstallTest : public wi::testing::InstallFixtureTest {
 public:
  // The table tests call this again for each case, so the counters and logs are cleared by hand
  // and the fake machine is made anew.
  void SetUp() override {
    InstallFixtureTest::SetUp();
    locks_ = 0;
    commands_.clear();
    trees_.clear();
    machine_ = std::make_shared<testing::FakeMachine>();
    // The start order goes below the fixture's temporary folder, so the real /etc is not written.
    boot_.etc = fx_->dir() + "/etc";
    boot_.systemd_running = [] { return true; };
    // Records each command as one line, its arguments joined by single spaces, and reports
    // success. Nothing is executed.
    boot_.run = [this](const std::vector<std::string>& argv) {
      std::string line;
      for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
      commands_.push_back(line);
      return base::Error{};
    };
    machine_->SetBootOrder(boot_);
    manager_.policy = fx_->policy();
    manager_.ops = machine_;
    // Stands in for running the staged program, which the test releases could not do.
    manager_.probe = [this](const base::Context&, const std::string& folder) {
      return probe(folder);
    };
    // Counts how often the lock is taken and hands out a release function that does nothing. The
    // count separates refusals made before the lock from those made under it.
    manager_.lock_hook = [this](const base::Context&, const wi::Layout&, std::string_view) {
      ++locks_;
      return base::Result<ReleaseFunc>(ReleaseFunc([] {}));
    };
    // The free space of the machine that runs the tests must not decide their result.
    manager_.check_space = [](const std::string&, int64_t) { return base::Error{}; };
    // Replaces the walk over the trees with tree_error_, which lets a test choose the answer. A
    // test that wants the real walk sets this hook to nullptr.
    manager_.validate_deletion_tree = [this](const std::string& root) {
      trees_.push_back(root);
      return tree_error_;
    };
  }

  // Verifies the descriptor and signature in the folder and derives the info from the sequence
  // number found there. A folder without a signed release therefore fails the probe, and a good
  // one matches its own release.
  base::Result<releaseinfo::Info> probe(const std::string& folder) {
    auto desc = base::ReadFileCapped(folder + "/release.json", 65536);
    auto sig = base::ReadFileCapped(folder + "/release.sig", 64);
    if (!desc || !sig) return base::Fail(wi::ErrInstallationSignature);
    auto v = update::Verify(*desc, *sig, now(), fx_->policy(), 0);
    if (!v) return base::Fail(v.error());
    return fx_->InfoFor(v->release().release_seq);
  }

  using InstallFixtureTest::fx_;
  using InstallFixtureTest::layout;
  std::string stagingOf(const std::string& op) { return layout().staging + "/" + op; }
  std::string launcher() { return layout().root + "/Quilo.exe"; }

  // Release seq downloaded into folder, as a setup package leaves its stage.
  update::StagedRelease stageAt(const std::string& folder, uint64_t seq) {
    std::map<std::string, std::string> files = fx_->Files(seq);
    update::Release r = fx_->ReleaseFor(seq, files);
    auto desc = fx_->WriteRelease(folder, r, files);
    EXPECT_TRUE(desc.has_value());
    // The signature is made over the exact bytes WriteRelease returned, since a descriptor encoded
    // differently would not verify.
    auto v = update::Verify(*desc, fx_->signer().Sign(*desc), now(), fx_->policy(), 0);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    // Sets id_ as a side effect, so expectations that use id_ only hold after this call.
    id_ = r.release_id;
    return update::StagedRelease(*v, folder);
  }

  // The files of the start order that exist now.
  std::vector<std::string> bootFilesPresent() {
    std::vector<std::string> present;
    // Keeps the order of BootOrderFiles and takes its paths from boot_, the same settings the fake
    // machine was given.
    for (const BootFile& f : BootOrderFiles(boot_)) {
      if (fs::exists(f.path)) present.push_back(f.path);
    }
    return present;
  }

  std::shared_ptr<testing::FakeMachine> machine_;
  Manager manager_;
  BootOrder boot_;
  // One entry for each command the start order asked for, in the order they were run.
  std::vector<std::string> commands_;
  std::vector<std::string> trees_;
  // Holds no error at first, so the tree check passes until a test plants one.
  base::Error tree_error_;
  // Raised by lock_hook and compared with the expected number in the refusal table.
  int locks_ = 0;
  // Release id the current test expects in results, set by stageAt or by the preflight's SetUp.
  std::string id_;
  base::Context ctx_;
};

// Follows a first install to its end: the outcome, the calls made to the machine, the records, the
// launcher, and then the files and commands of the start order.
TEST_F(FirstInstallTest, ACommitRegistersTheServiceAndWritesTheStartOrder) {
  // The stage folder carries the operation's id below the staging folder. A stage elsewhere is
  // refused, as the refusal table shows.
  const update::StagedRelease staged = stageAt(stagingOf("op1"), 1);
  const Outcome out = manager_.install(ctx_, "op1", wi::testing::kOwner, layout(), staged);
  ASSERT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(
      out.result,
      (Result{.operation_id = "op1", .state = "committed", .release_id = id_, .committed = true}));
  // The whole list is compared, so an extra call fails as well. ReadConfig comes from the check
  // for a fresh machine. The service is configured before the start order is written, and Finish
  // comes only after the health check. Reserve and StopAndJoin are absent because there was no
  // service to hold back.
  EXPECT_EQ(
      machine_->Calls(),
      (std::vector<std::string>{
          "ReadConfig", "Configure " + wi::ServiceCommandLine(layout(), id_, wi::testing::kOwner),
          "InstallBootOrder", "StartMaintenance op1", "Health " + id_, "Finish op1"}));
  // Read only after the call list was compared, because ReadConfig is itself one of the logged
  // calls.
  EXPECT_TRUE(machine_->ReadConfig()->restart_on_crash);

  auto record = wi::ReadInstallation(layout());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->owner_sid, wi::testing::kOwner);
  EXPECT_EQ(record->active_release_id, id_);
  EXPECT_EQ(record->highest_committed_seq, 1u);
  // The launcher at the root has to be the same bytes as the one in the release's folder, since a
  // later uninstall preflight checks it against that release.
  EXPECT_EQ(readFile(launcher()), readFile(layout().releases + "/" + id_ + "/Quilo.exe"));
  // A finished operation leaves its last journal under its own id, while the pending journal is
  // gone.
  auto last = wi::ReadTerminal("op1", layout());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->kind, JournalKind::kInstall);
  EXPECT_EQ(last->phase, JournalPhase::kCommitted);
  // A first install has no earlier installation to record.
  EXPECT_FALSE(last->previous.has_value());
  EXPECT_FALSE(wi::HasPendingJournal(layout()));

  // The filter daemon comes up before any interface and pulls the network's start in; the
  // service manager comes after it and only with it; the rule is the keystore's own file.
  const std::string units = boot_.etc + "/systemd/system/";
  const std::string filter = readFile(units + "quilo-filterd.service");
  const std::string manager = readFile(units + "quilo-scmd.service");
  // The line breaks on both sides make each search match a whole line, so a longer value or
  // another key ending in the same text does not pass.
  EXPECT_NE(filter.find("\nBefore=network-pre.target shutdown.target\n"), std::string::npos);
  EXPECT_NE(filter.find("\nWants=network-pre.target\n"), std::string::npos);
  EXPECT_NE(filter.find("\nExecStart=/usr/lib/quilo/quilo-filterd\n"), std::string::npos);
  EXPECT_NE(manager.find("\nAfter=quilo-filterd.service\n"), std::string::npos);
  EXPECT_NE(manager.find("\nRequires=quilo-filterd.service\n"), std::string::npos);
  EXPECT_NE(manager.find("\nExecStart=/usr/lib/quilo/quilo-scmd\n"), std::string::npos);
  for (const BootFile& f : BootOrderFiles(boot_)) EXPECT_EQ(readFile(f.path), f.content) << f.path;
  // Compares with the rule file named by the build, so the text compiled into the program cannot
  // drift away from it unnoticed.
  EXPECT_EQ(readFile(boot_.etc + "/udev/rules.d/70-quilo-tpm.rules"),
            readFile(QUILO_TPM_RULE_FILE));
  // The order counts here too: both reloads have to come before the step that relies on them.
  EXPECT_EQ(commands_, (std::vector<std::string>{
                           "/usr/bin/systemctl daemon-reload",
                           "/usr/bin/systemctl enable quilo-filterd.service quilo-scmd.service",
                           "/usr/bin/udevadm control --reload",
                           "/usr/bin/udevadm trigger --subsystem-match=tpmrm --action=change",
                       }));
}

TEST_F(FirstInstallTest, WithoutSystemdTheFilesAreWrittenAndNothingRuns) {
  boot_.systemd_running = [] { return false; };
  // The changed settings are handed to the machine again after SetUp has already done so once.
  machine_->SetBootOrder(boot_);
  const update::StagedRelease staged = stageAt(stagingOf("op1"), 1);
  const Outcome out = manager_.install(ctx_, "op1", wi::testing::kOwner, layout(), staged);
  ASSERT_FALSE(out.error) << out.error.Text();
  // Three files: the two units and the device rule.
  EXPECT_EQ(bootFilesPresent().size(), 3u);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(FirstInstallTest, AHealthFailureLeavesNothingBehind) {
  const update::StagedRelease staged = stageAt(stagingOf("op1"), 1);
  // Health is asked for after the service is configured and the start order written, so the
  // rollback has all of these to undo.
  machine_->Script("Health", wi::HealthFailed("service", kRefused));
  const Outcome out = manager_.install(ctx_, "op1", wi::testing::kOwner, layout(), staged);
  EXPECT_TRUE(base::Is(out.error, kRefused)) << out.error.Text();
  // After a rolled back first install no release is active, so the result names none.
  EXPECT_EQ(out.result,
            (Result{.operation_id = "op1", .state = "rolled_back", .rolled_back = true}));
  // The code is made from the phase, here the check, and from the "service" part given to
  // HealthFailed.
  EXPECT_EQ(wi::TransitionFailureCode(out.error), "transition_checking_service_failed");

  const auto calls = machine_->Calls();
  EXPECT_EQ(count(calls, "Delete"), 1);
  EXPECT_EQ(count(calls, "RemoveBootOrder"), 1);
  // The service is deleted in the rollback, and Finish is not called.
  EXPECT_EQ(count(calls, "Finish"), 0);
  EXPECT_FALSE(fs::exists(launcher()));
  EXPECT_FALSE(fs::exists(layout().installation));
  EXPECT_FALSE(fs::exists(layout().releases + "/" + id_));
  EXPECT_TRUE(bootFilesPresent().empty());
  EXPECT_FALSE(wi::ReadReceipt(id_, layout()).has_value());
  EXPECT_FALSE(wi::HasPendingJournal(layout()));
  // The rolled back operation is closed as well: its journal is kept as a finished one and no
  // longer blocks the next operation.
  auto last = wi::ReadTerminal("op1", layout());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->phase, JournalPhase::kRolledBack);
  // The udev reload is the last command of RemoveBootOrder, so finding it at the end shows that
  // the removal ran through. The single disable shows that the units were found written
  // beforehand.
  EXPECT_EQ(commands_.back(), "/usr/bin/udevadm control --reload");
  EXPECT_EQ(count(commands_, "/usr/bin/systemctl disable"), 1);
}

TEST_F(FirstInstallTest, AFailureBeforeTheStartOrderRollsBackWithoutDisabling) {
  const update::StagedRelease staged = stageAt(stagingOf("op1"), 1);
  // Configure comes before InstallBootOrder, so the rollback meets a machine on which no unit file
  // exists yet.
  machine_->Script("Configure", kRefused);
  const Outcome out = manager_.install(ctx_, "op1", wi::testing::kOwner, layout(), staged);
  EXPECT_EQ(out.result.state, "rolled_back");
  EXPECT_EQ(wi::TransitionFailureCode(out.error), "transition_configuring_failed");
  EXPECT_EQ(count(machine_->Calls(), "InstallBootOrder"), 0);
  // Units that were never written were never enabled.
  EXPECT_EQ(count(commands_, "/usr/bin/systemctl disable"), 0);
  EXPECT_FALSE(fs::exists(launcher()));
}

// Drives a rollback whose stop never ends up to its time limit, and checks that the operation
// gives up, reports both errors and leaves a quarantined journal.
TEST_F(FirstInstallTest, ARollbackWaitThatNeverEndsIsQuarantinedAtItsLimit) {
  const update::StagedRelease staged = stageAt(stagingOf("op1"), 1);
  // Time moves only when the test advances this clock, so the limit is reached without really
  // waiting for it.
  base::FakeClock clock;
  manager_.clock = &clock;
  base::Event waiting;
  machine_->Script("Health", kRefused);
  // Signals that the rollback has reached the stop, then blocks until its context ends and returns
  // that context's error. Only the deadline can end this wait.
  machine_->ScriptCall("StopAndJoin", [&](const base::Context& ctx) {
    waiting.Set();
    ctx.Wait();  // a service that never stops
    return ctx.Err();
  });
  Outcome out;
  // Written by the install thread and read here while that thread still runs, so it has to be
  // atomic. The plain outcome is read only after the join.
  std::atomic<bool> returned = false;
  std::thread run([&] {
    out = manager_.install(ctx_, "op1", wi::testing::kOwner, layout(), staged);
    returned = true;
  });
  // Waits until the rollback stands in StopAndJoin. Advancing the clock earlier could move it
  // before the deadline was set, and the limit would then lie further ahead.
  ASSERT_FALSE(waiting.Wait(ctx_));
  // One second short of the limit the install must still be waiting; the next second reaches the
  // limit exactly and ends it.
  clock.Advance(kRollbackLimit - 1s);
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  run.join();
  EXPECT_EQ(out.result.state, "failed");
  EXPECT_EQ(out.result.error_code, "rollback_failed");
  // The outcome keeps both causes: the health failure that started the rollback and the deadline
  // that stopped it.
  EXPECT_TRUE(base::Is(out.error, kRefused));
  EXPECT_TRUE(base::Is(out.error, base::ErrDeadlineExceeded)) << out.error.Text();
  // The journal stays pending, so another install is refused until a recovery has dealt with it.
  auto pending = wi::ReadJournal(layout());
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->phase, JournalPhase::kQuarantined);
  EXPECT_EQ(pending->error_code, "rollback_failed");
}

// The undo removes only the files it wrote: a link put in place of one is refused and left.
TEST_F(FirstInstallTest, RemovingTheStartOrderFollowsNoLink) {
  // A base::Error is true when it holds a failure, so ASSERT_FALSE expects success here, and
  // EXPECT_TRUE below expects a refusal.
  ASSERT_FALSE(InstallBootOrder(boot_));
  // Index 1 is the service manager's unit. The filter unit before it is already removed when the
  // link is met, and the rule after it is still there, so the refusal falls in the middle of the
  // list.
  const std::string unit = BootOrderFiles(boot_)[1].path;
  const std::string elsewhere = fx_->dir() + "/elsewhere";
  ASSERT_FALSE(base::AtomicWrite(elsewhere, "not ours", 0644));
  fs::remove(unit);
  fs::create_symlink(elsewhere, unit);
  EXPECT_TRUE(RemoveBootOrder(boot_));
  EXPECT_TRUE(fs::is_symlink(unit));
  EXPECT_EQ(readFile(elsewhere), "not ours");
  // Once the link is gone, what is left is removed, and removing again is fine.
  fs::remove(unit);
  // The filter unit went in the first attempt, so this call skips the disable and has only the
  // rule left to remove.
  EXPECT_FALSE(RemoveBootOrder(boot_));
  EXPECT_TRUE(bootFilesPresent().empty());
  // With none of the files left, the removal still succeeds.
  EXPECT_FALSE(RemoveBootOrder(boot_));
}

// Every trace of an earlier installation, and every bad owner or stage, refuses before the
// journal: nothing is written and the machine is not asked to change.
TEST_F(FirstInstallTest, RefusalsChangeNothing) {
  // The defaults describe a valid owner, a stage in the right place and one lock taken, so each
  // case states only what differs.
  struct Case {
    std::string name;
    std::function<void(FirstInstallTest&)> plant;
    std::string owner = std::string(wi::testing::kOwner);
    bool outside_staging = false;
    base::Error want;
    // Only the bad owner expects 0, because install checks the owner before it asks for the lock.
    int locks = 1;
  };
  const std::vector<Case> cases = {
      {.name = "system account as owner",
       .plant = [](FirstInstallTest&) {},
       .owner = "S-1-5-18",
       .want = wi::ErrInstallationLayout,
       .locks = 0},
      {.name = "stage outside the staging folder",
       .plant = [](FirstInstallTest&) {},
       .outside_staging = true,
       .want = wi::ErrInstallationLayout},
      {.name = "installation record",
       .plant = [](FirstInstallTest& t) { ASSERT_TRUE(t.fx_->Install(1).has_value()); },
       .want = wi::ErrInstallationRecoveryRequired},
      {.name = "root launcher",
       .plant =
           [](FirstInstallTest& t) {
             // Plants a launcher without a record, so the refusal has to come from the launcher
             // alone.
             ASSERT_TRUE(base::MakeFolders(t.layout().root, 0755).has_value());
             ASSERT_FALSE(wi::AtomicWrite(t.launcher(), "launcher", 0755));
           },
       .want = wi::ErrInstallationRecoveryRequired},
      {.name = "registered service",
       .plant =
           [](FirstInstallTest& t) {
             // The registration names a program outside the installation. It still refuses, since
             // install only asks whether a registration exists.
             wi::SCMConfig c = ServiceTemplate();
             c.binary_path_name = "/elsewhere/quilo-service.exe";
             t.machine_->SetConfig(c);
           },
       .want = wi::ErrInstallationRecoveryRequired},
      {.name = "pending journal",
       .plant =
           [](FirstInstallTest& t) {
             ASSERT_TRUE(t.fx_->Install(1, false).has_value());
             // The pending journal belongs to another operation, which op1 must neither finish nor
             // replace.
             auto j = t.fx_->StageUpdate("other", 1, 2);
             ASSERT_TRUE(j.has_value());
             ASSERT_FALSE(wi::WriteJournal(t.layout(), *j));
           },
       .want = wi::ErrInstallationRecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new fixture, and its trace is planted only afterwards, because SetUp
    // would wipe it.
    SetUp();
    c.plant(*this);
    // Taken after planting: the pending journal case must still have its journal at the end, and
    // the others must not have gained one.
    const bool had_journal = wi::HasPendingJournal(layout());
    const update::StagedRelease staged =
        stageAt(c.outside_staging ? fx_->dir() + "/elsewhere/op1" : stagingOf("op1"), 1);
    const Outcome out = manager_.install(ctx_, "op1", c.owner, layout(), staged);
    // Compared for equality, so the refusal must be this very error and not one that merely wraps
    // it.
    EXPECT_EQ(out.error, c.want) << out.error.Text();
    EXPECT_EQ(out.result, (Result{.operation_id = "op1", .state = "failed", .release_id = id_}));
    EXPECT_EQ(locks_, c.locks);
    EXPECT_EQ(wi::HasPendingJournal(layout()), had_journal);
    EXPECT_FALSE(wi::ReadTerminal("op1", layout()).has_value());
    EXPECT_TRUE(bootFilesPresent().empty());
    // Reading the configuration changes nothing and is the only call allowed. Cases refused before
    // that check log no call at all, which passes too.
    for (const std::string& call : machine_->Calls()) EXPECT_EQ(call, "ReadConfig");
  }
}

class PreflightTest : public FirstInstallTest {
 public:
  // Release 1 committed, its launcher at the root and the service registered for it.
  void SetUp() override {
    FirstInstallTest::SetUp();
    ASSERT_TRUE(fx_->Install(1).has_value());
    id_ = "1-1.1.0-amd64";
    // The root launcher is copied from the release's folder because the preflight verifies it
    // against the release's file entry.
    ASSERT_FALSE(
        wi::AtomicWrite(launcher(), readFile(layout().releases + "/" + id_ + "/Quilo.exe"), 0755));
    wi::SCMConfig c = ServiceTemplate();
    // The command line has to be the one built for this release and owner; otherwise the preflight
    // would refuse the registration as not its own.
    c.binary_path_name = wi::ServiceCommandLine(layout(), id_, wi::testing::kOwner);
    c.restart_on_crash = true;
    machine_->SetConfig(c);
  }
};

TEST_F(PreflightTest, SuccessLeavesTheUninstallJournalPending) {
  manager_.validate_deletion_tree = nullptr;  // the trees are walked for real
  const Outcome out = manager_.uninstallPreflight(ctx_, "un1", layout());
  ASSERT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result,
            (Result{.operation_id = "un1", .state = "uninstall_ready", .release_id = id_}));
  // ReadConfig belongs to the checks. The reservation, the stop and the deletion follow in that
  // order, and no Finish comes after the service is gone.
  EXPECT_EQ(machine_->Calls(), (std::vector<std::string>{"ReadConfig", "Reserve un1 " + id_,
                                                         "StopAndJoin", "Delete"}));
  auto journal = wi::ReadJournal(layout());
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->kind, JournalKind::kUninstall);
  // The journal is still pending on purpose: it tells the next step of the uninstall that the
  // service is out of the way.
  EXPECT_EQ(journal->phase, JournalPhase::kUninstallReady);
  EXPECT_EQ(journal->target_release_id, id_);
  EXPECT_EQ(journal->target_owner_sid, wi::testing::kOwner);
  ASSERT_TRUE(journal->previous.has_value());
  EXPECT_EQ(journal->previous->active_release_id, id_);
  EXPECT_TRUE(journal->previous_config.exists);
  // The digest recorded during the check matches the launcher that is still in place.
  EXPECT_EQ(journal->previous_launcher_sha256, wi::Digest(readFile(launcher())));
  // Nothing of the installation's files is removed by the preflight.
  EXPECT_TRUE(fs::exists(launcher()));
  EXPECT_TRUE(fs::exists(layout().installation));
}

// Refusals before the reservation: no journal, nothing asked of the service.
TEST_F(PreflightTest, AnInstallationNotProvenItsOwnIsRefusedWithoutAJournal) {
  struct Case {
    std::string name;
    std::function<void(PreflightTest&)> plant;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"a foreign root launcher",
       [](PreflightTest& t) { ASSERT_FALSE(wi::AtomicWrite(t.launcher(), "foreign", 0755)); },
       wi::ErrInstallationSignature},
      {"a link under Data",
       [](PreflightTest& t) {
         // Clears the hook so that the real walk runs and meets the link itself.
         t.manager_.validate_deletion_tree = nullptr;
         fs::create_symlink("/etc", t.layout().data + "/updates/elsewhere");
       },
       wi::ErrInstallationLayout},
      {"a link under Root",
       [](PreflightTest& t) {
         t.manager_.validate_deletion_tree = nullptr;
         // The link leads to the installation's own Data folder and is refused all the same, so it
         // is the link that counts and not where it points.
         fs::create_symlink(t.layout().data, t.layout().releases + "/data");
       },
       wi::ErrInstallationLayout},
      {"a tree the check refuses",
       [](PreflightTest& t) { t.tree_error_ = wi::ErrInstallationLayout; },
       wi::ErrInstallationLayout},
      {"a registration running as another account",
       [](PreflightTest& t) {
         wi::SCMConfig c = *t.machine_->ReadConfig();
         c.service_start_name = "someone";
         t.machine_->SetConfig(c);
       },
       wi::ErrInstallationLayout},
      {"a pending journal",
       [](PreflightTest& t) {
         auto j = t.fx_->StageUpdate("other", 1, 2);
         ASSERT_TRUE(j.has_value());
         ASSERT_FALSE(wi::WriteJournal(t.layout(), *j));
       },
       wi::ErrInstallationRecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.plant(*this);
    const bool had_journal = wi::HasPendingJournal(layout());
    const Outcome out = manager_.uninstallPreflight(ctx_, "un1", layout());
    EXPECT_TRUE(base::Is(out.error, c.want)) << out.error.Text();
    EXPECT_EQ(out.result, (Result{.operation_id = "un1", .state = "failed"}));
    // A refusal leaves a planted journal alone and adds none of its own.
    EXPECT_EQ(wi::HasPendingJournal(layout()), had_journal);
    // Reserve is the first call that changes the service, so its absence shows that the refusal
    // came in time.
    EXPECT_EQ(count(machine_->Calls(), "Reserve"), 0);
  }
}

// Fails the stop and then the deletion, which both quarantine the journal under their own code,
// and last runs a machine that cannot delete at all.
TEST_F(PreflightTest, AStopOrDeletionThatFailsIsQuarantinedAndAMissingDeleteWaits) {
  machine_->Script("StopAndJoin", kRefused);
  Outcome out = manager_.uninstallPreflight(ctx_, "un1", layout());
  EXPECT_TRUE(base::Is(out.error, kRefused));
  EXPECT_EQ(out.result.error_code, "cleanup_unverified");
  EXPECT_EQ(wi::ReadJournal(layout())->phase, JournalPhase::kQuarantined);

  // Starts again from a committed installation. The journal left by the part before is still
  // pending and would have the next preflight refused at once.
  SetUp();
  machine_->Script("Delete", kRefused);
  out = manager_.uninstallPreflight(ctx_, "un1", layout());
  EXPECT_EQ(out.result.error_code, "service_delete_failed");
  EXPECT_EQ(wi::ReadJournal(layout())->error_code, "service_delete_failed");

  SetUp();
  // Without its optional operations the machine reports the deletion as unavailable, and the
  // preflight turns that into the layout error.
  machine_->SetOptional(false);
  out = manager_.uninstallPreflight(ctx_, "un1", layout());
  EXPECT_EQ(out.error, wi::ErrInstallationLayout);
  // This path does not go through Failure, so no code is set and the journal keeps kStopped, from
  // which a recovery run can go on.
  EXPECT_EQ(out.result.error_code, "");
  EXPECT_EQ(wi::ReadJournal(layout())->phase, JournalPhase::kStopped);
}

// The repair from a fresh download checks who runs it and what it would fetch before it asks
// the network for anything: the client here has no transport, so a download would fail otherwise.
TEST_F(PreflightTest, ARepairFromTheFeedRefusesBeforeItDownloads) {
  const std::string own = layout().releases + "/" + id_ + "/QuiloMaintenance.exe";
  const update::UpdateClient offline;
  const std::string downloads = layout().data + "/updates/downloads";

  // The id is 81 characters long and is refused as a folder name before the installation is even
  // read.
  Outcome out = manager_.RepairInstalled(ctx_, std::string(81, 'a'), layout(), own, offline);
  EXPECT_EQ(out.error, wi::ErrInstallationLayout);
  EXPECT_EQ(out.result, Result{});

  // A maintenance program from outside the installation.
  const std::string copy = fx_->dir() + "/QuiloMaintenance.exe";
  // The copy has the same bytes as the installed program, so only its place outside the
  // installation can be the reason for the refusal.
  fs::copy_file(own, copy);
  out = manager_.RepairInstalled(ctx_, "r1", layout(), copy, offline);
  EXPECT_EQ(out.error, wi::ErrInstallationSignature) << out.error.Text();
  EXPECT_EQ(out.result, Result{});

  // A receipt that no longer matches the stored descriptor (the program's own check already
  // rests on it).
  auto receipt = wi::ReadReceipt(id_, layout());
  ASSERT_TRUE(receipt.has_value());
  // Keeps the length of a SHA-256 digest in hex, 64 characters, so the receipt stays well formed
  // and only the match fails.
  receipt->descriptor_sha256 = std::string(64, '0');
  auto text = json::Encode(*receipt);
  ASSERT_TRUE(text.has_value());
  ASSERT_FALSE(wi::AtomicWrite(wi::ReceiptPath(layout(), id_), *text));
  out = manager_.RepairInstalled(ctx_, "r1", layout(), own, offline);
  // The changed receipt may be noticed while the program is authenticated or when the stored
  // descriptor is read, so either error is accepted.
  EXPECT_TRUE(base::Is(out.error, wi::ErrInstallationRecoveryRequired) ||
              base::Is(out.error, wi::ErrInstallationSignature))
      << out.error.Text();
  EXPECT_EQ(out.result, Result{});
  // No folder was made for the download, and the machine was asked for nothing.
  EXPECT_FALSE(fs::exists(downloads + "/r1"));
  EXPECT_TRUE(machine_->Calls().empty());
}

}  // namespace
}  // namespace quilo::transactions
