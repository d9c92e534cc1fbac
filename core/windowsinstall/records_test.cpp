/*
 * Tests the layout and record rules against real files in a folder supplied by the fixture `fx_`,
 * whose `layout()` names the paths. The usual pattern is to start from a valid record, change one
 * detail, put the bytes on disk and compare the error the reader gives. `RecordsTest` covers paths
 * and the installation record; `JournalTest` builds on it with a valid update journal, from which
 * the repair, install, uninstall and migration forms are derived. A broken installation record is
 * `ErrInstallationLayout` and a broken journal `ErrInstallationRecoveryRequired`, though an
 * oversized journal gives the layout error too. State on disk carries over between the steps of a
 * test, so the order of steps matters.
 */
#include "core/windowsinstall/records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/fd.h"
#include "base/files.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/identity/identity.h"
#include "testing/testos/testos.h"

namespace quilo::windowsinstall {
namespace {

using testing::InstallFixture;

// Group and others may write under 0666, which a reader refuses; 0644 is the mode put back so that
// a later step tests something else.
constexpr auto kMode0666 = static_cast<std::filesystem::perms>(0666);
constexpr auto kMode0644 = static_cast<std::filesystem::perms>(0644);

// Adds to the fixture a way to place arbitrary bytes at a record's path and the text of a valid
// record to damage.
class RecordsTest : public testing::InstallFixtureTest {
 protected:
  // Goes through `base::AtomicWrite`, not the record writers, so bytes that break the record rules
  // still reach the disk. A failed ASSERT here returns from this helper only; the calling test
  // goes on.
  void write(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(base::MakeFolders(base::ParentPath(path), 0755).has_value());
    ASSERT_FALSE(base::AtomicWrite(path, bytes, 0644));
  }
  // The encoded record with release `seq` installed; 5 gives the active id 5-1.5.0-amd64 that the
  // substitutions below search for.
  std::string installationText(uint64_t seq = 5) {
    return *json::Encode(fx_->InstallationFor(seq));
  }
};

// Checks what a layout accepts as its two folders, then the release ids it turns into paths, then
// path comparison.
TEST_F(RecordsTest, LayoutRules) {
  EXPECT_FALSE(layout().Validate());
  const std::string d = fx_->dir();
  struct Case {
    std::string root, data;
  };
  // In order: a trailing slash, a "." segment, a ".." segment, a relative root, the product folder
  // in other letter case, and one folder used for both root and data. The paths must already be in
  // plain form; they are not normalised and then accepted.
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
  // The folders stay valid here; a single derived path moved elsewhere is enough to fail the
  // check.
  Layout changed = layout();
  changed.gate = layout().data + "/other.lock";
  EXPECT_EQ(changed.Validate(), ErrInstallationLayout);
  // An absent data folder passes; a link above the install folders does not.
  EXPECT_FALSE(NewLayout(layout().root, d + "/absent/Quilo VPN").Validate());
  // `linked` points at `opt`, so a path through it could reach ordinary folders; the link itself
  // is what gets refused.
  ASSERT_NO_THROW(std::filesystem::create_symlink(d + "/opt", d + "/linked"));
  EXPECT_EQ(NewLayout(d + "/linked/Quilo VPN", layout().data).Validate(), ErrInstallationLayout);

  EXPECT_EQ(*layout().ReleasePath("5-1.5.0-amd64"), layout().releases + "/5-1.5.0-amd64");
  // An id becomes one folder name, so names that mean another folder, separators of either
  // platform, blanks and the empty string are refused.
  for (std::string_view id : {"..", ".", "", "a b", "a/b", "a\\b"}) {
    EXPECT_EQ(layout().ReleasePath(id).error(), ErrInstallationLayout) << id;
  }
  // The length bound is inclusive: 80 characters pass, 81 do not.
  EXPECT_EQ(layout().ReleasePath(std::string(81, 'a')).error(), ErrInstallationLayout);
  EXPECT_TRUE(layout().ReleasePath(std::string(80, 'a')).has_value());

  // "." segments and a trailing slash do not matter to the comparison, letter case does.
  EXPECT_TRUE(SamePath("/a/./b/", "/a/b"));
  EXPECT_FALSE(SamePath("/a/B", "/a/b"));
}

// Containment is decided on the text of the paths alone; none of them has to exist.
TEST(LayoutTest, WithinIsLexicalAndExact) {
  struct Case {
    std::string_view parent, child;
    bool within;
  };
  // "/ab" shares characters with "/a" but no whole segment, so it is outside. ".." is resolved
  // first: "/a/b/../c" becomes "/a/c" and is inside, "/a/../b" becomes "/b" and is not. "..b" is
  // an ordinary name. A relative path on either side is never within, even "a" with "a/b".
  for (const Case& c : std::initializer_list<Case>{
           {"/a", "/a", true},
           {"/a", "/a/b", true},
           {"/a", "/a/b/c", true},
           {"/a", "/ab", false},
           {"/a/b", "/a", false},
           {"/a", "/a/b/../c", true},
           {"/a", "/a/../b", false},
           {"/a", "/a/..b", true},
           {"/", "/x", true},
           {"/a", "/A/b", false},
           {"/a", "a/b", false},
           {"a", "a/b", false},
       }) {
    EXPECT_EQ(Within(c.parent, c.child), c.within) << c.parent << " " << c.child;
  }
}

// 32 lowercase hexadecimal digits hold 128 bits, so two ids in a row are expected to differ.
TEST(LayoutTest, OperationIDsAreRandomHex) {
  auto a = NewOperationID(), b = NewOperationID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Only root can take on another user's file access, hence the skip. The folders are made and
// closed before the switch, since the other user could not do it.
TEST_F(RecordsTest, AnUnreadableAncestorIsTheSystemsError) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "acts as another user";
  // A folder above the layout that this user may not search: its error, not "unsafe".
  const std::string closed = fx_->dir() + "/closed";
  ASSERT_TRUE(base::MakeFolders(closed + "/opt", 0755).has_value());
  // Owner-only access, so user 65534 cannot search the folder and looking up anything below it
  // fails with EACCES.
  ASSERT_NO_THROW(std::filesystem::permissions(closed, std::filesystem::perms::owner_all));
  testos::FileSystemUidScope other(65534);
  base::Error err = NewLayout(closed + "/opt/Quilo VPN", layout().data).Validate();
  // The system's error must come through unchanged: a caller can then tell "could not look" from
  // "looked and found it unsafe".
  EXPECT_EQ(base::ErrnoOf(err), EACCES) << err.Text();
  EXPECT_FALSE(base::Is(err, ErrInstallationLayout));
}

// Reads a good record first, then one damaged copy after another written over the same path, then
// the two sides of the size limit.
TEST_F(RecordsTest, ReadsTheInstallationRecordStrictly) {
  ASSERT_TRUE(fx_->Install(5).has_value());
  auto inst = ReadInstallation(layout());
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  EXPECT_EQ(*inst, fx_->InstallationFor(5));

  std::string text = installationText();
  struct Case {
    std::string what, bytes;
  };
  // Changes the first occurrence only, so "{" means the opening brace of the whole record and the
  // release id means the active one. `from` must occur in the text: otherwise `find` gives npos
  // and `replace` throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The first three break the reading itself, the others the record's own rules. For example,
  // release 5 with a highest committed sequence of 4 is refused, because the active release may
  // not lie above that mark. Both kinds end in the same error.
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
  // Blanks after the value are legal JSON, so only the size can decide. The padding brings the
  // file to exactly 65536 bytes; the extra blank below makes it 65537.
  padded.append(kRecordLimit - text.size(), ' ');
  write(layout().installation, padded);
  EXPECT_TRUE(ReadInstallation(layout()).has_value());
  write(layout().installation, padded + " ");
  EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
}

// Fixes the bytes on disk as well as the values, so a change of key order or spacing shows up here
// even when the record still reads back equal.
TEST_F(RecordsTest, WritesTheInstallationRecordCompactlyAndReadsItBack) {
  ASSERT_TRUE(base::MakeFolders(layout().data, 0755).has_value());
  Installation inst = fx_->InstallationFor(7);
  inst.previous_release_id = "6-1.6.0-amd64";
  // The highest committed sequence may exceed the active release: 9 with release 7 is valid.
  inst.highest_committed_seq = 9;
  ASSERT_FALSE(WriteInstallation(layout(), inst));
  auto bytes = base::ReadFileCapped(layout().installation, kRecordLimit);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->starts_with(
      "{\"owner_sid\":\"S-1-5-21-1111-2222-3333-1000\",\"architecture\":\"amd64\","
      "\"active_release_id\":\"7-1.7.0-amd64\",\"previous_release_id\":\"6-1.6.0-amd64\","
      "\"channel\":\"stable\",\"highest_committed_seq\":9,\"info\":{\"version\":\"1.7.0\","))
      << *bytes;
  EXPECT_FALSE(bytes->ends_with("\n"));
  auto read = ReadInstallation(layout());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, inst);

  // An invalid record is not written at all.
  Installation bad = inst;
  // The refused write must leave the earlier record readable, which is why the good one is written
  // first and compared again afterwards.
  bad.channel = "development";
  EXPECT_EQ(WriteInstallation(layout(), bad), ErrInstallationLayout);
  EXPECT_EQ(*ReadInstallation(layout()), inst);
}

// Puts a link, a folder and a cut-off file in turn at the temporary name, then a link at the
// record's own name. The old record must survive until a write succeeds.
TEST_F(RecordsTest, AtomicWriteNeverGoesThroughItsTemporaryName) {
  ASSERT_TRUE(base::MakeFolders(layout().data, 0755).has_value());
  const Installation old = fx_->InstallationFor(5), next = fx_->InstallationFor(6);
  ASSERT_FALSE(WriteInstallation(layout(), old));
  const std::string temp = layout().installation + ".tmp";

  // A link planted at the temporary name: nothing is written, neither there nor where it points.
  write(fx_->dir() + "/victim", "victim");
  ASSERT_NO_THROW(std::filesystem::create_symlink(fx_->dir() + "/victim", temp));
  EXPECT_EQ(WriteInstallation(layout(), next), ErrInstallationLayout);
  EXPECT_EQ(*base::ReadFileCapped(fx_->dir() + "/victim", 100), "victim");
  EXPECT_EQ(*ReadInstallation(layout()), old);
  // `remove` returns true only if something was there, so this also shows that the refused write
  // left the link alone. The name must be free before the folder can take it.
  ASSERT_TRUE(std::filesystem::remove(temp));
  ASSERT_TRUE(std::filesystem::create_directory(temp));
  EXPECT_EQ(WriteInstallation(layout(), next), ErrInstallationLayout);
  EXPECT_EQ(*ReadInstallation(layout()), old);
  // The folder has to go, or it would block the writes that follow.
  ASSERT_TRUE(std::filesystem::remove(temp));

  // A crash between writing the temporary file and the rename: the old record is still the one
  // read, and the next write replaces the leftover and then the record.
  write(temp, installationText(6).substr(0, 40));
  // The leftover is only the first 40 bytes of a record; reading succeeds because readers look at
  // the final name alone.
  EXPECT_EQ(*ReadInstallation(layout()), old);
  ASSERT_FALSE(WriteInstallation(layout(), next));
  EXPECT_EQ(*ReadInstallation(layout()), next);
  // The rename moved the temporary file onto the record, so nothing stays behind under that name.
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A link at the record's own name is refused as well.
  ASSERT_TRUE(std::filesystem::remove(layout().installation));
  ASSERT_NO_THROW(std::filesystem::create_symlink(fx_->dir() + "/victim", layout().installation));
  // Calls the writer directly, so the refusal comes from it and not from a check of the record's
  // content.
  EXPECT_EQ(AtomicWrite(layout().installation, "x"), ErrInstallationLayout);
  EXPECT_EQ(*base::ReadFileCapped(fx_->dir() + "/victim", 100), "victim");
}

// The bytes are a valid record throughout, so the refusals come from how the file is reached, who
// may write it and who owns it.
TEST_F(RecordsTest, RefusesRecordsItCannotTrust) {
  // An absent record is the system's "not found", kept apart from the layout error so that "not
  // installed" and "damaged" remain distinct.
  EXPECT_TRUE(base::IsNotExist(ReadInstallation(layout()).error()));
  write(layout().data + "/elsewhere.json", installationText());
  ASSERT_NO_THROW(
      std::filesystem::create_symlink(layout().data + "/elsewhere.json", layout().installation));
  EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
  ASSERT_TRUE(std::filesystem::remove(layout().installation));

  write(layout().installation, installationText());
  ASSERT_NO_THROW(std::filesystem::permissions(layout().installation, kMode0666));
  EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
  // The mode is put right first, so that ownership is the only reason left for the next refusal.
  ASSERT_NO_THROW(std::filesystem::permissions(layout().installation, kMode0644));
  // Giving a file away needs root. The reader is then root and the file belongs to user 1000,
  // neither of the two owners a reader accepts.
  if (identity::EffectiveUid() == 0) {
    ASSERT_FALSE(testos::SetOwner(layout().installation, 1000, 1000));
    EXPECT_EQ(ReadInstallation(layout()).error(), ErrInstallationLayout);
  }
}

// Supplies one valid update journal and one valid earlier registration with its proof; the tests
// copy these and alter the copies.
class JournalTest : public RecordsTest {
 protected:
  // A valid update journal from release 5 (installed) to release 6.
  Journal updateJournal() {
    // The parts must agree with one another. Target release 6 lies above the previous highest of
    // 5, and the old registration and receipt both name release 5, the installation's active one.
    // The digests are arbitrary: 64 lowercase hexadecimal characters satisfy the rule, and
    // differing letters expose mixed-up fields.
    Journal j;
    j.schema_version = 1;
    j.operation_id = "0123456789abcdef0123456789abcdef";
    j.kind = JournalKind::kUpdate;
    j.phase = JournalPhase::kCopying;
    j.target_info = fx_->InfoFor(6);
    j.target_release_id = ReleaseIDOf(j.target_info, "amd64");
    j.target_owner_sid = std::string(testing::kOwner);
    j.target_descriptor_sha256 = std::string(64, 'c');
    j.target_signature_sha256 = std::string(64, 'd');
    j.validated_at = "2026-06-01T12:00:00Z";
    j.previous = fx_->InstallationFor(5);
    j.previous_config = SCMConfig{
        .exists = true,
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
  // The earlier product's registration for the fixture's owner, and its proof.
  SCMConfig legacyConfig() {
    // The service program lies directly in the root folder here, not under a release folder; that
    // command line separates this registration from the system's own.
    return SCMConfig{.exists = true,
                     .service_type = 16,
                     .start_type = 2,
                     .error_control = 1,
                     .binary_path_name = "\"" + layout().root +
                                         "/quilo-service.exe\" --principal " +
                                         std::string(testing::kOwner),
                     .service_start_name = "LocalSystem"};
  }
  // The order of the files is part of the proof, and the digest of the first one must also be the
  // journal's previous launcher digest.
  LegacyProof legacyProof() {
    return LegacyProof{std::string(testing::kOwner),
                       "amd64",
                       {{"Quilo.exe", 100, std::string(64, 'a')},
                        {"quilo-service.exe", 200, std::string(64, 'b')},
                        {"libcronet.dll", 300, std::string(64, 'c')}}};
  }
};

// The checks for an absent journal come first, before anything has been written.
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
  // Some of these are boundaries: a target sequence of 6 with a highest of 6 fails because an
  // update must go strictly above it, and a code of 81 bytes is one too long. The year-1 time
  // parses but is the zero time. The repair case first makes the target equal to the installed
  // release, so only the publisher differs.
  const Case refused[] = {
      {"schema 2", [](Journal& j) { j.schema_version = 2; }},
      {"no kind", [](Journal& j) { j.kind = JournalKind::kUnset; }},
      {"no phase", [](Journal& j) { j.phase = JournalPhase::kUnset; }},
      {"operation id ..", [](Journal& j) { j.operation_id = ".."; }},
      {"upper-case digest", [](Journal& j) { j.target_descriptor_sha256 = std::string(64, 'C'); }},
      {"zero time", [](Journal& j) { j.validated_at = "0001-01-01T00:00:00Z"; }},
      {"target seq equal to the floor", [](Journal& j) { j.previous->highest_committed_seq = 6; }},
      {"error code of 81 bytes", [](Journal& j) { j.error_code = std::string(81, 'x'); }},
      {"repair of another publisher",
       [](Journal& j) {
         j.kind = JournalKind::kRepair;
         j.target_info = j.previous->info;
         j.target_release_id = j.previous->active_release_id;
         j.target_info.publisher = "Other";
       }},
      {"install with a service",
       [](Journal& j) {
         j.kind = JournalKind::kInstall;
         j.previous.reset();
       }},
      {"foreign service command line",
       [](Journal& j) { j.previous_config.binary_path_name += " "; }},
  };
  // The rule is checked directly and again through the file. Encoding by hand puts the broken
  // journal on disk without involving `WriteJournal`.
  for (const Case& c : refused) {
    Journal j = good;
    c.change(j);
    EXPECT_EQ(j.Validate(layout()), ErrInstallationRecoveryRequired) << c.what;
    write(layout().journal, *json::Encode(j));
    EXPECT_EQ(ReadJournal(layout()).error(), ErrInstallationRecoveryRequired) << c.what;
  }
  // The accepted counterpart: a code of exactly 80 bytes, in the phase that keeps a failure
  // pending.
  Journal accepted = good;
  accepted.error_code = std::string(80, 'x');
  accepted.phase = JournalPhase::kQuarantined;
  EXPECT_FALSE(accepted.Validate(layout()));

  write(layout().journal, "{not json");
  EXPECT_EQ(ReadJournal(layout()).error(), ErrInstallationRecoveryRequired);
  // An unreadable journal still counts as pending, so damage cannot pass for "no transaction
  // open". The folder put at that name below counts for the same reason.
  EXPECT_TRUE(HasPendingJournal(layout()));
  ASSERT_TRUE(std::filesystem::remove(layout().journal));
  ASSERT_TRUE(std::filesystem::create_directory(layout().journal));
  EXPECT_TRUE(HasPendingJournal(layout()));
}

// Derives the other kinds from the update journal step by step, so each form shows which fields
// its kind needs filled or empty.
TEST_F(JournalTest, RoundTripsEveryPhaseAndKind) {
  ASSERT_TRUE(base::MakeFolders(layout().data, 0755).has_value());
  const Journal update = updateJournal();
  // An ASSERT in here leaves only the lambda; `what` tells which journal failed.
  auto roundTrip = [&](const Journal& j, const std::string& what) {
    ASSERT_FALSE(WriteJournal(layout(), j)) << what;
    auto read = ReadJournal(layout());
    ASSERT_TRUE(read.has_value()) << what << ": " << read.error().Text();
    EXPECT_EQ(*read, j) << what;
  };
  // The kind stays kUpdate throughout, so this also shows that validation does not tie a phase to
  // a kind: an update in kUninstallReady reads back.
  for (const auto& [phase, text] : kJournalPhaseTexts) {
    if (phase == JournalPhase::kUnset) continue;
    Journal j = update;
    j.phase = phase;
    roundTrip(j, std::string(text));
    auto bytes = base::ReadFileCapped(layout().journal, kRecordLimit);
    EXPECT_NE(bytes->find("\"phase\":\"" + std::string(text) + "\""), std::string::npos);
  }

  // A repair aims at the release already installed, so identity and id are taken from the previous
  // installation; its sequence equals the highest committed one, which an update could not have.
  Journal repair = update;
  repair.kind = JournalKind::kRepair;
  repair.target_info = repair.previous->info;
  repair.target_release_id = repair.previous->active_release_id;
  roundTrip(repair, "repair");
  Journal uninstall = repair;
  uninstall.kind = JournalKind::kUninstall;
  uninstall.phase = JournalPhase::kUninstallReady;
  roundTrip(uninstall, "uninstall");

  // Nothing precedes a first install: the installation, its registration, its receipt and the
  // launcher digest are all cleared together.
  Journal install = update;
  install.kind = JournalKind::kInstall;
  install.phase = JournalPhase::kPrepared;
  install.previous.reset();
  install.previous_config = {};
  install.previous_receipt = {};
  install.previous_launcher_sha256.clear();
  roundTrip(install, "install");
  auto bytes = base::ReadFileCapped(layout().journal, kRecordLimit);
  // An absent installation is written as null, whereas an absent legacy proof and a false
  // crash-restart flag leave no key at all.
  EXPECT_NE(bytes->find("\"previous\":null"), std::string::npos);
  EXPECT_EQ(bytes->find("\"legacy\""), std::string::npos);
  EXPECT_EQ(bytes->find("restart_on_crash"), std::string::npos);

  // Starts from the install form because a migration has no previous installation record either;
  // the old service and its proof take that place.
  Journal migration = install;
  migration.kind = JournalKind::kMigration;
  migration.previous_config = legacyConfig();
  migration.legacy = legacyProof();
  migration.previous_launcher_sha256 = migration.legacy->files[0].sha256;
  roundTrip(migration, "migration");
  // A legacy record is only for a migration; a migration needs one that matches it.
  struct Case {
    std::string what;
    std::function<void(Journal&)> change;
  };
  // The cases get a copy of the migration; those that test another kind overwrite it whole.
  // Swapping files 1 and 2 leaves file 0 alone, so the launcher digest still matches and the order
  // is the sole cause of refusal.
  const Case refused[] = {
      {"install with a legacy record",
       [&](Journal& j) {
         j = install;
         j.legacy = legacyProof();
       }},
      {"install with a service",
       [&](Journal& j) {
         j = install;
         j.previous_config.exists = true;
       }},
      {"migration without legacy", [](Journal& j) { j.legacy.reset(); }},
      {"legacy of another owner", [](Journal& j) { j.legacy->owner_sid = "S-1-5-21-1-2-3-4"; }},
      {"legacy of another architecture", [](Journal& j) { j.legacy->architecture = "arm64"; }},
      {"launcher digest not the legacy one",
       [](Journal& j) { j.previous_launcher_sha256 = std::string(64, '9'); }},
      {"legacy files out of order",
       [](Journal& j) { std::swap(j.legacy->files[1], j.legacy->files[2]); }},
      {"migration with a previous installation", [&](Journal& j) { j.previous = update.previous; }},
      {"update without a previous installation",
       [&](Journal& j) {
         j = update;
         j.previous.reset();
       }},
  };
  for (const Case& c : refused) {
    Journal j = migration;
    c.change(j);
    EXPECT_EQ(j.Validate(layout()), ErrInstallationRecoveryRequired) << c.what;
  }
}

// Compares what the two registration checks tolerate, then tests the proof against the earlier
// registration.
TEST_F(JournalTest, JudgesRegistrationsAndProofs) {
  const Installation inst = fx_->InstallationFor(5);
  const SCMConfig own = updateJournal().previous_config;
  EXPECT_TRUE(ValidOwnConfig(layout(), own, inst));
  struct Own {
    std::string what;
    std::function<void(SCMConfig&)> change;
    bool valid;
  };
  // `valid` says whether the altered registration still counts as the system's own. The account
  // name is compared without regard to case, the command line exactly, so one trailing blank
  // fails. Start types 2, 3 and 4 pass but 1 does not; error control 3 passes and 4 does not.
  // Dependencies and a delayed start are tolerated.
  const Own own_cases[] = {
      {"disabled", [](SCMConfig& c) { c.start_type = 4; }, true},
      {"demand start", [](SCMConfig& c) { c.start_type = 3; }, true},
      {"system start", [](SCMConfig& c) { c.start_type = 1; }, false},
      {"start name in lower case", [](SCMConfig& c) { c.service_start_name = "localsystem"; },
       true},
      {"another account", [](SCMConfig& c) { c.service_start_name = "LocalService"; }, false},
      {"a trailing blank", [](SCMConfig& c) { c.binary_path_name += " "; }, false},
      {"another release",
       [&](SCMConfig& c) {
         c.binary_path_name = ServiceCommandLine(layout(), "4-1.4.0-amd64", testing::kOwner);
       },
       false},
      {"not registered", [](SCMConfig& c) { c.exists = false; }, false},
      {"shared process", [](SCMConfig& c) { c.service_type = 32; }, false},
      {"a tag", [](SCMConfig& c) { c.tag_id = 1; }, false},
      {"a load order group", [](SCMConfig& c) { c.load_order_group = "x"; }, false},
      {"error control 3", [](SCMConfig& c) { c.error_control = 3; }, true},
      {"error control 4", [](SCMConfig& c) { c.error_control = 4; }, false},
      {"dependencies and a delayed start",
       [](SCMConfig& c) {
         c.dependencies = {"Tcpip"};
         c.delayed_auto_start = true;
       },
       true},
  };
  for (const Own& c : own_cases) {
    SCMConfig config = own;
    c.change(config);
    EXPECT_EQ(ValidOwnConfig(layout(), config, inst), c.valid) << c.what;
  }

  const SCMConfig legacy = legacyConfig();
  EXPECT_TRUE(ValidLegacyConfig(testing::kOwner, layout(), legacy));
  EXPECT_FALSE(ValidLegacyConfig("S-1-5-21-1-2-3-04", layout(), legacy));
  // Stricter than the check above on two points: a dependency or a delayed start is refused here.
  // The command line of a release folder fails as well, so a registration in the new form is not
  // taken for the earlier one.
  const Own legacy_cases[] = {
      {"one dependency", [](SCMConfig& c) { c.dependencies = {"Tcpip"}; }, false},
      {"delayed start", [](SCMConfig& c) { c.delayed_auto_start = true; }, false},
      {"sid type 1", [](SCMConfig& c) { c.sid_type = 1; }, true},
      {"sid type 3", [](SCMConfig& c) { c.sid_type = 3; }, false},
      {"start name in lower case", [](SCMConfig& c) { c.service_start_name = "localsystem"; },
       true},
      {"the release layout's command line",
       [&](SCMConfig& c) {
         c.binary_path_name = ServiceCommandLine(layout(), "5-1.5.0-amd64", testing::kOwner);
       },
       false},
      {"crash restart configured", [](SCMConfig& c) { c.restart_on_crash = true; }, true},
  };
  for (const Own& c : legacy_cases) {
    SCMConfig config = legacy;
    c.change(config);
    EXPECT_EQ(ValidLegacyConfig(testing::kOwner, layout(), config), c.valid) << c.what;
  }

  EXPECT_FALSE(legacyProof().Validate(layout(), legacy));
  struct Proof {
    std::string what;
    std::function<void(LegacyProof&)> change;
  };
  // The allowed size is 1 to 1073741824 bytes: 0 and 1073741825 fail, and the upper bound itself
  // is accepted below. The last case is a well-formed SID that differs from the one in the
  // service's command line.
  const Proof bad_proofs[] = {
      {"files in another order", [](LegacyProof& p) { std::swap(p.files[0], p.files[1]); }},
      {"a 0-byte file", [](LegacyProof& p) { p.files[2].size = 0; }},
      {"a file over 1 GiB", [](LegacyProof& p) { p.files[1].size = 1073741825; }},
      {"two files", [](LegacyProof& p) { p.files.pop_back(); }},
      {"an upper-case digest", [](LegacyProof& p) { p.files[0].sha256 = std::string(64, 'A'); }},
      {"another architecture", [](LegacyProof& p) { p.architecture = "x86"; }},
      {"another owner than the service's",
       [](LegacyProof& p) { p.owner_sid = "S-1-5-21-1-2-3-4"; }},
  };
  for (const Proof& c : bad_proofs) {
    LegacyProof proof = legacyProof();
    c.change(proof);
    EXPECT_EQ(proof.Validate(layout(), legacy), ErrInstallationRecoveryRequired) << c.what;
  }
  LegacyProof biggest = legacyProof();
  biggest.files[1].size = 1073741824;
  EXPECT_FALSE(biggest.Validate(layout(), legacy));
}

// Works on the journal's text, to reach faults that a `Journal` value cannot express, such as a
// repeated key or an unknown phase name.
TEST_F(JournalTest, ReadsTheJournalTextStrictly) {
  ASSERT_TRUE(base::MakeFolders(layout().data, 0755).has_value());
  Journal j = updateJournal();
  // A code at the full length makes the baseline test the limit too, and gives a unique run of 80
  // characters to lengthen by one.
  j.error_code = std::string(kMaxErrorCode, 'x');
  const std::string text = *json::Encode(j);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  write(layout().journal, text);
  ASSERT_TRUE(ReadJournal(layout()).has_value());  // an error code of exactly 80 bytes
  // Keys are matched without regard to case, so "Schema_Version" repeats a key already present;
  // values are matched exactly, so "Update" is no kind. The empty phase does decode, to kUnset,
  // and is refused by the journal's own check.
  const std::string refused[] = {
      replaced(std::string(80, 'x'), std::string(81, 'x')),
      replaced("\"kind\":\"update\"", "\"kind\":\"Update\""),
      replaced("\"phase\":\"copying\"", "\"phase\":\"rolled back\""),
      replaced("\"phase\":\"copying\"", "\"phase\":\"\""),
      replaced("{", "{\"extra\":1,"),
      replaced("{", "{\"Schema_Version\":1,"),
      text + "[]",
  };
  for (const std::string& bytes : refused) {
    write(layout().journal, bytes);
    EXPECT_EQ(ReadJournal(layout()).error(), ErrInstallationRecoveryRequired) << bytes;
  }
  // Over the size limit it is the layout's error, before anything is parsed.
  write(layout().journal, text + std::string(kRecordLimit, ' '));
  EXPECT_EQ(ReadJournal(layout()).error(), ErrInstallationLayout);
}

// A terminal record must be a valid journal, in a terminal phase, and stored under its own
// operation id.
TEST_F(JournalTest, ReadsTerminalRecordsOfFinishedOperationsOnly) {
  Journal j = updateJournal();
  j.phase = JournalPhase::kCommitted;
  write(TerminalPath(layout(), j.operation_id), *json::Encode(j));
  auto read = ReadTerminal(j.operation_id, layout());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->phase, JournalPhase::kCommitted);

  // kHealthy is fine in a pending journal, so the refusal comes from the phase not being terminal.
  j.phase = JournalPhase::kHealthy;
  write(TerminalPath(layout(), j.operation_id), *json::Encode(j));
  EXPECT_EQ(ReadTerminal(j.operation_id, layout()).error(), ErrInstallationRecoveryRequired);
  // Another operation's record under this name.
  j.phase = JournalPhase::kRolledBack;
  // The phase is terminal again; what fails is that the file is named other-op while the journal
  // inside carries the hexadecimal id.
  write(TerminalPath(layout(), "other-op"), *json::Encode(j));
  EXPECT_EQ(ReadTerminal("other-op", layout()).error(), ErrInstallationRecoveryRequired);
  // An id that is not a single plain name is refused as a layout error, whereas a well-formed id
  // without a file is "not found".
  for (std::string_view id : {"..", ".", "a\\b", "a/b", ""}) {
    EXPECT_EQ(ReadTerminal(id, layout()).error(), ErrInstallationLayout) << id;
  }
  EXPECT_TRUE(base::IsNotExist(ReadTerminal("missing", layout()).error()));
}

}  // namespace
}  // namespace quilo::windowsinstall
