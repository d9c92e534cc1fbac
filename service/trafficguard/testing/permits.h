// Permits of the three shapes, written briefly, for tests.
#pragma once

#include <string_view>

#include "service/trafficguard/backend.h"

namespace quilo::trafficguard::fakes {

// The parse result is dereferenced without a check, so s must be text that parses as an address.
inline base::IpAddress Ip(std::string_view s) { return *base::IpAddress::Parse(s); }

// Sets only the fields of its shape; the rest keep Permit's defaults, as in the helpers below.
inline Permit Own(std::string_view ip, uint16_t port, uint8_t protocol) {
  Permit p;
  p.own_process = true;
  p.endpoint = {Ip(ip), port};
  p.protocol = protocol;
  return p;
}

inline Permit Loopback() {
  Permit p;
  p.loopback = true;
  return p;
}

inline Permit Interface(uint64_t luid) {
  Permit p;
  p.interface_luid = luid;
  return p;
}

}  // namespace quilo::trafficguard::fakes
