/*
 * Checks the exact bytes of the bridge's messages, the operation ids it accepts, and which program
 * images BridgeImage lets through. The message tests need no files. The image tests share a
 * fixture that installs release 1 and stages release 2 for operation "op", so both kinds of
 * candidate exist at once; each test then changes files or arguments and compares the resulting
 * error. An empty base::Error stands for success throughout.
 */
#include "core/ownerbridge/ownerbridge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/files.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"

namespace quilo::ownerbridge {
namespace {

using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationSignature;

// Turns a result into a comparable error, with the empty error for success, so that an unexpected
// success shows up as a failed comparison instead of an access to a missing error.
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// The expected texts are written out in full because the two ends compare payloads byte for byte;
// a changed key order or an added blank must fail here.
TEST(OwnerBridgeTest, MessagesAreCompactWithTheirKeysInOrder) {
  EXPECT_EQ(*Handshake("op-1.2"), R"({"version":1,"operation_id":"op-1.2"})");
  struct Case {
    Action action;
    const char* request;
    const char* ack;
  };
  for (const Case& c : {
           Case{Action::kReopen, R"({"version":1,"operation_id":"X","action":"reopen"})",
                R"({"version":1,"operation_id":"X","action":"opened"})"},
           Case{Action::kDisconnect, R"({"version":1,"operation_id":"X","action":"disconnect"})",
                R"({"version":1,"operation_id":"X","action":"disconnected"})"},
           Case{Action::kErase, R"({"version":1,"operation_id":"X","action":"erase"})",
                R"({"version":1,"operation_id":"X","action":"erased"})"},
       }) {
    EXPECT_EQ(*ActionRequest("X", c.action), c.request);
    EXPECT_EQ(*Acknowledgement("X", c.action), c.ack);
  }
}

TEST(OwnerBridgeTest, TheEndpointNamesAValidOperationOnly) {
  // The digest is the well-known SHA-256 of "abc", spelled out so the check does not depend on the
  // hash helper that the code itself uses.
  EXPECT_EQ(*OwnerEndpoint("abc"),
            "\\\\.\\pipe\\quilo-installer-owner-"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The longest accepted id has 80 characters; the list below holds the same id with 81, which is
  // refused.
  EXPECT_TRUE(OwnerEndpoint(std::string(80, 'a')));
  // "." and ".." would name the staging folder itself or its parent.
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string(81, 'a'),
        std::string("a/b"), std::string("a b"), std::string("a_b"), std::string("\xc3\xa9")}) {
    EXPECT_EQ(ErrOf(OwnerEndpoint(bad)), ErrInstallationLayout) << bad;
    EXPECT_EQ(ErrOf(Handshake(bad)), ErrInstallationLayout) << bad;
    EXPECT_EQ(ErrOf(ActionRequest(bad, Action::kErase)), ErrInstallationLayout) << bad;
  }
  EXPECT_EQ(ServerSddl("S-1-5-21-1-2-3-1000"),
            "D:P(A;;GA;;;S-1-5-21-1-2-3-1000)(A;;0x0012019b;;;SY)(A;;0x0012019b;;;BA)");
}

class BridgeImageTest : public windowsinstall::testing::InstallFixtureTest {
 protected:
  // Release 1's launcher is copied byte for byte to the installation root, because BridgeImage
  // expects an installed launcher there and not in the release folder. Without the copy the root
  // launcher cases would have no file to verify.
  void SetUp() override {
    InstallFixtureTest::SetUp();
    auto r = fx_->Install(1);
    ASSERT_TRUE(r) << r.error().Text();
    active_ = *layout().ReleasePath(r->release_id);
    auto launcher = base::ReadFileCapped(active_ + "/Quilo.exe", 1 << 20);
    ASSERT_TRUE(launcher);
    ASSERT_FALSE(base::AtomicWrite(RootLauncher(), *launcher, 0755));
    // The next release staged for operation "op".
    auto files = fx_->Files(2);
    ASSERT_TRUE(fx_->WriteRelease(Stage("op"), fx_->ReleaseFor(2, files), files));
  }
  std::string RootLauncher() const { return layout().root + "/Quilo.exe"; }
  std::string Stage(const std::string& op) const { return layout().staging + "/" + op; }
  base::Error Check(const std::string& path, std::string_view name, std::string_view op) {
    return BridgeImage(base::Context::Background(), path, name, op, layout(), fx_->policy());
  }
  std::string active_;
};

TEST_F(BridgeImageTest, OnlyTheAuthenticProgramOfTheActiveReleaseOrTheOperationsStagePasses) {
  struct Case {
    const char* name;
    std::string path;
    std::string_view image;
    std::string op;
    base::Error want;
  };
  // This copy has the same bytes as the genuine root launcher, so its refusal can come from its
  // path alone.
  const std::string outside = fx_->dir() + "/Quilo.exe";
  ASSERT_FALSE(base::AtomicWrite(outside, *base::ReadFileCapped(RootLauncher(), 1 << 20), 0755));
  const Case cases[] = {
      {"the root launcher", RootLauncher(), "Quilo.exe", "op", {}},
      {"the active release's maintenance program",
       active_ + "/QuiloMaintenance.exe",
       "QuiloMaintenance.exe",
       "op",
       {}},
      {"the staged launcher", Stage("op") + "/Quilo.exe", "Quilo.exe", "op", {}},
      {"the staged maintenance program",
       Stage("op") + "/QuiloMaintenance.exe",
       "QuiloMaintenance.exe",
       "op",
       {}},
      // The installed launcher runs from the root, not from its release folder.
      {"the launcher in the release folder", active_ + "/Quilo.exe", "Quilo.exe", "op",
       ErrInstallationSignature},
      {"a copy outside the installation", outside, "Quilo.exe", "op", ErrInstallationSignature},
      {"another operation's stage", Stage("op") + "/Quilo.exe", "Quilo.exe", "other",
       ErrInstallationSignature},
      {"a program under another name", RootLauncher(), "QuiloApp.exe", "op",
       ErrInstallationSignature},
      {"an operation id that climbs out", Stage("op") + "/Quilo.exe", "Quilo.exe", "..",
       ErrInstallationLayout},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.path, c.image, c.op), c.want) << c.name;
  }
}

// The steps build on one another: first the files at matching paths are altered, then the record
// is removed. The altered files still have the expected paths, so they reach the file check and
// fail there.
TEST_F(BridgeImageTest, AChangedFileOrAMissingRecordIsCaught) {
  // A root launcher that is not the active release's own file.
  ASSERT_FALSE(base::AtomicWrite(RootLauncher(), "not the launcher", 0755));
  EXPECT_EQ(Check(RootLauncher(), "Quilo.exe", "op"), ErrInstallationSignature);
  // A staged file changed after its descriptor was signed.
  ASSERT_FALSE(base::AtomicWrite(Stage("op") + "/Quilo.exe", "changed", 0755));
  EXPECT_EQ(Check(Stage("op") + "/Quilo.exe", "Quilo.exe", "op"), ErrInstallationSignature);

  // Without an installation record only the stage can vouch for an image.
  auto files = fx_->Files(3);
  ASSERT_TRUE(fx_->WriteRelease(Stage("first"), fx_->ReleaseFor(3, files), files));
  // The root launcher now holds the same bytes as the launcher staged for "first". It is still
  // refused below: with the record gone, the one expected path is the stage's, which the root path
  // does not match.
  ASSERT_FALSE(base::AtomicWrite(RootLauncher(), files["Quilo.exe"], 0755));
  ASSERT_EQ(std::remove(layout().installation.c_str()), 0);
  EXPECT_FALSE(Check(Stage("first") + "/Quilo.exe", "Quilo.exe", "first"));
  EXPECT_EQ(Check(RootLauncher(), "Quilo.exe", "first"), ErrInstallationSignature);
}

}  // namespace
}  // namespace quilo::ownerbridge
