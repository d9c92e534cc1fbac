// The device's configuration text: key=value lines, each ending with a line feed. Device keys
// come first (private_key, listen_port, fwmark, the obfuscation parameters jc, jmin, jmax, s1,
// s2, h1 to h4, replace_peers); each public_key line starts a peer, and the peer keys after it
// (preshared_key, endpoint, persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
// protocol_version, remove) belong to that peer. An empty line ends the text.
//
// Failures: ParseUapi reads the whole text before anything is applied, and refuses it on the
// first unknown key, malformed or out-of-range value, or peer key before any public_key, with an
// error that names the line number and the key but never the value. Keys read from the text are
// held in base::Secret; the decoding buffers are wiped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "platform/socket/socket.h"
#include "proxyengine/wireguard/obfuscation.h"

namespace quilo::wireguard {

inline const base::Error ErrUapiRejected = base::Error::New("wireguard configuration rejected");

using PublicKey = std::array<uint8_t, 32>;

// The obfuscation parameters a text may set; unset ones keep the device's current values.
struct ObfuscationChange {
  std::optional<uint16_t> jc, jmin, jmax, s1, s2;
  std::optional<uint32_t> h1, h2, h3, h4;
  bool Empty() const { return !jc && !jmin && !jmax && !s1 && !s2 && !h1 && !h2 && !h3 && !h4; }
};

struct PeerChange {
  PublicKey public_key{};
  bool remove = false;
  std::optional<base::Secret> preshared_key;  // 32 bytes; all zero means none
  std::optional<socket::Address> endpoint;
  std::optional<uint16_t> persistent_keepalive_interval;  // seconds; 0 turns it off
  bool replace_allowed_ips = false;
  std::vector<base::IpPrefix> allowed_ips;  // added after the replacement, if any
};

struct ConfigChange {
  std::optional<base::Secret> private_key;  // 32 bytes; all zero removes the key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  ObfuscationChange obfuscation;
  bool replace_peers = false;
  std::vector<PeerChange> peers;  // in the order of the text; a key may appear more than once
};

// Reads a whole configuration text; ErrUapiRejected (wrapped with the line and key) when any
// line is refused.
base::Result<ConfigChange> ParseUapi(std::string_view text);

// The obfuscation parameters after change is applied to current, or ErrUapiRejected when they
// do not fit together: Jc above 128, Jmin above Jmax, a junk datagram or prefixed handshake
// message beyond the largest UDP payload (65507 bytes), or two of H1..H4 alike (the message
// types could not be told apart).
base::Result<ObfuscationParams> MergeObfuscation(const ObfuscationParams& current,
                                                 const ObfuscationChange& change);

// 64 hexadecimal digits (either case) into 32 bytes; false for anything else. Out is written
// only on success.
bool DecodeHexKey(std::string_view hex, std::span<uint8_t, 32> out);

}  // namespace quilo::wireguard
