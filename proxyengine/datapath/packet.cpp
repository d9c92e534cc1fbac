#include "proxyengine/datapath/packet.h"

#include <cstring>

namespace quilo::datapath {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

base::IpAddress v4At(const uint8_t* p) { return base::IpAddress::V4({p[0], p[1], p[2], p[3]}); }
base::IpAddress v6At(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::IpAddress::V6(b);
}

// Folds the change of the 16-bit words old -> now (n bytes, even) into the checksum at sum
// (RFC 1624: HC' = ~(~HC + ~m + m')).
void adjust(uint8_t* sum, const uint8_t* old, const uint8_t* now, size_t n) {
  uint32_t acc = static_cast<uint16_t>(~be16(sum));
  for (size_t i = 0; i < n; i += 2) {
    acc += static_cast<uint16_t>(~be16(old + i));
    acc += be16(now + i);
  }
  putBe16(sum, static_cast<uint16_t>(~ChecksumFold(acc)));
}

// The same change for a field that holds a sum itself rather than its complement (the
// pseudo-header sum of a packet whose checksum is left to the kernel): S' = S + ~m + m'.
void adjustSum(uint8_t* sum, const uint8_t* old, const uint8_t* now, size_t n) {
  uint32_t acc = be16(sum);
  for (size_t i = 0; i < n; i += 2) {
    acc += static_cast<uint16_t>(~be16(old + i));
    acc += be16(now + i);
  }
  putBe16(sum, ChecksumFold(acc));
}

// Writes now over at, keeping the checksum at sum_a (a plain sum when a_partial) and the one at
// sum_b (either may be null) right.
void replace(uint8_t* at, const uint8_t* now, size_t n, uint8_t* sum_a, uint8_t* sum_b,
             bool a_partial = false) {
  if (sum_a != nullptr) (a_partial ? adjustSum : adjust)(sum_a, at, now, n);
  if (sum_b != nullptr) adjust(sum_b, at, now, n);
  std::memcpy(at, now, n);
}

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  return sum;
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

std::optional<PacketInfo> ParsePacket(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  PacketInfo info;
  const uint8_t* p = pkt.data();
  int version = p[0] >> 4;
  if (version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    size_t ihl = (p[0] & 0x0F) * 4u;
    size_t total = be16(p + 2);
    if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
    uint16_t frag = be16(p + 6);
    if ((frag & 0x3FFF) != 0) return std::nullopt;  // more fragments or an offset
    info.protocol = p[9];
    info.src.ip = v4At(p + 12);
    info.dst.ip = v4At(p + 16);
    info.l4_offset = ihl;
    info.length = total;
  } else if (version == 6) {
    if (pkt.size() < 40) return std::nullopt;
    size_t total = 40u + be16(p + 4);
    if (total > pkt.size()) return std::nullopt;
    info.protocol = p[6];
    info.src.ip = v6At(p + 8);
    info.dst.ip = v6At(p + 24);
    info.l4_offset = 40;
    info.length = total;
  } else {
    return std::nullopt;
  }
  const uint8_t* l4 = p + info.l4_offset;
  size_t l4_len = info.length - info.l4_offset;
  if (info.protocol == kProtoTcp) {
    if (l4_len < 20) return std::nullopt;
    size_t doff = (l4[12] >> 4) * 4u;
    if (doff < 20 || doff > l4_len) return std::nullopt;
    info.src.port = be16(l4);
    info.dst.port = be16(l4 + 2);
    info.tcp_flags = l4[13];
  } else if (info.protocol == kProtoUdp) {
    if (l4_len < 8) return std::nullopt;
    size_t ulen = be16(l4 + 4);
    if (ulen < 8 || ulen > l4_len) return std::nullopt;
    info.src.port = be16(l4);
    info.dst.port = be16(l4 + 2);
    info.payload = std::span<const uint8_t>(l4 + 8, ulen - 8);
  }
  return info;
}

size_t UdpSegmentSize(std::span<const uint8_t> header) {
  // struct virtio_net_hdr: flags, gso_type, hdr_len, gso_size, csum_start, csum_offset, the
  // 16-bit fields in the host's order (the interface is not set to big-endian headers).
  constexpr size_t kVnetHeader = 10;
  constexpr uint8_t kGsoUdpL4 = 5;
  if (header.size() != kVnetHeader || (header[1] & 0x7F) != kGsoUdpL4) return 0;
  uint16_t size;
  std::memcpy(&size, header.data() + 4, sizeof(size));
  return size;
}

void RewriteTcp(std::span<uint8_t> pkt, const PacketInfo& info, const Endpoint& src,
                const Endpoint& dst, bool partial) {
  uint8_t* p = pkt.data();
  uint8_t* tcp = p + info.l4_offset;
  uint8_t* tcp_sum = tcp + 16;
  bool v4 = (p[0] >> 4) == 4;
  size_t alen = v4 ? 4 : 16;
  uint8_t* src_at = v4 ? p + 12 : p + 8;
  uint8_t* dst_at = v4 ? p + 16 : p + 24;
  uint8_t* ip_sum = v4 ? p + 10 : nullptr;
  // The addresses are in both the IPv4 header checksum and the TCP pseudo header.
  replace(src_at, src.ip.bytes().data(), alen, tcp_sum, ip_sum, partial);
  replace(dst_at, dst.ip.bytes().data(), alen, tcp_sum, ip_sum, partial);
  // The ports are covered by the full checksum only; the kernel sums them for a partial one.
  uint8_t port[2];
  putBe16(port, src.port);
  replace(tcp, port, 2, partial ? nullptr : tcp_sum, nullptr);
  putBe16(port, dst.port);
  replace(tcp + 2, port, 2, partial ? nullptr : tcp_sum, nullptr);
}

std::vector<uint8_t> BuildUdp(const Endpoint& src, const Endpoint& dst,
                              std::span<const uint8_t> payload) {
  bool v4 = src.ip.IsV4();
  size_t ip_len = v4 ? 20 : 40;
  size_t alen = v4 ? 4 : 16;
  size_t udp_len = 8 + payload.size();
  std::vector<uint8_t> out(ip_len + udp_len, 0);
  uint8_t* p = out.data();
  if (v4) {
    p[0] = 0x45;
    putBe16(p + 2, static_cast<uint16_t>(out.size()));
    p[8] = 64;
    p[9] = kProtoUdp;
    std::memcpy(p + 12, src.ip.bytes().data(), 4);
    std::memcpy(p + 16, dst.ip.bytes().data(), 4);
    putBe16(p + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p, 20}))));
  } else {
    p[0] = 0x60;
    putBe16(p + 4, static_cast<uint16_t>(udp_len));
    p[6] = kProtoUdp;
    p[7] = 64;
    std::memcpy(p + 8, src.ip.bytes().data(), 16);
    std::memcpy(p + 24, dst.ip.bytes().data(), 16);
  }
  uint8_t* udp = p + ip_len;
  putBe16(udp, src.port);
  putBe16(udp + 2, dst.port);
  putBe16(udp + 4, static_cast<uint16_t>(udp_len));
  std::memcpy(udp + 8, payload.data(), payload.size());
  uint32_t sum = ChecksumAdd(0, {src.ip.bytes().data(), alen});
  sum = ChecksumAdd(sum, {dst.ip.bytes().data(), alen});
  sum += kProtoUdp;
  sum += static_cast<uint32_t>(udp_len);
  sum = ChecksumAdd(sum, {udp, udp_len});
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(sum));
  putBe16(udp + 6, c == 0 ? 0xFFFF : c);
  return out;
}

}  // namespace quilo::datapath
