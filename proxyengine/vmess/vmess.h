// VMess with AEAD headers: the wire of one connection, for the engine's outbound and the test
// peer (one codec for both sides).
//
// A client opens with a sealed request header: a 16-byte authentication id (the time, random
// bytes and their CRC, encrypted under a key of the user id), then the header's length and the
// header itself, each sealed with AES-128-GCM under keys derived from the id, the authentication
// id and a connection nonce. The header carries the body's key and IV, the body cipher, the
// command (TCP or UDP) and the target. The server answers with a response header sealed under
// keys derived from the body's. The bytes then go as chunks: a length masked by a SHAKE128 stream
// of the IV (with random padding behind the chunk), the payload sealed with a nonce counting up;
// an empty chunk ends the direction. Over UDP each chunk is one datagram of the one target.
//
// Failure: anything that does not authenticate or parse is ErrProtocol with the detail; the
// connection is unusable after it.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/uuid.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::vmess {

inline const base::Error ErrProtocol = base::Error::New("vmess protocol error");

// The body ciphers this engine runs. "auto" picks AES-128-GCM, which the processors it runs on
// accelerate.
enum class Security : uint8_t { kAes128Gcm = 3, kChacha20Poly1305 = 4, kNone = 5 };
inline constexpr json::EnumText<Security> kSecurityTexts[] = {
    {Security::kAes128Gcm, "aes-128-gcm"},
    {Security::kChacha20Poly1305, "chacha20-poly1305"},
    {Security::kNone, "none"},
};
inline std::span<const json::EnumText<Security>> JsonEnum(json::Tag<Security>) {
  return kSecurityTexts;
}
// The cipher a configuration's security text names ("auto" and "" too); nullopt for one this
// engine does not run.
std::optional<Security> SecurityOf(std::string_view text);

enum class Command : uint8_t { kTcp = 1, kUdp = 2 };

inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr size_t kAuthIdSize = 16;
inline constexpr size_t kSealedLengthSize = 2 + 16;
inline constexpr size_t kNonceSize = 8;
inline constexpr size_t kTag = 16;
// A server takes an authentication id this far from its own time.
inline constexpr int64_t kMaxSkewSeconds = 120;
// Plaintext bytes per chunk this side writes; a chunk it reads may be up to 64 KiB.
inline constexpr size_t kMaxChunkPayload = 16 * 1024 - kTag - 64;

using Key16 = std::array<uint8_t, 16>;

// The user's command key: MD5 of the id and the protocol's constant.
Key16 CmdKey(const base::Uuid& id);
// The protocol's key derivation: nested HMAC-SHA256 over key, keyed by the path; 32 bytes.
std::string Kdf(std::string_view key, std::initializer_list<std::string_view> path);

struct Request {
  Key16 body_iv{}, body_key{};
  uint8_t response_auth = 0;
  uint8_t option = kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding;
  Security security = Security::kAes128Gcm;
  Command command = Command::kTcp;
  socks5::Address target;
};

// A request with fresh random keys, IV and response byte.
base::Result<Request> NewRequest(Security security, Command command, socks5::Address target);
// The request's bytes on the wire, sealed for the user at unix time now.
base::Result<std::string> SealRequest(const Request& r, const Key16& cmd_key, int64_t now);

// The response side's keys in AEAD mode: SHA-256 of the request's, cut to 16 bytes.
Key16 ResponseKey(const Key16& request_key);

// A server's reading of a request, step by step as the bytes arrive. Each step takes exactly
// the bytes it names.
class RequestOpener {
 public:
  RequestOpener(const Key16& cmd_key, int64_t now) : cmd_key_(cmd_key), now_(now) {}
  // The first 16 + 18 + 8 bytes: the authentication id (checked against the key and the
  // time), the sealed length and the nonce; the size of the sealed header that follows.
  base::Result<size_t> OpenHead(std::span<const uint8_t> head);
  // The sealed header.
  base::Result<Request> OpenHeader(std::span<const uint8_t> sealed);

 private:
  Key16 cmd_key_;
  int64_t now_;
  std::array<uint8_t, kAuthIdSize> auth_id_{};
  std::array<uint8_t, kNonceSize> nonce_{};
};

// The response header's bytes (server side): its first byte echoes the request's.
base::Result<std::string> SealResponse(const Request& r);
// A client's reading of the response: the sealed length (18 bytes) gives the size of the
// sealed header; the header must echo the request's byte.
base::Result<size_t> OpenResponseLength(const Request& r, std::span<const uint8_t> sealed);
base::Error OpenResponse(const Request& r, std::span<const uint8_t> sealed);

// SHAKE128 as a stream of output bytes (the chunk lengths' masks and paddings).
class Shake128 {
 public:
  explicit Shake128(std::span<const uint8_t> seed);
  uint16_t Next16();

 private:
  void permute();
  uint64_t state_[25] = {};
  uint8_t out_[168] = {};
  size_t pos_ = 168;
};

// The chunks of one direction. The seal side is the writer's, the open side the reader's.
class ChunkCodec {
 public:
  // For the request direction pass the request's key and IV; for the response direction the
  // response's (ResponseKey of each).
  // sealing: this side writes the chunks (Seal), else it reads them (OpenLength, Open).
  static base::Result<ChunkCodec> New(Security security, uint8_t option, const Key16& key,
                                      const Key16& iv, bool sealing);
  // Appends one chunk carrying payload (at most kMaxChunkPayload bytes; empty ends the
  // direction).
  base::Error Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // The size of the chunk whose two length bytes are these (sealed payload and padding).
  size_t OpenLength(std::span<const uint8_t, 2> length);
  // The payload of a chunk of OpenLength bytes, opened in place; empty at the direction's end.
  base::Result<std::span<uint8_t>> Open(std::span<uint8_t> chunk);

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  ChunkCodec() = default;
  void nonce(uint16_t count, uint8_t* out) const;

  Security security_ = Security::kNone;
  bool masking_ = false, padding_ = false;
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  Key16 iv_{};
  std::unique_ptr<Shake128> shake_;
  uint16_t count_ = 0;
  size_t padding_pending_ = 0;  // the padding of the chunk whose length was opened last
};

}  // namespace quilo::vmess
