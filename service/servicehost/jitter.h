// A random offset for timers, so that many machines do not act at the same moment.
#pragma once

#include <chrono>

namespace quilo::servicehost {

// Uniform in [-d, +d] from the cryptographic random source; 0 for d <= 0 and when the source
// fails. Never overflows: for d up to the largest duration, 2d + 1 still fits in 64 unsigned bits.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d);

}  // namespace quilo::servicehost
