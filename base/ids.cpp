/*
 * Rejects bad lengths and the two dot names first, then stops at the first byte outside the
 * allow-list.
 */
#include "base/ids.h"

#include "base/ascii.h"

namespace quilo::base {

bool IsFileSafeId(std::string_view id) {
  if (id.empty() || id.size() > 80 || id == "." || id == "..") return false;
  for (char c : id) {
    if (!IsAsciiAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace quilo::base
