/*
 * Checks the layout path rules and the strict reading of installation, journal and terminal
 * records against real files in the fixture's folders. Most record cases start from a record that
 * reads successfully, alter one detail, put the bytes on disk and compare the exact error that
 * comes back. Keeping to one change per case ties each refusal to a single rule. The journal tests
 * extend the record tests, so they share the raw writer and the installed state of release 5.
 */
#include "core/desktop/windowsinstall/records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "core/desktop/windowsinstall/layout.h"
#include "core/desktop/windowsinstall/testing/fixture.h"
#include "platform/identity/identity.h"
#include "testing/testos/testos.h"

namespace quilo::windowsinstall {
namespace {

using testing::InstallFixture;

// Octal modes: 0666 lets group and others write, which the reader refuses; 0644 leaves writing to
// the owner alone.
constexpr auto kMode0666 = static_cast<std::filesystem::perms>(0666);
constexpr auto kMode0644 = static_cast<std::filesystem::perms>(0644);

class RecordsTest : public testing::InstallFixtureTest {
 protected:
  // Puts raw bytes at a record's path without going through the record writers, so malformed text
  // can reach the reader. A failed ASSERT here returns from this helper only; the calling test
  // carries on.
  void write(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(base::MakeFolders(base::ParentPath(path), 0755).has_value());
    ASSERT_FALSE(base::AtomicWrite(path, bytes, 0644));
  }
  std::string installationText(uint64_t seq = 5) {
    return *json::Encode(fx_->InstallationFor(seq));
  }
};

TEST_F(RecordsTest, LayoutRules) {
  EXPECT_FALSE(layout().Validate());
  const std::string d = fx_->dir();
  struct Case {
    std::string root, data;
  };
  // Each pair breaks one rule: a trailing slash, a "." part, a ".." part, a relative root, other
  // letter case in the folder name, and one folder serving as both root and data.
  for (const Case& c : std::initializer_list<Case>{
           {d + "/opt/Quilo VPN/", d + "/var/Quilo VPN"},
           {d + "/opt/./Quilo VPN", d + "/var/Quilo VPN"},
           {d + "/x/../Quilo VPN", d + "/var/Quilo VPN"},
           {"opt/Quilo VPN", d + "/var/Quilo VPN"},
           {d + "/opt/quilo vpn", d + "/var/Quilo VPN"},
           {d + "/opt/Quilo VPN", d + "/opt/Quilo VPN"},
       }) {
    EXPECT_EQ(NewLayout(c.root, c.data).Validate(), ErrInstallationLayout) << c.root;
  }
  Layout changed = layout();
  // The new gate still lies inside the data folder, so being under it is not enough: a layout with
  // a member altered after NewLayout is refused.
  changed.gate = layout().data + "/other.lock";
  EXPECT_EQ(changed.Validate(), ErrInstallationLayout);
  // An absent data folder passes; a link above the install folders does not.
  EXPECT_FALSE(NewLayout(layout().root, d + "/absent/Quilo VPN").Validate());
  ASSERT_NO_THROW(std::filesystem::create_symlink(d + "/opt", d + "/linked"));
  EXPECT_EQ(NewLayout(d + "/linked/Quilo VPN", layout().data).Validate(), ErrInstallationLayout);

  EXPECT_EQ(*layout().ReleasePath("5-1.5.0-amd64"), layout().releases + "/5-1.5.0-amd64");
  for (std::string_view id : {"..", ".", "", "a b", "a/b", "a\\b"}) {
    EXPECT_EQ(layout().ReleasePath(id).error(), ErrInstallationLayout) << id;
  }
  // Pins both sides of the length bound: 80 bytes pass, 81 do not.
  EXPECT_EQ(layout().ReleasePath(std::string(81, 'a')).error(), ErrInstallationLayout);
  EXPECT_TRUE(layout().ReleasePath(std::string(80, 'a')).has_value());

  // "/ab" starts with the text "/a" but is no child of it, so Within has to compare whole path
  // parts. SamePath ignores "." parts and a trailing slash but keeps letter case significant.
  EXPECT_FALSE(Within("/a", "/ab"));
  EXPECT_TRUE(Within("/a", "/a/b"));
  EXPECT_TRUE(Within("/a", "/a"));
  EXPECT_TRUE(SamePath("/a/./b/", "/a/b"));
  EXPECT_FALSE(SamePath("/a/B", "/a/b"));
}

TEST_F(RecordsTest, ReadsTheInstallationRecordStrictly) {
  ASSERT_TRUE(fx_->Install(5).has_value());
  auto inst = ReadInstallation(layout());
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  EXPECT_EQ(*inst, fx_->InstallationFor(5));

  std::string text = installationText();
  struct Case {
    std::string what, bytes;
  };
  // Changes only the first occurrence, so replacing "{" adds a key to the outermost object. The
  // searched text must be present: otherwise find gives npos and replace throws std::out_of_range,
  // which fails the test instead of passing off an unchanged record as a broken one.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const Case refused[] = {
      {"unknown key", replaced("{", "{\"x\":1,")},
      {"second value", text + "{}"},
      {"key twice in other case", replaced("{", "{\"OWNER_SID\":\"S-1-5-21-1-2-3-4\",")},
      {"seq above highest", replaced("\"highest_committed_seq\":5", "\"highest_committed_seq\":4")},
      {"id of another architecture", replaced("5-1.5.0-amd64", "5-1.5.0-arm64")},
      {"leading zero in the id", replaced("5-1.5.0-amd64", "05-1.5.0-amd64")},
      {"previous equals active",
       replaced("\"previous_release_id\":\"\"", "\"previous_release_id\":\"5-1.5.0-amd64\"")},
      {"previous is ..",
       replaced("\"previous_release_id\":\"\"", "\"previous_release_id\":\"..\"")},
      {"owner SID with a leading zero",
       replaced(std::string(testing::kOwner), "S-1-5-21-1111-2222-3333-01000")},
  };
  for (const Case& c : refused) {
    write(layout().installation, c.bytes);
    EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout) << c.what;
  }
  // A key in other letter case reads its field; equal highest and release seq is fine.
  write(layout().installation, replaced("\"owner_sid\"", "\"OWNER_SID\""));
  EXPECT_TRUE(ReadInstallation(layout()).has_value());

  // Exactly at the limit is read; one byte more is refused.
  std::string padded = text;
  // Spaces after a JSON value are legal, so size alone decides: 65536 bytes are read and 65537 are
  // refused.
  padded.append(kRecordLimit - text.size(), ' ');
  write(layout().installation, padded);
  EXPECT_TRUE(ReadInstallation(layout()).has_value());
  write(layout().installation, padded + " ");
  EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
}

// The bytes are a valid record throughout, so each refusal comes from how the file is reached, who
// may write it or who owns it. A record that does not exist stays a plain "not found", distinct
// from the layout error.
TEST_F(RecordsTest, RefusesRecordsItCannotTrust) {
  EXPECT_TRUE(base::IsNotExist(ReadInstallation(layout()).error()));
  write(layout().data + "/elsewhere.json", installationText());
  ASSERT_NO_THROW(
      std::filesystem::create_symlink(layout().data + "/elsewhere.json", layout().installation));
  EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
  // Removes the link itself, not its target, so that the next write starts with nothing at that
  // path.
  ASSERT_TRUE(std::filesystem::remove(layout().installation));

  write(layout().installation, installationText());
  ASSERT_NO_THROW(std::filesystem::permissions(layout().installation, kMode0666));
  EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
  // Restores the accepted mode first, leaving ownership as the only reason for the next refusal.
  // Giving a file to another user needs root, hence the condition.
  ASSERT_NO_THROW(std::filesystem::permissions(layout().installation, kMode0644));
  if (identity::EffectiveUid() == 0) {
    ASSERT_FALSE(testos::SetOwner(layout().installation, 1000, 1000));
    EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
  }
}

class JournalTest : public RecordsTest {
 protected:
  // A valid update journal from release 5 (installed) to release 6.
  Journal updateJournal() {
    // The parts have to agree with each other: the target id is derived from target_info, target
    // sequence 6 is above the highest committed 5, and the previous record, service command line
    // and receipt all name 5-1.5.0-amd64. A change to one usually needs a matching change in the
    // others.
    Journal j;
    j.schema_version = 1;
    j.operation_id = "0123456789abcdef0123456789abcdef";
    j.kind = "update";
    j.phase = "copying";
    j.target_info = fx_->InfoFor(6);
    j.target_release_id = ReleaseIDOf(j.target_info, "amd64");
    j.target_owner_sid = std::string(testing::kOwner);
    j.target_descriptor_sha256 = std::string(64, 'c');
    j.target_signature_sha256 = std::string(64, 'd');
    j.validated_at = "2026-06-01T12:00:00Z";
    j.previous = fx_->InstallationFor(5);
    j.previous_config =
        SCMConfig{.exists = true,
                  .service_type = 16,
                  .start_type = 2,
                  .error_control = 1,
                  .binary_path_name = ServiceCommandLine(layout(), "5-1.5.0-amd64", testing::kOwner),
                  .service_start_name = "LocalSystem"};
    j.previous_receipt = ReleaseReceipt{1, "5-1.5.0-amd64", std::string(64, 'e'),
                                       std::string(64, 'f'), "2026-05-01T00:00:00Z"};
    j.previous_launcher_sha256 = std::string(64, '1');
    return j;
  }
};

TEST_F(JournalTest, ReadsAValidJournalAndRefusesBrokenRules) {
  EXPECT_FALSE(HasPendingJournal(layout()));
  EXPECT_TRUE(base::IsNotExist(ReadJournal(layout()).error()));
  const Journal good = updateJournal();
  ASSERT_FALSE(WriteJournal(layout(), good));
  EXPECT_TRUE(HasPendingJournal(layout()));
  auto read = ReadJournal(layout());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, good);

  struct Case {
    std::string what;
    std::function<void(Journal&)> change;
  };
  // Some cases need care to isolate their rule. With the floor at 6, target 6 is refused because
  // it must be strictly higher. The repair case first copies the previous identity and release id,
  // so only the publisher differs. The install case drops the previous installation while
  // previous_config still says a service exists. One trailing space shows that the command line is
  // compared exactly.
  const Case refused[] = {
      {"schema 2", [](Journal& j) { j.schema_version = 2; }},
      {"kind in capitals", [](Journal& j) { j.kind = "Update"; }},
      {"phase with a space", [](Journal& j) { j.phase = "rolled back"; }},
      {"operation id ..", [](Journal& j) { j.operation_id = ".."; }},
      {"upper-case digest", [](Journal& j) { j.target_descriptor_sha256 = std::string(64, 'C'); }},
      {"zero time", [](Journal& j) { j.validated_at = "0001-01-01T00:00:00Z"; }},
      {"target seq equal to the floor", [](Journal& j) { j.previous->highest_committed_seq = 6; }},
      {"error code of 81 bytes", [](Journal& j) { j.error_code = std::string(81, 'x'); }},
      {"repair of another publisher",
       [](Journal& j) {
         j.kind = "repair";
         j.target_info = j.previous->info;
         j.target_release_id = j.previous->active_release_id;
         j.target_info.publisher = "Other";
       }},
      {"install with a service",
       [](Journal& j) {
         j.kind = "install";
         j.previous.reset();
       }},
      {"foreign service command line", [](Journal& j) { j.previous_config.binary_path_name += " "; }},
  };
  for (const Case& c : refused) {
    // A fresh copy per case keeps changes from piling up. Each broken journal is checked in memory
    // and again through the file, so ReadJournal is shown to apply the same rules.
    Journal j = good;
    c.change(j);
    EXPECT_EQ(j.Validate(layout()), ErrInstallationRecoveryRequired) << c.what;
    write(layout().journal, *json::Encode(j));
    EXPECT_EQ(ReadJournal(layout()).error(), ErrInstallationRecoveryRequired) << c.what;
  }
  Journal accepted = good;
  // The accepted side of the bound refused above at 81 bytes.
  accepted.error_code = std::string(80, 'x');
  accepted.phase = "quarantined";
  EXPECT_FALSE(accepted.Validate(layout()));

  write(layout().journal, "{not json");
  EXPECT_EQ(ReadJournal(layout()).error(), ErrInstallationRecoveryRequired);
  // Pending means that something exists at the path, not that it can be read: a corrupt journal
  // counts, and so does a folder in its place.
  EXPECT_TRUE(HasPendingJournal(layout()));
  ASSERT_TRUE(std::filesystem::remove(layout().journal));
  ASSERT_TRUE(std::filesystem::create_directory(layout().journal));
  EXPECT_TRUE(HasPendingJournal(layout()));
}

TEST_F(JournalTest, ReadsTerminalRecordsOfFinishedOperationsOnly) {
  Journal j = updateJournal();
  j.phase = "committed";
  write(TerminalPath(layout(), j.operation_id), *json::Encode(j));
  auto read = ReadTerminal(j.operation_id, layout());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->phase, "committed");

  // Still the same operation under its own name, but not in a finished phase, so it is refused as
  // a terminal record.
  j.phase = "healthy";
  write(TerminalPath(layout(), j.operation_id), *json::Encode(j));
  EXPECT_EQ(ReadTerminal(j.operation_id, layout()).error(), ErrInstallationRecoveryRequired);
  // Another operation's record under this name.
  j.phase = "rolled_back";
  // The file is named other-op while the record inside carries the 32-digit operation id; the two
  // must match.
  write(TerminalPath(layout(), "other-op"), *json::Encode(j));
  EXPECT_EQ(ReadTerminal("other-op", layout()).error(), ErrInstallationRecoveryRequired);
  // An id that cannot be a file name gives the layout error, unlike the recovery error for a bad
  // record and "not found" for a well-formed id without a file.
  for (std::string_view id : {"..", ".", "a\\b", "a/b", ""}) {
    EXPECT_EQ(ReadTerminal(id, layout()).error(), ErrInstallationLayout) << id;
  }
  EXPECT_TRUE(base::IsNotExist(ReadTerminal("missing", layout()).error()));
}

}  // namespace
}  // namespace quilo::windowsinstall
