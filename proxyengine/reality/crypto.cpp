/*
 * Wraps OpenSSL's hashes, HMAC, HKDF and AEADs in functions that take string views and return
 * strings, and builds a transcript hash and TLS 1.3 record protection on them. A traffic secret
 * enters RecordCipher, ExpandLabel turns it into a key and an IV, and Seal and Open pass those to
 * AeadSeal and AeadOpen with a nonce made from the sequence number. That number is the state each
 * record depends on, so records must be sealed and opened in stream order. Transcript keeps one
 * digest context open for its whole life and hashes a copy whenever a value is wanted.
 */
#include "proxyengine/reality/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "base/crypto.h"
#include "base/openssl_errors.h"
#include "base/secret.h"

namespace quilo::reality {
namespace {

// Must agree with HashSize, which sizes the buffers that these digests are written into.
const EVP_MD* md(Hash h) { return h == Hash::kSha256 ? EVP_sha256() : EVP_sha384(); }

const EVP_CIPHER* cipher(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm:
      return EVP_aes_128_gcm();
    case Aead::kAes256Gcm:
      return EVP_aes_256_gcm();
    case Aead::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct KdfCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Serves both HKDF entry points; mode decides which inputs are used. Expand-only takes key as the
// pseudorandom key and skips the salt, while extract-only skips info. HKDF yields at most 255 hash
// blocks, so with SHA-256 a length above 8160 makes the derive step fail.
base::Result<std::string> hkdf(Hash h, int mode, std::string_view salt, std::string_view key,
                               std::string_view info, size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, KdfCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  // In and out: the room in the buffer going in, the bytes written coming back.
  size_t len = length;
  // An empty key or salt must still be set as a valid pointer.
  static const unsigned char kNothing = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), mode) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), md(h)) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.empty() ? &kNothing : u(key),
                                 static_cast<int>(key.size())) != 1 ||
      (mode != EVP_PKEY_HKDEF_MODE_EXPAND_ONLY &&
       EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &kNothing : u(salt),
                                   static_cast<int>(salt.size())) != 1) ||
      (mode != EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY && !info.empty() &&
       EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) != 1) ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    // OpenSSL queues errors per thread; clearing them keeps a failure here from being read as the
    // result of a later, unrelated call.
    base::ClearOpenSslErrors();
    return base::Fail(base::ErrCryptoFailure);
  }
  out.resize(len);
  return out;
}

}  // namespace

size_t HashSize(Hash h) { return h == Hash::kSha256 ? 32 : 48; }

size_t AeadKeySize(Aead a) { return a == Aead::kAes128Gcm ? 16 : 32; }

std::string Digest(Hash h, std::string_view data) {
  std::string out(HashSize(h), '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md(h),
             nullptr);
  return out;
}

std::string Hmac(Hash h, std::string_view key, std::string_view data) {
  std::string out(HashSize(h), '\0');
  unsigned int len = 0;
  static const unsigned char kNothing = 0;
  HMAC(md(h), key.empty() ? &kNothing : u(key), static_cast<int>(key.size()), u(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string HkdfExtract(Hash h, std::string_view salt, std::string_view ikm) {
  // Extract is HMAC keyed by the salt; an empty salt is a key of zeros, as HMAC pads it anyway.
  std::string zeros;
  // Empty input becomes one hash length of zero bytes, as the TLS 1.3 key schedule wants where it
  // has no secret to mix in. Hkdf makes no such substitution. The string is declared outside this
  // block because ikm goes on pointing into it.
  if (ikm.empty()) {
    zeros.assign(HashSize(h), '\0');
    ikm = zeros;
  }
  return Hmac(h, salt, ikm);
}

base::Result<std::string> HkdfExpand(Hash h, std::string_view prk, std::string_view info,
                                     size_t length) {
  return hkdf(h, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

base::Result<std::string> Hkdf(Hash h, std::string_view salt, std::string_view ikm,
                               std::string_view info, size_t length) {
  return hkdf(h, EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, length);
}

std::string ExpandLabel(Hash h, std::string_view secret, std::string_view label,
                        std::string_view context, size_t length) {
  // Builds TLS 1.3's HkdfLabel: a two-byte output length, then the label and the context, each
  // behind a one-byte length. Label "key" with length 16 and no context gives 00 10, 09, "tls13
  // key", 00, where 9 is 6 + 3. The one-byte lengths limit label to 249 bytes and context to 255.
  std::string info;
  info.push_back(static_cast<char>(length >> 8));
  info.push_back(static_cast<char>(length));
  info.push_back(static_cast<char>(6 + label.size()));
  info += "tls13 ";
  info += label;
  info.push_back(static_cast<char>(context.size()));
  info += context;
  auto out = HkdfExpand(h, secret, info, length);
  return out ? *out : std::string(length, '\0');
}

base::Result<std::string> AeadSeal(Aead a, std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kAeadTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The sizes are checked before the init call, since OpenSSL gets bare pointers and would read
  // past a short key or nonce. Additional data goes in first, with a null output, and the tag can
  // be fetched only after the final step. The plaintext update overwrites len, so the count left
  // by the additional data doesn't shift the output.
  if (key.size() != AeadKeySize(a) || nonce.size() != kAeadNonceSize || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher(a), nullptr, u(key), u(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, u(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, o + plaintext.size()) !=
          1) {
    base::ClearOpenSslErrors();
    return base::Fail(base::ErrCryptoFailure);
  }
  return out;
}

base::Result<std::string> AeadOpen(Aead a, std::string_view key, std::string_view nonce,
                                   std::string_view sealed, std::string_view aad) {
  // Keeps the subtraction below from wrapping. A 20-byte input leaves n = 4 bytes of ciphertext
  // before the tag.
  if (sealed.size() < kAeadTagSize) return base::Fail(base::ErrAeadOpenFailed);
  const size_t n = sealed.size() - kAeadTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(n));
  int len = 0, fin = 0;
  // The expected tag must be set before the final step, which is where it is compared. A wrong key
  // or nonce size is reported with the same error as a tag that doesn't match.
  if (key.size() != AeadKeySize(a) || nonce.size() != kAeadNonceSize || !ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher(a), nullptr, u(key), u(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, u(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    base::ClearOpenSslErrors();
    // Decryption has already written plaintext that turned out not to be authentic, so it is wiped
    // and not returned.
    base::Wipe(out);
    return base::Fail(base::ErrAeadOpenFailed);
  }
  return out;
}

Transcript::Transcript(Hash h) : hash_(h), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, md(h), nullptr);
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::Add(std::string_view message) {
  EVP_DigestUpdate(ctx_, message.data(), message.size());
}

std::string Transcript::Current() const {
  // Finalising ends a digest context, so the copy is finalised and ctx_ can still take more
  // messages.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  std::string out(HashSize(hash_), '\0');
  unsigned int len = 0;
  EVP_MD_CTX_copy_ex(copy, ctx_);
  EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

// The secret is kept beside the key and IV because Next derives the following secret from it.
// Numbering starts at 0.
RecordCipher::RecordCipher(Aead aead, Hash hash, std::string_view traffic_secret)
    : active_(true), aead_(aead), hash_(hash), secret_(traffic_secret) {
  key_ = ExpandLabel(hash, secret_, "key", {}, AeadKeySize(aead));
  iv_ = ExpandLabel(hash, secret_, "iv", {}, kAeadNonceSize);
}

RecordCipher::~RecordCipher() {
  base::Wipe(secret_);
  base::Wipe(key_);
  base::Wipe(iv_);
}

// The members first take their defaults from the class, so the assignment finds empty strings to
// wipe.
RecordCipher::RecordCipher(RecordCipher&& o) noexcept { *this = std::move(o); }

RecordCipher& RecordCipher::operator=(RecordCipher&& o) noexcept {
  if (this != &o) {
    // The old secrets are wiped before the moves replace them. The sequence number travels with
    // the key, so numbering goes on where it stood and no nonce is used twice under one key; the
    // source becomes inactive. Declaring the moves also rules out copies, which would repeat
    // nonces.
    base::Wipe(secret_);
    base::Wipe(key_);
    base::Wipe(iv_);
    active_ = o.active_;
    aead_ = o.aead_;
    hash_ = o.hash_;
    secret_ = std::move(o.secret_);
    key_ = std::move(o.key_);
    iv_ = std::move(o.iv_);
    seq_ = o.seq_;
    o.active_ = false;
  }
  return *this;
}

// Leaves this object as it was: the caller has to put the result in its place. The new cipher
// counts from 0 again, which is fine because its key is new.
RecordCipher RecordCipher::Next() const {
  std::string next = ExpandLabel(hash_, secret_, "traffic upd", {}, HashSize(hash_));
  RecordCipher c(aead_, hash_, next);
  base::Wipe(next);
  return c;
}

// XORs the sequence number, big-endian, into the last eight bytes of the 12-byte IV; the first
// four stay as they are. For sequence 258 (0x0102) the last byte is XORed with 02 and the one
// before it with 01. Each call uses up a number, whether or not the sealing or opening that
// follows succeeds.
std::string RecordCipher::nonce() {
  std::string n = iv_;
  for (int i = 0; i < 8; ++i) {
    n[n.size() - 1 - i] =
        static_cast<char>(n[n.size() - 1 - i] ^ static_cast<char>(seq_ >> (8 * i)));
  }
  ++seq_;
  return n;
}

base::Result<std::string> RecordCipher::Seal(uint8_t type, std::string_view content) {
  std::string inner(content);
  inner.push_back(static_cast<char>(type));
  // The header is authenticated as additional data, so it must already state the sealed size. For
  // 100 bytes of content, 101 with the type byte and 117 with the tag, it is 17 03 03 00 75 in
  // hex. The length has two bytes, so content can be at most 65518 bytes.
  const size_t len = inner.size() + kAeadTagSize;
  std::string header = {23, 3, 3, static_cast<char>(len >> 8), static_cast<char>(len)};
  auto sealed = AeadSeal(aead_, key_, nonce(), inner, header);
  base::Wipe(inner);
  if (!sealed) return base::Fail(sealed.error());
  return header + *sealed;
}

// The header must be the bytes as received, since they are part of what the tag covers.
base::Result<std::string> RecordCipher::Open(std::string_view header, std::string_view body) {
  return AeadOpen(aead_, key_, nonce(), body, header);
}

}  // namespace quilo::reality
