// Object keys for tests: recognisable, distinct per test file (tag) and per object (last).
#pragma once

#include <cstdint>

#include "platform/wfp/wfp.h"

namespace quilo::wfp {

inline Guid TestKey(uint8_t tag, uint8_t last) {
  Guid g;
  g.bytes[0] = tag;
  g.bytes[15] = last;
  return g;
}

}  // namespace quilo::wfp
