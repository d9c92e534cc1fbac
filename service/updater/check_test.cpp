// The coordinator's checks of the feed: the schedule Run keeps, what one check makes of the
// feed's answers, the download with its progress, and the ready release kept across a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "core/windowsinstall/records.h"
#include "platform/fileinfo/fileinfo.h"
#include "service/updater/coordinator.h"
#include "service/updater/testing/harness.h"

namespace quilo::updater {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRuntime;
using testing::FakeTimers;
using testing::Feed;
using windowsinstall::testing::InstallFixtureTest;

// A license file large enough that a held relay stops in the middle of the package.
std::map<std::string, std::string> bigPackage() {
  // 1 << 20 is 1048576 bytes. Random data hardly compresses, so the package stays well above the
  // 256 KiB at which the tests hold the relay.
  std::string bytes = *base::RandomBytes(1 << 20);
  return {{"licenses/ThirdParty-LICENSES.txt", bytes}};
}

// The owner and permission bits of a file or folder (not through a link).
base::Result<fileinfo::FileInfo> ownerAndMode(const std::string& path) {
  // Tried as a folder first and as a file second, so one helper serves both kinds; the error
  // returned is that of the second attempt.
  base::Result<base::UniqueFd> fd = base::OpenFolder(path);
  if (!fd) fd = base::OpenForReading(path);
  if (!fd) return base::Fail(fd.error());
  return fileinfo::StatFd(fd->get());
}

// Each test starts with release 1 installed and a feed built on the same fixture. Tests either
// call one check directly through TestAccess or let Run drive the checks with fake timers.
class FeedTest : public InstallFixtureTest {
 protected:
  void SetUp() override {
    // The base class comes first because the install and the feed below use fx_.
    InstallFixtureTest::SetUp();
    ASSERT_TRUE(fx_->Install(1).has_value());
    auto f = Feed::Start(*fx_);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    feed_ = std::move(*f);
  }
  void TearDown() override {
    // Run must be joined before the members go away, since destroying a joinable std::thread ends
    // the process. The relay is then resumed in case a test stopped while holding it.
    stopRun();
    if (feed_) feed_->relay().Resume();
  }

  Options options() {
    Options o;
    o.policy = fx_->policy();
    o.layout = layout();
    o.owner_sid = std::string(windowsinstall::testing::kOwner);
    o.info = fx_->InfoFor(1);
    o.client = feed_->Client();
    vpn_.Bind(o);
    timers_.Bind(o);
    return o;
  }
  std::unique_ptr<Coordinator> make(std::function<void(Options&)> change = {}) {
    Options o = options();
    // Applied after the defaults, so a test can override any of them. An empty function is
    // skipped, which lets table cases pass {} for no change.
    if (change) change(o);
    auto c = Coordinator::New(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Run on a task of its own, until stopRun; returns once the first timers are armed.
  void startRun(Coordinator& c) {
    // The timer counts grow over the whole test, so they are taken before the thread starts.
    // Otherwise timers armed by an earlier Run would satisfy the waits below.
    const size_t checks = timers_.WaitChecks(0).size();
    const size_t ticks = timers_.Ticks();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([&c, ctx] { EXPECT_FALSE(c.Run(ctx)); });
    ASSERT_EQ(timers_.WaitChecks(checks + 1).size(), checks + 1);
    ASSERT_TRUE(timers_.WaitTicks(ticks + 1));
  }
  void stopRun() {
    // Safe to call twice: the cleared cancel_ and the joinable test turn the second call, such as
    // the one from TearDown, into a no-op.
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    cancel_ = nullptr;
  }
  // Moves the clock to the armed check timer and returns the delay Run arms once that check
  // has ended.
  std::chrono::nanoseconds nextCheck() {
    // The last entry is the delay now pending. With {120s} armed, the clock moves 120 s, the
    // failed check arms 60 s, the list becomes {120s, 60s} and 60 s is returned.
    const std::vector<std::chrono::nanoseconds> armed = timers_.WaitChecks(0);
    timers_.Advance(armed.back());
    const std::vector<std::chrono::nanoseconds> after = timers_.WaitChecks(armed.size() + 1);
    EXPECT_EQ(after.size(), armed.size() + 1) << "the check did not end";
    return after.size() > armed.size() ? after.back() : 0ns;
  }

  // A check on a task of its own, for tests that look at it while it runs.
  struct Running {
    // The thread writes result without a lock, so join it before reading result or dropping the
    // object.
    std::thread thread;
    base::Error result;
  };
  std::unique_ptr<Running> checkInBackground(Coordinator& c, const base::Context& ctx) {
    auto r = std::make_unique<Running>();
    // The thread keeps a plain pointer to the heap object, whose address does not change when the
    // unique_ptr is returned. The context is copied into the thread.
    r->thread = std::thread([&c, ctx, r = r.get()] { r->result = TestAccess::Check(c, ctx); });
    return r;
  }
  // Waits until the status shows part of the package (the relay holds the rest back).
  updater::Snapshot waitForProgress(Coordinator& c) {
    // Polls up to 30000 times with 1 ms sleeps, so about half a minute at least. After that the
    // last snapshot is returned and the caller's own expectations report the failure.
    for (int i = 0; i < 30000; ++i) {
      updater::Snapshot s = c.Snapshot();
      if (s.downloaded_bytes > 0) return s;
      std::this_thread::sleep_for(1ms);
    }
    return c.Snapshot();
  }

  std::unique_ptr<Feed> feed_;
  FakeRuntime vpn_;
  FakeTimers timers_;
  std::function<void()> cancel_;
  std::thread run_;
};

TEST_F(FeedTest, ScheduleBacksOffAfterFailuresAndReturnsToTheSixHourPeriod) {
  // Atomic because the jitter function runs on Run's thread while the test reads the value on its
  // own.
  std::atomic<int64_t> asked{0};
  auto c = make([&](Options& o) {
    o.jitter = [&](std::chrono::nanoseconds max) {
      asked = max.count();
      return std::chrono::nanoseconds(3h);  // more than the spread allows
    };
  });
  startRun(*c);
  // The first check waits 120 s after the start, and until then the feed has seen no request.
  EXPECT_EQ(timers_.WaitChecks(1).front(), 120s);
  EXPECT_EQ(feed_->DescriptorRequests(), 0u);

  // Nothing is published: every check fails.
  for (std::chrono::nanoseconds want : {60s, 120s, 240s}) {
    // The delay doubles with each failure in a row: 60, 120, then 240 seconds.
    EXPECT_EQ(nextCheck(), want);
    EXPECT_EQ(c->Snapshot().state, UpdateState::kFailed);
    EXPECT_EQ(c->Snapshot().error_code, kCheckFailed);
  }
  ASSERT_FALSE(feed_->PublishInstalled(1));
  // The period is 21600 s and the spread a tenth of it, 2160 s. The jitter function answers 3h,
  // which is cut to 2160 s, giving 23760 s.
  EXPECT_EQ(nextCheck(), 21600s + 2160s);
  EXPECT_EQ(asked.load(), std::chrono::nanoseconds(2160s).count());
  EXPECT_EQ(c->Snapshot().state, UpdateState::kUpToDate);
  // Three failed checks and one successful one.
  EXPECT_EQ(feed_->DescriptorRequests(), 4u);

  // The first failure after a success starts the back-off afresh.
  feed_->server().Publish(std::string(Feed::kDescriptorPath), "not a descriptor", "\"junk\"");
  EXPECT_EQ(nextCheck(), 60s);
}

TEST_F(FeedTest, TheSpreadIsClampedToThirtySixMinutes) {
  ASSERT_FALSE(feed_->PublishInstalled(1));
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> jitter;
    std::chrono::nanoseconds want;
  };
  // 100 s is added as it is, giving 21700 s. Three hours either way is cut to 2160 s, giving 23760
  // s above the period and 19440 s below it.
  const Case cases[] = {
      {"no jitter function", std::nullopt, 21600s},
      {"inside the spread", 100s, 21700s},
      {"above it", 3h, 23760s},
      {"below it", -3h, 19440s},
  };
  for (const Case& k : cases) {
    auto c = make([&](Options& o) {
      // The value is copied into the function; a case without one leaves the option as options()
      // set it.
      if (k.jitter) o.jitter = [d = *k.jitter](std::chrono::nanoseconds) { return d; };
    });
    startRun(*c);
    EXPECT_EQ(nextCheck(), k.want) << k.name;
    // Must come before the coordinator goes out of scope, because Run uses it by reference, and
    // before startRun assigns a new thread to run_.
    stopRun();
  }
}

TEST_F(FeedTest, WakesDuringACheckAreDroppedAndNotRemembered) {
  ASSERT_FALSE(feed_->PublishInstalled(1));
  auto c = make();
  startRun(*c);
  // The check stops before the server's first byte reaches it.
  feed_->relay().Hold(0);
  // 120 s is the delay of the first check, so this sets it off.
  timers_.Advance(120s);
  // Makes sure the check is in flight before the wakes are sent; otherwise they could start a
  // check themselves.
  ASSERT_TRUE(feed_->relay().WaitHeld());
  // What "check" does (Handle's part is tested with real peers in coordinator_test).
  for (int i = 0; i < 2; ++i) TestAccess::Wake(*c);
  // Run has taken both by the time it has handled a later tick.
  ASSERT_TRUE(timers_.Tick());
  feed_->relay().Resume();
  const std::vector<std::chrono::nanoseconds> armed = timers_.WaitChecks(2);
  ASSERT_EQ(armed.size(), 2u);
  // The plain six-hour period: the check succeeded and the dropped wakes did not shorten the next
  // delay.
  EXPECT_EQ(armed.back(), 21600s);
  // Gives Run one more turn after the check has ended, in which a remembered wake would be acted
  // on.
  ASSERT_TRUE(timers_.Tick());
  stopRun();
  // One check only: a remembered wake would have started a second, which leaves "checking" or
  // a second request behind.
  EXPECT_EQ(feed_->DescriptorRequests(), 1u);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kUpToDate);
}

TEST_F(FeedTest, NotModifiedNeedsNoSignature) {
  ASSERT_FALSE(feed_->PublishInstalled(1));
  auto c = make();
  // This first check stores the tag that the second one sends back.
  EXPECT_FALSE(TestAccess::Check(*c));
  EXPECT_EQ(c->Snapshot().state, UpdateState::kUpToDate);
  EXPECT_EQ(feed_->SignatureRequests(), 1u);
  EXPECT_FALSE(TestAccess::Check(*c));
  // Compares the whole snapshot, so a field left over from the earlier check would fail the test
  // too.
  EXPECT_EQ(c->Snapshot(), (updater::Snapshot{.state = UpdateState::kUpToDate,
                                              .installed_version = fx_->InfoFor(1).version}));
  // Still 1: the 304 ended the check before the signature was asked for.
  EXPECT_EQ(feed_->SignatureRequests(), 1u);
  const std::vector<releaseserver::Recorded> asked =
      feed_->server().Requests(Feed::kDescriptorPath);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Count("If-None-Match"), 0);
  EXPECT_EQ(asked[0].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(asked[1].Header("If-None-Match"), "\"d1\"");
}

TEST_F(FeedTest, OnlyTheInstalledReleaseItselfIsUpToDate) {
  // Release 3 is installed; release 1 was installed before it.
  ASSERT_TRUE(fx_->Install(3).has_value());
  std::string installed_json, installed_sig;
  {
    const std::string folder = *layout().ReleasePath(fx_->InstallationFor(3).active_release_id);
    installed_json = *base::ReadFileCapped(folder + "/release.json", 1 << 20);
    installed_sig = *base::ReadFileCapped(folder + "/release.sig", 1 << 10);
  }
  // The id and sequence stay those of the installed release, and the new signature is valid. Only
  // the digests in the receipt can tell the two apart.
  update::Release resigned = *json::DecodeStrict<update::Release>(installed_json, 1 << 20);
  resigned.notes_en = "the same release, described again";
  const update::testing::SignedRelease again = fx_->signer().SignRelease(resigned);
  const std::string old_folder = *layout().ReleasePath(fx_->InstallationFor(1).active_release_id);
  // Properly signed, but its sequence lies below the committed one, so the check goes to
  // confirmInstalled and not to a download.
  const update::testing::SignedRelease older{
      *base::ReadFileCapped(old_folder + "/release.json", 1 << 20),
      *base::ReadFileCapped(old_folder + "/release.sig", 1 << 10)};

  struct Case {
    const char* name;
    update::testing::SignedRelease served;
    bool up_to_date;
  };
  const Case cases[] = {
      {"the installed release", {installed_json, installed_sig}, true},
      {"the installed release signed anew with other notes", again, false},
      {"an older release", older, false},
  };
  auto c = make([&](Options& o) { o.info = fx_->InfoFor(3); });
  int n = 0;
  for (const Case& k : cases) {
    // A new tag per case is essential. The first case succeeds and its tag is kept, so serving the
    // next descriptor under the same tag could end in a 304 and an up-to-date status.
    feed_->PublishDescriptor(k.served, "\"case" + std::to_string(++n) + "\"");
    base::Error err = TestAccess::Check(*c);
    const updater::Snapshot s = c->Snapshot();
    if (k.up_to_date) {
      EXPECT_FALSE(err) << k.name << ": " << err.Text();
      EXPECT_EQ(s.state, UpdateState::kUpToDate) << k.name;
    } else {
      EXPECT_TRUE(base::Is(err, update::ErrDowngrade)) << k.name << ": " << err.Text();
      EXPECT_EQ(s.state, UpdateState::kFailed) << k.name;
      EXPECT_EQ(s.error_code, kCheckFailed) << k.name;
    }
    EXPECT_FALSE(s.ready) << k.name;
  }
  // None of the cases may stage anything, and a ready record would show that one did.
  EXPECT_FALSE(fs::exists(ReadyPath(layout())));
}

TEST_F(FeedTest, RefusedAnswersAreUpdatePackageFailures) {
  ASSERT_FALSE(feed_->PublishInstalled(1));
  const std::string desc(Feed::kDescriptorPath), sig(Feed::kSignaturePath);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The sizes sit one byte above the limits: 65 against 64 and 65537 against 65536. The answer
  // without a length shows that the limit holds for the bytes received, not just for an announced
  // size.
  const Case cases[] = {
      {"a 65-byte signature",
       [&] { feed_->server().Publish(sig, std::string(65, 's'), "\"s65\""); }},
      {"a descriptor over 64 KiB",
       [&] { feed_->server().Publish(desc, std::string(65537, ' '), "\"big\""); }},
      {"a 65-byte signature sent without a length",
       [&] { feed_->server().Next(sig, releaseserver::Fault::kOverlongChunked); }},
      {"a redirect", [&] { feed_->server().Next(desc, releaseserver::Fault::kRedirect); }},
      {"a gzip answer", [&] { feed_->server().Next(sig, releaseserver::Fault::kGzip); }},
  };
  for (const Case& k : cases) {
    // Puts back the descriptor and signature the previous case replaced, so it has to run before
    // arrange.
    ASSERT_FALSE(feed_->PublishInstalled(1));
    // A new coordinator holds no tag, so it fetches the descriptor in full and the case is not
    // skipped by a 304.
    auto c = make();
    k.arrange();
    base::Error err = TestAccess::Check(*c);
    // base::Is also matches a wrapped error, which is needed because fetch adds the status or file
    // name to ErrPackage.
    EXPECT_TRUE(base::Is(err, update::ErrPackage)) << k.name << ": " << err.Text();
    EXPECT_EQ(c->Snapshot().state, UpdateState::kFailed) << k.name;
    EXPECT_EQ(c->Snapshot().error_code, kCheckFailed) << k.name;
  }
}

TEST_F(FeedTest, ANewerReleaseIsDownloadedStagedAndKeptReadyAcrossARestart) {
  // Sequence 2 is above the committed 1, which sends the check to the download.
  auto served = feed_->PublishRelease(2, bigPackage());
  ASSERT_TRUE(served.has_value()) << served.error().Text();
  const update::Release r = *json::DecodeStrict<update::Release>(served->json, 1 << 20);
  auto c = make();

  // The relay stops the package a quarter of the way in.
  feed_->relay().Hold(256 * 1024);
  auto running = checkInBackground(*c, base::Context::Background());
  const updater::Snapshot during = waitForProgress(*c);
  EXPECT_EQ(during.state, UpdateState::kDownloading);
  EXPECT_GT(during.downloaded_bytes, 0);
  EXPECT_LT(during.downloaded_bytes, r.package_size);
  EXPECT_EQ(during.total_bytes, r.package_size);
  EXPECT_EQ(during.installed_version, fx_->InfoFor(1).version);
  EXPECT_EQ(during.available_version, r.version);
  EXPECT_EQ(during.release_id, r.release_id);
  EXPECT_EQ(during.notes_en, r.notes_en);
  EXPECT_FALSE(during.ready);
  feed_->relay().Resume();
  // Joining comes before reading result, which the thread writes.
  running->thread.join();
  ASSERT_FALSE(running->result) << running->result.Text();

  const updater::Snapshot ready = c->Snapshot();
  EXPECT_EQ(ready.state, UpdateState::kReady);
  EXPECT_EQ(ready.downloaded_bytes, r.package_size);
  EXPECT_TRUE(ready.ready);
  EXPECT_FALSE(update::Validate(ready));

  // The record names the staged release; it and its folders are root's, writable by no one else.
  base::Result<ReadyRecord> record = ReadReady(layout());
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_TRUE(IsUpdateOperation(record->operation, served->json));
  EXPECT_EQ(record->descriptor, served->json);
  EXPECT_EQ(record->signature, served->signature);
  // Exact equality works because the time comes from the fake clock, which this test does not
  // move.
  EXPECT_EQ(record->validated_at, base::Time::FromSystemClock(timers_.clock().Now()));
  EXPECT_TRUE(fs::is_directory(base::JoinPath(layout().staging, record->operation)));
  struct Owned {
    std::string path;
    uint32_t mode;
  };
  const Owned owned[] = {
      {layout().data + "/updates", 0755},
      {layout().data + "/updates/downloads", 0755},
      {DownloadFolder(layout(), r.release_id), 0755},
      {ReadyPath(layout()), 0644},
  };
  for (const Owned& o : owned) {
    auto info = ownerAndMode(o.path);
    ASSERT_TRUE(info.has_value()) << o.path;
    EXPECT_EQ(info->uid, 0u) << o.path;
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those
    // must be clear as well.
    EXPECT_EQ(info->mode & 07777, o.mode) << o.path;
  }

  // While the release waits, a check asks the feed nothing.
  const size_t asked = feed_->DescriptorRequests();
  EXPECT_FALSE(TestAccess::Check(*c));
  EXPECT_EQ(feed_->DescriptorRequests(), asked);

  // A restarted service finds it ready again, for automatic installation.
  c.reset();
  auto restarted = make();
  // The full snapshot must match, including the byte counts that restoreReady fills in without
  // downloading.
  EXPECT_EQ(restarted->Snapshot(), ready);
  EXPECT_EQ(restarted->OperationMode(record->operation), "");
}

TEST_F(FeedTest, ACancelledCheckIsNotMarkedFailed) {
  ASSERT_TRUE(feed_->PublishRelease(2, bigPackage()).has_value());
  struct Case {
    const char* name;
    size_t hold;
    UpdateState left;
  };
  // The state left behind shows how far the check got. It stays there because check() skips
  // setFailure once the context is done.
  const Case cases[] = {
      {"while it asks for the descriptor", 0, UpdateState::kChecking},
      {"in the middle of the package", 256 * 1024, UpdateState::kDownloading},
  };
  for (const Case& k : cases) {
    auto c = make();
    feed_->relay().Hold(k.hold);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto running = checkInBackground(*c, ctx);
    // Cancelling before the relay holds could stop the check before its first request.
    ASSERT_TRUE(feed_->relay().WaitHeld()) << k.name;
    // For the package case, bytes in the status prove that the download has begun; without this
    // wait the state could still be checking.
    if (k.hold > 0) waitForProgress(*c);
    cancel();
    running->thread.join();
    EXPECT_TRUE(running->result) << k.name;
    EXPECT_EQ(c->Snapshot().state, k.left) << k.name;
    EXPECT_EQ(c->Snapshot().error_code, "") << k.name;
    // Comes after the join, so the held data could not let the check finish before the
    // cancellation took effect.
    feed_->relay().Resume();
  }
}

TEST_F(FeedTest, AReservationOrAPendingJournalRefusesTheCheckWithoutTouchingTheStatus) {
  ASSERT_TRUE(feed_->PublishRelease(2).has_value());
  // Starting with an operation reserves the coordinator from the outset, so its status is applying
  // before any check is made.
  auto reserved = make([](Options& o) {
    o.initial_operation = "op-1";
    o.initial_token = runtime::MaintenanceToken{.epoch = testing::kEpoch, .operation = "op-1"};
  });
  EXPECT_EQ(TestAccess::Check(*reserved), windowsinstall::ErrInstallationRecoveryRequired);
  EXPECT_EQ(reserved->Snapshot().state, UpdateState::kApplying);

  // Made before the journal is written, so the journal is found by the check itself and the status
  // stays up to date.
  auto c = make();
  auto journal = fx_->StageUpdate("op-2", 1, 3);
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  ASSERT_FALSE(windowsinstall::WriteJournal(layout(), *journal));
  EXPECT_EQ(TestAccess::Check(*c), windowsinstall::ErrInstallationRecoveryRequired);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kUpToDate);
  // Both refusals come before the first request.
  EXPECT_EQ(feed_->DescriptorRequests(), 0u);
}

TEST_F(FeedTest, UpdateFoldersOthersMayWriteAreNotUsed) {
  ASSERT_TRUE(feed_->PublishRelease(2).has_value());
  const std::string updates = layout().data + "/updates";
  // The empty suffix opens up the updates folder itself, and the second case only the downloads
  // folder inside it.
  for (const char* sub : {"", "/downloads"}) {
    ASSERT_TRUE(base::MakeFolders(updates + sub, 0755).has_value());
    // Set explicitly because a mode given at creation is narrowed by the umask and does not apply
    // to a folder that exists already.
    fs::permissions(updates + sub, fs::perms(0777));
    auto c = make();
    base::Error err = TestAccess::Check(*c);
    EXPECT_EQ(err, windowsinstall::ErrInstallationLayout) << sub << ": " << err.Text();
    EXPECT_EQ(c->Snapshot().error_code, kCheckFailed);
    // The folder is checked before the download, so the package is not even requested.
    EXPECT_TRUE(feed_->server().Requests("/feed/package-2.zip").empty());
    // Restored so that the second case can fail only because of the downloads folder.
    fs::permissions(updates + sub, fs::perms(0755));
  }
}

// A ready release staged once, then its record and folder changed in one way per case before
// a restart.
TEST_F(FeedTest, AReadyRecordThatNoLongerProvesItsReleaseIsIgnored) {
  auto served = feed_->PublishRelease(2);
  ASSERT_TRUE(served.has_value());
  {
    // The coordinator is gone at the end of this block, before the record it wrote is changed.
    auto c = make();
    ASSERT_FALSE(TestAccess::Check(*c));
  }
  const std::string path = ReadyPath(layout());
  const std::string good = *base::ReadFileCapped(path, kReadyLimit);
  const ReadyRecord record = *ReadReady(layout());
  const std::string stage = base::JoinPath(layout().staging, record.operation);
  const auto rewrite = [&](const ReadyRecord& r) { ASSERT_FALSE(WriteReady(layout(), r)); };

  struct Case {
    const char* name;
    std::function<void()> change;  // undone by restoring the good record and folders
    std::function<void(Options&)> options;
    UpdateState want = UpdateState::kUpToDate;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, {}, UpdateState::kReady},
      {"the staging folder lost a file",
       [&] { fs::rename(stage + "/QuiloApp.exe", fx_->dir() + "/QuiloApp.exe"); }},
      {"the record cut short",
       [&] { ASSERT_FALSE(base::AtomicWrite(path, good.substr(0, good.size() / 2), 0644)); }},
      {"the record padded beyond 128 KiB",
       [&] { ASSERT_FALSE(base::AtomicWrite(path, good + std::string(kReadyLimit, ' '), 0644)); }},
      {"a second value after the record",
       [&] { ASSERT_FALSE(base::AtomicWrite(path, good + "{}", 0644)); }},
      {"a repeated key",
       [&] {
         // The last character is dropped to reopen the object, and a second operation key is added
         // in capitals, so keys differing only in case must count as repeated.
         ASSERT_FALSE(base::AtomicWrite(
             path, good.substr(0, good.size() - 1) + R"(,"OPERATION":"x"})", 0644));
       }},
      {"the record a link to a good copy",
       [&] {
         // The content reached through the link is still good, so the refusal can only come from
         // the link.
         fs::rename(path, fx_->dir() + "/ready-copy.json");
         fs::create_symlink(fx_->dir() + "/ready-copy.json", path);
       }},
      {"the record writable by others", [&] { fs::permissions(path, fs::perms(0666)); }},
      {"the updates folder writable by others",
       [&] { fs::permissions(layout().data + "/updates", fs::perms(0777)); }},
      {"an operation of another descriptor",
       [&] {
         ReadyRecord r = record;
         // Swaps one character for a different one whatever it was, so the name no longer fits the
         // descriptor stored beside it.
         r.operation[7] = r.operation[7] == 'a' ? 'b' : 'a';
         rewrite(r);
       }},
      {"validated after the release expired",
       [&] {
         ReadyRecord r = record;
         // Expiry is judged at validated_at, so moving that time 48 hours on is enough; the clock
         // stays where it is.
         r.validated_at = *r.validated_at.Add(48h);
         rewrite(r);
       }},
      {"a journal pending",
       [&] {
         auto j = fx_->StageUpdate("op-9", 1, 3);
         ASSERT_TRUE(j.has_value());
         ASSERT_FALSE(windowsinstall::WriteJournal(layout(), *j));
       }},
      {"the release installed meanwhile",
       [&] { ASSERT_FALSE(windowsinstall::WriteInstallation(layout(), fx_->InstallationFor(2))); }},
      {"a service started for an operation", [] {},
       [](Options& o) {
         o.initial_operation = "op-5";
         o.initial_token = runtime::MaintenanceToken{.epoch = testing::kEpoch, .operation = "op-5"};
       },
       UpdateState::kApplying},
  };
  for (const Case& k : cases) {
    k.change();
    // The record is read while the coordinator is being made, so the change has to be in place by
    // now.
    auto c = make(k.options);
    EXPECT_EQ(c->Snapshot().state, k.want) << k.name;
    EXPECT_EQ(c->Snapshot().ready, k.want == UpdateState::kReady) << k.name;
    // Ignored, never repaired.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << k.name;

    // Undo.
    fs::remove(path);
    ASSERT_FALSE(base::AtomicWrite(path, good, 0644));
    fs::permissions(layout().data + "/updates", fs::perms(0755));
    if (fs::exists(fx_->dir() + "/QuiloApp.exe")) {
      fs::rename(fx_->dir() + "/QuiloApp.exe", stage + "/QuiloApp.exe");
    }
    // Removing a journal that does not exist is no error, so this can run after every case.
    fs::remove(layout().journal);
    ASSERT_FALSE(windowsinstall::WriteInstallation(layout(), fx_->InstallationFor(1)));
  }
}

}  // namespace
}  // namespace quilo::updater
