// The handshake (Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s) and the keypairs it
// yields.
//
// The initiator knows the responder's static key; the responder learns the initiator's from the
// initiation and finds the peer by it. One initiation and one response give both sides the same
// pair of transport keys. Messages come out with their MAC fields zero and their type field
// plain: the caller sets the type field (obfuscation.h) and adds MACs (cookie.h). Consuming
// functions check neither field; the caller has checked MACs before.
//
// The responder refuses an initiation whose timestamp is not newer than the last one it
// accepted from that peer (a replay) and initiations from one peer closer together than 1/50 s
// (a flood). Every chaining key, ephemeral key and derived key is a base::Secret or wiped when
// it goes away.
//
// Threads: Handshake is not safe for concurrent use (the device holds its peer's lock).
// Keypair may be used from two threads at once, one sealing and one opening: each direction
// has its own lock, taken alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/crypto_wg.h"
#include "base/error.h"
#include "base/secret.h"
#include "proxyengine/wireguard/messages.h"
#include "proxyengine/wireguard/replay.h"

namespace quilo::wireguard {

// A handshake message of the wrong size, or one that does not decrypt under our keys.
inline const base::Error ErrHandshakeFailed = base::Error::New("handshake message rejected");
// A response or cookie reply that answers no initiation in progress.
inline const base::Error ErrNoHandshake = base::Error::New("no handshake in progress");
// An initiation whose timestamp is not newer than the last accepted one from the same peer.
inline const base::Error ErrReplayedInitiation =
    base::Error::New("handshake initiation replayed or out of date");
// Initiations from one peer closer together than kMinInitiationInterval.
inline const base::Error ErrHandshakeFlood = base::Error::New("handshake initiations too frequent");
// A transport packet whose counter was seen before, is out of the window or beyond the limit.
inline const base::Error ErrReplayedPacket = base::Error::New("transport packet replayed");
// A keypair that has sent kRejectAfterMessages messages.
inline const base::Error ErrKeypairExhausted = base::Error::New("keypair exhausted");

// The protocol's construction name and identifier, mixed into the first hash of every handshake.
inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The 12-byte TAI64N form of a calendar instant: seconds since 1970 plus 2^62, big-endian,
// then nanoseconds, big-endian. Later instants compare greater byte by byte.
std::array<uint8_t, kTimestampSize> Tai64n(base::WallTime now);

// Our static key pair.
struct LocalIdentity {
  base::Secret private_key;  // clamped
  std::string public_key;

  // From 32 private bytes (clamped here). ErrBadKey.
  static base::Result<LocalIdentity> FromPrivateKey(const base::Secret& private_key);
};

// The session keys of one completed handshake: sealing with a counter that counts up from 0,
// opening behind a replay window.
class Keypair {
 public:
  // send and receive are 32-byte keys. ErrBadKey.
  static base::Result<std::unique_ptr<Keypair>> Create(const base::Secret& send_key,
                                                       const base::Secret& receive_key,
                                                       uint32_t local_index, uint32_t remote_index,
                                                       bool initiator, base::MonoTime created);

  uint32_t LocalIndex() const { return local_index_; }
  uint32_t RemoteIndex() const { return remote_index_; }
  bool IsInitiator() const { return initiator_; }
  base::MonoTime Created() const { return created_; }
  // Messages sealed so far (the next counter).
  uint64_t MessagesSent() const { return next_send_.load(std::memory_order_relaxed); }

  // Seals one packet in place. buffer holds the payload at kTransportHeaderSize, payload_size
  // bytes; it is zero-padded to padded_size (>= payload_size, see PaddedSize), sealed with the
  // next counter, and the header written before it: the datagram size, 16 + padded_size + 16.
  // The type field is plain. ErrKeypairExhausted once the counter reaches kRejectAfterMessages;
  // ErrCryptoFailure when buffer is too small.
  base::Result<size_t> Seal(std::span<uint8_t> buffer, size_t payload_size, size_t padded_size);
  // Opens a transport datagram (header included) in place: the plaintext, a view into datagram
  // after the header (empty for a keepalive, padding included). ErrHandshakeFailed for a short
  // datagram or one that does not verify; ErrReplayedPacket for a counter seen before, too old
  // or beyond the limit. The receiver index is the caller's to match.
  base::Result<std::span<uint8_t>> Open(std::span<uint8_t> datagram);

 private:
  Keypair(base::ChaCha20Poly1305 sender, base::ChaCha20Poly1305 receiver, uint32_t local_index,
          uint32_t remote_index, bool initiator, base::MonoTime created);

  const uint32_t local_index_;
  const uint32_t remote_index_;
  const bool initiator_;
  const base::MonoTime created_;
  std::atomic<uint64_t> next_send_{0};
  std::mutex send_mu_;  // guards sender_ and the counter's increments
  base::ChaCha20Poly1305 sender_;
  std::mutex receive_mu_;  // guards receiver_ and replay_
  base::ChaCha20Poly1305 receiver_;
  ReplayWindow replay_;
};

// What the responder learnt from an initiation before it knows the peer: the initiator's static
// key (to find the peer by), and the handshake state to go on from.
struct ConsumedInitiation {
  std::string peer_public_key;
  uint32_t sender_index = 0;
  std::array<uint8_t, kTimestampSize> timestamp{};
  std::string remote_ephemeral;
  base::Secret chaining_key;
  std::string hash;
};

// Reads an initiation (exactly kInitiationSize bytes) addressed to local: ErrHandshakeFailed
// when it does not decrypt or the initiator's key is unusable.
base::Result<ConsumedInitiation> ConsumeInitiation(const LocalIdentity& local,
                                                   std::span<const uint8_t> message);

// The handshake state with one peer, on either side.
class Handshake {
 public:
  // peer_public_key: 32 bytes; preshared_key: 32 bytes, or empty for all zeros. ErrBadKey for
  // a key of the wrong size or a peer key whose shared secret with ours is zero.
  static base::Result<std::unique_ptr<Handshake>> Create(const LocalIdentity& local,
                                                         std::string_view peer_public_key,
                                                         const base::Secret& preshared_key = {});

  const std::string& PeerPublicKey() const { return peer_public_key_; }

  // Initiator: a fresh initiation with sender index local_index, replacing any handshake in
  // progress. ErrRandomUnavailable, ErrCryptoFailure.
  base::Result<std::array<uint8_t, kInitiationSize>> CreateInitiation(uint32_t local_index,
                                                                      base::WallTime now);
  // Initiator: the response to our initiation in progress: its keypair (created at now).
  // ErrNoHandshake when none is in progress or the response's receiver index is not ours;
  // ErrHandshakeFailed when it does not decrypt. The handshake is over either way on success.
  base::Result<std::unique_ptr<Keypair>> ConsumeResponse(std::span<const uint8_t> message,
                                                         base::MonoTime now);

  // Responder: takes an initiation that ConsumeInitiation read and whose key is this peer's.
  // ErrReplayedInitiation, ErrHandshakeFlood (now is when it arrived); ErrHandshakeFailed when
  // the key is another peer's. Nothing changes on failure.
  base::Error AcceptInitiation(ConsumedInitiation initiation, base::MonoTime now);
  // Responder: the response to the accepted initiation, with sender index local_index, and the
  // keypair (created at now). ErrNoHandshake when no initiation is accepted and unanswered.
  struct Response {
    std::array<uint8_t, kResponseSize> message{};
    std::unique_ptr<Keypair> keypair;
  };
  base::Result<Response> CreateResponse(uint32_t local_index, base::MonoTime now);

  // The sender index of our initiation in progress, if any.
  std::optional<uint32_t> PendingInitiationIndex() const;
  // Forgets the handshake in progress (keys wiped); the replay and flood records stay.
  void Clear();

  ~Handshake();

 private:
  enum class State : uint8_t { kNone, kInitiationSent, kInitiationAccepted };
  Handshake() = default;

  std::string local_public_key_;
  base::Secret local_private_key_;
  std::string peer_public_key_;
  base::Secret preshared_key_;
  base::Secret static_shared_;  // DH of the two static keys

  State state_ = State::kNone;
  uint32_t local_index_ = 0;
  uint32_t remote_index_ = 0;
  base::Secret ephemeral_private_;
  std::string remote_ephemeral_;
  base::Secret chaining_key_;
  std::string hash_;

  std::optional<std::array<uint8_t, kTimestampSize>> last_timestamp_;
  std::optional<base::MonoTime> last_initiation_;
};

}  // namespace quilo::wireguard
