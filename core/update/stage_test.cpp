/*
 * Tests Stage and VerifyStage on real zip files and folders. The tests build an archive, sign a
 * descriptor for it and pass the verified release on, then look at the error, at what lies under
 * "Staging" and at which files reached the executable check. releaseFor writes the package to
 * zip_path_, so it has to run before stage, which reads that path. A crafted archive gets a
 * descriptor with its own total size and digest, so a refusal has to come from its entries.
 */
#include "core/update/stage.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "core/update/download.h"
#include "core/update/testing/release_signer.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseSigner;

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode;  // the entry's mode, type bits included
  bool store = false;                 // stored instead of deflated
};

// The bytes of a zip holding the entries, in order.
std::string makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  if (z == nullptr) return {};
  for (const ZipEntry& e : entries) {
    // The source only points at e.data (the final 0 leaves ownership with the caller) and libzip
    // reads it in zip_close, so entries has to stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = e.name.ends_with('/')
                              ? zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8)
                              : zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << e.name << ": " << zip_strerror(z);
    // zip_file_add takes over the source when it succeeds, but zip_dir_add never receives it, so a
    // folder's source is freed here.
    if (e.name.ends_with('/')) zip_source_free(src);
    if (e.store) zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
    if (e.unix_mode) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  auto bytes = base::ReadFileCapped(path, 64 << 20);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// Overwrites four bytes in little-endian order, as zip headers store numbers: 0x04034b50 becomes
// 50 4b 03 04. The string is not grown, so at + 3 must lie inside it.
void put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites the uncompressed size the local header and the central directory give for name.
void patchDeclaredSize(std::string& zip, const std::string& name, uint32_t size) {
  int patched = 0;
  // Tries every offset for a header signature. In a local header the name starts at byte 30 and
  // the size at 22; in a central directory record they are at 46 and 24. The bound keeps at + 46
  // inside the string, so compare cannot throw.
  for (size_t at = 0; at + 46 < zip.size(); ++at) {
    const uint32_t sig = static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8 |
                         static_cast<uint8_t>(zip[at + 2]) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(zip[at + 3])) << 24;
    if (sig == 0x04034b50 && zip.compare(at + 30, name.size(), name) == 0) {
      put32(zip, at + 22, size);
      ++patched;
    } else if (sig == 0x02014b50 && zip.compare(at + 46, name.size(), name) == 0) {
      put32(zip, at + 24, size);
      ++patched;
    }
  }
  // One local header and one directory record. Only name.size() bytes are compared, so a name that
  // begins another entry's name would match there too and raise the count.
  EXPECT_EQ(patched, 2);
}

// Differs per path, so files swapped between names fail their digests. For "Quilo.exe" it gives 13
// + 9 + 1 = 23 bytes.
std::string contentOf(const std::string& path) { return "the bytes of " + path + "\n"; }

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ReleaseSigner::Make();
    ASSERT_TRUE(s.has_value());
    signer_.emplace(std::move(*s));
    zip_path_ = dir_.File("package.zip");
    staging_ = dir_.File("Staging/op1");
    // Records the path before deciding, so checked_ also lists a refused file. refuse_ and
    // refusal_ are read through this at call time, so a test can change them after SetUp.
    verify_file_ = [this](const std::string& path, const File& f) -> base::Error {
      checked_.push_back(path);
      if (f.path == refuse_) return refusal_;
      return {};
    };
  }

  // The inventory's entries with their contents.
  std::vector<ZipEntry> inventoryEntries() const {
    std::vector<ZipEntry> out;
    for (const std::string& p : Inventory()) out.push_back({p, contentOf(p)});
    return out;
  }

  // Writes the zip and verifies a release whose descriptor describes it (the inventory files as
  // contentOf gives them, unless files says otherwise).
  VerifiedRelease releaseFor(const std::vector<ZipEntry>& entries,
                             std::optional<std::string> patched = std::nullopt) {
    std::string bytes = makeZip(zip_path_, entries);
    if (patched) bytes = *patched;
    EXPECT_FALSE(base::AtomicWrite(zip_path_, bytes));
    // Built from contentOf even where entries differ from it; the crafted cases rely on that gap.
    std::vector<File> files;
    for (const std::string& p : Inventory()) {
      const std::string c = contentOf(p);
      files.push_back({p, static_cast<int64_t>(c.size()), base::Sha256Hex(c)});
    }
    const base::Time now = *base::ParseRFC3339("2026-06-01T12:00:00Z");
    Release r = signer_->MakeRelease(9, now, files);
    r.package_size = static_cast<int64_t>(bytes.size());
    r.package_sha256 = base::Sha256Hex(bytes);
    const std::string json = signer_->Encode(r);
    auto v = Verify(json, signer_->Sign(json), now, signer_->policy(), 0);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? *v : VerifiedRelease();
  }

  base::Result<StagedRelease> stage(const VerifiedRelease& v, const EntryObserver& seen = {}) {
    return Stage(base::Context::Background(), zip_path_, staging_, verify_file_, v, seen);
  }

  // Every entry of the staging folder's parent, below it.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    std::error_code ec;
    // The iterator below would throw on a missing folder. Callers therefore cannot tell a missing
    // "Staging" from an empty one.
    if (!fs::exists(dir_.File("Staging"), ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir_.File("Staging"))) {
      out.insert(e.path().string());
    }
    return out;
  }

  tempdir::TempDir dir_;
  std::optional<ReleaseSigner> signer_;
  std::string zip_path_;
  std::string staging_;
  VerifyFileFunc verify_file_;
  std::vector<std::string> checked_;
  std::string refuse_;
  base::Error refusal_ = base::Error::New("executable check failed");
};

TEST_F(StageTest, StagesExactlyTheReleaseAndOnlyReverifiesLater) {
  const VerifiedRelease v = releaseFor(inventoryEntries());
  auto staged = stage(v);
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  EXPECT_EQ(staged->Directory(), staging_);
  EXPECT_TRUE(staged->Verified().valid());
  // One call per inventory file: nothing is checked a second time after the rename to the staging
  // name.
  EXPECT_EQ(checked_.size(), 8u);

  std::set<std::string> want{staging_, staging_ + "/release.json", staging_ + "/release.sig",
                             staging_ + "/licenses"};
  for (const std::string& p : Inventory()) want.insert(staging_ + "/" + p);
  EXPECT_EQ(tree(), want);  // no extraction folder left behind
  EXPECT_EQ(*base::ReadFileCapped(staging_ + "/release.json", 1 << 20), v.json());
  EXPECT_EQ(*base::ReadFileCapped(staging_ + "/release.sig", 1 << 20), v.signature());
  EXPECT_EQ(*base::ReadFileCapped(staging_ + "/licenses/Cronet-LICENSE", 1 << 20),
            contentOf("licenses/Cronet-LICENSE"));
  // Programs can be run from the stage (to be probed before they are installed); nothing else.
  for (const std::string& p : Inventory()) {
    const fs::perms perms = fs::status(staging_ + "/" + p).permissions();
    EXPECT_EQ(perms, p.ends_with(".exe") ? fs::perms(0755) : fs::perms(0644)) << p;
  }

  // The second time nothing is extracted: the package is not even needed.
  fs::remove(zip_path_);
  checked_.clear();
  auto again = stage(v);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(checked_.size(), 8u);
  EXPECT_EQ(tree(), want);
}

TEST_F(StageTest, RefusesCraftedArchivesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  std::vector<Case> cases;
  {
    auto e = inventoryEntries();
    e.push_back({"readme.txt", "hi"});
    cases.push_back({"extra entry", e});
  }
  {
    auto e = inventoryEntries();
    // The stage must contain this folder, yet the archive may not carry an entry for it.
    e.insert(e.begin() + 5, ZipEntry{"licenses/", ""});
    cases.push_back({"extra folder entry", e});
  }
  {
    auto e = inventoryEntries();
    // Replaces an entry instead of adding one, so the entry count and the content still fit and
    // only the name is wrong.
    e[1] = {"Other.exe", contentOf("QuiloApp.exe")};
    cases.push_back({"entry outside the inventory", e});
  }
  {
    auto e = inventoryEntries();
    e[0].unix_mode = 0120777;
    e[0].data = "/bin/sh";
    cases.push_back({"link entry", e});
  }
  {
    auto e = inventoryEntries();
    // The data stays as the inventory has it, so only the type bits can give this entry away.
    e[2].unix_mode = 0010644;  // a named pipe
    cases.push_back({"pipe entry", e});
  }
  {
    auto e = inventoryEntries();
    // Four bytes more than the descriptor gives, and the zip headers say so, which allows a
    // refusal without inflating anything.
    e[3].data += "more";
    cases.push_back({"size differs from the descriptor", e});
  }
  {
    // "Quilo.exX" becomes a second "Quilo.exe" below; QuiloApp.exe is missing then.
    auto e = inventoryEntries();
    // libzip refuses to add a name twice, so the entry goes in under another name of the same
    // length; the archive's offsets stay right when it is changed.
    e[1] = {"Quilo.exX", contentOf("Quilo.exe")};
    cases.push_back({"name twice", e});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> patched;
    if (std::string(c.name) == "name twice") {
      std::string bytes = makeZip(zip_path_, c.entries);
      // The name stands in the local header and in the central directory, and both have to change.
      // Once index 8 is overwritten the text no longer matches, so the next find from the same
      // offset moves on to the later copy.
      for (size_t at = bytes.find("Quilo.exX"); at != std::string::npos;
           at = bytes.find("Quilo.exX", at)) {
        bytes[at + 8] = 'e';
      }
      patched = bytes;
    }
    const VerifiedRelease v = releaseFor(c.entries, patched);
    auto got = stage(v);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrPackage)) << got.error().Text();
    EXPECT_TRUE(tree().empty());
    EXPECT_TRUE(checked_.empty());
  }
}

TEST_F(StageTest, AnEntryThatInflatesBeyondItsHeaderLeavesNoTrace) {
  auto e = inventoryEntries();
  e[0].data = std::string(5000, 'z');
  std::string bytes = makeZip(zip_path_, e);
  // The directory and header claim the inventory size; the stream holds 5000 bytes.
  patchDeclaredSize(bytes, "Quilo.exe", static_cast<uint32_t>(contentOf("Quilo.exe").size()));
  const VerifiedRelease v = releaseFor(e, bytes);
  auto got = stage(v);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrPackage)) << got.error().Text();
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(tree(), std::set<std::string>{});
  // is_empty throws for a missing folder, so this also shows that extraction got as far as
  // creating the parent, which tree() cannot tell.
  EXPECT_TRUE(fs::is_empty(dir_.File("Staging")));
}

TEST_F(StageTest, CancellingMidWayRemovesTheExtractionFolder) {
  const VerifiedRelease v = releaseFor(inventoryEntries());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> written;
  auto got = Stage(ctx, zip_path_, staging_, verify_file_, v,
                   [&, &cancel = cancel](std::string_view name) {
                     written.emplace_back(name);
                     // Cancels from inside the extraction. The count stays at 3 below, so no
                     // fourth entry was completed afterwards.
                     if (written.size() == 3) cancel();
                   });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
  EXPECT_EQ(written.size(), 3u);
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_TRUE(fs::is_empty(dir_.File("Staging")));
}

TEST_F(StageTest, RefusesAChangedStagingFolderWithoutTouchingIt) {
  const VerifiedRelease v = releaseFor(inventoryEntries());
  ASSERT_TRUE(stage(v).has_value());
  const std::string json = staging_ + "/release.json";
  // change spoils a valid stage in one way and undo restores it, so all cases share one folder. A
  // failing ASSERT inside either leaves only that lambda, not the test.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    base::Error want;
  };
  const std::string sig = *base::ReadFileCapped(staging_ + "/release.sig", 1024);
  const std::string licence = staging_ + "/licenses/Quilo-LICENSE";
  const Case cases[] = {
      {"extra file", [&] { ASSERT_FALSE(base::AtomicWrite(staging_ + "/extra.txt", "x")); },
       [&] { fs::remove(staging_ + "/extra.txt"); }, ErrPackage},
      {"extra folder", [&] { fs::create_directory(staging_ + "/more"); },
       [&] { fs::remove(staging_ + "/more"); }, ErrPackage},
      {"missing licence", [&] { fs::rename(licence, dir_.File("kept")); },
       [&] { fs::rename(dir_.File("kept"), licence); }, ErrPackage},
      {"changed signature",
       [&] {
         std::string other = sig;
         // Flips one bit and keeps the length, so only a comparison of the bytes can notice.
         other[0] ^= 1;
         ASSERT_FALSE(base::AtomicWrite(staging_ + "/release.sig", other));
       },
       [&] { ASSERT_FALSE(base::AtomicWrite(staging_ + "/release.sig", sig)); }, ErrSignature},
      {"longer descriptor", [&] { ASSERT_FALSE(base::AtomicWrite(json, v.json() + " ")); },
       [&] { ASSERT_FALSE(base::AtomicWrite(json, v.json())); }, ErrSignature},
      {"changed licence", [&] { ASSERT_FALSE(base::AtomicWrite(licence, "other")); },
       [&] { ASSERT_FALSE(base::AtomicWrite(licence, contentOf("licenses/Quilo-LICENSE"))); },
       ErrPackage},
      {"link in place of a file",
       [&] {
         fs::rename(licence, dir_.File("kept"));
         // The link leads to the right bytes, now outside "Staging"; it is refused for being a
         // link, with ErrPath and not ErrPackage.
         fs::create_symlink(dir_.File("kept"), licence);
       },
       [&] {
         fs::remove(licence);
         fs::rename(dir_.File("kept"), licence);
       },
       ErrPath},
      {"executable check", [&] { refuse_ = "quilo-service.exe"; }, [&] { refuse_.clear(); },
       refusal_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken after the change: Stage must not repair the folder, although the package still lies at
    // zip_path_. This compares names, not contents.
    const std::set<std::string> before = tree();
    auto got = stage(v);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(tree(), before);
    c.undo();
    // Passing again shows that the change alone caused the refusal, and gives the next case a
    // valid folder.
    auto fine = VerifyStage(base::Context::Background(), staging_, verify_file_, v);
    ASSERT_TRUE(fine.has_value()) << fine.error().Text();
  }
}

TEST_F(StageTest, RefusesWithoutAValidReleaseOrCheck) {
  const VerifiedRelease v = releaseFor(inventoryEntries());
  auto invalid = stage(VerifiedRelease());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(base::Is(invalid.error(), ErrSignature));
  // nullptr becomes an empty std::function. Even a valid release is then refused; the check is not
  // skipped.
  auto unchecked = Stage(base::Context::Background(), zip_path_, staging_, nullptr, v);
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_TRUE(base::Is(unchecked.error(), ErrSignature));
  EXPECT_TRUE(tree().empty());
}

}  // namespace
}  // namespace quilo::update
