// ASCII character tests and case mapping for protocol text (host names, header names, hex,
// numbers). Unlike <cctype> they do not depend on the locale, and bytes >= 0x80 are never letters
// or digits.
#pragma once

#include <string>
#include <string_view>

namespace quilo::base {

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
// 0-9, a-f or A-F.
constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hex digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A-Z mapped to a-z; every other byte as it is.
constexpr char AsciiToLower(char c) {
  return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
// The text with A-Z mapped to a-z.
std::string AsciiLowered(std::string_view text);
// Whether a and b are equal once A-Z are mapped to a-z.
bool EqualAsciiFold(std::string_view a, std::string_view b);

}  // namespace quilo::base
