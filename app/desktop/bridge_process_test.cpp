/*
 * Checks StartOwnerBridgeProcess from two sides. The first fixture replaces the record, identity,
 * trust, start, pipe and clock with fakes steered by its fields: a test sets the fields, calls
 * Start and then looks at the returned error and the counted starts and pipe tries. The second
 * fixture starts real processes as another user, which needs root, and keeps the child handle, the
 * identity reading and the pipe dial real. Tests in which the start has to wait on the fake clock
 * run it on a second thread, while the test's own thread moves the clock.
 */
#include "app/desktop/bridge_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/ownerbridge/ownerbridge.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"

namespace quilo::desktop {
namespace {

using namespace std::chrono_literals;
using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;
using windowsinstall::ErrInstallationSignature;

// Both the record and kApp carry this SID, so the default app passes the owner check; the "another
// user" cases differ from it only in the last number.
constexpr std::string_view kOwner = "S-1-5-21-1-2-3-1000";
constexpr std::string_view kOp = "0123456789abcdef0123456789abcdef";
// FakeChild::Pid and the default pipe answer both give this number, which is what lets the default
// run succeed.
constexpr uint32_t kChildPid = 4242;

const windowsinstall::Layout& TestLayout() {
  static const windowsinstall::Layout layout =
      windowsinstall::NewLayout("/opt/Quilo VPN", "/var/lib/Quilo VPN");
  return layout;
}
// Must stay the root given in TestLayout plus the launcher's file name: the first test expects the
// start to derive this path from the layout.
const std::string kLauncher = "/opt/Quilo VPN/Quilo.exe";

// The session is nonzero because an app in session 0 is refused.
const StartupProcess kApp{.sid = std::string(kOwner), .session_id = 7};

// A launcher child whose liveness and identity the test sets.
class FakeChild final : public LauncherChild {
 public:
  // Shared between the test and the child, because the start hands the child over in a unique_ptr
  // and the test still has to change it afterwards.
  struct State {
    // Atomic because a pipe answer may clear it on the thread that runs the start.
    std::atomic<bool> alive{true};
    LauncherProcess facts{.process = kApp, .image_path = kLauncher};
    // When set it wins over facts; empty means that facts are returned.
    base::Error identify_error;
  };
  explicit FakeChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
  uint32_t Pid() const override { return kChildPid; }
  bool Alive() const override { return state_->alive; }
  // Liveness is not consulted here, so a test can model a dead child whose identity still reads as
  // well as a live one whose identity does not.
  base::Result<LauncherProcess> Identify() override {
    if (state_->identify_error) return base::Fail(state_->identify_error);
    return state_->facts;
  }

 private:
  std::shared_ptr<State> state_;
};

// An environment of fakes: the record names kOwner, the app is kApp, the start hands out a
// FakeChild and records its arguments, and the pipe answers as pipe_answer says.
class BridgeStartTest : public ::testing::Test {
 protected:
  // The fakes capture the fixture and read its fields when called, so the environment must not
  // outlive the test. The limit is not set and stays at kBridgeStartLimit.
  BridgeProcessEnv Env() {
    return BridgeProcessEnv{
        .record = [](const windowsinstall::Layout&) -> base::Result<windowsinstall::Installation> {
          return windowsinstall::Installation{.owner_sid = std::string(kOwner)};
        },
        .self = [this]() -> base::Result<StartupProcess> { return self_; },
        .trust = []() -> base::Result<update::TrustPolicy> { return update::TrustPolicy{}; },
        .start = [this](const windowsinstall::Layout&, const update::TrustPolicy&,
                        std::string_view path, std::span<const std::string> args)
            -> base::Result<std::unique_ptr<LauncherChild>> {
          std::lock_guard lock(mu_);
          starts_.push_back(std::string(path));
          args_.assign(args.begin(), args.end());
          // Checked after the recording above, so a start that fails still counts in Starts().
          if (start_error_) return base::Fail(start_error_);
          // Every start gets its own child object over the same state, so settings carry over from
          // one Start to the next within a test.
          return std::make_unique<FakeChild>(child_);
        },
        .open_pipe = [this](const base::Context& ctx,
                            std::string_view name) -> base::Result<uint32_t> {
          ++tries_;
          EXPECT_EQ(name, *ownerbridge::OwnerEndpoint(op_));
          // Holds even though Start passes a context without a deadline: the start itself has to
          // bound each try.
          EXPECT_TRUE(ctx.Deadline().has_value());
          return pipe_answer_(ctx);
        },
        .clock = &clock_,
    };
  }
  base::Error Start(std::string_view op = kOp) {
    // Set before the call so that the pipe fake works out the expected name from the same id.
    op_ = std::string(op);
    return StartOwnerBridgeProcess(base::Context::Background(), op, TestLayout(), Env());
  }
  size_t Starts() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }

  base::FakeClock clock_;
  std::string op_ = std::string(kOp);
  StartupProcess self_ = kApp;
  base::Error start_error_;
  std::shared_ptr<FakeChild::State> child_ = std::make_shared<FakeChild::State>();
  // The default answer names the started child as the server, so a test that leaves it alone
  // passes the pipe check.
  std::function<base::Result<uint32_t>(const base::Context&)> pipe_answer_ =
      [](const base::Context&) -> base::Result<uint32_t> { return kChildPid; };
  // Not reset between Start calls, so a test with several calls compares the sum of their tries.
  std::atomic<int> tries_{0};
  std::mutex mu_;
  std::vector<std::string> starts_;
  std::vector<std::string> args_;
};

TEST_F(BridgeStartTest, TheRootLauncherStartsForTheOperationAndItsPipeAnswers) {
  EXPECT_FALSE(Start());
  ASSERT_EQ(Starts(), 1u);
  EXPECT_EQ(starts_[0], kLauncher);
  // The list begins with the launcher path itself, since the first argument of a process is its
  // own name.
  EXPECT_EQ(args_, (std::vector<std::string>{kLauncher, "--installer-owner", std::string(kOp)}));
  // The first try succeeds, so nothing has to move the fake clock and the start can run on the
  // test's own thread.
  EXPECT_EQ(tries_, 1);
}

// Covers the length limit from both sides, 81 characters refused and 80 accepted, and names that
// would be empty, a folder reference or a path with a separator.
TEST_F(BridgeStartTest, ABadOperationIdStartsNothing) {
  for (const std::string& op : {std::string(81, 'a'), std::string("."), std::string(".."),
                                std::string(""), std::string("a/b")}) {
    EXPECT_EQ(Start(op), ErrInstallationLayout) << op;
  }
  EXPECT_FALSE(Start(std::string(80, 'a')));  // the longest id is still one
  // The one start belongs to the 80-character id; a bad id that got through would raise the count.
  EXPECT_EQ(Starts(), 1u);
}

// Each case differs from kApp in one property, so a refusal can be traced to the check of that
// property.
TEST_F(BridgeStartTest, AnAppThatMayNotStartTheBridgeStartsNothing) {
  const struct {
    std::string name;
    StartupProcess self;
  } cases[] = {
      {"elevated", {.elevated = true, .sid = std::string(kOwner), .session_id = 7}},
      {"privileged", {.privileged = true, .sid = std::string(kOwner), .session_id = 7}},
      {"the system", {.system = true, .sid = std::string(kOwner), .session_id = 7}},
      {"another user", {.sid = "S-1-5-21-1-2-3-1001", .session_id = 7}},
      {"session 0", {.sid = std::string(kOwner), .session_id = 0}},
  };
  for (const auto& c : cases) {
    self_ = c.self;
    EXPECT_EQ(Start(), ErrInstallationLayout) << c.name;
  }
  EXPECT_EQ(Starts(), 0u);
}

TEST_F(BridgeStartTest, TheStepsErrorsPassThroughUnchanged) {
  const base::Error start_failed = base::Error::New("start failed");
  start_error_ = start_failed;
  EXPECT_EQ(Start(), start_failed);
  start_error_ = {};

  const base::Error unreadable = base::Error::New("identity unreadable");
  child_->identify_error = unreadable;
  // The child is still alive here, which is why the identity error comes back as it is; for a dead
  // child the same failure becomes recovery.
  EXPECT_EQ(Start(), unreadable);
  // The identity is read before the pipe is dialed, so this failure costs no try.
  EXPECT_EQ(tries_, 0);
}

// Here the launcher has already been started, and what was read of it decides. Apart from the two
// image cases, each entry changes one property of kApp and keeps the right path.
TEST_F(BridgeStartTest, AStartedProcessThatIsNotTheAppsPlainLauncherIsRefused) {
  const struct {
    std::string name;
    LauncherProcess facts;
  } cases[] = {
      {"privileged",
       {{.privileged = true, .sid = std::string(kOwner), .session_id = 7}, kLauncher}},
      {"elevated", {{.elevated = true, .sid = std::string(kOwner), .session_id = 7}, kLauncher}},
      {"another user", {{.sid = "S-1-5-21-1-2-3-1001", .session_id = 7}, kLauncher}},
      {"another session", {{.sid = std::string(kOwner), .session_id = 8}, kLauncher}},
      {"another image", {kApp, "/opt/Quilo VPN/releases/x/Quilo.exe"}},
      {"no image", {kApp, ""}},
  };
  for (const auto& c : cases) {
    child_->facts = c.facts;
    EXPECT_EQ(Start(), ErrInstallationLayout) << c.name;
  }
  // A refused launcher's pipe is never dialed; the count covers all the cases above.
  EXPECT_EQ(tries_, 0);
  // The image path is compared after cleaning.
  child_->facts = {kApp, "/opt/Quilo VPN/./Quilo.exe"};
  EXPECT_FALSE(Start());
}

TEST_F(BridgeStartTest, APipeServedByAnotherProcessIsAForeignServer) {
  // The server would be process 4243 while the child is 4242.
  pipe_answer_ = [](const base::Context&) -> base::Result<uint32_t> { return kChildPid + 1; };
  EXPECT_EQ(Start(), ErrInstallationSignature);
  pipe_answer_ = [](const base::Context&) -> base::Result<uint32_t> {
    return base::Fail(pipe::ErrWrongServer);
  };
  EXPECT_EQ(Start(), ErrInstallationSignature);
  // The right server, but the launcher ended meanwhile.
  pipe_answer_ = [this](const base::Context&) -> base::Result<uint32_t> {
    // The child is alive when the try begins and gone when it answers. A matching id is not
    // enough, because the system can give an ended process's number to another one, so liveness is
    // asked again after the answer.
    child_->alive = false;
    return kChildPid;
  };
  EXPECT_EQ(Start(), ErrInstallationSignature);
}

TEST_F(BridgeStartTest, ALauncherThatEndsBeforeItsPipeAnswersIsRecoveryAtOnce) {
  child_->alive = false;
  EXPECT_EQ(Start(), ErrInstallationRecoveryRequired);
  // Death is noticed before the first dial, although the identity still reads.
  EXPECT_EQ(tries_, 0);
  // Dead by the time its identity is read.
  child_->identify_error = base::Error::New("ended");
  EXPECT_EQ(Start(), ErrInstallationRecoveryRequired);
  // Ending while the app waits for its pipe.
  child_->identify_error = {};
  child_->alive = true;
  pipe_answer_ = [this](const base::Context&) -> base::Result<uint32_t> {
    // The counter is raised before this answer runs, and the two starts above made no try, so 3
    // means the third try of this start.
    if (tries_ == 3) child_->alive = false;
    return base::Fail(pipe::ErrNotFound);
  };
  auto run = std::async(std::launch::async, [&] { return Start(); });
  while (run.wait_for(0s) != std::future_status::ready) {
    // Each failed try pauses on the clock: move it on while the start waits.
    if (clock_.BlockUntilWaiters(2, 10ms)) clock_.Advance(kBridgeRetryPause);
  }
  EXPECT_EQ(run.get(), ErrInstallationRecoveryRequired);
  EXPECT_EQ(tries_, 3);
}

TEST_F(BridgeStartTest, APipeThatNeverAnswersEndsAtTheLimit) {
  pipe_answer_ = [](const base::Context& ctx) -> base::Result<uint32_t> {
    // Once the context has ended its own error is given, otherwise the pipe is just not there yet.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(pipe::ErrNotFound);
  };
  auto run = std::async(std::launch::async, [&] { return Start(); });
  // The limit's timer and the first pause.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  // Moves to 9999ms, one step short of the 10s limit, where the start must still be waiting; the
  // next 1ms reaches it.
  clock_.Advance(kBridgeStartLimit - 1ms);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  EXPECT_EQ(run.get(), base::ErrDeadlineExceeded);
  // No exact count is expected, because one large step of the clock passes over many 20ms pauses
  // at once.
  EXPECT_GE(tries_, 1);
  EXPECT_EQ(Starts(), 1u);

  // The caller's context ends it sooner, with its own error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto early = std::async(std::launch::async, [&, c = ctx] {
    return StartOwnerBridgeProcess(c, kOp, TestLayout(), Env());
  });
  // Makes sure the second start is already waiting when it is cancelled. The clock is not moved
  // again, so only the cancel can end it.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  cancel();
  EXPECT_EQ(early.get(), base::ErrCanceled);
}

// ---- With real processes ----------------------------------------------------------------

constexpr uint32_t kUserUid = 4545;

// The stand-in launcher (QUILO_BRIDGE_CHILD, named "Quilo.exe", its folder standing for the
// installation root) started as kUserUid in the test's session, with the real child handle, the
// real pipe dial and the real identity checks; the app is kUserUid's plain process.
class BridgeChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root for another user's processes";
    machine_ = paths::MachinePaths::UnderRoot(root_.path());
    ASSERT_FALSE(pipe::EnsureUserFolder(machine_, kUserUid));
    const std::string folder(base::ParentPath(QUILO_BRIDGE_CHILD));
    layout_ = windowsinstall::NewLayout(folder, "/nonexistent/Quilo VPN");
    auto self = process::Process::Open(process::CurrentPid());
    ASSERT_TRUE(self);
    auto session = self->SessionId();
    ASSERT_TRUE(session);
    // An app in session 0 is refused, so no test here could get as far as its launcher.
    if (*session == 0) GTEST_SKIP() << "the test runs outside a session";
    app_ = StartupProcess{.sid = *identity::SidForUid(kUserUid), .session_id = *session};
  }
  void TearDown() override {
    // Only killed, not waited for: AdoptLauncherChild's task already collects their exit. The
    // foreign processes have no such task and are collected here.
    for (process::Process& p : started_) {
      (void)p.Kill();
    }
    for (process::Process& p : foreign_) {
      (void)p.Kill();
      (void)p.Wait();
    }
  }

  // The stand-in started as kUserUid with the given mode arguments.
  base::Result<process::Process> Spawn(std::vector<std::string> args) {
    // Owns the descriptor that Spawn is lent below, so it has to stay in scope until Spawn has
    // returned.
    base::Result<base::UniqueFd> image = base::OpenForReading(QUILO_BRIDGE_CHILD);
    if (!image) return base::Fail(image.error());
    args.insert(args.begin(), QUILO_BRIDGE_CHILD);
    process::SpawnOptions spawn{.args = std::move(args), .null_stdio = true};
    spawn.run_as = process::SpawnOptions::User{.uid = kUserUid, .gid = kUserUid};
    return process::Spawn(image->get(), spawn);
  }
  std::vector<std::string> Serve() const {
    // The root, user and pipe name must match what openOwnerPipe dials, or the start would never
    // find the pipe.
    return {"serve", root_.path(), std::to_string(kUserUid), *ownerbridge::OwnerEndpoint(kOp)};
  }

  BridgeProcessEnv Env(std::vector<std::string> mode) {
    BridgeProcessEnv env = BridgeProcessEnv::For(machine_);
    env.record =
        [this](const windowsinstall::Layout&) -> base::Result<windowsinstall::Installation> {
      // The record and the app's identity both come from app_, so changing its SID keeps the app
      // the owner and only makes the child a stranger.
      return windowsinstall::Installation{.owner_sid = app_.sid};
    };
    env.self = [this]() -> base::Result<StartupProcess> { return app_; };
    env.trust = []() -> base::Result<update::TrustPolicy> { return update::TrustPolicy{}; };
    env.start = [this, mode](
                    const windowsinstall::Layout&, const update::TrustPolicy&, std::string_view,
                    std::span<const std::string>) -> base::Result<std::unique_ptr<LauncherChild>> {
      base::Result<process::Process> p = Spawn(mode);
      if (!p) return base::Fail(p.error());
      // A second handle on the same process, taken before the first is moved into the child, so
      // that the fixture can still check and kill it.
      base::Result<process::Process> kept = p->Retain();
      if (!kept) return base::Fail(kept.error());
      started_.push_back(std::move(*kept));
      return AdoptLauncherChild(std::move(*p));
    };
    env.open_pipe = [this](const base::Context& ctx, std::string_view name) {
      // The user is given explicitly because the test runs as root while the pipe lies in
      // kUserUid's folder.
      return openOwnerPipe(ctx, machine_, kUserUid, name);
    };
    return env;
  }
  base::Error Start(std::vector<std::string> mode) {
    return StartOwnerBridgeProcess(base::Context::Background(), kOp, layout_, Env(std::move(mode)));
  }

  pipe::testing::TempRoot root_;
  paths::MachinePaths machine_;
  windowsinstall::Layout layout_;
  StartupProcess app_;
  std::vector<process::Process> started_;
  std::vector<process::Process> foreign_;
};

TEST_F(BridgeChildTest, TheStartedLauncherServingItsPipeIsProven) {
  EXPECT_FALSE(Start(Serve()));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_TRUE(started_[0].Alive());  // the proof connection left it serving
  // It answers a second client the same way.
  EXPECT_EQ(*openOwnerPipe(base::Context::Background(), machine_, kUserUid,
                           *ownerbridge::OwnerEndpoint(kOp)),
            started_[0].Pid());
}

TEST_F(BridgeChildTest, APipeServedByAnotherProcessOfTheUserIsAForeignServer) {
  base::Result<process::Process> foreign = Spawn(Serve());
  ASSERT_TRUE(foreign);
  // Stored at once so that TearDown ends it whatever the start returns.
  foreign_.push_back(std::move(*foreign));
  // The foreign process has the right user, program and pipe name, so only its process id gives it
  // away. The idle launcher stays alive, which rules out the recovery error.
  EXPECT_EQ(Start({"idle"}), ErrInstallationSignature);
}

// The result is the same whether the exit is noticed before the identity is read or between pipe
// tries, so the test does not depend on timing.
TEST_F(BridgeChildTest, ALauncherThatExitsAtOnceIsRecoveryWithoutWaiting) {
  EXPECT_EQ(Start({"exit"}), ErrInstallationRecoveryRequired);
}

TEST_F(BridgeChildTest, ALauncherRunningAsAnotherUserThanTheAppIsRefused) {
  // The app (and the record) are kUserUid + 1's; the started process, read for real, is not.
  app_.sid = *identity::SidForUid(kUserUid + 1);
  EXPECT_EQ(Start(Serve()), ErrInstallationLayout);
}

}  // namespace
}  // namespace quilo::desktop
