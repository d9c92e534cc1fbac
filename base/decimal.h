// Reading of unsigned decimal numbers from outside text (headers, file fields, addresses, command
// lines). The one rule: one or more ASCII digits and nothing else (no sign, no spaces, no base
// prefix), with a value in range of the target type. Leading zeros are allowed; callers that
// refuse them say so where they call.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/ascii.h"

namespace quilo::base {

// The value of text as a decimal number of type T; nothing when text is empty, holds anything but
// digits, or names a value T cannot hold.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> ParseUint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quilo::base
