#include "launcher/handoff/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/authenticode/authenticode.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::handoff {
namespace {

using namespace std::chrono_literals;
using management::Command;
using management::ReplyCode;
using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;
using windowsinstall::ErrInstallationSignature;

// Not root's: the refusal of a privileged launcher is tested with this process, which runs as
// root, and every other launch needs an ordinary user.
constexpr uint32_t kOwnerUid = 4242;
// Replies carry this epoch, and the tests check that it comes back in "register_ui" and in the
// polls.
constexpr std::string_view kEpoch = "0123456789abcdef0123456789abcdef";

std::string SidOf(uint32_t uid) { return *identity::SidForUid(uid); }
base::Time Now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// The owner's service as the launcher sees it: every request is recorded, and `answer` decides
// the reply (a failure of the call when it returns an error).
class FakeService {
 public:
  // Set it before the launch starts: Call copies it under the lock, but the tests write it
  // without. An empty function throws when a request comes.
  std::function<base::Result<management::Response>(const management::Request&)> answer;

  // Waiters are woken before the reply is made, so a count reached in WaitForRequests says that a
  // request came, not that the launch has acted on its reply.
  base::Result<management::Response> Call(std::string_view owner,
                                          const management::Request& request) {
    std::function<base::Result<management::Response>(const management::Request&)> a;
    {
      std::lock_guard lock(mu_);
      owners_.push_back(std::string(owner));
      requests_.push_back(request);
      // The copy is called after the lock is released, so an answer may itself use Requests or
      // Owners without a deadlock on mu_.
      a = answer;
    }
    cv_.notify_all();
    return a(request);
  }
  // Waits until n requests have come (false after a limit only a fault reaches).
  bool WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    // n counts from the start of the test: with one launch, "status" is 1, "register_ui" is 2 and
    // the first poll is 3.
    return cv_.wait_for(lock, 60s, [&] { return requests_.size() >= n; });
  }
  std::vector<management::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Owners() {
    std::lock_guard lock(mu_);
    return owners_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<management::Request> requests_;
  std::vector<std::string> owners_;
};

std::vector<Command> CommandsOf(const std::vector<management::Request>& requests) {
  std::vector<Command> out;
  for (const auto& r : requests) out.push_back(r.command);
  return out;
}

// An installation of release 1 for kOwnerUid whose app is the stand-in, with the root launcher
// in place and both gate files; a process of kOwnerUid in a session of its own plays the user
// who starts the launcher.
class LaunchUITest : public windowsinstall::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    // Starting a process under kOwnerUid needs root. The skip returns at once, before the base
    // SetUp has made anything.
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    InstallFixtureTest::SetUp();
    auto app = base::ReadFileCapped(QUILO_STANDIN_APP, 1 << 30);
    ASSERT_TRUE(app);
    auto signed_app = authenticode::Sign(*app, fx_->publisher());
    ASSERT_TRUE(signed_app);
    // The stand-in is the release's launcher too, so that the root launcher can be run.
    files_ = fx_->Files(1, {{"QuiloApp.exe", *signed_app}, {"Quilo.exe", *signed_app}});
    // The release is described from files_ as they are now, so the signed images must be in the
    // map before this.
    const update::Release release = fx_->ReleaseFor(1, files_);
    release_id_ = release.release_id;
    auto desc = fx_->WriteRelease(*layout().ReleasePath(release.release_id), release, files_);
    ASSERT_TRUE(desc);
    auto verified = update::Verify(*desc, fx_->signer().Sign(*desc), Now(), fx_->policy(), 0);
    ASSERT_TRUE(verified) << verified.error().Text();
    ASSERT_FALSE(windowsinstall::RecordReceipt(Now(), layout(), *verified));
    ASSERT_FALSE(
        windowsinstall::WriteInstallation(layout(), fx_->InstallationFor(1, SidOf(kOwnerUid))));
    ASSERT_FALSE(base::AtomicWrite(layout().root + "/Quilo.exe", files_["Quilo.exe"], 0755));
    ASSERT_FALSE(base::AtomicWrite(layout().gate, "", 0644));
    ASSERT_FALSE(base::AtomicWrite(layout().admission, "", 0644));

    user_ = std::make_unique<pipe::testing::PeerProcess>(
        QUILO_PIPE_PEER,
        std::vector<std::string>{"--uid", std::to_string(kOwnerUid), "--setsid", "wait"});
    // Waiting for this line keeps the launch from examining a process that has not yet reported
    // ready.
    const std::string ready = user_->ReadLine();
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;

    log_ = temp_.File("started");
    setenv("QUILO_STANDIN_LOG", log_.c_str(), 1);
    options_.pid = static_cast<uint32_t>(user_->pid());
    options_.clock = &clock_;
    // The descriptor is signed by the fixture's signer, so the launch must judge it by the
    // fixture's policy and not by update::BuildTrust().
    options_.trust = [this]() -> base::Result<update::TrustPolicy> { return fx_->policy(); };
    options_.call = [this](const base::Context&, std::string_view owner,
                           const management::Request& r) { return service_.Call(owner, r); };
  }
  void TearDown() override {
    // A launch still running after a failed check ends with its context.
    run_.cancel();
    // gtest calls TearDown after a skipped or failed SetUp too, and get() leaves the future
    // invalid, so there may be no launch to wait for.
    if (launch_.valid()) launch_.wait();
    unsetenv("QUILO_STANDIN_LOG");
    ReleaseHold();
  }

  // Lets a holding app go: it reads the FIFO until its writer closes it. Once the writer could
  // open, the app is past its start.
  void ReleaseHold() {
    // Clearing fifo_ below makes a second call do nothing, so a test may let the app go early and
    // TearDown can still call this.
    if (fifo_.empty()) return;
    // Closes when this function returns; that gives the app its end of file, on which it exits
    // with 0.
    base::Result<base::UniqueFd> writer;
    EXPECT_TRUE(testos::Eventually([&] {
      writer = testos::OpenFifoWriter(fifo_);
      return writer.has_value();
    }));
    fifo_.clear();
  }

  // A service of release 1 that grants `lease` and answers every poll with poll_lease(n) for the
  // n-th poll (from 0).
  void Serve(std::string lease, std::function<std::string(int)> poll_lease = {}) {
    // Shared by the copies the service makes of its answer.
    auto polls = std::make_shared<std::atomic<int>>(0);
    service_.answer = [this, lease, poll_lease,
                       polls](const management::Request& r) -> base::Result<management::Response> {
      management::Response reply;
      reply.epoch = std::string(kEpoch);
      reply.info = fx_->InfoFor(1);
      if (r.command == Command::kRegisterUI) reply.lease_id = lease;
      // A poll is told from the opening "status" by the lease it carries. Without poll_lease it
      // gets an empty lease, which does not end the wait.
      if (r.command == Command::kStatus && !r.lease_id.empty() && poll_lease) {
        reply.lease_id = poll_lease((*polls)++);
      }
      return reply;
    };
  }
  // A lease that keeps the stand-in app running until the test ends.
  std::string HoldLease() {
    fifo_ = temp_.File("hold");
    EXPECT_FALSE(testos::MakeFifo(fifo_));
    return "hold:" + fifo_;
  }
  std::string Started() { return base::ReadFileCapped(log_, 4096).value_or(""); }
  base::Error Launch() { return LaunchUI(run_.ctx, layout(), options_); }
  // Launch on a task of its own.
  std::future<base::Error>& LaunchAsync() {
    // A deferred task would not run until get(), and the tests would wait in vain for it to sleep
    // on clock_.
    launch_ = std::async(std::launch::async, [this] { return Launch(); });
    return launch_;
  }

  std::map<std::string, std::string> files_;
  std::string release_id_;
  std::unique_ptr<pipe::testing::PeerProcess> user_;
  tempdir::TempDir temp_;
  std::string log_;
  // Empty while no app is held.
  std::string fifo_;
  base::FakeClock clock_;
  FakeService service_;
  Options options_;
  base::WithCancelResult run_ = base::WithCancel(base::Context::Background());
  // Declared last and so destroyed first, while the clock, service and options the launch uses
  // still exist.
  std::future<base::Error> launch_;
};

TEST_F(LaunchUITest, TheAppsExitBeforeTheHandOffIsTheOutcome) {
  struct Case {
    std::string lease;
    bool success;
  } cases[] = {{"exit-0", true}, {"exit-1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lease);
    ASSERT_FALSE(base::AtomicWrite(log_, "", 0644));
    Serve(c.lease, [&](int) { return c.lease; });
    // The polls would name the launch's own lease and nobody advances clock_, so only the app's
    // exit can end this call.
    base::Error err = Launch();
    EXPECT_EQ(!err, c.success) << err.Text();
    if (!c.success) {
      EXPECT_EQ(err.Text(), "process exited with code 1");
    }
    EXPECT_EQ(Started(), c.lease + "\n");
  }
  // Each run: "status" and "register_ui" to the installation's owner, with version 1 and the
  // status epoch; never "release_ui".
  auto requests = service_.Requests();
  // Two runs of at least two requests each make 4; the first two belong to the run with "exit-0".
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0], (management::Request{.version = 1, .command = Command::kStatus}));
  EXPECT_EQ(requests[1],
            (management::Request{
                .version = 1, .command = Command::kRegisterUI, .epoch = std::string(kEpoch)}));
  for (const auto& r : requests) EXPECT_NE(r.command, Command::kReleaseUI);
  for (const auto& owner : service_.Owners()) EXPECT_EQ(owner, SidOf(kOwnerUid));
}

TEST_F(LaunchUITest, ItsOwnOrAnEmptyLeaseKeepsTheLauncherWaitingUntilAnotherTakesOver) {
  const std::string lease = HoldLease();
  const std::vector<std::string> polls = {lease, "", lease, "lease-of-the-app"};
  Serve(lease, [&](int n) { return polls.at(n); });
  auto& launch = LaunchAsync();
  for (size_t n = 0; n < polls.size(); ++n) {
    // The clock may move only once the launch sleeps on it. An advance made earlier would be lost
    // to a timer set afterwards, and the launch would sleep on.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    // Still running means that the reply to the poll before did not end it: turn 2, for example,
    // follows the empty lease of poll 1.
    EXPECT_EQ(launch.wait_for(0s), std::future_status::timeout) << "poll " << n;
    clock_.Advance(kHandoffPoll);
    ASSERT_TRUE(service_.WaitForRequests(3 + n));
  }
  // The app is still held by its FIFO, so the launch ended by the foreign lease of the last poll
  // and not by an exit.
  EXPECT_FALSE(launch.get());
  ReleaseHold();
  EXPECT_EQ(Started(), lease + "\n");
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2 + polls.size());
  // The first two requests are "status" and "register_ui"; the other four are the polls, which
  // must keep asking with the granted lease, whatever the replies named.
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], (management::Request{.version = 1,
                                                .command = Command::kStatus,
                                                .epoch = std::string(kEpoch),
                                                .lease_id = lease}));
  }
}

TEST_F(LaunchUITest, FailedPollsAreIgnored) {
  const std::string lease = HoldLease();
  int polls = 0;
  service_.answer = [&](const management::Request& r) -> base::Result<management::Response> {
    management::Response reply{.epoch = std::string(kEpoch), .info = fx_->InfoFor(1)};
    if (r.command == Command::kRegisterUI) reply.lease_id = lease;
    if (!r.lease_id.empty()) {
      // Poll 1 fails as a call, poll 2 names another lease but under a code other than "ok", and
      // poll 3 is the real hand-over.
      if (++polls == 1) return base::Fail(management::ErrUnavailable);
      // The comma keeps both assignments under the if.
      if (polls == 2) reply.code = ReplyCode::kBusy, reply.lease_id = "lease-of-the-app";
      if (polls == 3) reply.lease_id = "lease-of-the-app";
    }
    return reply;
  };
  auto& launch = LaunchAsync();
  for (size_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(kHandoffPoll);
    // Had poll 2 been taken for the hand-over, request 5 would never come and the last turn would
    // fail here.
    ASSERT_TRUE(service_.WaitForRequests(3 + n));
  }
  // The app is still held at this point; TearDown lets it go.
  EXPECT_FALSE(launch.get());
}

TEST_F(LaunchUITest, APendingJournalMakesItWaitWithTheGatesFree) {
  ASSERT_FALSE(base::AtomicWrite(layout().journal, "{}", 0644));
  Serve("exit-0", [](int) { return "exit-0"; });
  auto& launch = LaunchAsync();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    // Waiting, it holds neither gate, so the transaction can go on.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 30s);
    // The limit above runs on the real clock because clock_ stands still here, and a limit on it
    // would never run out.
    auto admission = windowsinstall::AcquireMaintenanceAdmission(ctx, layout(), "op-1");
    ASSERT_TRUE(admission) << admission.error().Text();
    auto gate = windowsinstall::AcquireMaintenance(ctx, layout(), "op-1");
    ASSERT_TRUE(gate) << gate.error().Text();
    // Both holds must be gone before the clock moves, or the launch's next try would run into
    // them.
    gate->Close();
    admission->Close();
    cancel();
    // The gates come before the service: while the journal is pending not even "status" is sent.
    EXPECT_TRUE(service_.Requests().empty());
    clock_.Advance(kLaunchGateRetry);
  }
  // The journal is removed while the launch sleeps, so the try after this advance is the first
  // that can succeed.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  std::error_code ec;
  std::filesystem::remove(layout().journal, ec);
  clock_.Advance(kLaunchGateRetry);
  EXPECT_FALSE(launch.get());
  EXPECT_EQ(Started(), "exit-0\n");
}

// Every refusal comes before the app is started.
TEST_F(LaunchUITest, RefusalsStartNothing) {
  struct Case {
    std::string name;
    std::function<void()> change;
    base::Error want;
    // Shows how far the launch got: nothing sent when a check of the process or image refuses,
    // "status" alone when its reply is refused, both when the lease is.
    std::vector<Command> sent;
  } cases[] = {
      {"the service's info differs in the revision",
       [&] {
         Serve("exit-0");
         // inner copies the answer Serve has just set before the assignment replaces it, so the
         // reply differs from a good one in the revision alone.
         service_.answer = [this, inner = service_.answer](const management::Request& r) {
           auto reply = inner(r);
           reply->info.revision += "x";
           return reply;
         };
       },
       ErrInstallationRecoveryRequired,
       {Command::kStatus}},
      {"the service answers busy",
       [&] {
         service_.answer = [](const management::Request&) -> base::Result<management::Response> {
           return management::Response{.code = ReplyCode::kBusy};
         };
       },
       ErrInstallationRecoveryRequired,
       {Command::kStatus}},
      {"the service cannot be reached",
       [&] {
         service_.answer = [](const management::Request&) -> base::Result<management::Response> {
           return base::Fail(management::ErrUnavailable);
         };
       },
       ErrInstallationRecoveryRequired,
       {Command::kStatus}},
      {"the lease is refused",
       [&] {
         Serve("exit-0");
         service_.answer = [this, inner = service_.answer](const management::Request& r) {
           auto reply = inner(r);
           if (r.command == Command::kRegisterUI) reply->code = ReplyCode::kIdentityRejected;
           return reply;
         };
       },
       ErrInstallationRecoveryRequired,
       {Command::kStatus, Command::kRegisterUI}},
      {"an empty lease",
       [&] { Serve(""); },
       ErrInstallationRecoveryRequired,
       {Command::kStatus, Command::kRegisterUI}},
      {"a privileged launcher",
       [&] { Serve("exit-0"), options_.pid = process::CurrentPid(); },
       ErrInstallationLayout,
       {}},
      {"the root launcher is not the release's",
       [&] {
         Serve("exit-0");
         // This image belongs to the same release, which is not enough: the root file must be the
         // release's launcher itself.
         ASSERT_FALSE(
             base::AtomicWrite(layout().root + "/Quilo.exe", files_["QuiloMaintenance.exe"], 0755));
       },
       ErrInstallationSignature,
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The privileged case changes the pid, which must not carry over into the next case.
    const Options saved = options_;
    ASSERT_FALSE(base::AtomicWrite(log_, "", 0644));
    ASSERT_FALSE(base::AtomicWrite(layout().root + "/Quilo.exe", files_["Quilo.exe"], 0755));
    service_.answer = {};
    c.change();
    // Requests add up over the cases, so each one is judged only by those that came after this
    // count.
    const size_t before = service_.Requests().size();
    // Runs on this thread without anyone advancing clock_: a refusal has to come before the launch
    // first waits.
    EXPECT_EQ(Launch(), c.want);
    auto requests = service_.Requests();
    EXPECT_EQ(CommandsOf({requests.begin() + before, requests.end()}), c.sent);
    EXPECT_EQ(Started(), "");
    options_ = saved;
  }
}

// After a repair the launch is the root launcher's: it runs without arguments (the stand-in
// answers a command line without a lease with 90), and only when it is the release's own.
TEST_F(LaunchUITest, LaunchFromRootRunsTheAuthenticRootLauncherAlone) {
  base::Error ran = LaunchFromRoot(run_.ctx, layout(), options_);
  ASSERT_TRUE(ran);
  const auto* exit = base::As<process::ExitError>(ran);
  ASSERT_NE(exit, nullptr) << ran.Text();
  EXPECT_EQ(exit->code(), 90);

  ASSERT_FALSE(
      base::AtomicWrite(layout().root + "/Quilo.exe", files_["QuiloMaintenance.exe"], 0755));
  EXPECT_EQ(LaunchFromRoot(run_.ctx, layout(), options_), ErrInstallationSignature);
  // Neither launch asks the service for anything: the lease is left to the root launcher that is
  // started.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST(ActiveUIPathTest, TheActiveReleasesAppOfTheOwner) {
  // The test writes no release, so the path must come from the layout and the record without the
  // app's file being there.
  auto fx = windowsinstall::testing::InstallFixture::Make();
  ASSERT_TRUE(fx);
  const windowsinstall::Installation record = fx->InstallationFor(1);
  const std::string owner(windowsinstall::testing::kOwner);
  auto path = activeUIPath(owner, fx->layout(), record);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, *fx->layout().ReleasePath(record.active_release_id) + "/QuiloApp.exe");

  windowsinstall::Installation invalid = record;
  // As a folder name this id would lead out of the releases' folder, so the record must fail
  // before a path is built.
  invalid.active_release_id = "..";
  EXPECT_EQ(pipe::testing::ErrOf(activeUIPath(owner, fx->layout(), invalid)),
            ErrInstallationLayout);
  EXPECT_EQ(pipe::testing::ErrOf(activeUIPath(SidOf(kOwnerUid), fx->layout(), record)),
            ErrInstallationLayout)
      << "another user";
  windowsinstall::Layout bad = fx->layout();
  // Record and owner are right here, which leaves the altered layout as the only ground for
  // refusal.
  bad.journal += "x";
  EXPECT_EQ(pipe::testing::ErrOf(activeUIPath(owner, bad, record)), ErrInstallationLayout);
}

}  // namespace
}  // namespace quilo::handoff
