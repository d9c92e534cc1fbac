// The host on installations laid out in temporary folders: the test process is the service
// (root), a service manager of our own runs in-process, and the pipe clients are processes of the
// principal user.
#include "service/servicehost/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/localipc/localipc.h"
#include "core/management/server.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/system.h"
#include "core/windowsinstall/testing/fixture.h"
#include "core/winidentity/winidentity.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"
#include "platform/scm/daemon.h"
#include "service/admission/admission.h"
#include "service/runtime/errors.h"
#include "service/runtime/testing/fakes.h"
#include "service/servicehost/callbacks.h"
#include "service/servicehost/coordinator.h"
#include "service/servicehost/spawn.h"
#include "service/servicehost/testing/fake_channel.h"
#include "testing/testos/testos.h"

namespace quilo::servicehost {
namespace {

namespace wi = windowsinstall;
using namespace std::chrono_literals;
using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

// The test process is root and is the service side of both pipes, while the peer processes get
// this uid through --uid, so a request comes from a user other than root, the one the release is
// installed for.
constexpr uint32_t kOwnerUid = 4242;
// Besides being an operation id in requests and arguments, this is used as a single path
// component, for example staging/<kOp>/QuiloMaintenance.exe, so it must hold no separator and must
// not be "." or "..".
constexpr std::string_view kOp = "0123456789abcdef0123456789abcdef";
const std::string kSnapshot = R"({"version":1,"command":"snapshot"})";
const std::string kStatus =
    R"({"version":1,"command":"status","epoch":"","operation_id":"","release_id":"","lease_id":""})";

// The cap is 64 << 20 = 67,108,864 bytes (64 MiB), which bounds what a test reads into memory.
base::Result<std::string> readAll(const std::string& path) {
  return base::ReadFileCapped(path, 64 << 20);
}

// The production forms of what tests replace.
TEST(HostDefaultsTest, TheBuildsOwnCollaborators) {
  // The argument is handed through as as_service, not detected, while the pid and the system flag
  // come from the process token. The program's path stays empty here, because the host fills it
  // in.
  auto facts = CurrentProcessFacts(true);
  ASSERT_TRUE(facts.has_value()) << facts.error().Text();
  EXPECT_EQ(facts->pid, process::CurrentPid());
  // The expected value is worked out from the uids instead of being fixed to true, so the test
  // holds for root and for an ordinary user alike.
  EXPECT_EQ(facts->system, identity::RealUid() == 0 && identity::EffectiveUid() == 0);
  EXPECT_TRUE(facts->as_service);
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  // This ties the test to the name of its own binary: renaming the test target means changing the
  // suffix here.
  EXPECT_TRUE(exe->ends_with("/quilo_servicehost_test")) << *exe;
  auto trust = BuildTrust();
  ASSERT_TRUE(trust.has_value()) << trust.error().Text();
  EXPECT_TRUE(trust->valid());
  const HostOptions production = ProductionHostOptions();
  EXPECT_TRUE(production.started_by_service_manager);
  EXPECT_EQ(production.server.paths, paths::MachinePaths::Default());
  // The guard factory is one of the few things set this early. Other collaborators stay unset in
  // the production options and are filled in when the host starts.
  EXPECT_TRUE(production.server.runtime.factories.guard);
}

class HostTest : public wi::testing::InstallFixtureTest {
 protected:
  // The order matters. owner_, standin_ and maintenance_ are read by install(), and machine_.run
  // and owner_ by startManager(), so all of them are filled first.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so neither the installation nor the manager exists
    // afterwards. TearDown still runs and has to cope with that.
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "the service host runs as LocalSystem";
    InstallFixtureTest::SetUp();
    owner_ = *identity::SidForUid(kOwnerUid);
    // The layout of the fixture; the run folder short enough for the management pipe's name.
    machine_ = paths::MachinePaths::UnderRoot(fx_->dir());
    machine_.run = run_.path();
    auto standin = readAll(QUILO_CRONET_STANDIN);
    auto program = readAll(QUILO_MAINTENANCE_STANDIN);
    ASSERT_TRUE(standin && program);
    standin_ = *standin;
    // The program is signed by the fixture's publisher because the spawn tests have it
    // authenticated before it is started. Unsigned bytes would make the success cases fail.
    maintenance_ = *authenticode::Sign(*program, fx_->publisher());
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes SetUp
    // stop too, instead of going on with a half-made installation.
    ASSERT_NO_FATAL_FAILURE(install(5));
    ASSERT_NO_FATAL_FAILURE(startManager());
  }

  // GoogleTest calls this even when SetUp skipped or failed, so a null daemon_ means that there is
  // no manager to stop.
  void TearDown() override {
    if (!daemon_) return;
    // The program that startManager() left in start pending is killed before the manager shuts
    // down. Zero means no pid was ever learned, and a process that can no longer be opened is
    // passed over.
    if (pending_pid_ != 0) {
      if (auto p = process::Process::Open(pending_pid_)) (void)p->Kill();
    }
    // A base::Error converts to true when it holds an error, so EXPECT_FALSE and ASSERT_FALSE on
    // one, here and below, demand success.
    EXPECT_FALSE(daemon_->Shutdown(base::Context::Background()));
  }

  // For seq 5 this gives "5-1.5.0-amd64". The release folder's name and the registered command
  // line are both built from it, so they cannot drift apart.
  static std::string releaseID(uint64_t seq) {
    return std::to_string(seq) + "-1." + std::to_string(seq) + ".0-amd64";
  }
  std::string folder(uint64_t seq) const { return layout().releases + "/" + releaseID(seq); }
  std::string exe(uint64_t seq) const { return folder(seq) + "/quilo-service.exe"; }

  // Release seq committed for the owner, with a loadable native library and the test program as
  // its maintenance program; overrides replace further files.
  void install(uint64_t seq, std::map<std::string, std::string> overrides = {}) {
    // try_emplace leaves an existing key alone, so a caller's own libcronet.dll or
    // QuiloMaintenance.exe wins over these defaults.
    overrides.try_emplace("libcronet.dll", standin_);
    overrides.try_emplace("QuiloMaintenance.exe", maintenance_);
    // The same file map goes into the release and onto the disk, so an overridden file is listed
    // as it was written. That lets a test install a listed library that still does not load, which
    // is a different failure from a file changed after installing.
    const auto files = fx_->Files(seq, overrides);
    const update::Release release = fx_->ReleaseFor(seq, files);
    auto desc = fx_->WriteRelease(folder(seq), release, files);
    ASSERT_TRUE(desc.has_value()) << desc.error().Text();
    // One real timestamp serves both the verification and the receipt. The fake clock_ belongs to
    // the service manager only.
    const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
    auto verified = update::Verify(*desc, fx_->signer().Sign(*desc), now, fx_->policy(), 0);
    ASSERT_TRUE(verified.has_value()) << verified.error().Text();
    // The receipt and the installation record complete the install after the files are in place. A
    // test may call install(5, ...) again to lay down release 5 with other files and fresh
    // records.
    ASSERT_FALSE(wi::RecordReceipt(now, layout(), *verified));
    ASSERT_FALSE(wi::WriteInstallation(layout(), fx_->InstallationFor(seq, owner_)));
  }

  // The manager, with "QuiloVPN" registered as installed and its program in start pending, as
  // when the manager has just started the service.
  void startManager() {
    // The run folder must be machine_.run, since that is where every Manager::Connect in these
    // tests looks. Auto-start is off so that the service starts only through the explicit Start
    // below.
    auto daemon = scm::Daemon::Start({.data_folder = fx_->dir() + "/scm",
                                      .run_folder = machine_.run,
                                      .clock = &clock_,
                                      .start_auto_services = false});
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
    auto manager = scm::Manager::Connect(machine_.run);
    ASSERT_TRUE(manager.has_value());
    const base::Context ctx;
    scm::ServiceConfig config{.start_type = scm::kAutoStart,
                              .binary_path_name = std::string("\"") + QUILO_PENDING_SERVICE + "\"",
                              .service_start_name = "LocalSystem"};
    auto service = manager->Create(ctx, "QuiloVPN", config);
    ASSERT_TRUE(service.has_value());
    // The service is started while its command line still names the test program that stays in
    // start pending. The real command line is set only afterwards: in the other order, Start would
    // launch the release's own program.
    ASSERT_FALSE(service->Start(ctx));
    auto status = service->QueryStatus(ctx);
    // A status that cannot be read and one in another state both end the setup here, before status
    // is used for the pid.
    ASSERT_TRUE(status && status->current_state == scm::kStartPending);
    pending_pid_ = status->process_id;
    // From here the registration reads as installed for release 5 and the owner, which is what the
    // host's registration check looks at in normal mode, while the process already started goes on
    // running.
    config.binary_path_name = wi::ServiceCommandLine(layout(), releaseID(5), owner_);
    ASSERT_FALSE(service->ChangeConfig(ctx, config));
  }

  // Only the layout is left unset, so the host derives it from machine_ as in production. The
  // callbacks capture the fixture, so the options and any host made from them must not outlive the
  // test.
  HostOptions options() {
    HostOptions o;
    o.server.paths = machine_;
    // The runtime shares guard_ with the fixture, which lets a test make the guard's Close fail
    // and later succeed again while the host is running.
    o.server.runtime = runtime::testing::FakeRuntimeOptions(guard_);
    // No test here waits for an exchange to time out; a peer that a busy machine starts slowly,
    // and whose image the host checks before it answers, must still be answered.
    o.management_deadline = 30s;
    o.info = fx_->InfoFor(5);
    // The test binary is not part of any release, so the host is told that it runs as release 5's
    // program and authenticates that file instead.
    o.executable_path = [this]() -> base::Result<std::string> { return exe(5); };
    o.trust = [this]() -> base::Result<update::TrustPolicy> { return fx_->policy(); };
    o.service_manager = [this] { return scm::Manager::Connect(machine_.run); };
    o.process_facts = []() -> base::Result<ProcessFacts> {
      // The path is empty because the host overwrites it with the result of executable_path. The
      // two flags claim a LocalSystem process started as a service.
      return ProcessFacts{"", process::CurrentPid(), true, true};
    };
    // Every call is counted and then fails, so a start that succeeds with a count of 1 proves both
    // that the step ran and that its error was dropped.
    o.reconcile_display_version = [this](const wi::Layout&) {
      ++display_versions_;
      return base::Error::New("no uninstall entry");  // ignored
    };
    return o;
  }

  // One request on a pipe from a process of the owner: the reply, "no-reply" or "dial-error ...".
  std::string ask(const std::string& pipe_name, const std::string& request) {
    // Each request gets a new process, because the pipe's server judges the process at the other
    // end. It is told the run folder, the pipe name and the request, and its first output line is
    // the result.
    PeerProcess p(QUILO_MANAGEMENT_PEER,
                  {"--uid", std::to_string(kOwnerUid), machine_.run, pipe_name, request});
    std::string line = p.ReadLine();
    p.Wait();
    return line;
  }
  std::string control() const { return *localipc::Endpoint("", owner_); }
  std::string management() const { return *management::Endpoint(owner_); }
  // A JSON object of any kind counts, even one that carries a refusal code. Only "no-reply" and
  // "dial-error ..." do not, so this shows that the pipe is served, not that the request was
  // granted.
  static bool answered(const std::string& reply) { return reply.starts_with("{"); }

  // Nothing of a host is left: neither pipe is served and the machine admission is free.
  void expectNothingRunning(const std::string& what) {
    EXPECT_TRUE(ask(control(), kSnapshot).starts_with("dial-error")) << what;
    EXPECT_TRUE(ask(management(), kStatus).starts_with("dial-error")) << what;
    auto admission = admission::AcquireMachine(machine_);
    EXPECT_TRUE(admission.has_value()) << what;
    // The admission was taken only to prove that it was free. Keeping it would make the next start
    // in the same test fail, so it is closed at once.
    if (admission) {
      EXPECT_FALSE((*admission)->Close());
    }
  }

  TempRoot run_;
  paths::MachinePaths machine_;
  std::string owner_;
  std::string standin_, maintenance_;
  // Declared before daemon_ and so destroyed after it: the manager was given a pointer to this
  // clock and may use it until it is gone.
  base::FakeClock clock_;
  std::unique_ptr<scm::Daemon> daemon_;
  uint32_t pending_pid_ = 0;
  std::shared_ptr<runtime::testing::FakeGuard> guard_ =
      std::make_shared<runtime::testing::FakeGuard>();
  std::atomic<int> display_versions_{0};
};

TEST_F(HostTest, ServesBothPipesAndShutsDownInOrder) {
  auto host = StartManagedWindows(owner_, options());
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  EXPECT_NE(ask(control(), kSnapshot).find("\"code\":\"ok\""), std::string::npos);
  const std::string status = ask(management(), kStatus);
  EXPECT_NE(status.find("\"code\":\"ok\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"state\":\"up_to_date\""), std::string::npos) << status;
  // The registration was this service's; its restart actions were added, and the display
  // version was brought up to date (its failure ignored).
  auto manager = scm::Manager::Connect(machine_.run);
  auto service = manager->Open(base::Context(), "QuiloVPN");
  // value_or(false) turns a failed read into a failed expectation, so an unreadable setting cannot
  // pass for restart actions that are present.
  EXPECT_EQ(wi::ReadCrashRecovery(base::Context(), *service).value_or(false), true);
  EXPECT_EQ(display_versions_.load(), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(layout().admission));

  // The control server cannot close: the shutdown fails and nothing else is stopped.
  const base::Error busy = base::Error::New("guard busy");
  // The host shuts the control server down first and returns its error before it cancels any task.
  // That is why the management pipe still answers below and Done stays unset.
  guard_->FailWith("Close", busy);
  EXPECT_EQ((*host)->Shutdown(base::Context::Background()), busy);
  EXPECT_TRUE(answered(ask(management(), kStatus)));
  EXPECT_FALSE((*host)->Done().IsSet());

  // An empty error clears the failure. The same host is then shut down a second time, which shows
  // that a failed attempt leaves it fit for a retry.
  guard_->FailWith("Close", base::Error());
  EXPECT_FALSE((*host)->Shutdown(base::Context::Background()));
  EXPECT_TRUE((*host)->Done().IsSet());
  expectNothingRunning("after shutdown");
}

// The release's own window gets a UI lease through the whole host; another program does not.
TEST_F(HostTest, AWindowOfTheReleaseRegistersForALease) {
  auto client = readAll(QUILO_MANAGEMENT_PEER);
  ASSERT_TRUE(client.has_value());
  // Quilo.exe becomes the signed pipe client, so the window below can send a request while running
  // from the release folder. The reinstall comes before the start because the host checks the
  // release as it starts.
  ASSERT_NO_FATAL_FAILURE(
      install(5, {{"Quilo.exe", *authenticode::Sign(*client, fx_->publisher())}}));
  auto host = StartManagedWindows(owner_, options());
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  const std::string status = ask(management(), kStatus);
  const size_t at = status.find("\"epoch\":\"");
  ASSERT_NE(at, std::string::npos) << status;
  // The search text "epoch":" is 9 characters long, so at + 9 is the first character of the value,
  // and the epoch is taken as the 32 characters from there.
  const std::string epoch = status.substr(at + 9, 32);
  // The first literal ends inside the open quote of the epoch value and the second begins with the
  // closing quote, so the epoch is spliced in without any escaping.
  const std::string request = R"({"version":1,"command":"register_ui","epoch":")" + epoch +
                              R"(","operation_id":"","release_id":"","lease_id":""})";

  PeerProcess window(folder(5) + "/Quilo.exe",
                     {"--uid", std::to_string(kOwnerUid), machine_.run, management(), request});
  const std::string granted = window.ReadLine();
  window.Wait();
  EXPECT_NE(granted.find("\"code\":\"ok\""), std::string::npos) << granted;
  EXPECT_EQ(granted.find("\"lease_id\":\"\""), std::string::npos) << granted;

  // The user and the request are the same as before. Only the program differs, since ask() runs
  // the client from outside the release folder, so the refusal comes from the image and not from
  // the uid.
  const std::string refused = ask(management(), request);
  EXPECT_NE(refused.find("\"code\":\"identity_rejected\""), std::string::npos) << refused;
  EXPECT_FALSE((*host)->Shutdown(base::Context::Background()));
}

TEST_F(HostTest, AFailedStepReturnsItsErrorAndLeavesNothingRunning) {
  const base::Error exe_gone = base::Error::New("executable path unavailable");
  const base::Error no_manager = base::Error::New("manager unavailable");
  // The cases follow the order of the start's own steps, each failing further along than those
  // before it. They share one installation and run in sequence, so a change to the disk lasts
  // until a later case undoes it: moving or removing a case can break its neighbours.
  struct Case {
    std::string name;
    std::function<void(HostOptions&)> change;
    base::Error want;  // empty: any error
  };
  // Holds the machine admission from the "machine taken" case until the next case closes it. The
  // loop also reads it to know when the admission cannot be free.
  std::shared_ptr<admission::MachineAdmission> held;
  std::jthread rival;
  base::CancelFunc stop_rival;
  const std::vector<Case> cases = {
      {"layout",
       [](HostOptions& o) {
         o.layout = []() -> base::Result<wi::Layout> {
           return base::Fail(wi::ErrInstallationLayout);
         };
       },
       wi::ErrInstallationLayout},
      {"executable path",
       [&](HostOptions& o) {
         o.executable_path = [&]() -> base::Result<std::string> { return base::Fail(exe_gone); };
       },
       exe_gone},
      {"boot mode: another release's identity", [&](HostOptions& o) { o.info = fx_->InfoFor(6); },
       wi::ErrInstallationSignature},
      {"trust policy",
       [](HostOptions& o) {
         o.trust = []() -> base::Result<update::TrustPolicy> {
           return base::Fail(update::ErrSchema);
         };
       },
       update::ErrSchema},
      {"install admission",
       [&](HostOptions&) { std::filesystem::create_directory(layout().admission); },
       wi::ErrInstallationLayout},
      {"service manager",
       [&](HostOptions& o) {
         // Removes the folder that the previous case put in place of the admission file. Otherwise
         // the start would fail there again and never reach the service manager.
         std::filesystem::remove_all(layout().admission);
         o.service_manager = [&]() -> base::Result<scm::Manager> { return base::Fail(no_manager); };
       },
       no_manager},
      {"not LocalSystem",
       [](HostOptions& o) {
         o.process_facts = []() -> base::Result<ProcessFacts> {
           return ProcessFacts{"", process::CurrentPid(), false, true};
         };
       },
       wi::ErrInstallationLayout},
      {"native library not the release's",
       [&](HostOptions&) {
         ASSERT_FALSE(base::AtomicWrite(folder(5) + "/libcronet.dll", "another library", 0755));
       },
       wi::ErrInstallationSignature},
      {"native library of another user, refused before it is hashed",
       [&](HostOptions&) {
         // The file still holds the previous case's "another library", so hashing it would give
         // ErrInstallationSignature. Getting ErrInstallationLayout instead proves that the owner
         // is checked first.
         ASSERT_FALSE(testos::SetOwner(folder(5) + "/libcronet.dll", 65534, 0));
       },
       wi::ErrInstallationLayout},
      {"native library does not load",
       [&](HostOptions&) {
         // The bogus text is listed in the release, so it passes the comparison with the
         // descriptor and fails only when the library is loaded.
         install(5, {{"libcronet.dll", "listed, but no library"}});
       },
       {}},
      {"control server: machine taken",
       [&](HostOptions&) {
         // Puts a loadable library back, or the start would stop at the library check and never
         // try to take the machine.
         install(5);
         auto a = admission::AcquireMachine(machine_);
         ASSERT_TRUE(a.has_value());
         held = *a;
       },
       {}},
      {"management pipe taken",
       [&](HostOptions&) {
         // Gives the machine back so that the control server can start this time. The failure then
         // comes after it is running, which tests that the host shuts it down again.
         ASSERT_FALSE(held->Close());
         held.reset();
         auto [ctx, cancel] = base::WithCancel(base::Context::Background());
         stop_rival = cancel;
         auto ready = std::make_shared<base::Queue<base::Error>>(1);
         rival = std::jthread([this, ctx, ready] {
           (void)management::ServeReady(ctx, owner_,
                                        [](const management::Peer&, const management::Request&) {
                                          return management::Response{};
                                        },
                                        ready.get(), {.paths = machine_});
         });
         // Waits for the rival's own report, where an empty error means that it is listening.
         // Without the wait, the host could reach the pipe name first and start successfully.
         ASSERT_FALSE(*ready->Pop(base::Context::Background()));
       },
       pipe::ErrNameInUse},
  };
  for (const Case& c : cases) {
    HostOptions o = options();
    ASSERT_NO_FATAL_FAILURE(c.change(o)) << c.name;
    auto host = StartManagedWindows(owner_, o);
    ASSERT_FALSE(host.has_value()) << c.name;
    // base::Is is used instead of equality, so an error that wraps the wanted one also matches.
    // Cases with an empty want only require that the start fails.
    if (c.want) {
      EXPECT_TRUE(base::Is(host.error(), c.want)) << c.name << ": " << host.error().Text();
    }
    // Only the control pipe is asked here, because in the last case the management pipe is served
    // by the rival and would answer.
    EXPECT_TRUE(ask(control(), kSnapshot).starts_with("dial-error")) << c.name;
    // Skipped for the one case in which the test itself holds the machine. The case after it has
    // reset held, so the check applies again there.
    if (held == nullptr) {
      auto admission = admission::AcquireMachine(machine_);
      EXPECT_TRUE(admission.has_value()) << c.name;
      if (admission) {
        EXPECT_FALSE((*admission)->Close());
      }
    }
  }
  // The rival must have ended before the next check, which expects that nobody serves the
  // management pipe.
  stop_rival();
  rival.join();
  expectNothingRunning("after the failed starts");
  // And the installation still starts.
  auto host = StartManagedWindows(owner_, options());
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  EXPECT_FALSE((*host)->Shutdown(base::Context::Background()));
}

TEST_F(HostTest, AProgramAlteredByOneByteNeverStarts) {
  auto bytes = readAll(exe(5));
  ASSERT_TRUE(bytes.has_value());
  (*bytes)[bytes->size() / 3] ^= 0x01;
  ASSERT_FALSE(base::AtomicWrite(exe(5), *bytes, 0755));
  testing::FakeChannel channel;
  const HostOptions o = options();
  // Execute can run on the test's own thread because a failed start returns before any control is
  // waited for. The exact error is checked inside the callback, since the report carries only the
  // exit code.
  const uint32_t code = Execute(channel, owner_, [&](std::string_view p) {
    auto host = StartManagedWindows(p, o);
    EXPECT_FALSE(host.has_value());
    if (!host) {
      EXPECT_EQ(host.error(), wi::ErrInstallationSignature) << host.error().Text();
    }
    return host;
  });
  EXPECT_EQ(code, kExitStartFailed);
  EXPECT_EQ(channel.LastReport().current_state, scm::kStopped);
  EXPECT_EQ(channel.LastReport().service_exit_code, kExitStartFailed);
  expectNothingRunning("altered program");
}

TEST_F(HostTest, APendingOperationStartsRestricted) {
  auto journal = fx_->StageUpdate(kOp, 5, 6, owner_);
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  // The journal on disk is what gives the next start a boot mode other than normal. The control
  // server then starts reserved for the operation, and the step that checks the registration is
  // left out.
  ASSERT_FALSE(wi::AtomicWrite(layout().journal, *json::Encode(*journal)));
  // The previous release's program boots for the operation; the registration is not touched.
  HostOptions o = options();
  // The host hands this same callback to the coordinator, so a connection attempt from there
  // during the test would be recorded as a failure too.
  o.service_manager = []() -> base::Result<scm::Manager> {
    ADD_FAILURE() << "the registration is checked only in normal mode";
    return base::Fail(base::Error::New("not wanted"));
  };
  auto host = StartManagedWindows(owner_, o);
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  EXPECT_NE(ask(control(), kSnapshot).find("\"code\":\"ok\""), std::string::npos);
  // The coordinator holds the operation with the restart's own reservation.
  const std::string status = ask(management(), kStatus);
  EXPECT_NE(status.find("\"state\":\"applying\""), std::string::npos) << status;
  EXPECT_EQ(display_versions_.load(), 0);
  EXPECT_FALSE((*host)->Shutdown(base::Context::Background()));
  expectNothingRunning("after shutdown");
}

TEST_F(HostTest, ADevelopmentBuildOutsideAnInstallationServesOnlyTheControlPipe) {
  HostOptions o = options();
  // Both values are needed for the shortcut: with either one alone, the host would take the
  // installed start and call the layout callback below.
  o.info->channel = "development";
  o.info->revision = "unpackaged";
  o.layout = []() -> base::Result<wi::Layout> {
    ADD_FAILURE() << "no installation is consulted";
    return base::Fail(wi::ErrInstallationLayout);
  };
  auto host = StartManagedWindows(owner_, o);
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  EXPECT_NE(ask(control(), kSnapshot).find("\"code\":\"ok\""), std::string::npos);
  EXPECT_TRUE(ask(management(), kStatus).starts_with("dial-error"));
  EXPECT_FALSE((*host)->Shutdown(base::Context::Background()));
}

// A cleanup that cannot be proven is final: the Stop still ends, with the pipes closed, the
// machine let go and a service-specific exit code, and the guard left as it is.
TEST_F(HostTest, AStopAfterAnUnprovenCleanupStillFinishes) {
  testing::FakeChannel channel;
  const HostOptions o = options();
  // 99 is none of the handler's exit codes, so the check at the end cannot pass by accident if the
  // value was never set.
  uint32_t code = 99;
  std::jthread handler([&] {
    code = Execute(
        channel, owner_, [&](std::string_view p) { return StartManagedWindows(p, o); },
        [](const base::Error& err) { return base::Is(err, runtime::ErrCleanupNotProven); });
  });
  // The second report is "running", sent once the start has succeeded. Waiting for it keeps the
  // guard's failure and the Stop from arriving during the start.
  ASSERT_GE(channel.WaitFor(2).size(), 2u);
  ASSERT_EQ(channel.LastReport().current_state, scm::kRunning);
  // The predicate given to Execute calls this error permanent, so the first failed attempt ends
  // the handler. With another error it would wait for a further Stop, and the join below would not
  // return.
  guard_->FailWith("Close", runtime::ErrCleanupNotProven);
  channel.Send(scm::kControlStop);
  handler.join();
  EXPECT_EQ(code, kExitCleanupNotProven);
  EXPECT_EQ(channel.LastReport().current_state, scm::kStopped);
  EXPECT_EQ(channel.LastReport().win32_exit_code, scm::kErrorServiceSpecific);
  EXPECT_EQ(channel.LastReport().service_exit_code, kExitCleanupNotProven);
  // The machine is free although the shutdown failed, because Execute destroys the host before it
  // reports "stopped", and the host's destructor ends its tasks.
  expectNothingRunning("after the stop");
}

// Uses the installation without starting a host: the tests call the spawn functions and the
// coordinator's callbacks directly.
class SpawnTest : public HostTest {
 protected:
  MaintenanceSource source() const { return {exe(5), layout(), fx_->policy()}; }
  // Writes the handoff file of an operation, or removes it when there is no content. Removing a
  // file that does not exist is no error, so the order of calls does not matter.
  void handoff(std::string_view op, const std::optional<std::string>& content) {
    const std::string path = wi::HandoffPath(layout(), op);
    ASSERT_TRUE(base::MakeFolders(base::ParentPath(path), 0755).has_value());
    if (content) {
      ASSERT_FALSE(base::AtomicWrite(path, *content, 0644));
    } else {
      std::filesystem::remove(path);
    }
  }
};

TEST_F(SpawnTest, CandidatesAndArguments) {
  // The order is part of the result: the program beside the running service comes first, then the
  // one staged for the operation.
  EXPECT_EQ(MaintenanceCandidates(source(), kOp),
            (std::vector<std::string>{
                folder(5) + "/QuiloMaintenance.exe",
                layout().staging + "/" + std::string(kOp) + "/QuiloMaintenance.exe"}));
  SpawnRegistry registry;
  // Each of these ids would be empty or lead to another folder once joined into a path. They yield
  // no candidates, and a spawn is refused with the layout error.
  for (std::string_view bad : {".", "..", "", "a/b", "../x"}) {
    EXPECT_TRUE(MaintenanceCandidates(source(), bad).empty()) << bad;
    EXPECT_EQ(SpawnMaintenance(source(), registry, MaintenanceMode::kUpdate, bad),
              wi::ErrInstallationLayout)
        << bad;
  }

  // Only the exact text "manual" adds --reopen. A trailing newline or space, a capital letter, an
  // empty file and a missing one all give the plain arguments.
  const std::vector<std::string> plain = {"--update", "--operation", std::string(kOp)};
  std::vector<std::string> reopen = plain;
  reopen.push_back("--reopen");
  const struct {
    std::optional<std::string> content;
    std::vector<std::string> want;
  } table[] = {
      {"manual", reopen}, {"manual\n", plain}, {"Manual", plain},
      {"manual ", plain}, {"", plain},         {std::nullopt, plain},
  };
  for (const auto& t : table) {
    ASSERT_NO_FATAL_FAILURE(handoff(kOp, t.content));
    EXPECT_EQ(MaintenanceArguments(layout(), MaintenanceMode::kUpdate, kOp), t.want)
        << t.content.value_or("(missing)");
  }
  // The file says "manual" again, yet recovery gets no --reopen: the handoff counts only for an
  // update.
  handoff(kOp, "manual");
  EXPECT_EQ(MaintenanceArguments(layout(), MaintenanceMode::kRecover, kOp),
            (std::vector<std::string>{"--recover", "--operation", std::string(kOp)}));
}

TEST_F(SpawnTest, StartsTheAuthenticatedProgramAndForgetsItAtExit) {
  ASSERT_NO_FATAL_FAILURE(handoff(kOp, "manual"));
  const std::string hold = folder(5) + "/hold";
  ASSERT_FALSE(testos::MakeFifo(hold));
  SpawnRegistry registry;
  ASSERT_FALSE(SpawnMaintenance(source(), registry, MaintenanceMode::kUpdate, kOp));
  const uint32_t pid = registry.Pid(kOp);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(registry.Alive(kOp));
  EXPECT_FALSE(registry.Alive("another"));

  // The program reports once it is waiting on the FIFO; opening it for writing meets it there.
  base::UniqueFd writer;
  // Opening for writing fails until the program has the FIFO open for reading, so it is retried.
  // Once it succeeds, the report file can be read.
  ASSERT_TRUE(testos::Eventually([&] {
    if (auto opened = testos::OpenFifoWriter(hold)) writer = std::move(*opened);
    return writer.valid();
  }));
  auto report = readAll(folder(5) + "/spawned.txt");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report,
            "--update\n--operation\n" + std::string(kOp) + "\n--reopen\ncwd " + folder(5) + "\n");
  auto spawned = process::Process::Open(pid);
  ASSERT_TRUE(spawned.has_value());
  // A process whose session id equals its own pid leads that session, so it does not belong to the
  // session of the service that started it.
  EXPECT_EQ(spawned->SessionId(), pid);  // a session of its own
  // Closing the only writer gives the program end-of-file, and it exits. The registry learns of
  // the exit a little later, hence the polling.
  writer.reset();
  EXPECT_TRUE(testos::Eventually([&] { return !registry.Alive(kOp); }));
}

TEST_F(SpawnTest, AProgramThatDoesNotAuthenticateIsNotStarted) {
  auto bytes = readAll(folder(5) + "/QuiloMaintenance.exe");
  ASSERT_TRUE(bytes.has_value());
  (*bytes)[100] ^= 0x01;
  ASSERT_FALSE(base::AtomicWrite(folder(5) + "/QuiloMaintenance.exe", *bytes, 0755));
  SpawnRegistry registry;
  EXPECT_EQ(SpawnMaintenance(source(), registry, MaintenanceMode::kRecover, kOp),
            wi::ErrInstallationSignature);
  EXPECT_FALSE(registry.Alive(kOp));
  // The program writes this file when it runs, so its absence shows that it was refused before the
  // start and not stopped afterwards.
  EXPECT_FALSE(std::filesystem::exists(folder(5) + "/spawned.txt"));
}

// Root starts it: a program that someone else may change, or one reached through a link, is
// not started.
TEST_F(SpawnTest, AProgramOthersMayChangeIsNotStarted) {
  const std::string program = folder(5) + "/QuiloMaintenance.exe";
  const std::string copy = fx_->dir() + "/QuiloMaintenance.exe";
  struct Case {
    const char* what;
    std::function<void()> change, undo;
  };
  // Returns the change as a callable with its own copies of path, owner and mode, so that it can
  // serve as either the change or the undo of a case.
  auto set = [](const std::string& path, uint32_t owner, uint32_t mode) {
    return [=] {
      ASSERT_FALSE(testos::SetOwner(path, owner, 0));
      std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
    };
  };
  const Case cases[] = {
      {"program of another user", set(program, 65534, 0755), set(program, 0, 0755)},
      {"group-writable program", set(program, 0, 0775), set(program, 0, 0755)},
      {"release folder of another user", set(folder(5), 65534, 0755), set(folder(5), 0, 0755)},
      {"release folder writable by others", set(folder(5), 0, 0777), set(folder(5), 0, 0755)},
      {"program swapped for a link to an identical copy",
       [&] {
         // The copy has the same bytes and signature as the original, so only the link itself can
         // be the reason for the refusal.
         std::filesystem::copy_file(program, copy);
         std::filesystem::rename(program, program + ".old");
         std::filesystem::create_symlink(copy, program);
       },
       [&] {
         std::filesystem::remove(program);
         std::filesystem::rename(program + ".old", program);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(c.change()) << c.what;
    SpawnRegistry registry;
    EXPECT_EQ(SpawnMaintenance(source(), registry, MaintenanceMode::kRecover, kOp),
              wi::ErrInstallationSignature)
        << c.what;
    EXPECT_FALSE(registry.Alive(kOp)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(folder(5) + "/spawned.txt")) << c.what;
    // Undone before the next case, so that each refusal has a single cause.
    ASSERT_NO_FATAL_FAILURE(c.undo()) << c.what;
  }
  // Put back, it authenticates again.
  EXPECT_FALSE(wi::AuthenticateImage(program, wi::kMaintenanceImage, kOp, layout(), fx_->policy()));
}

// The coordinator's peer checks go by the image of the process at the other end.
TEST_F(SpawnTest, PeersAreKnownByTheirImage) {
  // Quilo.exe and QuiloMaintenance.exe now have identical, validly signed contents. The checks
  // below can tell the two processes apart only by which file of the release each one runs.
  ASSERT_NO_FATAL_FAILURE(install(5, {{"Quilo.exe", maintenance_}}));
  const std::string hold = folder(5) + "/hold";
  ASSERT_FALSE(testos::MakeFifo(hold));
  auto spawns = std::make_shared<SpawnRegistry>();
  // The spawn registry is shared with the test, which later reads from it the pid of the program
  // that the callbacks started.
  const HostCallbacks callbacks({.principal = owner_,
                                 .info = fx_->InfoFor(5),
                                 .layout = layout(),
                                 .policy = fx_->policy(),
                                 .self = {exe(5), process::CurrentPid(), true, true},
                                 .spawns = spawns,
                                 .service_manager = {}});
  ASSERT_FALSE(callbacks.Spawn(kOp));
  EXPECT_TRUE(callbacks.SpawnAlive(kOp));
  auto launcher_folder = base::OpenFolder(folder(5));
  ASSERT_TRUE(launcher_folder.has_value());
  const auto launcher_image = base::OpenFileBeneath(*launcher_folder, "Quilo.exe");
  ASSERT_TRUE(launcher_image.has_value());
  auto launcher = process::Spawn(
      launcher_image->get(),
      {.args = {"Quilo.exe"}, .working_dir = folder(5), .new_session = true, .null_stdio = true});
  ASSERT_TRUE(launcher.has_value()) << launcher.error().Text();

  auto maintenance = winidentity::Open(spawns->Pid(kOp));
  auto ui = winidentity::Open(launcher->Pid());
  ASSERT_TRUE(maintenance && ui);
  // nobody is a default-made peer without a process identity. It must be refused by both checks,
  // just like a peer with the wrong image.
  const management::Peer maintenance_peer(*maintenance), ui_peer(*ui), nobody;
  management::Request request{.command = management::Command::kBeginMaintenance,
                              .operation_id = std::string(kOp)};
  // The two checks mirror each other: the maintenance program may begin maintenance but is no
  // window, and the window is accepted as a window but may not begin maintenance.
  EXPECT_FALSE(callbacks.VerifyPeer(maintenance_peer, request));
  EXPECT_EQ(callbacks.VerifyPeer(ui_peer, request), wi::ErrInstallationSignature);
  EXPECT_EQ(callbacks.VerifyPeer(nobody, request), wi::ErrInstallationSignature);
  EXPECT_FALSE(callbacks.VerifyUI(ui_peer));
  EXPECT_EQ(callbacks.VerifyUI(maintenance_peer), wi::ErrInstallationSignature);
  EXPECT_EQ(callbacks.VerifyUI(nobody), wi::ErrInstallationSignature);
  EXPECT_FALSE(callbacks.CanCancel());

  // Both stand-ins wait on the FIFO; one writer that closes lets both go.
  base::UniqueFd writer;
  ASSERT_TRUE(testos::Eventually([&] {
    if (auto opened = testos::OpenFifoWriter(hold)) writer = std::move(*opened);
    return writer.valid();
  }));
  writer.reset();
  // The test started the launcher itself and can wait for it directly. The maintenance program
  // belongs to the registry, so its end is seen only through SpawnAlive.
  EXPECT_TRUE(launcher->Wait(30000ms).has_value());
  EXPECT_TRUE(testos::Eventually([&] { return !callbacks.SpawnAlive(kOp); }));
}

}  // namespace
}  // namespace quilo::servicehost
