// Update, repair, rollback and recovery over a temporary machine root: real release folders,
// records and launcher files, the fake machine operations, and failures planted at any named step,
// call or checkpoint.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
#include "core/windowsinstall/system.h"
#include "core/windowsinstall/testing/fixture.h"
#include "maintenance/transactions/manager.h"
#include "maintenance/transactions/testing/fake_machine.h"
#include "platform/registry/registry.h"

namespace quilo::transactions {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using wi::JournalKind;
using wi::JournalPhase;
using namespace std::chrono_literals;

// The planted failure. Tests look for it with base::Is, which shows that the first cause is still
// found inside the error a transaction returns.
const base::Error kRefused = base::Error::New("refused by the test");

base::Time now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// The id the fixture gives release seq: 2 becomes "2-1.2.0-amd64". Tests build folder names and
// registrations from it.
std::string releaseId(uint64_t seq) {
  return std::to_string(seq) + "-1." + std::to_string(seq) + ".0-amd64";
}

// Reads with a cap of 1 MiB. A failed read comes back as its error text in angle brackets, so a
// comparison with the expected content fails and shows the reason.
std::string readFile(const std::string& path) {
  auto bytes = base::ReadFileCapped(path, 1 << 20);
  return bytes ? *bytes : "<" + bytes.error().Text() + ">";
}

// Counts by prefix, so "StopAndJoin" also counts "StopAndJoin after failure", while "Health " plus
// an id counts the checks of that one release.
int count(const std::vector<std::string>& calls, std::string_view prefix) {
  int n = 0;
  for (const std::string& c : calls) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

// Public: the failure-point table plants its failures through it.
class TransactionTest : public wi::testing::InstallFixtureTest {
 public:
  // Wires the manager to the fixture's policy, the fake machine and hooks that a test can steer.
  // The fixture's own setup goes first because fx_ is used right after it.
  void SetUp() override {
    InstallFixtureTest::SetUp();
    machine_ = std::make_shared<testing::FakeMachine>();
    manager_.policy = fx_->policy();
    manager_.ops = machine_;
    manager_.probe = [this](const base::Context&, const std::string& folder) {
      return probe(folder);
    };
    manager_.lock_hook = [this](const base::Context&, const wi::Layout&, std::string_view) {
      // Counts the times the lock is taken, so a test can tell whether recovery asked for it.
      // Giving it back does nothing.
      ++locks_;
      return base::Result<ReleaseFunc>(ReleaseFunc([] {}));
    };
    // Reports enough space whatever the size, so results do not depend on the disk the tests run
    // on.
    manager_.check_space = [](const std::string&, int64_t) { return base::Error{}; };
    manager_.checkpoint_hook = [this](std::string_view name) -> base::Error {
      // Looked up at the time of the call, so a test can plant or clear a failure after SetUp. A
      // boundary without an entry passes.
      auto it = checkpoints_.find(std::string(name));
      return it == checkpoints_.end() ? base::Error{} : it->second;
    };
  }

  // The identity the programs of a release folder report: the one its descriptor names.
  base::Result<releaseinfo::Info> probe(const std::string& folder) {
    // A descriptor or signature that cannot be read is reported as a signature failure, the same
    // as a release that is not genuine.
    auto desc = base::ReadFileCapped(folder + "/release.json", 65536);
    auto sig = base::ReadFileCapped(folder + "/release.sig", 64);
    if (!desc || !sig) return base::Fail(wi::ErrInstallationSignature);
    // The identity follows the sequence in the verified descriptor, not the folder's name, so a
    // folder holding another release reports that other release.
    auto v = update::Verify(*desc, *sig, now(), fx_->policy(), 0);
    if (!v) return base::Fail(v.error());
    return fx_->InfoFor(v->release().release_seq);
  }

  // The registration of the system's service for release id.
  wi::SCMConfig registration(const std::string& id) {
    wi::SCMConfig c = ServiceTemplate();
    c.binary_path_name = wi::ServiceCommandLine(layout(), id, wi::testing::kOwner);
    // Set here so that a test can see the flag survive when an update writes a new registration.
    c.restart_on_crash = true;
    return c;
  }

  // Release seq committed, its launcher at the root and the service registered for it.
  void installed(uint64_t seq) {
    // An ASSERT in a helper leaves the helper, not the test, which then runs on with the failure
    // recorded.
    ASSERT_TRUE(fx_->Install(seq).has_value());
    old_id_ = releaseId(seq);
    // Taken from the release folder itself, so the root launcher is byte for byte the installed
    // release's. A transaction refuses to start when the two differ.
    old_launcher_ = readFile(folderOf(old_id_) + "/Quilo.exe");
    // A base::Error converts to true when it holds a failure, so ASSERT_FALSE here means the write
    // succeeded.
    ASSERT_FALSE(wi::AtomicWrite(launcher(), old_launcher_, 0755));
    machine_->SetConfig(registration(old_id_));
  }

  using InstallFixtureTest::fx_;
  std::string folderOf(const std::string& id) { return layout().releases + "/" + id; }
  std::string launcher() { return layout().root + "/Quilo.exe"; }
  std::string stagingOf(const std::string& op) { return layout().staging + "/" + op; }

  // Release seq downloaded into Staging/<op>, as the update code leaves it.
  update::StagedRelease stage(const std::string& op, uint64_t seq) {
    // Builds the files, writes them with their descriptor into the operation's staging folder,
    // then signs and verifies that descriptor, since a StagedRelease is made from a verified one.
    std::map<std::string, std::string> files = fx_->Files(seq);
    update::Release r = fx_->ReleaseFor(seq, files);
    auto desc = fx_->WriteRelease(stagingOf(op), r, files);
    EXPECT_TRUE(desc.has_value());
    auto v = update::Verify(*desc, fx_->signer().Sign(*desc), now(), fx_->policy(), 0);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    // Overwritten by each call, so new_id_ and new_launcher_ describe the stage made last. A test
    // must stage before it reads them.
    new_id_ = r.release_id;
    new_launcher_ = files["Quilo.exe"];
    return update::StagedRelease(*v, stagingOf(op));
  }

  // The installed release copied into Staging/<op>, as a repair's download leaves it.
  update::StagedRelease repairStage(const std::string& op) {
    // Needs installed() to have run, since it copies the folder of old_id_. The copy creates just
    // the last folder of the path, so the staging root must exist already.
    fs::copy(folderOf(old_id_), stagingOf(op), fs::copy_options::recursive);
    auto desc = base::ReadFileCapped(stagingOf(op) + "/release.json", 65536);
    auto sig = base::ReadFileCapped(stagingOf(op) + "/release.sig", 64);
    auto v = update::Verify(*desc, *sig, now(), fx_->policy(), 0);
    EXPECT_TRUE(v.has_value());
    // A repair's target is the installed release, so the old and new values are the same.
    new_id_ = old_id_;
    new_launcher_ = old_launcher_;
    return update::StagedRelease(*v, stagingOf(op));
  }

  // The phase of the journal on disk. Nullopt stands for a failed read of whatever kind, so tests
  // that must prove the journal is gone ask HasPendingJournal instead.
  std::optional<JournalPhase> pending() {
    auto j = wi::ReadJournal(layout());
    return j ? std::optional(j->phase) : std::nullopt;
  }
  // Empty both when there is no readable journal and when it carries no code, so it is checked
  // beside pending().
  std::string pendingCode() {
    auto j = wi::ReadJournal(layout());
    return j ? j->error_code : "";
  }
  // The phase in the operation's terminal record, the one kept after its journal is gone. A folder
  // planted at the record's path reads as nullopt too.
  std::optional<JournalPhase> terminal(const std::string& op) {
    auto j = wi::ReadTerminal(op, layout());
    return j ? std::optional(j->phase) : std::nullopt;
  }
  // The release the installation record names, or an empty string when the record cannot be read.
  std::string active() {
    auto inst = wi::ReadInstallation(layout());
    return inst ? inst->active_release_id : "";
  }

  std::shared_ptr<testing::FakeMachine> machine_;
  Manager manager_;
  // Boundary name to the error its checkpoint returns, read by the hook SetUp installs. A test
  // that puts in a hook of its own bypasses this map.
  std::map<std::string, base::Error> checkpoints_;
  // Counted up by the lock hook and not reset by SetUp, so a test that sets up twice would see
  // both runs added together.
  int locks_ = 0;
  // The installed release and the staged one: old_ is set by installed(), new_ by stage() or
  // repairStage().
  std::string old_id_, new_id_, old_launcher_, new_launcher_;
  base::Context ctx_;
};

// One way a transaction can fail, and where that leaves the machine.
struct FailurePoint {
  // Also becomes the test's name once other characters are replaced by underscores, so two rows
  // must still differ after that.
  std::string name;
  // Arms the failure. It runs after the installation and the stage are made and just before the
  // transaction starts.
  std::function<void(TransactionTest&, const std::string& op)> plant;
  // The reported state. checkPoint derives the committed and rolled_back flags from it.
  std::string state;
  std::string code;
  // Whether the outcome carries an error. It can be true beside "committed", when the release is
  // in place but the work after the commit failed.
  bool error;
  // The phase of the journal left behind, or none when the transaction closed it. A journal left
  // here is what recovery starts from.
  std::optional<JournalPhase> pending;
  std::string pending_code;
  // The phase in the terminal record, or none when the transaction ended without writing one.
  std::optional<JournalPhase> terminal;
  bool switched;  // the record and the root launcher are the target's
  int stops;      // the forward stop, and the rollback's
};

void nothingPlanted(TransactionTest&, const std::string&) {}

std::vector<FailurePoint> failurePoints() {
  // Refuses the next calls of op, one by default. With Health and 2, the forward check takes the
  // first refusal and the rollback's own check the second.
  auto call = [](std::string op, int times = 1) {
    // Captured by value, since the function is called long after this frame has gone.
    return [op, times](TransactionTest& t, const std::string&) {
      for (int i = 0; i < times; ++i) t.machine_->Script(op, kRefused);
    };
  };
  // Fails at a named boundary. With kRefused the manager handles an ordinary failure; with
  // ErrInstallationInterrupted it stops where it is, as a crash would, and leaves the journal in
  // its phase.
  auto at = [](std::string boundary, base::Error err = kRefused) {
    return
        [boundary, err](TransactionTest& t, const std::string&) { t.checkpoints_[boundary] = err; };
  };
  using P = JournalPhase;
  const auto none = std::nullopt;
  // The rows follow the course of a transaction. Refusals up to "after_stop" end as "failed"
  // without a rollback. From "before_copy" to "after_commit" a refusal is rolled back in the same
  // call, which adds the second stop. Once the commit is recorded, later failures leave the state
  // "committed" and show just in the code and the error.
  return {
      {"nothing fails", nothingPlanted, "committed", "", false, none, "", P::kCommitted, true, 1},
      {"reservation refused", call("Reserve"), "failed", "", true, none, "", none, false, 0},
      {"before stop", at("before_stop"), "failed", "", true, P::kPrepared, "", none, false, 0},
      {"stop not proven", call("StopAndJoin"), "failed", "cleanup_unverified", true,
       P::kQuarantined, "cleanup_unverified", none, false, 1},
      {"after stop", at("after_stop"), "failed", "", true, P::kStopped, "", none, false, 1},
      {"before copy", at("before_copy"), "rolled_back", "", true, none, "", P::kRolledBack, false,
       2},
      {"interrupted with the launcher replaced", at("after_launcher", ErrInstallationInterrupted),
       "failed", "", true, P::kLauncher, "", none, false, 1},
      {"registration refused", call("Configure"), "rolled_back", "", true, none, "", P::kRolledBack,
       false, 2},
      {"start refused", call("StartMaintenance"), "rolled_back", "", true, none, "", P::kRolledBack,
       false, 2},
      {"health fails", call("Health"), "rolled_back", "", true, none, "", P::kRolledBack, false, 2},
      {"after the record was written", at("after_commit"), "rolled_back", "", true, none, "",
       P::kRolledBack, false, 2},
      {"finish fails after the commit", call("Finish"), "committed", "admission_release", true,
       none, "", P::kCommitted, true, 1},
      {"terminal record cannot be written",
       [](TransactionTest& t, const std::string& op) {
         // A folder where the record belongs makes its write fail. The commit already stands, so
         // the state stays "committed" and the journal stays pending for recovery to finish.
         ASSERT_TRUE(base::MakeFolders(wi::TerminalPath(t.fx_->layout(), op), 0755).has_value());
       },
       "committed", "admission_release", true, P::kCommitted, "", none, true, 1},
      {"the rollback's health fails too", call("Health", 2), "failed", "rollback_failed", true,
       P::kQuarantined, "rollback_failed", none, false, 2},
      {"the rollback's finish fails",
       [](TransactionTest& t, const std::string&) {
         // The forward check takes this refusal and starts the rollback. The rollback's own check
         // finds the queue empty and passes.
         t.machine_->Script("Health", kRefused);
         // The forward run fails before it reaches Finish, so this refusal waits for the
         // rollback's Finish.
         t.machine_->Script("Finish", kRefused);
       },
       "rolled_back", "admission_release", true, none, "", P::kRolledBack, false, 2},
  };
}

// Compares the outcome, the journal, the terminal record and the files on disk with one row of the
// table. The same rows serve updates and repairs; they differ just in what the record and the
// launcher must show.
void checkPoint(TransactionTest& t, const FailurePoint& p, const Outcome& out,
                const std::string& op, bool repair) {
  SCOPED_TRACE(p.name);
  EXPECT_EQ(out.result.state, p.state);
  EXPECT_EQ(out.result.error_code, p.code);
  // Both flags follow from the state, so a "failed" outcome must have neither set.
  EXPECT_EQ(out.result.committed, p.state == "committed");
  EXPECT_EQ(out.result.rolled_back, p.state == "rolled_back");
  EXPECT_EQ(out.result.operation_id, op);
  // A rollback names the release it went back to. The other states, "failed" included, name the
  // target.
  EXPECT_EQ(out.result.release_id, p.state == "rolled_back" ? t.old_id_ : t.new_id_);
  EXPECT_EQ(static_cast<bool>(out.error), p.error) << out.error.Text();
  EXPECT_EQ(t.pending(), p.pending);
  EXPECT_EQ(t.pendingCode(), p.pending_code);
  EXPECT_EQ(t.terminal(op), p.terminal);
  EXPECT_EQ(count(t.machine_->Calls(), "StopAndJoin"), p.stops);
  if (!repair) {
    EXPECT_EQ(t.active(), p.switched ? t.new_id_ : t.old_id_);
    // The launcher is replaced before the installation record is written. A run interrupted in the
    // launcher phase therefore has the new launcher beside a record that still names the old
    // release.
    const bool launcher_new = p.switched || p.pending == JournalPhase::kLauncher;
    EXPECT_EQ(readFile(t.launcher()), launcher_new ? t.new_launcher_ : t.old_launcher_);
  } else {
    // A repair puts the same release back, so the id and the launcher must be unchanged whichever
    // way the row ends.
    EXPECT_EQ(t.active(), t.old_id_);
    EXPECT_EQ(readFile(t.launcher()), t.old_launcher_);
  }
}

class FailurePointTest : public TransactionTest,
                         public ::testing::WithParamInterface<FailurePoint> {};

// Runs the table over an update from release 1 to release 2.
TEST_P(FailurePointTest, Update) {
  installed(1);
  const update::StagedRelease staged = stage("op1", 2);
  GetParam().plant(*this, "op1");
  const Outcome out = manager_.Apply(ctx_, "op1", false, layout(), staged);
  checkPoint(*this, GetParam(), out, "op1", false);
}

// Runs the same table over a repair. Repair is given no operation id, so the "op1" that checkPoint
// expects can come just from the folder of the stage.
TEST_P(FailurePointTest, Repair) {
  installed(1);
  const update::StagedRelease staged = repairStage("op1");
  GetParam().plant(*this, "op1");
  const Outcome out = manager_.Repair(ctx_, layout(), staged);
  checkPoint(*this, GetParam(), out, "op1", true);
}

INSTANTIATE_TEST_SUITE_P(Points, FailurePointTest, ::testing::ValuesIn(failurePoints()),
                         [](const ::testing::TestParamInfo<FailurePoint>& info) {
                           std::string name;
                           // GoogleTest accepts letters, digits and underscores in these names:
                           // "before stop" becomes "before_stop", and "the rollback's finish
                           // fails" becomes "the_rollback_s_finish_fails".
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// Pins the full order of an undisturbed update, both the checkpoints passed and the machine calls
// made, because recovery depends on which steps can have happened in each phase.
TEST_F(TransactionTest, UpdateCommitsEverythingInOrder) {
  installed(1);
  const update::StagedRelease staged = stage("op1", 2);
  std::vector<std::string> boundaries;
  // Replaces the hook from SetUp with one that records the names and lets each boundary pass.
  manager_.checkpoint_hook = [&](std::string_view name) {
    boundaries.emplace_back(name);
    return base::Error{};
  };
  const Outcome out = manager_.Apply(ctx_, "op1", false, layout(), staged);
  ASSERT_FALSE(out.error) << out.error.Text();
  // Seven steps with a boundary before and after each, so 14 names. Failures planted elsewhere in
  // these tests use these names.
  EXPECT_EQ(boundaries,
            (std::vector<std::string>{
                "before_stop", "after_stop", "before_copy", "after_copy", "before_launcher",
                "after_launcher", "before_configure", "after_configure", "before_start",
                "after_start", "before_health", "after_health", "before_commit", "after_commit"}));
  // The registration is read before the reservation is made, so a registration that does not fit
  // is refused without a reservation to give back. Finish comes last, after the commit.
  EXPECT_EQ(machine_->Calls(),
            (std::vector<std::string>{
                "ReadConfig", "Reserve op1 " + new_id_, "StopAndJoin",
                "Configure " + wi::ServiceCommandLine(layout(), new_id_, wi::testing::kOwner),
                "StartMaintenance op1", "Health " + new_id_, "Finish op1"}));
  auto record = wi::ReadInstallation(layout());
  ASSERT_TRUE(record.has_value());
  // The record now points back to release 1, and the highest committed sequence has risen from 1
  // to 2.
  EXPECT_EQ(record->previous_release_id, old_id_);
  EXPECT_EQ(record->highest_committed_seq, 2u);
  auto last = wi::ReadTerminal("op1", layout());
  ASSERT_TRUE(last.has_value());
  // The terminal record keeps the digest of the launcher that was replaced, which ties the backup
  // checked below to this operation.
  EXPECT_EQ(last->previous_launcher_sha256, wi::Digest(old_launcher_));
  // The launcher as it was is kept in the operation's folder, and the one replaced beside it.
  EXPECT_EQ(readFile(layout().root + "/.maintenance/op1/Quilo.exe"), old_launcher_);
  EXPECT_TRUE(wi::ReadReceipt(new_id_, layout()).has_value());
  // This call is logged as well, so it has to come after the comparison of the whole log above.
  EXPECT_TRUE(machine_->ReadConfig()->restart_on_crash);
}

// The fake answers a call on an ended context with that context's error. The rollback can thus
// pass its own start and health check just by using a context other than the caller's.
TEST_F(TransactionTest, AHealthFailureRollsBackAfterTheCallersContextEnded) {
  installed(1);
  const update::StagedRelease staged = stage("op1", 2);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Wraps the planted error with the part that failed, "service", which shows up again in the
  // failure code below.
  const base::Error unhealthy = wi::HealthFailed("service", kRefused);
  machine_->ScriptCall("Health", [&, cancel = cancel](const base::Context&) {
    cancel();  // the maintenance run's limit passes while the check fails
    return unhealthy;
  });
  const Outcome out = manager_.Apply(ctx, "op1", false, layout(), staged);
  EXPECT_EQ(out.result.state, "rolled_back");
  EXPECT_TRUE(out.result.rolled_back);
  // The planted error lies under two layers, the health failure and the transition failure, and
  // must still be found.
  EXPECT_TRUE(base::Is(out.error, kRefused)) << out.error.Text();
  auto* phase = base::As<wi::TransitionFailure>(out.error);
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->phase(), JournalPhase::kChecking);
  // The code is put together from the phase, kChecking, and the failed part, "service".
  EXPECT_EQ(wi::TransitionFailureCode(out.error), "transition_checking_service_failed");
  EXPECT_EQ(readFile(launcher()), old_launcher_);
  EXPECT_EQ(active(), old_id_);
  // The previous release was started and checked again, on a context of its own.
  const auto calls = machine_->Calls();
  EXPECT_EQ(calls.back(), "Finish op1");
  EXPECT_EQ(count(calls, "Health " + old_id_), 1);
  // Read after the log was copied into calls, so this ReadConfig does not disturb the check that
  // Finish was the last call.
  EXPECT_EQ(machine_->ReadConfig()->binary_path_name, registration(old_id_).binary_path_name);
}

// The first Health result sends the update into its rollback and the second blocks there, so
// nothing but the rollback's own time limit can end the call. A fake clock lets the test reach
// that limit without real waiting.
TEST_F(TransactionTest, ARollbackWaitThatNeverEndsIsQuarantinedAtItsLimit) {
  installed(1);
  const update::StagedRelease staged = stage("op1", 2);
  base::FakeClock clock;
  manager_.clock = &clock;
  // Set by the transaction's thread once it is inside the rollback's check, so the test moves the
  // clock when the limit is already running.
  base::Event waiting;
  machine_->Script("Health", kRefused);
  machine_->ScriptCall("Health", [&](const base::Context& ctx) {
    waiting.Set();
    // Returns when the context ends, which here happens when the fake clock reaches the rollback
    // limit.
    ctx.Wait();  // a service that never answers
    return ctx.Err();
  });
  Outcome out;
  // Atomic because the test reads it while the other thread may be writing it. The outcome itself
  // is read after the join.
  std::atomic<bool> returned = false;
  // Apply blocks until the clock is moved, so it needs a thread of its own.
  std::thread run([&] {
    out = manager_.Apply(ctx_, "op1", false, layout(), staged);
    returned = true;
  });
  ASSERT_FALSE(waiting.Wait(ctx_));
  // One second short of the limit the call must still be waiting. The next step adds that second,
  // and the two together make exactly kRollbackLimit.
  clock.Advance(kRollbackLimit - 1s);
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  run.join();
  EXPECT_EQ(out.result.state, "failed");
  EXPECT_EQ(out.result.error_code, "rollback_failed");
  // The error carries both causes, the refusal that started the rollback and the deadline that
  // ended it.
  EXPECT_TRUE(base::Is(out.error, kRefused));
  EXPECT_TRUE(base::Is(out.error, base::ErrDeadlineExceeded)) << out.error.Text();
  EXPECT_EQ(pending(), JournalPhase::kQuarantined);
  EXPECT_EQ(pendingCode(), "rollback_failed");
}

// The journal can no longer be written when the switch reaches "committed": the update is not
// reported as committed while the file still says "committing", which recovery rolls back.
TEST_F(TransactionTest, ACommitThatCouldNotBeRecordedIsNotReportedAsOne) {
  installed(1);
  // A folder at the path of the journal's temporary file makes further journal writes fail, while
  // the journal already written stays readable.
  const std::string obstacle = layout().journal + ".tmp";
  manager_.checkpoint_hook = [&](std::string_view name) {
    // At this boundary the installation record already names release 2, but the journal still says
    // "committing".
    if (name == "after_commit") {
      EXPECT_TRUE(base::MakeFolders(obstacle, 0755).has_value());
    }
    return base::Error{};
  };
  const Outcome out = manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
  EXPECT_FALSE(out.result.committed);
  EXPECT_EQ(out.result.state, "failed");
  // The rollback has to write the journal as well and fails on the same obstacle. That is why the
  // phase below is still kCommitting and not kQuarantined.
  EXPECT_EQ(out.result.error_code, "rollback_failed");
  EXPECT_EQ(pending(), JournalPhase::kCommitting);

  fs::remove(obstacle);
  manager_.checkpoint_hook = nullptr;
  // With the obstacle gone recovery goes by the journal, not by the record: "committing" is short
  // of a commit, so release 1 is put back.
  const Outcome recovered = manager_.Recover(ctx_, layout());
  EXPECT_FALSE(recovered.error) << recovered.error.Text();
  EXPECT_EQ(recovered.result.state, "rolled_back");
  EXPECT_EQ(active(), old_id_);
  EXPECT_EQ(readFile(launcher()), old_launcher_);
}

// Runs the cases in turn on one installation. Each must fail without a journal and without
// stopping the service, and a case that disturbs the launcher or the registration puts it back
// before the next one starts.
TEST_F(TransactionTest, RefusalsBeforeAnyJournal) {
  installed(1);
  ASSERT_TRUE(fx_->Install(3, false).has_value());  // another release with a receipt
  struct Case {
    std::string name;
    std::function<Outcome()> run;
    // An empty error means the case expects a missing file instead of a named error.
    base::Error want;
    // Whether the refusal comes after the reservation. If so, one Reserve and one matching Finish
    // are expected, otherwise neither.
    bool reserved;
  };
  const std::vector<Case> cases = {
      {"an update at the installed sequence",
       [&] { return manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 1)); },
       update::ErrDowngrade, false},
      {"a repair of another release",
       [&] {
         // The stage is release 3 exactly as its receipt records it.
         fs::copy(folderOf(releaseId(3)), stagingOf("op2"), fs::copy_options::recursive);
         auto v =
             update::Verify(readFile(stagingOf("op2") + "/release.json"),
                            readFile(stagingOf("op2") + "/release.sig"), now(), fx_->policy(), 0);
         // The stage verifies and is complete. It is refused because release 1 is the installed
         // one, and a repair may not bring in another release.
         return manager_.Repair(ctx_, layout(), update::StagedRelease(*v, stagingOf("op2")));
       },
       wi::ErrInstallationSignature, false},
      {"a root launcher one byte off",
       [&] {
         std::string off = old_launcher_;
         // Flips one bit and keeps the length, so a comparison of sizes would not notice the
         // difference.
         off.back() ^= 1;
         EXPECT_FALSE(wi::AtomicWrite(launcher(), off, 0755));
         Outcome out = manager_.Apply(ctx_, "op3", false, layout(), stage("op3", 2));
         EXPECT_FALSE(wi::AtomicWrite(launcher(), old_launcher_, 0755));
         return out;
       },
       wi::ErrInstallationSignature, true},
      {"a registration naming another release",
       [&] {
         // Points the service at release 3 while the record names release 1. This is found before
         // a reservation is made.
         machine_->SetConfig(registration(releaseId(3)));
         Outcome out = manager_.Apply(ctx_, "op4", false, layout(), stage("op4", 2));
         machine_->SetConfig(registration(old_id_));
         return out;
       },
       wi::ErrInstallationLayout, false},
      {"no root launcher",
       [&] {
         // A missing launcher is reported as the file error itself, so this case leaves its
         // expected error empty.
         fs::remove(launcher());
         Outcome out = manager_.Apply(ctx_, "op5", false, layout(), stage("op5", 2));
         EXPECT_FALSE(wi::AtomicWrite(launcher(), old_launcher_, 0755));
         return out;
       },
       base::Error{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all the cases, so its length is noted here and just the calls added by
    // this case are looked at.
    const size_t before = machine_->Calls().size();
    const Outcome out = c.run();
    EXPECT_EQ(out.result.state, "failed");
    EXPECT_EQ(out.result.error_code, "");
    if (c.want) {
      EXPECT_TRUE(base::Is(out.error, c.want)) << out.error.Text();
    } else {
      EXPECT_TRUE(base::IsNotExist(out.error)) << out.error.Text();
    }
    EXPECT_FALSE(wi::HasPendingJournal(layout()));
    const std::vector<std::string> all = machine_->Calls();
    const std::vector<std::string> calls(all.begin() + static_cast<ptrdiff_t>(before), all.end());
    EXPECT_EQ(count(calls, "Reserve"), c.reserved ? 1 : 0);
    // A reservation made is given back.
    EXPECT_EQ(count(calls, "Finish"), c.reserved ? 1 : 0);
    // The service must still be running after a refusal, so no stop may have been tried.
    EXPECT_EQ(count(calls, "StopAndJoin"), 0);
  }
  EXPECT_EQ(readFile(launcher()), old_launcher_);
  EXPECT_EQ(active(), old_id_);

  // A pending journal refuses every transaction until recovery took it up.
  ASSERT_FALSE(wi::AtomicWrite(layout().journal, "{}"));
  EXPECT_EQ(manager_.Apply(ctx_, "op6", false, layout(), stage("op6", 2)).error,
            wi::ErrInstallationRecoveryRequired);
}

TEST_F(TransactionTest, ARepairOfADamagedReleaseRebuildsIt) {
  installed(1);
  // Staged before the damage is done: the stage is a copy of the installed folder and would
  // otherwise carry the damage along.
  const update::StagedRelease staged = repairStage("op1");
  ASSERT_FALSE(base::AtomicWrite(folderOf(old_id_) + "/libcronet.dll", "damaged", 0644));
  const Outcome out = manager_.Repair(ctx_, layout(), staged);
  ASSERT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result.state, "committed");
  // Checks the rebuilt folder against what was recorded for the release, which the damaged library
  // would fail.
  EXPECT_TRUE(manager_.VerifyRecorded(ctx_, old_id_, layout()).has_value());
  // The damaged folder is kept aside, not deleted.
  EXPECT_EQ(readFile(layout().root + "/.maintenance/op1/previous-release/libcronet.dll"),
            "damaged");
  auto record = wi::ReadInstallation(layout());
  // A repair does not make the release its own predecessor, and the highest committed sequence
  // stays at 1.
  EXPECT_EQ(record->previous_release_id, "");
  EXPECT_EQ(record->highest_committed_seq, 1u);
}

TEST_F(TransactionTest, TheDisplayVersionFollowsACommittedUpdate) {
  installed(1);
  // A hive kept in a file under the fixture's folder, so the test does not write to the machine's
  // registry.
  auto hive = registry::Hive::At(fx_->dir() + "/registry/machine.json");
  ASSERT_TRUE(hive.has_value());
  manager_.sync_display_version = [&](const wi::Layout& l) {
    return wi::ReconcileDisplayVersion(l, *hive);
  };
  // Writes a full uninstall entry for release 1, version 1.1.0. Just the display name varies,
  // which is enough to make the entry count as changed.
  auto entry = [&](const std::string& display_name) {
    const std::string r = layout().root;
    const std::map<std::string, std::string> values = {
        {"DisplayName", display_name},
        {"UninstallString", "\"" + r + "/Quilo.exe\" --uninstall"},
        {"QuietUninstallString",
         "\"" + r + "/unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"},
        {"ModifyPath", "\"" + r + "/Quilo.exe\" --repair"},
        {"Publisher", "Quilo"},
        {"InstallLocation", r},
        {"DisplayVersion", "1.1.0"},
    };
    // The helper runs twice in this test, so creating a key that already exists has to succeed.
    ASSERT_FALSE(hive->CreateKey(wi::kUninstallKey));
    for (const auto& [k, v] : values) {
      ASSERT_FALSE(hive->Set(wi::kUninstallKey, k, registry::Value::String(v)));
    }
  };
  auto version = [&] { return hive->Get(wi::kUninstallKey, "DisplayVersion")->text; };

  entry("Quilo VPN");
  Outcome out = manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
  ASSERT_FALSE(out.error) << out.error.Text();
  // Release 2 has version 1.2.0, so the entry moved on from the 1.1.0 written above.
  EXPECT_EQ(version(), "1.2.0");

  // An entry someone changed is left alone, and the commit holds all the same.
  entry("Quilo VPN (edited)");
  // The second update starts from release 2. new_id_ and new_launcher_ still describe it here,
  // until stage() below sets them to release 3.
  machine_->SetConfig(registration(new_id_));
  ASSERT_FALSE(wi::AtomicWrite(launcher(), new_launcher_, 0755));
  out = manager_.Apply(ctx_, "op2", false, layout(), stage("op2", 3));
  ASSERT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result.state, "committed");
  // Still the version the helper wrote, although release 3 is now active.
  EXPECT_EQ(version(), "1.1.0");
  EXPECT_EQ(active(), releaseId(3));
}

// Recovery: journals left by interrupted transactions, and journals that cannot be trusted.
class RecoverTest : public TransactionTest {
 protected:
  // An update from 1 to 2 interrupted at boundary: its journal stays pending.
  void interruptedAt(const std::string& boundary) {
    installed(1);
    // Acts like a crash at the boundary: the manager neither rolls back nor closes the journal.
    checkpoints_[boundary] = ErrInstallationInterrupted;
    const Outcome out = manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
    ASSERT_TRUE(base::Is(out.error, ErrInstallationInterrupted)) << out.error.Text();
    // Cleared so that the recovery that follows cannot be interrupted by the same entry.
    checkpoints_.clear();
  }
};

TEST_F(RecoverTest, NothingPendingIsUpToDateWithoutTheLock) {
  installed(1);
  const Outcome out = manager_.Recover(ctx_, layout());
  // Fields left out of the initializer keep their defaults, so the comparison also proves that no
  // operation, release or code is reported.
  EXPECT_EQ(out.result, (Result{.state = "up_to_date"}));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(locks_, 0);
  EXPECT_TRUE(machine_->Calls().empty());
}

TEST_F(RecoverTest, AJournalWithDuplicateKeysIsNeverActedOn) {
  interruptedAt("after_launcher");
  std::string text = readFile(layout().journal);
  // Goes in right after the opening brace, giving the journal two "kind" keys with the same value.
  // A lenient parser would accept that; here the text as a whole must be refused.
  text.insert(1, "\"kind\":\"update\",");
  ASSERT_FALSE(wi::AtomicWrite(layout().journal, text));
  // The interrupted update has logged calls already, so recovery is measured against this number.
  const size_t calls = machine_->Calls().size();
  const Outcome out = manager_.Recover(ctx_, layout());
  EXPECT_EQ(out.result, (Result{.state = "failed", .error_code = "recovery_required"}));
  EXPECT_EQ(out.error, wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(locks_, 1);  // the interrupted update's only
  EXPECT_EQ(machine_->Calls().size(), calls);
  // The new launcher is still there, so nothing was undone on the word of such a journal.
  EXPECT_EQ(readFile(launcher()), new_launcher_);
}

// Every phase short of "committed" that a crash can leave is rolled back to the release before.
TEST_F(RecoverTest, EveryUnfinishedPhaseRollsBack) {
  // Pairs a boundary with the phase the journal holds at that point. The phase is written ahead of
  // the work it names: at "before_health" it is already kChecking, and at "after_commit" it is
  // still kCommitting.
  const std::vector<std::pair<std::string, JournalPhase>> cases = {
      {"before_stop", JournalPhase::kPrepared},        {"after_stop", JournalPhase::kStopped},
      {"after_copy", JournalPhase::kCopying},          {"after_launcher", JournalPhase::kLauncher},
      {"after_configure", JournalPhase::kConfiguring}, {"after_start", JournalPhase::kStarting},
      {"before_health", JournalPhase::kChecking},      {"after_health", JournalPhase::kHealthy},
      {"after_commit", JournalPhase::kCommitting},
  };
  for (const auto& [boundary, phase] : cases) {
    SCOPED_TRACE(boundary);
    // Each round needs a fresh machine root, and GoogleTest runs these two just once around the
    // whole test. The checkpoint map is not reset by SetUp; interruptedAt clears it.
    TearDown();
    SetUp();
    interruptedAt(boundary);
    EXPECT_EQ(pending(), phase);
    const Outcome out = manager_.Recover(ctx_, layout());
    EXPECT_FALSE(out.error) << out.error.Text();
    // The whole result is compared, so an error code or a committed flag left set would fail as
    // well.
    EXPECT_EQ(out.result, (Result{.operation_id = "op1",
                                  .state = "rolled_back",
                                  .release_id = old_id_,
                                  .rolled_back = true}));
    EXPECT_EQ(readFile(launcher()), old_launcher_);
    EXPECT_EQ(active(), old_id_);
    EXPECT_EQ(machine_->ReadConfig()->binary_path_name, registration(old_id_).binary_path_name);
    EXPECT_FALSE(wi::HasPendingJournal(layout()));
    EXPECT_EQ(terminal("op1"), JournalPhase::kRolledBack);
  }
}

TEST_F(RecoverTest, ACommittedJournalIsProvenThenFinished) {
  installed(1);
  // The folder at the terminal record's path keeps the update from closing its journal, which
  // leaves the "committed" phase this test needs.
  ASSERT_TRUE(base::MakeFolders(wi::TerminalPath(layout(), "op1"), 0755).has_value());
  Outcome out = manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
  ASSERT_EQ(pending(), JournalPhase::kCommitted);
  // Taken away so that recovery can write the record the update could not.
  fs::remove(wi::TerminalPath(layout(), "op1"));

  out = manager_.Recover(ctx_, layout());
  EXPECT_FALSE(out.error) << out.error.Text();
  // A journal in "committed" is carried forward: recovery keeps release 2 and completes the
  // bookkeeping instead of going back to release 1.
  EXPECT_EQ(
      out.result,
      (Result{
          .operation_id = "op1", .state = "committed", .release_id = new_id_, .committed = true}));
  EXPECT_EQ(terminal("op1"), JournalPhase::kCommitted);
  EXPECT_EQ(active(), new_id_);
}

TEST_F(RecoverTest, ACommitThatCannotBeFinishedIsStillReportedAsTheCommit) {
  installed(1);
  ASSERT_TRUE(base::MakeFolders(wi::TerminalPath(layout(), "op1"), 0755).has_value());
  // The outcome is not needed here; the phase checked next shows that the update got as far as its
  // commit.
  manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
  ASSERT_EQ(pending(), JournalPhase::kCommitted);

  // The terminal record still cannot be written: the new release is in place all the same.
  const Outcome out = manager_.Recover(ctx_, layout());
  // State and code speak of different things: the commit holds, and "admission_release" says that
  // the work after it is still open.
  EXPECT_EQ(out.result, (Result{.operation_id = "op1",
                                .state = "committed",
                                .release_id = new_id_,
                                .error_code = "admission_release",
                                .committed = true}));
  EXPECT_TRUE(out.error);
  EXPECT_EQ(active(), new_id_);
  // The journal stays as it was, so a later recovery can finish once the record can be written.
  EXPECT_EQ(pending(), JournalPhase::kCommitted);
}

TEST_F(RecoverTest, ACommittedJournalThatDisagreesWithTheRecordIsQuarantined) {
  installed(1);
  ASSERT_TRUE(base::MakeFolders(wi::TerminalPath(layout(), "op1"), 0755).has_value());
  manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
  ASSERT_EQ(pending(), JournalPhase::kCommitted);
  // Makes the installation record name release 1 again while the journal says that release 2 was
  // committed.
  ASSERT_FALSE(wi::WriteInstallation(layout(), fx_->InstallationFor(1)));

  const Outcome out = manager_.Recover(ctx_, layout());
  EXPECT_EQ(out.result.state, "failed");
  // With the two in conflict recovery picks neither side. It quarantines the journal with this
  // code and returns no rollback.
  EXPECT_EQ(out.result.error_code, "commit_invalid");
  EXPECT_EQ(out.error, wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(pending(), JournalPhase::kQuarantined);
  EXPECT_EQ(pendingCode(), "commit_invalid");
}

TEST_F(RecoverTest, ACommittedReleaseFailingHealthRollsBack) {
  installed(1);
  ASSERT_TRUE(base::MakeFolders(wi::TerminalPath(layout(), "op1"), 0755).has_value());
  manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
  ASSERT_EQ(pending(), JournalPhase::kCommitted);
  fs::remove(wi::TerminalPath(layout(), "op1"));
  // Taken by recovery's check of release 2. The queue is then empty, so the check of release 1
  // after the rollback passes.
  machine_->Script("Health", kRefused);

  const Outcome out = manager_.Recover(ctx_, layout());
  // The rollback did its work, so recovery reports no error although a health check failed on the
  // way.
  EXPECT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result.state, "rolled_back");
  EXPECT_EQ(out.result.release_id, old_id_);
  EXPECT_EQ(active(), old_id_);
  EXPECT_EQ(readFile(launcher()), old_launcher_);
  // The operation ends on record as rolled back, although its journal had already reached
  // "committed".
  EXPECT_EQ(terminal("op1"), JournalPhase::kRolledBack);
}

TEST_F(RecoverTest, ARegistrationOfAThirdReleaseIsAConflict) {
  interruptedAt("after_configure");
  // The interrupted update concerns releases 1 and 2. A service registered for release 7 belongs
  // to neither, so recovery must not overwrite it.
  machine_->SetConfig(registration(releaseId(7)));
  const Outcome out = manager_.Recover(ctx_, layout());
  EXPECT_EQ(out.result.error_code, "service_conflict");
  EXPECT_EQ(out.error, wi::ErrInstallationLayout);
  EXPECT_EQ(pending(), JournalPhase::kQuarantined);
  // The conflict is found before recovery asks for a reservation of its own.
  EXPECT_EQ(count(machine_->Calls(), "Reserve"), 1);  // the update's own only

  machine_->SetConfig(registration(new_id_));
  // With the registration right again, this single refusal stops the next recovery at its
  // reservation. The run after that finds the queue empty and gets through.
  machine_->Script("Reserve", kRefused);
  const Outcome busy = manager_.Recover(ctx_, layout());
  EXPECT_EQ(busy.result.error_code, "recovery_busy");
  EXPECT_EQ(busy.error, kRefused);

  // A quarantined journal is rolled back by the next run that can.
  const Outcome out2 = manager_.Recover(ctx_, layout());
  EXPECT_FALSE(out2.error) << out2.error.Text();
  EXPECT_EQ(out2.result.state, "rolled_back");
  EXPECT_EQ(readFile(launcher()), old_launcher_);
}

// Shows that rolling back can be repeated: a journal left in "rolled_back" is worked through again
// and ends with the same launcher, record and terminal phase.
TEST_F(RecoverTest, ARolledBackJournalIsRolledBackAgainToTheSameEnd) {
  installed(1);
  // Refuses the update's check and so starts the rollback, whose own check passes.
  machine_->Script("Health", kRefused);
  // The rollback's terminal record cannot be written: the journal stays in "rolled_back".
  ASSERT_TRUE(base::MakeFolders(wi::TerminalPath(layout(), "op1"), 0755).has_value());
  Outcome out = manager_.Apply(ctx_, "op1", false, layout(), stage("op1", 2));
  EXPECT_EQ(out.result.state, "rolled_back");
  EXPECT_EQ(out.result.error_code, "admission_release");
  ASSERT_EQ(pending(), JournalPhase::kRolledBack);
  // Counts the entries named "retired-" in the operation's folder.
  auto retired = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(layout().root + "/.maintenance/op1")) {
      n += e.path().filename().string().starts_with("retired-") ? 1 : 0;
    }
    return n;
  };
  // Taken after the first rollback, so the final comparison shows that the second one adds exactly
  // one entry and leaves the earlier ones in place.
  const int before = retired();
  fs::remove(wi::TerminalPath(layout(), "op1"));

  out = manager_.Recover(ctx_, layout());
  EXPECT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result.state, "rolled_back");
  EXPECT_EQ(readFile(launcher()), old_launcher_);
  EXPECT_EQ(active(), old_id_);
  EXPECT_EQ(terminal("op1"), JournalPhase::kRolledBack);
  EXPECT_EQ(retired(), before + 1);
}

TEST_F(RecoverTest, RollingBackAfterTheBackupWasDeletedUsesTheRootLauncher) {
  // At this boundary the root launcher has not been replaced yet, so it can stand in for the
  // deleted backup.
  interruptedAt("after_copy");
  fs::remove(layout().root + "/.maintenance/op1/Quilo.exe");
  Outcome out = manager_.Recover(ctx_, layout());
  EXPECT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(readFile(launcher()), old_launcher_);

  // With the launcher replaced and the backup gone, nothing matches what was recorded.
  TearDown();
  SetUp();
  // One step later the root launcher is release 2's. With the backup gone too, the rollback has no
  // copy of the old launcher and must end in quarantine.
  interruptedAt("after_launcher");
  fs::remove(layout().root + "/.maintenance/op1/Quilo.exe");
  out = manager_.Recover(ctx_, layout());
  EXPECT_EQ(out.result.error_code, "rollback_failed");
  EXPECT_EQ(out.error, wi::ErrInstallationSignature);
  EXPECT_EQ(pending(), JournalPhase::kQuarantined);
}

TEST_F(RecoverTest, ARepairRollbackRebuildsADamagedPreviousReleaseFromItsStage) {
  installed(1);
  checkpoints_["after_copy"] = ErrInstallationInterrupted;
  ASSERT_TRUE(base::Is(manager_.Repair(ctx_, layout(), repairStage("op1")).error,
                       ErrInstallationInterrupted));
  checkpoints_.clear();
  // Damages the installed folder after the interruption. The stage still holds the release intact,
  // and the rebuild draws on it.
  ASSERT_FALSE(base::AtomicWrite(folderOf(old_id_) + "/libcronet.dll", "damaged", 0644));

  const Outcome out = manager_.Recover(ctx_, layout());
  EXPECT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result.state, "rolled_back");
  // The folder passes the check against its record again, so the damaged library was replaced and
  // not just left out of account.
  EXPECT_TRUE(manager_.VerifyRecorded(ctx_, old_id_, layout()).has_value());
  EXPECT_EQ(readFile(launcher()), old_launcher_);
  // The repair's stop, the one before the rebuild, and the rollback's own.
  EXPECT_EQ(count(machine_->Calls(), "StopAndJoin"), 3);
}

// A record the rollback would restore from that fails its checks stops it before it stops the
// service or touches a file.
TEST_F(RecoverTest, ARollbackActsOnNothingThatFailsItsChecks) {
  interruptedAt("after_copy");
  auto recorded = wi::RecordedDescriptor(old_id_, layout(), fx_->policy());
  ASSERT_TRUE(recorded.has_value());
  // Records the same descriptor again with a time one second ahead of now. The release's files are
  // untouched; the changed receipt alone makes recovery refuse.
  ASSERT_FALSE(wi::RecordReceipt(*now().Add(1s), layout(), *recorded));
  // Noted first because the interrupted update has made a stop of its own.
  const int stops = count(machine_->Calls(), "StopAndJoin");
  Outcome out = manager_.Recover(ctx_, layout());
  EXPECT_EQ(out.result.error_code, "rollback_failed");
  EXPECT_EQ(out.error, wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(count(machine_->Calls(), "StopAndJoin"), stops);
  EXPECT_EQ(pending(), JournalPhase::kQuarantined);

  // A repair whose previous release is damaged and whose stage no longer is the journal's.
  TearDown();
  SetUp();
  installed(1);
  checkpoints_["after_copy"] = ErrInstallationInterrupted;
  ASSERT_TRUE(base::Is(manager_.Repair(ctx_, layout(), repairStage("op1")).error,
                       ErrInstallationInterrupted));
  checkpoints_.clear();
  // The installed folder is damaged here and the stage spoiled on the next line, so no good copy
  // of the release is left to rebuild from.
  ASSERT_FALSE(base::AtomicWrite(folderOf(old_id_) + "/libcronet.dll", "damaged", 0644));
  // Has the length of a signature but does not verify, so the stage is rejected for its content,
  // not its size.
  ASSERT_FALSE(base::AtomicWrite(stagingOf("op1") + "/release.sig", std::string(64, 'x'), 0644));
  out = manager_.Recover(ctx_, layout());
  EXPECT_EQ(out.result.error_code, "rollback_failed");
  EXPECT_EQ(out.error, wi::ErrInstallationSignature);
  // The one stop is the interrupted repair's own. Recovery gave up before it made another.
  EXPECT_EQ(count(machine_->Calls(), "StopAndJoin"), 1);
  // The damaged file is still in place, so the failed recovery did not touch the folder.
  EXPECT_EQ(readFile(folderOf(old_id_) + "/libcronet.dll"), "damaged");
}

// Drives SwitchTarget and Rollback directly with a hand-made journal of kind kInstall. There is no
// earlier release, so undoing means removing the service, the launcher, the record and the release
// folder.
TEST_F(TransactionTest, AFirstInstallRollbackLeavesNothingBehind) {
  const update::StagedRelease staged = stage("op1", 1);
  // No previous release is named, which leaves the rollback nothing to restore. The digests and
  // the identity are those of the staged release.
  wi::Journal journal{.schema_version = 1,
                      .operation_id = "op1",
                      .kind = JournalKind::kInstall,
                      .phase = JournalPhase::kPrepared,
                      .target_release_id = new_id_,
                      .target_owner_sid = std::string(wi::testing::kOwner),
                      .target_descriptor_sha256 = wi::Digest(staged.Verified().json()),
                      .target_signature_sha256 = wi::Digest(staged.Verified().signature()),
                      .target_info = fx_->InfoFor(1),
                      .validated_at = base::FormatRFC3339(now()),
                      .previous_launcher_sha256 = std::string(64, '0')};
  // Apply is not used here, so the test itself has to put the journal on disk before the switch.
  ASSERT_FALSE(wi::WriteJournal(layout(), journal));
  machine_->Script("Health", kRefused);
  const base::Error err = manager_.SwitchTarget(ctx_, journal, "", layout(), staged);
  ASSERT_TRUE(base::Is(err, kRefused));
  // SwitchTarget returns its failure without undoing anything, so the new launcher is still there
  // and the rollback is left to the caller.
  ASSERT_TRUE(fs::exists(launcher()));

  const Outcome out = manager_.Rollback(ctx_, journal, layout());
  EXPECT_FALSE(out.error) << out.error.Text();
  // The release id stays empty, since there is no release to have gone back to.
  EXPECT_EQ(out.result,
            (Result{.operation_id = "op1", .state = "rolled_back", .rolled_back = true}));
  EXPECT_FALSE(fs::exists(launcher()));
  EXPECT_FALSE(fs::exists(layout().installation));
  EXPECT_FALSE(fs::exists(folderOf(new_id_)));
  EXPECT_FALSE(wi::HasPendingJournal(layout()));
  EXPECT_EQ(terminal("op1"), JournalPhase::kRolledBack);
  const auto calls = machine_->Calls();
  // The service is deleted instead of being registered for an earlier release.
  EXPECT_EQ(count(calls, "Delete"), 1);
  EXPECT_EQ(count(calls, "Finish"), 0);

  // Without the service deletion the undo cannot be complete: quarantined, nothing claimed.
  journal.phase = JournalPhase::kPrepared;
  // The finished rollback closed its journal, so a pending one is written again for the second
  // attempt.
  ASSERT_FALSE(wi::WriteJournal(layout(), journal));
  // From here Delete is answered by the base class instead of the script.
  machine_->SetOptional(false);
  const Outcome left = manager_.Rollback(ctx_, journal, layout());
  EXPECT_EQ(left.result.error_code, "rollback_failed");
  // The error is looked for with base::Is, so it may be wrapped, unlike the direct comparisons in
  // other tests.
  EXPECT_TRUE(base::Is(left.error, wi::ErrInstallationRecoveryRequired));
  EXPECT_EQ(pending(), JournalPhase::kQuarantined);
}

}  // namespace
}  // namespace quilo::transactions
