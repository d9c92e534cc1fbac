// The camouflage protocol that runs a real TLS 1.3 handshake with a public site through the
// server, then carries a proxied stream in TLS application-data records the server can tell from
// the site's: the pieces its client (the engine's outbound) and our test peer share.
//
//   - The client's hello carries a 32-byte session id: 28 random bytes, then the first four bytes
//     of HMAC-SHA1(password, those 28 bytes || the hello's server name). A server that finds it
//     relays the handshake to the site; any other hello it relays untouched and for good.
//   - While it relays the site's answer, the server rewrites each application-data record (the
//     site's encrypted handshake): the payload XORed with SHA-256(password || server random),
//     prefixed with a four-byte tag of the "H" chain. A client that finds no such tag is talking
//     to the site itself, not through our server, and gives up before sending anything.
//   - After its handshake the client sends application-data records whose payload is a tag of
//     the "C" chain, then data; the first one tells the server to stop relaying and to carry the
//     stream from then on. The server's records toward the client carry "S" chain tags. A record
//     of the "H" chain may still come (the site's tickets); the client drops it.
//
// A chain is HMAC-SHA1 keyed with the password over the server random, the chain's letter, and
// then every payload and tag of that chain so far: each tag depends on all before it, so a
// record cannot be replayed, dropped or moved. Tags are the digest's first four bytes.
//
// Failure: nothing here does I/O; malformed input is ErrProtocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_mac_ctx_st;

namespace quilo::shadowtls {

inline const base::Error ErrProtocol = base::Error::New("shadowtls protocol error");

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kTagSize = 4;
inline constexpr size_t kSessionIdSize = 32;
inline constexpr size_t kRandomSize = 32;
// The longest record either side accepts: TLS's ciphertext limit, and room for a tag.
inline constexpr size_t kMaxRecordPayload = (1 << 14) + 256 + kTagSize;
// The most data one record of the stream carries.
inline constexpr size_t kMaxDataPerRecord = (1 << 14) - kTagSize;

struct RecordHeader {
  uint8_t type = 0;
  uint16_t length = 0;
};
// The five header bytes; ErrProtocol for a length over kMaxRecordPayload or a version other than
// 3.x.
base::Result<RecordHeader> ParseRecordHeader(std::string_view head);
// A record of type with payload, version 3.3.
std::string EncodeRecord(uint8_t type, std::string_view payload);

// The last four bytes of a hello's session id for its first 28 and its server name.
std::string SessionIdTag(std::string_view password, std::string_view head28,
                         std::string_view server_name);
// The server random of a handshake record that starts with a ServerHello; nothing otherwise.
std::optional<std::string> ServerRandomOf(std::string_view handshake_payload);

// The XOR key of the relayed handshake records, and applying it (from the payload's start).
std::string XorKey(std::string_view password, std::string_view server_random);
void Xor(std::string& data, std::string_view key);

// One chain of tags.
class Chain {
 public:
  Chain(std::string_view password, std::string_view server_random, char letter);
  ~Chain();
  Chain(Chain&&) noexcept;
  Chain& operator=(Chain&&) noexcept;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // The next tag for payload; the chain moves on.
  std::string Sign(std::string_view payload);
  // Whether tag is the next tag for payload; the chain moves on only when it is.
  bool Verify(std::string_view payload, std::string_view tag);

 private:
  std::string next(std::string_view payload) const;
  void advance(std::string_view payload, std::string_view tag);
  evp_mac_ctx_st* ctx_ = nullptr;
};

}  // namespace quilo::shadowtls
