// The owner bridge end to end: the launcher's server run as the owner from the installation root,
// the maintenance program's client run as root from the release, each proving the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/ownerbridge/ownerbridge.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/authenticode/authenticode.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/testing/peer_process.h"
#include "testing/bridgeends/policy_file.h"

namespace quilo::bridgeends {
namespace {

using pipe::testing::PeerProcess;

constexpr uint32_t kOwnerUid = 4242;
constexpr std::string_view kOp = "op-1";

std::string SidOf(uint32_t uid) { return *identity::SidForUid(uid); }
base::Time Now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// Release 1 whose launcher is the bridge server and whose maintenance program is the bridge
// client, committed for kOwnerUid, with the launcher at the installation root, the owner's pipe
// folder and the test's policy in a file both can read.
class BridgeEndsTest : public windowsinstall::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    InstallFixtureTest::SetUp();
    std::map<std::string, std::string> overrides;
    for (const auto& [name, program] :
         {std::pair{"Quilo.exe", QUILO_BRIDGE_OWNER},
          std::pair{"QuiloMaintenance.exe", QUILO_BRIDGE_MAINTENANCE}}) {
      auto bytes = base::ReadFileCapped(program, 1 << 30);
      ASSERT_TRUE(bytes);
      auto signed_bytes = authenticode::Sign(*bytes, fx_->publisher());
      ASSERT_TRUE(signed_bytes);
      overrides[name] = *signed_bytes;
    }
    files_ = fx_->Files(1, overrides);
    const update::Release release = fx_->ReleaseFor(1, files_);
    release_ = *layout().ReleasePath(release.release_id);
    auto desc = fx_->WriteRelease(release_, release, files_);
    ASSERT_TRUE(desc);
    auto verified = update::Verify(*desc, fx_->signer().Sign(*desc), Now(), fx_->policy(), 0);
    ASSERT_TRUE(verified) << verified.error().Text();
    ASSERT_FALSE(windowsinstall::RecordReceipt(Now(), layout(), *verified));
    ASSERT_FALSE(
        windowsinstall::WriteInstallation(layout(), fx_->InstallationFor(1, SidOf(kOwnerUid))));
    ASSERT_FALSE(base::AtomicWrite(layout().root + "/Quilo.exe", overrides["Quilo.exe"], 0755));
    // The owner's launcher reads the installation as its user.
    std::filesystem::permissions(fx_->dir(), std::filesystem::perms(0755));
    policy_ = fx_->dir() + "/policy.txt";
    ASSERT_FALSE(WritePolicy(policy_, fx_->policy()));
    paths_ = paths::MachinePaths::UnderRoot(machine_.path());
    ASSERT_FALSE(pipe::EnsureUserFolder(paths_, kOwnerUid));
  }

  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {machine_.path(), layout().root, layout().data, policy_,
                                     std::string(kOp)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::unique_ptr<PeerProcess> Owner() {
    std::vector<std::string> args = {"--uid", std::to_string(kOwnerUid), "--setsid"};
    for (const std::string& a : Args()) args.push_back(a);
    auto owner = std::make_unique<PeerProcess>(layout().root + "/Quilo.exe", args);
    EXPECT_EQ(owner->ReadLine(), "listening");
    return owner;
  }
  std::unique_ptr<PeerProcess> Maintenance(const std::string& image,
                                           std::vector<std::string> actions) {
    return std::make_unique<PeerProcess>(image, Args(std::move(actions)));
  }

  pipe::testing::TempRoot machine_;
  paths::MachinePaths paths_;
  std::map<std::string, std::string> files_;
  std::string release_;
  std::string policy_;
};

TEST_F(BridgeEndsTest, TheAuthenticMaintenanceProgramIsAdmittedAndServed) {
  auto owner = Owner();
  // The same client program run from outside the release: its own grant names where it runs,
  // and the server drops it before a byte.
  const std::string stray = fx_->dir() + "/QuiloMaintenance.exe";
  ASSERT_FALSE(base::AtomicWrite(stray, files_["QuiloMaintenance.exe"], 0755));
  auto impostor = Maintenance(stray, {"erase"});
  EXPECT_EQ(impostor->ReadLine(), "receipt-error installation_layout");
  EXPECT_EQ(impostor->Wait(), 1);

  auto client = Maintenance(release_ + "/QuiloMaintenance.exe", {"disconnect", "erase"});
  EXPECT_EQ(client->ReadLine(), "receipt " + SidOf(kOwnerUid));
  EXPECT_EQ(client->ReadLine(), "acked disconnect");
  EXPECT_EQ(client->ReadLine(), "acked erase");
  EXPECT_EQ(client->ReadLine(), "joined");
  EXPECT_EQ(owner->ReadLine(), "ran disconnect");
  EXPECT_EQ(owner->ReadLine(), "ran erase");
  EXPECT_EQ(owner->ReadLine(), "done");
  EXPECT_EQ(owner->Wait(), 0);
  EXPECT_EQ(client->Wait(), 0);
}

// A second bridge for the same operation finds the name taken and leaves the first one's socket.
TEST_F(BridgeEndsTest, ASecondBridgeOfTheOperationIsRefused) {
  auto owner = Owner();
  std::vector<std::string> args = {"--uid", std::to_string(kOwnerUid), "--setsid"};
  for (const std::string& a : Args()) args.push_back(a);
  PeerProcess second(layout().root + "/Quilo.exe", args);
  EXPECT_EQ(second.ReadLine(), "begin-error pipe name in use");
  EXPECT_EQ(second.Wait(), 1);
  auto client = Maintenance(release_ + "/QuiloMaintenance.exe", {"reopen"});
  EXPECT_EQ(client->ReadLine(), "receipt " + SidOf(kOwnerUid));
  EXPECT_EQ(client->ReadLine(), "acked reopen");
  EXPECT_EQ(client->ReadLine(), "joined");
  EXPECT_EQ(owner->ReadLine(), "ran reopen");
  EXPECT_EQ(owner->ReadLine(), "done");
}

// A launcher run from anywhere but the installation root does not open a bridge at all.
TEST_F(BridgeEndsTest, AServerThatIsNotTheInstalledLauncherOpensNoBridge) {
  std::vector<std::string> args = {"--uid", std::to_string(kOwnerUid), "--setsid"};
  for (const std::string& a : Args()) args.push_back(a);
  PeerProcess stray(QUILO_BRIDGE_OWNER, args);
  EXPECT_EQ(stray.ReadLine(), "begin-error installation_signature");
  EXPECT_EQ(stray.Wait(), 1);
}

}  // namespace
}  // namespace quilo::bridgeends
