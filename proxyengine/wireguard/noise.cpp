/*
 * Runs both sides of the handshake as one chain of hashes and key derivations, then seals and
 * opens transport packets with the result. The initiator calls CreateInitiation, then
 * ConsumeResponse; the responder calls ConsumeInitiation, finds the peer, then AcceptInitiation
 * and CreateResponse. Both sides must feed the same values into the chaining key and the hash in
 * the same order, because a single difference makes the next sealed field fail to open. Handshake
 * holds the state between the steps, and each completed handshake ends in a Keypair with its own
 * counters and locks.
 */
#include "proxyengine/wireguard/noise.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "base/crypto.h"

namespace quilo::wireguard {
namespace {

using base::Fail;
using base::Secret;

// The view copies nothing, so the bytes must outlive it. A view of a temporary is good only within
// the full expression that makes it, as with the timestamp in CreateInitiation.
std::string_view view(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::string_view view(const std::array<uint8_t, kTimestampSize>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// No bounds check: at plus the length must fit in out. The callers write fields of fixed size,
// such as the 48-byte sealed static key at 40, which ends at 88 where the timestamp begins.
void put(std::span<uint8_t> out, size_t at, std::string_view bytes) {
  std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// The hash becomes a running transcript: each step hashes the old value followed by data, so it
// depends on everything mixed in before and on the order.
void mixHash(std::string& hash, std::string_view data) { hash = base::Blake2s256({hash, data}); }

// The protocol's KDF: n keys (1 to 3) from the chaining key and input, by HMAC-BLAKE2s.
base::Result<std::vector<Secret>> kdf(const Secret& chaining_key, std::string_view input,
                                      size_t n) {
  // The input is first condensed into one intermediate key, and every output block is then an HMAC
  // under that key.
  auto prk = base::HmacBlake2s(chaining_key.Reveal(), input);
  if (!prk) return Fail(prk.error());
  std::vector<Secret> out;
  std::string block;
  for (size_t i = 1; i <= n; ++i) {
    // Each block is the previous output followed by its one-byte number: the first is just 01, the
    // second is output 1 and then 02. Asking for more keys therefore leaves the earlier ones
    // unchanged.
    block = out.empty() ? std::string() : out.back().Reveal();
    block.push_back(static_cast<char>(i));
    auto next = base::HmacBlake2s(prk->Reveal(), block);
    // The block holds a copy of the previous key, so it is wiped before the error check and both
    // paths are covered.
    base::Wipe(block);
    if (!next) return Fail(next.error());
    out.push_back(std::move(*next));
  }
  return out;
}

// ck = KDF1(ck, input).
base::Error mixKey(Secret& chaining_key, std::string_view input) {
  auto keys = kdf(chaining_key, input, 1);
  if (!keys) return keys.error();
  chaining_key = std::move((*keys)[0]);
  return {};
}

// (ck, k) = KDF2(ck, input): the key k.
base::Result<Secret> mixKeyAndTake(Secret& chaining_key, std::string_view input) {
  // The first output replaces the chaining key and the second encrypts one field. On failure the
  // chaining key keeps its old value.
  auto keys = kdf(chaining_key, input, 2);
  if (!keys) return Fail(keys.error());
  chaining_key = std::move((*keys)[0]);
  return std::move((*keys)[1]);
}

// ck = KDF1(ck, DH(private, public)); a zero shared secret fails the handshake.
base::Error mixDh(Secret& chaining_key, const Secret& private_key, std::string_view public_key) {
  auto shared = base::X25519SharedSecret(private_key, public_key);
  if (!shared) return ErrHandshakeFailed;
  return mixKey(chaining_key, shared->Reveal());
}

// The chaining key and hash every handshake starts from, with the responder's key mixed in.
void initialState(std::string_view responder_public_key, Secret& chaining_key, std::string& hash) {
  std::string ck = base::Blake2s256({kConstruction});
  hash = base::Blake2s256({ck, kIdentifier});
  mixHash(hash, responder_public_key);
  chaining_key = Secret(std::move(ck));
}

// Seals plaintext under key (counter 0) with the hash as associated data, writes it at `at`
// in out and mixes it into the hash.
base::Error sealAndHash(const Secret& key, std::string_view plaintext, std::string& hash,
                        std::span<uint8_t> out, size_t at) {
  // The fixed counter 0 relies on each key sealing a single message; callers derive a fresh key
  // for every field. Using one key for two fields would repeat a nonce.
  auto sealed = base::ChaCha20Poly1305Seal(key.Reveal(), 0, plaintext, hash);
  if (!sealed) return sealed.error();
  put(out, at, *sealed);
  // The ciphertext goes into the hash, not the plaintext, so the opening side can mix in the very
  // bytes it received.
  mixHash(hash, *sealed);
  return {};
}

// Opens sealed under key with the hash as associated data and mixes it into the hash.
base::Result<Secret> openAndHash(const Secret& key, std::string_view sealed, std::string& hash) {
  auto plain = base::ChaCha20Poly1305Open(key.Reveal(), 0, sealed, hash);
  if (!plain) return Fail(ErrHandshakeFailed);
  // The hash changes only after the tag has verified, and it takes the sealed bytes just as
  // sealAndHash does.
  mixHash(hash, sealed);
  return Secret(std::move(*plain));
}

struct Ephemeral {
  Secret private_key;
  std::string public_key;
};

// Called anew for every initiation and response, so no two messages share an ephemeral key.
// Failure to generate the key is passed on to the caller.
base::Result<Ephemeral> newEphemeral() {
  auto key = base::X25519GeneratePrivateKey();
  if (!key) return Fail(key.error());
  auto pub = base::X25519PublicKey(*key);
  if (!pub) return Fail(pub.error());
  return Ephemeral{std::move(*key), std::move(*pub)};
}

// The transport keys from the final chaining key: the initiator's sending key first.
base::Result<std::unique_ptr<Keypair>> deriveKeypair(const Secret& chaining_key, bool initiator,
                                                     uint32_t local_index, uint32_t remote_index,
                                                     base::MonoTime now) {
  auto keys = kdf(chaining_key, {}, 2);
  if (!keys) return Fail(keys.error());
  // Both sides derive the same two keys in the same order, and the role decides which is which:
  // the initiator sends with the first, and the responder receives with it.
  const Secret& send = initiator ? (*keys)[0] : (*keys)[1];
  const Secret& receive = initiator ? (*keys)[1] : (*keys)[0];
  return Keypair::Create(send, receive, local_index, remote_index, initiator, now);
}

}  // namespace

std::array<uint8_t, kTimestampSize> Tai64n(base::WallTime now) {
  const auto since = now.time_since_epoch();
  // Rounding down keeps the nanoseconds non-negative even before 1970: -0.25 s becomes second -1
  // and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // TAI64 labels: 2^62 plus the seconds of TAI, ten ahead of the Unix count at 1970.
  const uint64_t label = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(secs.count());
  const auto ns = static_cast<uint32_t>(nanos.count());
  std::array<uint8_t, kTimestampSize> out{};
  // The highest byte goes first, which lets AcceptInitiation compare timestamps with memcmp. 1.5 s
  // after 1970 gives 40 00 00 00 00 00 00 0b, then 1d cd 65 00.
  for (int i = 0; i < 8; ++i)
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i)
    out[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return out;
}

// The public key is computed from the clamped private key that is also stored, so the two halves
// always match.
base::Result<LocalIdentity> LocalIdentity::FromPrivateKey(const Secret& private_key) {
  auto clamped = base::X25519PrivateKeyFromBytes(private_key.Reveal());
  if (!clamped) return Fail(clamped.error());
  auto pub = base::X25519PublicKey(*clamped);
  if (!pub) return Fail(pub.error());
  return LocalIdentity{std::move(*clamped), std::move(*pub)};
}

// ---- Keypair ----

Keypair::Keypair(base::ChaCha20Poly1305 sender, base::ChaCha20Poly1305 receiver,
                 uint32_t local_index, uint32_t remote_index, bool initiator,
                 base::MonoTime created)
    : local_index_(local_index),
      remote_index_(remote_index),
      initiator_(initiator),
      created_(created),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)) {}

base::Result<std::unique_ptr<Keypair>> Keypair::Create(const Secret& send_key,
                                                       const Secret& receive_key,
                                                       uint32_t local_index, uint32_t remote_index,
                                                       bool initiator, base::MonoTime created) {
  using Dir = base::ChaCha20Poly1305::Direction;
  auto sender = base::ChaCha20Poly1305::New(send_key, Dir::kSeal);
  if (!sender) return Fail(sender.error());
  auto receiver = base::ChaCha20Poly1305::New(receive_key, Dir::kOpen);
  if (!receiver) return Fail(receiver.error());
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Keypair>(new Keypair(std::move(*sender), std::move(*receiver), local_index,
                                              remote_index, initiator, created));
}

base::Result<size_t> Keypair::Seal(std::span<uint8_t> buffer, size_t payload_size,
                                   size_t padded_size) {
  // Checked before anything is written. A payload of 100 padded to 112 needs a buffer of 16 + 112
  // + 16 = 144 bytes.
  if (padded_size < payload_size || buffer.size() < kTransportHeaderSize + padded_size + kTagSize) {
    return Fail(base::ErrCryptoFailure);
  }
  // Held from reading the counter to storing its successor; two seals reading the same value would
  // use one nonce twice. The atomic only lets MessagesSent read without the lock.
  std::lock_guard lock(send_mu_);
  const uint64_t counter = next_send_.load(std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) return Fail(ErrKeypairExhausted);
  std::span<uint8_t> body = buffer.subspan(kTransportHeaderSize);
  // Clears whatever the buffer held between the payload and the padded end, so stale bytes are not
  // sealed and sent.
  std::memset(body.data() + payload_size, 0, padded_size - payload_size);
  auto sealed = sender_.Seal(counter, body, padded_size);
  if (!sealed) return Fail(sealed.error());
  // Advanced only after a successful seal, so a failed one leaves no gap in the counters sent.
  next_send_.store(counter + 1, std::memory_order_relaxed);
  WriteTransportHeader(buffer, kTransportTypeValue, remote_index_, counter);
  return kTransportHeaderSize + *sealed;
}

base::Result<std::span<uint8_t>> Keypair::Open(std::span<uint8_t> datagram) {
  const auto header = ReadTransportHeader(datagram);
  if (!header) return Fail(ErrHandshakeFailed);
  std::lock_guard lock(receive_mu_);
  // A cheap test that turns away known counters before any decryption. Nothing is recorded yet,
  // because the counter in the header is still unverified.
  if (!replay_.Check(header->counter)) return Fail(ErrReplayedPacket);
  auto opened = receiver_.Open(header->counter, datagram.subspan(kTransportHeaderSize));
  if (!opened) return Fail(ErrHandshakeFailed);
  // Recorded only once the tag has verified, so a forged packet cannot use up a counter. The lock
  // spans both replay calls, so no other Open comes between them.
  if (!replay_.Accept(header->counter)) return Fail(ErrReplayedPacket);
  return datagram.subspan(kTransportHeaderSize, *opened);
}

// ---- Responder's first step ----

base::Result<ConsumedInitiation> ConsumeInitiation(const LocalIdentity& local,
                                                   std::span<const uint8_t> message) {
  // The exact size keeps every subspan below in range. The fields read here end at byte 116, where
  // mac1 starts.
  if (message.size() != kInitiationSize) return Fail(ErrHandshakeFailed);
  ConsumedInitiation out;
  initialState(local.public_key, out.chaining_key, out.hash);
  out.sender_index = LoadLe32(message.data() + kInitiationSenderOffset);
  out.remote_ephemeral = std::string(view(message.subspan(kInitiationEphemeralOffset, kKeySize)));
  if (base::Error err = mixKey(out.chaining_key, out.remote_ephemeral)) return Fail(err);
  mixHash(out.hash, out.remote_ephemeral);

  // Our static key with the initiator's ephemeral one: the initiator gets the same secret from its
  // ephemeral private key and our public key, before we know who it is.
  auto shared = base::X25519SharedSecret(local.private_key, out.remote_ephemeral);
  if (!shared) return Fail(ErrHandshakeFailed);
  auto key = mixKeyAndTake(out.chaining_key, shared->Reveal());
  if (!key) return Fail(key.error());
  auto peer = openAndHash(*key, view(message.subspan(kInitiationStaticOffset, kKeySize + kTagSize)),
                          out.hash);
  if (!peer) return Fail(peer.error());
  out.peer_public_key = peer->Reveal();

  // This secret ties the timestamp to the static key just read. A sender that merely quotes
  // another peer's public key derives a different key, and the timestamp does not open.
  auto statics = base::X25519SharedSecret(local.private_key, out.peer_public_key);
  if (!statics) return Fail(ErrHandshakeFailed);
  key = mixKeyAndTake(out.chaining_key, statics->Reveal());
  if (!key) return Fail(key.error());
  auto timestamp = openAndHash(
      *key, view(message.subspan(kInitiationTimestampOffset, kTimestampSize + kTagSize)), out.hash);
  if (!timestamp) return Fail(timestamp.error());
  // The sealed field is 28 bytes, 16 of them the tag, which leaves exactly the 12 copied here.
  std::memcpy(out.timestamp.data(), timestamp->Reveal().data(), kTimestampSize);
  return out;
}

// ---- Handshake ----

Handshake::~Handshake() { Clear(); }

base::Result<std::unique_ptr<Handshake>> Handshake::Create(const LocalIdentity& local,
                                                           std::string_view peer_public_key,
                                                           const Secret& preshared_key) {
  if (peer_public_key.size() != kKeySize) return Fail(base::ErrBadKey);
  if (!preshared_key.empty() && preshared_key.size() != kKeySize) return Fail(base::ErrBadKey);
  // Computed once, since both static keys are fixed for the life of the object; CreateInitiation
  // reuses it each time. It also rejects an unusable peer key up front.
  auto shared = base::X25519SharedSecret(local.private_key, peer_public_key);
  if (!shared) return Fail(shared.error());
  std::unique_ptr<Handshake> h(new Handshake());
  h->local_public_key_ = local.public_key;
  h->local_private_key_ = local.private_key;
  h->peer_public_key_ = std::string(peer_public_key);
  h->preshared_key_ = preshared_key.empty() ? Secret(std::string(kKeySize, '\0')) : preshared_key;
  h->static_shared_ = std::move(*shared);
  return h;
}

base::Result<std::array<uint8_t, kInitiationSize>> Handshake::CreateInitiation(uint32_t local_index,
                                                                               base::WallTime now) {
  // Comes first, so a failure further down leaves no handshake in progress and a late response to
  // the previous initiation finds none.
  Clear();
  auto eph = newEphemeral();
  if (!eph) return Fail(eph.error());
  std::array<uint8_t, kInitiationSize> msg{};
  StoreLe32(msg.data(), kInitiationTypeValue);
  StoreLe32(msg.data() + kInitiationSenderOffset, local_index);

  Secret ck;
  std::string hash;
  initialState(peer_public_key_, ck, hash);
  put(msg, kInitiationEphemeralOffset, eph->public_key);
  if (base::Error err = mixKey(ck, eph->public_key)) return Fail(err);
  mixHash(hash, eph->public_key);

  auto shared = base::X25519SharedSecret(eph->private_key, peer_public_key_);
  if (!shared) return Fail(shared.error());
  auto key = mixKeyAndTake(ck, shared->Reveal());
  if (!key) return Fail(key.error());
  if (base::Error err = sealAndHash(*key, local_public_key_, hash, msg, kInitiationStaticOffset)) {
    return Fail(err);
  }
  // A second key from the static secret seals the timestamp; ConsumeInitiation derives it at the
  // same point of the chain.
  key = mixKeyAndTake(ck, static_shared_.Reveal());
  if (!key) return Fail(key.error());
  if (base::Error err =
          sealAndHash(*key, view(Tai64n(now)), hash, msg, kInitiationTimestampOffset)) {
    return Fail(err);
  }

  // Members are set only when the whole message is built. The ephemeral private key, chaining key
  // and hash are what ConsumeResponse needs to go on.
  state_ = State::kInitiationSent;
  local_index_ = local_index;
  ephemeral_private_ = std::move(eph->private_key);
  chaining_key_ = std::move(ck);
  hash_ = std::move(hash);
  return msg;
}

base::Result<std::unique_ptr<Keypair>> Handshake::ConsumeResponse(std::span<const uint8_t> message,
                                                                  base::MonoTime now) {
  if (message.size() != kResponseSize) return Fail(ErrHandshakeFailed);
  // The state is tested as well as the index, because a cleared handshake has index 0 and a
  // response could carry 0 too.
  if (state_ != State::kInitiationSent ||
      LoadLe32(message.data() + kResponseReceiverOffset) != local_index_) {
    return Fail(ErrNoHandshake);
  }
  // Work on copies, so a forged response leaves the handshake in progress untouched.
  Secret ck = chaining_key_;
  std::string hash = hash_;
  const std::string remote_eph(view(message.subspan(kResponseEphemeralOffset, kKeySize)));
  if (base::Error err = mixKey(ck, remote_eph)) return Fail(err);
  mixHash(hash, remote_eph);
  // Two secrets with the responder's ephemeral key, first from our ephemeral key and then from our
  // static one. CreateResponse mixes them in this same order.
  if (base::Error err = mixDh(ck, ephemeral_private_, remote_eph)) return Fail(err);
  if (base::Error err = mixDh(ck, local_private_key_, remote_eph)) return Fail(err);

  // The preshared key enters here: the first output continues the chain, the second goes into the
  // hash and the third seals the empty field.
  auto keys = kdf(ck, preshared_key_.Reveal(), 3);
  if (!keys) return Fail(keys.error());
  ck = std::move((*keys)[0]);
  mixHash(hash, (*keys)[1].Reveal());
  // The field has no content, only a tag. If it opens, the responder reached the same keys and
  // hash, preshared key included.
  auto empty = openAndHash((*keys)[2], view(message.subspan(kResponseEmptyOffset, kTagSize)), hash);
  if (!empty) return Fail(empty.error());

  const uint32_t remote_index = LoadLe32(message.data() + kResponseSenderOffset);
  auto keypair = deriveKeypair(ck, true, local_index_, remote_index, now);
  if (!keypair) return Fail(keypair.error());
  // Ends the handshake, so a second copy of the same response gets ErrNoHandshake.
  Clear();
  return keypair;
}

base::Error Handshake::AcceptInitiation(ConsumedInitiation initiation, base::MonoTime now) {
  // Sizes are compared first because CRYPTO_memcmp reads the full length from both sides; its
  // running time does not depend on where the keys differ.
  if (initiation.peer_public_key.size() != peer_public_key_.size() ||
      CRYPTO_memcmp(initiation.peer_public_key.data(), peer_public_key_.data(),
                    peer_public_key_.size()) != 0) {
    return ErrHandshakeFailed;
  }
  // Equal timestamps are refused too, so an exact copy of the last accepted initiation is a
  // replay.
  if (last_timestamp_ &&
      std::memcmp(initiation.timestamp.data(), last_timestamp_->data(), kTimestampSize) <= 0) {
    return ErrReplayedInitiation;
  }
  // Measured from the last accepted initiation, as refused ones do not update the record: 15 ms
  // after it is a flood, 20 ms is not.
  if (last_initiation_ && now - *last_initiation_ < kMinInitiationInterval) {
    return ErrHandshakeFlood;
  }
  // Runs only after all checks have passed. It also drops an initiation of our own in progress, so
  // a response to that one no longer matches.
  Clear();
  last_timestamp_ = initiation.timestamp;
  last_initiation_ = now;
  state_ = State::kInitiationAccepted;
  remote_index_ = initiation.sender_index;
  remote_ephemeral_ = std::move(initiation.remote_ephemeral);
  chaining_key_ = std::move(initiation.chaining_key);
  hash_ = std::move(initiation.hash);
  return {};
}

base::Result<Handshake::Response> Handshake::CreateResponse(uint32_t local_index,
                                                            base::MonoTime now) {
  if (state_ != State::kInitiationAccepted) return Fail(ErrNoHandshake);
  auto eph = newEphemeral();
  if (!eph) return Fail(eph.error());
  Response out;
  std::span<uint8_t> msg(out.message);
  StoreLe32(msg.data(), kResponseTypeValue);
  StoreLe32(msg.data() + kResponseSenderOffset, local_index);
  StoreLe32(msg.data() + kResponseReceiverOffset, remote_index_);

  // Copies again, so a failure below leaves the accepted initiation in place and CreateResponse
  // can be called once more, with a new ephemeral key.
  Secret ck = chaining_key_;
  std::string hash = hash_;
  put(msg, kResponseEphemeralOffset, eph->public_key);
  if (base::Error err = mixKey(ck, eph->public_key)) return Fail(err);
  mixHash(hash, eph->public_key);
  if (base::Error err = mixDh(ck, eph->private_key, remote_ephemeral_)) return Fail(err);
  if (base::Error err = mixDh(ck, eph->private_key, peer_public_key_)) return Fail(err);

  auto keys = kdf(ck, preshared_key_.Reveal(), 3);
  if (!keys) return Fail(keys.error());
  ck = std::move((*keys)[0]);
  mixHash(hash, (*keys)[1].Reveal());
  if (base::Error err = sealAndHash((*keys)[2], {}, hash, msg, kResponseEmptyOffset)) {
    return Fail(err);
  }
  auto keypair = deriveKeypair(ck, false, local_index, remote_index_, now);
  if (!keypair) return Fail(keypair.error());
  out.keypair = std::move(*keypair);
  // The accepted initiation is used up: one initiation yields at most one response and one
  // keypair.
  Clear();
  return out;
}

std::optional<uint32_t> Handshake::PendingInitiationIndex() const {
  if (state_ != State::kInitiationSent) return std::nullopt;
  return local_index_;
}

// Shared by the destructor, by the start of a new handshake and by the end of a finished one. The
// static keys, the preshared key and the static secret stay, so the object can be used again.
void Handshake::Clear() {
  state_ = State::kNone;
  local_index_ = 0;
  remote_index_ = 0;
  ephemeral_private_.Clear();
  base::Wipe(remote_ephemeral_);
  chaining_key_.Clear();
  base::Wipe(hash_);
}

}  // namespace quilo::wireguard
