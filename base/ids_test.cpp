/*
 * Checks IsFileSafeId against one table of accepted and rejected ids, including both sides of the
 * 80-character limit.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <string>

namespace quilo::base {
namespace {

TEST(IdsTest, FileSafeIds) {
  const struct {
    // Owns its bytes with an explicit length, so the NUL case keeps all 3; built from the bare
    // literal it would be just "a", which is accepted.
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"1.2.3-rc.1", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"ABC-def.09", true},
      {std::string(80, 'a'), true},
      {"...", true},  // only "." and ".." climb
      {".hidden", true},
      {"", false},
      {std::string(81, 'a'), false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a\\b", false},
      {"op id", false},
      {"a_b", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing id.
  for (const auto& c : cases) EXPECT_EQ(IsFileSafeId(c.id), c.ok) << "'" << c.id << "'";
}

}  // namespace
}  // namespace quilo::base
