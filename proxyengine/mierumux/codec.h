// The wire form of the Mieru protocol over TCP, shared by the client multiplexer and the test
// server: the user's key, the time salts, and the padded, encrypted segments of an underlay.
//
// Key: SHA-256(password, 0x00, user name) is stretched with PBKDF2-HMAC-SHA256 (64 rounds, 32
// bytes) over a salt made from the Unix time rounded to the nearest 2 minutes, so that both ends
// agree without an exchange; a server tries its own slot and the neighbouring ones.
//
// Segments: each direction of an underlay starts with a random 24-byte nonce in clear, then
// carries segments, each the sealed 32-byte metadata (XChaCha20-Poly1305), the sealed payload
// when there is one, and up to 255 random padding bytes that the metadata counts. Every seal
// uses the next nonce (the previous one plus one, big-endian), so segments cannot be dropped,
// replayed or reordered within an underlay without the next open failing.
//
// Failures: a segment that does not authenticate (ErrSegmentOpen), ends inside
// (ErrSegmentTruncated), or counts a payload that is too long or not allowed for its type
// (ErrSegmentLength), or has an unknown type or a zero session id (ErrSegmentType). Nothing is read
// past what the metadata allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/mierumux/mux.h"

namespace quilo::mierumux {

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
// The most payload bytes one segment carries.
inline constexpr size_t kMaxPayload = 16 * 1024;
inline constexpr size_t kMaxPadding = 255;
inline constexpr int64_t kSaltSeconds = 120;
inline constexpr int kPbkdf2Rounds = 64;

// SHA-256 of password, a zero byte and user: what both ends store in place of the password.
base::Secret HashedPassword(std::string_view user, const base::Secret& password);
// The time slot of a wall time: its Unix seconds rounded to the nearest multiple of 120.
int64_t TimeSlot(base::WallTime now);
// The key of a hashed password for the slot: PBKDF2-HMAC-SHA256 over SHA-256 of the slot's
// 8-byte big-endian value.
base::Secret DeriveKey(const base::Secret& hashed_password, int64_t slot);

// Segment types; each is sent in one direction only.
enum class SegmentType : uint8_t {
  kOpenRequest = 1,   // client: opens a session; may carry its first bytes
  kOpenResponse = 2,  // server: status 0 opened, otherwise refused
  kClientData = 3,
  kServerData = 4,
  kClientClose = 5,  // status kCloseEnd: no more bytes from the client; kCloseReset: gone
  kServerClose = 6,
};
inline constexpr uint8_t kCloseEnd = 0;
inline constexpr uint8_t kCloseReset = 1;
inline constexpr uint8_t kOpenRefused = 1;

// Which end of the underlay reads: a client accepts only server segments and the other way round.
enum class Side : uint8_t { kClient, kServer };

struct Metadata {
  SegmentType type = SegmentType::kClientData;
  uint8_t status = 0;
  uint32_t session = 0;
  uint16_t payload_length = 0;
  uint8_t padding_length = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The 32 metadata bytes: type, status, session (4 bytes), payload length (2), padding length,
// then zeros. All numbers big-endian.
std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& metadata);
// The metadata of 32 bytes as read by reader (the side that receives it): ErrSegmentType for a
// type unknown or sent by reader itself or a zero session; ErrSegmentLength for a payload over
// kMaxPayload, a data segment without payload, or a payload on a segment that carries none.
base::Result<Metadata> DecodeMetadata(std::span<const uint8_t> bytes, Side reader);

// The nonce after n (big-endian increment over all 24 bytes).
void NextNonce(std::array<uint8_t, kNonceSize>& nonce);

// The sending half of an underlay: seals segments under one key and nonce sequence. Not
// thread-safe (the caller serialises an underlay's writes).
class SegmentSealer {
 public:
  // A sealer with a fresh random nonce; the random source's error when it has none.
  static base::Result<SegmentSealer> New(base::Secret key);
  // A sealer with a given first nonce (tests).
  SegmentSealer(base::Secret key, std::array<uint8_t, kNonceSize> nonce)
      : key_(std::move(key)), nonce_(nonce) {}

  // The bytes of one segment with payload (at most kMaxPayload) and random padding, preceded
  // by the nonce on the first call. The metadata's lengths are set here.
  base::Result<std::string> Seal(Metadata metadata, std::span<const uint8_t> payload);
  // The same with a given padding length (tests and fixtures).
  base::Result<std::string> SealPadded(Metadata metadata, std::span<const uint8_t> payload,
                                       uint8_t padding);

 private:
  base::Secret key_;
  std::array<uint8_t, kNonceSize> nonce_;
  bool sent_nonce_ = false;
};

// Reads exactly buf.size() bytes: the bytes read before the end of the stream or an error.
struct ReadOutcome {
  size_t got = 0;
  base::Error err;  // empty at a clean end or when all bytes came
};
ReadOutcome ReadFully(lifetime::Connection& conn, std::span<uint8_t> buf);

struct Segment {
  Metadata metadata;
  std::string payload;
};

// The receiving half of an underlay: reads the peer's nonce, then segments. Not thread-safe.
class SegmentOpener {
 public:
  // An opener whose key is known: the first Read takes the nonce from conn.
  SegmentOpener(base::Secret key, Side reader) : key_(std::move(key)), reader_(reader) {}
  // An opener that already holds the peer's first nonce and opened the first metadata with key
  // (the server, after finding the key); its next Read goes on with that segment's payload.
  SegmentOpener(base::Secret key, Side reader, std::array<uint8_t, kNonceSize> nonce,
                Metadata first);

  // The next segment; its payload and padding are read too. An empty optional at a clean end
  // of conn (before a segment began). Errors: the segment errors of this header
  // (ErrSegmentTruncated when conn ends inside a segment); conn's read error as it is.
  base::Result<std::optional<Segment>> Read(lifetime::Connection& conn);

 private:
  base::Result<std::optional<Metadata>> readMetadata(lifetime::Connection& conn);
  base::Result<Segment> readBody(lifetime::Connection& conn, const Metadata& metadata);

  base::Secret key_;
  Side reader_;
  std::array<uint8_t, kNonceSize> nonce_{};
  bool have_nonce_ = false;
  std::optional<Metadata> pending_;
};

// The first segment of an underlay as the server sees it: the nonce and the sealed metadata.
struct FirstSegmentHead {
  std::array<uint8_t, kNonceSize> nonce{};
  std::array<uint8_t, kSealedMetadataSize> sealed{};
};
// Reads the head of the first segment: ErrSegmentTruncated when conn ends inside it, conn's
// read error as it is, an empty optional when conn ends before any byte.
base::Result<std::optional<FirstSegmentHead>> ReadFirstSegmentHead(lifetime::Connection& conn);
// The metadata of head opened with key, for a server: ErrSegmentOpen when key does not open it.
base::Result<Metadata> OpenFirstSegment(const base::Secret& key, const FirstSegmentHead& head);

// Packets of an association inside a session: a 2-byte big-endian length, then the packet.
std::string FramePacket(std::span<const uint8_t> packet);

}  // namespace quilo::mierumux
