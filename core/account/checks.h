// Shared checks of credentials and identifiers.
#pragma once

#include <string_view>

#include "base/secret.h"

namespace quilo::account {

// 1..512 bytes, each printable ASCII other than space (0x21..0x7E).
bool validSecret(std::string_view text);
inline bool validSecret(const base::Secret& s) { return validSecret(s.Reveal()); }

// A UUID in its canonical lower-case 8-4-4-4-12 form, other than the all-zero UUID.
bool validID(std::string_view text);

// The unpadded base64url encoding of at least 32 bytes, at most 512 characters.
bool validRequesterVerifier(std::string_view text);
inline bool validRequesterVerifier(const base::Secret& s) {
  return validRequesterVerifier(s.Reveal());
}

// 1..max bytes, each 0x21..0x7E.
bool printableToken(std::string_view text, size_t max);

}  // namespace quilo::account
