/*
 * Turns keys, messages and packets into secrets, digests and sealed bytes by driving OpenSSL's EVP
 * calls and mapping their return codes to Result errors. Both X25519 operations load the private
 * key through rawPrivate, and both ChaCha20-Poly1305 forms build their nonce with counterNonce, so
 * what one form seals without associated data the other can open. Sizes are checked before a
 * pointer goes to OpenSSL, which sees only raw addresses. Fetched algorithms live in
 * function-local statics shared by the whole process, while contexts belong to one call or to one
 * ChaCha20Poly1305 object. Blake2s256 has no error to return and aborts instead.
 */
#include "base/crypto_wg.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/openssl_errors.h"
#include "base/openssl_ptr.h"
#include "base/random.h"

namespace quilo::base {
namespace {


// A missing algorithm means this OpenSSL cannot run the protocol at all; there is no input that
// causes it.
[[noreturn]] void algorithmMissing() { std::abort(); }

// The fetched algorithms, once per process (fetching is a costly lookup).
const EVP_MD* blake2s256() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait for it. The pointer is not freed, so it stays valid for code that hashes during static
  // destruction.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) algorithmMissing();
    return m;
  }();
  return md;
}

// The caller owns the returned reference. Both callers keep it in a static, so each name is
// fetched once.
EVP_MAC* fetchMac(const char* name) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, name, nullptr);
  if (mac == nullptr) algorithmMissing();
  return mac;
}

EVP_MAC* blake2sMac() {
  static EVP_MAC* mac = fetchMac("BLAKE2SMAC");
  return mac;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = fetchMac("HMAC");
  return mac;
}

// ORs the bytes together instead of stopping at the first non-zero one, so the time taken does not
// tell where in a secret that byte lies.
bool allZero(const std::string& s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc == 0;
}

Result<PkeyPtr> rawPrivate(const Secret& private_key) {
  // OpenSSL is told to read 32 bytes whatever the string holds, so a shorter key has to be turned
  // away first. The key need not be clamped, because X25519 clamps its scalar during the
  // computation.
  if (private_key.size() != kX25519KeySize) return Fail(ErrBadKey);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, BytesOf(private_key.Reveal()),
                                           kX25519KeySize));
  if (!key) return Fail(ErrBadKey);
  return key;
}

// Shifts rather than a memory copy keep the layout the same on any byte order. Counter 0x0102
// gives 00 00 00 00 02 01 00 00 00 00 00 00.
void counterNonce(uint64_t counter, unsigned char iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
}

}  // namespace

// ---- X25519 ----

Result<Secret> X25519PrivateKeyFromBytes(std::string_view bytes) {
  if (bytes.size() != kX25519KeySize) return Fail(ErrBadKey);
  std::string key(bytes);
  // The scalar is little-endian, so byte 0 holds its lowest bits and byte 31 its highest. Clearing
  // the low three bits makes it a multiple of 8, which cancels any small-order part of a peer's
  // point. A first byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f and one of 0x00
  // becomes 0x40.
  key[0] = static_cast<char>(static_cast<unsigned char>(key[0]) & 248);
  key[31] = static_cast<char>((static_cast<unsigned char>(key[31]) & 127) | 64);
  return Secret(std::move(key));
}

Result<Secret> X25519GeneratePrivateKey() {
  auto bytes = RandomBytes(kX25519KeySize);
  if (!bytes) return Fail(bytes.error());
  // The unclamped bytes are as sensitive as the key, since clamping is a fixed public step, so
  // they are held as a Secret too.
  Secret raw(std::move(*bytes));
  return X25519PrivateKeyFromBytes(raw.Reveal());
}

Result<std::string> X25519PublicKey(const Secret& private_key) {
  OpenSslErrorScope errors;
  auto key = rawPrivate(private_key);
  if (!key) return Fail(key.error());
  std::string out(kX25519KeySize, '\0');
  // In and out: OpenSSL reads the room available here and writes back the size it produced, which
  // is why it is compared again after the call.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != kX25519KeySize) {
    return Fail(ErrCryptoFailure);
  }
  return out;
}

Result<Secret> X25519SharedSecret(const Secret& private_key, std::string_view peer_public_key) {
  // Declared before the keys and the context, so it is destroyed after they have been freed.
  OpenSslErrorScope errors;
  if (peer_public_key.size() != kX25519KeySize) return Fail(ErrBadKey);
  auto key = rawPrivate(private_key);
  if (!key) return Fail(key.error());
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, BytesOf(peer_public_key),
                                           kX25519KeySize));
  if (!peer) return Fail(ErrBadKey);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return Fail(ErrCryptoFailure);
  // OpenSSL itself refuses an all-zero result; the check below holds whatever it does.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return Fail(ErrBadKey);
  std::string out(kX25519KeySize, '\0');
  size_t len = out.size();
  // Both keys have been accepted by now, so a failed derivation is blamed on the peer's point and
  // reported as a bad key. The buffer may already hold part of a secret and is wiped first.
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kX25519KeySize) {
    Wipe(out);
    return Fail(ErrBadKey);
  }
  Secret shared(std::move(out));
  if (allZero(shared.Reveal())) return Fail(ErrBadKey);
  return shared;
}

// ---- BLAKE2s ----

std::string Blake2s256(std::initializer_list<std::string_view> parts) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s256(), nullptr) != 1) algorithmMissing();
  // Parts are joined with no separator or length between them, so {"a", "bc"} and {"ab", "c"} give
  // the same digest. A caller that must tell such splits apart needs parts of fixed size.
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) algorithmMissing();
  }
  std::string out(kBlake2s256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    algorithmMissing();
  }
  return out;
}

Result<std::string> Blake2sMac(std::string_view key, std::string_view data, size_t out_size) {
  OpenSslErrorScope errors;
  // BLAKE2s takes keys up to 32 bytes, the same limit as its digest, so one constant bounds both
  // the key and the output.
  if (key.empty() || key.size() > kBlake2s256Size) return Fail(ErrBadKey);
  if (out_size == 0 || out_size > kBlake2s256Size) return Fail(ErrCryptoFailure);
  MacCtxPtr ctx(EVP_MAC_CTX_new(blake2sMac()));
  size_t size = out_size;
  // The output size has to be known at init, because BLAKE2s mixes it into its starting state. The
  // parameter only points at size, which therefore must outlive the EVP_MAC_init call.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  std::string out(out_size, '\0');
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), BytesOf(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), BytesOf(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) !=
          1 ||
      len != out_size) {
    return Fail(ErrCryptoFailure);
  }
  return out;
}

// Takes a key of any length, unlike Blake2sMac: HMAC pads a short key with zeros to the 64-byte
// block and hashes a longer one first.
Result<Secret> HmacBlake2s(std::string_view key, std::string_view data) {
  OpenSslErrorScope errors;
  MacCtxPtr ctx(EVP_MAC_CTX_new(hmac()));
  // A writable array because the parameter constructor takes a char pointer; the length 0 below
  // makes it measure the string itself.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::string out(kBlake2s256Size, '\0');
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), BytesOf(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), BytesOf(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) !=
          1 ||
      len != kBlake2s256Size) {
    Wipe(out);
    return Fail(ErrCryptoFailure);
  }
  return Secret(std::move(out));
}

// ---- ChaCha20-Poly1305 ----

void ChaCha20Poly1305::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
}

// Frees the context through CtxFree. A moved-from object holds a null pointer, for which
// unique_ptr does not call its deleter.
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

Result<ChaCha20Poly1305> ChaCha20Poly1305::New(const Secret& key, Direction direction) {
  OpenSslErrorScope errors;
  if (key.size() != kChaCha20Poly1305KeySize) return Fail(ErrBadKey);
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const int enc = direction == Direction::kSeal ? 1 : 0;
  // Sets cipher, key and direction but no nonce. Seal and Open supply the nonce for each packet,
  // so the key is set up once per object.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, BytesOf(key.Reveal()),
                                nullptr, enc) != 1) {
    return Fail(ErrCryptoFailure);
  }
  return ChaCha20Poly1305(std::move(ctx), direction);
}

Result<size_t> ChaCha20Poly1305::Seal(uint64_t counter, std::span<uint8_t> buffer,
                                      size_t plaintext_size) {
  // The INT_MAX test comes before the addition, so a huge plaintext_size cannot wrap around and
  // pass the room check; OpenSSL also takes lengths as int. The null test catches a moved-from
  // object.
  if (direction_ != Direction::kSeal || !ctx_ || plaintext_size > INT_MAX ||
      buffer.size() < plaintext_size + kChaCha20Poly1305TagSize) {
    return Fail(ErrCryptoFailure);
  }
  unsigned char iv[12];
  counterNonce(counter, iv);
  uint8_t* data = buffer.data();
  int len = 0;
  // Null cipher and key keep those set by New, while the new nonce restarts the state, so a call
  // does not depend on how the last one ended. An empty plaintext skips the update but still gets
  // a tag. The tag can be read only after the final step.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv, 1) != 1 ||
      (plaintext_size > 0 &&
       EVP_CipherUpdate(ctx_.get(), data, &len, data, static_cast<int>(plaintext_size)) != 1) ||
      EVP_CipherFinal_ex(ctx_.get(), data + plaintext_size, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kChaCha20Poly1305TagSize,
                          data + plaintext_size) != 1) {
    // The queue is cleared only on this path, which spares successful packets the work; the early
    // return above has made no OpenSSL call.
    ClearOpenSslErrors();
    return Fail(ErrCryptoFailure);
  }
  return plaintext_size + kChaCha20Poly1305TagSize;
}

Result<size_t> ChaCha20Poly1305::Open(uint64_t counter, std::span<uint8_t> sealed) {
  if (direction_ != Direction::kOpen || !ctx_ || sealed.size() > INT_MAX) {
    return Fail(ErrCryptoFailure);
  }
  // Also keeps the subtraction below from wrapping. A short packet is the sender's doing and
  // reported like a forged one, whereas misuse of the object is ErrCryptoFailure.
  if (sealed.size() < kChaCha20Poly1305TagSize) return Fail(ErrAeadOpenFailed);
  const size_t body = sealed.size() - kChaCha20Poly1305TagSize;
  unsigned char iv[12];
  counterNonce(counter, iv);
  unsigned char tag[kChaCha20Poly1305TagSize];
  std::memcpy(tag, sealed.data() + body, sizeof(tag));
  uint8_t* data = sealed.data();
  int len = 0;
  // The update writes plaintext over the ciphertext before anything is verified; only the final
  // step compares the tag, which must be set by then. Until ok is known the buffer holds unproven
  // bytes.
  const bool ok =
      EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv, 0) == 1 &&
      (body == 0 || EVP_CipherUpdate(ctx_.get(), data, &len, data, static_cast<int>(body)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, sizeof(tag), tag) == 1 &&
      EVP_CipherFinal_ex(ctx_.get(), data + body, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(data, body);  // unauthenticated bytes never leave
    ClearOpenSslErrors();
    return Fail(ErrAeadOpenFailed);
  }
  return body;
}

namespace {

Result<std::string> oneShot(std::string_view key, uint64_t counter, std::string_view input,
                            std::string_view aad, bool seal) {
  OpenSslErrorScope errors;
  if (key.size() != kChaCha20Poly1305KeySize) return Fail(ErrBadKey);
  // Guards the subtraction that computes body: 15 bytes of input less a 16-byte tag would wrap to
  // a huge size.
  if (!seal && input.size() < kChaCha20Poly1305TagSize) return Fail(ErrAeadOpenFailed);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char iv[12];
  counterNonce(counter, iv);
  if (!ctx || input.size() > INT_MAX || aad.size() > INT_MAX ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, BytesOf(key), iv,
                        seal ? 1 : 0) != 1) {
    return Fail(ErrCryptoFailure);
  }
  const size_t body = seal ? input.size() : input.size() - kChaCha20Poly1305TagSize;
  // Sealing 5 bytes allocates 21, opening 21 bytes allocates 5.
  std::string out(seal ? body + kChaCha20Poly1305TagSize : body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // A null output marks these bytes as associated data, authenticated but not encrypted. They have
  // to go in before the message.
  bool ok = (aad.empty() || EVP_CipherUpdate(ctx.get(), nullptr, &len, BytesOf(aad),
                                             static_cast<int>(aad.size())) == 1) &&
            (body == 0 ||
             EVP_CipherUpdate(ctx.get(), o, &len, BytesOf(input), static_cast<int>(body)) == 1);
  if (ok && seal) {
    ok = EVP_CipherFinal_ex(ctx.get(), o + body, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kChaCha20Poly1305TagSize,
                             o + body) == 1;
    if (!ok) return Fail(ErrCryptoFailure);
    return out;
  }
  // Copied because the control call takes a writable pointer and input is a read-only view.
  std::string tag(input.substr(body));
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kChaCha20Poly1305TagSize,
                           tag.data()) == 1 &&
       EVP_CipherFinal_ex(ctx.get(), o + body, &len) == 1;
  if (!ok) {
    Wipe(out);
    return Fail(ErrAeadOpenFailed);
  }
  return out;
}

}  // namespace

// A counter must not repeat under one key: two messages sealed with the same nonce reveal the XOR
// of their plaintexts and weaken the tags. Nothing here tracks counters, so that duty is the
// caller's.
Result<std::string> ChaCha20Poly1305Seal(std::string_view key, uint64_t counter,
                                         std::string_view plaintext, std::string_view aad) {
  return oneShot(key, counter, plaintext, aad, true);
}

Result<std::string> ChaCha20Poly1305Open(std::string_view key, uint64_t counter,
                                         std::string_view sealed, std::string_view aad) {
  return oneShot(key, counter, sealed, aad, false);
}

}  // namespace quilo::base
