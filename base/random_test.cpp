#include "base/random.h"

#include <gtest/gtest.h>

namespace quilo::base {
namespace {

TEST(RandomTest, SystemSourceFillsTheRequest) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{1} << 20}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->size(), n);
  }
  // Two draws of 32 bytes are never the same.
  EXPECT_NE(RandomBytes(32).value(), RandomBytes(32).value());
  // A megabyte is not mostly zeros (the kernel returns short counts for large requests).
  const std::string big = RandomBytes(1 << 20).value();
  size_t zeros = 0;
  for (char c : big) zeros += c == 0;
  EXPECT_LT(zeros, big.size() / 128);
}

TEST(RandomTest, ScopedSourceReplacesAndRestores) {
  {
    ScopedRandomSource outer([](std::string& out) {
      out.assign(out.size(), 'a');
      return Error();
    });
    EXPECT_EQ(RandomBytes(3).value(), "aaa");
    {
      ScopedRandomSource inner([](std::string&) { return ErrRandomUnavailable; });
      auto r = RandomBytes(3);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrRandomUnavailable));
    }
    EXPECT_EQ(RandomBytes(3).value(), "aaa");
  }
  EXPECT_NE(RandomBytes(16).value(), std::string(16, 'a'));
}

TEST(RandomTest, SourceFaultsAreReportedAsUnavailable) {
  const Error cause = Error::New("device gone");
  {
    ScopedRandomSource source([&](std::string&) { return cause; });
    auto r = RandomBytes(8);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrRandomUnavailable));
    EXPECT_TRUE(Is(r.error(), cause));
  }
  {
    // A source that claims success but leaves the buffer the wrong size is a failure too.
    ScopedRandomSource source([](std::string& out) {
      out.resize(out.size() / 2);
      return Error();
    });
    auto r = RandomBytes(8);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrRandomUnavailable));
  }
}

}  // namespace
}  // namespace quilo::base
