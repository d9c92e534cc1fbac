/*
 * Checks how launcher command lines are read and how a run is carried out. A table feeds
 * launcherMode one argument list at a time and compares the mode or expects a refusal. The other
 * tests call runLauncher through a fixture whose steps are lambdas over its own fields: a test
 * sets an outcome field, runs, then reads the exit code, the recorded calls, the output or the
 * deadline. The call log grows across the runs of one test, so a test clears it before counting
 * again.
 */
#include "launcher/modes/modes.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "base/fake_clock.h"
#include "core/windowsinstall/uninstall_options.h"
#include "platform/shellenv/fake_run_as_admin.h"

namespace quilo::modes {
namespace {

namespace wi = windowsinstall;
using Args = std::vector<std::string>;

// Options match exactly and by case, and an extra or missing argument refuses the whole line. Ids
// may hold letters, digits, '-' and '.', but "." and ".." are refused, as are an empty id, '_' and
// non-ASCII bytes. For the uninstall manager, --stop-vpn and --remove-user-data count only
// together with --with-owner, in whatever order they come, and a repeated or unknown flag is
// refused.
TEST(LauncherMode, Table) {
  // The two sides of the length limit: 80 characters are accepted, 81 are refused, in both modes
  // that take an id.
  const std::string id80(80, 'a');
  const std::string id81(81, 'a');
  const struct {
    Args args;
    std::optional<LauncherMode> want;  // none: refused
  } cases[] = {
      {{}, LauncherMode{Mode::kLaunch, ""}},
      {{"--build-info"}, LauncherMode{Mode::kInfo, ""}},
      {{"--build-info", "x"}, std::nullopt},
      {{"--uninstall"}, LauncherMode{Mode::kUninstall, ""}},
      {{"--repair"}, LauncherMode{Mode::kRepair, ""}},
      {{"--repair", "op-1"}, std::nullopt},
      {{"--Repair"}, std::nullopt},
      {{"--operation", "op-1"}, std::nullopt},
      {{"--installer-owner", "op-1.A"}, LauncherMode{Mode::kBridge, "op-1.A"}},
      {{"--installer-owner", id80}, LauncherMode{Mode::kBridge, id80}},
      {{"--installer-owner", id81}, std::nullopt},
      {{"--installer-owner", "a_b"}, std::nullopt},
      {{"--installer-owner", "op\xc3\xa9"}, std::nullopt},
      {{"--installer-owner", "."}, std::nullopt},
      {{"--installer-owner", ".."}, std::nullopt},
      {{"--installer-owner", ""}, std::nullopt},
      {{"--installer-owner"}, std::nullopt},
      {{"--installer-owner", "op-1", "x"}, std::nullopt},
      {{"--uninstall-manager", "--operation", "op1"}, LauncherMode{Mode::kUninstallManager, "op1"}},
      {{"--uninstall-manager", "--operation", "op1", "--with-owner", "--stop-vpn"},
       LauncherMode{Mode::kUninstallManager, "op1"}},
      {{"--uninstall-manager", "--operation", "op1", "--remove-user-data", "--with-owner",
        "--stop-vpn"},
       LauncherMode{Mode::kUninstallManager, "op1"}},
      {{"--uninstall-manager", "--operation", "op1", "--stop-vpn"}, std::nullopt},
      {{"--uninstall-manager", "--operation", "op1", "--remove-user-data"}, std::nullopt},
      {{"--uninstall-manager", "--operation", "op1", "--with-owner", "--with-owner"}, std::nullopt},
      {{"--uninstall-manager", "--operation", "op1", "--force"}, std::nullopt},
      {{"--uninstall-manager", "--operation", ".."}, std::nullopt},
      {{"--uninstall-manager", "--operation", "."}, std::nullopt},
      {{"--uninstall-manager", "--operation", id81}, std::nullopt},
      {{"--uninstall-manager", "--operation", "a_b"}, std::nullopt},
      {{"--uninstall-manager", "--operation", "\xc3\xa9"}, std::nullopt},
      {{"--uninstall-manager", "--operation"}, std::nullopt},
      {{"--uninstall-manager", "--id", "op1"}, std::nullopt},
      {{"--uninstall-manager"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    // The rows share one loop body, so the trace names the failing one by its arguments, for
    // example [--repair][op-1]. The brackets keep an empty argument visible as [].
    SCOPED_TRACE(name);
    base::Result<LauncherMode> got = launcherMode(c.args);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      // A refused row has no mode to compare, and reading *c.want below needs a value.
      continue;
    }
    // ASSERT rather than EXPECT, because *got may be read only when there is a result. The first
    // failure here ends the whole table.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
}

// A bridge that is done when the test says and counts its closes in the test's counter.
class FakeBridge : public ownerserver::OwnerBridge {
 public:
  // Holds a reference to the fixture's counter, so the count can still be read after runLauncher
  // has destroyed the bridge.
  explicit FakeBridge(int& closes) : closes_(closes) {}
  base::Error Close() override {
    ++closes_;
    return {};
  }
  const base::Event& Done() const override { return done; }
  base::Event done;

 private:
  int& closes_;
};

// Steps that record what ran; each answers success unless the test sets an error.
class RunLauncherTest : public ::testing::Test {
 protected:
  // The lambdas capture this and read the outcome fields when they are called, so a test can
  // change an outcome between two runs without building the steps again.
  RunLauncherTest() {
    steps_.clock = &clock_;
    steps_.deelevate = [this](std::span<const std::string>) {
      calls_.push_back("deelevate");
      return deelevated_;
    };
    steps_.layout = [] { return wi::NewLayout("/opt/Quilo VPN", "/var/lib/Quilo VPN"); };
    steps_.new_operation_id = [] { return wi::NewOperationID(); };
    steps_.info = [this] { return info_; };
    steps_.write_output = [this](std::string_view text) {
      output_ += text;
      return base::Error();
    };
    steps_.launch_ui = [this](const base::Context& ctx, const wi::Layout&) {
      calls_.push_back("launch");
      // Keeps the deadline the step was given, so that a test can compare it with the clock plus
      // the expected limit.
      deadline_ = ctx.Deadline();
      return launch_error_;
    };
    steps_.launch_repaired = [this](const base::Context& ctx, const wi::Layout&) {
      calls_.push_back("launch repaired");
      deadline_ = ctx.Deadline();
      return launch_error_;
    };
    steps_.begin_owner_bridge =
        [this](const base::Context&, std::string_view id,
               const wi::Layout&) -> base::Result<std::unique_ptr<ownerserver::OwnerBridge>> {
      calls_.push_back("bridge " + std::string(id));
      // The call is recorded before this failure, so a bridge that could not begin still shows up
      // in calls_.
      if (bridge_error_) return base::Fail(bridge_error_);
      auto b = std::make_unique<FakeBridge>(closes_);
      if (bridge_done_) b->done.Set();
      return std::unique_ptr<ownerserver::OwnerBridge>(std::move(b));
    };
    steps_.wait_owner_bridge = [this](const base::Context&, const ownerserver::OwnerBridge*) {
      calls_.push_back("wait bridge");
      return wait_error_;
    };
    steps_.elevate_repair = [this](const base::Context& ctx, std::string_view id,
                                   const wi::Layout&) {
      calls_.push_back("repair " + std::string(id));
      deadline_ = ctx.Deadline();
      return repair_error_;
    };
    // Recorded before the elevation is tried, so a declined or failed start leaves the same three
    // calls as a good run and only the exit code differs.
    steps_.elevate_uninstall =
        [this](const base::Context& ctx, std::string_view id,
               const wi::Layout&) -> base::Result<std::unique_ptr<elevation::UninstallerRun>> {
      calls_.push_back("uninstall " + std::string(id));
      auto run = elevation_.RunAsAdministrator(shellenv::AdminCommand{});
      if (!run) return base::Fail(run.error());
      return std::make_unique<elevation::UninstallerRun>(ctx, std::move(*run));
    };
    steps_.run_uninstall_manager = [this](const base::Context& ctx, std::string_view id,
                                          std::span<const std::string> flags, const wi::Layout&) {
      std::string call = "manager " + std::string(id);
      for (const std::string& f : flags) call += " " + f;
      calls_.push_back(call);
      deadline_ = ctx.Deadline();
      return manager_error_;
    };
    // Starts from the build's own identity; the build info test then blanks its version to get a
    // refused one.
    info_ = releaseinfo::Current();
  }
  int run(const Args& args) { return runLauncher(args, steps_); }
  // The operation id in a recorded call "<step> <id>".
  std::string idOf(size_t call) const {
    // Takes what follows the first space: "repair 0a1b" gives "0a1b". A call without a space comes
    // back whole, since npos + 1 wraps to 0. An index past the end makes at() throw, which fails
    // the test.
    return calls_.at(call).substr(calls_.at(call).find(' ') + 1);
  }
  static bool freshId(const std::string& id) {
    // A new id is exactly 32 lowercase hex digits; npos means that no other character was found.
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  // Nothing here moves this clock, so deadlines can be compared for exact equality.
  base::FakeClock clock_;
  Steps steps_;
  // Left as default-made by all tests but one, and their runs go on past the de-elevation step
  // with it.
  deelevation::Outcome deelevated_;
  releaseinfo::Info info_;
  std::string output_;
  std::vector<std::string> calls_;
  std::optional<base::WallTime> deadline_;
  base::Error launch_error_, bridge_error_, wait_error_, repair_error_, manager_error_;
  bool bridge_done_ = false;
  int closes_ = 0;
  shellenv::RecordingElevation elevation_;
};

TEST_F(RunLauncherTest, RefusedCommandLinesExitTwoAndRunNothing) {
  for (const Args& args :
       {Args{"--build-info", "x"}, Args{"--installer-owner", ".."},
        Args{"--uninstall-manager", "--operation", "op1", "--stop-vpn"},
        Args{"--uninstall-manager", "--operation", ".."},
        Args{"--installer-owner", std::string(81, 'a')}, Args{"--installer-owner", "a_b"},
        Args{"--installer-owner", "\xc3\xa9"}}) {
    EXPECT_EQ(run(args), kExitRefused);
  }
  // Not even "deelevate" was recorded: the command line is judged before the first step runs.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(output_, "");
}

TEST_F(RunLauncherTest, BuildInfoPrintsAValidIdentityOnly) {
  EXPECT_EQ(run({"--build-info"}), kExitSuccess);
  auto json = releaseinfo::ToJSON(info_);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(output_, *json + "\n");
  output_.clear();
  // An identity with an empty version must fail the run and print nothing, not even the line end.
  info_.version = "";
  EXPECT_EQ(run({"--build-info"}), kExitFailed);
  EXPECT_EQ(output_, "");
  // Printing the build identity goes through neither de-elevation nor a launch.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunLauncherTest, RepairUnderAFreshIdThenLaunchOnlyAfterSuccess) {
  EXPECT_EQ(run({"--repair"}), kExitSuccess);
  // ASSERT, because the indexing below needs the three entries.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0], "deelevate");
  const std::string first = idOf(1);
  EXPECT_TRUE(freshId(first)) << first;
  // The launch is the repaired root launcher's, not this process's own.
  EXPECT_EQ(calls_[2], "launch repaired");
  // Written by the last step that ran, so this is the launch's deadline: the whole-run limit
  // counted from a clock that stood still.
  EXPECT_EQ(deadline_, clock_.Now() + kRunLimit);
  // Its failure is the run's.
  calls_.clear();
  launch_error_ = wi::ErrInstallationRecoveryRequired;
  EXPECT_EQ(run({"--repair"}), kExitFailed);
  EXPECT_EQ(calls_.back(), "launch repaired");
  launch_error_ = {};

  // Declined, or a maintenance run that failed: no launch, exit 1.
  for (const base::Error& err :
       {wi::ErrInstallationRecoveryRequired, shellenv::ErrElevationDeclined}) {
    calls_.clear();
    repair_error_ = err;
    EXPECT_EQ(run({"--repair"}), kExitFailed);
    // Two calls, "deelevate" and the repair: the launch entry of the good run is missing.
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_TRUE(calls_[1].starts_with("repair "));
    EXPECT_TRUE(freshId(idOf(1)));
    // Each failing run is compared with the id of the first run, so an id kept from that run would
    // be caught.
    EXPECT_NE(idOf(1), first);
  }
}

TEST_F(RunLauncherTest, UninstallServesTheBridgeOfItsNewIdUntilTheUninstallerEnds) {
  EXPECT_EQ(run({"--uninstall"}), kExitSuccess);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_TRUE(freshId(idOf(1)));
  // The uninstaller must get the same id as the bridge, as it is the id that ties the two
  // together.
  EXPECT_EQ(calls_[2], "uninstall " + idOf(1));
  // At least one close is asked for, not exactly one, so closing the bridge again is allowed.
  EXPECT_GE(closes_, 1);

  // The consent refused: the uninstaller never ran, so the uninstall failed.
  calls_.clear();
  elevation_.Decline();
  EXPECT_EQ(run({"--uninstall"}), kExitFailed);
  EXPECT_EQ(calls_.size(), 3u);
  // Not cleared before this run, so only the exit code is checked here.
  elevation_.FailToStart();
  EXPECT_EQ(run({"--uninstall"}), kExitFailed);

  // No bridge, no uninstaller.
  calls_.clear();
  bridge_error_ = wi::ErrInstallationLayout;
  EXPECT_EQ(run({"--uninstall"}), kExitFailed);
  // "deelevate" and the bridge attempt; the elevation must not be asked for after that.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(RunLauncherTest, BridgeModeWaitsForItsBridgeAndClosesIt) {
  EXPECT_EQ(run({"--installer-owner", "op-7"}), kExitSuccess);
  EXPECT_EQ(calls_, (std::vector<std::string>{"deelevate", "bridge op-7", "wait bridge"}));
  // The fake's destructor counts nothing, so this one is an explicit Close by the run.
  EXPECT_EQ(closes_, 1);
  // An error from the wait becomes the exit code even though the bridge itself began.
  wait_error_ = base::ErrDeadlineExceeded;
  EXPECT_EQ(run({"--installer-owner", "op-7"}), kExitFailed);
}

// When the first member of the outcome is true, the run stops at that step and its error alone
// picks the exit code.
TEST_F(RunLauncherTest, DeElevationThatHandledTheRunEndsIt) {
  for (const deelevation::Outcome& o :
       {deelevation::Outcome{true, {}}, deelevation::Outcome{true, wi::ErrInstallationLayout}}) {
    calls_.clear();
    deelevated_ = o;
    for (const Args& args :
         {Args{}, Args{"--repair"}, Args{"--uninstall"}, Args{"--installer-owner", "op-1"}}) {
      EXPECT_EQ(run(args), o.err ? kExitFailed : kExitSuccess);
    }
    // Four command lines, four de-elevations and no other step, with and without an error.
    EXPECT_EQ(calls_, std::vector<std::string>(4, "deelevate"));
  }
}

TEST_F(RunLauncherTest, LaunchAndTheUninstallManager) {
  EXPECT_EQ(run({}), kExitSuccess);
  launch_error_ = wi::ErrInstallationRecoveryRequired;
  EXPECT_EQ(run({}), kExitFailed);
  calls_.clear();
  // The manager never de-elevates, gets the flags as given, and runs under its own limit.
  EXPECT_EQ(run({"--uninstall-manager", "--operation", "op1", "--with-owner", "--stop-vpn"}),
            kExitSuccess);
  // Exactly one entry: the flags keep their order and neither "deelevate" nor a launch surrounds
  // the manager.
  EXPECT_EQ(calls_, (std::vector<std::string>{"manager op1 --with-owner --stop-vpn"}));
  EXPECT_EQ(deadline_, clock_.Now() + kManagerLimit);
  manager_error_ = wi::ErrInstallationLayout;
  EXPECT_EQ(run({"--uninstall-manager", "--operation", "op1"}), kExitFailed);
}

}  // namespace
}  // namespace quilo::modes
