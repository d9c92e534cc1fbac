/*
 * Reduces eight random bytes to an offset in [0, 2d], then shifts it down by d to centre it on
 * zero.
 */
#include "service/servicehost/jitter.h"

#include <cstdint>
#include <cstring>

#include "base/random.h"

namespace quilo::servicehost {

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return std::chrono::nanoseconds(0);
  base::Result<std::string> bytes = base::RandomBytes(8);
  if (!bytes || bytes->size() != 8) return std::chrono::nanoseconds(0);
  uint64_t r = 0;
  std::memcpy(&r, bytes->data(), sizeof r);
  const uint64_t dd = static_cast<uint64_t>(d.count());
  const uint64_t offset = r % (2 * dd + 1);  // in [0, 2d]
  // Taking the smaller from the larger keeps the unsigned difference from wrapping: with d = 5, r
  // = 13 gives offset 2, hence -3.
  if (offset >= dd) return std::chrono::nanoseconds(static_cast<int64_t>(offset - dd));
  return std::chrono::nanoseconds(-static_cast<int64_t>(dd - offset));
}

}  // namespace quilo::servicehost
