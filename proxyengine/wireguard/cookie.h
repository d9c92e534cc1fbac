// MAC1 and MAC2 of handshake messages and the cookie exchange that protects a responder under
// load.
//
// Every initiation and response carries mac1, a keyed hash under the receiver's public key, so
// a sender that does not know whom it talks to is dropped at once. Under load (a flag the
// device sets) the responder also wants mac2, keyed with a cookie that only a sender reachable
// at its source address can hold: without a valid mac2 it answers with a cookie reply instead
// of doing the handshake. The responder's cookie secret is random and renewed every two
// minutes; a cookie held by a sender is used for two minutes after it arrived.
//
// Both classes are safe for concurrent use (each holds a small lock of its own, taken alone).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "proxyengine/wireguard/messages.h"

namespace quilo::wireguard {

// A MAC that does not verify, or a cookie reply that does not open.
inline const base::Error ErrBadMac = base::Error::New("handshake message authentication failed");

enum class MacVerdict : uint8_t {
  kDrop,        // mac1 wrong: not for us
  kAccept,      // go on with the handshake
  kSendCookie,  // under load without a valid mac2: answer with a cookie reply
};

// Our side as a receiver: checks the MACs of incoming initiations and responses and makes the
// cookie replies.
class CookieChecker {
 public:
  // local_public_key: our 32-byte static public key. The clock times the secret's renewal.
  CookieChecker(std::string_view local_public_key, base::Clock& clock);

  // The verdict for an initiation or response (message of exactly its size) from source.
  MacVerdict Check(MessageType type, std::span<const uint8_t> message,
                   const base::IpAddress& source, uint16_t port, bool under_load);
  bool CheckMac1(MessageType type, std::span<const uint8_t> message) const;
  bool CheckMac2(MessageType type, std::span<const uint8_t> message, const base::IpAddress& source,
                 uint16_t port);

  // The cookie reply to message (whose sender index is receiver_index) from source, its type
  // field plain (the caller applies obfuscation). ErrRandomUnavailable, ErrCryptoFailure.
  base::Result<std::array<uint8_t, kCookieReplySize>> CreateReply(MessageType type,
                                                                  std::span<const uint8_t> message,
                                                                  uint32_t receiver_index,
                                                                  const base::IpAddress& source,
                                                                  uint16_t port);

 private:
  // The cookie of source under the current secret, renewing the secret when it is old.
  base::Result<std::string> cookieFor(const base::IpAddress& source, uint16_t port);

  std::string mac1_key_;    // HASH("mac1----" || our public key)
  std::string cookie_key_;  // HASH("cookie--" || our public key)
  base::Clock& clock_;
  std::mutex mu_;  // guards secret_ and secret_made_
  base::Secret secret_;
  base::MonoTime secret_made_{};
};

// Our side as a sender to one peer: adds mac1 (and mac2 while a cookie is fresh) to outgoing
// initiations and responses, and takes the cookie replies the peer sends.
class CookieGenerator {
 public:
  CookieGenerator(std::string_view peer_public_key, base::Clock& clock);

  // Writes mac1 and mac2 (zeros without a fresh cookie) into an initiation or response of its
  // exact size, type field already set, and remembers mac1 for the cookie reply that may come.
  void AddMacs(MessageType type, std::span<uint8_t> message);
  // Takes a cookie reply (64 bytes) to the last message sent: ErrBadMac when it does not open
  // under that message's mac1 (or none was sent).
  base::Error ConsumeReply(std::span<const uint8_t> reply);
  // True while a cookie received less than two minutes ago is held.
  bool HasCookie() const;

 private:
  std::string mac1_key_;
  std::string cookie_key_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::string last_mac1_;
  base::Secret cookie_;
  base::MonoTime cookie_received_{};
};

}  // namespace quilo::wireguard
