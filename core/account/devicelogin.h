// Device login: a registered device signs in again without the password by signing the server's
// challenge with its device login key. The calls are methods of Client (EnrollDeviceKey,
// DeviceKeyChallenge, RecoverDeviceSession, SignOut), sent through the ordinary pipeline.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quilo::account {

inline constexpr size_t kDeviceNonceSize = 32;
// The longest signature the client sends (a DER P-256 signature is at most 72 bytes).
inline constexpr size_t kMaxDeviceSignature = 128;

// A challenge of the server for one enrolled key.
struct DeviceLoginChallenge {
  std::string key_id;
  std::string id;
  std::string nonce;  // 32 raw bytes
  base::Time expires_at;

  friend std::ostream& operator<<(std::ostream& os, const DeviceLoginChallenge&) {
    return os << "DeviceLoginChallenge([private])";
  }
};

// The 86 bytes the device key signs for a challenge: the label and a zero byte, the key id and
// the challenge id as raw UUID bytes, then the nonce. The ids may be in any usual UUID text form
// but not the all-zero UUID, and the nonce must be 32 bytes; ErrInvalidResponse otherwise.
base::Result<std::string> DeviceLoginMessage(std::string_view key_id, std::string_view challenge_id,
                                             std::string_view nonce);

}  // namespace quilo::account
