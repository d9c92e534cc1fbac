// The primitives of the tunnel handshake and its data path, over OpenSSL 3: X25519, BLAKE2s
// (plain, keyed and as HMAC) and ChaCha20-Poly1305 with a 64-bit counter nonce.
//
// Byte strings are std::string as in crypto.h; private keys and derived keys are Secret. The
// data path seals and opens in place in the caller's buffer through ChaCha20Poly1305, which
// keeps one OpenSSL cipher context for its key. Failures never leave entries on OpenSSL's
// per-thread error queue. A key of the wrong size is ErrBadKey (crypto.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/secret.h"

struct evp_cipher_ctx_st;

namespace quilo::base {

// ---- X25519 (RFC 7748) ----

inline constexpr size_t kX25519KeySize = 32;

// The private key made from 32 bytes, clamped (low three bits and the top bit cleared, bit 254
// set). ErrBadKey for another size.
Result<Secret> X25519PrivateKeyFromBytes(std::string_view bytes);
// A fresh clamped private key from the system's random source (ErrRandomUnavailable).
Result<Secret> X25519GeneratePrivateKey();
// The 32-byte public key of a private key.
Result<std::string> X25519PublicKey(const Secret& private_key);
// The shared secret of our private key and the peer's public key. A result of all zeros (the
// peer gave a point of small order) is refused with ErrBadKey, so no session rests on it.
Result<Secret> X25519SharedSecret(const Secret& private_key, std::string_view peer_public_key);

// ---- BLAKE2s (RFC 7693) ----

inline constexpr size_t kBlake2s256Size = 32;
inline constexpr size_t kBlake2s128Size = 16;

// The unkeyed 32-byte digest of the parts, one after the other.
std::string Blake2s256(std::initializer_list<std::string_view> parts);
// Keyed BLAKE2s with an output of out_size bytes (1..32) and a key of 1..32 bytes. ErrBadKey for
// a key of another size, ErrCryptoFailure for an output size out of range.
Result<std::string> Blake2sMac(std::string_view key, std::string_view data, size_t out_size);
// HMAC (RFC 2104) over BLAKE2s-256: the 32-byte tag, a Secret because it derives keys.
Result<Secret> HmacBlake2s(std::string_view key, std::string_view data);

// ---- ChaCha20-Poly1305 (RFC 8439) with a counter nonce ----
//
// The 12-byte nonce is four zero bytes followed by the 64-bit counter, little-endian.

inline constexpr size_t kChaCha20Poly1305KeySize = 32;
inline constexpr size_t kChaCha20Poly1305TagSize = 16;

// plaintext sealed under key and counter with aad authenticated too: the ciphertext followed by
// the tag. For handshake messages; the data path uses ChaCha20Poly1305.
Result<std::string> ChaCha20Poly1305Seal(std::string_view key, uint64_t counter,
                                         std::string_view plaintext, std::string_view aad = {});
// The plaintext of sealed; ErrAeadOpenFailed when it is shorter than a tag or does not verify.
Result<std::string> ChaCha20Poly1305Open(std::string_view key, uint64_t counter,
                                         std::string_view sealed, std::string_view aad = {});

// One key in one direction, for many packets. Seal and Open work in place in the caller's
// buffer and allocate nothing. Not safe for concurrent use: the owner serialises calls. The
// key lives only inside OpenSSL's context, which wipes it when it is freed. Movable.
class ChaCha20Poly1305 {
 public:
  enum class Direction : uint8_t { kSeal, kOpen };

  static Result<ChaCha20Poly1305> New(const Secret& key, Direction direction);
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept = default;
  ~ChaCha20Poly1305();

  // Encrypts the first plaintext_size bytes of buffer in place and writes the tag after them:
  // plaintext_size + 16. ErrCryptoFailure when buffer has no room for the tag or the context
  // was made for opening.
  Result<size_t> Seal(uint64_t counter, std::span<uint8_t> buffer, size_t plaintext_size);
  // Decrypts sealed (ciphertext and tag) in place: the plaintext size. ErrAeadOpenFailed when
  // sealed is shorter than a tag or does not verify; the unverified bytes are then zeroed.
  Result<size_t> Open(uint64_t counter, std::span<uint8_t> sealed);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  ChaCha20Poly1305(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx, Direction direction)
      : ctx_(std::move(ctx)), direction_(direction) {}
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  Direction direction_;
};

}  // namespace quilo::base
