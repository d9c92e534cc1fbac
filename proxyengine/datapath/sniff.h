// Recognising a connection's protocol and name from its first bytes, for the route rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quilo::datapath {

struct Sniffed {
  std::string protocol;  // "tls", "http", "dns" or ""
  std::string domain;    // lower case; "" when none was found
};

// The first bytes a client sent on a TCP connection to port.
Sniffed SniffStream(std::span<const uint8_t> data, uint16_t port);
// One UDP datagram.
Sniffed SniffDatagram(std::span<const uint8_t> data);

// Whether sniffing a TCP connection to port (tcp) or a datagram can ever report protocol ("" for
// nothing found): a rule asking for another cannot match, whatever the client sends.
bool SniffCanFind(std::string_view protocol, bool tcp, uint16_t port);

}  // namespace quilo::datapath
