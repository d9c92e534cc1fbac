#include "core/desktopinstance/desktopinstance.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "core/winidentity/winidentity.h"
#include "platform/identity/identity.h"
#include "platform/namedobj/testing/user_folder.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::desktopinstance {
namespace {

using pipe::testing::ErrOf;
using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

TEST(DesktopInstanceTest, PrefixIsTheHashOfTheSidText) {
  auto prefix = Prefix("S-1-5-21-1-2-3-1001");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, "Global\\QuiloVPN.Desktop.v1." + base::Sha256Hex("S-1-5-21-1-2-3-1001"));
  EXPECT_EQ(prefix->size(), 27u + 64u);
  auto names = NamesFor("S-1-12-1-4-3-2-1");
  ASSERT_TRUE(names);
  const std::string p = *Prefix("S-1-12-1-4-3-2-1");
  EXPECT_EQ(names->owner, p + ".owner");
  EXPECT_EQ(names->raise, p + ".raise");
  EXPECT_EQ(names->maintenance_exit, p + ".maintenance_exit");
  EXPECT_EQ(ObjectDescriptor("S-1-5-21-1-2-3-1001"), "D:P(A;;GA;;;S-1-5-21-1-2-3-1001)");
}

TEST(DesktopInstanceTest, RefusesSidsThatCannotOwnAnInstallation) {
  for (const char* sid :
       {"S-1-5-18", "S-1-5-21-01-2-3-4", "S-1-5-21-1-2-3", "S-1-5-21-1-2-3-4-5", "S-1-5-32-1-2-3-4",
        "S-1-5-21-1-2-3-4294967296", "", "s-1-5-21-1-2-3-4"}) {
    EXPECT_EQ(ErrOf(Prefix(sid)), winidentity::ErrWindowsIdentity) << sid;
    EXPECT_EQ(SignalExit(paths::MachinePaths::UnderRoot("/nonexistent"), sid),
              winidentity::ErrWindowsIdentity)
        << sid;
  }
}

class DesktopInstanceUsersTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kUser = 4242;
  static constexpr uint32_t kOther = 4343;

  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    ASSERT_FALSE(namedobj::testing::MakeUserRunFolder(paths_, kUser));
    ASSERT_FALSE(namedobj::testing::MakeUserRunFolder(paths_, kOther));
    sid_ = *identity::SidForUid(kUser);
  }
  PeerProcess Peer(uint32_t uid, const std::string& cmd, const std::string& sid) {
    return PeerProcess(QUILO_DESKTOPINSTANCE_PEER,
                       {"--uid", std::to_string(uid), cmd, root_.path(), sid});
  }

  TempRoot root_;
  paths::MachinePaths paths_;
  std::string sid_;
};

TEST_F(DesktopInstanceUsersTest, SignalExitSetsTheRunningAppsEventAndSucceedsWithoutOne) {
  // No app: nothing to tell, whether the user ever made objects or not, or is no user here.
  EXPECT_FALSE(SignalExit(paths_, sid_));
  EXPECT_FALSE(SignalExit(paths_, *identity::SidForUid(4444)));
  EXPECT_FALSE(SignalExit(paths_, "S-1-12-1-4-3-2-1"));

  PeerProcess app = Peer(kUser, "serve", sid_);
  ASSERT_EQ(app.ReadLine(), "ready");
  EXPECT_FALSE(SignalExit(paths_, sid_));  // as an elevated launcher would
  EXPECT_EQ(app.ReadLine(), "set");
  EXPECT_EQ(app.Wait(), 0);

  // The user's own launcher reaches it as well.
  PeerProcess again = Peer(kUser, "serve", sid_);
  ASSERT_EQ(again.ReadLine(), "ready");
  PeerProcess launcher = Peer(kUser, "signal", sid_);
  EXPECT_EQ(launcher.ReadLine(), "ok");
  EXPECT_EQ(again.ReadLine(), "set");
}

TEST_F(DesktopInstanceUsersTest, AnotherUserCanNeitherSquatOnNorSetTheUsersObjects) {
  // The other user makes every object under this user's names first: they land in its own folder.
  PeerProcess squatter = Peer(kOther, "squat", sid_);
  ASSERT_EQ(squatter.ReadLine(), "created");
  PeerProcess app = Peer(kUser, "serve", sid_);
  ASSERT_EQ(app.ReadLine(), "ready");

  PeerProcess stranger = Peer(kOther, "signal", sid_);
  EXPECT_EQ(stranger.ReadLine(), "error 13");  // EACCES: the user's folder is closed to it
  // Its attempt is over once it has reported, so nothing can be queued for the app any more.
  app.CloseStdin();
  EXPECT_EQ(app.ReadLine(), "clear");
}

}  // namespace
}  // namespace quilo::desktopinstance
