// The installed service end to end: laid out in the sandbox, started by the service manager (run
// in this process on a fake clock, so restart delays are shown without waiting for them), and
// driven over its pipes by processes of the test users.
#include "testing/sandbox/sandbox.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/json/json.h"
#include "core/management/server.h"
#include "core/update/trust.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/system.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/scm/daemon.h"
#include "testing/sandbox/testing/test_env.h"
#include "testing/testos/testos.h"

namespace quilo::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string field(const std::string& reply, std::string_view key) {
  base::Result<json::Value> doc = json::Parse(reply, management::kMaxFrame);
  const json::Value* v = doc ? doc->Find(key) : nullptr;
  return v && v->is_string() ? v->AsString() : std::string();
}

class InstalledServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    ASSERT_TRUE(SandboxUsers()) << "sandbox: " << SandboxSetupError();
    ASSERT_FALSE(ClearMachineFolders());
  }

  void TearDown() override {
    if (service_) {
      base::Result<scm::ServiceStatus> st = service_->QueryStatus(ctx_);
      if (st && st->current_state != scm::kStopped) StopService(ctx_, *service_, nullptr);
    }
    service_.reset();
    manager_.reset();
    if (daemon_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 30s);
      EXPECT_FALSE(daemon_->Shutdown(ctx));
      cancel();
      daemon_.reset();
    }
  }

  // Lays out the installation, starts the manager on the fake clock and registers the service.
  void install(const InstallOptions& options = {}) {
    base::Result<Installed> installed =
        LayOutInstallation(kBuild, SandboxUsers()->principal.sid, options, nullptr);
    ASSERT_TRUE(installed.has_value()) << installed.error().Text();
    installed_ = *installed;
    const paths::MachinePaths m = paths::MachinePaths::Default();
    // The filter daemon first, as at the machine's start.
    if (!filterd_) {
      base::Result<FilterDaemonProcess> f = FilterDaemonProcess::Start(kBuild, nullptr);
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      filterd_.emplace(std::move(*f));
    }
    base::Result<std::unique_ptr<scm::Daemon>> d =
        scm::Daemon::Start({.data_folder = m.data, .run_folder = m.run, .clock = &clock_});
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    daemon_ = std::move(*d);
    base::Result<scm::Manager> client = ConnectManager(5s);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    manager_.emplace(std::move(*client));
    base::Result<scm::Service> s = RegisterService(ctx_, *manager_, installed_, nullptr);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_.emplace(std::move(*s));
  }

  scm::ServiceStatus status() {
    base::Result<scm::ServiceStatus> st = service_->QueryStatus(ctx_);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return st.value_or(scm::ServiceStatus{});
  }

  scm::ServiceStatus waitFor(uint32_t state) {
    base::Result<scm::ServiceStatus> st = WaitForStatus(
        ctx_, *service_, [&](const scm::ServiceStatus& s) { return s.current_state == state; },
        60s);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return st.value_or(scm::ServiceStatus{});
  }

  scm::ServiceStatus startRunning() {
    EXPECT_FALSE(service_->Start(ctx_));
    return waitFor(scm::kRunning);
  }

  // pipectl (or another program) as a test user; its standard output.
  RunResult as(uint32_t uid, std::vector<std::string> argv, bool elevated = false) {
    base::Result<RunResult> r = RunAs(uid, argv, {.elevated = elevated, .capture = true});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(RunResult{});
  }
  RunResult management(uint32_t uid, const std::string& program, const std::string& command,
                       bool elevated = false) {
    return as(uid, {program, "--management", "--principal", installed_.owner_sid, command},
              elevated);
  }

  std::string controlPipe() const { return *ControlPipePath(installed_.owner_sid); }
  std::string managementPipe() const { return *ManagementPipePath(installed_.owner_sid); }
  uint32_t principal() const { return SandboxUsers()->principal.uid; }

  base::FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
  Installed installed_;
  std::optional<FilterDaemonProcess> filterd_;  // ends last, as at a machine's shutdown
  std::unique_ptr<scm::Daemon> daemon_;
  std::optional<scm::Manager> manager_;
  std::optional<scm::Service> service_;
};

// The sandbox's elevation tool consents at once for the principal and runs the program as root,
// until the sandbox tells it to decline.
TEST_F(InstalledServiceTest, TheConsentStandInElevatesUntilToldToDecline) {
  ASSERT_FALSE(InstallConsentStandIn(kBuild, nullptr));
  ASSERT_FALSE(InstallConsentStandIn(kBuild, nullptr));
  RunResult consented = as(principal(), {std::string(kElevationTool), "/usr/bin/id", "-u"});
  EXPECT_EQ(consented.exit_code, 0);
  EXPECT_EQ(consented.output, "0\n");
  ASSERT_FALSE(DeclineConsent(true));
  RunResult declined = as(principal(), {std::string(kElevationTool), "/usr/bin/id", "-u"});
  ASSERT_FALSE(DeclineConsent(false));
  EXPECT_EQ(declined.exit_code, 126);
  EXPECT_EQ(declined.output, "");
}

// The checks the installed service makes of its release before it serves anything, on the
// installation as laid out: the records name this owner and release, the descriptor verifies by
// its receipt under the build's own trust, and every program is the release's.
TEST_F(InstalledServiceTest, TheInstallationPassesTheServicesOwnChecks) {
  ASSERT_NO_FATAL_FAILURE(install());
  base::Result<windowsinstall::Layout> layout = windowsinstall::SystemLayout();
  ASSERT_TRUE(layout.has_value()) << layout.error().Text();
  EXPECT_EQ(*layout, installed_.layout);
  EXPECT_FALSE(windowsinstall::HasPendingJournal(*layout));
  base::Result<windowsinstall::Installation> record = windowsinstall::ReadInstallation(*layout);
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(record->owner_sid, SandboxUsers()->principal.sid);
  EXPECT_EQ(record->active_release_id, installed_.release_id);
  EXPECT_EQ(record->info, installed_.info);

  // The install made the owner's pipe folder before any service ran: the owner's, 0700, and no
  // other user's.
  const paths::MachinePaths machine = paths::MachinePaths::Default();
  struct stat folder;
  ASSERT_EQ(::lstat(pipe::UserPipeFolder(machine, SandboxUsers()->principal.uid).c_str(), &folder),
            0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, SandboxUsers()->principal.uid);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_NE(::lstat(pipe::UserPipeFolder(machine, SandboxUsers()->admin.uid).c_str(), &folder), 0);

  base::Result<update::TrustPolicy> policy = update::BuildTrust();
  ASSERT_TRUE(policy.has_value()) << policy.error().Text();
  base::Result<update::VerifiedRelease> verified =
      windowsinstall::RecordedDescriptor(installed_.release_id, *layout, *policy);
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  for (std::string_view program :
       {windowsinstall::kServiceImage, windowsinstall::kAppImage, windowsinstall::kLauncherImage,
        windowsinstall::kMaintenanceImage}) {
    EXPECT_FALSE(windowsinstall::AuthenticateImage(
        installed_.release_folder + "/" + std::string(program), program, "", *layout, *policy))
        << program;
  }
  for (const update::File& f : verified->release().files) {
    EXPECT_FALSE(
        windowsinstall::VerifyExecutable(installed_.release_folder + "/" + f.path, f, *verified))
        << f.path;
  }
  EXPECT_FALSE(windowsinstall::ValidateNativeLibraries(installed_.release_folder));
  // The build's own pipectl is no program of the release.
  EXPECT_TRUE(
      base::Is(windowsinstall::AuthenticateImage(kBuild.Program("pipectl"),
                                                 windowsinstall::kAppImage, "", *layout, *policy),
               windowsinstall::ErrInstallationSignature));
}

TEST_F(InstalledServiceTest, TheManagerStartsItAndItServesBothPipesToThePrincipal) {
  ASSERT_NO_FATAL_FAILURE(install());
  const scm::ServiceStatus running = startRunning();
  ASSERT_EQ(running.current_state, scm::kRunning);
  EXPECT_NE(running.process_id, 0u);
  EXPECT_EQ(running.controls_accepted, scm::kAcceptStop | scm::kAcceptShutdown);
  EXPECT_TRUE(exists(controlPipe()));
  EXPECT_TRUE(exists(managementPipe()));

  // The registration is what the service checks at start, with the restart actions in place.
  base::Result<scm::ServiceConfig> config = service_->QueryConfig(ctx_);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->binary_path_name,
            "\"" + installed_.ServicePath() + "\" --principal " + installed_.owner_sid);
  EXPECT_THAT(windowsinstall::ReadCrashRecovery(ctx_, *service_), ::testing::Optional(true));

  const RunResult status = management(principal(), kBuild.Program("pipectl"), "status");
  ASSERT_EQ(status.exit_code, 0) << status.output;
  EXPECT_EQ(field(status.output, "code"), "ok");
  EXPECT_EQ(field(status.output, "epoch").size(), 32u) << status.output;
  EXPECT_THAT(status.output, HasSubstr("\"revision\":\"" + installed_.info.revision + "\""));

  const RunResult snapshot =
      as(principal(), {kBuild.Program("pipectl"), "{\"version\":1,\"command\":\"snapshot\"}"});
  ASSERT_EQ(snapshot.exit_code, 0) << snapshot.output;
  EXPECT_THAT(snapshot.output, HasSubstr(field(status.output, "epoch")));
}

// A process of the principal that has taken the control pipe's name: it removes the service's
// socket and listens there itself (possible only because the test relaxed the pipe folder's
// mode), accepts one client and reports how many bytes that client wrote before it hung up.
class Squatter {
 public:
  static std::optional<Squatter> Start(const std::string& socket_path, uint32_t uid, uint32_t gid) {
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      // Only system calls from here: the test process has other threads.
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(10);
      }
      ::unlink(addr.sun_path);
      const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(l, 4) != 0) {
        ::_exit(11);
      }
      const char ready = 'r';
      if (::write(report[1], &ready, 1) != 1) ::_exit(12);
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) ::_exit(13);
      uint64_t bytes = 0;
      char buffer[512];
      while (true) {
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
      }
      if (::write(report[1], &bytes, sizeof bytes) != sizeof bytes) ::_exit(14);
      ::_exit(0);
    }
    ::close(report[1]);
    Squatter s(pid, report[0]);
    char ready = 0;
    if (::read(report[0], &ready, 1) != 1) return std::nullopt;
    return s;
  }
  Squatter(Squatter&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), report_(std::exchange(o.report_, -1)) {}
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  // The bytes its one client wrote, once that client has hung up; nullopt if it failed.
  std::optional<uint64_t> BytesReceived() {
    uint64_t bytes = 0;
    const bool got = ::read(report_, &bytes, sizeof bytes) == sizeof bytes;
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return bytes;
  }

 private:
  Squatter(pid_t pid, int report) : pid_(pid), report_(report) {}
  pid_t pid_ = -1;
  int report_ = -1;
};

// The desktop app's control client (pipectl --client) as the principal: it calls the running
// service; a squatter on the same path gets not one byte; a stopped service is refused too.
TEST_F(InstalledServiceTest, TheDesktopClientCallsOnlyTheRunningService) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_EQ(startRunning().current_state, scm::kRunning);
  const std::string pipectl = kBuild.Program("pipectl");
  const std::string snapshot = R"({"version":1,"command":"snapshot"})";

  const RunResult call = as(principal(), {pipectl, "--client", snapshot});
  ASSERT_EQ(call.exit_code, 0) << call.output;
  EXPECT_EQ(field(call.output, "code"), "ok");
  EXPECT_THAT(call.output, HasSubstr("\"generation\":0"));
  EXPECT_THAT(call.output, HasSubstr("\"phase\":"));
  // Another user has no such pipe of its own to call.
  const RunResult stranger = as(SandboxUsers()->admin.uid, {pipectl, "--client", snapshot});
  EXPECT_NE(stranger.exit_code, 0);

  // The squatter, with the pipe folder opened up for it.
  const std::string folder = paths::MachinePaths::Default().PipeFolder();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::optional<Squatter> squatter =
      Squatter::Start(controlPipe(), principal(), SandboxUsers()->principal.gid);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(squatter.has_value());
  const RunResult refused =
      as(principal(), {pipectl, "--client",
                       R"({"version":1,"command":"connect","device_token":"secret-token",)"
                       R"("selection":{"mode":"best"}})"});
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(squatter->BytesReceived(), std::optional<uint64_t>(0));

  // A stopped service serves nothing, and nothing pretends to.
  ASSERT_TRUE(StopService(ctx_, *service_, nullptr).has_value());
  EXPECT_EQ(as(principal(), {pipectl, "--client", snapshot}).exit_code, 1);
}

// The management client (pipectl with a command name) as the principal: it calls the running
// service; a squatter on the management pipe's path gets not one byte; a stopped service is
// refused before anything is sent.
TEST_F(InstalledServiceTest, TheManagementClientCallsOnlyTheRunningService) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_EQ(startRunning().current_state, scm::kRunning);
  const std::string pipectl = kBuild.Program("pipectl");

  const RunResult status = management(principal(), pipectl, "status");
  ASSERT_EQ(status.exit_code, 0) << status.output;
  EXPECT_EQ(field(status.output, "code"), "ok");
  EXPECT_EQ(field(status.output, "epoch").size(), 32u) << status.output;

  const std::string folder = paths::MachinePaths::Default().PipeFolder();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::optional<Squatter> squatter =
      Squatter::Start(managementPipe(), principal(), SandboxUsers()->principal.gid);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(squatter.has_value());
  const RunResult refused = management(principal(), pipectl, "check");
  EXPECT_EQ(refused.exit_code, 3) << refused.output;
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(squatter->BytesReceived(), std::optional<uint64_t>(0));

  ASSERT_TRUE(StopService(ctx_, *service_, nullptr).has_value());
  EXPECT_EQ(management(principal(), pipectl, "status").exit_code, 3);
}

TEST_F(InstalledServiceTest, OnlyTheSignedAppOfTheReleaseGetsALease) {
  // The release's app is the signed pipectl here, so that a program of the release can ask for a
  // lease by itself (the launcher and the real app take theirs over at once).
  ASSERT_NO_FATAL_FAILURE(
      install({.programs = {{"QuiloApp.exe", kBuild.Signed("pipectl-standin.exe")}}}));
  ASSERT_EQ(startRunning().current_state, scm::kRunning);

  // The build's own pipectl is no program of the release.
  const RunResult unsigned_tool = management(principal(), kBuild.Program("pipectl"), "register_ui");
  ASSERT_EQ(unsigned_tool.exit_code, 0) << unsigned_tool.output;
  EXPECT_EQ(field(unsigned_tool.output, "code"), "identity_rejected");
  EXPECT_EQ(field(unsigned_tool.output, "lease_id"), "");

  // The same program signed and installed as the release's QuiloApp.exe is.
  const RunResult app =
      management(principal(), installed_.release_folder + "/QuiloApp.exe", "register_ui");
  ASSERT_EQ(app.exit_code, 0) << app.output;
  EXPECT_EQ(field(app.output, "code"), "ok");
  EXPECT_FALSE(field(app.output, "lease_id").empty()) << app.output;
}

TEST_F(InstalledServiceTest, AnotherAdministratorIsNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_EQ(startRunning().current_state, scm::kRunning);
  const std::string pipectl = kBuild.Program("pipectl");
  // Unelevated, the other administrator may not even open the owner's pipe.
  const RunResult plain = management(SandboxUsers()->admin.uid, pipectl, "status");
  EXPECT_EQ(plain.exit_code, 3) << plain.output;
  // Elevated, it may open it, but the service closes the connection without a reply.
  const RunResult elevated = management(SandboxUsers()->admin.uid, pipectl, "status", true);
  EXPECT_EQ(elevated.exit_code, 1) << elevated.output;
  EXPECT_EQ(elevated.output, "");
  // The owner still is answered.
  EXPECT_EQ(management(principal(), pipectl, "status").exit_code, 0);
}

TEST_F(InstalledServiceTest, ANinthManagementClientIsClosedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_EQ(startRunning().current_state, scm::kRunning);
  const paths::MachinePaths m = paths::MachinePaths::Default();
  const std::string name = *management::Endpoint(installed_.owner_sid);
  const auto deadline = std::chrono::steady_clock::now() + 5s;

  // Eight silent clients take every slot; each holds it until its first exchange times out.
  std::vector<pipe::Connection> held;
  for (int i = 0; i < 8; ++i) {
    base::Result<pipe::Connection> c = pipe::Dial(m, name, deadline);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    held.push_back(std::move(*c));
  }
  // The ninth is closed without a byte read or written: its read ends well before the exchange
  // deadline of the held ones.
  base::Result<pipe::Connection> ninth = pipe::Dial(m, name, deadline);
  ASSERT_TRUE(ninth.has_value()) << ninth.error().Text();
  ninth->SetReadDeadline(deadline);
  char byte = 0;
  base::Result<size_t> got = ninth->Read(&byte, 1);
  EXPECT_TRUE(got.has_value() && *got == 0) << (got ? "read a byte" : got.error().Text());

  // Once the eight are gone, the owner is served again.
  for (pipe::Connection& c : held) c.Close();
  EXPECT_TRUE(testos::Eventually(
      [&] { return management(principal(), kBuild.Program("pipectl"), "status").exit_code == 0; }));
}

TEST_F(InstalledServiceTest, StopShutsItDownWithExitCodeZeroAndBothPipesGone) {
  ASSERT_NO_FATAL_FAILURE(install());
  const scm::ServiceStatus running = startRunning();
  ASSERT_EQ(running.current_state, scm::kRunning);
  base::Result<scm::ServiceStatus> stopped = StopService(ctx_, *service_, nullptr);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_EQ(stopped->current_state, scm::kStopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  EXPECT_EQ(stopped->service_exit_code, 0u);
  EXPECT_EQ(stopped->process_id, 0u);
  EXPECT_FALSE(exists(controlPipe()));
  EXPECT_FALSE(exists(managementPipe()));
  EXPECT_TRUE(
      testos::Eventually([&] { return ::kill(static_cast<pid_t>(running.process_id), 0) != 0; }));
  // A clean stop is no crash: nothing restarts it.
  clock_.Advance(60s);
  EXPECT_EQ(status().current_state, scm::kStopped);
}

TEST_F(InstalledServiceTest, AKilledServiceIsRestartedAfterTwoFiveAndTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(install());
  uint32_t pid = startRunning().process_id;
  ASSERT_NE(pid, 0u);
  for (auto delay : {2000ms, 5000ms, 10000ms}) {
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const scm::ServiceStatus crashed = waitFor(scm::kStopped);
    EXPECT_EQ(crashed.win32_exit_code, scm::kErrorProcessAborted);

    clock_.Advance(delay - 1ms);
    EXPECT_EQ(status().current_state, scm::kStopped) << delay.count();
    clock_.Advance(1ms);
    const scm::ServiceStatus again = waitFor(scm::kRunning);
    ASSERT_EQ(again.current_state, scm::kRunning) << delay.count();
    EXPECT_NE(again.process_id, pid);
    pid = again.process_id;
    // The restarted service serves the owner again.
    EXPECT_EQ(management(principal(), kBuild.Program("pipectl"), "status").exit_code, 0);
  }
}

struct Fault {
  const char* name;
  Alteration alteration;
};

class AlteredInstallationTest : public InstalledServiceTest,
                                public ::testing::WithParamInterface<Fault> {};

TEST_P(AlteredInstallationTest, NeverStarts) {
  ASSERT_NO_FATAL_FAILURE(install({.alter = GetParam().alteration}));
  // The file no longer passes the check that the service makes of it.
  base::Result<update::TrustPolicy> policy = update::BuildTrust();
  ASSERT_TRUE(policy.has_value());
  base::Result<update::VerifiedRelease> verified =
      windowsinstall::RecordedDescriptor(installed_.release_id, installed_.layout, *policy);
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  const std::string& name = GetParam().alteration.file;
  for (const update::File& f : verified->release().files) {
    if (f.path != name) continue;
    EXPECT_TRUE(base::Is(
        windowsinstall::VerifyExecutable(installed_.release_folder + "/" + name, f, *verified),
        windowsinstall::ErrInstallationSignature));
  }

  EXPECT_FALSE(service_->Start(ctx_));
  const scm::ServiceStatus st = waitFor(scm::kStopped);
  EXPECT_EQ(st.win32_exit_code, scm::kErrorServiceSpecific);
  EXPECT_EQ(st.service_exit_code, 1u);
  EXPECT_FALSE(exists(controlPipe()));
  EXPECT_FALSE(exists(managementPipe()));
  // It stopped of its own accord: no restart follows.
  clock_.Advance(60s);
  EXPECT_EQ(status().current_state, scm::kStopped);
  EXPECT_FALSE(exists(managementPipe()));
}

INSTANTIATE_TEST_SUITE_P(
    OneByte, AlteredInstallationTest,
    ::testing::Values(Fault{"ServiceAfterDescriptor", {"quilo-service.exe", false}},
                      Fault{"ServiceSignatureBroken", {"quilo-service.exe", true}},
                      Fault{"NativeLibrary", {"libcronet.dll", false}}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quilo::sandbox
