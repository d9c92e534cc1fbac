// The account's devices: the record the API keeps for each installation, and what a
// registration hands back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace quilo::account {

inline constexpr size_t kMaxDeviceLabel = 80;  // code points

struct Device {
  std::string id;
  std::string label;
  std::string platform;  // "ios", "android", "browser", "macos", "windows" or "linux"
  std::string status;    // "provisioning", "active" or "revoked"
  int64_t config_revision = 0;
  base::Time created_at;
  std::optional<base::Time> last_seen_at;
  std::optional<base::Time> revoked_at;
};
const json::Table<Device>& JsonFields(json::Tag<Device>);

// A canonical id, a label that is not blank and has at most 80 characters, a known platform and
// status, a positive configuration revision and a creation time. The optional times are not
// checked.
bool validDevice(const Device& d);

// The platforms a desktop installation may register as. The app registers as kWindows.
enum class DesktopPlatform { kMacos, kWindows, kLinux };
inline constexpr json::EnumText<DesktopPlatform> kDesktopPlatformTexts[] = {
    {DesktopPlatform::kMacos, "macos"},
    {DesktopPlatform::kWindows, "windows"},
    {DesktopPlatform::kLinux, "linux"},
};
inline std::span<const json::EnumText<DesktopPlatform>> JsonEnum(json::Tag<DesktopPlatform>) {
  return kDesktopPlatformTexts;
}
// The platform's wire text; empty for a value outside the set.
std::string_view DesktopPlatformText(DesktopPlatform p);

// The result of a registration.
struct Registration {
  account::Device device;
  base::Secret token;         // the device token to present from now on
  bool newly_issued = false;  // the server issued a new token (else the one sent is kept)
};

}  // namespace quilo::account
