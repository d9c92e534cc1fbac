/*
 * Tests user hives and the autostart entries tied to their Run key, from the text functions up to
 * whole calls on a temporary home folder. The first tests check how a command line is split,
 * quoted for Exec, and given a file name and an entry. The fixture tests then change a hive and
 * compare it with the files in the autostart folder, also after a crash, a failed entry or a link
 * in the path. Tests that hand files to another user or use root's home folder are skipped unless
 * run as root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "platform/paths/user.h"
#include "platform/registry/autostart.h"
#include "platform/registry/registry.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The user for whom root writes in the ownership test; it must differ from root, or nothing would
// be handed over.
constexpr uint32_t kNobody = 65534;
// The quotes are part of the value: the path has a space, and without them the program name would
// end at "/opt/Quilo".
constexpr std::string_view kLauncher = "\"/opt/Quilo VPN/Quilo.exe\"";

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison and not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole content, and the temporary stream closes the file at the end of the
// statement. A failed open goes unreported, so the folder must exist already.
void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, or none when it is missing.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  // With an error code the iterator of a missing folder is simply at its end; without one it would
  // throw.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  return names;
}

// Looks at the name itself and does not follow a link, so a link put in place of a file would show
// its own mode and owner. If lstat fails, the test is marked failed and a zeroed struct is
// returned.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(AutostartTest, SplitsCommandLinesAsTheSystemDoes) {
  using Args = std::vector<std::string>;
  // Backslashes count only before a quote. Two and a quote give one backslash and open a group;
  // three and a quote give one backslash and a literal quote; in "back\slash" the backslash stays
  // as it is. Inside a group, a doubled quote gives one literal quote. Quotes may also open in the
  // middle of an argument, so a"b c"d is the single argument "ab cd".
  const struct {
    std::string_view line;
    Args args;
  } cases[] = {
      {"\"/opt/Quilo VPN/Quilo.exe\"", {"/opt/Quilo VPN/Quilo.exe"}},
      {"/usr/bin/app", {"/usr/bin/app"}},
      {"  /usr/bin/app   a\tb  ", {"/usr/bin/app", "a", "b"}},
      // The program name knows no escapes: a backslash before its closing quote stays.
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      {"app \"two words\" plain", {"app", "two words", "plain"}},
      {"app a\"b c\"d", {"app", "ab cd"}},
      {"app \\\"lit\\\"", {"app", "\"lit\""}},
      {"app \\\\\"grouped here\"", {"app", "\\grouped here"}},
      {"app \\\\\\\"x", {"app", "\\\"x"}},
      {"app back\\slash", {"app", "back\\slash"}},
      {"app \"say \"\"hi\"\"\"", {"app", "say \"hi\""}},
      {"app \"\"", {"app", ""}},
      {"app \"open to the end", {"app", "open to the end"}},
      {"app $HOME %u `id`", {"app", "$HOME", "%u", "`id`"}},
      {"app \"tab\there\"", {"app", "tab\there"}},
  };
  for (const auto& c : cases) {
    auto args = SplitCommandLine(c.line);
    ASSERT_TRUE(args.has_value()) << c.line;
    EXPECT_EQ(*args, c.args) << c.line;
  }
  // In turn: no program name, a program name whose quote is not closed, text directly after its
  // closing quote, control characters, a byte that is not UTF-8, and a NUL. A tab separates
  // arguments, so in "app\tb\r" it is the carriage return that is refused.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "   ", "\"\"", "\"/opt/x", "\"/opt/x\"y", "app\nX-Injected=1", "app\tb\r",
           "app \x7f", "app \xff", std::string_view("app\0b", 5)}) {
    EXPECT_EQ(SplitCommandLine(bad).error(), ErrInvalid) << bad;
  }
  // The first line is exactly kMaxCommandLine bytes long and still accepted; one byte more is
  // refused.
  EXPECT_TRUE(SplitCommandLine("a" + std::string(kMaxCommandLine - 1, 'x')).has_value());
  EXPECT_EQ(SplitCommandLine(std::string(kMaxCommandLine + 1, 'x')).error(), ErrInvalid);
}

// The two steps multiply backslashes. For a\b quoting gives a\\b, and the escaping of the value
// doubles that to a\\\\b. For $HOME quoting gives \$HOME, and escaping makes it \\$HOME. A tab
// needs no quoting backslash, so it ends up as \t with a single one.
TEST(AutostartTest, ExecQuotesEveryArgumentAndEscapesTwice) {
  const struct {
    std::vector<std::string> args;
    std::string_view exec;
  } cases[] = {
      {{"/opt/Quilo VPN/Quilo.exe"}, R"("/opt/Quilo VPN/Quilo.exe")"},
      {{"/bin/app", "", "a b"}, R"("/bin/app" "" "a b")"},
      // Reserved characters are quoted, field codes doubled, and the quoting's backslashes
      // doubled once more by the value's escaping.
      {{"/bin/app", "%u", "100%"}, R"("/bin/app" "%%u" "100%%")"},
      {{"/bin/app", "$HOME", "`id`"}, R"("/bin/app" "\\$HOME" "\\`id\\`")"},
      {{"/bin/app", "say \"hi\""}, R"("/bin/app" "say \\"hi\\"")"},
      {{"/bin/app", "a\\b"}, R"("/bin/app" "a\\\\b")"},
      {{"/bin/app", "a\tb"}, R"("/bin/app" "a\tb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExec(c.args), c.exec) << c.exec;
}

TEST(AutostartTest, FileNamesAreOneSafeElementThatFollowsTheValue) {
  const std::string ours = AutostartFileName("Quilo VPN");
  EXPECT_THAT(ours, ::testing::MatchesRegex("quilo-run-quilo_vpn-[0-9a-f]{16}\\.desktop"));
  EXPECT_EQ(AutostartFileName("QUILO vpn"), ours);  // one value, whatever its spelling
  // The space of "Quilo VPN" shows as "_" in the file name, so a value that really has "_" there
  // must still get a file of its own.
  EXPECT_NE(AutostartFileName("Quilo_VPN"), ours);
  for (std::string_view name : {"../../etc/passwd", "/", ".", "..", "a/b", ""}) {
    const std::string file = AutostartFileName(name);
    EXPECT_EQ(file.find('/'), std::string::npos) << name;
    EXPECT_TRUE(file.starts_with(kAutostartPrefix) && file.ends_with(kAutostartSuffix)) << name;
  }
  // The prefix, the dash, the 16 digits and the suffix take 10 + 1 + 16 + 8 = 35 characters, so at
  // most 42 are left for the readable part, however long the value's name is.
  EXPECT_LE(AutostartFileName(std::string(16383, 'n')).size(), 77u);
  // Both names are longer than the readable part can be, so the difference has to come from the
  // digits.
  EXPECT_NE(AutostartFileName(std::string(100, 'n')), AutostartFileName(std::string(101, 'n')));
}

TEST(AutostartTest, AnEntryNamesItsValueAndRunsItsCommandLine) {
  EXPECT_EQ(AutostartEntry("Quilo VPN", kLauncher).value(),
            "[Desktop Entry]\nType=Application\nName=Quilo VPN\n"
            "Exec=\"/opt/Quilo VPN/Quilo.exe\"\n");
  // A leading space is written as \s because readers of such files drop plain spaces after the
  // "=". The backslash is doubled so that it is not taken for an escape.
  EXPECT_EQ(AutostartEntry(" back\\slash", "app").value(),
            "[Desktop Entry]\nType=Application\nName=\\sback\\\\slash\nExec=\"app\"\n");
  // Written as it stands, the newline would start a second Exec line in the entry.
  EXPECT_EQ(AutostartEntry("x", "app\nExec=/bin/evil").error(), ErrInvalid);
  EXPECT_TRUE(IsRunKey("software\\MICROSOFT\\Windows\\CurrentVersion\\run"));
  // The whole path has to match: a longer last name, a subkey and the parent key are all something
  // else.
  EXPECT_FALSE(IsRunKey("Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
  EXPECT_FALSE(IsRunKey("Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Sub"));
  EXPECT_FALSE(IsRunKey("Software\\Microsoft\\Windows\\CurrentVersion"));
}

// Each test gets an empty home folder and a hive in it that belongs to the user running the test,
// so the owner checks pass with or without root. hive_ is optional because a Hive has no public
// default constructor and can be made only through a call that may fail. home_ is initialised from
// temp_ and must stay declared after it.
class UserHiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hive = Hive::UserIn(home_, uid_);
    ASSERT_TRUE(hive.has_value());
    hive_.emplace(*hive);
  }
  // The path at which a value's entry is expected. It is worked out from the name alone, so it can
  // be asked for before the entry exists or after it is gone.
  std::string Entry(std::string_view value_name) const {
    return hive_->AutostartFolder() + "/" + AutostartFileName(value_name);
  }
  std::vector<std::string> Entries() const { return Names(hive_->AutostartFolder()); }

  tempdir::TempDir temp_{"quilo-home-"};
  const std::string home_ = temp_.path();
  const uint32_t uid_ = static_cast<uint32_t>(::geteuid());
  std::optional<Hive> hive_;
};

TEST_F(UserHiveTest, LivesInTheUsersConfigFolder) {
  EXPECT_EQ(hive_->path(), home_ + "/.config/quilo-registry/user.json");
  EXPECT_EQ(hive_->AutostartFolder(), home_ + "/.config/autostart");
  // Reading makes nothing.
  EXPECT_EQ(hive_->Get(kRunKey, "x").error(), ErrNotFound);
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
  ASSERT_FALSE(hive_->CreateKey(kRunKey));
  // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of them may
  // be set either.
  EXPECT_EQ(Lstat(home_ + "/.config/quilo-registry").st_mode & 07777, 0700u);
  EXPECT_EQ(Lstat(hive_->path()).st_mode & 07777, 0600u);
  EXPECT_TRUE(Is(Hive::UserIn("relative/home", uid_).error(), base::ErrUnsafePath));
  // A uid without a passwd entry has no home folder to look in, and User passes on that error.
  EXPECT_EQ(Hive::User(4000000000u).error(), paths::ErrNoUserFolder);
}

TEST_F(UserHiveTest, EachStringOfTheRunKeyHasItsEntry) {
  ASSERT_FALSE(hive_->CreateKey(kRunKey));
  ASSERT_FALSE(hive_->CreateKey("Software\\Other"));
  // This relies on CreateKey having made the autostart folder. The file stands for an entry of
  // another program: it lacks the prefix of the registry's own entries, so no change below may
  // remove or rewrite it.
  WriteAll(hive_->AutostartFolder() + "/editor.desktop", "the user's own");
  ASSERT_FALSE(hive_->Set(kRunKey, "Quilo VPN", Value::String(std::string(kLauncher))));
  EXPECT_EQ(ReadAll(Entry("Quilo VPN")), AutostartEntry("Quilo VPN", kLauncher).value());
  EXPECT_EQ(Lstat(Entry("Quilo VPN")).st_mode & 07777, 0600u);

  // Other types, and strings of other keys, have none.
  ASSERT_FALSE(hive_->Set(kRunKey, "Expand", {.type = Type::kExpandString, .text = "app"}));
  ASSERT_FALSE(hive_->Set(kRunKey, "Number", Value::Dword(1)));
  ASSERT_FALSE(hive_->Set("Software\\Other", "Quilo VPN", Value::String("other")));
  ASSERT_FALSE(hive_->Set(kRunKey, "Second", Value::String("/usr/bin/second --flag")));
  EXPECT_THAT(Entries(), UnorderedElementsAre("editor.desktop", AutostartFileName("Quilo VPN"),
                                              AutostartFileName("Second")));

  // A new command line rewrites the entry; a value in other letter case is the same value.
  ASSERT_FALSE(hive_->Set(kRunKey, "QUILO VPN", Value::String("/usr/bin/moved")));
  // The file is the same one, since its name ignores letter case, and its Name line keeps "Quilo
  // VPN", the spelling the value was created with.
  EXPECT_EQ(ReadAll(Entry("Quilo VPN")), AutostartEntry("Quilo VPN", "/usr/bin/moved").value());
  // A string that becomes another type loses its entry; a deleted value too.
  ASSERT_FALSE(hive_->Set(kRunKey, "Second", {.type = Type::kExpandString, .text = "x"}));
  EXPECT_FALSE(fs::exists(Entry("Second")));
  ASSERT_FALSE(hive_->DeleteValue(kRunKey, "quilo vpn"));
  EXPECT_THAT(Entries(), ElementsAre("editor.desktop"));

  // After the three deletions below, "Third" is the one value left in the key. DeleteKey accepts a
  // key that still has values, and the entry of "Third" has to go with it.
  ASSERT_FALSE(hive_->Set(kRunKey, "Third", Value::String("/usr/bin/third")));
  ASSERT_FALSE(hive_->DeleteValue(kRunKey, "Expand"));
  ASSERT_FALSE(hive_->DeleteValue(kRunKey, "Number"));
  ASSERT_FALSE(hive_->DeleteValue(kRunKey, "Second"));
  ASSERT_FALSE(hive_->DeleteKey(kRunKey));
  EXPECT_THAT(Entries(), ElementsAre("editor.desktop"));
  EXPECT_EQ(ReadAll(hive_->AutostartFolder() + "/editor.desktop"), "the user's own");
}

TEST_F(UserHiveTest, ARunStringThatCannotStartIsRefused) {
  ASSERT_FALSE(hive_->CreateKey(kRunKey));
  ASSERT_FALSE(hive_->CreateKey("Software\\Other"));
  for (std::string_view bad : {"", "\"/opt/x", "app\nExec=/bin/evil"}) {
    EXPECT_EQ(hive_->Set(kRunKey, "Bad", Value::String(std::string(bad))), ErrInvalid) << bad;
    // What decide returns is checked like a value given to Set, so Change is no way around the
    // refusal.
    EXPECT_EQ(hive_->Change(kRunKey, "Bad",
                            [&](const std::optional<Value>&) -> base::Result<std::optional<Value>> {
                              return Value::String(std::string(bad));
                            }),
              ErrInvalid)
        << bad;
  }
  // The check comes before any writing: neither the value nor an entry is left from the refused
  // calls.
  EXPECT_THAT(*hive_->ValueNames(kRunKey), ElementsAre());
  EXPECT_THAT(Entries(), ElementsAre());
  // Elsewhere such a string is just data.
  EXPECT_FALSE(hive_->Set("Software\\Other", "Bad", Value::String("app\nExec=/bin/evil")));
}

TEST_F(UserHiveTest, TheNextChangeHealsWhatACrashLeftBehind) {
  ASSERT_FALSE(hive_->CreateKey(kRunKey));
  ASSERT_FALSE(hive_->Set(kRunKey, "Kept", Value::String("/usr/bin/kept")));
  ASSERT_FALSE(hive_->Set(kRunKey, "Changed", Value::String("/usr/bin/new")));
  // As a crash between the entries and the hive may leave them: an entry of no value, a value
  // without its entry, an entry of a former command line.
  WriteAll(hive_->AutostartFolder() + "/quilo-run-gone-0123456789abcdef.desktop", "stale");
  fs::remove(Entry("Kept"));
  WriteAll(Entry("Changed"), AutostartEntry("Changed", "/usr/bin/old").value());
  // The change has nothing to do with the Run key, yet it brings all entries in line: the one
  // without a value goes, "Kept" is written again, and "Changed" gets the command line the hive
  // holds.
  ASSERT_FALSE(hive_->CreateKey("Software\\Unrelated"));
  EXPECT_THAT(Entries(),
              UnorderedElementsAre(AutostartFileName("Kept"), AutostartFileName("Changed")));
  EXPECT_EQ(ReadAll(Entry("Kept")), AutostartEntry("Kept", "/usr/bin/kept").value());
  EXPECT_EQ(ReadAll(Entry("Changed")), AutostartEntry("Changed", "/usr/bin/new").value());
}

TEST_F(UserHiveTest, ACrashBetweenEntryAndHiveIsHealedByTheNextChange) {
  ASSERT_FALSE(hive_->CreateKey(kRunKey));
  ASSERT_FALSE(hive_->CreateKey("Software\\Big"));
  // A hive larger than the writer may write: it dies on the hive, after the entry.
  ASSERT_FALSE(hive_->Set("Software\\Big", "blob",
                          {.type = Type::kBinary, .bytes = std::string(64 << 10, 'b')}));
  // The limit of 16 KiB lets the small entry through but not the hive, whose blob alone is 64 KiB.
  // Going over it raises SIGXFSZ, which ends the process, so the call runs in a child and its
  // result is dropped.
  auto end = testos::RunInChildWithFileSizeLimit(
      [&] { (void)hive_->Set(kRunKey, "Crashed", Value::String("/usr/bin/crashed")); }, 16 << 10);
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGXFSZ);
  // The hive is replaced as a whole, so the writer's death leaves the former file, without the new
  // value.
  EXPECT_EQ(hive_->Get(kRunKey, "Crashed").error(), ErrNotFound);
  EXPECT_TRUE(fs::exists(Entry("Crashed")));  // an entry without its value, for now
  // Any later change will do: it finds an entry with no value in the hive and removes it.
  ASSERT_FALSE(hive_->CreateKey("Software\\Next"));
  EXPECT_THAT(Entries(), ElementsAre());
}

TEST_F(UserHiveTest, AFailedEntryLeavesTheHiveAsItWas) {
  ASSERT_FALSE(hive_->CreateKey(kRunKey));
  ASSERT_FALSE(hive_->Set(kRunKey, "Before", Value::String("/usr/bin/before")));
  // The bytes are compared later, not just the values, so even a rewrite with the same meaning but
  // another form would be noticed.
  const std::string before = ReadAll(hive_->path());
  // An entry's name taken by a folder: the entry cannot be written.
  fs::create_directory(Entry("Blocked"));
  // Is also matches an error wrapped with more text, where a plain comparison is not expected to
  // fit.
  EXPECT_TRUE(Is(hive_->Set(kRunKey, "Blocked", Value::String("/usr/bin/blocked")),
                 base::ErrNotRegularFile));
  EXPECT_EQ(ReadAll(hive_->path()), before);
  EXPECT_EQ(ReadAll(Entry("Before")), AutostartEntry("Before", "/usr/bin/before").value());
}

// A link anywhere from the home folder to the hive or the entries refuses every call and
// touches nothing behind it.
TEST_F(UserHiveTest, AHiveReachedThroughALinkIsRefused) {
  // The folder the links lead to; its list of names must be the same before and after the calls.
  const std::string elsewhere = temp_.File("elsewhere");
  const struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"config folder", [&] { fs::create_directory_symlink(elsewhere, home_ + "/.config"); }},
      {"hive folder",
       [&] {
         fs::create_directories(home_ + "/.config");
         fs::create_directory_symlink(elsewhere, home_ + "/.config/quilo-registry");
       }},
      {"hive file",
       [&] {
         fs::create_directories(home_ + "/.config/quilo-registry");
         // create_directories follows the umask and may leave the folder open to others. It would
         // then be refused for its mode (ErrUnsafeFolder) before the link was reached, so it is
         // closed to 0700 first.
         fs::permissions(home_ + "/.config/quilo-registry", fs::perms::owner_all);
         // The target is a well-formed hive, so the refusal must come from the link and not from
         // the content.
         WriteAll(elsewhere + "/hive.json", R"({"version":1,"root":{"name":""}})");
         fs::create_symlink(elsewhere + "/hive.json", hive_->path());
       }},
      {"autostart folder",
       [&] {
         fs::create_directories(home_ + "/.config");
         fs::create_directory_symlink(elsewhere, home_ + "/.config/autostart");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it leads to, so each case starts from a home
    // folder without .config and then from a new, empty target.
    fs::remove_all(home_ + "/.config");
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    c.make();
    // Taken after make, because the hive file case has already put hive.json there.
    const std::vector<std::string> inside = Names(elsewhere);
    EXPECT_TRUE(Is(hive_->CreateKey(kRunKey), base::ErrUnsafePath));
    EXPECT_TRUE(Is(hive_->Set(kRunKey, "Quilo VPN", Value::String(std::string(kLauncher))),
                   base::ErrUnsafePath));
    // Get reads the hive alone and needs no entry, so a linked autostart folder is not expected to
    // stop it. CreateKey and Set bring the entries in line and are refused in every case.
    if (c.name != "autostart folder") {
      EXPECT_TRUE(Is(hive_->Get(kRunKey, "Quilo VPN").error(), base::ErrUnsafePath));
    }
    EXPECT_EQ(Names(elsewhere), inside);
  }
  // The home folder itself reached through a link.
  fs::remove_all(home_ + "/.config");
  fs::create_directory_symlink(home_, temp_.File("linked-home"));
  auto linked = Hive::UserIn(temp_.File("linked-home"), uid_);
  // Making the handle looks at the path's text only; the link is met when CreateKey walks to the
  // folder.
  ASSERT_TRUE(linked.has_value());
  EXPECT_TRUE(Is(linked->CreateKey(kRunKey), base::ErrUnsafePath));
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
}

TEST_F(UserHiveTest, RootWritesAUsersHiveAsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write for another user";
  // The fixture's hive_ belongs to root here, so the test makes a second handle on the same home
  // folder for the other user.
  auto hive = Hive::UserIn(home_, kNobody);
  ASSERT_TRUE(hive.has_value());
  ASSERT_FALSE(hive->CreateKey(kRunKey));
  ASSERT_FALSE(hive->Set(kRunKey, "Quilo VPN", Value::String(std::string(kLauncher))));
  for (const std::string& folder :
       {home_ + "/.config", home_ + "/.config/quilo-registry", hive->AutostartFolder()}) {
    EXPECT_EQ(Lstat(folder).st_uid, kNobody) << folder;
    EXPECT_EQ(Lstat(folder).st_mode & 07777, 0700u) << folder;
  }
  for (const std::string& file : {hive->path(), hive->path() + ".lock",
                                  hive->AutostartFolder() + "/" + AutostartFileName("Quilo VPN")}) {
    EXPECT_EQ(Lstat(file).st_uid, kNobody) << file;
    EXPECT_EQ(Lstat(file).st_mode & 07777, 0600u) << file;
  }
  EXPECT_EQ(Lstat(home_).st_uid, 0u);  // the home folder itself is left as it was

  // A hive folder or file that is not the user's, or open to others, is refused.
  const std::string folder = home_ + "/.config/quilo-registry";
  // Any uid but the hive's own will do; 65533 is neither the user nor root, who does the writing.
  ASSERT_FALSE(testos::SetOwner(folder, kNobody - 1, kNobody - 1));
  EXPECT_TRUE(Is(hive->Get(kRunKey, "Quilo VPN").error(), base::ErrUnsafeFolder));
  EXPECT_TRUE(Is(hive->Set(kRunKey, "x", Value::String("/bin/x")), base::ErrUnsafeFolder));
  // The folder is put right again first, so that the next refusal can come only from the file's
  // mode: 0640 lets the group read it.
  ASSERT_FALSE(testos::SetOwner(folder, kNobody, kNobody));
  ASSERT_EQ(::chmod(hive->path().c_str(), 0640), 0);
  EXPECT_TRUE(Is(hive->Get(kRunKey, "Quilo VPN").error(), base::ErrUnsafeFile));
  ASSERT_EQ(::chmod(hive->path().c_str(), 0600), 0);
  // With owner and mode restored the value reads as before, so the refused Set has not harmed the
  // hive.
  EXPECT_EQ(hive->Get(kRunKey, "Quilo VPN")->text, kLauncher);
}

TEST(UserHiveLookupTest, TheHomeFolderComesFromThePasswdEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private home folder";
  auto home = paths::HomeFolder(0);
  ASSERT_TRUE(home.has_value());
  // User(0) leads to root's real home folder, which is why the calls that write there run inside
  // this helper. A failed ASSERT in the lambda leaves only the lambda, but still fails the test.
  base::Error err = testos::RunWithPrivateFolder(*home, [&] {
    auto hive = Hive::User(0);
    ASSERT_TRUE(hive.has_value());
    EXPECT_EQ(hive->path(), *home + "/.config/quilo-registry/user.json");
    ASSERT_FALSE(hive->CreateKey(kRunKey));
    ASSERT_FALSE(hive->Set(kRunKey, "Quilo VPN", Value::String(std::string(kLauncher))));
    EXPECT_EQ(ReadAll(*home + "/.config/autostart/" + AutostartFileName("Quilo VPN")),
              AutostartEntry("Quilo VPN", kLauncher).value());
  });
  ASSERT_FALSE(err) << err.Text();
}

TEST_F(UserHiveTest, ChangeDecidesOnTheValueAsItIsUnderTheLock) {
  // Nothing has been created yet, so the missing key is reported even though decide asks for no
  // value at all.
  EXPECT_EQ(hive_->Change(kRunKey, "n",
                          [](const std::optional<Value>&) -> base::Result<std::optional<Value>> {
                            return std::optional<Value>();
                          }),
            ErrNotFound);
  ASSERT_FALSE(hive_->CreateKey("K"));
  // An error made just for this test, to show that Change returns what decide failed with and not
  // one of its own.
  const base::Error refused = base::Error::New("refused");
  EXPECT_EQ(hive_->Change("K", "n",
                          [&](const std::optional<Value>& v) -> base::Result<std::optional<Value>> {
                            EXPECT_FALSE(v.has_value());
                            return base::Fail(refused);
                          }),
            refused);
  EXPECT_THAT(*hive_->ValueNames("K"), ElementsAre());
  // Writers that each add one to the number lose none of the others' additions.
  std::vector<std::thread> writers;
  // The hive must end at 4 * 10 = 40. If reading and writing were separate steps, two threads
  // could both read 7 and both write 8, and one addition would be lost. The first writer finds no
  // value and starts at 1.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(hive_->Change(
            "K", "n", [](const std::optional<Value>& v) -> base::Result<std::optional<Value>> {
              return Value::Dword(static_cast<uint32_t>(v ? v->number + 1 : 1));
            }));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(hive_->Get("K", "n")->number, 40u);
  // "N" finds the value made as "n", and the empty optional that decide returns deletes it.
  EXPECT_FALSE(hive_->Change(
      "K", "N", [](const std::optional<Value>& v) -> base::Result<std::optional<Value>> {
        EXPECT_TRUE(v.has_value());
        return std::optional<Value>();
      }));
  EXPECT_EQ(hive_->Get("K", "n").error(), ErrNotFound);
}

}  // namespace
}  // namespace quilo::registry
