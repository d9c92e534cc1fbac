/*
 * Checks the per-user folders against the real passwd entry of whoever runs the tests, so that
 * user needs a home folder that HomeFolder accepts.
 */
#include "platform/paths/user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"

namespace quilo::paths {
namespace {

TEST(UserConfigFolderTest, IsBelowTheUsersHomeFolder) {
  base::Result<std::string> folder = UserConfigFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  EXPECT_FALSE(base::CheckPathSyntax(*folder));
  EXPECT_TRUE(folder->ends_with("/.config")) << *folder;
}

TEST(UserDataFolderTest, IsBesideTheConfigFolder) {
  base::Result<std::string> config = UserConfigFolder();
  base::Result<std::string> data = UserDataFolder();
  ASSERT_TRUE(config.has_value() && data.has_value());
  // The 8 characters cut off are "/.config": "/home/u/.config" (15) leaves "/home/u" (7), to which
  // the other suffix is added.
  EXPECT_EQ(*data, config->substr(0, config->size() - 8) + "/.local/share");
  base::Result<std::string> cache = UserCacheFolder();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(*cache, config->substr(0, config->size() - 8) + "/.cache");
}

TEST(HomeFolderTest, ComesFromThePasswdEntryOfTheGivenUser) {
  base::Result<std::string> config = UserConfigFolder();
  base::Result<std::string> home = HomeFolder(static_cast<uint32_t>(::getuid()));
  ASSERT_TRUE(config.has_value() && home.has_value());
  // Holds because UserConfigFolder looks up the same real uid; geteuid could name another user
  // here.
  EXPECT_EQ(*home + "/.config", *config);
  // A uid with no passwd entry.
  EXPECT_EQ(HomeFolder(4000000000u).error(), ErrNoUserFolder);
}

}  // namespace
}  // namespace quilo::paths
