/*
 * Checks packet parsing, in-place TCP rewriting and UDP building against checksums summed anew
 * over the whole packet. tcpPacket makes a packet by hand, the code under test reads or changes
 * it, and transportSum then judges the result. Both helpers use the library's ChecksumAdd and
 * ChecksumFold, so the tests compare the incremental update with a full sum but do not check the
 * summing itself. Changes to the hand-made layout must keep the byte offsets used by the malformed
 * cases.
 */
#include "proxyengine/datapath/packet.h"

#include <cstring>

#include <gtest/gtest.h>

namespace quilo::datapath {
namespace {

// Dereferences the parse result unchecked, so it takes only valid address literals.
base::IpAddress ip(const char* s) { return *base::IpAddress::Parse(s); }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The transport checksum over the pseudo header and the segment, computed from scratch.
uint16_t transportSum(const std::vector<uint8_t>& pkt, bool include_segment) {
  bool v4 = (pkt[0] >> 4) == 4;
  size_t ihl = v4 ? (pkt[0] & 0xF) * 4u : 40u;
  size_t alen = v4 ? 4 : 16;
  const uint8_t* src = v4 ? &pkt[12] : &pkt[8];
  uint32_t sum = ChecksumAdd(0, {src, alen});
  // The destination directly follows the source in both families: 12 + 4 = 16 for IPv4 and 8 + 16
  // = 24 for IPv6.
  sum = ChecksumAdd(sum, {src + alen, alen});
  sum += v4 ? pkt[9] : pkt[6];
  sum += static_cast<uint32_t>(pkt.size() - ihl);
  if (include_segment) sum = ChecksumAdd(sum, {pkt.data() + ihl, pkt.size() - ihl});
  // Not complemented. Over a segment with a valid checksum in place the result is 0xFFFF, because
  // a sum and its complement add up to that.
  return ChecksumFold(sum);
}

// A TCP SYN with a payload, checksums valid (or, partial, the pseudo-header sum in place).
std::vector<uint8_t> tcpPacket(const Endpoint& src, const Endpoint& dst, bool partial = false) {
  bool v4 = src.ip.IsV4();
  size_t ihl = v4 ? 20 : 40;
  // A 20-byte TCP header and 5 bytes of payload make a segment of 25 bytes, so the sum also has to
  // handle an odd last byte.
  std::vector<uint8_t> p(ihl + 20 + 5, 0);
  if (v4) {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = kProtoTcp;
    std::memcpy(&p[12], src.ip.bytes().data(), 4);
    std::memcpy(&p[16], dst.ip.bytes().data(), 4);
    // Computed while the checksum field is still zero, as the header checksum requires.
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p.data(), 20})));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
  } else {
    p[0] = 0x60;
    // The IPv6 length leaves out the fixed header: 20 + 5 = 25.
    p[5] = 25;
    p[6] = kProtoTcp;
    p[7] = 64;
    std::memcpy(&p[8], src.ip.bytes().data(), 16);
    std::memcpy(&p[24], dst.ip.bytes().data(), 16);
  }
  uint8_t* t = &p[ihl];
  t[0] = static_cast<uint8_t>(src.port >> 8);
  t[1] = static_cast<uint8_t>(src.port);
  t[2] = static_cast<uint8_t>(dst.port >> 8);
  t[3] = static_cast<uint8_t>(dst.port);
  // The upper four bits give the header length in 32-bit words: 5 * 4 = 20 bytes, no options.
  t[12] = 0x50;
  t[13] = kTcpSyn;
  std::memcpy(t + 20, "hello", 5);
  // A partial packet stores the plain pseudo-header sum, a full one the complement over header and
  // data too. Both are taken while the field is zero.
  uint16_t c = partial ? transportSum(p, false) : static_cast<uint16_t>(~transportSum(p, true));
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return p;
}

TEST(Packet, RewriteKeepsEveryChecksumRight) {
  struct Case {
    Endpoint src, dst, new_src, new_dst;
  };
  // The last case uses extreme ports and addresses, such as port 65535 becoming 0, to drive the
  // carries of the incremental update.
  std::vector<Case> cases = {
      {{ip("172.19.0.1"), 40000}, {ip("198.18.0.2"), 443}, {ip("172.19.0.2"), 10000},
       {ip("172.19.0.1"), 35555}},
      {{ip("fdfe:dcba:9876::1"), 51000}, {ip("2001:db8::5"), 80}, {ip("fdfe:dcba:9876::2"), 10001},
       {ip("fdfe:dcba:9876::1"), 1}},
      {{ip("10.0.0.1"), 65535}, {ip("255.255.255.254"), 1}, {ip("0.0.0.1"), 0},
       {ip("10.0.0.1"), 65535}},
  };
  for (const Case& c : cases) {
    for (bool partial : {false, true}) {
      SCOPED_TRACE(c.src.ip.String() + (partial ? " partial" : " full"));
      std::vector<uint8_t> p = tcpPacket(c.src, c.dst, partial);
      auto info = ParsePacket(p);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->src, c.src);
      EXPECT_EQ(info->dst, c.dst);
      EXPECT_EQ(info->tcp_flags, kTcpSyn);
      RewriteTcp(p, *info, c.new_src, c.new_dst, partial);
      auto after = ParsePacket(p);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->src, c.new_src);
      EXPECT_EQ(after->dst, c.new_dst);
      size_t ihl = c.src.ip.IsV4() ? 20 : 40;
      uint16_t stored = be16(&p[ihl + 16]);
      if (partial) {
        // The ports changed too, but a partial field must reflect the addresses alone, so it has
        // to equal the new pseudo-header sum exactly.
        EXPECT_EQ(stored, transportSum(p, false));
      } else {
        EXPECT_EQ(transportSum(p, true), 0xFFFF);
      }
      if (c.src.ip.IsV4()) {
        EXPECT_EQ(ChecksumFold(ChecksumAdd(0, {p.data(), 20})), 0xFFFF);
      }
    }
  }
}

TEST(Packet, UdpPacketsAreBuiltAndRead) {
  for (const char* a : {"198.18.0.53", "2001:db8::53"}) {
    Endpoint from{ip(a), 53};
    // Picks a receiver of the sender's family, since BuildUdp needs both to match; a colon marks
    // an IPv6 literal.
    Endpoint to{ip(std::string(a).find(':') != std::string::npos ? "fdfe:dcba:9876::1"
                                                                   : "172.19.0.1"),
                40001};
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    std::vector<uint8_t> p = BuildUdp(from, to, payload);
    auto info = ParsePacket(p);
    ASSERT_TRUE(info) << a;
    EXPECT_EQ(info->protocol, kProtoUdp);
    EXPECT_EQ(info->src, from);
    EXPECT_EQ(info->dst, to);
    EXPECT_EQ(std::vector<uint8_t>(info->payload.begin(), info->payload.end()), payload);
    EXPECT_EQ(transportSum(p, true), 0xFFFF) << a;
  }
}

TEST(Packet, MalformedAndFragmentedPacketsAreNotRead) {
  std::vector<uint8_t> good = tcpPacket({ip("172.19.0.1"), 1}, {ip("198.18.0.2"), 2});
  // Each case changes a fresh copy of the good packet, so a refusal comes from that one defect.
  auto with = [&](auto change) {
    std::vector<uint8_t> p = good;
    change(p);
    return p;
  };
  // The good packet is 45 bytes long, total length 0x002D. A first length byte of 0xFF makes it
  // 0xFF2D, far beyond the data; 0x20 in byte 6 sets the more-fragments flag; 0x08 in byte 7 is an
  // offset of 64 bytes. Data offset 0xF0 claims 15 * 4 = 60 bytes of TCP header where only 25 are
  // left.
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"version 5", with([](auto& p) { p[0] = 0x55; })},
      {"header length 4", with([](auto& p) { p[0] = 0x41; })},
      {"total beyond the data", with([](auto& p) { p[2] = 0xFF; })},
      {"more fragments", with([](auto& p) { p[6] = 0x20; })},
      {"fragment offset", with([](auto& p) { p[7] = 0x08; })},
      {"tcp header cut", with([](auto& p) {
         // The total length is cut along with the data, so the IP checks pass and the refusal
         // comes from the TCP part, which has 30 - 20 = 10 bytes instead of at least 20.
         p.resize(30);
         p[2] = 0;
         p[3] = 30;
       })},
      {"tcp data offset past the end", with([](auto& p) { p[32] = 0xF0; })},
  };
  for (const auto& [what, p] : cases) EXPECT_FALSE(ParsePacket(p)) << what;
  // Shows that the unchanged packet is read, so the refusals above are due to the changes.
  EXPECT_TRUE(ParsePacket(good));
}

}  // namespace
}  // namespace quilo::datapath
