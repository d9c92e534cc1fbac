// The device's peers: who each one is (public key, pre-shared key, endpoint), the addresses it
// may carry (allowed IPs), and its tunnel state (handshake, sessions, timers, the packets that
// wait for a session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "platform/socket/socket.h"
#include "proxyengine/wireguard/cookie.h"
#include "proxyengine/wireguard/noise.h"
#include "proxyengine/wireguard/timers.h"
#include "proxyengine/wireguard/uapi.h"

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

// The source, destination and length (from its header) of an IP packet; nothing for a packet
// too short for its header or of a version other than 4 and 6.
struct PacketAddresses {
  base::IpAddress source;
  base::IpAddress destination;
  size_t length = 0;
};
std::optional<PacketAddresses> ReadPacketAddresses(std::span<const uint8_t> packet);

// A packet waiting for a session: the payload at kTransportHeaderSize, with room behind it for
// padding and the tag, so that it is sealed in place.
struct QueuedPacket {
  std::vector<uint8_t> buffer;
  size_t size = 0;
};

// At most this many packets wait for a session per peer; a newer one pushes out the oldest.
inline constexpr size_t kMaxQueuedPackets = 64;

// One peer's identity and tunnel state. The device creates it for a public_key line and drops
// it on removal; its threads hold it by shared pointer while they work on it.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(const PublicKey& key, base::Clock& clock);

  const PublicKey& Key() const { return key_; }
  // The key as the handshake code takes it (32 bytes).
  const std::string& KeyBytes() const { return key_bytes_; }

  // Held for short updates and for making handshake messages; never across a wait. Lock order:
  // after the device's configuration lock, before its index table lock.
  std::mutex mu;
  // Guarded by mu:
  std::unique_ptr<Handshake> handshake;  // null while the device has no private key
  base::Secret preshared_key;            // 32 bytes, or empty for none
  std::optional<socket::Address> endpoint;
  uint16_t persistent_keepalive = 0;
  TimerState timers;
  std::shared_ptr<Keypair> current;   // the session packets are sent on
  std::shared_ptr<Keypair> previous;  // the one before, still accepted on receipt
  std::shared_ptr<Keypair> next;      // ours as responder until the initiator first uses it
  uint32_t initiation_index = 0;      // the index of our initiation in progress (0: none)
  std::deque<QueuedPacket> queue;

  // Adds the MACs to our handshake messages and takes the peer's cookies (its own lock).
  CookieGenerator cookies;

 private:
  const PublicKey key_;
  const std::string key_bytes_;
};

}  // namespace quilo::wireguard
