// The part of the security descriptor language that this system writes: an optional owner and
// group, and a DACL of allow entries ("D:P(A;;GA;;;SY)(A;;0x0012019b;;;S-1-5-21-...)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::identity {

inline const base::Error ErrBadDescriptor = base::Error::New("malformed security descriptor");

// Access rights that matter for the objects mapped here.
inline constexpr uint32_t kFileReadData = 0x1;
inline constexpr uint32_t kFileWriteData = 0x2;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;

struct Ace {
  std::string sid;  // standard string form; aliases such as "SY" are resolved
  uint32_t mask = 0;

  bool CanRead() const { return mask & (kFileReadData | kGenericAll | kGenericRead); }
  bool CanWrite() const { return mask & (kFileWriteData | kGenericAll | kGenericWrite); }
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct SecurityDescriptor {
  std::string owner;  // empty when not given
  std::string group;
  bool has_dacl = false;
  bool protected_dacl = false;
  std::vector<Ace> allow;
};

// Parses O:, G: and D: sections. Only allow entries are accepted (a deny entry, a SACL or an
// unknown right is ErrBadDescriptor, so nothing is silently granted or dropped). Rights: GA, GR,
// GW, GX, FA, FR, FW, FX or a hex mask; SIDs: SY, BA, BU, WD, AU or a SID in standard form.
base::Result<SecurityDescriptor> ParseSddl(std::string_view text);

}  // namespace quilo::identity
