/*
 * Runs the file operations and Manager::CopyRelease against real files under the fixture's folder,
 * then checks the pure functions that build the service configuration and the committed record.
 * The file tests assert both the returned error and what is left on disk, since a refusal must
 * also leave existing files alone. CopyReleaseTest adds a signed, staged release on top of the
 * same helpers. The record tests need no fixture and work on journals filled in by hand.
 */
#include "maintenance/transactions/release_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/update/release.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "maintenance/transactions/manager.h"

namespace quilo::transactions {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;

// A failed read comes back as the error text in angle brackets, so a comparison with the expected
// content fails and shows the reason.
std::string readFile(const std::string& path) {
  auto bytes = base::ReadFileCapped(path, 1 << 20);
  return bytes ? *bytes : "<" + bytes.error().Text() + ">";
}

// The ASSERT macros need a function returning void, and a failure here leaves only this helper:
// the calling test runs on.
void writeFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::MakeFolders(std::string(base::ParentPath(path)), 0755).has_value());
  ASSERT_FALSE(base::AtomicWrite(path, bytes, 0644));
}

class ReleaseFilesTest : public wi::testing::InstallFixtureTest {
 protected:
  std::string at(const std::string& rel) { return fx_->dir() + "/" + rel; }
  base::Context ctx_;
};

TEST_F(ReleaseFilesTest, CopyBoundedCopiesExactlyTheListedSize) {
  writeFile(at("src/Quilo.exe"), "0123456789");
  std::error_code ec;
  fs::create_symlink(at("src/Quilo.exe"), at("src/link.exe"), ec);
  ASSERT_FALSE(ec);
  // The context is cancelled before the table is built, so its case ends at CopyBounded's first
  // check and creates no file.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  struct Case {
    std::string name;
    base::Context ctx;
    std::string source;
    std::string destination;
    int64_t size;
    base::Error want;  // empty: success
  };
  // The source holds 10 bytes. Listed as 9, the copy reads up to 10 and finds one too many; listed
  // as 11, it may read 12 but the source ends at 10. Each case has its own destination, because a
  // file left by a failed copy would make the next exclusive create fail.
  const std::vector<Case> cases = {
      {"exact", ctx_, at("src/Quilo.exe"), at("out/a/Quilo.exe"), 10, {}},
      {"source longer than listed", ctx_, at("src/Quilo.exe"), at("out/b.exe"), 9,
       wi::ErrInstallationSignature},
      {"source shorter than listed", ctx_, at("src/Quilo.exe"), at("out/c.exe"), 11,
       wi::ErrInstallationSignature},
      {"cancelled between files", cancelled, at("src/Quilo.exe"), at("out/d.exe"), 10,
       base::ErrCanceled},
      {"source through a link", ctx_, at("src/link.exe"), at("out/e.exe"), 10,
       wi::ErrInstallationLayout},
      {"destination not clean", ctx_, at("src/Quilo.exe"), at("out/../f.exe"), 10,
       wi::ErrInstallationLayout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CopyBounded(c.ctx, c.source, c.destination, c.size);
    if (!c.want) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(readFile(c.destination), "0123456789");
      // The mode follows from the ".exe" ending of the destination, not from the source, which was
      // written with 0644.
      EXPECT_EQ(fs::status(c.destination).permissions(), fs::perms(0755));
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    }
  }
  // The destination is created exclusively: an existing file is never written over.
  writeFile(at("out/kept.dll"), "kept");
  // Source and size are valid here, so the existing destination is the one reason left to fail,
  // and the system's EEXIST must come through unchanged.
  base::Error err = CopyBounded(ctx_, at("src/Quilo.exe"), at("out/kept.dll"), 10);
  EXPECT_EQ(base::ErrnoOf(err), EEXIST) << err.Text();
  EXPECT_EQ(readFile(at("out/kept.dll")), "kept");
}

TEST_F(ReleaseFilesTest, RemoveOwnedTreeRemovesOnlyAPlainTreeInsideItsParent) {
  const std::string parent = at("releases"), tree = parent + "/7-1.7.0-amd64";
  writeFile(tree + "/licenses/a.txt", "a");
  writeFile(at("outside/keep.txt"), "keep");
  // The refused paths are the parent itself, a folder beside it, a name that merely starts with
  // the same text, a trailing slash and a relative path. "releases-2" does not exist, so it also
  // shows that the place is checked before a missing folder counts as success.
  for (const std::string& refused : {parent, at("outside"), at("releases-2"), tree + "/",
                                     std::string("releases/7-1.7.0-amd64")}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(RemoveOwnedTree(parent, refused), wi::ErrInstallationLayout);
  }
  // A link anywhere in the tree refuses the whole removal, and nothing is deleted.
  std::error_code ec;
  fs::create_symlink(at("outside"), tree + "/licenses/escape", ec);
  ASSERT_FALSE(ec);
  // The link sits beside a.txt, two levels down. Whichever of them the walk meets first, a.txt
  // must survive, because removal starts only after the whole walk has passed.
  EXPECT_EQ(RemoveOwnedTree(parent, tree), wi::ErrInstallationLayout);
  EXPECT_EQ(readFile(tree + "/licenses/a.txt"), "a");
  EXPECT_EQ(readFile(at("outside/keep.txt")), "keep");

  // This removes the link itself and not the folder it points to, which makes the tree plain
  // again.
  fs::remove(tree + "/licenses/escape");
  EXPECT_FALSE(RemoveOwnedTree(parent, tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(parent));
  EXPECT_FALSE(RemoveOwnedTree(parent, tree));  // already gone
}

TEST_F(ReleaseFilesTest, ReplaceLauncherKeepsTheOneItReplaces) {
  const std::string target = layout().root + "/Quilo.exe";
  // No launcher exists yet, so nothing is moved aside. The single retired file counted below
  // therefore comes from the second call.
  ASSERT_FALSE(ReplaceLauncher("op1", "first", layout()));
  EXPECT_EQ(readFile(target), "first");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));

  ASSERT_FALSE(ReplaceLauncher("op1", "second", layout()));
  EXPECT_EQ(readFile(target), "second");
  std::vector<std::string> retired;
  for (const auto& e : fs::directory_iterator(layout().root + "/.maintenance/op1")) {
    retired.push_back(e.path().filename().string());
  }
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_TRUE(retired[0].starts_with("retired-") && retired[0].ends_with(".exe")) << retired[0];
  EXPECT_EQ(readFile(layout().root + "/.maintenance/op1/" + retired[0]), "first");

  // The id is refused in MaintenanceFolder, before the launcher in place is moved.
  EXPECT_EQ(ReplaceLauncher("../op1", "x", layout()), wi::ErrInstallationLayout);
  fs::remove(target);
  std::error_code ec;
  // The link points to a file that does not exist. A write that followed it would create
  // elsewhere.exe, which the last check rules out.
  fs::create_symlink(fx_->dir() + "/elsewhere.exe", target, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ReplaceLauncher("op1", "x", layout()), wi::ErrInstallationLayout);
  EXPECT_FALSE(fs::exists(fx_->dir() + "/elsewhere.exe"));
}

class CopyReleaseTest : public ReleaseFilesTest {
 protected:
  // The base SetUp has to come first, since the manager's policy is taken from the fixture.
  void SetUp() override {
    ReleaseFilesTest::SetUp();
    manager_.policy = fx_->policy();
  }
  // Release seq in Staging/<op>.
  update::StagedRelease stage(const std::string& op, uint64_t seq) {
    files_ = fx_->Files(seq);
    const update::Release r = fx_->ReleaseFor(seq, files_);
    const std::string folder = layout().staging + "/" + op;
    auto desc = fx_->WriteRelease(folder, r, files_);
    auto v = update::Verify(*desc, fx_->signer().Sign(*desc),
                            base::Time::FromSystemClock(std::chrono::system_clock::now()),
                            fx_->policy(), 0);
    // ASSERT cannot be used in a function that returns a value, so a failed verification is
    // recorded here and the next line still runs.
    EXPECT_TRUE(v.has_value());
    return update::StagedRelease(*v, folder);
  }
  std::string maintenance(const std::string& op) { return layout().root + "/.maintenance/" + op; }
  Manager manager_;
  std::map<std::string, std::string> files_;
};

TEST_F(CopyReleaseTest, AnUpdateCopiesOnceAndThenOnlyVerifies) {
  const update::StagedRelease staged = stage("op1", 2);
  // A copy an earlier attempt left unfinished is removed first.
  writeFile(layout().releases + "/.install-op1/stale", "stale");
  auto folder = manager_.CopyRelease(ctx_, "op1", false, layout(), staged);
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  EXPECT_EQ(*folder, layout().releases + "/2-1.2.0-amd64");
  EXPECT_FALSE(fs::exists(layout().releases + "/.install-op1"));
  for (const auto& [path, bytes] : files_) EXPECT_EQ(readFile(*folder + "/" + path), bytes);
  EXPECT_EQ(fs::status(*folder).permissions(), fs::perms(0755));

  // The folder exists: nothing is copied, the folder is only proven again.
  writeFile(*folder + "/extra.txt", "not listed");
  auto again = manager_.CopyRelease(ctx_, "op2", false, layout(), staged);
  EXPECT_FALSE(again.has_value());
  EXPECT_FALSE(fs::exists(layout().releases + "/.install-op2"));
  fs::remove(*folder + "/extra.txt");
  EXPECT_TRUE(manager_.CopyRelease(ctx_, "op2", false, layout(), staged).has_value());
}

TEST_F(CopyReleaseTest, AReleaseFileOfAnotherLengthIsNotCopiedIntoPlace) {
  const update::StagedRelease staged = stage("op1", 2);
  // One byte more than the descriptor lists: CopyBounded stops at the length, before the assembled
  // folder is verified or renamed, so no release folder appears.
  writeFile(staged.Directory() + "/libcronet.dll", files_["libcronet.dll"] + "x");
  auto folder = manager_.CopyRelease(ctx_, "op1", false, layout(), staged);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), wi::ErrInstallationSignature);
  EXPECT_FALSE(fs::exists(layout().releases + "/2-1.2.0-amd64"));
  EXPECT_TRUE(fs::exists(layout().releases + "/.install-op1"));  // the next copy removes it
}

TEST_F(CopyReleaseTest, ARepairRebuildsTheFolderAndMovesTheOldOneAside) {
  const update::StagedRelease staged = stage("op1", 2);
  ASSERT_TRUE(manager_.CopyRelease(ctx_, "op1", false, layout(), staged).has_value());
  const std::string folder = layout().releases + "/2-1.2.0-amd64";
  // The damaged content marks the old folder, so it can be recognised after the repair has moved
  // it.
  writeFile(folder + "/libcronet.dll", "damaged");

  ASSERT_TRUE(manager_.CopyRelease(ctx_, "op1", true, layout(), staged).has_value());
  EXPECT_EQ(readFile(folder + "/libcronet.dll"), files_["libcronet.dll"]);
  EXPECT_EQ(readFile(maintenance("op1") + "/previous-release/libcronet.dll"), "damaged");

  // A second repair under the same operation keeps the first aside copy.
  ASSERT_TRUE(manager_.CopyRelease(ctx_, "op1", true, layout(), staged).has_value());
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(maintenance("op1"))) {
    aside.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorted, "previous-release" comes before "repair-retired-".
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0], "previous-release");
  EXPECT_TRUE(aside[1].starts_with("repair-retired-")) << aside[1];
  EXPECT_EQ(readFile(maintenance("op1") + "/previous-release/libcronet.dll"), "damaged");
}

TEST(SwitchRecordsTest, TheServiceCommandLineNamesTheTargetRelease) {
  // The space in the root shows why the program path has to be quoted in the command line.
  const wi::Layout layout = wi::NewLayout("/opt/Quilo VPN", "/var/lib/Quilo VPN");
  wi::Journal journal;
  journal.target_release_id = "7-1.2.0-amd64";
  journal.target_owner_sid = "S-1-5-21-1-2-3-1001";
  wi::SCMConfig config = SwitchConfig(layout, journal);
  EXPECT_EQ(config.binary_path_name,
            "\"/opt/Quilo VPN/releases/7-1.2.0-amd64/quilo-service.exe\" --principal "
            "S-1-5-21-1-2-3-1001");
  EXPECT_TRUE(config.restart_on_crash);
  // Starting from the template and changing two fields makes the comparison cover the other fields
  // as well.
  wi::SCMConfig want = ServiceTemplate();
  want.binary_path_name = config.binary_path_name;
  want.restart_on_crash = true;
  EXPECT_EQ(config, want);

  // With a previous installation its registration is kept but for the two fields.
  journal.previous = wi::Installation{};
  journal.previous_config = ServiceTemplate();
  // The description and the dependency differ from the template's, so the comparison would fail if
  // SwitchConfig started from the template again.
  journal.previous_config.start_type = 3;
  journal.previous_config.description = "as the user left it";
  journal.previous_config.dependencies = {"Tcpip"};
  config = SwitchConfig(layout, journal);
  want = journal.previous_config;
  want.binary_path_name = config.binary_path_name;
  want.restart_on_crash = true;
  EXPECT_EQ(config, want);
}

TEST(SwitchRecordsTest, TheCommittedRecordPerKind) {
  releaseinfo::Info target{"1.7.0",
                           "1.7.0.0",
                           7,
                           std::string(40, 'b'),
                           "amd64",
                           "stable",
                           std::string(releaseinfo::kProduct),
                           "Quilo"};
  wi::Installation previous{
      "S-1-5-21-1-2-3-1001", "amd64", "5-1.5.0-amd64", "4-1.4.0-amd64", "stable", 5, {}};
  previous.info = target;
  // Gives the previous info a sequence of its own, so a record that kept the old info would not
  // equal target.
  previous.info.release_seq = 5;
  struct Case {
    wi::JournalKind kind;
    bool with_previous;
    std::string previous_id;
    uint64_t highest;
  };
  // An install has no previous release and takes sequence 7 from the target. An update from 5 to 7
  // records the release that was active as the previous one. A repair keeps both the older
  // previous id and the highest sequence 5, even though the target info here says 7.
  const std::vector<Case> cases = {
      {wi::JournalKind::kInstall, false, "", 7},
      {wi::JournalKind::kUpdate, true, "5-1.5.0-amd64", 7},
      {wi::JournalKind::kRepair, true, "4-1.4.0-amd64", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    wi::Journal journal;
    journal.kind = c.kind;
    journal.target_release_id = "7-1.7.0-amd64";
    journal.target_owner_sid = "S-1-5-21-1-2-3-1001";
    journal.target_info = target;
    if (c.with_previous) journal.previous = previous;
    const wi::Installation record = CommitRecord(journal);
    EXPECT_EQ(record.owner_sid, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(record.architecture, "amd64");
    EXPECT_EQ(record.channel, "stable");
    EXPECT_EQ(record.active_release_id, "7-1.7.0-amd64");
    EXPECT_EQ(record.info, target);
    EXPECT_EQ(record.previous_release_id, c.previous_id);
    EXPECT_EQ(record.highest_committed_seq, c.highest);
  }
}

}  // namespace
}  // namespace quilo::transactions
