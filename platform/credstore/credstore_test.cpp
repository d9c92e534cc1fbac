/*
 * Exercises the file store on real files in a temporary folder, then the automatic store with no
 * bus to reach. The fixture derives the folder, the file path and the store from one temporary
 * folder, so tests can go behind the store's back: they read modes, plant bad entries at the exact
 * path and compare the entry before and after a call. Giving files to another user and dropping to
 * that user need root, so the fixture's tests are skipped without it.
 */
#include "platform/credstore/credstore.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/files.h"
#include "platform/credstore/backends.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::credstore {
namespace {

constexpr std::string_view kTarget = "com.quilovpn.vpn.desktop/account-v1";
// The slash is byte 0x2F and becomes %2F, so the target stays one file name; the dots are kept
// because none of them comes first.
constexpr std::string_view kFileName = "com.quilovpn.vpn.desktop%2Faccount-v1.credential";
constexpr uint32_t kNobody = 65534;

base::Context bg() { return base::Context::Background(); }

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type:
// 0100600 gives 0600.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A failed read gives the error text in angle brackets, so an entry that cannot be read still has
// a value to compare before and after a call.
std::string contentOf(const std::string& path) {
  auto bytes = base::ReadFileCapped(path, 1 << 20);
  return bytes ? *bytes : "<" + bytes.error().Text() + ">";
}

// The percent sign is itself escaped (0x25 gives %25), which keeps two targets from sharing a
// file. The non-ASCII bytes are refused whether char is signed or not: they fall below 0x21 or
// above 0x7E.
TEST(FileNameOfTest, KeepsSafeBytesAndEscapesTheRest) {
  struct Case {
    std::string target;
    std::string name;  // empty: refused
  } cases[] = {
      {std::string(kTarget), std::string(kFileName)},
      {"a%2Fb", "a%252Fb.credential"},  // distinct from "a/b"
      {"a/b", "a%2Fb.credential"},
      {".hidden", "%2Ehidden.credential"},  // never a dot file, never "." or ".."
      {"..", "%2E..credential"},
      {"x.y_z-1", "x.y_z-1.credential"},
      {"", ""},
      {"with space", ""},
      {"tab\t", ""},
      {"caf\xc3\xa9", ""},
      {std::string(kMaxTargetBytes, 'a'), std::string(kMaxTargetBytes, 'a') + ".credential"},
      {std::string(kMaxTargetBytes + 1, 'a'), ""},
  };
  for (const Case& c : cases) {
    auto name = FileNameOf(c.target);
    if (c.name.empty()) {
      EXPECT_TRUE(!name && base::Is(name.error(), ErrInvalid)) << c.target;
    } else {
      ASSERT_TRUE(name.has_value()) << c.target;
      EXPECT_EQ(*name, c.name);
      // The longest name in the table is 200 bytes of target plus 11 of suffix, 211 in all.
      EXPECT_LE(name->size(), 255u) << "a file name must fit NAME_MAX";
    }
  }
}

class FileStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so no test sees a null
    // store_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (files given to other users)";
    folder_ = dir_.File("user/credentials");
    file_ = folder_ + "/" + std::string(kFileName);
    store_ = NewFileStore(folder_);
  }

  tempdir::TempDir dir_;
  std::string folder_;
  std::string file_;
  std::unique_ptr<Store> store_;
};

TEST_F(FileStoreTest, WritesReadsAndRemovesPrivately) {
  auto missing = store_->Read(bg(), kTarget);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().Text();
  EXPECT_TRUE(base::Is(store_->Remove(bg(), kTarget), ErrNotFound));

  // The length is given because the bytes hold a NUL: 12 characters of text, the NUL, 0xFF and the
  // literal's own closing NUL make 15. It shows that the store treats the bytes as binary.
  const std::string first = std::string("{\"secret\":1}\0\xff", 15);
  ASSERT_FALSE(store_->Write(bg(), kTarget, first));
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(contentOf(file_).find("secret"), std::string::npos) << "the bytes are stored encoded";
  auto read = store_->Read(bg(), kTarget);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, first);

  // The second value is shorter than the first, so a write that left the old tail in place would
  // show here.
  ASSERT_FALSE(store_->Write(bg(), kTarget, "second"));
  EXPECT_EQ(store_->Read(bg(), kTarget).value_or(""), "second");
  EXPECT_EQ(store_->Read(bg(), "other").error(), ErrNotFound);

  EXPECT_FALSE(store_->Remove(bg(), kTarget));
  EXPECT_TRUE(base::Is(store_->Remove(bg(), kTarget), ErrNotFound));
  EXPECT_TRUE(base::Is(store_->Read(bg(), kTarget).error(), ErrNotFound));
}

TEST_F(FileStoreTest, RefusesWhatItCannotStore) {
  EXPECT_TRUE(base::Is(store_->Write(bg(), kTarget, ""), ErrInvalid));
  // One byte over the limit (65537) is refused, while the limit itself (65536) is stored and read
  // back below.
  EXPECT_TRUE(base::Is(store_->Write(bg(), kTarget, std::string(kMaxBytes + 1, 'x')), ErrInvalid));
  EXPECT_TRUE(base::Is(store_->Write(bg(), "bad target", "x"), ErrInvalid));
  ASSERT_FALSE(store_->Write(bg(), kTarget, std::string(kMaxBytes, 'x')));
  EXPECT_EQ(store_->Read(bg(), kTarget).value_or("").size(), kMaxBytes);

  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  EXPECT_EQ(store_->Read(ctx, kTarget).error(), base::ErrCanceled);
  EXPECT_EQ(store_->Write(ctx, kTarget, "x"), base::ErrCanceled);
  EXPECT_EQ(store_->Remove(ctx, kTarget), base::ErrCanceled);
  // The entry still has its full size, so neither the canceled write nor the canceled remove
  // touched it.
  EXPECT_EQ(store_->Read(bg(), kTarget).value_or("").size(), kMaxBytes);
}

// Another user can neither read the file nor look into the folder.
TEST_F(FileStoreTest, AnotherUserCannotRead) {
  ASSERT_FALSE(store_->Write(bg(), kTarget, "token-of-root"));
  // Opens the folders above the store's to everyone, so that the child is stopped by the store's
  // own folder and not by a parent it cannot pass.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.File("user").c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go first and the user ID last: once the user ID is dropped, the process may no longer
    // change its groups. The child leaves by _exit, so it never runs the parent's remaining tests
    // or exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(10);
    }
    const int file = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW);
    if (file >= 0) ::_exit(11);
    if (errno != EACCES) ::_exit(12);
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) ::_exit(13);
    ::_exit(errno == EACCES ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no drop, 11/13: readable, 12/14: other error";
}

// Entries that cannot be trusted: refused on read, left exactly as they are on write, and taken
// away by Remove (except where the folder itself is at fault).
TEST_F(FileStoreTest, RefusesUntrustedEntriesAndNeverOverwritesThem) {
  const std::string good = "good-bytes";
  // Each plant starts from a fresh fixture and leaves one faulty entry at file_. Apart from the
  // garbage text, the entries are right in all but one respect, so a refusal points to the check
  // under test.
  struct Case {
    const char* name;
    std::function<void(FileStoreTest&)> plant;
    bool removable;
  } cases[] = {
      {"file is a link to a valid credential",
       [](FileStoreTest& t) {
         ASSERT_FALSE(t.store_->Write(bg(), kTarget, "elsewhere"));
         const std::string aside = t.dir_.File("aside");
         // The credential itself stays valid and private under its new name; the link in its place
         // is the one thing wrong.
         ASSERT_EQ(::rename(t.file_.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::symlink(aside.c_str(), t.file_.c_str()), 0);
       },
       true},
      {"file belongs to another user",
       [](FileStoreTest& t) {
         ASSERT_FALSE(t.store_->Write(bg(), kTarget, "theirs"));
         ASSERT_FALSE(testos::SetOwner(t.file_, kNobody, kNobody));
       },
       true},
      {"file readable by the group",
       [](FileStoreTest& t) {
         ASSERT_FALSE(t.store_->Write(bg(), kTarget, "loose"));
         ASSERT_EQ(::chmod(t.file_.c_str(), 0640), 0);
       },
       true},
      {"file readable by everyone",
       [](FileStoreTest& t) {
         ASSERT_FALSE(t.store_->Write(bg(), kTarget, "loose"));
         ASSERT_EQ(::chmod(t.file_.c_str(), 0604), 0);
       },
       true},
      {"file is a FIFO",
       [](FileStoreTest& t) {
         // Nothing has been written yet in this case, so the folder must be made here, with the
         // mode the store expects. Owner and mode of the FIFO are right and its type alone is
         // wrong; a plain blocking open would wait for a writer.
         ASSERT_TRUE(base::MakeFolders(t.folder_, 0700).has_value());
         ASSERT_FALSE(testos::MakeFifo(t.file_, 0600));
       },
       true},
      {"malformed content",
       [](FileStoreTest& t) {
         ASSERT_TRUE(base::MakeFolders(t.folder_, 0700).has_value());
         ASSERT_FALSE(base::AtomicWrite(t.file_, "not json at all", 0600));
       },
       true},
      {"content of a format version not known",
       [](FileStoreTest& t) {
         ASSERT_TRUE(base::MakeFolders(t.folder_, 0700).has_value());
         ASSERT_FALSE(base::AtomicWrite(
             t.file_,
             R"({"version":2,"target":"com.quilovpn.vpn.desktop/account-v1","bytes":"eA=="})",
             0600));
       },
       true},
      {"content naming another target",
       [](FileStoreTest& t) {
         ASSERT_TRUE(base::MakeFolders(t.folder_, 0700).has_value());
         // Stands for a credential file copied under another target's name: it parses and has the
         // known version, but DecodeFile compares the target inside with the one asked for.
         ASSERT_FALSE(
             base::AtomicWrite(t.file_, R"({"version":1,"target":"other","bytes":"eA=="})", 0600));
       },
       true},
      {"content with bytes not in base64",
       [](FileStoreTest& t) {
         ASSERT_TRUE(base::MakeFolders(t.folder_, 0700).has_value());
         ASSERT_FALSE(base::AtomicWrite(
             t.file_,
             R"({"version":1,"target":"com.quilovpn.vpn.desktop/account-v1","bytes":"e A"})",
             0600));
       },
       true},
      {"folder open to others",
       [](FileStoreTest& t) {
         ASSERT_FALSE(t.store_->Write(bg(), kTarget, "in an open folder"));
         // The file keeps its owner and its 0600 mode, so the refusal has to come from a check of
         // the folder.
         ASSERT_EQ(::chmod(t.folder_.c_str(), 0755), 0);
       },
       false},
      {"folder belongs to another user",
       [](FileStoreTest& t) {
         ASSERT_FALSE(t.store_->Write(bg(), kTarget, "in their folder"));
         ASSERT_FALSE(testos::SetOwner(t.folder_, kNobody, kNobody));
       },
       false},
      {"folder is a link",
       [](FileStoreTest& t) {
         ASSERT_FALSE(t.store_->Write(bg(), kTarget, "behind a link"));
         const std::string aside = t.dir_.File("aside-folder");
         ASSERT_EQ(::rename(t.folder_.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::symlink(aside.c_str(), t.folder_.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tempdir::TempDir fresh;
    dir_ = std::move(fresh);
    // Replacing dir_ leaves folder_, file_ and store_ pointing at the previous case's folder;
    // SetUp derives them again.
    SetUp();
    c.plant(*this);
    // A failed ASSERT inside plant returns from the lambda alone, so the loop has to stop itself
    // before it tests an entry that was never planted.
    if (HasFatalFailure()) return;
    const std::string before = contentOf(file_);
    // Content alone might miss a replaced entry. For the link case on Linux this is the link's own
    // 0777, and a regular file put in its place would show 0600.
    const uint32_t mode_before = modeOf(file_);

    auto read = store_->Read(bg(), kTarget);
    ASSERT_FALSE(read.has_value()) << "read " << *read;
    EXPECT_TRUE(base::Is(read.error(), ErrRefused)) << read.error().Text();

    base::Error write = store_->Write(bg(), kTarget, good);
    EXPECT_TRUE(base::Is(write, ErrRefused)) << write.Text();
    EXPECT_EQ(contentOf(file_), before) << "the entry was written over";
    EXPECT_EQ(modeOf(file_), mode_before);

    base::Error removed = store_->Remove(bg(), kTarget);
    if (c.removable) {
      EXPECT_FALSE(removed) << removed.Text();
      // After the removal the target must be usable again, with nothing left behind that would
      // block a new write.
      EXPECT_FALSE(store_->Write(bg(), kTarget, good));
      EXPECT_EQ(store_->Read(bg(), kTarget).value_or(""), good);
    } else {
      // With the folder at fault, Remove refuses as well and does not delete through it.
      EXPECT_TRUE(base::Is(removed, ErrRefused)) << removed.Text();
    }
  }
}

// With no session bus, the Secret Service is unavailable and the automatic store keeps the
// credential in the files.
TEST_F(FileStoreTest, AutomaticStoreFallsBackToFilesWithoutABus) {
  // Nothing listens at this path, so connecting fails whatever bus the machine running the test
  // has. It must be set before the first connection, and it stays set for the rest of the process.
  const std::string nobus = "unix:path=" + dir_.File("no-bus-here");
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", nobus.c_str(), 1), 0);

  auto service = internal::ConnectSecretService(bg());
  ASSERT_FALSE(service.has_value());
  EXPECT_TRUE(base::Is(service.error(), ErrUnavailable)) << service.error().Text();
  // Creating the store reports no error; the missing bus shows up in the result of the first call.
  EXPECT_TRUE(base::Is(NewSecretServiceStore()->Read(bg(), kTarget).error(), ErrUnavailable));

  auto store = internal::NewAutoStore(folder_);
  ASSERT_FALSE(store->Write(bg(), kTarget, "kept in a file"));
  // A separate file store on the same folder finds the entry, which proves where the automatic
  // store put it.
  EXPECT_EQ(NewFileStore(folder_)->Read(bg(), kTarget).value_or(""), "kept in a file");
  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "kept in a file");
  EXPECT_FALSE(store->Remove(bg(), kTarget));
  // With no service, the automatic store passes on the answer of its files, so a second removal
  // reports that nothing was there.
  EXPECT_TRUE(base::Is(store->Remove(bg(), kTarget), ErrNotFound));
}

}  // namespace
}  // namespace quilo::credstore
