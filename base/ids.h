// Identifiers that later name files and folders: operation, release and lease ids.
#pragma once

#include <string_view>

namespace quilo::base {

// 1 to 80 characters, each an ASCII letter, digit, '.' or '-', and neither "." nor "..", so that
// an id used as one path element can never climb out of its folder. (A different rule from the
// account's UUID ids.)
bool IsFileSafeId(std::string_view id);

}  // namespace quilo::base
