#include "base/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quilo::base {
namespace {

TEST(Unicode, ValidUTF8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true},  // é € 𝄞
      {"\xF4\x8F\xBF\xBF", true},                           // U+10FFFF
      {"\xEF\xBF\xBF", true},                               // U+FFFF
      {"\xC0\x80", false},                                  // overlong NUL
      {"\xC1\xBF", false},                                  // overlong
      {"\xE0\x80\xAF", false},                              // overlong three-byte
      {"\xF0\x80\x80\xAF", false},                          // overlong four-byte
      {"\xED\xA0\x80", false},                              // surrogate U+D800
      {"\xED\xBF\xBF", false},                              // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},                          // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},            // lone continuation
      {"\xE2\x82", false},        // truncated
      {"abc\xC3", false},         // truncated at the end
      {"\xC3(", false},           // lead without continuation
      {"0123456789\xFF", false},  // past the eight-byte ASCII stride
      {"01234567\xC3\xA9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Unicode, CountCodePointsCountsEachIllFormedByte) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"), 4u);
  EXPECT_EQ(CountCodePoints("a\xFF"
                            "b"),
            3u);
  EXPECT_EQ(CountCodePoints("\xE2\x82"), 2u);
  EXPECT_EQ(CountCodePoints("\xED\xA0\x80"), 3u);
}

TEST(Unicode, WhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(c)) << std::hex << uint32_t(c);
  }
  // Zero-width space, the Mongolian vowel separator and the byte order mark are not White_Space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x180E, 0xFEFF, 0x2060}) {
    EXPECT_FALSE(IsUnicodeSpace(c)) << std::hex << uint32_t(c);
  }
}

TEST(Unicode, TrimUnicodeSpace) {
  EXPECT_EQ(TrimUnicodeSpace("\xE3\x80\x80 \tab c\xC2\xA0\n\xE2\x80\xA8"), "ab c");
  EXPECT_EQ(TrimUnicodeSpace(" \xC2\xA0 "), "");
  EXPECT_EQ(TrimUnicodeSpace(""), "");
  EXPECT_EQ(TrimUnicodeSpace("x"), "x");
  // Ill-formed bytes are not space and stop the trim on either side.
  EXPECT_EQ(TrimUnicodeSpace(" \xFF a \xE2\x80 "), "\xFF a \xE2\x80");
  EXPECT_EQ(TrimUnicodeSpace("\xA0 a"), "\xA0 a");  // a bare continuation byte is not U+00A0
}

TEST(Unicode, SimpleFold) {
  struct Case {
    char32_t in, out;
  };
  const Case cases[] = {
      {'A', 'a'},     {'z', 'z'},       {'@', '@'},       {0xB5, 0x3BC},      {0x212A, 'k'},
      {0x17F, 's'},   {0xDF, 0xDF},  // ß has only a full folding
      {0x1E9E, 0xDF},                // capital sharp s: the S entry
      {0x130, 0x130},                // dotted capital I: only T and F entries
      {0x3C2, 0x3C3}, {0x13F8, 0x13F0}, {0xAB70, 0x13A0}, {0x10400, 0x10428}, {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uint32_t(SimpleFold(c.in)), uint32_t(c.out)) << std::hex << uint32_t(c.in);
  }
}

// Every C and S entry of the character database, as the build found it.
TEST(Unicode, SimpleFoldMatchesCaseFoldingData) {
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  if (!in) GTEST_SKIP() << "CaseFolding.txt not installed";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    unsigned from = 0, to = 0;
    char status = 0;
    if (std::sscanf(line.c_str(), "%x; %c; %x;", &from, &status, &to) != 3) continue;
    if (status != 'C' && status != 'S') continue;
    EXPECT_EQ(uint32_t(SimpleFold(from)), to) << std::hex << from;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

TEST(Unicode, EqualFoldAndFoldCaseAgree) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Key", "KEY", true},
      {"key", "kex", false},
      {"k", "\xE2\x84\xAA", true},  // Kelvin sign
      {"ab", "abc", false},
      {"\xC5\xBFtate", "STATE", true},  // long s
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},                  // full folding is not used
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß and ẞ
      {"\xCF\x82", "\xCE\xA3", true},      // final sigma and capital sigma
      {"", "", true},
      {"a", "", false},
      {"a\xFF", "A\xFF", true},  // ill-formed bytes compare as bytes
      {"a\xFF", "a\xFE", false},
      {"\xFF", "\xC3\xBF", false},  // a byte is not the code point U+00FF
      {"abcdefghijk\xE2\x84\xAA", "ABCDEFGHIJKK", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(FoldCase("Hello \xE2\x84\xAA\xC3\x89"), "hello k\xC3\xA9");
  EXPECT_EQ(FoldCase("\xC0\x80X"), "\xC0\x80x");
}

}  // namespace
}  // namespace quilo::base
