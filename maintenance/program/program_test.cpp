// The maintenance program's command line, result line and dispatch, on a temporary machine root
// with the fake machine operations and a scripted owner.

#include "maintenance/program/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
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
#include "maintenance/transactions/manager.h"
#include "maintenance/transactions/testing/fake_machine.h"

namespace quilo::program {
namespace {

namespace wi = windowsinstall;
using transactions::Result;
using namespace std::chrono_literals;

// A plain error that carries no code of its own: alone it ends as recovery_required, so a more
// specific code in a test must come from the error wrapped around it.
const base::Error kRefused = base::Error::New("refused by the test");

// Real system time, used when releases are verified in stage() and in the manager's probe. A
// FakeClock in env_.clock governs the run's time limit and does not change this.
base::Time now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

TEST(MaintenanceModeTest, TheFormsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    Invocation want;
  };
  // 80 characters is the longest id accepted here; the refused list below has the same id with 81.
  const std::string id80(80, 'a');
  // Fields a row does not name keep their defaults, and the comparison covers the whole
  // Invocation, so a flag set by mistake fails the row too. The uninstall row gives its flags in
  // another order than the struct to show that their order does not matter.
  const std::vector<Case> cases = {
      {{"--build-info"}, {.mode = Mode::kBuildInfo}},
      {{"--health-check"}, {.mode = Mode::kHealthCheck}},
      {{"--install", "--operation", "op-1.2"}, {.mode = Mode::kInstall, .operation_id = "op-1.2"}},
      {{"--repair-bootstrap", "--operation", id80},
       {.mode = Mode::kRepairBootstrap, .operation_id = id80}},
      {{"--update", "--operation", "u", "--reopen"},
       {.mode = Mode::kUpdate, .operation_id = "u", .reopen = true}},
      {{"--setup", "--operation", "s", "--legacy-consent"},
       {.mode = Mode::kSetup, .operation_id = "s", .legacy_consent = true}},
      {{"--inspect-install", "--operation", "i"},
       {.mode = Mode::kInspectInstall, .operation_id = "i"}},
      {{"--uninstall", "--operation", "x", "--remove-user-data", "--with-owner", "--stop-vpn"},
       {.mode = Mode::kUninstall,
        .operation_id = "x",
        .with_owner = true,
        .stop_vpn = true,
        .remove_user_data = true}},
      {{"--uninstall", "--operation", "x"}, {.mode = Mode::kUninstall, .operation_id = "x"}},
  };
  for (const Case& c : cases) {
    base::Result<Invocation> got = MaintenanceMode(c.args);
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.args[0];
    EXPECT_EQ(*got, c.want) << c.args[0];
  }
  // Covers unknown modes, ids that are empty, too long or not usable as file names, a wrong
  // "--operation", and flags that belong to another mode. The last uninstall rows show that
  // --stop-vpn needs --with-owner and that repeated or unknown flags are refused.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--frobnicate"},
      {"--install", "--operation", std::string(81, 'a')},
      {"--install", "--operation", ".."},
      {"--install", "--operation", ""},
      {"--install", "--operation", "a b"},
      {"--install", "-operation", "op"},
      {"--build-info", "--operation", "op"},
      {"--update", "--operation", "op", "--legacy-consent"},
      {"--repair", "--operation", "op", "--reopen"},
      {"--uninstall", "--operation", "op", "--stop-vpn"},
      {"--uninstall", "--operation", "op", "--with-owner", "--with-owner"},
      {"--uninstall", "--operation", "op", "--with-owner", "--operation"},
      {"--update", "--operation", "op", "--reopen", "--reopen"},
  };
  for (const auto& args : refused) {
    EXPECT_EQ(MaintenanceMode(args).error(), wi::ErrInstallationLayout)
        << (args.empty() ? "(none)" : args.back());
  }
}

// Compares whole lines, so a changed key name, key order, spacing or final newline fails here.
TEST(ResultLineTest, Goldens) {
  std::string out;
  // A success returns 0. "ErrorCode" is printed even when empty, while an empty "DiagnosticCode"
  // is left out.
  EXPECT_EQ(MaintenanceResult({},
                              Result{.operation_id = "op1",
                                     .state = "committed",
                                     .release_id = "2-1.2.0-amd64",
                                     .committed = true},
                              out),
            0);
  EXPECT_EQ(out,
            "{\"OperationID\":\"op1\",\"State\":\"committed\",\"ReleaseID\":\"2-1.2.0-amd64\","
            "\"ErrorCode\":\"\",\"Committed\":true,\"RolledBack\":false}\n");

  out.clear();
  EXPECT_EQ(MaintenanceRejection(30, out), 30);
  EXPECT_EQ(out,
            "{\"OperationID\":\"\",\"State\":\"\",\"ReleaseID\":\"\",\"ErrorCode\":"
            "\"identity_rejected\",\"Committed\":false,\"RolledBack\":false}\n");
  // For the real rejections the exit code equals the code passed in, which is why code appears on
  // both sides of the comparison.
  for (auto [code, text] : std::vector<std::pair<int, std::string>>{
           {31, "stage_rejected"}, {32, "owner_rejected"}, {33, "layout_rejected"}}) {
    out.clear();
    EXPECT_EQ(MaintenanceRejection(code, out), code);
    EXPECT_NE(out.find("\"ErrorCode\":\"" + text + "\""), std::string::npos) << out;
  }
  out.clear();
  // 7 is no rejection, so the exit code falls back to 1 instead of passing 7 on.
  EXPECT_EQ(MaintenanceRejection(7, out), 1);
  EXPECT_NE(out.find("\"ErrorCode\":\"maintenance_rejected\""), std::string::npos);

  // Characters special in HTML never appear raw; a diagnosis is printed when there is one.
  out = ResultLine(Result{.operation_id = "<a&b>", .state = "failed", .diagnostic_code = "x"});
  EXPECT_EQ(out,
            "{\"OperationID\":\"\\u003ca\\u0026b\\u003e\",\"State\":\"failed\",\"ReleaseID\":"
            "\"\",\"ErrorCode\":\"\",\"Committed\":false,\"RolledBack\":false,"
            "\"DiagnosticCode\":\"x\"}\n");
}

// The line a staged repair's own run printed reads back as the result it printed, and its
// diagnosis stays when the error of the outer run carries none; anything else is refused.
TEST(ResultLineTest, ALineReadsBackAsItsResult) {
  // Both error_code and diagnostic_code are filled, so the second half of the test can show that
  // neither is overwritten.
  const Result printed{.operation_id = "r1",
                       .state = "rolled_back",
                       .release_id = "1-1.0.0-amd64",
                       .error_code = "transition_checking_service_failed",
                       .rolled_back = true,
                       .diagnostic_code = "begin_maintenance_busy"};
  base::Result<Result> read = ParseResultLine(ResultLine(printed));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, printed);
  std::string out;
  // The outer error has no diagnosis and the result already has an error code, so
  // MaintenanceResult changes nothing: the exit code is 1 and the line equals the one first
  // printed.
  EXPECT_EQ(MaintenanceResult(base::Error::New("exit 1"), *read, out), 1);
  EXPECT_EQ(out, ResultLine(printed));

  // In order: no text, an object without its keys, text after the object, no JSON at all, and a
  // number where a string belongs.
  for (std::string_view bad : {"", "{}", "{\"OperationID\":\"r1\"} x", "not json",
                               "{\"OperationID\":1,\"State\":\"\",\"ReleaseID\":\"\","
                               "\"ErrorCode\":\"\",\"Committed\":false,\"RolledBack\":false}"}) {
    EXPECT_EQ(ParseResultLine(bad).error(), windowsinstall::ErrInstallationSignature) << bad;
  }
}

TEST(ResultLineTest, TheErrorCodeComesFromTheError) {
  struct Case {
    base::Error err;
    std::string code;
    std::string diagnostic;
  };
  // The first row nests a health failure in a transition failure and expects both the phase and
  // the failed check in the code. The busy row is wrapped, so it also shows that the lookup goes
  // through base::Is and not through equality.
  const std::vector<Case> cases = {
      {wi::TransitionFailed(wi::JournalPhase::kChecking, wi::HealthFailed("metadata", kRefused)),
       "transition_checking_metadata_failed", ""},
      {base::Wrap(transactions::ErrInstallationBusy, "stop: %w"), "busy", ""},
      {wi::ErrInstallationSignature, "signature_rejected", ""},
      {kRefused, "recovery_required", ""},
      {wi::ManagementFailed(management::Command::kBeginMaintenance, wi::ManagementStep::kDial,
                            std::nullopt, kRefused),
       "recovery_required", "begin_maintenance_dial"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(MaintenanceResult(c.err, Result{.state = "failed"}, out), 1);
    EXPECT_NE(out.find("\"ErrorCode\":\"" + c.code + "\""), std::string::npos) << out;
    if (c.diagnostic.empty()) {
      // Looks for the key itself, since an empty diagnosis must drop the key and not print an
      // empty string.
      EXPECT_EQ(out.find("DiagnosticCode"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("\"DiagnosticCode\":\"" + c.diagnostic + "\""), std::string::npos) << out;
    }
  }
  // A code the transaction set is kept.
  std::string out;
  // kRefused alone would give recovery_required, so finding rollback_failed proves that the
  // existing code won.
  MaintenanceResult(kRefused, Result{.error_code = "rollback_failed"}, out);
  EXPECT_NE(out.find("\"ErrorCode\":\"rollback_failed\""), std::string::npos);
}

// The owner at the other end of a scripted bridge.
class FakeOwner : public Owner {
 public:
  std::string sid = std::string(wi::testing::kOwner);
  std::string operation;
  bool closed = false;
  base::Error relaunch;
  // Borrowed from the fixture, so the calls stay readable after the run has destroyed the owner.
  // Left null, nothing is recorded.
  std::vector<std::string>* log = nullptr;

  // Empty after Close, as the Owner interface asks, so a use of the owner after closing shows up
  // as an owner who has gone.
  std::string SID() override { return closed ? "" : sid; }
  bool OpenFor(std::string_view op) override { return !closed && op == operation; }
  base::Error Action(const base::Context&, ownerbridge::Action action, const wi::Layout&) override {
    if (log) log->push_back("action " + std::string(ownerbridge::ActionText(action)));
    return {};
  }
  base::Error Relaunch(const base::Context&, const wi::Layout&) override {
    if (log) log->push_back("relaunch");
    return relaunch;
  }
  // Logs the first call only, so repeated closing leaves a single "close" in the log.
  base::Error Close() override {
    if (log && !closed) log->push_back("close");
    closed = true;
    return {};
  }
};

// Runs RunMaintenance against an Environment whose parts are replaced by lambdas over this
// fixture's members. A test changes a part, or sets an error member, before calling run().
// own_image and update_client are left unset, so a privileged --repair-bootstrap run needs them
// filled in first.
class RunTest : public wi::testing::InstallFixtureTest {
 protected:
  // Tests also call this in mid-test to start again with a new machine and the default
  // environment. It does not reset log_, staged_, owner_error_ or relaunch_error_, so their
  // earlier values carry over.
  void SetUp() override {
    InstallFixtureTest::SetUp();
    machine_ = std::make_shared<transactions::testing::FakeMachine>();
    env_.privileged = [] { return true; };
    env_.layout = [this] { return base::Result<wi::Layout>(layout()); };
    env_.build_info = [this] { return fx_->InfoFor(1); };
    env_.health_check = [] { return base::Error{}; };
    // Builds a new Manager for each request, but all of them share machine_, so its scripts and
    // recorded calls hold across runs.
    env_.manager = [this](const wi::Layout&) -> base::Result<transactions::Manager> {
      return manager();
    };
    env_.verified_stage = [this](const base::Context&, std::string_view op, bool,
                                 const wi::Layout&) -> base::Result<update::StagedRelease> {
      // Serves the one staged release, and only under the name of its folder; asking for another
      // operation fails like a bad signature and ends as stage_rejected.
      if (!staged_ || base::BaseName(staged_->Directory()) != op) {
        return base::Fail(wi::ErrInstallationSignature);
      }
      return *staged_;
    };
    env_.receive_owner = [this](const base::Context&, std::string_view op,
                                const wi::Layout&) -> base::Result<std::unique_ptr<Owner>> {
      // Logged before the error is considered, so a refused bridge still leaves its "receive"
      // entry.
      log_.push_back("receive " + std::string(op));
      if (owner_error_) return base::Fail(owner_error_);
      auto owner = std::make_unique<FakeOwner>();
      // The bridge is opened for the operation that was asked for, which satisfies the OpenFor
      // check in ownerOperation. A test of a mismatch replaces this lambda.
      owner->operation = std::string(op);
      owner->relaunch = relaunch_error_;
      owner->log = &log_;
      return std::unique_ptr<Owner>(std::move(owner));
    };
    env_.ensure_layout = [](const wi::Layout&, std::string_view) { return base::Error{}; };
  }

  transactions::Manager manager() {
    transactions::Manager m;
    m.policy = fx_->policy();
    m.ops = machine_;
    // Stands in for asking a release's program who it is: it verifies the signed descriptor in the
    // folder and answers with the build information for that sequence, so no executable has to
    // run.
    m.probe = [this](const base::Context&,
                     const std::string& folder) -> base::Result<releaseinfo::Info> {
      auto desc = base::ReadFileCapped(folder + "/release.json", 65536);
      auto sig = base::ReadFileCapped(folder + "/release.sig", 64);
      if (!desc || !sig) return base::Fail(wi::ErrInstallationSignature);
      auto r = update::Verify(*desc, *sig, now(), fx_->policy(), 0);
      if (!r) return base::Fail(r.error());
      return fx_->InfoFor(r->release().release_seq);
    };
    // Grants the lock at once, and the function that releases it does nothing.
    m.lock_hook = [](const base::Context&, const wi::Layout&, std::string_view) {
      return base::Result<transactions::ReleaseFunc>(transactions::ReleaseFunc([] {}));
    };
    m.check_space = [](const std::string&, int64_t) { return base::Error{}; };
    return m;
  }

  // Release seq in Staging/<op>.
  void stage(const std::string& op, uint64_t seq) {
    // Writes the release's files, signs and verifies its descriptor, and keeps the verified
    // release for env_.verified_stage. A second call replaces the first stage and target_. A
    // failed assertion in this helper returns from the helper, not from the test that called it.
    std::map<std::string, std::string> files = fx_->Files(seq);
    update::Release r = fx_->ReleaseFor(seq, files);
    const std::string folder = layout().staging + "/" + op;
    auto desc = fx_->WriteRelease(folder, r, files);
    ASSERT_TRUE(desc.has_value());
    auto v = update::Verify(*desc, fx_->signer().Sign(*desc), now(), fx_->policy(), 0);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    staged_.emplace(*v, folder);
    target_ = r.release_id;
  }

  // Release 1 committed with its launcher at the root and the service registered.
  void installed() {
    ASSERT_TRUE(fx_->Install(1).has_value());
    // Has to be the id of the release installed above, because the launcher's path and the
    // service's command line are built from it.
    const std::string id = "1-1.1.0-amd64";
    auto launcher = base::ReadFileCapped(layout().releases + "/" + id + "/Quilo.exe", 1 << 20);
    ASSERT_TRUE(launcher.has_value());
    // AtomicWrite returns an error, so false means that the launcher was written.
    ASSERT_FALSE(wi::AtomicWrite(layout().root + "/Quilo.exe", *launcher, 0755));
    wi::SCMConfig c = transactions::ServiceTemplate();
    c.binary_path_name = wi::ServiceCommandLine(layout(), id, wi::testing::kOwner);
    c.restart_on_crash = true;
    machine_->SetConfig(c);
  }

  int run(std::vector<std::string> args) {
    // RunMaintenance appends to the string, so without this a second run would be compared
    // together with the first one's line.
    out_.clear();
    return RunMaintenance(args, env_, out_);
  }

  std::shared_ptr<transactions::testing::FakeMachine> machine_;
  Environment env_;
  std::optional<update::StagedRelease> staged_;
  std::string target_;
  std::string out_;
  std::vector<std::string> log_;
  // Empty errors mean success; set one to make receive_owner or Relaunch fail.
  base::Error owner_error_, relaunch_error_;
};

TEST_F(RunTest, UnprivilegedOnlyTheIdentityIsRejected) {
  env_.privileged = [] { return false; };
  // The lambda fails the test when it is called, which pins the order of the checks and not just
  // the exit code.
  env_.layout = []() -> base::Result<wi::Layout> {
    ADD_FAILURE() << "the layout is looked for before the identity check";
    return base::Fail(wi::ErrInstallationLayout);
  };
  // Includes modes that would otherwise fail without a line: the identity check comes before the
  // dispatch, so they get the same rejection.
  for (const std::string mode : {"--install", "--update", "--repair", "--recover",
                                 "--repair-bootstrap", "--uninstall", "--setup", "--webview2"}) {
    EXPECT_EQ(run({mode, "--operation", "op1"}), 30) << mode;
    EXPECT_EQ(out_,
              "{\"OperationID\":\"\",\"State\":\"\",\"ReleaseID\":\"\",\"ErrorCode\":"
              "\"identity_rejected\",\"Committed\":false,\"RolledBack\":false}\n");
  }
  // The identity of the build is printed for anyone.
  EXPECT_EQ(run({"--build-info"}), 0);
  EXPECT_EQ(out_, *releaseinfo::ToJSON(fx_->InfoFor(1)) + "\n");
  // The extra argument makes the line unparsable, which exits 2 and prints nothing, even for a
  // mode open to anyone.
  EXPECT_EQ(run({"--build-info", "--x"}), 2);
  EXPECT_EQ(out_, "");
}

TEST_F(RunTest, StartUpRejections) {
  env_.layout = [] { return base::Result<wi::Layout>(base::Fail(wi::ErrInstallationLayout)); };
  EXPECT_EQ(run({"--update", "--operation", "op1"}), 33);
  EXPECT_NE(out_.find("\"ErrorCode\":\"layout_rejected\""), std::string::npos);

  // Puts back a layout function that succeeds, so that the run gets as far as the stage.
  SetUp();
  EXPECT_EQ(run({"--update", "--operation", "op1"}), 31);  // nothing staged
  EXPECT_NE(out_.find("\"ErrorCode\":\"stage_rejected\""), std::string::npos);

  // The stage now verifies, so the next refusal can come from the owner, who is asked for after
  // it.
  stage("op1", 1);
  owner_error_ = wi::ErrInstallationLayout;
  EXPECT_EQ(run({"--install", "--operation", "op1"}), 32);
  EXPECT_NE(out_.find("\"ErrorCode\":\"owner_rejected\""), std::string::npos);
  EXPECT_TRUE(machine_->Calls().empty());

  // Modes not carried yet, and a recovery of another operation, fail without a line.
  for (const std::string mode :
       {"--setup", "--uninstall", "--webview2", "--bootstrap", "--inspect-install", "--recover"}) {
    // --recover gets past parsing and the start-up checks but finds no journal naming op1, which
    // recoverMode answers with a silent 1.
    EXPECT_EQ(run({mode, "--operation", "op1"}), 1) << mode;
    EXPECT_EQ(out_, "") << mode;
  }
}

TEST_F(RunTest, AFirstInstallServesTheOwnerAtTheBridge) {
  stage("op1", 1);
  EXPECT_EQ(run({"--install", "--operation", "op1"}), 0) << out_;
  EXPECT_EQ(out_, "{\"OperationID\":\"op1\",\"State\":\"committed\",\"ReleaseID\":\"" + target_ +
                      "\",\"ErrorCode\":\"\",\"Committed\":true,\"RolledBack\":false}\n");
  // A first install does not relaunch the app, and the bridge is closed by stagedMode when the run
  // ends.
  EXPECT_EQ(log_, (std::vector<std::string>{"receive op1", "close"}));
  // The owner recorded in the installation is the SID that the bridge reported.
  EXPECT_EQ(wi::ReadInstallation(layout())->owner_sid, wi::testing::kOwner);
}

TEST_F(RunTest, ABridgeOpenedForAnotherOperationInstallsNothing) {
  stage("op1", 1);
  env_.receive_owner = [](const base::Context&, std::string_view,
                          const wi::Layout&) -> base::Result<std::unique_ptr<Owner>> {
    auto owner = std::make_unique<FakeOwner>();
    owner->operation = "op2";
    return std::unique_ptr<Owner>(std::move(owner));
  };
  // The bridge did open, so this is not rejection 32: Install fails in ownerOperation with an
  // empty result, which prints empty ids and the general recovery_required.
  EXPECT_EQ(run({"--install", "--operation", "op1"}), 1);
  EXPECT_EQ(out_,
            "{\"OperationID\":\"\",\"State\":\"\",\"ReleaseID\":\"\",\"ErrorCode\":"
            "\"recovery_required\",\"Committed\":false,\"RolledBack\":false}\n");
  EXPECT_TRUE(machine_->Calls().empty());
  EXPECT_FALSE(wi::HasPendingJournal(layout()));
}

TEST_F(RunTest, ARolledBackUpdateNamesTheFailedPhase) {
  installed();
  stage("op1", 2);
  // The health failure names "service" and arrives in the checking phase; together they give
  // transition_checking_service_failed.
  machine_->Script("Health", wi::HealthFailed("service", kRefused));
  EXPECT_EQ(run({"--update", "--operation", "op1"}), 1);
  // The release named is the one returned to, 1-1.1.0-amd64, not the staged release 2.
  EXPECT_EQ(out_,
            "{\"OperationID\":\"op1\",\"State\":\"rolled_back\",\"ReleaseID\":\"1-1.1.0-amd64\","
            "\"ErrorCode\":\"transition_checking_service_failed\",\"Committed\":false,"
            "\"RolledBack\":true}\n");
  EXPECT_EQ(wi::ReadTerminal("op1", layout())->phase, wi::JournalPhase::kRolledBack);
}

TEST_F(RunTest, ReopenAfterAnUpdate) {
  installed();
  stage("op1", 2);
  EXPECT_EQ(run({"--update", "--operation", "op1", "--reopen"}), 0) << out_;
  // The relaunch must come before the close, because it goes through the same bridge.
  EXPECT_EQ(log_, (std::vector<std::string>{"receive op1", "relaunch", "close"}));

  // A reopen that fails keeps the commit and says so.
  SetUp();
  installed();
  stage("op1", 2);
  relaunch_error_ = kRefused;
  // Exit code 1 together with "Committed":true: a caller must read the line to tell this from an
  // update that did not happen.
  EXPECT_EQ(run({"--update", "--operation", "op1", "--reopen"}), 1);
  EXPECT_EQ(out_, "{\"OperationID\":\"op1\",\"State\":\"committed\",\"ReleaseID\":\"" + target_ +
                      "\",\"ErrorCode\":\"reopen_failed\",\"Committed\":true,\"RolledBack\":false}"
                      "\n");

  // Without the owner there is no update: nothing printed, nothing touched.
  SetUp();
  installed();
  stage("op1", 2);
  owner_error_ = kRefused;
  // The same owner failure gives an install rejection 32 and a line, but an update a plain 1.
  EXPECT_EQ(run({"--update", "--operation", "op1", "--reopen"}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(machine_->Calls().empty());
}

// Everything a run does ends at its limit: a health check that never answers is given up and the
// update rolled back (the rollback has a limit of its own).
TEST_F(RunTest, TheRunsLimitEndsAWaitInsideTheTransaction) {
  installed();
  stage("op1", 2);
  base::FakeClock clock;
  env_.clock = &clock;
  base::Event waiting;
  // Runs on the thread of the update. Setting the event tells the test that the run's limit is
  // already counting, and the wait then ends only with the context.
  machine_->ScriptCall("Health", [&](const base::Context& ctx) {
    waiting.Set();
    ctx.Wait();
    return ctx.Err();
  });
  int code = -1;
  // Atomic because the test reads it while the thread is still running; code and out_ are plain
  // and may be read only after the join.
  std::atomic<bool> returned = false;
  std::thread t([&] {
    code = run({"--update", "--operation", "op1"});
    returned = true;
  });
  base::Context background;
  // Advancing the clock before the run has set its deadline would push the deadline later too, and
  // the steps below would no longer reach it.
  ASSERT_FALSE(waiting.Wait(background));
  // At 299 of the 300 seconds the run must still be waiting; the last second below ends it.
  clock.Advance(kRunLimit - 1s);
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(code, 1);
  // The rollback succeeds although the run's context has expired, which shows that it does not
  // depend on that context.
  EXPECT_NE(out_.find("\"State\":\"rolled_back\""), std::string::npos) << out_;
  EXPECT_NE(out_.find("\"ErrorCode\":\"transition_checking_"), std::string::npos) << out_;
}

}  // namespace
}  // namespace quilo::program
