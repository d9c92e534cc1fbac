#include "platform/paths/user.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace quilo::paths {
namespace {

TEST(UserConfigFolderTest, IsBelowTheUsersHomeFolder) {
  base::Result<std::string> folder = UserConfigFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  EXPECT_FALSE(base::CheckPathSyntax(*folder));
  EXPECT_TRUE(folder->ends_with("/.config")) << *folder;
}

}  // namespace
}  // namespace quilo::paths
