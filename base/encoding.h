// Byte encodings: base64 (both alphabets, padded or not, strict or lenient) and hex.
// Byte strings are std::string throughout the code base.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::base {

inline const Error ErrBadEncoding = Error::New("malformed encoding");

enum class Base64Alphabet { kStandard, kUrl };
enum class Base64Padding { kPadded, kUnpadded };

std::string Base64Encode(std::string_view bytes,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         Base64Padding padding = Base64Padding::kPadded);

// Strict: only the given alphabet, padding exactly as given (padded input must be padded to a
// multiple of 4; unpadded input must carry no '='), no white space, and the unused bits of the
// last character must be zero. Fails with ErrBadEncoding.
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                 Base64Padding padding = Base64Padding::kPadded);

// Lenient, for text from outside that may use either alphabet: accepts '+' '/' and '-' '_', with
// or without padding, non-zero trailing bits; still refuses any other character, white space,
// misplaced padding and a length that no encoding has (4n+1).
Result<std::string> Base64DecodeLenient(std::string_view text);

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
// Either case; fails with ErrBadEncoding on an odd length or a non-hex character.
Result<std::string> HexDecode(std::string_view text);
// Exactly `length` characters, each 0-9 or a-f (digests, ids and revisions in their written form).
bool IsLowerHex(std::string_view text, size_t length);

}  // namespace quilo::base
