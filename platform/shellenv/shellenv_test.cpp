#include "platform/shellenv/shellenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::shellenv {
namespace {

class TempEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMP", "TEMP"}) {
      const char* v = std::getenv(name);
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
  setenv("TMP", "", 1);
  EXPECT_EQ(TempFolder(), "/b");
  unsetenv("TMP");
  unsetenv("TEMP");
  EXPECT_EQ(TempFolder(), "/tmp");
}

TEST(ProbeTempFolderTest, MakesMissingFoldersAndLeavesNothingBehind) {
  tempdir::TempDir dir;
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

}  // namespace
}  // namespace quilo::shellenv
