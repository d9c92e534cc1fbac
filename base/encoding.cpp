/*
 * Turns byte strings into base64 or hex text and back. Both base64 decoders settle the padding
 * first and pass the remaining characters to decodeBody, which looks each one up in a 256-entry
 * table built at compile time. They differ in the table they pass and in whether leftover bits
 * must be zero. Encoding has no failure result, while decoding reports ErrBadEncoding and wipes
 * the bytes already produced when a bad character stops it.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/secret.h"

namespace quilo::base {
namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kInvalid = -1;

// Character -> 6-bit value; kInvalid for characters outside the table.
struct DecodeTable {
  std::array<int8_t, 256> value{};
};

// Entries start as kInvalid because 0 is the value of 'A'. Characters common to both alphabets get
// the same value twice, so two different alphabets give their union: '+' and '-' both map to 62.
constexpr DecodeTable makeTable(std::string_view a, std::string_view b) {
  DecodeTable t{};
  for (auto& v : t.value) v = kInvalid;
  for (size_t i = 0; i < a.size(); ++i)
    t.value[static_cast<uint8_t>(a[i])] = static_cast<int8_t>(i);
  for (size_t i = 0; i < b.size(); ++i)
    t.value[static_cast<uint8_t>(b[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = makeTable(kStandardChars, kStandardChars);
constexpr DecodeTable kUrlTable = makeTable(kUrlChars, kUrlChars);
constexpr DecodeTable kEitherTable = makeTable(kStandardChars, kUrlChars);

// Decodes data characters only (no '='); length % 4 must not be 1. With strict_bits the bits of
// the last character that fall past the final byte must be zero.
Result<std::string> decodeBody(std::string_view text, const DecodeTable& table, bool strict_bits) {
  // A remainder of 2 characters yields one byte and 3 yield two, but a single character holds just
  // 6 bits, less than a byte.
  if (text.size() % 4 == 1) return Fail(ErrBadEncoding);
  std::string out;
  // Never too small (7 characters give 3 + 2 = 5 bytes), so the string does not regrow and leave
  // decoded bytes in a freed buffer that Wipe cannot reach.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // Where char is signed, bytes above 0x7F would give a negative index without the cast.
    const int8_t v = table.value[static_cast<uint8_t>(c)];
    if (v == kInvalid) {
      Wipe(out);  // what was decoded so far may be key material
      return Fail(ErrBadEncoding);
    }
    // Old bits may shift off the top, since at most the low 12 are still needed. For "Zm8" the
    // values 25, 38, 60 give 'f' with 4 bits left, then 'o' with 2 left.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 0, 2 or 4 bits remain unused after the last whole byte.
  if (strict_bits && (acc & ((1u << bits) - 1)) != 0) {
    // "Zh" ends here: 'h' is 33 (100001), and its low four bits, 0001, lie past the only byte.
    Wipe(out);
    return Fail(ErrBadEncoding);
  }
  return out;
}

// Splits off the trailing '=' and checks that they are exactly the padding the data needs.
bool splitPadding(std::string_view text, std::string_view& body) {
  size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  body = text.substr(0, text.size() - pads);
  // Text without '=' passes at any length, which lets the lenient decoder take unpadded input.
  if (pads == 0) return true;
  const size_t rem = body.size() % 4;
  return (rem == 2 && pads == 2) || (rem == 3 && pads == 1);
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::kUrl ? kUrlChars : kStandardChars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t stops sign extension, which would set high bits and push n >> 18 past
    // the 64 characters.
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(chars[n >> 18]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(chars[(n >> 6) & 63]);
    out.push_back(chars[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte left gives two characters, two give three. The missing low bits stay zero, as strict
  // decoding demands.
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out.push_back(chars[n >> 18]);
    out.push_back(chars[(n >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(n >> 6) & 63]);
    if (padding == Base64Padding::kPadded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::kUrl ? kUrlTable : kStandardTable;
  std::string_view body = text;
  if (padding == Base64Padding::kPadded) {
    // The length test is what refuses "Zg" here, as splitPadding accepts text with no '='.
    if (text.size() % 4 != 0 || !splitPadding(text, body)) return Fail(ErrBadEncoding);
  }
  // Any '=' left in the body is refused by the table.
  return decodeBody(body, table, /*strict_bits=*/true);
}

Result<std::string> Base64DecodeLenient(std::string_view text) {
  std::string_view body;
  if (!splitPadding(text, body)) return Fail(ErrBadEncoding);
  return decodeBody(body, kEitherTable, /*strict_bits=*/false);
}

std::string HexEncode(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!IsAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

Result<std::string> HexDecode(std::string_view text) {
  // An even length also keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return Fail(ErrBadEncoding);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      Wipe(out);
      return Fail(ErrBadEncoding);
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace quilo::base
