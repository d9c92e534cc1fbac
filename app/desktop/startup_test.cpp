/*
 * Runs the launch-at-login functions over a fixture installation, a live process of another user
 * and a hive in a temporary home, then compares what is left on disk. Env() joins these parts into
 * the environment the functions take, and a test that needs a failure replaces one of its members
 * or changes the installation first. State() gives the before and after pictures for the cases in
 * which nothing may change. The fixture needs root to start the other user's process and skips its
 * tests otherwise; the table of process rules runs without it.
 */
#include "app/desktop/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/files.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::desktop {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;

// The uid that owns the installation, the process and the hive. The test of refused processes uses
// kNobody - 1, 65533, as a different user.
constexpr uint32_t kNobody = 65534;

// A file that cannot be opened reads as an empty string, so a missing hive or entry needs no
// special case in State().
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The error code keeps a missing folder from throwing: it gives an empty list. Sorting is needed
// because directory iteration has no fixed order.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StartupProcessTest, OnlyTheOwnersPlainProcessInASessionMayRegister) {
  const std::string owner = "S-1-5-21-1-2-3-1000";
  const StartupProcess plain{.sid = owner, .session_id = 7};
  // Each refused row differs from plain in a single field, so the refusal can only come from that
  // field. The other user's SID differs from the owner's in its last number alone, 1001 against
  // 1000.
  const struct {
    std::string name;
    StartupProcess process;
    bool allowed;
  } cases[] = {
      {"the owner's plain process", plain, true},
      {"privileged", {.privileged = true, .sid = owner, .session_id = 7}, false},
      {"the system", {.system = true, .sid = owner, .session_id = 7}, false},
      {"elevated", {.elevated = true, .sid = owner, .session_id = 7}, false},
      {"another user", {.sid = "S-1-5-21-1-2-3-1001", .session_id = 7}, false},
      {"session 0", {.sid = owner, .session_id = 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StartupProcessAllowed(c.process, owner), c.allowed) << c.name;
}

// An installed release owned by nobody, the root launcher in place, and nobody's process and
// hive; every test runs the real functions over them.
class LaunchAtLoginTest : public wi::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the installation is built, and GoogleTest then does not
    // run the test body.
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root for another user's process";
    InstallFixtureTest::SetUp();
    user_ = std::make_unique<testos::ProcessAsUser>(kNobody);
    ASSERT_TRUE(user_->running());
    auto sid = identity::SidForUid(kNobody);
    // Looked up before Install, which takes the owner as an argument; the process check later
    // compares the SID of user_'s process with it.
    ASSERT_TRUE(sid.has_value());
    owner_ = *sid;
    auto release = fx_->Install(1, true, owner_);
    ASSERT_TRUE(release.has_value()) << release.error().Text();
    auto folder = layout().ReleasePath(release->release_id);
    ASSERT_TRUE(folder.has_value());
    launcher_ = layout().root + "/Quilo.exe";
    // The root launcher has to be the active release's own, so its bytes are copied from the
    // release folder. The read is capped at 1 << 20, that is 1,048,576 bytes.
    auto bytes = base::ReadFileCapped(*folder + "/Quilo.exe", 1 << 20);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_FALSE(base::AtomicWrite(launcher_, *bytes, 0755));
    auto hive = registry::Hive::UserIn(home_.path(), kNobody);
    ASSERT_TRUE(hive.has_value());
    hive_.emplace(*hive);
    identity_pid_ = user_->pid();
  }

  // The members run when they are called and refer to this fixture. The identity is opened anew at
  // each call, which matters because verifiedStartupLauncher closes the one it was given.
  LaunchAtLoginEnv Env() const {
    return LaunchAtLoginEnv{
        .layout = [this] { return base::Result<wi::Layout>(layout()); },
        .identity = [this] { return winidentity::Open(identity_pid_); },
        .trust = [this] { return base::Result<update::TrustPolicy>(fx_->policy()); },
        .hive = [this] { return base::Result<registry::Hive>(*hive_); },
    };
  }
  // Spelled out here instead of calling QuotedLauncher, so a change in that function's quoting
  // would make the tests fail.
  std::string Quoted() const { return "\"" + launcher_ + "\""; }
  std::string Entry() const {
    return hive_->AutostartFolder() + "/" + registry::AutostartFileName(kStartupValueName);
  }
  base::Result<registry::Value> Value() const {
    return hive_->Get(registry::kRunKey, kStartupValueName);
  }
  // What launch at login may change: the hive and the entries.
  std::string State() const {
    std::string state = ReadAll(hive_->path()) + "|";
    for (const std::string& name : Names(hive_->AutostartFolder())) {
      state += name + "=" + ReadAll(hive_->AutostartFolder() + "/" + name) + "|";
    }
    return state;
  }

  std::unique_ptr<testos::ProcessAsUser> user_;
  std::string owner_;
  std::string launcher_;
  tempdir::TempDir home_{"quilo-home-"};
  std::optional<registry::Hive> hive_;
  uint32_t identity_pid_ = 0;
};

TEST_F(LaunchAtLoginTest, OurValueAndItsEntryAreCreatedAndRolledBack) {
  EXPECT_EQ(verifiedStartupLauncher(Env()).value(), launcher_);
  auto rollback = writeLaunchAtLogin(Env(), true);
  ASSERT_TRUE(rollback.has_value()) << rollback.error().Text();
  EXPECT_EQ(Value().value(), registry::Value::String(Quoted()));
  EXPECT_EQ(ReadAll(Entry()), registry::AutostartEntry(kStartupValueName, Quoted()).value());
  // Checks the Exec line literally, because comparing with AutostartEntry alone would accept
  // whatever that function produces.
  EXPECT_NE(ReadAll(Entry()).find("Exec=\"" + launcher_ + "\"\n"), std::string::npos);

  // The value was not there before the write, so the undo deletes it, and the hive takes the entry
  // away with it.
  EXPECT_FALSE((*rollback)());
  EXPECT_EQ(Value().error(), registry::ErrNotFound);
  EXPECT_FALSE(fs::exists(Entry()));
  // Off with nothing there: success, and its rollback deletes nothing.
  auto off = writeLaunchAtLogin(Env(), false);
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  EXPECT_FALSE((*off)());
  EXPECT_EQ(Value().error(), registry::ErrNotFound);
}

TEST_F(LaunchAtLoginTest, OffForAUserWhoNeverTurnedItOnMakesNothing) {
  auto off = writeLaunchAtLogin(Env(), false);
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  EXPECT_FALSE((*off)());
  // The home stays wholly empty: neither the write nor its undo made a folder, a hive or a Run
  // key.
  EXPECT_TRUE(Names(home_.path()).empty());
}

TEST_F(LaunchAtLoginTest, OurOwnValueIsDeletedAndReCreated) {
  ASSERT_FALSE(hive_->CreateKey(registry::kRunKey));
  ASSERT_FALSE(hive_->Set(registry::kRunKey, kStartupValueName, registry::Value::String(Quoted())));
  // Taken with our value in place, so the comparison after the undo covers the hive file and the
  // entry byte for byte.
  const std::string before = State();
  auto rollback = writeLaunchAtLogin(Env(), false);
  ASSERT_TRUE(rollback.has_value()) << rollback.error().Text();
  EXPECT_EQ(Value().error(), registry::ErrNotFound);
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_FALSE((*rollback)());
  EXPECT_EQ(Value().value(), registry::Value::String(Quoted()));
  EXPECT_EQ(State(), before);

  // On while it is there already: the rollback keeps it.
  auto again = writeLaunchAtLogin(Env(), true);
  ASSERT_TRUE(again.has_value());
  // The second "on" found the value, so its undo writes the same string again and does not delete
  // it.
  EXPECT_FALSE((*again)());
  EXPECT_EQ(State(), before);
}

TEST_F(LaunchAtLoginTest, AForeignValueIsNeverChanged) {
  const struct {
    std::string name;
    registry::Value value;
  } cases[] = {
      {"other data", registry::Value::String("\"/opt/Other/Quilo.exe\"")},
      {"the path without quotes", registry::Value::String(launcher_)},
      {"another type", {.type = registry::Type::kExpandString, .text = Quoted()}},
  };
  ASSERT_FALSE(hive_->CreateKey(registry::kRunKey));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(hive_->Set(registry::kRunKey, kStartupValueName, c.value));
    const std::string before = State();
    // Removal is tried as well: switching off must not delete a value that is not ours.
    for (bool enable : {true, false}) {
      auto write = writeLaunchAtLogin(Env(), enable);
      ASSERT_FALSE(write.has_value());
      EXPECT_EQ(write.error(), wi::ErrInstallationLayout);
      EXPECT_EQ(Value().value(), c.value);
      EXPECT_EQ(State(), before);
    }
  }
}

TEST_F(LaunchAtLoginTest, AProcessThatMayNotRegisterTouchesNothing) {
  testos::ProcessAsUser other(kNobody - 1);
  ASSERT_TRUE(other.running());
  // Builds an identity from the owner's own process, token and SID, so the comparison with the
  // installation's owner passes and cannot be what refuses it.
  auto elevated = [&]() -> base::Result<winidentity::IdentityRef> {
    auto process = process::Process::Open(user_->pid());
    if (!process) return base::Fail(process.error());
    auto token = identity::Token::OfProcess(*process);
    if (!token) return base::Fail(token.error());
    return std::make_shared<winidentity::Identity>(user_->pid(), user_->pid(), owner_, "/x", true,
                                                   false, std::move(*process), std::move(*token));
  };
  const struct {
    std::string name;
    std::function<base::Result<winidentity::IdentityRef>()> identity;
    base::Error want;
  } cases[] = {
      {"the system (this test)", [] { return winidentity::Open(process::CurrentPid()); },
       wi::ErrInstallationLayout},
      {"another user", [&] { return winidentity::Open(other.pid()); }, wi::ErrInstallationLayout},
      {"elevated", elevated, wi::ErrInstallationLayout},
      {"no identity", [] { return winidentity::Open(0); }, winidentity::ErrWindowsIdentity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchAtLoginEnv env = Env();
    env.identity = c.identity;
    EXPECT_EQ(verifiedStartupLauncher(env).error(), c.want);
    for (bool enable : {true, false}) EXPECT_EQ(writeLaunchAtLogin(env, enable).error(), c.want);
    // The hive would lie under .config, so its absence shows that not even a folder was made.
    EXPECT_FALSE(fs::exists(home_.path() + "/.config"));
  }
}

TEST_F(LaunchAtLoginTest, TheLauncherMustBeTheInstalledReleasesOwn) {
  const struct {
    std::string name;
    std::function<void()> change;
    // A predicate and not an error value, because the last row accepts any "does not exist" error.
    std::function<bool(const base::Error&)> want;
  } cases[] = {
      {"a launcher of other bytes",
       [&] { ASSERT_FALSE(base::AtomicWrite(launcher_, "not the launcher", 0755)); },
       [](const base::Error& e) { return e == wi::ErrInstallationSignature; }},
      {"no root launcher", [&] { fs::remove(launcher_); },
       [](const base::Error& e) { return e == wi::ErrInstallationSignature; }},
      {"not installed", [&] { fs::remove(layout().installation); },
       [](const base::Error& e) { return base::IsNotExist(e); }},
  };
  // The changes add up, as the rows share one installation. By the last row the root launcher is
  // already gone, yet the result is "not found" and not a signature error: the installation record
  // is read before the image is authenticated.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto launcher = verifiedStartupLauncher(Env());
    ASSERT_FALSE(launcher.has_value());
    EXPECT_TRUE(c.want(launcher.error())) << launcher.error().Text();
    auto write = writeLaunchAtLogin(Env(), true);
    ASSERT_FALSE(write.has_value());
    EXPECT_TRUE(c.want(write.error())) << write.error().Text();
    EXPECT_FALSE(fs::exists(home_.path() + "/.config"));
  }
  LaunchAtLoginEnv env = Env();
  // The layout is the first thing asked for, and its error is passed on unchanged.
  env.layout = [] { return base::Result<wi::Layout>(base::Fail(wi::ErrInstallationLayout)); };
  EXPECT_EQ(writeLaunchAtLogin(env, true).error(), wi::ErrInstallationLayout);
}

TEST_F(LaunchAtLoginTest, AHiveReachedThroughALinkIsRefused) {
  const std::string elsewhere = home_.File("elsewhere");
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, home_.path() + "/.config");
  // The launcher verifies here, so the refusal comes from the hive when it meets the linked
  // .config.
  auto write = writeLaunchAtLogin(Env(), true);
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(base::Is(write.error(), base::ErrUnsafePath)) << write.error().Text();
  // Nothing was written through the link before the refusal.
  EXPECT_TRUE(Names(elsewhere).empty());
}

TEST_F(LaunchAtLoginTest, ARollbackReportsWhatStopsIt) {
  auto rollback = writeLaunchAtLogin(Env(), true);
  ASSERT_TRUE(rollback.has_value());
  // A foreign value put there since is left alone.
  const registry::Value foreign = registry::Value::String("\"/opt/Other/Quilo.exe\"");
  ASSERT_FALSE(hive_->Set(registry::kRunKey, kStartupValueName, foreign));
  // This undo only has to delete, as there was no value before the write, but it meets the foreign
  // value and stops.
  EXPECT_EQ((*rollback)(), wi::ErrInstallationLayout);
  EXPECT_EQ(Value().value(), foreign);
  // Our value deleted, then the Run key gone: the rollback that must re-create the value opens
  // the key only; the one that had only to delete has nothing left to undo.
  ASSERT_FALSE(hive_->Set(registry::kRunKey, kStartupValueName, registry::Value::String(Quoted())));
  auto recreate = writeLaunchAtLogin(Env(), false);
  ASSERT_TRUE(recreate.has_value());
  ASSERT_FALSE(hive_->DeleteKey(registry::kRunKey));
  EXPECT_EQ((*recreate)(), registry::ErrNotFound);
  // The first undo, called a second time. The closure keeps its state between calls, and having
  // only to delete, it counts the missing key as success.
  EXPECT_FALSE((*rollback)());
  // Neither undo made the key again.
  EXPECT_FALSE(hive_->KeyExists(registry::kRunKey));
}

}  // namespace
}  // namespace quilo::desktop
