// The device's peers: who each one is (public key, pre-shared key, endpoint), the addresses it
// may carry (allowed IPs), and its tunnel state (handshake, sessions, timers, the packets that
// wait for a session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/netaddr.h"

namespace quilo::wireguard {

class Peer;

// Which peer carries which addresses: the longest prefix that holds an address names its peer.
// A prefix belongs to one peer at a time; giving it to another takes it from the first. Not
// locked: the device guards it.
class AllowedIps {
 public:
  // Gives prefix to peer (taking it from any other peer).
  void Insert(const base::IpPrefix& prefix, Peer* peer);
  // Takes every prefix of peer away.
  void RemovePeer(const Peer* peer);
  // The peer whose longest prefix holds address; null when none does.
  Peer* Lookup(const base::IpAddress& address) const;
  // The prefixes of peer, longest first.
  std::vector<base::IpPrefix> PrefixesOf(const Peer* peer) const;

 private:
  struct Entry {
    base::IpPrefix prefix;
    Peer* peer;
  };
  std::vector<Entry> entries_;  // longest prefix first, so the first match wins
};

// The source and destination of an IP packet; nothing for a packet too short for its header or
// of a version other than 4 and 6.
struct PacketAddresses {
  base::IpAddress source;
  base::IpAddress destination;
};
std::optional<PacketAddresses> ReadPacketAddresses(std::span<const uint8_t> packet);

}  // namespace quilo::wireguard
