/*
 * Maps and compares text byte by byte; the comparison builds no lowered copies.
 */
#include "base/ascii.h"

namespace quilo::base {

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle it and b[i] stays in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

}  // namespace quilo::base
