/*
 * These tests run a real service manager on temporary folders, drive it through its client
 * interface and check what its services did. A small test program plays the service and appends
 * what happens to it to a record file, which the tests read beside the status the daemon reports.
 * Daemon timers run on a fake clock that the tests step by hand, while processes and sockets run
 * in real time, so the tests poll for those. The last tests need no shared setup and cover startup
 * refusals, access by other users and a program run without a manager.
 */
#include "platform/scm/daemon.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/files.h"
#include "platform/scm/client.h"
#include "platform/scm/database.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::scm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A file that is not there yet reads as an empty string, so a poll that looks for text in it just
// tries again.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own folder, clock, daemon and client connection. A test may stop and start
// the daemon again in its middle, and the folder with its database and record file stays.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { startDaemon(); }
  void TearDown() override { stopDaemon(); }

  // Uses the same data and run folders at each call, so a start after stopDaemon finds the
  // registrations saved before.
  void startDaemon() {
    auto d = Daemon::Start({.data_folder = dir_.path() + "/data",
                            .run_folder = dir_.path() + "/run",
                            .clock = &clock_});
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    daemon_ = std::move(*d);
    auto m = Manager::Connect(dir_.path() + "/run");
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    manager_.emplace(std::move(*m));
  }

  // Drops the client before the daemon. The check for a null daemon lets TearDown call this after
  // a failed start or after a test that has already stopped it.
  void stopDaemon() {
    manager_.reset();
    if (daemon_) {
      // The limit runs on the real clock: nobody advances the fake one here, so a limit on it
      // would not run out.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 10s);
      EXPECT_FALSE(daemon_->Shutdown(ctx));
      cancel();
      daemon_.reset();
    }
  }

  std::string recordPath() const { return dir_.path() + "/record.txt"; }

  // The name goes on the command line as the one the program connects under, which a test can make
  // differ from the registered one. extra is appended as it is, so it must begin with a space, as
  // in " --stop-code 7".
  ServiceConfig config(const std::string& name, const std::string& extra = "") const {
    return ServiceConfig{.binary_path_name = "\"" + std::string(QUILO_SCM_TEST_SERVICE) + "\" " +
                                             name + " --record " + recordPath() + extra};
  }

  Service create(const std::string& name, const std::string& extra = "") {
    auto s = manager_->Create(ctx_, name, config(name, extra));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::move(*s);
  }

  // A failed query fails the test but still returns a default status, so a poll built on this can
  // carry on.
  ServiceStatus status(const Service& s) {
    auto st = s.QueryStatus(ctx_);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return st.value_or(ServiceStatus{});
  }

  // Waits for the running state and returns the program's id.
  uint32_t waitRunning(const Service& s) {
    // Kept outside the lambda so that the failure message shows the last state seen, and the
    // returned id comes from the same snapshot that said running.
    ServiceStatus st;
    EXPECT_TRUE(testos::Eventually([&] {
      st = status(s);
      return st.current_state == kRunning;
    })) << "state "
        << st.current_state;
    return st.process_id;
  }

  // Returns the very snapshot that showed stopped, so callers can check its exit codes and process
  // id together.
  ServiceStatus waitStopped(const Service& s) {
    ServiceStatus st;
    EXPECT_TRUE(testos::Eventually([&] {
      st = status(s);
      return st.current_state == kStopped;
    }));
    return st;
  }

  // Members are destroyed in reverse order: the client and the daemon go before the clock the
  // daemon points to, and the folder goes last.
  tempdir::TempDir dir_{"quilo-scm-"};
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Daemon> daemon_;
  std::optional<Manager> manager_;
};

TEST_F(DaemonTest, StartsReportsAndStopsAService) {
  Service s = create("TestSvc");
  EXPECT_EQ(status(s).current_state, kStopped);
  ASSERT_FALSE(s.Start(ctx_));
  const uint32_t pid = waitRunning(s);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(status(s).controls_accepted, kAcceptStop | kAcceptShutdown);
  // The record is written by another process, hence the poll. The id in it must be the one the
  // daemon reported.
  EXPECT_TRUE(testos::Eventually([&] {
    return readAll(recordPath()).find("running " + std::to_string(pid)) != std::string::npos;
  }));

  auto st = s.Control(ctx_, kControlInterrogate);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->current_state, kRunning);
  EXPECT_TRUE(testos::Eventually(
      [&] { return readAll(recordPath()).find("control 4") != std::string::npos; }));

  ASSERT_TRUE(s.Control(ctx_, kControlStop).has_value());
  // Read once, without a poll: the program's last lines must already be in the file when the
  // daemon shows stopped.
  const ServiceStatus stopped = waitStopped(s);
  EXPECT_EQ(stopped.process_id, 0u);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_THAT(readAll(recordPath()), HasSubstr("control 1\nstopped\n"));
  // The program has gone.
  EXPECT_TRUE(testos::Eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
}

TEST_F(DaemonTest, ReportsServiceSpecificExitCodes) {
  Service s = create("Coded", " --stop-code 7");
  ASSERT_FALSE(s.Start(ctx_));
  waitRunning(s);
  ASSERT_TRUE(s.Control(ctx_, kControlStop).has_value());
  const ServiceStatus st = waitStopped(s);
  // The general code only says that the service gave its own code; the 7 from the command line
  // arrives in the second field.
  EXPECT_EQ(st.win32_exit_code, kErrorServiceSpecific);
  EXPECT_EQ(st.service_exit_code, 7u);

  // This program gives up while starting, so the test waits straight for stopped and does not look
  // for running.
  Service f = create("FailsAtStart", " --fail-start");
  ASSERT_FALSE(f.Start(ctx_));
  const ServiceStatus fs = waitStopped(f);
  EXPECT_EQ(fs.win32_exit_code, kErrorServiceSpecific);
  EXPECT_EQ(fs.service_exit_code, 1u);
}

TEST_F(DaemonTest, RestartsByTheFailureActionsAfterAKill) {
  Service s = create("Restarts");
  // Each failure takes the next entry, so the waits are 2, 5 and 10 seconds, and a fourth failure
  // waits 10 again.
  const FailureActions actions{
      .reset_period_s = 86400,
      .actions = {{kActionRestart, 2000}, {kActionRestart, 5000}, {kActionRestart, 10000}}};
  ASSERT_FALSE(s.SetFailureActions(ctx_, actions));
  EXPECT_EQ(*s.QueryFailureActions(ctx_), actions);
  ASSERT_FALSE(s.Start(ctx_));
  uint32_t pid = waitRunning(s);

  // The fourth failure takes the last action again.
  for (auto delay : {2000ms, 5000ms, 10000ms, 10000ms}) {
    // SIGKILL leaves the program no chance to report, so the daemon has to notice the end itself
    // and supply the exit code.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const ServiceStatus crashed = waitStopped(s);
    EXPECT_EQ(crashed.win32_exit_code, kErrorProcessAborted);
    EXPECT_EQ(crashed.process_id, 0u);

    // Checks both sides of the limit: for the first delay the service is still stopped after 1999
    // ms and restarts once the 2000th has passed.
    clock_.Advance(delay - 1ms);
    EXPECT_EQ(status(s).current_state, kStopped) << delay.count();
    clock_.Advance(1ms);
    const uint32_t next = waitRunning(s);
    EXPECT_NE(next, pid);
    pid = next;
  }

  // A day without failures starts the count again.
  clock_.Advance(86400s);
  // With the count reset, 2 seconds are enough again; had it gone on, this failure would wait 10.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  waitStopped(s);
  clock_.Advance(2000ms);
  waitRunning(s);
}

TEST_F(DaemonTest, CleanStopsWithAnErrorRestartOnlyWithTheNonCrashFlag) {
  Service s = create("Quits", " --stop-code 3");
  // One action with a delay of 1 second; non_crash_failures keeps its default for the first half
  // of the test.
  FailureActions actions{.reset_period_s = 0, .actions = {{kActionRestart, 1000}}};
  ASSERT_FALSE(s.SetFailureActions(ctx_, actions));

  // Stops with an error and waits until the program has ended. The failure action follows the
  // end, which comes a little after the report: the report arms the exit grace timer, and the
  // daemon stops it when it handles the end (arming the restart timer in its place, if any).
  auto stopAndWaitForTheEnd = [&] {
    // Taken before the stop, because a stopped service reports process id 0.
    const uint32_t pid = waitRunning(s);
    ASSERT_TRUE(s.Control(ctx_, kControlStop).has_value());
    EXPECT_EQ(waitStopped(s).service_exit_code, 3u);
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that has not
    // been waited for still counts as existing, so this also waits for it to be reaped.
    EXPECT_TRUE(testos::Eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  };

  ASSERT_FALSE(s.Start(ctx_));
  stopAndWaitForTheEnd();
  // No action: once the end is handled, no timer is left.
  EXPECT_TRUE(testos::Eventually([&] { return clock_.Waiters() == 0; }));
  // Five times the restart delay, so a restart wrongly armed would have come due.
  clock_.Advance(5s);
  EXPECT_EQ(status(s).current_state, kStopped);

  actions.non_crash_failures = true;
  ASSERT_FALSE(s.SetFailureActions(ctx_, actions));
  ASSERT_FALSE(s.Start(ctx_));
  stopAndWaitForTheEnd();
  // The restart timer replaces the grace timer when the end is handled, which the clock cannot
  // tell apart: step the clock by the restart delay until the restart has begun.
  EXPECT_TRUE(testos::Eventually([&] {
    clock_.Advance(1s);
    // Any state but stopped will do, since a restart passes through start pending before it runs.
    return status(s).current_state != kStopped;
  }));
  waitRunning(s);
}

TEST_F(DaemonTest, RefusesWhatTheStateDoesNotAllow) {
  Service s = create("Strict", " --no-stop");
  // Names are compared without regard to letter case: STRICT collides with Strict, and opening
  // strict finds it.
  EXPECT_EQ(manager_->Create(ctx_, "STRICT", config("STRICT")).error(), ErrServiceExists);
  EXPECT_EQ(manager_->Open(ctx_, "Missing").error(), ErrServiceDoesNotExist);
  EXPECT_TRUE(manager_->Open(ctx_, "strict").has_value());
  // The same control gets another error once the service runs: here there is no program to take
  // it, later the program does not accept it.
  EXPECT_EQ(s.Control(ctx_, kControlStop).error(), ErrServiceNotActive);
  EXPECT_EQ(manager_->Create(ctx_, "Other", ServiceConfig{.binary_path_name = "prog"}).error(),
            ErrInvalidParameter);

  ASSERT_FALSE(s.Start(ctx_));
  waitRunning(s);
  EXPECT_EQ(s.Start(ctx_), ErrServiceAlreadyRunning);
  EXPECT_EQ(s.Control(ctx_, kControlStop).error(), ErrInvalidServiceControl);
  EXPECT_EQ(s.Control(ctx_, 2).error(), ErrInvalidParameter);
  // Clients may not send Shutdown themselves; services get it when the daemon shuts down.
  EXPECT_EQ(s.Control(ctx_, kControlShutdown).error(), ErrInvalidParameter);

  // Deleted while running: marked, then gone with its program.
  ASSERT_FALSE(s.Delete(ctx_));
  EXPECT_EQ(s.ChangeConfig(ctx_, config("Strict")), ErrServiceMarkedForDelete);
  EXPECT_EQ(manager_->Create(ctx_, "Strict", config("Strict")).error(), ErrServiceMarkedForDelete);
  // A marked service still answers status queries. It refuses Stop, so the test ends it by killing
  // this process.
  const uint32_t pid = status(s).process_id;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_TRUE(
      testos::Eventually([&] { return s.QueryStatus(ctx_).error() == ErrServiceDoesNotExist; }));

  ServiceConfig disabled = config("Off");
  disabled.start_type = kDisabled;
  auto off = manager_->Create(ctx_, "Off", disabled);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->Start(ctx_), ErrServiceDisabled);

  // Dep itself may start, but it needs Off, which is disabled. The caller sees the dependency
  // error, not the one Off would give.
  ServiceConfig dependent = config("Dep");
  dependent.dependencies = {"Off"};
  auto dep = manager_->Create(ctx_, "Dep", dependent);
  ASSERT_TRUE(dep.has_value());
  EXPECT_EQ(dep->Start(ctx_), ErrServiceDependencyFail);

  // Creation accepts a path with no file behind it; the error comes at the start.
  auto missing = manager_->Create(ctx_, "NoProgram",
                                  ServiceConfig{.binary_path_name = dir_.path() + "/absent.exe"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Start(ctx_), ErrFileNotFound);
}

// The service is registered as Named, but its program connects as SomethingElse and is refused.
// The test leaves the fake clock alone, so Start has to fail without fake time passing.
TEST_F(DaemonTest, AProgramThatNamesAnotherServiceNeverRuns) {
  auto s = manager_->Create(ctx_, "Named", config("SomethingElse"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Start(ctx_), ErrServiceRequestTimeout);
  EXPECT_EQ(status(*s).current_state, kStopped);
  EXPECT_THAT(readAll(recordPath()), HasSubstr("connect failed"));
}

TEST_F(DaemonTest, KeepsRegistrationsAndStartsAutoServicesAtBoot) {
  ServiceConfig auto_config = config("Booted");
  auto_config.start_type = kAutoStart;
  auto_config.display_name = "Booted service";
  auto_config.service_start_name = "";  // stored as LocalSystem
  auto booted = manager_->Create(ctx_, "Booted", auto_config);
  ASSERT_TRUE(booted.has_value());
  create("Manual");
  const FailureActions actions{.reset_period_s = 60, .command = "x", .actions = {{kActionNone, 0}}};
  ASSERT_FALSE(booted->SetFailureActions(ctx_, actions));

  // The second daemon reads everything back from the data folder. Services are opened anew because
  // the old handles came from the closed connection.
  stopDaemon();
  startDaemon();
  auto b = manager_->Open(ctx_, "Booted");
  ASSERT_TRUE(b.has_value());
  auto stored = b->QueryConfig(ctx_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->service_start_name, "LocalSystem");
  EXPECT_EQ(stored->display_name, "Booted service");
  EXPECT_EQ(*b->QueryFailureActions(ctx_), actions);
  waitRunning(*b);
  auto m = manager_->Open(ctx_, "Manual");
  ASSERT_TRUE(m.has_value());
  // Manual was created without a start type, so the boot leaves it alone.
  EXPECT_EQ(status(*m).current_state, kStopped);

  // Shutting the manager down stops the service through its Shutdown control.
  stopDaemon();
  EXPECT_THAT(readAll(recordPath()), HasSubstr("control 5\nstopped\n"));
}

TEST(DaemonStartTest, RefusesAMalformedDatabaseAndASecondManager) {
  tempdir::TempDir dir{"quilo-scm-"};
  const std::string data = dir.path() + "/data";
  ASSERT_TRUE(base::MakeFolders(data + "/scm", 0700).has_value());
  // Version and services are fine; the unknown key x alone makes the file malformed.
  ASSERT_FALSE(base::AtomicWrite(DatabasePath(data), R"({"version":1,"services":[],"x":1})"));
  auto bad = Daemon::Start({.data_folder = data, .run_folder = dir.path() + "/run"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrBadDatabase));
  // The refused file must still hold its old content, so the failed start has not replaced it.
  EXPECT_THAT(*base::ReadFileCapped(DatabasePath(data), 4096), HasSubstr("\"x\":1"));

  ASSERT_FALSE(base::AtomicWrite(DatabasePath(data), R"({"version":1,"services":[]})"));
  auto first = Daemon::Start({.data_folder = data, .run_folder = dir.path() + "/run"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Same folders as the first daemon, which is still running.
  auto second = Daemon::Start({.data_folder = data, .run_folder = dir.path() + "/run"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrManagerRunning);
  // The first one still serves.
  EXPECT_TRUE(Manager::Connect(dir.path() + "/run").has_value());
}

// quilo-sc with these arguments as uid 65534 (nobody); its exit status. The child only switches
// its ids and runs the program: this test process has other threads.
int runAsNobody(std::vector<std::string> args) {
  // Built before the fork, because a child forked from a process with several threads must not
  // allocate memory. The pointers lead into args, which lives until the function returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups go first and the user id last: once the user id is given up, the process may no
    // longer change its groups. A failed switch exits with 126 and a failed exec with 127, and the
    // callers expect neither.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A child that was ended by a signal has no exit status and gives -1, like a failed fork.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Any user may ask which program runs a service, as the desktop app asks before it trusts the
// service's pipe; only the manager's own user may change anything.
TEST(DaemonAccessTest, OtherUsersMayOnlyOpenAndQueryStatus) {
  // Mode 0755 lets the other user pass through the folder to the manager's socket.
  tempdir::TempDir dir{"quilo-scm-", 0755};
  base::FakeClock clock;
  const std::string run = dir.path() + "/run";
  auto d = Daemon::Start({.data_folder = dir.path() + "/data", .run_folder = run, .clock = &clock});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  base::Context ctx;
  auto root = Manager::Connect(run);
  ASSERT_TRUE(root.has_value());
  // The program is not started in this test; the service only has to be registered.
  ASSERT_TRUE(root->Create(ctx, "Svc", ServiceConfig{.binary_path_name = "/bin/true"}));

  const std::string sc = QUILO_SCMCTL;
  EXPECT_EQ(runAsNobody({sc, "--run", run, "query", "Svc"}), 0);
  EXPECT_EQ(runAsNobody({sc, "--run", run, "start", "Svc"}), 1);
  EXPECT_EQ(runAsNobody({sc, "--run", run, "failure", "Svc"}), 1);
  // Nothing changed for it.
  auto svc = root->Open(ctx, "Svc");
  ASSERT_TRUE(svc.has_value());
  auto status = svc->QueryStatus(ctx);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->current_state, kStopped);
  auto [sctx, cancel] = base::WithTimeout(ctx, base::RealClock(), 10s);
  EXPECT_FALSE((*d)->Shutdown(sctx));
  cancel();
}

// The child is forked by the test, so it has no channel from a manager and must exit with 1; 127
// would mean that it could not be run at all.
TEST(DispatcherTest, AProgramNotStartedByTheManagerSaysSo) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(QUILO_SCM_TEST_SERVICE, QUILO_SCM_TEST_SERVICE, "Any", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace quilo::scm
