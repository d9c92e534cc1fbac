/*
 * Converts UUIDs between text and 16 raw bytes and makes random ones. ParseUuid picks the form by
 * length, strips any wrapper and leaves the digits to parseDigits; String writes the bytes back in
 * the canonical form that IsCanonicalUuid tests without parsing. The functions keep no state
 * between calls.
 */
#include "base/uuid.h"

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/random.h"

namespace quilo::base {
namespace {

// Indexes into the 36-character text, dashes included; String counts hex digits alone and so uses
// 8, 12, 16 and 20.
bool isDashAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// 32 hex digits, with dashes at the 8-4-4-4-12 places when dashed.
Result<Uuid> parseDigits(std::string_view text, bool dashed) {
  if (text.size() != (dashed ? 36u : 32u)) return Fail(ErrBadUuid);
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (dashed && isDashAt(i)) {
      if (text[i] != '-') return Fail(ErrBadUuid);
    } else {
      hex.push_back(text[i]);
    }
  }
  auto raw = HexDecode(hex);
  // Characters were copied unchecked, so a letter such as "g" or a stray dash is caught only here.
  if (!raw) return Fail(ErrBadUuid);
  Uuid u;
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>((*raw)[i]);
  return u;
}

}  // namespace

std::string Uuid::String() const {
  const std::string hex =
      HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

Result<Uuid> ParseUuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Each length belongs to one form: 38 is 36 plus two braces, 45 is 36 plus the nine characters
  // of the prefix. The length also keeps the substr calls below in range.
  switch (text.size()) {
    case 32:
      return parseDigits(text, /*dashed=*/false);
    case 36:
      return parseDigits(text, /*dashed=*/true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return Fail(ErrBadUuid);
      return parseDigits(text.substr(1, 36), /*dashed=*/true);
    case 45:
      // The URN namespace identifier is case-insensitive.
      if (!EqualAsciiFold(text.substr(0, kUrn.size()), kUrn)) return Fail(ErrBadUuid);
      return parseDigits(text.substr(kUrn.size()), /*dashed=*/true);
    default:
      return Fail(ErrBadUuid);
  }
}

bool IsCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isDashAt(i) ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<Uuid> NewUuidV4() {
  auto random = RandomBytes(16);
  if (!random) return Fail(random.error());
  Uuid u;
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>((*random)[i]);
  // The masks clear just the bits being set: 0xFF becomes 0x4F here and 0xBF in byte 8.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // variant 10
  return u;
}

}  // namespace quilo::base
