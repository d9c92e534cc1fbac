/*
 * Exercises the session services without a desktop: environment variables, temporary folders and
 * small shell scripts take the place of the real session. A base::Error is true when it holds a
 * failure, so EXPECT_FALSE on a call means that it succeeded. The opener tests look at files their
 * scripts write, and the recorder test checks that the fake refuses what the real opener refuses.
 */
#include "platform/shellenv/shellenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/url.h"
#include "platform/shellenv/fake_openurl.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::shellenv {
namespace {

// The environment belongs to the whole process, so TMP and TEMP are put back after each test;
// otherwise later tests would see the values set here.
class TempEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMP", "TEMP"}) {
      const char* v = std::getenv(name);
      // The value is copied, since setenv may invalidate the pointer getenv gave. nullopt keeps
      // "not set" apart from "set but empty", so TearDown can restore either.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TempEnv, TempFolderPrefersTmpThenTempThenTheSystems) {
  setenv("TMP", "/a", 1);
  setenv("TEMP", "/b", 1);
  EXPECT_EQ(TempFolder(), "/a");
  // Set but empty counts as not set, so the choice moves on to TEMP.
  setenv("TMP", "", 1);
  EXPECT_EQ(TempFolder(), "/b");
  unsetenv("TMP");
  unsetenv("TEMP");
  EXPECT_EQ(TempFolder(), "/tmp");
}

TEST(ProbeTempFolderTest, MakesMissingFoldersAndLeavesNothingBehind) {
  tempdir::TempDir dir;
  // Neither "a" nor "b" exists yet, so the probe has to create both levels.
  const std::string folder = dir.path() + "/a/b";
  EXPECT_FALSE(ProbeTempFolder(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(ProbeTempFolderTest, FailsWhereNothingCanBeWritten) {
  tempdir::TempDir dir;
  const std::string file = dir.path() + "/file";
  ASSERT_FALSE(base::AtomicWrite(file, "x"));
  EXPECT_TRUE(ProbeTempFolder(file));            // a file where the folder should be
  EXPECT_TRUE(ProbeTempFolder("relative/tmp"));  // not an absolute path
  EXPECT_TRUE(base::Is(ProbeTempFolder("relative/tmp"), base::ErrUnsafePath));
}

// The refused cases cover both stages of CheckURL: the parser's result for schemes, blanks, user
// information and missing hosts, and the byte loop for the no-break space, whose bytes 0xC2 and
// 0xA0 are both at least 0x80.
TEST(CheckURLTest, OnlyPlainHttpsAddressesPass) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://quilo.example/privacy-en", true},
      {"https://quilo.example:8443/account-deletion?account=x&lang=en", true},
      {"HTTPS://quilo.example/offer", true},
      {"http://quilo.example/privacy", false},
      {"file:///etc/passwd", false},
      {"https://quilo.example/a\nb", false},
      {"https://quilo.example/a b", false},
      {"https://quilo.example/a\tb", false},
      {"https://quilo.example/\x7f", false},
      {"https://quilo.example/\xc2\xa0", false},  // a no-break space
      {"https://user@quilo.example/", false},
      {"https:///path", false},
      {"-https://quilo.example/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // CheckURL returns an error, so its negation means "accepted" and can be compared with ok.
    EXPECT_EQ(!CheckURL(c.url), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(CheckURL(c.url), ErrUnsafeURL)) << c.url;
    }
  }
}

// The handler gets the address as its one argument, with no shell to read it: a script records
// its argument count and arguments.
TEST(OpenURLTest, StartsTheHandlerWithTheAddressAsItsOnlyArgument) {
  tempdir::TempDir dir;
  const std::string out = dir.path() + "/args";
  const std::string script = dir.path() + "/opener";
  // The script writes to a .tmp name and renames it, so once the file exists under its final name
  // it is complete and the loop below cannot read half a record.
  ASSERT_FALSE(base::AtomicWrite(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$*\" > " + out +
                                             ".tmp && mv " + out + ".tmp " + out + "\n"));
  // The script is started directly by its path, so it needs execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // A shell would run $(id) and `id` and cut the command at the semicolon. The record must
  // therefore be "1|" and the address unchanged: one argument, nothing expanded.
  const std::string url = "https://quilo.example/privacy?x=$(id)&y=`id`;z";
  ASSERT_FALSE(OpenURLWith(script, url));
  // Wait for the handler's record (a broken test fails after 20 s).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(out)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the handler never ran";
    std::this_thread::yield();
  }
  auto text = base::ReadFileCapped(out, 4096);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "1|" + url);
}

// The script would create the file "ran" if it were started, so the missing file at the end stands
// for no start. Each address must also give ErrUnsafeURL, which comes from the check and not from
// a failed spawn.
TEST(OpenURLTest, ARefusedAddressStartsNothing) {
  tempdir::TempDir dir;
  const std::string out = dir.path() + "/ran";
  const std::string script = dir.path() + "/opener";
  ASSERT_FALSE(base::AtomicWrite(script, "#!/bin/sh\ntouch " + out + "\n"));
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  for (std::string url : {"http://quilo.example/", "file:/etc/passwd", "https://quilo.example/a\nb",
                          "https://quilo.example/\r"}) {
    EXPECT_TRUE(base::Is(OpenURLWith(script, url), ErrUnsafeURL)) << url;
  }
  // A handler that cannot start is a failure, not a silent success.
  EXPECT_TRUE(OpenURLWith(dir.path() + "/missing", "https://quilo.example/"));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(URLRecorderTest, RecordsOnlyWhatTheCheckLetsThrough) {
  URLRecorder rec;
  // The opener holds a pointer to rec, so rec must outlive it, and a Fail call made later still
  // affects it.
  auto open = rec.Func();
  EXPECT_FALSE(open("https://quilo.example/offer"));
  EXPECT_TRUE(open("http://quilo.example/offer"));
  rec.Fail(base::ErrBadUrl);
  EXPECT_TRUE(base::Is(open("https://quilo.example/x"), base::ErrBadUrl));
  // Only the first address is listed: the http one stopped at the check, and the third passed it
  // but met the failure set by Fail, which returns before recording.
  EXPECT_EQ(rec.Opened(), std::vector<std::string>{"https://quilo.example/offer"});
}

}  // namespace
}  // namespace quilo::shellenv
