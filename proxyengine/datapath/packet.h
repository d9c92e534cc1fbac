// IPv4 and IPv6 packets as the TUN carries them: reading the headers the stack needs, rewriting
// addresses and ports with checksums kept right, and making UDP packets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/netaddr.h"

namespace quilo::datapath {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

struct Endpoint {
  base::IpAddress ip;
  uint16_t port = 0;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct PacketInfo {
  uint8_t protocol = 0;  // kProtoTcp, kProtoUdp or another
  Endpoint src;
  Endpoint dst;
  size_t l4_offset = 0;  // where the TCP or UDP header starts
  size_t length = 0;     // the IP packet's own length
  uint8_t tcp_flags = 0;
  std::span<const uint8_t> payload;  // UDP only
};

// The headers of one packet; nothing for a packet that is malformed, a fragment, or carries
// IPv6 extension headers.
std::optional<PacketInfo> ParsePacket(std::span<const uint8_t> packet);

// The segment size of a UDP packet that the kernel segments (the offload header before it says
// so, with its datagrams' payload size): 0 for any other packet, or when header is not a whole
// offload header.
size_t UdpSegmentSize(std::span<const uint8_t> header);

// Rewrites a TCP packet's addresses and ports in place (the families must stay the same) and
// updates the IPv4 header checksum and the TCP checksum. With partial_checksum the TCP checksum
// field holds only the pseudo-header sum (offloaded packets): only the addresses count there.
void RewriteTcp(std::span<uint8_t> packet, const PacketInfo& info, const Endpoint& src,
                const Endpoint& dst, bool partial_checksum = false);

// A UDP packet from src to dst (same family) carrying payload, with both checksums.
std::vector<uint8_t> BuildUdp(const Endpoint& src, const Endpoint& dst,
                              std::span<const uint8_t> payload);

// The Internet checksum of data added to sum (not complemented, not folded).
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
uint16_t ChecksumFold(uint32_t sum);

}  // namespace quilo::datapath
