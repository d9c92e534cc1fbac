// Coverage feedback for libFuzzer from GCC. The code under test is built with
// -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc at every edge; libFuzzer no
// longer reads that hook itself, so this one hashes the caller's address into a table of 8-bit
// counters and hands the table to libFuzzer as one module of inline counters.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 16;
alignas(4096) uint8_t counters[kCounters];

__attribute__((constructor, no_sanitize_coverage)) void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 12)) & (kCounters - 1)]++;
}

// GCC also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
