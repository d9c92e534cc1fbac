/*
 * Turns Shadowsocks passwords into keys, keys and salts into session subkeys, and seals or opens
 * data under them. A caller looks up a method, derives its key with SsPasswordKey or the 2022
 * functions, passes that and a salt to SsSubkey, and gives the subkey to SsAead::Init before any
 * Seal or Open. Both ends of a direction must process chunks in the same order, because the nonce
 * is counted on each side. The 2022 UDP pieces, SsHeaderBlock and the XChaCha20 pair, keep no
 * state between calls.
 */
#include "proxyengine/datapath/ss_cipher.h"

#include <openssl/kdf.h>

#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/secret.h"
#include "proxyengine/datapath/blake3.h"
#include "proxyengine/datapath/stream.h"

namespace quilo::datapath {
namespace {

// Rows that leave out the last field get a null header_block, which SsHeaderBlock refuses. Lookup
// by name is exact, case included.
const SsMethod kMethods[] = {
    {"aes-128-gcm", EVP_aes_128_gcm, 16, false},
    {"aes-192-gcm", EVP_aes_192_gcm, 24, false},
    {"aes-256-gcm", EVP_aes_256_gcm, 32, false},
    {"chacha20-ietf-poly1305", EVP_chacha20_poly1305, 32, false},
    {"2022-blake3-aes-128-gcm", EVP_aes_128_gcm, 16, true, EVP_aes_128_ecb},
    {"2022-blake3-aes-256-gcm", EVP_aes_256_gcm, 32, true, EVP_aes_256_ecb},
    {"2022-blake3-chacha20-poly1305", EVP_chacha20_poly1305, 32, true},
};

}  // namespace

const SsMethod* FindSsMethod(const std::string& name) {
  for (const SsMethod& m : kMethods) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

std::string SsPasswordKey(const std::string& password, size_t len) {
  std::string key, prev;
  // Each round hashes the previous digest followed by the password and adds 16 bytes. For len 24
  // two rounds give 32 bytes, cut to 24 below.
  while (key.size() < len) {
    std::string in = prev + password;
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    prev.assign(reinterpret_cast<char*>(md), n);
    key += prev;
  }
  key.resize(len);
  return key;
}

base::Result<std::string> Ss2022Key(const std::string& password, size_t len) {
  if (password.find(':') != std::string::npos) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowsocks 2022 multi-user keys are not supported: %w"));
  }
  auto key = base::Base64Decode(password);
  if (!key || key->size() != len) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowsocks 2022 key must be base64 of " +
                                                  std::to_string(len) + " bytes: %w"));
  }
  return key;
}

base::Result<std::vector<std::string>> Ss2022Keys(const std::string& password, size_t len) {
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    size_t colon = password.find(':', start);
    // With no colon left n is npos, so substr takes the rest. "A:B" yields "A", then start is 2
    // and "B" ends the loop; the keys keep that order. Splitting first means Ss2022Key never meets
    // a colon here.
    size_t n = colon == std::string::npos ? colon : colon - start;
    auto key = Ss2022Key(password.substr(start, n), len);
    if (!key) return base::Fail(key.error());
    keys.push_back(std::move(*key));
    if (colon == std::string::npos) return keys;
    start = colon + 1;
  }
}

base::Result<std::string> Ss2022IdentityHeader(const SsMethod& m, const std::string& identity_key,
                                               std::span<const uint8_t> salt,
                                               const std::string& next_key) {
  std::string material = identity_key;
  material.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string subkey = Blake3DeriveKey("shadowsocks 2022 identity subkey", material, m.key);
  base::Secret(std::move(material)).Clear();
  std::string block = Blake3Hash(next_key, 16);
  std::span<uint8_t, 16> bytes(reinterpret_cast<uint8_t*>(block.data()), 16);
  // Encrypts the hash in place, so the block returned is the header itself. The 2022 ChaCha20
  // method has no block cipher and fails here.
  base::Error err = SsHeaderBlock(m, subkey, bytes, true);
  // Done before err is looked at, so the subkey is cleared on both paths.
  base::Secret(std::move(subkey)).Clear();
  if (err) return base::Fail(base::Wrap(err, "shadowsocks 2022 identity header: %w"));
  return block;
}

base::Result<std::string> SsSubkey(const SsMethod& m, const std::string& key,
                                   std::span<const uint8_t> salt) {
  if (m.v2022) {
    std::string material = key;
    material.append(reinterpret_cast<const char*>(salt.data()), salt.size());
    std::string out = Blake3DeriveKey("shadowsocks 2022 session subkey", material, key.size());
    std::fill(material.begin(), material.end(), '\0');
    return out;
  }
  // The older methods use HKDF-SHA1 with the salt and the info text "ss-subkey", 9 bytes without
  // the terminator. The subkey is as long as the key.
  std::string out(key.size(), '\0');
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = c != nullptr && EVP_PKEY_derive_init(c) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>("ss-subkey"), 9) ==
                1;
  size_t len = out.size();
  ok = ok && EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return base::Fail(base::Wrap(ErrProtocol, "shadowsocks key derivation: %w"));
  return out;
}

// The key must have the length the method asks for: OpenSSL gets a bare pointer and reads as many
// bytes as the cipher needs. The nonce is not reset, so counting starts at zero only on a new
// object.
base::Error SsAead::Init(const SsMethod& m, const std::string& key) {
  ctx_.reset(EVP_CIPHER_CTX_new());
  cipher_ = m.cipher();
  key_ = key;
  return ctx_ ? base::Error() : base::Wrap(ErrProtocol, "cipher: %w");
}

base::Error SsAead::Seal(std::span<const uint8_t> in, std::string& out) {
  int len = 0;
  size_t at = out.size();
  // Grows out before taking a pointer into it, since resizing may move the storage; for the same
  // reason in must not point into out. A 2-byte input adds 18 bytes.
  out.resize(at + in.size() + kSsTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + at);
  auto* k = reinterpret_cast<const unsigned char*>(key_.data());
  if (EVP_EncryptInit_ex(ctx_.get(), cipher_, nullptr, k, nonce_) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), o, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kSsTag, o + in.size()) != 1) {
    return base::Wrap(ErrProtocol, "seal: %w");
  }
  // Advances only after success. Reusing a nonce under one key would break the cipher's
  // guarantees.
  next();
  return {};
}

base::Error SsAead::Open(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  // Exactly 16 bytes is allowed: a tag over an empty chunk.
  if (in.size() < kSsTag) return base::Wrap(ErrProtocol, "short chunk: %w");
  size_t n = in.size() - kSsTag;
  out.resize(n);
  int len = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key_.data());
  // Plaintext is written to out before the final call checks the tag, so its contents count only
  // when no error is returned. The tag must be set before that call.
  if (EVP_DecryptInit_ex(ctx_.get(), cipher_, nullptr, k, nonce_) != 1 ||
      EVP_DecryptUpdate(ctx_.get(), out.data(), &len, in.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kSsTag,
                          const_cast<uint8_t*>(in.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx_.get(), out.data() + len, &len) != 1) {
    return base::Wrap(ErrProtocol, "shadowsocks chunk failed authentication: %w");
  }
  next();
  return {};
}

// A later successful Seal or Open still counts on from this value, so a packet with its own nonce
// needs a call each time.
void SsAead::SetNonce(std::span<const uint8_t, 12> nonce) {
  std::memcpy(nonce_, nonce.data(), sizeof(nonce_));
}

base::Error SsHeaderBlock(const SsMethod& m, const std::string& key, std::span<uint8_t, 16> block,
                          bool encrypt) {
  if (m.header_block == nullptr) return base::Wrap(ErrProtocol, "no udp header cipher: %w");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  uint8_t out[32];
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  bool ok = c != nullptr && EVP_CipherInit_ex(c, m.header_block(), nullptr, k, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_CipherUpdate(c, out, &len, block.data(), 16) == 1 &&
            EVP_CipherFinal_ex(c, out + len, &fin) == 1 && len + fin == 16;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::Wrap(ErrProtocol, "udp header cipher: %w");
  std::memcpy(block.data(), out, 16);
  return {};
}

namespace {

// A view, not a copy: the bytes must outlive its use.
std::string_view chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

base::Error XChachaSeal(const std::string& key, std::span<const uint8_t, kXChachaNonce> nonce,
                        std::span<const uint8_t> in, std::string& out) {
  auto sealed = base::XChaCha20Poly1305Seal(key, chars(nonce), chars(in));
  if (!sealed) return base::Wrap(ErrProtocol, "xchacha20-poly1305 key or nonce: %w");
  out += *sealed;
  return {};
}

base::Error XChachaOpen(const std::string& key, std::span<const uint8_t, kXChachaNonce> nonce,
                        std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  auto plain = base::XChaCha20Poly1305Open(key, chars(nonce), chars(in));
  if (!plain) return base::Wrap(ErrProtocol, "xchacha20-poly1305 open: %w");
  // Reached only after the tag has passed, so a failure leaves out as it was.
  out.assign(plain->begin(), plain->end());
  return {};
}

void SsAead::next() {
  for (unsigned char& b : nonce_) {
    // Counts little-endian, carrying to the next byte only on wrap: ff 00 becomes 00 01, that is
    // 255 to 256.
    if (++b != 0) break;
  }
}

}  // namespace quilo::datapath
