/*
 * Runs the path checks, atomic writes, capped reads, link-free opens, folder creation and owner
 * checks against real entries in a sandbox folder, and tests the descriptor owner on a pipe. The
 * file tests build files, folders, links and pipes by sandbox-relative name, call the function
 * under test, then compare the kind of error, the contents, the mode bits or the whole folder
 * listing. Some tests change the umask or swap entries while a descriptor is held, so the order of
 * steps inside a test matters.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "testing/tempdir/tempdir.h"

namespace quilo::base {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder and helpers that take names relative to it. The helpers
// use plain system and library calls rather than the functions under test, so a mistake in those
// cannot hide itself in the setup or the checks.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("quilo-files-");
    root_ = temp_->path();  // link-free, as the functions under test require
  }
  void TearDown() override { temp_.reset(); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // The chmod gives the file exactly this mode; the mode it gets on creation depends on the umask,
  // which some tests change.
  void Write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(Path(rel), std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(Path(rel).c_str(), mode), 0);
  }
  // A file that cannot be opened reads as an empty string here, not as a failure.
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // mkdir applies the umask, so the chmod afterwards is what makes modes such as 0775 exact.
  void Mkdir(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(Path(rel).c_str(), mode), 0) << rel;
    ASSERT_EQ(::chmod(Path(rel).c_str(), mode), 0);
  }
  // The target is stored as given and need not exist, which allows dangling links; a relative one
  // is resolved from the folder that holds the link.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
  }
  void Fifo(const std::string& rel) { ASSERT_EQ(::mkfifo(Path(rel).c_str(), 0600), 0); }
  // The names in a folder of the sandbox.
  std::set<std::string> List(const std::string& rel = "") const {
    std::set<std::string> names;
    // Hidden names are listed too, so a forgotten temporary file, whose generated name starts with
    // a dot, makes an exact comparison fail. Links appear under their own names, and subfolders
    // are not entered.
    for (const auto& e : fs::directory_iterator(rel.empty() ? root_ : Path(rel))) {
      names.insert(e.path().filename());
    }
    return names;
  }
  // lstat reports on a link itself rather than its target. The mask drops the file type but keeps
  // the set-id and sticky bits beside the permissions.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Optional because the folder is made in SetUp, not when the fixture object is constructed.
  std::optional<tempdir::TempDir> temp_;
  std::string root_;
};

// Sets the umask for one test.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is kept for the destructor. The mask belongs to the
  // whole process, so it has to be put back even when an ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PathSyntax, AbsoluteAndClean) {
  struct Case {
    std::string path;
    bool ok;
  };
  // "..d" and ".e" pass because an element is refused only when the whole of it is "." or "..".
  // The NUL case needs its length of 4 spelled out, or the string would end at "/a" and be
  // accepted.
  const Case cases[] = {
      {"/", true},
      {"/a", true},
      {"/a/b.c/..d/.e", true},
      {"", false},
      {"a/b", false},
      {"./a", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/a/..", false},
      {"/.", false},
      {"/a//b", false},
      {"//a", false},
      {"/a/", false},
      {std::string("/a\0b", 4), false},
  };
  for (const Case& c : cases) {
    Error err = CheckPathSyntax(c.path);
    EXPECT_EQ(err.ok(), c.ok) << '"' << c.path << '"';
    if (!c.ok) {
      EXPECT_TRUE(Is(err, ErrUnsafePath)) << c.path;
    }
  }
  for (const char* rel : {"a", "a/b", "a.b/c"}) EXPECT_TRUE(CheckRelativePathSyntax(rel).ok());
  // The relative check shares the element rules but reverses the one for the first character: a
  // leading "/" is refused here and required above.
  for (const char* rel : {"", "/a", "a/", "a//b", "..", "a/../b", "./a", "a/."}) {
    EXPECT_TRUE(Is(CheckRelativePathSyntax(rel), ErrUnsafePath)) << rel;
  }
}

TEST(PathSyntax, ParentAndBaseName) {
  // The root is its own parent and has an empty base name, so a loop that climbs by ParentPath
  // must stop at "/" itself.
  EXPECT_EQ(ParentPath("/a/b"), "/a");
  EXPECT_EQ(ParentPath("/a"), "/");
  EXPECT_EQ(ParentPath("/"), "/");
  EXPECT_EQ(BaseName("/a/b"), "b");
  EXPECT_EQ(BaseName("/a"), "a");
  EXPECT_EQ(BaseName("/"), "");
}

// A joined path is clean whenever its parts are: one "/" between them, the root included.
TEST(PathSyntax, JoinPath) {
  // The last case joins a name of two elements: JoinPath does not inspect its parts.
  const struct {
    std::string_view folder, name, joined;
  } cases[] = {
      {"/a", "b", "/a/b"},
      {"/a/b", "c.json", "/a/b/c.json"},
      {"/", "b", "/b"},
      {"/a", "b/c", "/a/b/c"},
  };
  for (const auto& c : cases) {
    const std::string joined = JoinPath(c.folder, c.name);
    EXPECT_EQ(joined, c.joined) << c.folder << " + " << c.name;
    EXPECT_TRUE(CheckPathSyntax(joined).ok()) << joined;
  }
}

TEST_F(FilesTest, CheckPathRefusesLinksAndIrregularEntries) {
  Mkdir("real");
  Write("real/file", "x");
  Link(Path("real"), "mid");
  Link(Path("real/file"), "end");
  // A link whose target is missing must not pass for a missing entry, which CheckPath would
  // accept.
  Link(Path("nowhere"), "dangling");
  Fifo("pipe");

  struct Case {
    std::string path;
    bool ok;
  };
  // For "real/missing/deeper" CheckPath fails twice with ENOENT, climbs to "real" and accepts that
  // folder. "mid/missing" never gets that far: the kernel stops at the link with ELOOP before it
  // looks for the missing name. "real/./file" is already refused by the syntax check.
  const Case cases[] = {
      {"/", true},
      {root_, true},
      {Path("real/file"), true},
      {Path("real/missing/deeper"), true},  // missing components may be created later
      {Path("mid/file"), false},
      {Path("mid/missing"), false},
      {Path("end"), false},
      {Path("dangling"), false},
      {Path("dangling/below"), false},
      {Path("pipe"), false},
      {Path("real/./file"), false},
  };
  for (const Case& c : cases) {
    Error err = CheckPath(c.path);
    EXPECT_EQ(err.ok(), c.ok) << c.path << ": " << err.Text();
    if (!c.ok) {
      EXPECT_TRUE(Is(err, ErrUnsafePath)) << c.path;
    }
  }
  // Passing through a file is the system's error, not "unsafe".
  Error through_file = CheckPath(Path("real/file/x"));
  EXPECT_FALSE(Is(through_file, ErrUnsafePath));
  // Only ENOENT moves the check up to the parent, so ENOTDIR comes back at once with its number
  // intact.
  EXPECT_EQ(ErrnoOf(through_file), ENOTDIR);
}

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithExactMode) {
  // This mask alone would cut 0644 down to 0600, so the mode check below passes only if the mode
  // is set after creation.
  ScopedUmask mask(077);
  const std::string target = Path("record.json");
  ASSERT_TRUE(AtomicWrite(target, "first", 0644).ok());
  EXPECT_EQ(Read("record.json"), "first");
  EXPECT_EQ(ModeOf(target), 0644u);  // not narrowed by the umask

  // Replacing makes a new file: a second name for the old one keeps the old bytes.
  ASSERT_EQ(::link(target.c_str(), Path("old").c_str()), 0);
  // The rename points the target name at a new inode; writing into the old file instead would
  // change the bytes seen through "old" as well.
  ASSERT_TRUE(AtomicWrite(target, "second, longer", 0600).ok());
  EXPECT_EQ(Read("record.json"), "second, longer");
  EXPECT_EQ(Read("old"), "first");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(List(), (std::set<std::string>{"record.json", "old"}));

  // With no bytes the write loop does not run, yet an empty file must still replace the old one.
  ASSERT_TRUE(AtomicWrite(target, "").ok());
  EXPECT_EQ(Read("record.json"), "");
}

TEST_F(FilesTest, AtomicWriteRefusesUnsafeTargetsAndLeavesNothingBehind) {
  Mkdir("folder");
  Mkdir("real");
  Write("real/kept", "kept");
  Link(Path("real"), "linked");
  Link(Path("real/kept"), "file_link");
  Write("plain", "plain");

  struct Case {
    const char* name;
    std::string path;
    const Error* want;  // nullptr: an OsError
    int code;
  };
  // The clean paths fail at different stages: "linked/kept" and "plain/file" when the parent is
  // opened, "folder" and "file_link" when the target is examined. The root has no name to replace,
  // so it is refused before any open.
  const Case cases[] = {
      {"target is a folder", Path("folder"), &ErrNotRegularFile, 0},
      {"target is a link", Path("file_link"), &ErrUnsafePath, 0},
      {"link in the parent", Path("linked/kept"), &ErrUnsafePath, 0},
      {"not clean", Path("real/../plain"), &ErrUnsafePath, 0},
      {"relative", "plain", &ErrUnsafePath, 0},
      {"the root", "/", &ErrNotRegularFile, 0},
      {"parent missing", Path("missing/file"), nullptr, ENOENT},
      {"parent is a file", Path("plain/file"), nullptr, ENOTDIR},
  };
  for (const Case& c : cases) {
    Error err = AtomicWrite(c.path, "new");
    ASSERT_FALSE(err.ok()) << c.name;
    if (c.want) {
      EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(ErrnoOf(err), c.code) << c.name << ": " << err.Text();
    }
  }
  // The exact listings show both that no temporary file remains and that no refused entry was
  // replaced or removed.
  EXPECT_EQ(List(), (std::set<std::string>{"folder", "real", "linked", "file_link", "plain"}));
  EXPECT_TRUE(List("folder").empty());
  EXPECT_EQ(List("real"), (std::set<std::string>{"kept"}));
  EXPECT_EQ(Read("real/kept"), "kept");
  EXPECT_EQ(Read("plain"), "plain");
}

TEST_F(FilesTest, AtomicWriteRemovesTheTemporaryWhenWritingFails) {
  Write("record", "old");
  const std::string target = Path("record");
  // In a child, a file size limit makes the write fail half way (EFBIG instead of SIGXFSZ).
  pid_t pid = ::fork();
  // The limit and the ignored signal apply to a whole process, and an unprivileged process cannot
  // raise a lowered hard limit again. In the child they end with it.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The first write is cut short at 4096 bytes, and the attempt to continue it fails with EFBIG.
    // This covers both the loop over short writes and the removal of the partly written temporary
    // file.
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child leaves through _exit with its verdict as the status: returning would carry on into
    // the fixture's teardown and the test runner inside a second process.
    Error err = AtomicWrite(target, std::string(100000, 'x'));
    ::_exit(ErrnoOf(err) == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child exited by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
  EXPECT_EQ(Read("record"), "old");
  EXPECT_EQ(List(), (std::set<std::string>{"record"}));
}

TEST_F(FilesTest, AtomicWriteViaNeverWritesThroughItsTemporaryName) {
  Write("record", "old");
  Write("elsewhere", "elsewhere");
  const std::string target = Path("record");

  // A leftover of an interrupted write is replaced by a fresh file and renamed into place.
  Write("record.tmp", "half a rec");
  // The leftover has mode 0644 and other bytes; it is unlinked and made anew, so neither its
  // length nor its contents can show through in the result.
  ASSERT_TRUE(AtomicWriteVia(target, "record.tmp", "new", 0644).ok());
  EXPECT_EQ(Read("record"), "new");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(List(), (std::set<std::string>{"record", "elsewhere"}));

  // A link or a folder at the temporary name: nothing is written anywhere.
  Link(Path("elsewhere"), "record.tmp");
  EXPECT_TRUE(Is(AtomicWriteVia(target, "record.tmp", "newer"), ErrUnsafePath));
  // Opening the link for writing would have changed this file, so its old bytes show that the link
  // was not followed.
  EXPECT_EQ(Read("elsewhere"), "elsewhere");
  EXPECT_EQ(Read("record"), "new");
  // The name has to be free again before a folder can take it.
  ASSERT_EQ(::unlink(Path("record.tmp").c_str()), 0);
  Mkdir("record.tmp");
  EXPECT_TRUE(Is(AtomicWriteVia(target, "record.tmp", "newer"), ErrNotRegularFile));
  EXPECT_EQ(Read("record"), "new");

  // "a/b" is a clean relative path but not a single element. "record" is the target's own name,
  // and removing a leftover there would delete the very record to be replaced.
  for (std::string_view bad : {"", "a/b", "..", "record"}) {
    EXPECT_TRUE(Is(AtomicWriteVia(target, bad, "newer"), ErrUnsafePath)) << bad;
  }
}

TEST_F(FilesTest, ReadFileCappedAtTheLimit) {
  // With 64 KiB chunks this takes three full reads (196608 bytes) and a fourth of 3392. One byte
  // beyond the cap is then asked for: at the exact size it reads as end of file, while for "over"
  // it arrives and turns the result into ErrFileTooLarge.
  const size_t big = 200000;  // more than one read chunk
  Write("exact", std::string(big, 'a'));
  Write("over", std::string(big + 1, 'b'));
  Write("empty", "");

  auto exact = ReadFileCapped(Path("exact"), big);
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  EXPECT_EQ(*exact, std::string(big, 'a'));
  auto over = ReadFileCapped(Path("over"), big);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrFileTooLarge));
  EXPECT_EQ(ReadFileCapped(Path("over"), big + 1).value_or(""), std::string(big + 1, 'b'));

  // A cap of 0 still accepts an empty file. The fallback "x" differs from the expected text, so an
  // error cannot pass for an empty result.
  EXPECT_EQ(ReadFileCapped(Path("empty"), 0).value_or("x"), "");
  EXPECT_TRUE(Is(ReadFileCapped(Path("exact"), 0).error(), ErrFileTooLarge));
}

TEST_F(FilesTest, ReadFileCappedRefusesIrregularFilesAndLinks) {
  Mkdir("folder");
  Write("folder/file", "data");
  Fifo("pipe");  // no writer: an open that waited would hang the test
  Link(Path("folder/file"), "link");
  Link(Path("folder"), "folder_link");

  struct Case {
    const char* name;
    std::string path;
    const Error* want;
    int code;
  };
  // A folder can be opened for reading, so it is the type check after the open that refuses it, as
  // for the pipe. The links fail in the open itself, and a missing file keeps its system error so
  // callers can tell it apart.
  const Case cases[] = {
      {"pipe", Path("pipe"), &ErrNotRegularFile, 0},
      {"folder", Path("folder"), &ErrNotRegularFile, 0},
      {"link at the end", Path("link"), &ErrUnsafePath, 0},
      {"link in the middle", Path("folder_link/file"), &ErrUnsafePath, 0},
      {"not clean", Path("folder//file"), &ErrUnsafePath, 0},
      {"missing", Path("missing"), nullptr, ENOENT},
  };
  for (const Case& c : cases) {
    auto bytes = ReadFileCapped(c.path, 100);
    ASSERT_FALSE(bytes.has_value()) << c.name;
    if (c.want) {
      EXPECT_TRUE(Is(bytes.error(), *c.want)) << c.name << ": " << bytes.error().Text();
    } else {
      EXPECT_EQ(ErrnoOf(bytes.error()), c.code) << c.name;
      EXPECT_TRUE(IsNotExist(bytes.error()));
    }
  }
  EXPECT_EQ(ReadFileCapped(Path("folder/file"), 100).value_or(""), "data");
}

TEST_F(FilesTest, OpenBeneathStaysInsideTheRootWithoutLinks) {
  Mkdir("root");
  Mkdir("root/sub");
  Write("root/sub/file", "inside");
  Write("outside", "outside");
  Link(Path("outside"), "root/escape");
  // This link stays inside the root, so refusing it shows that links are rejected as such, not
  // merely when they lead outside.
  Link("sub", "root/relative_link");
  Fifo("root/pipe");

  auto root = OpenFolder(Path("root"));
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  auto sub = OpenFolderBeneath(*root, "sub");
  ASSERT_TRUE(sub.has_value());
  // A folder opened beneath the root can serve as the root of a further open.
  auto file = OpenFileBeneath(*sub, "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(ReadFdCapped(file->get(), 100).value_or(""), "inside");
  EXPECT_TRUE(OpenFileBeneath(*root, "sub/file").has_value());

  // The first two pass the syntax check and are refused by the kernel's link rule; the last three
  // never reach a system call.
  for (const char* rel : {"escape", "relative_link/file", "../outside", "/etc/passwd", ""}) {
    auto opened = OpenFileBeneath(*root, rel);
    ASSERT_FALSE(opened.has_value()) << rel;
    EXPECT_TRUE(Is(opened.error(), ErrUnsafePath)) << rel << ": " << opened.error().Text();
  }
  for (const char* rel : {"sub", "pipe"}) {
    auto opened = OpenFileBeneath(*root, rel);
    ASSERT_FALSE(opened.has_value()) << rel;
    EXPECT_TRUE(Is(opened.error(), ErrNotRegularFile)) << rel;
  }
  EXPECT_TRUE(Is(OpenFolderBeneath(*root, "relative_link").error(), ErrUnsafePath));
  // A plain file where a folder is wanted is the system's error, not an unsafe path.
  EXPECT_EQ(ErrnoOf(OpenFolderBeneath(*root, "sub/file").error()), ENOTDIR);
  EXPECT_TRUE(Is(OpenFolder(Path("root/relative_link")).error(), ErrUnsafePath));
}

TEST_F(FilesTest, MakeFoldersCreatesMissingFoldersWithExactMode) {
  // mkdirat under this mask would leave new folders at 0700; 0755 below requires the chmod that
  // follows each creation.
  ScopedUmask mask(077);
  Mkdir("have", 0751);
  auto made = MakeFolders(Path("have/a/b"), 0755);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(ModeOf(Path("have/a")), 0755u);
  EXPECT_EQ(ModeOf(Path("have/a/b")), 0755u);
  EXPECT_EQ(ModeOf(Path("have")), 0751u);  // existing folders are left alone
  // Here mkdirat reports EEXIST for each element, which counts as success as long as the entry
  // opens as a folder.
  EXPECT_TRUE(MakeFolders(Path("have/a/b")).has_value());

  Mkdir("real");
  Link(Path("real"), "link");
  Write("file", "");
  // The name "link" exists, so nothing is made for it; opening it is then refused before "x" could
  // be created behind it.
  EXPECT_TRUE(Is(MakeFolders(Path("link/x")).error(), ErrUnsafePath));
  EXPECT_TRUE(List("real").empty());
  EXPECT_EQ(ErrnoOf(MakeFolders(Path("file/x")).error()), ENOTDIR);
}

TEST_F(FilesTest, EnsurePrivateFolderChecksOwnerAndMode) {
  ScopedUmask mask(022);
  // The missing parent "cache" is created on the way, with the same mode.
  auto made = EnsurePrivateFolder(Path("cache/quilo"));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(ModeOf(Path("cache/quilo")), 0700u);
  EXPECT_TRUE(EnsurePrivateFolder(Path("cache/quilo")).has_value());

  // 0755 carries the bits 055 beyond 0700 and is refused, whereas 0500 has none beyond it. An
  // existing folder is judged as it stands, never tightened.
  Mkdir("open", 0755);
  Mkdir("narrow", 0500);  // fewer permissions than asked are fine
  Mkdir("real", 0700);
  Link(Path("real"), "link");
  EXPECT_TRUE(Is(EnsurePrivateFolder(Path("open")).error(), ErrUnsafeFolder));
  EXPECT_TRUE(EnsurePrivateFolder(Path("narrow")).has_value());
  EXPECT_TRUE(Is(EnsurePrivateFolder(Path("link")).error(), ErrUnsafePath));
  // An owner one above the effective user cannot match a folder this process made, so the owner
  // check can be tested without changing any owner.
  EXPECT_TRUE(
      Is(EnsurePrivateFolder(Path("real"), 0700, ::geteuid() + 1).error(), ErrUnsafeFolder));
}

TEST_F(FilesTest, CheckOwnerAndModeOfOpenEntries) {
  Mkdir("folder", 0755);
  Write("file", "x", 0644);
  auto folder = OpenFolder(Path("folder"));
  auto file = OpenFileBeneath(*OpenFolder(root_), "file");
  ASSERT_TRUE(folder.has_value() && file.has_value());
  EXPECT_TRUE(CheckOwnerAndMode(*folder, 022).ok());
  EXPECT_TRUE(CheckOwnerAndMode(*file, 022).ok());
  // The same entries pass with 022 and fail with 077: 0755 leaves 055 under the wider mask, and
  // 0644 leaves 044. The error kind follows the type of the entry, not the rule that failed.
  EXPECT_TRUE(Is(CheckOwnerAndMode(*folder, 077), ErrUnsafeFolder));
  EXPECT_TRUE(Is(CheckOwnerAndMode(*file, 077), ErrUnsafeFile));
  EXPECT_TRUE(Is(CheckOwnerAndMode(*folder, 022, ::geteuid() + 1), ErrUnsafeFolder));
  EXPECT_TRUE(Is(CheckOwnerAndMode(*file, 022, ::geteuid() + 1), ErrUnsafeFile));
  // The check is of the open entry: a mode changed after the open is seen.
  ASSERT_EQ(::chmod(Path("file").c_str(), 0664), 0);
  // 0664 now has the group write bit, 020, and fstat reads it through the descriptor opened
  // earlier.
  EXPECT_TRUE(Is(CheckOwnerAndMode(*file, 022), ErrUnsafeFile));
}

TEST_F(FilesTest, OpenRootOwnedFileChecksTheFileAndEveryFolder) {
  // Giving entries to another user needs root, and without it the sandbox itself would not belong
  // to root, so even the accepted cases would fail.
  if (::geteuid() != 0) GTEST_SKIP() << "the owner cases need root";
  constexpr uid_t kNobody = 65534;
  // root_/above/top/sub/prog: top is the trusted top, above lies outside it.
  Mkdir("above", 0755);
  Mkdir("above/top", 0755);
  Mkdir("above/top/sub", 0755);
  Write("above/top/sub/prog", "program", 0755);
  const std::string top = Path("above/top");
  const std::string prog = Path("above/top/sub/prog");
  // Walks the path afresh on each call, so each change to an entry is seen by the next one.
  auto open = [&] { return OpenRootOwnedFile(prog, top); };
  ASSERT_TRUE(open().has_value()) << open().error().Text();

  struct Case {
    const char* what;
    std::string entry;
    uid_t owner;
    mode_t mode;
    Error want;  // empty: accepted
  };
  // Each row changes one entry and leaves the rest valid. The same sticky mode 01777 is refused on
  // the top and below it but accepted above it, which pins down where the strict rule starts.
  const Case cases[] = {
      {"file of another user", "above/top/sub/prog", kNobody, 0755, ErrUnsafeFile},
      {"group-writable file", "above/top/sub/prog", 0, 0775, ErrUnsafeFile},
      {"file writable by others", "above/top/sub/prog", 0, 0757, ErrUnsafeFile},
      {"folder of another user", "above/top/sub", kNobody, 0755, ErrUnsafeFolder},
      {"group-writable folder", "above/top/sub", 0, 0775, ErrUnsafeFolder},
      {"the top of another user", "above/top", kNobody, 0755, ErrUnsafeFolder},
      {"a sticky open top", "above/top", 0, 01777, ErrUnsafeFolder},
      {"a sticky open folder below the top", "above/top/sub", 0, 01777, ErrUnsafeFolder},
      {"a folder above the top of another user", "above", kNobody, 0755, ErrUnsafeFolder},
      {"an open folder above the top", "above", 0, 0777, ErrUnsafeFolder},
      {"a sticky open folder above the top", "above", 0, 01777, Error()},
      {"read-only for everyone", "above/top/sub/prog", 0, 0500, Error()},
  };
  // Owner and mode are restored at the end of each round; otherwise one row's change would decide
  // the outcome of the next.
  for (const Case& c : cases) {
    const std::string path = Path(c.entry);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto got = open();
    // An Error converts to true when it holds a failure, so an empty want means the file must
    // open.
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    } else {
      EXPECT_TRUE(!got && Is(got.error(), c.want)) << c.what;
    }
    ASSERT_EQ(::chown(path.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), before.st_mode & 07777), 0);
  }
  // With "/" as the top every folder is held to the strict rule, the sticky ones above included.
  ASSERT_EQ(::chmod(Path("above").c_str(), 01777), 0);
  // "above" was acceptable in this mode while the top lay below it; moving the top to "/" is what
  // turns it into a refusal.
  EXPECT_TRUE(Is(OpenRootOwnedFile(prog, "/").error(), ErrUnsafeFolder));
  ASSERT_EQ(::chmod(Path("above").c_str(), 0755), 0);

  // A link anywhere on the path is refused, not followed.
  Mkdir("above/top/real", 0755);
  Write("above/top/real/prog", "another program", 0755);
  Link(Path("above/top/real"), "above/top/linked");
  Link(Path("above/top/real/prog"), "above/top/real/prog-link");
  EXPECT_TRUE(Is(OpenRootOwnedFile(Path("above/top/linked/prog"), top).error(), ErrUnsafePath));
  EXPECT_TRUE(
      Is(OpenRootOwnedFile(Path("above/top/real/prog-link"), top).error(), ErrUnsafePath));
  // The top must hold the path; a folder or a missing file is refused.
  EXPECT_TRUE(Is(OpenRootOwnedFile(prog, Path("above/to")).error(), ErrUnsafePath));
  // The top has to be a folder above the file, so the file itself does not qualify.
  EXPECT_TRUE(Is(OpenRootOwnedFile(prog, prog).error(), ErrUnsafePath));
  EXPECT_TRUE(Is(OpenRootOwnedFile(Path("above/top/sub"), top).error(), ErrNotRegularFile));
  EXPECT_TRUE(IsNotExist(OpenRootOwnedFile(Path("above/top/sub/none"), top).error()));

  // What comes back is the file that was checked, whatever the path names afterwards.
  auto held = open();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(::rename(Path("above/top/sub").c_str(), Path("above/top/old").c_str()), 0);
  Link(Path("above/top/real"), "above/top/sub");
  // The path now leads to a file reading "another program". Getting "program" shows that the
  // descriptor still refers to the file checked before the swap.
  EXPECT_EQ(*ReadFdCapped(held->get(), 100), "program");
  EXPECT_TRUE(Is(open().error(), ErrUnsafePath));
}

TEST_F(FilesTest, AtomicWriteAtLandsInTheOpenedFolder) {
  ScopedUmask mask(077);
  Mkdir("checked", 0700);
  auto folder = OpenFolder(Path("checked"));
  ASSERT_TRUE(folder.has_value());
  // The path is changed after the check: the old name now leads elsewhere.
  ASSERT_EQ(::rename(Path("checked").c_str(), Path("moved").c_str()), 0);
  Mkdir("elsewhere", 0755);
  Link(Path("elsewhere"), "checked");
  ASSERT_TRUE(AtomicWriteAt(*folder, "record", "bytes", 0640).ok());
  EXPECT_EQ(Read("moved/record"), "bytes");
  EXPECT_EQ(ModeOf(Path("moved/record")), 0640u);
  EXPECT_EQ(List("moved"), (std::set<std::string>{"record"}));
  EXPECT_TRUE(List("elsewhere").empty());

  // The link's target does not exist, so a write that followed it would create "x" in "elsewhere";
  // the empty listing at the end rules that out.
  Link(Path("elsewhere/x"), "moved/link");
  for (const char* bad : {"a/b", "..", ".", "", "/abs", "link"}) {
    EXPECT_TRUE(Is(AtomicWriteAt(*folder, bad, "new"), ErrUnsafePath)) << bad;
  }
  EXPECT_TRUE(List("elsewhere").empty());
}

TEST(UniqueFd, OwnsAndClosesOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]);
  UniqueFd b(fds[1]);
  // The move must leave the source without a descriptor, or both objects would close the same
  // number.
  UniqueFd moved = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(moved.get(), fds[0]);
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_TRUE(moved.Close().ok());  // nothing left to close
  // fcntl fails on a number that is not open, which shows that the descriptor was really closed.
  // This holds as long as nothing in the process opens another one in between.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);

  b.reset();
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  UniqueFd stale(fds[1]);  // already closed: the close error is reported
  // Close gives up the number before it closes it, so after this error the destructor does not try
  // a second time.
  EXPECT_EQ(ErrnoOf(stale.Close()), EBADF);
}

}  // namespace
}  // namespace quilo::base
