// UUIDs: parsing of the common textual forms, the canonical form, and random (version 4) ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::base {

inline const Error ErrBadUuid = Error::New("malformed uuid");

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // Canonical form: lower-case 8-4-4-4-12.
  std::string String() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Accepts 8-4-4-4-12 in either case, the same in braces, with a "urn:uuid:" prefix, and 32 bare
// hex digits. Anything else fails with ErrBadUuid.
Result<Uuid> ParseUuid(std::string_view text);

// True only for the canonical lower-case 8-4-4-4-12 form.
bool IsCanonicalUuid(std::string_view text);

// A random version 4, variant 10 UUID from the cryptographic random source.
Result<Uuid> NewUuidV4();

}  // namespace quilo::base
