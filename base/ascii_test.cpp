#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace quilo::base {
namespace {

// Every byte against the rule each test states, so that no byte >= 0x80 slips through as a
// letter or digit.
TEST(AsciiTest, ClassesOfEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool digit = i >= '0' && i <= '9';
    const bool upper = i >= 'A' && i <= 'Z';
    const bool lower = i >= 'a' && i <= 'z';
    const bool hex = digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
    EXPECT_EQ(IsAsciiDigit(c), digit) << i;
    EXPECT_EQ(IsAsciiUpper(c), upper) << i;
    EXPECT_EQ(IsAsciiLower(c), lower) << i;
    EXPECT_EQ(IsAsciiAlpha(c), upper || lower) << i;
    EXPECT_EQ(IsAsciiAlnum(c), upper || lower || digit) << i;
    EXPECT_EQ(IsAsciiHexDigit(c), hex) << i;
    EXPECT_EQ(HexDigitValue(c) >= 0, hex) << i;
    EXPECT_EQ(AsciiToLower(c), upper ? static_cast<char>(i + 32) : c) << i;
  }
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

TEST(AsciiTest, LoweringAndFoldedCompare) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Host", "host", true},
      {"CONNECTION: Close", "connection: close", true},
      {"", "", true},
      {"a", "ab", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, compared as bytes
      {"K", "\xe2\x84\xaa", false},     // the Kelvin sign folds to k in Unicode, not here
      {"[", "{", false},                // 0x5B and 0x7B differ by 0x20 but are not letters
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualAsciiFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(AsciiLowered(c.a) == AsciiLowered(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(AsciiLowered("Quilo-VPN.Example:8443 \xc3\x89"), "quilo-vpn.example:8443 \xc3\x89");
}

}  // namespace
}  // namespace quilo::base
