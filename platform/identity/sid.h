// Security identifiers: parsing and the standard string form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::identity {

inline const base::Error ErrBadSid = base::Error::New("malformed security identifier");

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";

struct Sid {
  static constexpr size_t kMaxSubAuthorities = 15;
  static constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

  uint8_t revision = 1;
  uint64_t authority = 0;  // 48 bits
  std::vector<uint32_t> sub_authorities;

  friend bool operator==(const Sid&, const Sid&) = default;
};

// Reads a SID as the system does: "S-1-" (either case of the S), the authority in decimal or as
// "0x" hex, then up to 15 decimal sub-authorities of 32 bits each, separated by "-". Leading zeros
// are accepted here; white space, signs, empty numbers and values out of range are not.
base::Result<Sid> ParseSid(std::string_view text);

// The standard string form: "S-1-", the authority in decimal (as "0x" and 12 upper-case hex
// digits when it does not fit in 32 bits), then each sub-authority in decimal. ParseSid of this
// text gives the same SID back, and formatting that again the same bytes.
std::string FormatSid(const Sid& sid);

// True when text is exactly the standard form of the SID it spells.
bool IsCanonicalSid(std::string_view text);

}  // namespace quilo::identity
