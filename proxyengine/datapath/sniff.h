// Recognising a connection's protocol and name from its first bytes, for the route rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quilo::datapath {

struct Sniffed {
  std::string protocol;  // "tls", "http", "dns" or ""
  std::string domain;    // lower case; "" when none was found
};

// The first bytes a client sent on a TCP connection to port.
Sniffed SniffStream(std::span<const uint8_t> data, uint16_t port);
// One UDP datagram.
Sniffed SniffDatagram(std::span<const uint8_t> data);

}  // namespace quilo::datapath
