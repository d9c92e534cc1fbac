/*
 * Checks the base64 and hex functions against fixed vectors, round trips and tables of malformed
 * text. Encoder output is fed back to the strict decoder in the same mode and, for short inputs,
 * to the lenient one. Refusals must carry ErrBadEncoding itself, not merely fail.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace quilo::base {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

// Holds each byte value once, in order, so the round trips meet NUL and bytes with the high bit
// set. The counter is an int because an 8-bit one could not reach 256.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view padded;
  };
  // The RFC 4648 vectors: prefixes of "foobar" from 0 to 6 bytes, which meet each remainder modulo
  // 3 at least twice.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.padded);
    // value() throws when decoding failed, so a refusal here ends the test instead of comparing
    // garbage.
    EXPECT_EQ(Base64Decode(c.padded).value(), c.bytes);
    // Without '=' find returns npos, and substr then keeps the whole text.
    std::string unpadded(c.padded.substr(0, c.padded.find('=')));
    EXPECT_EQ(Base64Encode(c.bytes, A::kStandard, P::kUnpadded), unpadded);
    EXPECT_EQ(Base64Decode(unpadded, A::kStandard, P::kUnpadded).value(), c.bytes);
  }
  // The two alphabets differ only in the last two characters.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  // The bits of 0xFB 0xFF, filled up with zeros, split into 62, 63 and 60; only the first two
  // depend on the alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff", A::kUrl), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", A::kUrl, P::kUnpadded), "-_8");
}

TEST(Base64Test, EveryModeRoundTripsEveryLength) {
  const std::string bytes = allBytes();
  for (A a : {A::kStandard, A::kUrl}) {
    for (P p : {P::kPadded, P::kUnpadded}) {
      for (size_t n = 0; n <= 7; ++n) {
        // Start 0 brings in NUL, and 249 + 7 = 256 reaches exactly the last byte. The high bytes
        // from 249 on also produce the values 62 and 63, where the alphabets differ.
        for (size_t start : {size_t{0}, size_t{100}, size_t{249}}) {
          const std::string in = bytes.substr(start, n);
          const std::string text = Base64Encode(in, a, p);
          EXPECT_EQ(Base64Decode(text, a, p).value(), in) << text;
          // The lenient decoder is not told the mode, so one call must cope with the output of all
          // four.
          EXPECT_EQ(Base64DecodeLenient(text).value(), in) << text;
        }
      }
      // 256 bytes leave a remainder of 1, so this long text also ends in a partial group: 344
      // characters padded, 342 unpadded.
      const std::string text = Base64Encode(bytes, a, p);
      EXPECT_EQ(Base64Decode(text, a, p).value(), bytes);
    }
  }
}

TEST(Base64Test, StrictRefusals) {
  struct Case {
    std::string_view text;
    A alphabet;
    P padding;
  };
  // The cases stop at different checks. "Zg=" fails on length, "Zm9v====" in splitPadding (four
  // '=' after a complete group), and "Zg==Zg==" only in the table, because its body "Zg==Zg" still
  // contains '='. The case with a NUL gives its length explicitly, as a plain literal would end at
  // the NUL.
  const Case cases[] = {
      // Padded: the length is a multiple of 4 and '=' only closes the last group.
      {"Zg", A::kStandard, P::kPadded},
      {"Zg=", A::kStandard, P::kPadded},
      {"Zg===", A::kStandard, P::kPadded},
      {"Z===", A::kStandard, P::kPadded},
      {"====", A::kStandard, P::kPadded},
      {"Zm9v====", A::kStandard, P::kPadded},
      {"Zg==Zg==", A::kStandard, P::kPadded},
      {"=Zg=", A::kStandard, P::kPadded},
      {"Zm=v", A::kStandard, P::kPadded},
      {"Zm9vY===", A::kStandard, P::kPadded},
      // Unused bits of the last character must be zero.
      {"Zh==", A::kStandard, P::kPadded},
      {"Zm9=", A::kStandard, P::kPadded},
      {"Zh", A::kStandard, P::kUnpadded},
      {"Zm9", A::kStandard, P::kUnpadded},
      {"Zh==", A::kUrl, P::kPadded},
      {"Zm9", A::kUrl, P::kUnpadded},
      // Unpadded: no '=' at all, and no length of 4n+1.
      {"Zg==", A::kStandard, P::kUnpadded},
      {"Zm8=", A::kStandard, P::kUnpadded},
      {"Zg==", A::kUrl, P::kUnpadded},
      {"Z", A::kStandard, P::kUnpadded},
      {"Zm9vY", A::kUrl, P::kUnpadded},
      // Only the chosen alphabet.
      {"-_8=", A::kStandard, P::kPadded},
      {"+/8=", A::kUrl, P::kPadded},
      {"-_8", A::kStandard, P::kUnpadded},
      {"+/8", A::kUrl, P::kUnpadded},
      // No white space or other characters anywhere.
      {" Zg==", A::kStandard, P::kPadded},
      {"Zg==\n", A::kStandard, P::kPadded},
      {"Zm9v\r\nYg==", A::kStandard, P::kPadded},
      {"Zm 9", A::kStandard, P::kUnpadded},
      {std::string_view("Zm9\0", 4), A::kStandard, P::kPadded},
      {"Zm9\xc3", A::kStandard, P::kPadded},
      {"Zm9.", A::kUrl, P::kPadded},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.text, c.alphabet, c.padding);
    EXPECT_FALSE(r) << "'" << c.text << "' alphabet " << static_cast<int>(c.alphabet) << " padding "
                    << static_cast<int>(c.padding);
    // EXPECT_FALSE does not stop the test, and error() may only be read when there is no value.
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadEncoding));
    }
  }
}

TEST(Base64Test, Lenient) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  // "Zm9" ends in 61 (111101); its last two bits, 01, are dropped, so it decodes like "Zm8".
  const Case accepted[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zm8", "fo"},
      {"Zm8=", "fo"},
      {"+/8=", "\xfb\xff"},
      {"-_8", "\xfb\xff"},
      {"-/8", "\xfb\xff"},  // mixed alphabets
      {"Zh==", "f"},        // non-zero unused bits
      {"Zh", "f"},
      {"Zm9", "fo"},
  };
  for (const Case& c : accepted) {
    auto r = Base64DecodeLenient(c.text);
    // ASSERT, because *r on a failed result is undefined.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
  // Padding may be absent but not wrong: "Zm9vYg=" has a body of 6, remainder 2, and so needs two
  // '=' or none.
  for (std::string_view text :
       {"Z", "Zm9vY", "Z===", "Zg=", "Zg===", "====", "=", "Zg==Zg==", "=Zg=", "Zm=v",
        "Zm9vYg=", "Zm9vY===", "Zg ==", " Zg", "Zg\n", "Zg\t==", "Zm9.", "Zm9v!"}) {
    auto r = Base64DecodeLenient(text);
    EXPECT_FALSE(r) << "'" << text << "'";
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadEncoding));
    }
  }
}

TEST(HexTest, EncodeLowerDecodeEitherCase) {
  EXPECT_EQ(HexEncode(""), "");
  // The length is given because the literal starts with NUL and would otherwise be read as empty.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff\x10", 4)), "00abff10");
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(HexDecode("").value(), "");
  const std::string bytes = allBytes();
  EXPECT_EQ(HexDecode(HexEncode(bytes)).value(), bytes);

  // "0", "abc", " 00" and "00 " stop at the odd length; the others are even and must be caught
  // digit by digit.
  for (std::string_view text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "\xc3\xa9"}) {
    auto r = HexDecode(text);
    EXPECT_FALSE(r) << "'" << text << "'";
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadEncoding));
    }
  }
}

TEST(HexTest, IsLowerHexNeedsTheExactLengthAndLowerCase) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef", 16));
  EXPECT_TRUE(IsLowerHex("", 0));
  // Each text breaks one rule: upper case, one character short, one too long, a letter past 'f', a
  // space.
  for (std::string_view text : {"0123456789abcdeF", "0123456789abcde", "0123456789abcdef0",
                                "0123456789abcdeg", "0123456789abcde "}) {
    EXPECT_FALSE(IsLowerHex(text, 16)) << "'" << text << "'";
  }
  // The NUL counts towards the 16, so it is the character test that refuses this text.
  EXPECT_FALSE(IsLowerHex(std::string_view("0123456789abcde\0", 16), 16));
}

}  // namespace
}  // namespace quilo::base
