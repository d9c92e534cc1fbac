#include "service/servicehost/release_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/system.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/scm/daemon.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::servicehost {
namespace {

namespace wi = windowsinstall;
using wi::testing::kOwner;

constexpr std::string_view kOp = "0123456789abcdef0123456789abcdef";

class BootTest : public wi::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    InstallFixtureTest::SetUp();
    ASSERT_TRUE(fx_->Install(5).has_value());
  }
  std::string exe(uint64_t seq) const {
    return layout().releases + "/" + std::to_string(seq) + "-1." + std::to_string(seq) +
           ".0-amd64/quilo-service.exe";
  }
  void writeJournal(const wi::Journal& j) {
    ASSERT_FALSE(wi::AtomicWrite(layout().journal, *json::Encode(j)));
  }
};

TEST_F(BootTest, DecidesTheBootMode) {
  // Normal: the record names this principal and this executable.
  auto normal = bootMetadata(kOwner, exe(5), layout(), fx_->InfoFor(5));
  ASSERT_TRUE(normal.has_value()) << normal.error().Text();
  EXPECT_EQ(normal->mode, "");
  EXPECT_EQ(normal->booted, fx_->InstallationFor(5));
  auto verified = VerifyBootedRelease(*normal, layout(), fx_->policy());
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  EXPECT_EQ(verified->release().release_seq, 5u);

  // Another principal's installation, another executable, another identity.
  EXPECT_EQ(bootMetadata("S-1-5-21-1111-2222-3333-1001", exe(5), layout(), fx_->InfoFor(5)).error(),
            wi::ErrInstallationSignature);
  EXPECT_EQ(bootMetadata(kOwner, exe(6), layout(), fx_->InfoFor(5)).error(),
            wi::ErrInstallationSignature);
  EXPECT_EQ(bootMetadata(kOwner, exe(5), layout(), fx_->InfoFor(6)).error(),
            wi::ErrInstallationSignature);

  // An unreadable journal beside a record that still names this service: cold recovery.
  ASSERT_FALSE(wi::AtomicWrite(layout().journal, "{broken"));
  auto cold = bootMetadata(kOwner, exe(5), layout(), fx_->InfoFor(5));
  ASSERT_TRUE(cold.has_value());
  EXPECT_EQ(cold->mode, kColdRecovery);
  EXPECT_TRUE(VerifyBootedRelease(*cold, layout(), fx_->policy()).has_value());
  EXPECT_EQ(bootMetadata("S-1-5-21-1111-2222-3333-1001", exe(5), layout(), fx_->InfoFor(5)).error(),
            wi::ErrInstallationRecoveryRequired);
}

TEST_F(BootTest, BootsTheTargetOrThePreviousReleaseOfAnOperation) {
  auto journal = fx_->StageUpdate(kOp, 5, 6);
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  writeJournal(*journal);

  auto target = bootMetadata(kOwner, exe(6), layout(), fx_->InfoFor(6));
  ASSERT_TRUE(target.has_value()) << target.error().Text();
  EXPECT_EQ(target->mode, kOp);
  EXPECT_EQ(target->booted.active_release_id, journal->target_release_id);
  auto target_release = VerifyBootedRelease(*target, layout(), fx_->policy());
  ASSERT_TRUE(target_release.has_value()) << target_release.error().Text();
  EXPECT_EQ(target_release->release().release_seq, 6u);

  // Rolling back: the previous release's program boots with its recorded descriptor.
  auto previous = bootMetadata(kOwner, exe(5), layout(), fx_->InfoFor(5));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->mode, kOp);
  EXPECT_EQ(previous->booted, fx_->InstallationFor(5));
  EXPECT_EQ(VerifyBootedRelease(*previous, layout(), fx_->policy())->release().release_seq, 5u);

  // A program of neither release.
  EXPECT_EQ(bootMetadata(kOwner, exe(7), layout(), fx_->InfoFor(7)).error(),
            wi::ErrInstallationRecoveryRequired);

  // A target descriptor that is not the journal's.
  std::string desc =
      *base::ReadFileCapped(layout().releases + "/6-1.6.0-amd64/release.json", 1 << 16);
  desc.back() = ' ';
  ASSERT_FALSE(base::AtomicWrite(layout().releases + "/6-1.6.0-amd64/release.json", desc, 0644));
  EXPECT_EQ(VerifyBootedRelease(*target, layout(), fx_->policy()).error(),
            wi::ErrInstallationSignature);
}

TEST_F(BootTest, AJournalForAnotherUserIsALayoutFault) {
  auto journal = fx_->StageUpdate(kOp, 5, 6, "S-1-5-21-1111-2222-3333-1001");
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  // The previous record of that journal must be that user's too for the journal to be valid.
  writeJournal(*journal);
  EXPECT_EQ(bootMetadata(kOwner, exe(5), layout(), fx_->InfoFor(5)).error(),
            wi::ErrInstallationLayout);
}

TEST_F(BootTest, TheNativeLibraryMustBeListedAndMatch) {
  auto verified = wi::RecordedDescriptor("5-1.5.0-amd64", layout(), fx_->policy());
  ASSERT_TRUE(verified.has_value());
  const std::string folder = layout().releases + "/5-1.5.0-amd64";
  EXPECT_FALSE(VerifyNativeLibraryOfRelease(folder, *verified));
  ASSERT_FALSE(base::AtomicWrite(folder + "/libcronet.dll", "other library", 0644));
  EXPECT_EQ(VerifyNativeLibraryOfRelease(folder, *verified), wi::ErrInstallationSignature);
  // A descriptor that does not list the library at all proves nothing about it.
  update::VerifiedRelease none;
  EXPECT_EQ(VerifyNativeLibraryOfRelease(folder, none), wi::ErrInstallationSignature);
}

TEST_F(BootTest, ReconcilesTheRegistrationAndItsRestartActions) {
  const tempdir::TempDir temp("quilo-reconcile-");
  const std::string& dir = temp.path();
  base::FakeClock clock;
  auto daemon = scm::Daemon::Start(
      {.data_folder = dir + "/data", .run_folder = dir + "/run", .clock = &clock});
  ASSERT_TRUE(daemon.has_value());
  auto manager = scm::Manager::Connect(dir + "/run");
  ASSERT_TRUE(manager.has_value());
  const base::Context ctx;
  // A registration whose program is a test service that stays running: its process stands in
  // for the service's own.
  const std::string command = wi::ServiceCommandLine(layout(), "5-1.5.0-amd64", kOwner);
  scm::ServiceConfig config{
      .start_type = scm::kAutoStart,
      .binary_path_name = std::string("\"") + QUILO_SCM_TEST_SERVICE + "\" QuiloVPN",
      .service_start_name = "LocalSystem"};
  auto service = manager->Create(ctx, "QuiloVPN", config);
  ASSERT_TRUE(service.has_value());
  ASSERT_FALSE(service->Start(ctx));
  // The service manager tells its states only when asked: ask until the program runs.
  uint32_t pid = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid == 0 && std::chrono::steady_clock::now() < until) {
    auto st = service->QueryStatus(ctx);
    if (st && st->current_state == scm::kRunning) pid = st->process_id;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(pid, 0u);
  // The registration as installed (the running program keeps running as it was started).
  config.binary_path_name = command;
  ASSERT_FALSE(service->ChangeConfig(ctx, config));

  const ProcessFacts self{exe(5), pid, true, true};
  auto check = [&](bool at_start, const ProcessFacts& facts) {
    return ReconcileServiceCrashRecovery(ctx, kOwner, at_start, layout(), fx_->policy(),
                                         fx_->InfoFor(5), facts, *manager);
  };
  // Later check: running, with the restart actions missing: they are added.
  EXPECT_EQ(*wi::ReadCrashRecovery(ctx, *service), false);
  EXPECT_FALSE(check(false, self));
  EXPECT_EQ(*wi::ReadCrashRecovery(ctx, *service), true);
  EXPECT_FALSE(check(false, self));
  // At start the state must be start pending.
  EXPECT_EQ(check(true, self), wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(check(false, {exe(5), pid + 1, true, true}), wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(check(false, {exe(5), pid, false, true}), wi::ErrInstallationLayout);

  // A command line differing only in letter case is not the registration.
  std::string upper = command;
  upper.replace(upper.find("--principal"), 11, "--Principal");
  config.binary_path_name = upper;
  ASSERT_FALSE(service->ChangeConfig(ctx, config));
  EXPECT_EQ(check(false, self), wi::ErrInstallationRecoveryRequired);
  config.binary_path_name = command;
  config.start_type = scm::kDemandStart;
  ASSERT_FALSE(service->ChangeConfig(ctx, config));
  EXPECT_EQ(check(false, self), wi::ErrInstallationRecoveryRequired);

  // A foreign restart setting is not repaired.
  config.start_type = scm::kAutoStart;
  ASSERT_FALSE(service->ChangeConfig(ctx, config));
  ASSERT_FALSE(service->SetFailureActions(ctx, {.reset_period_s = 60}));
  EXPECT_EQ(check(false, self), wi::ErrInstallationRecoveryRequired);

  EXPECT_FALSE((*daemon)->Shutdown(ctx));
}

TEST_F(BootTest, FinishedOperationsAndCancelling) {
  EXPECT_FALSE(CanCancel(kOwner, exe(5), layout(), fx_->policy(), fx_->InfoFor(5)));
  EXPECT_EQ(
      CanCancel("S-1-5-21-1111-2222-3333-1001", exe(5), layout(), fx_->policy(), fx_->InfoFor(5)),
      wi::ErrInstallationRecoveryRequired);

  auto journal = fx_->StageUpdate(kOp, 5, 6);
  ASSERT_TRUE(journal.has_value());
  ASSERT_FALSE(wi::AtomicWrite(layout().journal, *json::Encode(*journal)));
  EXPECT_EQ(CanCancel(kOwner, exe(5), layout(), fx_->policy(), fx_->InfoFor(5)),
            wi::ErrInstallationRecoveryRequired);
  ASSERT_TRUE(std::filesystem::remove(layout().journal));

  // Rolled back: the record must be the journal's previous one.
  journal->phase = wi::JournalPhase::kRolledBack;
  ASSERT_FALSE(wi::AtomicWrite(wi::TerminalPath(layout(), kOp), *json::Encode(*journal)));
  EXPECT_TRUE(VerifyTerminalInstallation(kOp, layout(), fx_->policy(), fx_->InfoFor(5)));
  // Committed: the record must name the target, which it does not.
  journal->phase = wi::JournalPhase::kCommitted;
  ASSERT_FALSE(wi::AtomicWrite(wi::TerminalPath(layout(), kOp), *json::Encode(*journal)));
  EXPECT_EQ(VerifyTerminalInstallation(kOp, layout(), fx_->policy(), fx_->InfoFor(5)).error(),
            wi::ErrInstallationRecoveryRequired);
  EXPECT_EQ(VerifyTerminalInstallation("..", layout(), fx_->policy(), fx_->InfoFor(5)).error(),
            wi::ErrInstallationRecoveryRequired);
}

}  // namespace
}  // namespace quilo::servicehost
