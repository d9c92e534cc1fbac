#include "launcher/elevation/elevation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/authenticode/authenticode.h"
#include "platform/identity/identity.h"
#include "platform/shellenv/fake_run_as_admin.h"

namespace quilo::elevation {
namespace {

namespace wi = windowsinstall;
using wi::testing::kOwner;

base::Time Now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// An installation of release 1 whose maintenance program is the signed stand-in, with the
// release's launcher copied to the installation root and an uninstaller beside it.
class ElevationTest : public wi::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    // The uninstaller must belong to root, which files written by another user would not. Skipping
    // in SetUp also skips the test body.
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    InstallFixtureTest::SetUp();
    auto standin = base::ReadFileCapped(QUILO_MAINTENANCE_STANDIN, 1 << 30);
    ASSERT_TRUE(standin);
    auto files = fx_->Files(1);
    // Signed before the release is described, so that the description and the folder are both made
    // from the signed bytes.
    files["QuiloMaintenance.exe"] = *authenticode::Sign(*standin, fx_->publisher());
    const update::Release release = fx_->ReleaseFor(1, files);
    folder_ = *layout().ReleasePath(release.release_id);
    auto desc = fx_->WriteRelease(folder_, release, files);
    ASSERT_TRUE(desc);
    auto verified = update::Verify(*desc, fx_->signer().Sign(*desc), Now(), fx_->policy(), 0);
    ASSERT_TRUE(verified) << verified.error().Text();
    ASSERT_FALSE(wi::RecordReceipt(Now(), layout(), *verified));
    ASSERT_FALSE(wi::WriteInstallation(layout(), fx_->InstallationFor(1)));
    // Kept so that a test can write an altered copy of the very bytes the release lists.
    launcher_ = files["Quilo.exe"];
    ASSERT_FALSE(base::AtomicWrite(rootLauncher(), launcher_, 0755));
    // Plain text is enough, because elevation_ takes the request and the file is never executed.
    ASSERT_FALSE(base::AtomicWrite(uninstaller(), "uninstaller", 0755));

    env_.trust = [this]() -> base::Result<update::TrustPolicy> { return fx_->policy(); };
    env_.self = [this]() -> base::Result<Self> { return self_; };
    env_.elevation = &elevation_;
    // By default the caller is the installation's owner, unprivileged, running from the root's
    // launcher.
    self_ = Self{std::string(kOwner), rootLauncher(), false};
  }
  std::string rootLauncher() const { return layout().root + "/Quilo.exe"; }
  std::string uninstaller() const { return layout().root + "/unins000.exe"; }

  std::string folder_;
  std::string launcher_;
  shellenv::RecordingElevation elevation_;
  Self self_;
  Environment env_;
};

TEST_F(ElevationTest, RepairRunsTheAuthenticMaintenanceProgramElevatedAndNeedsExitZero) {
  const auto ctx = base::Context::Background();
  // An Error is true when it holds a failure, so EXPECT_FALSE here means the repair succeeded.
  EXPECT_FALSE(ElevateRepair(ctx, "op-1", layout(), env_));
  auto requests = elevation_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args,
            (std::vector<std::string>{"--repair-bootstrap", "--operation", "op-1"}));
  EXPECT_EQ(requests[0].working_dir, folder_);
  EXPECT_TRUE(requests[0].hidden);

  // The code 3 itself is not passed on: whatever is not 0 becomes the one recovery error, while a
  // refusal and a missing tool below keep their own errors.
  elevation_.ExitWith(3);
  EXPECT_TRUE(
      base::Is(ElevateRepair(ctx, "op-1", layout(), env_), wi::ErrInstallationRecoveryRequired));
  elevation_.Decline();
  EXPECT_TRUE(base::Is(ElevateRepair(ctx, "op-1", layout(), env_), shellenv::ErrElevationDeclined));
  elevation_.FailToStart();
  EXPECT_TRUE(base::Is(ElevateRepair(ctx, "op-1", layout(), env_), shellenv::ErrNoElevationTool));
}

TEST_F(ElevationTest, RepairRefusedBeforeAnyPrompt) {
  const auto ctx = base::Context::Background();
  // Dot names, a length of 81, an underscore and the empty string must all fail the id check,
  // which comes before the installation is read.
  for (const std::string& id :
       std::vector<std::string>{".", "..", std::string(81, 'a'), "a_b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(base::Is(ElevateRepair(ctx, id, layout(), env_), wi::ErrInstallationLayout));
  }
  // A launcher at the root with one byte changed is not the release's.
  std::string altered = launcher_;
  // Flipping the lowest bit always changes the byte and keeps the length, so only a check of the
  // content can notice it.
  altered[altered.size() / 2] ^= 1;
  ASSERT_FALSE(base::AtomicWrite(rootLauncher(), altered, 0755));
  EXPECT_TRUE(base::Is(ElevateRepair(ctx, "op-1", layout(), env_), wi::ErrInstallationSignature));
  // Covers the bad ids and the altered launcher together: none of them got as far as asking for
  // consent.
  EXPECT_TRUE(elevation_.Requests().empty());
}

TEST_F(ElevationTest, UninstallPassesTheOperationAndWhetherTheCallerOwnsTheInstallation) {
  const auto ctx = base::Context::Background();
  // The same operation from the owner and from another SID; only the owner's request carries the
  // second argument.
  const struct {
    std::string sid;
    std::vector<std::string> args;
  } cases[] = {
      {std::string(kOwner), {"/OWNER_OPERATION=op-2", "/OWNER_MATCH=1"}},
      {"S-1-5-21-1111-2222-3333-1001", {"/OWNER_OPERATION=op-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    self_.sid = c.sid;
    auto run = ElevateUninstall(ctx, "op-2", layout(), env_);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    // The scripted uninstaller has ended at once: the signal is raised and nothing was refused.
    (*run)->Exited().Wait();
    EXPECT_FALSE((*run)->Refusal());
    auto requests = elevation_.Requests();
    ASSERT_FALSE(requests.empty());
    // Requests pile up over the loop, so the newest one belongs to this case.
    EXPECT_EQ(requests.back().args, c.args);
    EXPECT_EQ(requests.back().working_dir, layout().root);
    EXPECT_FALSE(requests.back().hidden);
  }
  elevation_.Decline();
  auto declined = ElevateUninstall(ctx, "op-2", layout(), env_);
  // A refused consent is not a start failure: the call still returns a run, and the refusal is
  // found only after Exited has ended.
  ASSERT_TRUE(declined.has_value());
  (*declined)->Exited().Wait();
  EXPECT_TRUE(base::Is((*declined)->Refusal(), shellenv::ErrElevationDeclined));
}

TEST_F(ElevationTest, UninstallerThatOthersCouldHavePlacedIsNotRun) {
  const auto ctx = base::Context::Background();
  // Each plant spoils one thing about an otherwise acceptable uninstaller.
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"group writable",
       [&] {
         // Set on the existing file, so the umask cannot take the group's write bit away again.
         std::filesystem::permissions(uninstaller(), static_cast<std::filesystem::perms>(0775));
       }},
      {"a link",
       [&] {
         std::filesystem::remove(uninstaller());
         // The target is a proper file of root's, so it is the link itself that must be refused.
         std::filesystem::create_symlink(rootLauncher(), uninstaller());
       }},
      {"a writable root",
       [&] {
         std::filesystem::permissions(layout().root, static_cast<std::filesystem::perms>(0777));
       }},
      {"missing", [&] { std::filesystem::remove(uninstaller()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::AtomicWrite(uninstaller() + ".tmp2", "uninstaller", 0755));
    // Undoes the previous case: removing the name first drops a planted link instead of writing
    // through it, and the root's mode is reset below.
    std::filesystem::remove(uninstaller());
    std::filesystem::rename(uninstaller() + ".tmp2", uninstaller());
    std::filesystem::permissions(layout().root, static_cast<std::filesystem::perms>(0755));
    c.plant();
    auto run = ElevateUninstall(ctx, "op-2", layout(), env_);
    EXPECT_FALSE(run.has_value());
  }
  std::filesystem::permissions(layout().root, static_cast<std::filesystem::perms>(0755));
  // Every case must fail before the elevation is asked, not merely return an error.
  EXPECT_TRUE(elevation_.Requests().empty());
  for (const char* id : {".", ".."}) {
    EXPECT_TRUE(
        base::Is(ElevateUninstall(ctx, id, layout(), env_).error(), wi::ErrInstallationLayout));
  }
}

TEST(WaitOwnerBridgeOrExit, EndsOnTheFirstOfExitBridgeAndContext) {
  base::Event done;
  int closes = 0;
  BridgeWait bridge{&done, [&] {
                      ++closes;
                      return base::Error();
                    }};
  // The uninstaller exits first: the bridge is closed, and that is success.
  auto exited = base::WithCancel(base::Context::Background());
  // Ended before the call, while done is still unset, so the exit is the only event that can end
  // the wait.
  exited.cancel();
  EXPECT_FALSE(WaitOwnerBridgeOrExit(base::Context::Background(), bridge, exited.ctx));
  EXPECT_EQ(closes, 1);
  // The bridge ends first.
  auto running = base::WithCancel(base::Context::Background());
  done.Set();
  EXPECT_FALSE(WaitOwnerBridgeOrExit(base::Context::Background(), bridge, running.ctx));
  // Still 1: a bridge that ended by itself is not closed again.
  EXPECT_EQ(closes, 1);
  // The context ends first.
  base::Event never;
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  EXPECT_TRUE(
      base::Is(WaitOwnerBridgeOrExit(ctx.ctx, BridgeWait{&never, bridge.close}, running.ctx),
               base::ErrCanceled));
  // A bridge without an end.
  EXPECT_TRUE(
      base::Is(WaitOwnerBridgeOrExit(base::Context::Background(), BridgeWait{}, running.ctx),
               wi::ErrInstallationLayout));
}

TEST_F(ElevationTest, UninstallManagerRunsTheMaintenanceUninstallWithTheFlagsAsGiven) {
  const auto ctx = base::Context::Background();
  // The manager refuses an unprivileged process, which is the fixture's default.
  self_.privileged = true;
  const std::vector<std::string> flags = {"--with-owner", "--remove-user-data", "--stop-vpn"};
  EXPECT_FALSE(RunUninstallManager(ctx, "op-3", flags, layout(), env_));
  auto args = base::ReadFileCapped(folder_ + "/manager-args", 4096);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args,
            "--uninstall\n--operation\nop-3\n--with-owner\n--remove-user-data\n--stop-vpn\n");

  ASSERT_FALSE(base::AtomicWrite(folder_ + "/manager-exit", "4", 0644));
  base::Error failed = RunUninstallManager(ctx, "op-3", {}, layout(), env_);
  EXPECT_TRUE(failed);
}

TEST_F(ElevationTest, UninstallManagerRefusesBeforeStartingAnything) {
  const auto ctx = base::Context::Background();
  // Each row breaks one rule and keeps the others, so its refusal can be traced to that rule. The
  // second row shows that "--stop-vpn" is not accepted without "--with-owner".
  const struct {
    const char* name;
    bool privileged;
    std::string id;
    std::vector<std::string> flags;
  } cases[] = {
      {"unprivileged", false, "op-3", {}},
      {"stop without owner", true, "op-3", {"--stop-vpn"}},
      {"flag twice", true, "op-3", {"--with-owner", "--with-owner"}},
      {"unknown flag", true, "op-3", {"--force"}},
      {"bad id", true, "..", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    self_.privileged = c.privileged;
    EXPECT_TRUE(base::Is(RunUninstallManager(ctx, c.id, c.flags, layout(), env_),
                         wi::ErrInstallationLayout));
  }
  // Started from a launcher that is not the release's.
  self_.privileged = true;
  // Another program of the same release, now with good privilege, id and flags: only the check of
  // the launcher's own image is left to refuse it, hence the signature error.
  self_.image_path = folder_ + "/QuiloApp.exe";
  EXPECT_TRUE(
      base::Is(RunUninstallManager(ctx, "op-3", {}, layout(), env_), wi::ErrInstallationSignature));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/manager-args"));
}

}  // namespace
}  // namespace quilo::elevation
