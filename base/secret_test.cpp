#include "base/secret.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

namespace quilo::base {
namespace {

bool allZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(SecretTest, NeverPrintsItsValue) {
  const Secret s("hunter2-token");
  std::ostringstream os;
  os << s << " " << Secret();
  EXPECT_EQ(os.str(), "[redacted] [redacted]");
  EXPECT_EQ(s.String(), "[redacted]");
  EXPECT_EQ(testing::PrintToString(s).find("hunter2"), std::string::npos);
  EXPECT_EQ(s.Reveal(), "hunter2-token");
  EXPECT_EQ(s.size(), 13u);
  EXPECT_FALSE(s.empty());
}

TEST(SecretTest, CopyMoveAndClear) {
  Secret a("alpha");
  Secret b(a);
  EXPECT_EQ(b.Reveal(), "alpha");

  Secret c(std::move(a));
  EXPECT_EQ(c.Reveal(), "alpha");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract

  Secret d("a much longer value that does not fit any inline buffer");
  d = b;
  EXPECT_EQ(d.Reveal(), "alpha");
  d = Secret("another long value, long enough to live on the heap for sure");
  EXPECT_EQ(d.Reveal(), "another long value, long enough to live on the heap for sure");
  d = std::move(c);
  EXPECT_EQ(d.Reveal(), "alpha");
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
  Secret& same = d;  // self-assignment through an alias, which compilers do not flag
  d = same;
  EXPECT_EQ(d.Reveal(), "alpha");

  d.Clear();
  EXPECT_TRUE(d.empty());
}

TEST(SecretTest, EqualsComparesContents) {
  EXPECT_TRUE(Secret("abc").Equals(Secret("abc")));
  EXPECT_FALSE(Secret("abc").Equals(Secret("abd")));
  EXPECT_FALSE(Secret("abc").Equals(Secret("abcd")));
  EXPECT_FALSE(Secret("").Equals(Secret("a")));
  EXPECT_TRUE(Secret().Equals(Secret("")));
}

TEST(SecretTest, WipeZeroesBuffers) {
  char buf[16];
  for (char& c : buf) c = 'x';
  Wipe(buf, sizeof buf);
  EXPECT_TRUE(allZero(buf, sizeof buf));
  Wipe(nullptr, 0);

  // The bytes past the current size (left by longer earlier contents) are wiped as well.
  std::string s(200, 'k');
  s.resize(3);
  const char* data = s.data();
  const size_t capacity = s.capacity();
  Wipe(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), data);  // clearing keeps the buffer, so it can be inspected
  EXPECT_TRUE(allZero(data, capacity));
}

TEST(SecretTest, AppendWipingKeepsEveryPieceInOrder) {
  // From the inline buffer through several moves to larger ones.
  std::string s;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    std::string piece(static_cast<size_t>(i % 7) + 1, static_cast<char>('a' + i % 26));
    AppendWiping(s, piece);
    want += piece;
    ASSERT_EQ(s, want) << i;
  }
  AppendWiping(s, "");
  EXPECT_EQ(s, want);
}

TEST(SecretTest, ClearAndMoveLeaveNoCopyBehind) {
  Secret heap(std::string(100, 'k'));
  const char* data = heap.Reveal().data();
  const size_t capacity = heap.Reveal().capacity();
  heap.Clear();
  ASSERT_EQ(heap.Reveal().data(), data);
  EXPECT_TRUE(allZero(data, capacity));

  // A short value is copied on move, which would leave it in the source's inline buffer.
  Secret shortv("pin-1234");
  const char* inline_data = shortv.Reveal().data();
  Secret moved(std::move(shortv));
  EXPECT_EQ(moved.Reveal(), "pin-1234");
  ASSERT_EQ(shortv.Reveal().data(), inline_data);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(allZero(inline_data, 8));
}

}  // namespace
}  // namespace quilo::base
