/*
 * Checks UUID parsing, the canonical form test and random generation. Accepted spellings are all
 * variants of one UUID, so each can be compared with kCanonical after a round trip through
 * ParseUuid and String. The last two tests put a source of their own in place of the random one,
 * which makes the output, or the failure, predictable.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "base/random.h"

namespace quilo::base {
namespace {

constexpr std::string_view kCanonical = "123e4567-e89b-42d3-a456-426614174000";

TEST(UuidTest, ParsesTheCommonForms) {
  for (std::string_view text : {
           "123e4567-e89b-42d3-a456-426614174000",
           "123E4567-E89B-42D3-A456-426614174000",
           "{123e4567-e89b-42d3-a456-426614174000}",
           "{123E4567-e89b-42D3-a456-426614174000}",
           "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
           "URN:UUID:123E4567-E89B-42D3-A456-426614174000",
           "123e4567e89b42d3a456426614174000",
           "123E4567E89B42D3A456426614174000",
       }) {
    auto u = ParseUuid(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->String(), kCanonical) << text;
  }
  // The first and last bytes pin the byte order, which a round trip through String alone would not
  // show if both directions were reversed.
  auto u = ParseUuid(kCanonical).value();
  EXPECT_EQ(u.bytes[0], 0x12);
  EXPECT_EQ(u.bytes[15], 0x00);
  EXPECT_EQ(ParseUuid("00000000-0000-0000-0000-000000000000").value(), Uuid{});
}

TEST(UuidTest, RefusesEverythingElse) {
  // Several rows have a length ParseUuid knows and so reach the later checks: "urn:guid:" fails on
  // the prefix, the round brackets on the brace test, and "+23e4567" on hex decoding. Braces
  // around 32 bare digits make 34 characters, which no form has.
  for (std::string_view text : {
           "",
           "123e4567-e89b-42d3-a456-42661417400",    // one digit short
           "123e4567-e89b-42d3-a456-4266141740000",  // one digit long
           "123e4567e89b-42d3-a456-426614174000",
           "123e4567-e89b-42d3-a456_426614174000",
           "123e456-7e89b-42d3-a456-426614174000",  // dash misplaced
           "123e4567-e89b-42d3-a456-42661417400g",
           "123e4567-e89b-42d3-a456-42661417400 ",
           " 123e4567-e89b-42d3-a456-426614174000",
           "{123e4567-e89b-42d3-a456-426614174000",
           "123e4567-e89b-42d3-a456-426614174000}",
           "(123e4567-e89b-42d3-a456-426614174000)",
           "{123e4567e89b42d3a456426614174000}",
           "urn:uuid:123e4567e89b42d3a456426614174000",
           "urn:uuid:{123e4567-e89b-42d3-a456-426614174000}",
           "urn:guid:123e4567-e89b-42d3-a456-426614174000",
           "123e4567e89b42d3a45642661417400",
           "123e4567e89b42d3a4564266141740000",
           "+23e4567-e89b-42d3-a456-426614174000",
       }) {
    auto u = ParseUuid(text);
    EXPECT_FALSE(u) << text;
    // EXPECT does not stop the test, so this guard keeps error() from being called on a result
    // that holds a UUID.
    if (!u) {
      EXPECT_TRUE(Is(u.error(), ErrBadUuid));
    }
  }
}

TEST(UuidTest, CanonicalIsLowerCaseDashedOnly) {
  EXPECT_TRUE(IsCanonicalUuid(kCanonical));
  EXPECT_FALSE(IsCanonicalUuid("123E4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(IsCanonicalUuid("{123e4567-e89b-42d3-a456-426614174000}"));
  EXPECT_FALSE(IsCanonicalUuid("123e4567e89b42d3a456426614174000"));
  EXPECT_FALSE(IsCanonicalUuid("123e4567-e89b-42d3-a456-42661417400g"));
  EXPECT_FALSE(IsCanonicalUuid("123e4567-e89b-42d3-a456x426614174000"));
  EXPECT_FALSE(IsCanonicalUuid(""));
}

TEST(UuidTest, V4HasVersionAndVariantAndIsRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = NewUuidV4();
    ASSERT_TRUE(u);
    // The version is the upper half of byte 6; the variant is the top two bits of byte 8, binary
    // 10, hence 2.
    EXPECT_EQ(u->bytes[6] >> 4, 4);
    EXPECT_EQ(u->bytes[8] >> 6, 2);
    const std::string text = u->String();
    EXPECT_TRUE(IsCanonicalUuid(text)) << text;
    EXPECT_EQ(ParseUuid(text).value(), *u);
    seen.insert(text);
  }
  // The set drops repeats, so 64 entries mean 64 different UUIDs. With 122 random bits in each, a
  // chance repeat is negligible.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, V4FromAFixedSourceKeepsOtherBits) {
  ScopedRandomSource source([](std::string& out) {
    // With all bits set, any bit cleared by mistake shows in the text: only "4" and "b" may differ
    // from "f".
    for (char& c : out) c = '\xff';
    return Error();
  });
  EXPECT_EQ(NewUuidV4().value().String(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(UuidTest, V4ReportsAFailingRandomSource) {
  const Error cause = Error::New("entropy pool on fire");
  ScopedRandomSource source([&](std::string&) { return cause; });
  auto u = NewUuidV4();
  ASSERT_FALSE(u);
  // Both must match, so NewUuidV4 has to hand on the error it got instead of replacing it with one
  // of its own.
  EXPECT_TRUE(Is(u.error(), ErrRandomUnavailable));
  EXPECT_TRUE(Is(u.error(), cause));
}

}  // namespace
}  // namespace quilo::base
