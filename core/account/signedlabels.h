// The domain-separation labels at the head of the messages a device login key signs. The account
// server builds the same messages, so these texts are fixed: changing one breaks every enrolled
// device. Header-only, so that the fake account API checks signatures with the very same text.
#pragma once

#include <cstddef>
#include <string_view>

namespace quilo::account {

// Heads the device-login message (21 ASCII characters, then a zero byte).
inline constexpr std::string_view kDeviceLoginLabel = "quilo-device-login-v1";
// Heads the account step-up message (23 ASCII characters, then a zero byte).
inline constexpr std::string_view kStepUpLabel = "quilo-account-stepup-v1";

inline constexpr size_t kDeviceLoginMessageSize = 86;
inline constexpr size_t kStepUpMessageSize = 136;

static_assert(kDeviceLoginLabel.size() == 21);
static_assert(kStepUpLabel.size() == 23);

}  // namespace quilo::account
