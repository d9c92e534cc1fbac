/*
 * Runs one table of texts through ParseUint for four target types, so each row shows where the
 * same digits stop fitting.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quilo::base {
namespace {

TEST(ParseUintTest, AcceptsOnlyDigitsInRangeOfTheTarget) {
  // An empty optional means the text must be refused for that type. The numeric rows sit in pairs
  // on either side of a limit: 255 and 256, 65535 and 65536, then the largest int64_t and uint64_t
  // values and their successors. The row with an inner NUL gives its length, since the view would
  // otherwise end there, and splits the literal so that the 2 is not read as part of the octal
  // escape.
  const struct {
    std::string_view text;
    std::optional<uint64_t> u64;
    std::optional<uint16_t> u16;
    std::optional<uint8_t> u8;
    // The signed target matters for "-1" and "-0": std::from_chars would accept a minus sign here,
    // so only the digit check refuses them.
    std::optional<int64_t> i64;
  } cases[] = {
      {"0", 0, 0, 0, 0},
      {"7", 7, 7, 7, 7},
      {"007", 7, 7, 7, 7},
      {"255", 255, 255, 255, 255},
      {"256", 256, 256, std::nullopt, 256},
      {"65535", 65535, 65535, std::nullopt, 65535},
      {"65536", 65536, std::nullopt, std::nullopt, 65536},
      {"9223372036854775807", 9223372036854775807ULL, std::nullopt, std::nullopt,
       9223372036854775807LL},
      {"9223372036854775808", 9223372036854775808ULL, std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL, std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999999999", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // Nothing but digits: no empty text, sign, space, base prefix, fraction or exponent.
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // a non-ASCII digit
      {std::string_view("1\0"
                        "2",
                        3),
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // The checks are not fatal, so one bad row does not hide the rest; the text is printed to
  // identify it.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseUint<uint64_t>(c.text), c.u64) << c.text;
    EXPECT_EQ(ParseUint<uint16_t>(c.text), c.u16) << c.text;
    EXPECT_EQ(ParseUint<uint8_t>(c.text), c.u8) << c.text;
    EXPECT_EQ(ParseUint<int64_t>(c.text), c.i64) << c.text;
  }
}

}  // namespace
}  // namespace quilo::base
