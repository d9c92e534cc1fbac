/*
 * Checks on the real file system that a folder gets its name, mode and paths, and that it vanishes
 * with its last owner, through scope end, moves and assignment.
 */
#include "testing/tempdir/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

namespace quilo::tempdir {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MakesAUniqueFolderWithTheModeAndRemovesItWithItsContents) {
  // Declared outside the block so the path can be looked up after both destructors have run.
  std::string kept;
  {
    TempDir a("quilo-tempdir-", 0755);
    const TempDir b("quilo-tempdir-");
    ASSERT_NE(a.path(), b.path());
    // Make resolves links, so the expected parent has to be resolved too where the system
    // temporary folder is itself a link.
    EXPECT_EQ(fs::path(a.path()).parent_path(), fs::canonical(fs::temp_directory_path()));
    EXPECT_TRUE(fs::path(a.path()).filename().string().starts_with("quilo-tempdir-"));
    // 0755 differs from what mkdtemp sets, so this covers the chmod step; b covers the default.
    EXPECT_EQ(fs::status(a.path()).permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(b.path()).permissions(), static_cast<fs::perms>(0700));
    EXPECT_EQ(a.File("x/y"), a.path() + "/x/y");

    fs::create_directories(a.File("x/y"));
    std::ofstream(a.File("x/y/file")) << "bytes";
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, OnlyTheLastOwnerRemovesTheFolder) {
  auto made = TempDir::Make("quilo-tempdir-");
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  std::optional<TempDir> first(std::move(*made));
  const std::string path = first->path();
  TempDir moved = std::move(*first);
  first.reset();  // the moved-from object leaves the folder alone
  EXPECT_TRUE(fs::is_directory(path));
  moved = TempDir("quilo-tempdir-");  // assigning over a folder removes it
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(moved.path()));
}

}  // namespace
}  // namespace quilo::tempdir
