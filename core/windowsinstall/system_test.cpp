/*
 * Exercises the layout, library, crash-recovery and uninstall-entry functions on temporary
 * folders, a service manager daemon started by the test and a hive file of its own. The file tests
 * need root and are skipped otherwise; where another account matters, a child process takes on
 * that account, so the test process stays root. Since a base::Error is true when it holds an
 * error, EXPECT_FALSE and ASSERT_FALSE around a call demand success. Many tests set up a good
 * state, break one thing and expect one particular error, so that the refusal has a single cause.
 */
#include "core/windowsinstall/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/windowsinstall/gates.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/dynlib/dynlib.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/scm/daemon.h"
#include "testing/netns/child.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::windowsinstall {
namespace {

namespace fs = std::filesystem;
using testing::InstallFixture;

// The installation's owner in these tests, and an account that is not the owner.
constexpr uint32_t kOwnerUid = 4242;
// Must differ from kOwnerUid, because holdsAs below picks the expected outcome by comparing with
// it.
constexpr uint32_t kOtherUid = 65534;

// The functions under test take the owner as a SID and turn it back into a uid, so the round trip
// must lead to kOwnerUid again.
std::string ownerSid() { return *identity::SidForUid(kOwnerUid); }

class SystemTest : public testing::InstallFixtureTest {
 protected:
};

TEST_F(SystemTest, EnsureAdmissionMakesTheProtectedLockFile) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs an elevated process";
  ASSERT_TRUE(base::MakeFolders(layout().data, 0755).has_value());
  ASSERT_FALSE(EnsureAdmission(layout(), ownerSid()));
  const fs::file_status st = fs::symlink_status(layout().admission);
  EXPECT_EQ(st.type(), fs::file_type::regular);
  // Nothing for others; the group class shows the owner's read entry.
  EXPECT_EQ(static_cast<uint32_t>(st.permissions()) & 0707, 0600u);
  EXPECT_EQ(testos::OwnerOf(layout().admission), 0u);
  ASSERT_FALSE(EnsureAdmission(layout(), ownerSid()));  // an existing one is kept
  // The lock file is in order at this point, so the refusal comes from the SID, which names no
  // user of this machine.
  EXPECT_EQ(EnsureAdmission(layout(), "S-1-5-21-1-2-3-1000"), ErrInstallationLayout);

  ASSERT_TRUE(fs::remove(layout().admission));
  // A folder in the lock file's place exists but is not a regular file, so it is refused and not
  // replaced.
  ASSERT_TRUE(fs::create_directory(layout().admission));
  EXPECT_EQ(EnsureAdmission(layout(), ownerSid()), ErrInstallationLayout);
  ASSERT_TRUE(fs::remove(layout().admission));
  // The link leads to a regular file and is refused all the same: the entry itself counts, not its
  // target.
  ASSERT_NO_THROW(fs::create_symlink("/etc/passwd", layout().admission));
  EXPECT_EQ(EnsureAdmission(layout(), ownerSid()), ErrInstallationLayout);
}

TEST_F(SystemTest, EnsureLayoutMakesTheProtectedSkeletonInSeveralProcessesAtOnce) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs an elevated process";
  const Layout l =
      NewLayout(fx_->dir() + "/fresh/opt/Quilo VPN", fx_->dir() + "/fresh/var/Quilo VPN");
  // Another process lays it out at the same time as this one; both succeed. The owner is
  // resolved first, so that the fork does not meet the other thread reading the machine id.
  const std::string owner = ownerSid();
  auto mine = std::async(std::launch::async, [&] { return EnsureLayout(l, owner); });
  // The lambda reports success as true, hence the negation of the error.
  auto other = netns::Child::Start([l, owner] { return !EnsureLayout(l, owner); });
  EXPECT_TRUE(other.has_value());
  // get() waits for the thread, so both runs are over before the folders are looked at.
  EXPECT_FALSE(mine.get());
  for (const std::string& folder : {l.root, l.data, l.releases, l.data + "/updates", l.staging}) {
    const fs::file_status st = fs::symlink_status(folder);
    EXPECT_EQ(st.type(), fs::file_type::directory) << folder;
    EXPECT_EQ(st.permissions(), static_cast<fs::perms>(0755)) << folder;
    EXPECT_EQ(testos::OwnerOf(folder), 0u) << folder;
  }
  for (const std::string& lock : {l.gate, l.admission}) {
    const fs::file_status st = fs::symlink_status(lock);
    EXPECT_EQ(st.type(), fs::file_type::regular) << lock;
    // The mask 0707 leaves the group digit out, since it reflects the owner's read entry. A mode
    // of 0640 gives 0600 and passes, while 0604 stays 0604 and fails because others could read.
    EXPECT_EQ(static_cast<uint32_t>(st.permissions()) & 0707, 0600u) << lock;
  }
  // Running it again repairs access rules that were loosened.
  fs::permissions(l.staging, static_cast<fs::perms>(0777));
  ASSERT_FALSE(testos::SetOwner(l.gate, 65534, 65534));
  // This works because EnsureLayout sets the rules on entries that already exist, not just on
  // those it creates.
  EXPECT_FALSE(EnsureLayout(l, ownerSid()));
  EXPECT_EQ(fs::symlink_status(l.staging).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(testos::OwnerOf(l.gate), 0u);
  // A lock file replaced by a folder is not one.
  fs::remove(l.gate);
  fs::create_directory(l.gate);
  EXPECT_EQ(EnsureLayout(l, ownerSid()), ErrInstallationLayout);
}

// Only root and the installation's owner may open the lock files, so no other account can hold a
// gate (and with it stop every update, or keep the owner's programs from starting). A lock file
// left readable by everyone gets the rules again.
TEST_F(SystemTest, OnlyRootAndTheOwnerMayHoldTheLockFiles) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs an elevated process";
  // The folders above the locks must be open to other accounts. A closed parent would itself give
  // EACCES, so the other account's refusal would say nothing about the lock files, and the owner
  // could not reach them either.
  const tempdir::TempDir open_root("quilo-open-", 0755);
  const Layout l =
      NewLayout(open_root.path() + "/opt/Quilo VPN", open_root.path() + "/var/Quilo VPN");
  ASSERT_FALSE(EnsureLayout(l, ownerSid()));
  // Answers whether the account got what it should, not whether it got the locks: for the owner,
  // true means that both holds succeeded, and for another uid, that both were refused. It runs in
  // a child process, so neither the change of account nor the holds carry over to this one.
  auto holdsAs = [&l](uint32_t uid) {
    return netns::Child::Start([l, uid] {
             if (!pipe::testing::Become(uid, uid, false)) return false;
             const base::Context ctx = base::Context::Background();
             base::Result<GateHandle> admission = AcquireUIAdmission(ctx, l);
             base::Result<GateHandle> ui = AcquireUI(ctx, l);
             if (uid == kOwnerUid) return admission.has_value() && ui.has_value();
             // The exact error is asked for, so that a missing file or a lock held by someone else
             // does not pass for a refusal of access.
             return !admission && base::ErrnoOf(admission.error()) == EACCES && !ui &&
                    base::ErrnoOf(ui.error()) == EACCES;
           })
        .has_value();
  };
  EXPECT_TRUE(holdsAs(kOwnerUid)) << "the owner's hold";
  EXPECT_TRUE(holdsAs(kOtherUid)) << "another account's hold is refused";
  // Root is the other party that must get in, and the test process itself is root.
  EXPECT_TRUE(AcquireMaintenanceAdmission(base::Context::Background(), l, "op-1").has_value());

  // An admission lock laid out readable by everyone is closed again at the service's start.
  fs::permissions(l.admission, static_cast<fs::perms>(0644));
  // The file exists by now, so this takes the branch that sets the rules again without creating
  // anything.
  ASSERT_FALSE(EnsureAdmission(l, ownerSid()));
  EXPECT_TRUE(holdsAs(kOtherUid)) << "after EnsureAdmission";
  EXPECT_TRUE(holdsAs(kOwnerUid)) << "the owner, after EnsureAdmission";
}

TEST_F(SystemTest, ProtectSetsTheAccessRules) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs an elevated process";
  const std::string folder = fx_->dir() + "/protected", file = folder + "/file";
  // The folder and file start with looser modes than expected afterwards, and the file with
  // another owner, so the checks below can pass only if Protect changed them.
  ASSERT_TRUE(base::MakeFolders(folder, 0777).has_value());
  ASSERT_FALSE(base::AtomicWrite(file, "x", 0666));
  ASSERT_FALSE(testos::SetOwner(file, 65534, 65534));
  ASSERT_FALSE(Protect(folder, true));
  ASSERT_FALSE(Protect(file, true));
  // One flag gives two modes: readable by users means 0755 for a folder, which needs the execute
  // bits to be entered, but 0644 for a file.
  EXPECT_EQ(fs::symlink_status(folder).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::symlink_status(file).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(testos::OwnerOf(file), 0u);
  // The same two entries are tightened now, which shows that Protect also takes access away from
  // an entry it has protected before.
  ASSERT_FALSE(Protect(folder, false));
  ASSERT_FALSE(Protect(file, false));
  EXPECT_EQ(fs::symlink_status(folder).permissions(), static_cast<fs::perms>(0700));
  EXPECT_EQ(fs::symlink_status(file).permissions(), static_cast<fs::perms>(0600));
  fs::create_symlink(file, folder + "/link");
  // The file behind the link was accepted a few lines earlier, so the link is the reason for the
  // refusal.
  EXPECT_EQ(Protect(folder + "/link", true), ErrInstallationLayout);
  EXPECT_EQ(Protect("relative/path", true), ErrInstallationLayout);
}

TEST_F(SystemTest, AnUnelevatedProcessTouchesNothing) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs an elevated process to drop";
  // A root that the other user can walk, so that only the check of the caller stops it.
  const tempdir::TempDir open_root("quilo-open-", 0755);
  const Layout l =
      NewLayout(open_root.path() + "/opt/Quilo VPN", open_root.path() + "/var/Quilo VPN");
  // Data is made beforehand and so proves nothing; the root and the two lock files are what would
  // show that something was touched.
  ASSERT_TRUE(base::MakeFolders(l.data, 0777).has_value());
  // The account is dropped in a child, because this process must remain root for the tests after
  // it. Both functions must refuse, as each makes its own check of the caller.
  auto child = netns::Child::Start([l] {
    return pipe::testing::Become(65534, 65534, false) &&
           EnsureLayout(l, ownerSid()) == ErrInstallationLayout &&
           EnsureAdmission(l, ownerSid()) == ErrInstallationLayout;
  });
  EXPECT_TRUE(child.has_value());
  EXPECT_FALSE(fs::exists(l.root));
  EXPECT_FALSE(fs::exists(l.admission));
  EXPECT_FALSE(fs::exists(l.gate));
}

TEST_F(SystemTest, NativeLibrariesMustLoadAndExportTheEngine) {
  const std::string dir = fx_->dir() + "/bin";
  ASSERT_TRUE(base::MakeFolders(dir, 0755).has_value());
  // A missing library keeps its own not-exist error and is not turned into the layout error.
  EXPECT_TRUE(base::IsNotExist(ValidateNativeLibraries(dir)));
  // A library built for the tests takes the engine's place. It has to export Cronet_Engine_Create,
  // or the next check could not succeed.
  std::filesystem::copy_file(QUILO_CRONET_STANDIN, dir + "/libcronet.dll");
  EXPECT_FALSE(ValidateNativeLibraries(dir));
  ASSERT_FALSE(base::AtomicWrite(dir + "/libcronet.dll", "not a library"));
  // This file passes the path check and fails in the loader, so the loader's error comes back as
  // it is.
  EXPECT_TRUE(base::Is(ValidateNativeLibraries(dir), dynlib::ErrLoadFailed));
  ASSERT_TRUE(fs::remove(dir + "/libcronet.dll"));
  // The target is the same library that was accepted above, so nothing but the link can cause the
  // refusal.
  ASSERT_NO_THROW(fs::create_symlink(QUILO_CRONET_STANDIN, dir + "/libcronet.dll"));
  EXPECT_EQ(ValidateNativeLibraries(dir), ErrInstallationLayout);

  // Root loads it: a library or folder that someone else may change is not loaded.
  ASSERT_TRUE(fs::remove(dir + "/libcronet.dll"));
  std::filesystem::copy_file(QUILO_CRONET_STANDIN, dir + "/libcronet.dll");
  // The content is good again here and the owner alone is wrong; the next step puts the owner
  // right and loosens the folder instead.
  ASSERT_FALSE(testos::SetOwner(dir + "/libcronet.dll", 65534, 0));
  EXPECT_EQ(ValidateNativeLibraries(dir), ErrInstallationLayout);
  ASSERT_FALSE(testos::SetOwner(dir + "/libcronet.dll", 0, 0));
  // Mode 0775 lets the group write to the folder, and so replace the library in it, although the
  // file itself is root's.
  fs::permissions(dir, static_cast<fs::perms>(0775));
  EXPECT_EQ(ValidateNativeLibraries(dir), ErrInstallationLayout);
  fs::permissions(dir, static_cast<fs::perms>(0755));
  // With the folder back at 0755 the same file is accepted, which pins the refusal before it on
  // the folder's mode.
  EXPECT_FALSE(ValidateNativeLibraries(dir));

  // The open form loads the file that was opened, not what the name leads to by now.
  auto opened = OpenProgramFile(dir + "/libcronet.dll");
  ASSERT_TRUE(opened.has_value());
  // The name now leads to content that cannot be loaded, while the open descriptor still refers to
  // the earlier library. Success below therefore shows that the path is not looked up again.
  ASSERT_FALSE(base::AtomicWrite(dir + "/libcronet.dll", "not a library", 0644));
  EXPECT_FALSE(ValidateNativeLibrary(*opened));
}

TEST(CrashRecoveryTest, ClassifiesTheTwoKnownForms) {
  using scm::FailureAction;
  // Written out here and not taken from the code under test, so that an unintended change of a
  // delay or of the order makes the test fail.
  const std::vector<FailureAction> three = {
      {scm::kActionRestart, 2000}, {scm::kActionRestart, 5000}, {scm::kActionRestart, 10000}};
  struct Case {
    std::string what;
    scm::FailureActions actions;
    std::optional<bool> want;  // nullopt: foreign
  };
  // Each foreign case departs from one of the two known forms in a single point, so each condition
  // of the classifier is tested alone. For instance, "with a command" is the disabled form plus a
  // command, and "no actions, 60 s" is the disabled form with a period other than 0.
  const Case cases[] = {
      {"enabled", {.reset_period_s = 86400, .actions = three}, true},
      {"disabled", {}, false},
      {"one second short of a day", {.reset_period_s = 86399, .actions = three}, std::nullopt},
      {"other order",
       {.reset_period_s = 86400, .actions = {three[1], three[0], three[2]}},
       std::nullopt},
      {"a fourth action",
       {.reset_period_s = 86400, .actions = {three[0], three[1], three[2], three[2]}},
       std::nullopt},
      {"no actions, 60 s", {.reset_period_s = 60}, std::nullopt},
      {"with a reboot message",
       {.reset_period_s = 86400, .reboot_message = "x", .actions = three},
       std::nullopt},
      {"with a command", {.command = "/bin/true"}, std::nullopt},
      {"on non-crash failures",
       {.reset_period_s = 86400, .actions = three, .non_crash_failures = true},
       std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<bool> got = ClassifyCrashRecovery(c.actions);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      EXPECT_EQ(got.error(), ErrInstallationRecoveryRequired) << c.what;
    }
  }
}

// The same settings, but written to and read back from a running service manager, so a field lost
// on the way would show up as a wrong classification.
TEST(CrashRecoveryTest, ReadsAndConfiguresAServiceOfTheManager) {
  const tempdir::TempDir temp("quilo-crash-");
  const std::string& dir = temp.path();
  base::FakeClock clock;
  auto daemon = scm::Daemon::Start(
      {.data_folder = dir + "/data", .run_folder = dir + "/run", .clock = &clock});
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Text();
  auto manager = scm::Manager::Connect(dir + "/run");
  ASSERT_TRUE(manager.has_value());
  const base::Context ctx;
  auto service = manager->Create(
      ctx, "QuiloVPN",
      {.binary_path_name = std::string("\"") + QUILO_SCM_TEST_SERVICE + "\" QuiloVPN"});
  ASSERT_TRUE(service.has_value());

  // A service whose failure actions were never set reads as disabled, not as foreign.
  EXPECT_EQ(*ReadCrashRecovery(ctx, *service), false);
  // Every field is given a foreign value here. The switch to enabled below must replace them all,
  // because a leftover command, reboot message or non-crash flag would make the next read fail.
  ASSERT_FALSE(service->SetFailureActions(ctx, {.reset_period_s = 5,
                                                .reboot_message = "m",
                                                .command = "c",
                                                .actions = {{scm::kActionReboot, 1}},
                                                .non_crash_failures = true}));
  EXPECT_EQ(ReadCrashRecovery(ctx, *service).error(), ErrInstallationRecoveryRequired);
  ASSERT_FALSE(ConfigureCrashRecovery(ctx, *service, true));
  EXPECT_EQ(*ReadCrashRecovery(ctx, *service), true);
  ASSERT_FALSE(ConfigureCrashRecovery(ctx, *service, false));
  EXPECT_EQ(*ReadCrashRecovery(ctx, *service), false);

  EXPECT_FALSE((*daemon)->Shutdown(ctx));
}

// Goes through the three outcomes on one service in turn: enabled is suspended, disabled is left
// alone, foreign is refused. Each part starts from the state the one before it left, so their
// order matters.
TEST(CrashRecoveryTest, SuspendDisablesAnEnabledServiceOnly) {
  const tempdir::TempDir temp("quilo-suspend-");
  const std::string& dir = temp.path();
  base::FakeClock clock;
  auto daemon = scm::Daemon::Start(
      {.data_folder = dir + "/data", .run_folder = dir + "/run", .clock = &clock});
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Text();
  auto manager = scm::Manager::Connect(dir + "/run");
  ASSERT_TRUE(manager.has_value());
  const base::Context ctx;
  // Many fields are filled so that the comparison with the whole configuration further down can
  // notice a setting that the suspension lost.
  const scm::ServiceConfig config{
      .start_type = scm::kAutoStart,
      .binary_path_name = std::string("\"") + QUILO_SCM_TEST_SERVICE + "\" QuiloVPN",
      .dependencies = {"Other"},
      .display_name = "Quilo VPN",
      .description = "Quilo VPN service",
      .sid_type = 1};
  auto service = manager->Create(ctx, "QuiloVPN", config);
  ASSERT_TRUE(service.has_value()) << service.error().Text();

  // Enabled: start type 4 and no failure actions afterwards; nothing else changed.
  ASSERT_FALSE(ConfigureCrashRecovery(ctx, *service, true));
  ASSERT_FALSE(SuspendCrashRecoveryForMaintenance(ctx, *service));
  EXPECT_EQ(*ReadCrashRecovery(ctx, *service), false);
  scm::ServiceConfig want = *service->QueryConfig(ctx);
  EXPECT_EQ(want.start_type, scm::kDisabled);
  // The start type is the one intended change, and config leaves the account name unset, so both
  // are evened out first. Any other difference then fails the comparison.
  want.start_type = config.start_type;
  want.service_start_name = config.service_start_name;
  EXPECT_EQ(want, config);

  // Disabled: the start type stays as it is.
  ASSERT_FALSE(service->ChangeConfig(ctx, config));
  ASSERT_FALSE(SuspendCrashRecoveryForMaintenance(ctx, *service));
  EXPECT_EQ(service->QueryConfig(ctx)->start_type, scm::kAutoStart);
  EXPECT_EQ(*ReadCrashRecovery(ctx, *service), false);

  // A foreign setting blocks, and changes nothing.
  const scm::FailureActions foreign{
      .reset_period_s = 86399,
      .actions = {
          {scm::kActionRestart, 2000}, {scm::kActionRestart, 5000}, {scm::kActionRestart, 10000}}};
  ASSERT_FALSE(service->SetFailureActions(ctx, foreign));
  // The period is one second short of a day, so the classifier fails before the configuration is
  // even queried. Start type and actions must therefore both be as they were.
  EXPECT_EQ(SuspendCrashRecoveryForMaintenance(ctx, *service), ErrInstallationRecoveryRequired);
  EXPECT_EQ(service->QueryConfig(ctx)->start_type, scm::kAutoStart);
  EXPECT_EQ(*service->QueryFailureActions(ctx), foreign);

  EXPECT_FALSE((*daemon)->Shutdown(ctx));
}

// Gives each test a hive backed by a file in the fixture's folder, so the machine's real uninstall
// entry is not involved.
class DisplayVersionTest : public SystemTest {
 protected:
  void SetUp() override {
    // Must run first, since the hive's path is built from the fixture it prepares.
    SystemTest::SetUp();
    auto h = registry::Hive::At(fx_->dir() + "/registry/machine.json");
    ASSERT_TRUE(h.has_value());
    hive_.emplace(*h);
  }
  // Writes a complete entry that matches the layout's root, with the given changes laid over it.
  // Every value is written on each call, so what an earlier step altered is undone; the key may
  // already exist by then, and CreateKey has to succeed on it.
  void entry(const std::map<std::string, std::string>& changes = {}) {
    const std::string r = layout().root;
    std::map<std::string, std::string> values = {
        {"DisplayName", "Quilo VPN"},
        {"UninstallString", "\"" + r + "/Quilo.exe\" --uninstall"},
        {"QuietUninstallString",
         "\"" + r + "/unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"},
        {"ModifyPath", "\"" + r + "/Quilo.exe\" --repair"},
        {"Publisher", "Quilo"},
        {"InstallLocation", r},
        {"DisplayVersion", "1.4.0"},
    };
    for (const auto& [k, v] : changes) values[k] = v;
    ASSERT_FALSE(hive_->CreateKey(kUninstallKey));
    for (const auto& [k, v] : values) {
      ASSERT_FALSE(hive_->Set(kUninstallKey, k, registry::Value::String(v)));
    }
  }
  std::string version() { return hive_->Get(kUninstallKey, "DisplayVersion")->text; }
  std::optional<registry::Hive> hive_;
};

TEST_F(DisplayVersionTest, UpdatesOnlyAnEntryThatIsTheSetupPackages) {
  // No entry: nothing to do.
  EXPECT_FALSE(SyncDisplayVersionAt(*hive_, kUninstallKey, layout().root, "1.5.0"));
  // Success without an entry must not create one.
  EXPECT_FALSE(hive_->KeyExists(kUninstallKey));

  entry();
  EXPECT_FALSE(SyncDisplayVersionAt(*hive_, kUninstallKey, layout().root, "1.5.0"));
  EXPECT_EQ(version(), "1.5.0");

  // The trailing slash makes the text differ from the root while the path stays the same, so the
  // version is still updated.
  entry({{"InstallLocation", layout().root + "/"}});
  EXPECT_FALSE(SyncDisplayVersionAt(*hive_, kUninstallKey, layout().root, "1.6.0"));
  EXPECT_EQ(version(), "1.6.0");

  // Each pair spoils one value: letter case, an empty publisher, a doubled space, another folder.
  // The version starts at 1.0.0, so finding it unchanged proves that nothing was written before
  // the refusal.
  for (const auto& [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"DisplayName", "quilo vpn"},
           {"Publisher", ""},
           {"ModifyPath", "\"" + layout().root + "/Quilo.exe\"  --repair"},
           {"InstallLocation", layout().root + "/other"}}) {
    entry({{name, value}, {"DisplayVersion", "1.0.0"}});
    EXPECT_EQ(SyncDisplayVersionAt(*hive_, kUninstallKey, layout().root, "1.5.0"),
              ErrInstallationLayout)
        << name;
    EXPECT_EQ(version(), "1.0.0") << name;
  }
  entry();
  // The text is right but the type is an expandable string, which readString does not accept.
  ASSERT_FALSE(hive_->Set(kUninstallKey, "DisplayName",
                          {.type = registry::Type::kExpandString, .text = "Quilo VPN"}));
  EXPECT_EQ(SyncDisplayVersionAt(*hive_, kUninstallKey, layout().root, "1.5.0"),
            ErrInstallationLayout);
  entry();
  // The entry is whole again, so the empty version alone causes the refusal.
  EXPECT_EQ(SyncDisplayVersionAt(*hive_, kUninstallKey, layout().root, ""), ErrInstallationLayout);
}

}  // namespace
}  // namespace quilo::windowsinstall
