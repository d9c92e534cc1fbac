// The installed service updates itself from the world's feed, end to end: the world offers the
// build's next release (its programs linked again one step higher, signed with the tree's key), a
// "check" over the management pipe makes the service download, stage and keep it ready, and a
// restarted service still has it ready without fetching anything again. Once the service is idle
// it hands the release to the maintenance program, which installs and commits it; a release whose
// service does not come up healthy is rolled back, and the old one serves on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json/json.h"
#include "core/management/protocol.h"
#include "core/update/stage.h"
#include "core/update/status.h"
#include "core/update/trust.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/testing/service_world.h"
#include "testing/sandbox/testing/test_env.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

using namespace std::chrono_literals;

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};

// What a management reply says: its code and the update status it carries.
struct Reply {
  std::string code;
  update::Snapshot update;
};

class UpdateTest : public ServiceWorldTest {
 protected:
  // One management command as the principal, through the build's pipectl (the epoch from a
  // "status" on the same connection); nullopt when no reply came.
  std::optional<Reply> management(const std::string& command) {
    base::Result<RunResult> run =
        RunAs(principal(), {kBuild.Program("pipectl"), "--management", command}, {.capture = true});
    if (!run || run->exit_code != 0) return std::nullopt;
    base::Result<json::Value> doc = json::Parse(run->output, management::kMaxFrame);
    const json::Value* code = doc ? doc->Find("code") : nullptr;
    const json::Value* update = doc ? doc->Find("update") : nullptr;
    if (code == nullptr || !code->is_string() || update == nullptr) return std::nullopt;
    base::Result<update::Snapshot> snapshot =
        json::FromValue<update::Snapshot>(*update, json::Mode::kStrict);
    if (!snapshot) return std::nullopt;
    return Reply{code->AsString(), *snapshot};
  }

  // Asks for "status" (in real time, briefly: the service moves on its own time) until pred
  // holds for the update status; every status seen goes to seen. The last one either way.
  update::Snapshot statusUntil(const std::function<bool(const update::Snapshot&)>& pred,
                               std::vector<update::Snapshot>* seen = nullptr,
                               std::chrono::milliseconds patience = 300s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    update::Snapshot last;
    while (std::chrono::steady_clock::now() < until) {
      if (std::optional<Reply> r = management("status")) {
        last = r->update;
        if (seen) seen->push_back(last);
        if (pred(last)) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }

  void startService() {
    base::Result<scm::ServiceStatus> st = StartService(ctx_, *service_, nullptr);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_EQ(st->current_state, scm::kRunning) << DescribeStatus(*st);
  }
};

bool readyFor(const update::Snapshot& s, const FeedRelease& release) {
  return s.ready && s.release_id == release.release_id;
}

// The release's maintenance program is the pipectl stand-in here: it takes the hand-off and
// installs nothing, so the staged release stays ready for the service to keep.
class ReadyUpdateTest : public UpdateTest {
 protected:
  InstallOptions installOptions() const override {
    return {.programs = {{"QuiloMaintenance.exe", kBuild.Signed("pipectl-standin.exe")}}};
  }
};

TEST_F(ReadyUpdateTest, CheckFindsTheNextReleaseAndAServiceRestartKeepsItReady) {
  base::Result<FeedRelease> next = MakeNextRelease(kBuild, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  ASSERT_FALSE(world_->OfferRelease(*next));
  const auto package_size = static_cast<int64_t>(next->package.size());
  const std::string descriptor_path = world_->FeedPath("release.json");
  const std::string package_path = next->package_path;
  next->package.clear();
  next->package.shrink_to_fit();

  ASSERT_NO_FATAL_FAILURE(startService());
  // The first scheduled check is minutes away: the service is up to date until asked.
  update::Snapshot before = statusUntil([](const update::Snapshot&) { return true; });
  EXPECT_EQ(before.state, update::UpdateState::kUpToDate);
  EXPECT_EQ(before.installed_version, installed_.info.version);
  EXPECT_TRUE(world_->releases().Requests(descriptor_path).empty());

  // "check" wakes the coordinator: it fetches the feed, downloads the package, stages it.
  std::optional<Reply> check = management("check");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->code, "ok");
  std::vector<update::Snapshot> seen;
  update::Snapshot ready =
      statusUntil([&](const update::Snapshot& s) { return readyFor(s, *next); }, &seen);
  ASSERT_TRUE(readyFor(ready, *next)) << json::Encode(ready).value_or("");
  EXPECT_EQ(ready.installed_version, installed_.info.version);
  EXPECT_EQ(ready.available_version, next->info.version);
  EXPECT_EQ(ready.total_bytes, package_size);
  EXPECT_EQ(ready.downloaded_bytes, package_size);
  // While it downloaded, the bytes only grew and never passed the package's size.
  int64_t downloaded = 0;
  for (const update::Snapshot& s : seen) {
    if (s.state != update::UpdateState::kDownloading) continue;
    EXPECT_EQ(s.total_bytes, package_size);
    EXPECT_GE(s.downloaded_bytes, downloaded);
    EXPECT_LE(s.downloaded_bytes, package_size);
    downloaded = s.downloaded_bytes;
  }
  EXPECT_EQ(world_->releases().Requests(world_->FeedPath("release.sig")).size(), 1u);
  const size_t package_requests = world_->releases().Requests(package_path).size();
  EXPECT_GE(package_requests, 1u);

  // The ready record is the service's own: root's, and no one else may change it.
  const std::string record = installed_.layout.data + "/updates/ready.json";
  struct stat st;
  ASSERT_EQ(::lstat(record.c_str(), &st), 0) << record;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);

  // A restarted service has the release ready from its record, without asking the feed again.
  base::Result<scm::ServiceStatus> stopped = StopService(ctx_, *service_, nullptr);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  ASSERT_NO_FATAL_FAILURE(startService());
  update::Snapshot after = statusUntil([](const update::Snapshot&) { return true; });
  EXPECT_TRUE(readyFor(after, *next)) << json::Encode(after).value_or("");
  EXPECT_EQ(after.available_version, next->info.version);
  EXPECT_EQ(after.downloaded_bytes, package_size);
  EXPECT_EQ(after.total_bytes, package_size);
  EXPECT_EQ(world_->releases().Requests(descriptor_path).size(), 1u);
  EXPECT_EQ(world_->releases().Requests(package_path).size(), package_requests);
}

// The terminal record of the one transaction the maintenance program ran, once it is there.
std::optional<windowsinstall::Journal> terminalRecord(const windowsinstall::Layout& layout) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(layout.data + "/updates/transactions", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".json")) continue;
    base::Result<windowsinstall::Journal> j =
        windowsinstall::ReadTerminal(name.substr(0, name.size() - 5), layout);
    if (j) return *j;
  }
  return std::nullopt;
}

class InstallUpdateTest : public UpdateTest {
 protected:
  // Offers release, starts the service and asks it to check; returns once the maintenance
  // program's terminal record is there, or at once when its journal was quarantined instead (a
  // failure, with the pending journal's error code; or the patience of statusUntil ran out).
  std::optional<windowsinstall::Journal> offerAndApply(FeedRelease& release) {
    EXPECT_FALSE(world_->OfferRelease(release));
    release.package.clear();
    startService();
    std::optional<Reply> check = management("check");
    EXPECT_TRUE(check.has_value());
    std::optional<windowsinstall::Journal> record;
    statusUntil([&](const update::Snapshot&) {
      if (base::Result<windowsinstall::Journal> pending =
              windowsinstall::ReadJournal(installed_.layout);
          pending && pending->phase == windowsinstall::JournalPhase::kQuarantined) {
        ADD_FAILURE() << "the transaction was quarantined: " << pending->error_code;
        return true;
      }
      record = terminalRecord(installed_.layout);
      return record.has_value() && !windowsinstall::HasPendingJournal(installed_.layout);
    });
    return record;
  }

  // The service runs the release release_id for the principal and answers its management pipe.
  void servesRelease(const std::string& release_id, const std::string& version) {
    update::Snapshot now = statusUntil(
        [&](const update::Snapshot& s) { return s.installed_version == version; }, nullptr, 120s);
    EXPECT_EQ(now.installed_version, version) << json::Encode(now).value_or("");
    base::Result<scm::ServiceConfig> config = service_->QueryConfig(ctx_);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->binary_path_name, windowsinstall::ServiceCommandLine(
                                            installed_.layout, release_id, installed_.owner_sid));
    base::Result<windowsinstall::Installation> record =
        windowsinstall::ReadInstallation(installed_.layout);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->active_release_id, release_id);
  }
};

TEST_F(InstallUpdateTest, AnIdleServiceHandsTheReleaseOverAndTheUpdateCommits) {
  base::Result<FeedRelease> next = MakeNextRelease(kBuild, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  std::optional<windowsinstall::Journal> record = offerAndApply(*next);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->kind, windowsinstall::JournalKind::kUpdate);
  EXPECT_EQ(record->phase, windowsinstall::JournalPhase::kCommitted);
  EXPECT_EQ(record->target_release_id, next->release_id);
  ASSERT_NO_FATAL_FAILURE(servesRelease(next->release_id, next->info.version));

  // The new release's own maintenance program reports the new identity.
  base::Result<RunResult> info =
      RunAs(0,
            {installed_.layout.releases + "/" + next->release_id + "/QuiloMaintenance.exe",
             "--build-info"},
            {.capture = true});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->exit_code, 0);
  EXPECT_EQ(info->output, *releaseinfo::ToJSON(next->info) + "\n");
}

TEST_F(InstallUpdateTest, AReleaseWhoseServiceIsNotHealthyIsRolledBack) {
  // The next release's native library is no library: its service fails its start checks and
  // stops with an error code, which the rollback's stop must take as stopped.
  base::Result<FeedRelease> broken =
      MakeNextRelease(kBuild, nullptr, {{"libcronet.dll", kBuild.Signed("pipectl-standin.exe")}});
  ASSERT_TRUE(broken.has_value()) << broken.error().Text();
  std::optional<windowsinstall::Journal> record = offerAndApply(*broken);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, windowsinstall::JournalPhase::kRolledBack);
  EXPECT_EQ(record->target_release_id, broken->release_id);
  ASSERT_NO_FATAL_FAILURE(servesRelease(installed_.release_id, installed_.info.version));
  base::Result<scm::ServiceStatus> st = service_->QueryStatus(ctx_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->current_state, scm::kRunning) << DescribeStatus(*st);
}

// The result line of a maintenance run, as the program printed it.
struct ResultLine {
  std::string state, release_id, error_code;
  bool committed = false, rolled_back = false;
};

std::optional<ResultLine> parseResultLine(const std::string& output) {
  base::Result<json::Value> doc = json::Parse(output, 4096);
  if (!doc) return std::nullopt;
  auto text = [&](const char* key) {
    const json::Value* v = doc->Find(key);
    return v && v->is_string() ? v->AsString() : std::string("?");
  };
  auto flag = [&](const char* key) {
    const json::Value* v = doc->Find(key);
    return v && v->is_bool() && v->AsBool();
  };
  return ResultLine{text("State"), text("ReleaseID"), text("ErrorCode"), flag("Committed"),
                    flag("RolledBack")};
}

// The maintenance program run by hand, as root, on a release the test stages itself: the
// installed release's own program, with its result line to read.
class MaintenanceRunTest : public InstallUpdateTest {
 protected:
  // release's package staged for operation_id as the service stages a download: extracted into
  // Staging/<operation_id> and checked against its descriptor.
  void stage(const FeedRelease& release, const std::string& operation_id) {
    base::Result<update::TrustPolicy> policy = update::BuildTrust();
    ASSERT_TRUE(policy.has_value()) << policy.error().Text();
    base::Result<update::VerifiedRelease> verified =
        update::Verify(release.descriptor, release.signature,
                       base::Time::FromSystemClock(std::chrono::system_clock::now()), *policy, 0);
    ASSERT_TRUE(verified.has_value()) << verified.error().Text();
    const std::string downloads = installed_.layout.data + "/updates/downloads/" + operation_id;
    ASSERT_TRUE(base::MakeFolders(downloads, 0700).has_value());
    const std::string zip = downloads + "/package.zip";
    ASSERT_FALSE(base::AtomicWrite(zip, release.package, 0600));
    base::Result<update::StagedRelease> staged = update::Stage(
        ctx_, zip, installed_.layout.staging + "/" + operation_id,
        [](const std::string&, const update::File&) { return base::Error{}; }, *verified);
    ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  }

  base::Result<RunResult> maintenance(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {installed_.release_folder + "/QuiloMaintenance.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunAs(0, argv, {.capture = true});
  }
};

// The next release's front end fails its health check once the service runs from that release:
// the update is rolled back, the old release serves on, and the result line names the phase and
// the step that failed.
TEST_F(MaintenanceRunTest, ARolledBackUpdateSaysWhichCheckFailedAndExitsOne) {
  base::Result<FeedRelease> faulty = MakeNextRelease(
      kBuild, nullptr, {{"QuiloApp.exe", kBuild.SignedNext("QuiloApp-unhealthy.exe")}});
  ASSERT_TRUE(faulty.has_value()) << faulty.error().Text();
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string op = "update-unhealthy-front-end";
  ASSERT_NO_FATAL_FAILURE(stage(*faulty, op));
  faulty->package.clear();

  base::Result<RunResult> run = maintenance({"--update", "--operation", op});
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->exit_code, 1) << run->output;
  std::optional<ResultLine> line = parseResultLine(run->output);
  ASSERT_TRUE(line.has_value()) << run->output;
  EXPECT_EQ(line->state, "rolled_back");
  EXPECT_EQ(line->error_code, "transition_checking_frontend_process_1");
  EXPECT_EQ(line->release_id, installed_.release_id);
  EXPECT_TRUE(line->rolled_back);
  EXPECT_FALSE(line->committed);

  base::Result<windowsinstall::Journal> record =
      windowsinstall::ReadTerminal(op, installed_.layout);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, windowsinstall::JournalPhase::kRolledBack);
  EXPECT_FALSE(windowsinstall::HasPendingJournal(installed_.layout));
  ASSERT_NO_FATAL_FAILURE(servesRelease(installed_.release_id, installed_.info.version));
}

// The installed release has its package on the feed, as a downloaded release has.
class RepairBootstrapTest : public MaintenanceRunTest {
 protected:
  InstallOptions installOptions() const override { return {.packaged = true}; }
};

// One byte of an installed program changed: --repair-bootstrap downloads the installed release
// again, puts the program back as it was and the service serves on from the repaired release.
TEST_F(RepairBootstrapTest, AnAlteredInstallationIsRestored) {
  base::Result<std::string> descriptor =
      base::ReadFileCapped(installed_.release_folder + "/release.json", 1 << 20);
  base::Result<std::string> signature =
      base::ReadFileCapped(installed_.release_folder + "/release.sig", 4096);
  ASSERT_TRUE(descriptor.has_value() && signature.has_value());
  FeedRelease own{.info = installed_.info,
                  .release_id = installed_.release_id,
                  .descriptor = *descriptor,
                  .signature = *signature,
                  .package = installed_.package,
                  .package_path = installed_.package_path};
  ASSERT_FALSE(world_->OfferRelease(own));
  installed_.package.clear();
  ASSERT_NO_FATAL_FAILURE(startService());

  const std::string app = installed_.release_folder + "/QuiloApp.exe";
  base::Result<std::string> original = base::ReadFileCapped(app, size_t{1} << 31);
  ASSERT_TRUE(original.has_value());
  std::string altered = *original;
  ASSERT_FALSE(AlterOneByte(altered));
  ASSERT_FALSE(base::AtomicWrite(app, altered, 0755));

  const std::string op = "repair-altered-app";
  base::Result<RunResult> run = maintenance({"--repair-bootstrap", "--operation", op});
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->exit_code, 0) << run->output;
  std::optional<ResultLine> line = parseResultLine(run->output);
  ASSERT_TRUE(line.has_value()) << run->output;
  EXPECT_EQ(line->state, "committed");
  EXPECT_EQ(line->error_code, "");
  EXPECT_EQ(line->release_id, installed_.release_id);
  EXPECT_TRUE(line->committed);
  EXPECT_EQ(world_->releases().Requests(own.package_path).size(), 1u);

  base::Result<std::string> restored = base::ReadFileCapped(app, size_t{1} << 31);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(*restored == *original) << "QuiloApp.exe was not restored";
  base::Result<windowsinstall::Journal> record =
      windowsinstall::ReadTerminal(op, installed_.layout);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->kind, windowsinstall::JournalKind::kRepair);
  EXPECT_EQ(record->phase, windowsinstall::JournalPhase::kCommitted);
  ASSERT_NO_FATAL_FAILURE(servesRelease(installed_.release_id, installed_.info.version));
  base::Result<scm::ServiceStatus> st = service_->QueryStatus(ctx_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->current_state, scm::kRunning) << DescribeStatus(*st);
}

}  // namespace
}  // namespace quilo::sandbox
