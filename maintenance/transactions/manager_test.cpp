/*
 * Exercises the transaction manager against an installation on disk: taking the lock, verifying
 * staged and recorded releases again, checking disk space, recording a failure in the journal and
 * finding the installation's owner. The base fixture gives the manager the fixture's policy, a
 * scripted FakeMachine for the service operations and a probe that succeeds. The gate fixture adds
 * an installed release and the layout's lock files, so Lock runs there without a hook. Tests
 * typically establish a passing call first and then change one input and expect a particular
 * error. Several of them damage files on disk as they go, so the order of checks within a test
 * matters.
 */
#include "maintenance/transactions/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "core/update/release.h"
#include "core/windowsinstall/gates.h"
#include "core/windowsinstall/system.h"
#include "core/windowsinstall/testing/fixture.h"
#include "maintenance/transactions/testing/fake_machine.h"
#include "platform/identity/identity.h"

namespace quilo::transactions {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using namespace std::chrono_literals;

// Real time, used to verify the staged releases. Tests that need a later clock add 400 days to it
// in now_hook; Add hands back a result, hence the dereference there.
base::Time now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// Tests copy manager_ and change one member of the copy, which leaves the fixture's own manager as
// the working reference.
class ManagerTest : public wi::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    // The base setup comes first, as the lines below already use fx_.
    InstallFixtureTest::SetUp();
    machine_ = std::make_shared<testing::FakeMachine>();
    manager_.policy = fx_->policy();
    manager_.ops = machine_;
    // Succeeds with an empty Info. Lock refuses a manager that has no probe, so one has to be set
    // even where its answer plays no part.
    manager_.probe = [](const base::Context&, const std::string&) {
      return base::Result<releaseinfo::Info>(releaseinfo::Info{});
    };
  }

  // Release seq written into Staging/<op>, as a download would have left it.
  update::StagedRelease stage(const std::string& op, uint64_t seq, const std::string& notes = "") {
    std::map<std::string, std::string> files = fx_->Files(seq);
    update::Release r = fx_->ReleaseFor(seq, files);
    // Set before the descriptor is written, so the notes change its bytes while the sequence, and
    // with it the release id, stays the same. The repair test relies on this to make a second
    // release 1 that the receipt does not record.
    r.notes_en = notes;
    const std::string folder = base::JoinPath(layout().staging, op);
    auto desc = fx_->WriteRelease(folder, r, files);
    // EXPECT and not ASSERT, because a failing ASSERT returns nothing and this method has to
    // return a value.
    EXPECT_TRUE(desc.has_value()) << desc.error().Text();
    // The final 0 sets no sequence floor, so the downgrade check is left to the call under test.
    auto v = update::Verify(*desc, fx_->signer().Sign(*desc), now(), fx_->policy(), 0);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return update::StagedRelease(*v, folder);
  }

  // Held jointly with manager_.ops, so copies of manager_ reach the same fake unless a test
  // replaces their ops.
  std::shared_ptr<testing::FakeMachine> machine_;
  Manager manager_;
  base::Context ctx_;
};

// The operation id, the layout and the manager's own members are checked ahead of the lock hook,
// and a failure of each gives the same layout error.
TEST_F(ManagerTest, LockRefusesBeforeTakingAnything) {
  int hook_calls = 0;
  // Stands in for the gates and counts how often Lock gets as far as taking them.
  manager_.lock_hook = [&](const base::Context&, const wi::Layout&, std::string_view) {
    ++hook_calls;
    return base::Result<ReleaseFunc>(ReleaseFunc([] {}));
  };
  wi::Layout bad = layout();
  // One path moved away from where the layout expects it is enough to make the whole layout
  // invalid.
  bad.journal = bad.data + "/elsewhere.json";
  Manager no_ops = manager_;
  no_ops.ops = nullptr;
  Manager no_probe = manager_;
  no_probe.probe = nullptr;
  // The manager is held by pointer, so the copies above must outlive the table.
  struct Case {
    std::string name;
    const Manager* manager;
    wi::Layout layout;
    std::string op;
  };
  // 81 characters is one past the longest id accepted; the loop further down passes one of exactly
  // 80. The dot names are refused although a dot inside an id, as in a.b-C9, is fine.
  const std::vector<Case> cases = {
      {"empty id", &manager_, layout(), ""},
      {"dot", &manager_, layout(), "."},
      {"dot dot", &manager_, layout(), ".."},
      {"81 characters", &manager_, layout(), std::string(81, 'a')},
      {"underscore", &manager_, layout(), "a_b"},
      {"bad layout", &manager_, bad, "op1"},
      {"no ops", &no_ops, layout(), "op1"},
      {"no probe", &no_probe, layout(), "op1"},
  };
  for (const Case& c : cases) {
    auto held = c.manager->Lock(ctx_, c.layout, c.op);
    ASSERT_FALSE(held.has_value()) << c.name;
    EXPECT_EQ(held.error(), wi::ErrInstallationLayout) << c.name;
  }
  // Zero calls shows that each refusal came before anything was taken, so there was nothing to
  // release.
  EXPECT_EQ(hook_calls, 0);
  // A valid id such as a.b-C9, 80 characters: the hook decides.
  for (const std::string& op : {std::string("a.b-C9"), std::string(80, 'z')}) {
    EXPECT_TRUE(manager_.Lock(ctx_, layout(), op).has_value()) << op;
  }
  EXPECT_EQ(hook_calls, 2);
}

// Leaves lock_hook unset, so Lock has to open the gate files, which therefore must exist before a
// test starts.
class ManagerGateTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_TRUE(fx_->Install(1, true, owner_).has_value());
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here and in the tests
    // below means that the call succeeded.
    ASSERT_FALSE(wi::EnsureLayout(layout(), owner_));
  }

  // Whether an open of the gate at path that any hold excludes succeeds at once.
  bool free(const std::string& path) {
    // A held gate shows only as a wait that runs out, so the probe is cut off after 200 ms. A
    // false answer costs that long; a true one returns at once.
    auto [ctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), 200ms);
    auto gate = wi::AcquireGate(ctx, layout(), path, true, true);
    cancel();
    return gate.has_value();
  }

  // Initialised with the fixture object, so it is ready when SetUp passes it to the install and
  // the layout.
  const std::string owner_ = *identity::SidForUid(4242);
};

// The function Lock returns gives back both gates: the same two probes fail before it is called
// and succeed after.
TEST_F(ManagerGateTest, LockHoldsBothGatesUntilReleased) {
  auto release = manager_.Lock(ctx_, layout(), "op1");
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  EXPECT_FALSE(free(layout().admission));
  EXPECT_FALSE(free(layout().gate));
  // A second transaction waits for the first and gives up with its context.
  auto [ctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), 200ms);
  // A different operation id does not help: the gates exclude per installation, not per operation.
  auto second = manager_.Lock(ctx, layout(), "op2");
  cancel();
  ASSERT_FALSE(second.has_value());
  (*release)();
  EXPECT_TRUE(free(layout().admission));
  EXPECT_TRUE(free(layout().gate));
}

// Lock takes the admission before the maintenance gate. If it kept the admission when the second
// step fails, later transactions would be shut out by one that never began.
TEST_F(ManagerGateTest, AFailedMaintenanceGateReleasesTheAdmissionAgain) {
  // A running user interface holds the maintenance gate shared.
  auto ui = wi::AcquireUI(ctx_, layout());
  ASSERT_TRUE(ui.has_value()) << ui.error().Text();
  auto [ctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), 200ms);
  auto held = manager_.Lock(ctx, layout(), "op1");
  cancel();
  ASSERT_FALSE(held.has_value());
  // Compared with Is, which also finds the deadline inside an error that wraps it.
  EXPECT_TRUE(base::Is(held.error(), base::ErrDeadlineExceeded)) << held.error().Text();
  EXPECT_TRUE(free(layout().admission));
}

TEST_F(ManagerGateTest, LockFilesMissingAreTheOpenErrorAsIs) {
  // Only the second gate's file goes, so Lock already has the admission when the open fails and
  // must give it back, as the last check shows.
  fs::remove(layout().gate);
  auto held = manager_.Lock(ctx_, layout(), "op1");
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(base::IsNotExist(held.error())) << held.error().Text();
  EXPECT_TRUE(free(layout().admission));
}

TEST_F(ManagerTest, VerifyIncomingReverifiesTheStage) {
  ASSERT_TRUE(fx_->Install(1).has_value());
  const update::StagedRelease staged = stage("op1", 2);

  // The arguments after the id are the sequence floor and whether this is a repair. The stage
  // holds sequence 2 above a floor of 1, so an update passes.
  auto ok = manager_.VerifyIncoming(ctx_, "op1", 1, false, layout(), staged);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Verified().release(), staged.Verified().release());
  EXPECT_EQ(ok->Directory(), staged.Directory());

  // Another operation's folder, or a folder elsewhere.
  EXPECT_EQ(manager_.VerifyIncoming(ctx_, "op2", 1, false, layout(), staged).error(),
            wi::ErrInstallationLayout);
  // The folder name is right but its parent is not: the whole path has to be the operation's
  // staging folder, not just its last part.
  const update::StagedRelease elsewhere(staged.Verified(), fx_->dir() + "/op1");
  EXPECT_EQ(manager_.VerifyIncoming(ctx_, "op1", 1, false, layout(), elsewhere).error(),
            wi::ErrInstallationLayout);
  // A trailing separator is cleaned away.
  const update::StagedRelease trailing(staged.Verified(), staged.Directory() + "/");
  EXPECT_TRUE(manager_.VerifyIncoming(ctx_, "op1", 1, false, layout(), trailing).has_value());

  // The floor is the caller's: the installed sequence refuses the same release again.
  EXPECT_EQ(manager_.VerifyIncoming(ctx_, "op1", 2, false, layout(), staged).error(),
            update::ErrDowngrade);

  // Verification time is the manager's clock.
  Manager late = manager_;
  // 400 days ahead is past the validity of the fixture's release, which makes expiry the one thing
  // that differs from the passing call.
  late.now_hook = [] { return *now().Add(std::chrono::hours(24 * 400)); };
  EXPECT_EQ(late.VerifyIncoming(ctx_, "op1", 1, false, layout(), staged).error(),
            update::ErrExpired);

  // The per-file hook sees every inventory file; its refusal is the result.
  const base::Error refused = base::Error::New("refused");
  int seen = 0;
  Manager hooked = manager_;
  hooked.verify_file = [&](const std::string&, const update::File&,
                           const update::VerifiedRelease&) {
    ++seen;
    // The first two files pass and the third is refused, so the error has to come from the middle
    // of the walk and reach the caller unchanged.
    return seen == 3 ? refused : base::Error{};
  };
  EXPECT_EQ(hooked.VerifyIncoming(ctx_, "op1", 1, false, layout(), staged).error(), refused);

  // A file changed after staging.
  ASSERT_FALSE(base::AtomicWrite(staged.Directory() + "/QuiloApp.exe", "changed", 0755));
  EXPECT_FALSE(manager_.VerifyIncoming(ctx_, "op1", 1, false, layout(), staged).has_value());
}

// A repair is measured against the receipt of the installed release instead of against the clock
// and a floor.
TEST_F(ManagerTest, VerifyIncomingRepairIsTheReceiptsRelease) {
  auto installed = fx_->Install(1);
  ASSERT_TRUE(installed.has_value());
  // The installed release's own bytes, staged again.
  const std::string folder = base::JoinPath(layout().staging, "op1");
  // Copied instead of staged anew, so that descriptor and signature are byte for byte what the
  // receipt recorded. The folder is named after the operation, as VerifyIncoming requires.
  fs::copy(*layout().ReleasePath(installed->release_id), folder, fs::copy_options::recursive);
  auto desc = base::ReadFileCapped(folder + "/release.json", 1 << 20);
  auto sig = base::ReadFileCapped(folder + "/release.sig", 1 << 20);
  ASSERT_TRUE(desc && sig);
  auto verified = update::Verify(*desc, *sig, now(), fx_->policy(), 0);
  ASSERT_TRUE(verified.has_value());
  const update::StagedRelease same(*verified, folder);
  // Verified as of the receipt, so the manager's clock does not matter; no floor.
  Manager late = manager_;
  late.now_hook = [] { return *now().Add(std::chrono::hours(24 * 400)); };
  // A floor of 5 would make release 1 a downgrade in an update; with the repair flag set it is
  // ignored, as is the clock 400 days ahead.
  auto ok = late.VerifyIncoming(ctx_, "op1", 5, true, layout(), same);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // The same release id with other descriptor bytes is not the recorded release.
  const update::StagedRelease other = stage("op2", 1, "changed notes");
  EXPECT_EQ(manager_.VerifyIncoming(ctx_, "op2", 0, true, layout(), other).error(),
            wi::ErrInstallationSignature);
  // A release without a receipt: the read error as it is.
  const update::StagedRelease unknown = stage("op3", 2);
  auto missing = manager_.VerifyIncoming(ctx_, "op3", 0, true, layout(), unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Text();
}

// Each kind of damage is put back before the next one, so that a failure has a single cause.
TEST_F(ManagerTest, VerifyRecordedProvesTheCommittedRelease) {
  auto installed = fx_->Install(1);
  ASSERT_TRUE(installed.has_value());
  const std::string id = installed->release_id;
  const std::string folder = *layout().ReleasePath(id);
  auto ok = manager_.VerifyRecorded(ctx_, id, layout());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Directory(), folder);
  EXPECT_EQ(ok->Verified().release(), *installed);

  // A file of the folder changed.
  const std::string app = folder + "/QuiloApp.exe";
  auto bytes = base::ReadFileCapped(app, 1 << 20);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_FALSE(base::AtomicWrite(app, "changed", 0755));
  EXPECT_FALSE(manager_.VerifyRecorded(ctx_, id, layout()).has_value());
  ASSERT_FALSE(base::AtomicWrite(app, *bytes, 0755));
  // Passing again proves that the file was restored, so the next failure is down to the descriptor
  // alone.
  ASSERT_TRUE(manager_.VerifyRecorded(ctx_, id, layout()).has_value());

  // Descriptor bytes other than the receipt's.
  const std::string desc_path = folder + "/release.json";
  auto desc = base::ReadFileCapped(desc_path, 1 << 20);
  ASSERT_TRUE(desc.has_value());
  // A trailing space leaves the JSON's meaning alone but changes its bytes, and the bytes are what
  // the receipt pins.
  ASSERT_FALSE(base::AtomicWrite(desc_path, *desc + " ", 0644));
  EXPECT_EQ(manager_.VerifyRecorded(ctx_, id, layout()).error(),
            wi::ErrInstallationRecoveryRequired);
  ASSERT_FALSE(base::AtomicWrite(desc_path, *desc, 0644));

  // A signature file of 65 bytes fails at the bounded read.
  ASSERT_FALSE(base::AtomicWrite(folder + "/release.sig", std::string(65, 's'), 0644));
  EXPECT_EQ(manager_.VerifyRecorded(ctx_, id, layout()).error(), wi::ErrInstallationLayout);

  // No receipt for another release.
  EXPECT_FALSE(manager_.VerifyRecorded(ctx_, "9-1.9.0-amd64", layout()).has_value());
}

// The need is 16 MiB plus the size of all files, plus twice more the size of a root file named
// exactly Quilo.exe. In the first row that is 10 + 20 + 2 * 20 = 70 above the reserve. Another
// spelling of the name or a copy in a subfolder counts once, and an empty release still needs the
// reserve.
TEST_F(ManagerTest, SpaceNeededCountsTheLauncherThreeTimes) {
  struct Case {
    std::vector<update::File> files;
    int64_t need;
  };
  const int64_t mib16 = 16777216;
  const std::vector<Case> cases = {
      {{{"a.dll", 10, ""}, {"Quilo.exe", 20, ""}}, mib16 + 70},
      {{{"a.dll", 10, ""}, {"quilo.EXE", 20, ""}}, mib16 + 30},
      {{{"sub/Quilo.exe", 20, ""}}, mib16 + 20},
      {{}, mib16},
  };
  for (const Case& c : cases) {
    update::Release r;
    r.files = c.files;
    EXPECT_EQ(SpaceNeeded(r), c.need) << c.files.size();
  }
}

TEST_F(ManagerTest, CheckSpaceAsksForTheRootsVolume) {
  ASSERT_TRUE(fx_->Install(1).has_value());
  const update::StagedRelease staged = stage("op1", 2);
  std::string asked_path;
  // No real need is negative, so a hook that was never called would show up in the last check.
  int64_t asked = -1;
  const base::Error full = base::Error::New("full");
  manager_.check_space = [&](const std::string& path, int64_t bytes) {
    asked_path = path;
    asked = bytes;
    return full;
  };
  EXPECT_EQ(manager_.CheckSpace(layout(), staged), full);
  EXPECT_EQ(asked_path, layout().root);
  EXPECT_EQ(asked, SpaceNeeded(staged.Verified().release()));
}

// Too little space and a negative need both give the layout error, while a folder that does not
// exist keeps its own not-found error. INT64_MAX stands for a need that no volume can meet.
TEST(PlatformSpaceTest, ComparesTheFreeBytesWithTheNeed) {
  const std::string here = fs::temp_directory_path().string();
  EXPECT_FALSE(PlatformSpace(here, 0));
  EXPECT_FALSE(PlatformSpace(here, 1));
  EXPECT_EQ(PlatformSpace(here, -1), wi::ErrInstallationLayout);
  EXPECT_EQ(PlatformSpace(here, INT64_MAX), wi::ErrInstallationLayout);
  base::Error missing = PlatformSpace(here + "/no/such/folder", 1);
  EXPECT_TRUE(base::IsNotExist(missing)) << missing.Text();
}

// Failure does two things: it returns a failed outcome with the code and the unchanged cause, and
// it leaves a quarantined journal on disk. That journal keeps its target, so a later recovery
// still knows which release was involved.
TEST_F(ManagerTest, FailureQuarantinesThePendingJournal) {
  ASSERT_TRUE(fx_->Install(1).has_value());
  auto journal = fx_->StageUpdate("op1", 1, 2);
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  const base::Error cause = base::Error::New("stop not proven");

  Outcome out = manager_.Failure(layout(), *journal, "cleanup_unverified", cause);
  EXPECT_EQ(out.result, (Result{.operation_id = "op1",
                                .state = "failed",
                                .release_id = journal->target_release_id,
                                .error_code = "cleanup_unverified"}));
  EXPECT_EQ(out.error, cause);
  auto pending = wi::ReadJournal(layout());
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  EXPECT_EQ(pending->phase, wi::JournalPhase::kQuarantined);
  EXPECT_EQ(pending->error_code, "cleanup_unverified");
  EXPECT_EQ(pending->target_release_id, journal->target_release_id);
}

TEST_F(ManagerTest, FailureWhoseJournalWriteFailsSaysSo) {
  ASSERT_TRUE(fx_->Install(1).has_value());
  auto journal = fx_->StageUpdate("op1", 1, 2);
  ASSERT_TRUE(journal.has_value());
  // Something that is not a plain file stands where the journal goes.
  fs::create_directories(layout().journal);
  const base::Error cause = base::Error::New("rollback step failed");

  Outcome out = manager_.Failure(layout(), *journal, "rollback_failed", cause);
  EXPECT_EQ(out.result.state, "failed");
  EXPECT_EQ(out.result.error_code, "rollback_failed");
  EXPECT_FALSE(out.result.committed);
  EXPECT_FALSE(out.result.rolled_back);
  // The write error is joined to the cause and does not replace it: both can be found in the
  // result, which therefore no longer equals the cause alone.
  EXPECT_TRUE(base::Is(out.error, cause));
  EXPECT_TRUE(base::Is(out.error, wi::ErrInstallationLayout)) << out.error.Text();
  EXPECT_NE(out.error, cause);
}

// The revision and the publisher are not among the compared fields, so an info that differs only
// in those still matches.
TEST(TargetInfoMatchesTest, ComparesTheSixIdentityFields) {
  const releaseinfo::Info info{"1.2.0",
                               "1.2.0.0",
                               2,
                               std::string(40, 'a'),
                               "amd64",
                               "stable",
                               std::string(releaseinfo::kProduct),
                               "Quilo Tests"};
  update::Release r;
  r.product = info.product;
  r.version = info.version;
  r.file_version = info.file_version;
  r.release_seq = info.release_seq;
  r.architecture = info.architecture;
  r.channel = info.channel;
  EXPECT_TRUE(TargetInfoMatches(info, r));

  releaseinfo::Info other_revision = info;
  other_revision.revision = std::string(40, 'b');
  other_revision.publisher = "Someone Else";
  EXPECT_TRUE(TargetInfoMatches(other_revision, r));

  struct Case {
    std::string name;
    void (*change)(update::Release&);
  };
  const std::vector<Case> differ = {
      {"channel", [](update::Release& x) { x.channel = "beta"; }},
      {"version", [](update::Release& x) { x.version = "1.3.0"; }},
      {"file version", [](update::Release& x) { x.file_version = "1.2.0.1"; }},
      {"sequence", [](update::Release& x) { x.release_seq = 3; }},
      {"architecture", [](update::Release& x) { x.architecture = "arm64"; }},
      {"product", [](update::Release& x) { x.product = "other"; }},
  };
  for (const Case& c : differ) {
    // A fresh copy per case, so exactly one field differs from the matching release.
    update::Release changed = r;
    c.change(changed);
    EXPECT_FALSE(TargetInfoMatches(info, changed)) << c.name;
  }
  releaseinfo::Info invalid = info;
  // The revision is not compared, yet a malformed one is refused: the info must be valid in itself
  // before its fields count.
  invalid.revision = "not a revision";
  EXPECT_FALSE(TargetInfoMatches(invalid, r));
}

TEST_F(ManagerTest, InstallationOwnerFromTheRecordThenTheJournal) {
  // With neither a record nor a journal there is no owner to report, which is an error and not an
  // empty string.
  EXPECT_EQ(InstallationOwner(layout()).error(), wi::ErrInstallationLayout);
  // The false leaves out the installation record, so the owner below can come only from the
  // journal.
  ASSERT_TRUE(fx_->Install(1, false).has_value());
  auto journal = fx_->StageUpdate("op1", 1, 2, "S-1-5-21-1-2-3-1002");
  ASSERT_TRUE(journal.has_value());
  ASSERT_FALSE(wi::WriteJournal(layout(), *journal));
  EXPECT_EQ(InstallationOwner(layout()).value_or(""), "S-1-5-21-1-2-3-1002");
  // The journal with owner 1002 is still in place, so the answer 1003 shows that the record wins
  // when both exist.
  ASSERT_FALSE(wi::WriteInstallation(layout(), fx_->InstallationFor(1, "S-1-5-21-1-2-3-1003")));
  EXPECT_EQ(InstallationOwner(layout()).value_or(""), "S-1-5-21-1-2-3-1003");
}

// A scripted answer is used up by one call, so the second Reserve succeeds, and both are logged.
// Configure stores what ReadConfig returns. With the optional operations switched off, Delete is
// unavailable and leaves no trace: five calls give four log entries.
TEST(FakeMachineTest, LogsCallsAndAnswersByScript) {
  testing::FakeMachine m;
  const base::Error busy = base::Error::New("busy");
  m.Script("Reserve", busy);
  base::Context ctx;
  EXPECT_EQ(m.Reserve(ctx, "op", "rel"), busy);
  EXPECT_FALSE(m.Reserve(ctx, "op", "rel"));
  EXPECT_FALSE(m.Configure(wi::SCMConfig{.exists = true, .binary_path_name = "x"}));
  EXPECT_EQ(m.ReadConfig()->binary_path_name, "x");
  m.SetOptional(false);
  EXPECT_EQ(m.Delete(), ErrOperationUnavailable);
  EXPECT_EQ(m.Calls(), (std::vector<std::string>{"Reserve op rel", "Reserve op rel", "Configure x",
                                                 "ReadConfig"}));
}

}  // namespace
}  // namespace quilo::transactions
