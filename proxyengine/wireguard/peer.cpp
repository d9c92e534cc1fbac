/*
 * Keeps the table that maps addresses to peers and reads the addresses of IP packets to look up in
 * it. The table is a list sorted by prefix length, so Insert must keep the order that Lookup
 * relies on.
 */
#include "proxyengine/wireguard/peer.h"

#include <algorithm>
#include <array>

namespace quilo::wireguard {

void AllowedIps::Insert(const base::IpPrefix& prefix, Peer* peer) {
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.prefix == prefix; });
  // Only the owner changes, so the entry keeps its place and a prefix never appears twice.
  if (same != entries_.end()) {
    same->peer = peer;
    return;
  }
  // Finds the first shorter prefix: with lengths 32, 24 and 8 in the list, a 16 goes before the 8.
  // Equal lengths keep their order of insertion.
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.prefix.bits < prefix.bits; });
  entries_.insert(at, Entry{prefix, peer});
}

void AllowedIps::RemovePeer(const Peer* peer) {
  std::erase_if(entries_, [&](const Entry& e) { return e.peer == peer; });
}

Peer* AllowedIps::Lookup(const base::IpAddress& address) const {
  for (const Entry& e : entries_) {
    if (e.prefix.Contains(address)) return e.peer;
  }
  return nullptr;
}

std::vector<base::IpPrefix> AllowedIps::PrefixesOf(const Peer* peer) const {
  std::vector<base::IpPrefix> out;
  for (const Entry& e : entries_) {
    if (e.peer == peer) out.push_back(e.prefix);
  }
  return out;
}

Peer::Peer(const PublicKey& key, base::Clock& clock)
    : cookies(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), clock),
      key_(key),
      key_bytes_(reinterpret_cast<const char*>(key.data()), key.size()) {}

std::optional<PacketAddresses> ReadPacketAddresses(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    std::array<uint8_t, 4> s, d;
    std::copy_n(packet.begin() + 12, 4, s.begin());
    std::copy_n(packet.begin() + 16, 4, d.begin());
    const size_t length = static_cast<size_t>(packet[2]) << 8 | packet[3];
    return PacketAddresses{base::IpAddress::V4(s), base::IpAddress::V4(d), length};
  }
  if (version == 6 && packet.size() >= 40) {
    std::array<uint8_t, 16> s, d;
    std::copy_n(packet.begin() + 8, 16, s.begin());
    std::copy_n(packet.begin() + 24, 16, d.begin());
    // The IPv6 length field leaves out the 40 byte header, while the IPv4 one above includes its
    // header. The length is what the packet claims and is not compared with packet.size().
    const size_t length = 40 + (static_cast<size_t>(packet[4]) << 8 | packet[5]);
    return PacketAddresses{base::IpAddress::V6(s), base::IpAddress::V6(d), length};
  }
  return std::nullopt;
}

}  // namespace quilo::wireguard
