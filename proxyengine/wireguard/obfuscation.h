// The obfuscation layer between the handshake and the socket: junk datagrams before each
// initiation, random prefixes on initiations and responses, and replaced type fields, so the
// messages do not show the plain protocol's fixed sizes and headers. Plain parameters (Jc 0,
// S1 = S2 = 0, H1..H4 = 1..4) give exactly the plain protocol's datagrams.
//
// Outgoing handshake messages are built with their type field already set to H (SetTypeField)
// before their MACs are added, so MACs cover the message as it is sent; Frame then adds the
// prefix. Incoming datagrams are classified by size and type field; anything that does not fit
// is dropped (nothing returned). Classification checks no MAC: that is the caller's next step,
// on the message it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxyengine/wireguard/messages.h"

namespace quilo::wireguard {

struct ObfuscationParams {
  uint16_t jc = 0;    // junk datagrams before each initiation
  uint16_t jmin = 0;  // their smallest and largest size
  uint16_t jmax = 0;
  uint16_t s1 = 0;  // random bytes before an initiation
  uint16_t s2 = 0;  // random bytes before a response
  uint32_t h1 = kInitiationTypeValue;
  uint32_t h2 = kResponseTypeValue;
  uint32_t h3 = kCookieReplyTypeValue;
  uint32_t h4 = kTransportTypeValue;

  // The type field value of a message type under these parameters.
  uint32_t TypeValue(MessageType type) const;
  // The random prefix length of a message type (S1, S2, else 0).
  size_t PrefixSize(MessageType type) const;
  bool IsPlain() const;
  friend bool operator==(const ObfuscationParams&, const ObfuscationParams&) = default;
};

// Writes the type field (the first 4 bytes) of message for its type under params.
void SetTypeField(const ObfuscationParams& params, MessageType type, std::span<uint8_t> message);

// The datagram for a handshake message (initiation, response or cookie reply): the prefix of
// random bytes, then the message with its type field set. ErrRandomUnavailable.
base::Result<std::string> Frame(const ObfuscationParams& params, MessageType type,
                                std::span<const uint8_t> message);

// The Jc junk datagrams to send before an initiation: each of a random size in [Jmin, Jmax]
// (Jmax below Jmin counts as Jmin) of random bytes. None when Jc is 0. ErrRandomUnavailable.
base::Result<std::vector<std::string>> MakeJunk(const ObfuscationParams& params);

// An incoming datagram recognised as one message: its type and the message itself (the part
// after the prefix), a view into the datagram.
struct Classified {
  MessageType type;
  std::span<uint8_t> message;
};
// Initiation: S1 + 148 bytes with H1 after the prefix; response: S2 + 92 with H2; cookie reply:
// 64 with H3; transport: at least 32 with H4. Anything else: nothing.
std::optional<Classified> Classify(const ObfuscationParams& params, std::span<uint8_t> datagram);

}  // namespace quilo::wireguard
