#include "maintenance/registration/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/windowsinstall/failure_codes.h"
#include "core/windowsinstall/system.h"
#include "core/windowsinstall/testing/fixture.h"
#include "maintenance/health/testing/standin_release.h"
#include "platform/process/process.h"
#include "platform/scm/client.h"
#include "platform/scm/daemon.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::registration {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using namespace std::chrono_literals;

// The installation record and the registered command line both carry this SID, so config_
// describes the owner that the layout records.
constexpr std::string_view kOwner = "S-1-5-21-1111-2222-3333-1000";

// A file that does not exist yet reads as an empty string, which lets the polling lambdas call
// this before the service has written its first entry.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts substrings, not whole lines. Callers put the newline into the text where a longer entry
// with the same beginning must not match, as in "op1 \n". The search resumes one character after
// each hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class MachineTest : public wi::testing::InstallFixtureTest {
 protected:
  // The daemon must be up before a machine connects through paths_.run, and the release must be
  // written before its folder gives service_exe_. config_ is only prepared here, not registered,
  // so a test begins without a service and calls Configure itself when it wants one.
  void SetUp() override {
    InstallFixtureTest::SetUp();
    // A short run folder: the pipe's socket path must fit a socket address.
    paths_ = paths::MachinePaths::UnderRoot(run_.path());
    paths_.run = run_.path() + "/r";
    auto d = scm::Daemon::Start({.data_folder = run_.path() + "/scmdata",
                                 .run_folder = paths_.run,
                                 .clock = &daemon_clock_,
                                 .start_auto_services = false});
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    daemon_ = std::move(*d);
    // The release and the installation record below are both built from 3, so they describe the
    // same release; id_ comes from this info too.
    const releaseinfo::Info info = health::testing::StandInInfo(3);
    id_ = wi::ReleaseIDOf(info, "amd64");
    auto folder = health::testing::WriteStandInRelease(layout(), info, QUILO_RELEASE_STANDIN);
    ASSERT_TRUE(folder.has_value()) << folder.error().Text();
    service_exe_ = *folder + "/quilo-service.exe";
    // The installation record names the owner a fresh machine finds.
    ASSERT_FALSE(wi::WriteInstallation(layout(), fx_->InstallationFor(3, kOwner)));
    conf();
    config_ = transactions::ServiceTemplate();
    config_.binary_path_name = wi::ServiceCommandLine(layout(), id_, kOwner);
    // Tests compare the whole configuration read back with config_, so crash restart has to be set
    // here for that comparison to cover it.
    config_.restart_on_crash = true;
  }
  // GoogleTest calls this even when SetUp stopped at a fatal failure, so daemon_ may still be
  // null. The limit runs on the real clock because a fake one would never reach its deadline by
  // itself.
  void TearDown() override {
    if (daemon_) {
      auto [ctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), 30s);
      EXPECT_FALSE(daemon_->Shutdown(ctx));
      cancel();
    }
  }

  // The stand-in service's settings.
  void conf(const std::string& extra = "") {
    // Opening the stream truncates the file, so a call replaces the extra settings of the one
    // before, while the run and record lines are written again each time. The lines in extra bring
    // their own newlines. Tests call this before they start the service.
    std::ofstream(service_exe_ + ".conf") << "run=" << paths_.run << "\nrecord=" << record() << "\n"
                                          << extra;
  }
  std::string record() const { return run_.path() + "/record.txt"; }

  // Each call builds a separate object over the same layout and run folder. A second one shows
  // what a later transaction can learn from the running service alone, such as its epoch.
  ScmMachine machine(base::Clock* clock = nullptr) {
    return ScmMachine(layout(), {.paths = paths_, .clock = clock});
  }

  // Connects and opens the service anew on each call, so the tests look at it, and control it,
  // independently of the machine under test. The service must already be registered.
  scm::Service service() {
    auto m = scm::Manager::Connect(paths_.run);
    EXPECT_TRUE(m.has_value());
    auto s = m->Open(ctx_, kServiceName);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::move(*s);
  }
  // Asks the daemon afresh each time, so it can be polled. A query that fails is recorded as a
  // test failure and gives a default status.
  scm::ServiceStatus status() {
    auto st = service().QueryStatus(ctx_);
    EXPECT_TRUE(st.has_value());
    return st.value_or(scm::ServiceStatus{});
  }
  // Registered and started for operation "op1".
  void started(ScmMachine& m) {
    // Returns void because the ASSERT macros leave with a bare return, which ends this helper and
    // not the test that called it. The record is added to the failure message since it shows how
    // far the service got.
    ASSERT_FALSE(m.Configure(config_));
    const base::Error err = m.StartMaintenance(ctx_, "op1");
    ASSERT_FALSE(err) << err.Text() << "\n" << readAll(record());
    ASSERT_EQ(status().current_state, scm::kRunning);
  }

  // Members are destroyed from the last declared to the first, so daemon_ goes before the clock it
  // points to and before the folder that holds its data and its socket. Keep run_ first and
  // daemon_ after daemon_clock_.
  tempdir::TempDir run_{"q", 0755};
  paths::MachinePaths paths_;
  // Given to the daemon alone and never advanced here. The clocks that tests do advance are
  // separate ones passed to ScmMachine.
  base::FakeClock daemon_clock_;
  std::unique_ptr<scm::Daemon> daemon_;
  std::string id_;
  std::string service_exe_;
  wi::SCMConfig config_;
  base::Context ctx_;
};

// A missing service is a normal state: reading it succeeds with a default SCMConfig, and
// reserving, stopping and deleting succeed because nothing is left for them to do. Only a start
// needs a registration to act on.
TEST_F(MachineTest, WithoutAServiceOnlyStartingFails) {
  ScmMachine m = machine();
  auto config = m.ReadConfig();
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(*config, wi::SCMConfig{});
  EXPECT_FALSE(m.Reserve(ctx_, "op1", id_));
  EXPECT_FALSE(m.StopAndJoin(ctx_));
  EXPECT_FALSE(m.Delete());
  EXPECT_EQ(m.StartMaintenance(ctx_, "op1"), scm::ErrServiceDoesNotExist);
}

// Takes one registration through its whole life, and the steps depend on each other: Health and
// Finish use the epoch learned by StartMaintenance, and the second machine must find the service
// still running. A count of 1 in the record shows that a request was sent once, and with which
// epoch, operation and release.
TEST_F(MachineTest, RegistersStartsReservesChecksStopsAndDeletes) {
  ScmMachine m = machine();
  ASSERT_FALSE(m.Configure(config_));
  auto read = m.ReadConfig();
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, config_);

  const base::Error start = m.StartMaintenance(ctx_, "op1");
  ASSERT_FALSE(start) << start.Text() << "\n" << readAll(record());
  const std::string epoch = m.Epoch();
  // Before the service has answered, the machine does not know its epoch and sends kZeroEpoch;
  // after the start, Epoch() holds the service's own value of 32 characters.
  EXPECT_EQ(epoch.size(), 32u);
  EXPECT_NE(epoch, kZeroEpoch);
  const std::string zero(kZeroEpoch);
  // A request is recorded as command, epoch, operation and release. The space before the newline
  // is the empty release field, since the recover sent by a start names no release.
  EXPECT_EQ(count(readAll(record()), "request recover " + zero + " op1 \n"), 1u);

  // The whole health check against the running service of the release.
  base::Error health = m.Health(ctx_, id_);
  ASSERT_FALSE(health) << health.Text();
  // Health is given no operation, yet its begin_maintenance carries op1: the machine keeps the one
  // that StartMaintenance was called with.
  EXPECT_EQ(count(readAll(record()), "request begin_maintenance " + epoch + " op1 " + id_), 1u);
  ASSERT_FALSE(m.Finish(ctx_, "op1"));
  EXPECT_EQ(count(readAll(record()), "request finish_maintenance " + epoch + " op1 \n"), 1u);

  // The next transaction reserves the running service: "recover", then "begin_maintenance".
  ScmMachine next = machine();
  // The new object starts without an epoch, so its recover carries zeros, and its
  // begin_maintenance repeats the epoch it got back. Unlike the recover of a start, this one names
  // the release.
  ASSERT_FALSE(next.Reserve(ctx_, "op2", id_));
  EXPECT_EQ(next.Epoch(), epoch);
  const std::string log = readAll(record());
  const size_t recover = log.find("request recover " + zero + " op2 " + id_);
  const size_t begin = log.find("request begin_maintenance " + epoch + " op2 " + id_);
  ASSERT_NE(recover, std::string::npos) << log;
  ASSERT_NE(begin, std::string::npos) << log;
  EXPECT_LT(recover, begin);

  // The stop is proven by the exit of the very process.
  const uint32_t pid = status().process_id;
  // The process is opened while the service still runs, because a stopped service no longer leads
  // to it and the number could by then belong to another process.
  ASSERT_NE(pid, 0u);
  auto held = process::Process::Open(pid);
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(next.StopAndJoin(ctx_));
  EXPECT_FALSE(held->Alive());
  EXPECT_EQ(status().current_state, scm::kStopped);
  EXPECT_EQ(count(readAll(record()), "control 1\n"), 1u);

  // Crash restart stays suspended until the service is configured again.
  read = next.ReadConfig();
  ASSERT_TRUE(read.has_value());
  // StopAndJoin leaves the registration disabled and without crash restart, so the manager cannot
  // bring the old program back while files are being switched. Configure puts both settings back.
  EXPECT_EQ(read->start_type, scm::kDisabled);
  EXPECT_FALSE(read->restart_on_crash);
  ASSERT_FALSE(next.Configure(config_));
  EXPECT_EQ(*next.ReadConfig(), config_);

  ASSERT_FALSE(next.Delete());
  EXPECT_FALSE(next.ReadConfig()->exists);
}

TEST_F(MachineTest, AServiceStoppingGetsNoSecondStop) {
  conf("linger=1\n");
  ScmMachine m = machine();
  started(m);
  ASSERT_TRUE(service().Control(ctx_, scm::kControlStop).has_value());
  ASSERT_TRUE(testos::Eventually(
      [&] { return readAll(record()).find("stop pending") != std::string::npos; }));
  ASSERT_EQ(status().current_state, scm::kStopPending);

  base::FakeClock clock;
  ScmMachine stopper = machine(&clock);
  auto stopped = std::async(std::launch::async, [&] { return stopper.StopAndJoin(ctx_); });
  // It has looked at the service and waits for its next poll.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 60s));
  // The stopper has polled once by now, so a second control would already be in the record.
  EXPECT_EQ(count(readAll(record()), "control 1\n"), 1u);
  std::ofstream(record() + ".go") << "go";
  // The service stops in real time. Waiting for that first means the polls made below find it
  // stopped.
  ASSERT_TRUE(testos::Eventually([&] { return status().current_state == scm::kStopped; }));
  while (stopped.wait_for(0ms) != std::future_status::ready) {
    // The clock is moved only while the stopper waits on it; an advance made between two polls
    // would not shorten the next wait.
    if (clock.Waiters() > 0) {
      clock.Advance(kStatusPoll);
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(count(readAll(record()), "control 1\n"), 1u);
}

// With nopipe=1 the service reaches "running" but its pipe gives no answer. A running state must
// not end the start, nor may a few failed polls; cancelling the context does.
TEST_F(MachineTest, StartMaintenanceKeepsAskingUntilTheContextEnds) {
  conf("nopipe=1\n");
  base::FakeClock clock;
  ScmMachine m = machine(&clock);
  ASSERT_FALSE(m.Configure(config_));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto started = std::async(std::launch::async, [&] { return m.StartMaintenance(ctx, "op1"); });
  // The service runs on its own time; then two polls of it, running, while its pipe does not
  // answer.
  ASSERT_TRUE(testos::Eventually([&] { return status().current_state == scm::kRunning; }));
  for (int i = 0; i < 2; ++i) {
    // Time moves only once the call is inside its wait, so each round is one complete poll. The
    // wait after the loop shows that the call went back to sleep after the second poll instead of
    // giving up.
    ASSERT_TRUE(clock.BlockUntilWaiters(1, 60s));
    clock.Advance(kStatusPoll);
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 60s));
  EXPECT_EQ(status().current_state, scm::kRunning);
  cancel();
  EXPECT_EQ(started.get(), base::ErrCanceled);
  // The epoch comes from the service's answer, and there was none, so a start that was cancelled
  // leaves it empty.
  EXPECT_TRUE(m.Epoch().empty());
}

// With stop_code=5 the service obeys the stop control but reports exit code 5. Being stopped is
// not enough for Reserve and StopAndJoin: both also look at the exit code and ask for recovery
// when it is not zero.
TEST_F(MachineTest, AStopWithAnExitCodeRefusesReserveAndStop) {
  conf("stop_code=5\n");
  ScmMachine m = machine();
  started(m);
  ASSERT_TRUE(service().Control(ctx_, scm::kControlStop).has_value());
  ASSERT_TRUE(testos::Eventually([&] { return status().current_state == scm::kStopped; }));
  EXPECT_EQ(status().service_exit_code, 5u);
  // A fresh machine has only the manager's status to go by, so the refusal does not depend on what
  // the first one remembers.
  ScmMachine next = machine();
  EXPECT_EQ(next.Reserve(ctx_, "op2", id_), wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(next.StopAndJoin(ctx_), wi::ErrInstallationRecoveryRequired);
}

// Runs call while it waits on clock, one status poll after another, until it returns.
template <typename T>
T polled(base::FakeClock& clock, std::future<T>& call) {
  // The zero wait only asks whether a result is there. The future must come from
  // std::launch::async, since a deferred one never reports ready and the loop would not end. get()
  // empties the future, so a call can be run through here once.
  while (call.wait_for(0ms) != std::future_status::ready) {
    if (clock.Waiters() > 0) {
      clock.Advance(kStatusPoll);
    } else {
      std::this_thread::yield();
    }
  }
  return call.get();
}

// A release whose service fails its own start checks: the start ends as soon as the service has
// stopped, and only the rollback's stop takes that failed stop as stopped.
TEST_F(MachineTest, AServiceWhoseStartFailsEndsTheStartAndOnlyTheRollbacksStopAcceptsIt) {
  conf("start_code=7\n");
  base::FakeClock clock;
  ScmMachine m = machine(&clock);
  ASSERT_FALSE(m.Configure(config_));
  // A start that waited for a limit would end with this context's deadline instead.
  auto [ctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), 120s);
  auto started = std::async(std::launch::async, [&] { return m.StartMaintenance(ctx, "op1"); });
  EXPECT_EQ(polled(clock, started), wi::ErrInstallationRecoveryRequired);
  cancel();
  EXPECT_EQ(status().current_state, scm::kStopped);
  EXPECT_EQ(status().service_exit_code, 7u);
  EXPECT_NE(readAll(record()).find("start failed"), std::string::npos);

  // Same service, same status, two answers: exit code 7 makes the ordinary stop refuse, while the
  // stop meant for a rollback accepts it and so lets the registration be deleted.
  EXPECT_EQ(m.StopAndJoin(ctx_), wi::ErrInstallationRecoveryRequired);
  EXPECT_FALSE(m.StopAndJoinAfterFailure(ctx_));
  EXPECT_FALSE(m.Delete());
  // The manager removes a registration marked for deletion once the service's program has
  // ended, which may be a moment after it reported "stopped".
  EXPECT_TRUE(testos::Eventually([&] {
    // A read that fails while the removal is under way counts as "not yet" and is tried again.
    base::Result<wi::SCMConfig> config = m.ReadConfig();
    return config && !config->exists;
  }));
}

// A service caught while it starts (a crash restart, say) cannot take the stop control yet: it is
// asked again until it can, and then once.
TEST_F(MachineTest, AStartingServiceIsAskedToStopOnceItCanBe) {
  conf("starting=1\n");
  ScmMachine m = machine();
  ASSERT_FALSE(m.Configure(config_));
  // Started through the manager, because StartMaintenance would go on waiting for a service that
  // is not ready.
  ASSERT_FALSE(service().Start(ctx_));
  ASSERT_TRUE(
      testos::Eventually([&] { return readAll(record()).find("starting") != std::string::npos; }));
  ASSERT_EQ(status().current_state, scm::kStartPending);

  // Both kinds of stop must wait in the same way, so the scene is played twice on one
  // registration.
  for (const bool after_failure : {false, true}) {
    SCOPED_TRACE(after_failure);
    if (after_failure) {
      // The .go file of the first round would release the second start at once. The registration
      // has to be configured again because the first stop left it disabled.
      ASSERT_TRUE(fs::remove(record() + ".go"));
      ASSERT_FALSE(m.Configure(config_));
      ASSERT_FALSE(service().Start(ctx_));
      // The record keeps the entries of the first round, so the second start is recognised by the
      // second "starting" line.
      ASSERT_TRUE(testos::Eventually([&] { return count(readAll(record()), "starting\n") == 2u; }));
    }
    base::FakeClock clock;
    ScmMachine stopper = machine(&clock);
    auto stopped = std::async(std::launch::async, [&] {
      return after_failure ? stopper.StopAndJoinAfterFailure(ctx_) : stopper.StopAndJoin(ctx_);
    });
    // It has been refused the control once and waits for its next poll.
    ASSERT_TRUE(clock.BlockUntilWaiters(1, 60s));
    EXPECT_EQ(status().current_state, scm::kStartPending);
    std::ofstream(record() + ".go") << "go";
    EXPECT_FALSE(polled(clock, stopped));
    EXPECT_EQ(status().current_state, scm::kStopped);
    // The record grows over both rounds: one control after the first, two after the second. The
    // refused attempts never reached the service and leave no entry.
    EXPECT_EQ(count(readAll(record()), "control 1\n"), after_failure ? 2u : 1u);
  }
}

TEST_F(MachineTest, AForeignCrashRestartSettingBlocksTheStop) {
  ScmMachine m = machine();
  started(m);
  // Replaces the failure actions that Configure set with a restart after 2000 ms. The machine does
  // not recognise this setting as its own, so the stop is refused before any control is sent and
  // the service keeps running; ReadConfig reports the same error instead of a configuration.
  ASSERT_FALSE(service().SetFailureActions(
      ctx_, {.reset_period_s = 86400, .actions = {{scm::kActionRestart, 2000}}}));
  EXPECT_EQ(m.StopAndJoin(ctx_), wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(status().current_state, scm::kRunning);
  EXPECT_EQ(m.ReadConfig().error(), wi::ErrInstallationRecoveryRequired);
}

TEST_F(MachineTest, ABusyAnswerIsInstallationBusyAtTheResponseStep) {
  // Only begin_maintenance is answered with busy. The start still succeeds, so the refusal first
  // shows in Reserve.
  conf("begin=busy\n");
  ScmMachine m = machine();
  started(m);
  ScmMachine next = machine();
  const base::Error err = next.Reserve(ctx_, "op2", id_);
  EXPECT_TRUE(base::Is(err, transactions::ErrInstallationBusy)) << err.Text();
  // One error serves two kinds of caller: Is finds the plain "busy" condition, while As gives the
  // details of the exchange. The failure code joins command and reply: begin_maintenance and busy
  // become "begin_maintenance_busy".
  const auto* failure = base::As<wi::ManagementFailure>(err);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->command(), management::Command::kBeginMaintenance);
  EXPECT_EQ(failure->step(), wi::ManagementStep::kResponse);
  EXPECT_EQ(failure->response_code(), management::ReplyCode::kBusy);
  EXPECT_EQ(wi::MaintenanceFailureCode(err), "begin_maintenance_busy");
  // The health check's reservation fails the same way, at its "management" step.
  const base::Error health = m.Health(ctx_, id_);
  const auto* step = base::As<wi::HealthFailure>(health);
  ASSERT_NE(step, nullptr) << health.Text();
  EXPECT_EQ(step->step(), "management");
}

TEST_F(MachineTest, ConfigureAcceptsOnlyTheSystemsOwnRegistration) {
  const std::string exe = wi::CleanPath(layout().releases + "/" + id_ + "/quilo-service.exe");
  const std::string quoted = "\"" + exe + "\"";
  struct Case {
    std::string name;
    std::function<void(wi::SCMConfig&)> change;
  };
  // Each case changes one thing in a configuration that is otherwise accepted, so a refusal can
  // only come from that change. Add new cases in the same way.
  const std::vector<Case> refused = {
      {"another account", [](wi::SCMConfig& c) { c.service_start_name = "LocalService"; }},
      {"an executable outside Releases",
       [&](wi::SCMConfig& c) {
         c.binary_path_name =
             "\"" + layout().root + "/quilo-service.exe\" --principal " + std::string(kOwner);
       }},
      {"the Releases folder itself",
       [&](wi::SCMConfig& c) {
         c.binary_path_name = "\"" + layout().releases + "\" --principal " + std::string(kOwner);
       }},
      {"another program name",
       [&](wi::SCMConfig& c) {
         c.binary_path_name = "\"" + layout().releases + "/" + id_ +
                              "/QuiloApp.exe\" --principal " + std::string(kOwner);
       }},
      {"a fourth part",
       [&](wi::SCMConfig& c) {
         c.binary_path_name = quoted + " --principal " + std::string(kOwner) + " x";
       }},
      {"--Principal",
       [&](wi::SCMConfig& c) {
         c.binary_path_name = quoted + " --Principal " + std::string(kOwner);
       }},
      {"a non-canonical SID",
       [&](wi::SCMConfig& c) {
         // One part of this SID is written 01 where the canonical form has 1.
         c.binary_path_name = quoted + " --principal S-1-5-21-01-2-3-1000";
       }},
      {"a path with dots",
       [&](wi::SCMConfig& c) {
         // Resolved, this path leads to the accepted executable; it is the spelling that is
         // refused.
         c.binary_path_name = "\"" + layout().releases + "/x/../" + id_ +
                              "/quilo-service.exe\" --principal " + std::string(kOwner);
       }},
      {"a load order group", [](wi::SCMConfig& c) { c.load_order_group = "Group"; }},
      {"a tag", [](wi::SCMConfig& c) { c.tag_id = 1; }},
      {"another service type", [](wi::SCMConfig& c) { c.service_type = 0x20; }},
      {"no service", [](wi::SCMConfig& c) { c.exists = false; }},
  };
  ScmMachine m = machine();
  for (const Case& c : refused) {
    // Works on a copy, so the changes of one case do not carry over into the next.
    wi::SCMConfig config = config_;
    c.change(config);
    EXPECT_EQ(m.Configure(config), wi::ErrInstallationLayout) << c.name;
    // The refusal has to come before the manager is touched: nothing may be registered afterwards.
    EXPECT_FALSE(m.ReadConfig()->exists) << c.name;
  }
  wi::SCMConfig lower = config_;
  // Account names are compared without regard to case, so this spelling passes where
  // "LocalService" did not.
  lower.service_start_name = "localsystem";
  EXPECT_FALSE(m.Configure(lower));
  EXPECT_TRUE(m.ReadConfig()->exists);
}

TEST_F(MachineTest, ConfigureClearsForeignSettingsOfAnExistingRegistration) {
  auto manager = scm::Manager::Connect(paths_.run);
  ASSERT_TRUE(manager.has_value());
  scm::ServiceConfig foreign{
      .service_type = scm::kServiceWin32OwnProcess,
      .start_type = scm::kDemandStart,
      .binary_path_name = "\"" + service_exe_ + "\" --principal " + std::string(kOwner),
      .load_order_group = "Foreign Group",
      .dependencies = {"ForeignService"},
      .display_name = "Something",
      .description = "else"};
  // Created through the manager directly, so Configure meets an existing registration and has to
  // change it. Fields that config_ leaves empty must be cleared, not merely left out of the
  // change.
  ASSERT_TRUE(manager->Create(ctx_, kServiceName, foreign).has_value());
  ScmMachine m = machine();
  ASSERT_FALSE(m.Configure(config_));
  auto read = m.ReadConfig();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->dependencies.empty());
  EXPECT_TRUE(read->load_order_group.empty());
  EXPECT_EQ(*read, config_);
  // And the service starts, which a dependency left behind would have refused.
  EXPECT_FALSE(m.StartMaintenance(ctx_, "op1"));
}

// The older registration runs the service from the root folder, which Configure otherwise refuses.
// It is accepted here with a migration journal in phase kRollingBack, and an inspection that finds
// the recorded files. The test withholds the inspection, then alters a file, then changes the
// phase, and each time the refusal returns.
TEST_F(MachineTest, TheEarlierInstallersServiceOnlyWhileAMigrationIsUndone) {
  wi::SCMConfig legacy = config_;
  legacy.restart_on_crash = false;
  legacy.binary_path_name =
      "\"" + layout().root + "/quilo-service.exe\" --principal " + std::string(kOwner);
  wi::LegacyProof proof{std::string(kOwner), "amd64", {}};
  for (const char* name : {"Quilo.exe", "quilo-service.exe", "libcronet.dll"}) {
    proof.files.push_back({name, 10, std::string(64, 'a')});
  }
  wi::Journal j;
  j.schema_version = 1;
  j.operation_id = "op1";
  j.kind = wi::JournalKind::kMigration;
  j.phase = wi::JournalPhase::kRollingBack;
  j.target_info = health::testing::StandInInfo(3);
  j.target_release_id = id_;
  j.target_owner_sid = std::string(kOwner);
  j.target_descriptor_sha256 = std::string(64, 'b');
  j.target_signature_sha256 = std::string(64, 'c');
  j.validated_at =
      base::FormatRFC3339(base::Time::FromSystemClock(std::chrono::system_clock::now()));
  j.previous_config = legacy;
  // Taken from the first entry of the proof, Quilo.exe, so the journal and the proof agree about
  // the launcher.
  j.previous_launcher_sha256 = proof.files[0].sha256;
  j.legacy = proof;
  ASSERT_FALSE(wi::WriteJournal(layout(), j));

  wi::LegacyProof seen = proof;
  // Captures seen by reference, so a change made to it after the machine was built shows in the
  // next Configure.
  auto inspect = [&](const wi::Layout&, const wi::SCMConfig&) {
    return base::Result<wi::LegacyProof>(seen);
  };
  // Without a fresh inspection there is no exception.
  EXPECT_EQ(machine().Configure(legacy), wi::ErrInstallationLayout);
  ScmMachine m(layout(), {.paths = paths_, .legacy_inspect = inspect});
  // Files that are no longer the recorded ones.
  seen.files[1].sha256 = std::string(64, 'd');
  EXPECT_EQ(m.Configure(legacy), wi::ErrInstallationLayout);
  EXPECT_FALSE(m.ReadConfig()->exists);
  seen = proof;
  ASSERT_FALSE(m.Configure(legacy));
  EXPECT_EQ(m.ReadConfig()->binary_path_name, legacy.binary_path_name);
  // Another phase of the migration.
  j.phase = wi::JournalPhase::kCopying;
  // The same machine accepted this configuration a moment ago, so Configure reads the journal
  // again on each call and does not keep an earlier answer.
  ASSERT_FALSE(wi::WriteJournal(layout(), j));
  EXPECT_EQ(m.Configure(legacy), wi::ErrInstallationLayout);
}

TEST_F(MachineTest, NativeManagerBuildsTheSystemsManager) {
  // A failing build_trust ends the construction, and its error reaches the caller unchanged.
  const base::Error no_policy = base::Error::New("no policy");
  auto refused = NativeManager(layout(), {.build_trust = [&] {
                                 return base::Result<update::TrustPolicy>(base::Fail(no_policy));
                               }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), no_policy);

  auto m = NativeManager(layout(), {.machine = {.paths = paths_}, .build_trust = [&] {
                                      return base::Result<update::TrustPolicy>(fx_->policy());
                                    }});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_NE(m->ops, nullptr);
  EXPECT_TRUE(m->probe);
  EXPECT_TRUE(m->sync_display_version);
  // The two hooks that stay empty are optional for a manager, unlike the probe and the display
  // version sync checked above.
  EXPECT_FALSE(m->lock_hook);
  EXPECT_FALSE(m->check_space);
  EXPECT_EQ(m->policy.public_key, fx_->policy().public_key);
  // The probe takes the folder of a release, not the path of its executable.
  auto probed = m->probe(ctx_, fs::path(service_exe_).parent_path().string());
  ASSERT_TRUE(probed.has_value()) << probed.error().Text();
  EXPECT_EQ(*probed, health::testing::StandInInfo(3));

  wi::Layout bad = layout();
  // A gate file in another place is enough to make the layout invalid.
  bad.gate = bad.data + "/other.lock";
  EXPECT_EQ(NativeManager(bad).error(), wi::ErrInstallationLayout);

  // The program's entry points run on that manager; one that cannot be built is its error alone.
  const NativeOptions options{.machine = {.paths = paths_}, .build_trust = [&] {
                                return base::Result<update::TrustPolicy>(fx_->policy());
                              }};
  // No journal was written in this test, so there is nothing to recover and the machine counts as
  // up to date.
  const transactions::Outcome recovered = Recover(ctx_, layout(), options);
  EXPECT_FALSE(recovered.error) << recovered.error.Text();
  EXPECT_EQ(recovered.result.state, "up_to_date");
  const transactions::Outcome unbuilt = Apply(ctx_, "op1", bad, update::StagedRelease{}, options);
  // The empty release is enough, because the layout is refused before the release matters. Even
  // "op1" is absent from the result, unlike a refusal made inside Manager::Apply, which names its
  // operation.
  EXPECT_EQ(unbuilt.error, wi::ErrInstallationLayout);
  EXPECT_EQ(unbuilt.result, transactions::Result{});
  EXPECT_EQ(Repair(ctx_, bad, update::StagedRelease{}, options).error, wi::ErrInstallationLayout);
}

}  // namespace
}  // namespace quilo::registration
