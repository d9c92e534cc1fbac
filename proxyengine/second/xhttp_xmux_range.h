// The ranges of the XHTTP settings (XMUX, post sizes, intervals, padding) and their draws.
#pragma once

#include <cstdint>

namespace quilo::second {

// A closed range of an XMUX setting; both 0 when the outbound sets none.
struct XmuxRange {
  int32_t from = 0;
  int32_t to = 0;
};

struct XmuxSettings {
  XmuxRange max_concurrency;
  XmuxRange max_connections;
  XmuxRange reuse_times;
  XmuxRange request_times;
  XmuxRange reusable_seconds;
  int64_t keep_alive_period = 0;  // seconds; carried for the transports, not used here
};

// The lower end when both ends are equal (or the range is reversed), else the lower end plus a
// uniform draw below the difference from the cryptographic random source.
int32_t DrawXmuxRange(const XmuxRange& range);

}  // namespace quilo::second
