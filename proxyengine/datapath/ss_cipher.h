// The ciphers of Shadowsocks: AEAD sealing with a counting nonce, and the keys of the AEAD and
// the 2022 methods.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace quilo::datapath {

inline constexpr size_t kSsTag = 16;

struct SsMethod {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  size_t key;     // key and salt length
  bool v2022;     // a 2022 method: base64 key, BLAKE3 subkeys, request and response headers
  // The block cipher that seals a 2022 UDP packet's separate header; null for the 2022 method
  // whose UDP packets are sealed whole with XChaCha20-Poly1305 instead.
  const EVP_CIPHER* (*header_block)() = nullptr;
};

inline constexpr size_t kXChachaNonce = 24;

// The method of that name, or null.
const SsMethod* FindSsMethod(const std::string& name);

// The key of an AEAD method from a password (MD5 chained as EVP_BytesToKey does, no salt).
std::string SsPasswordKey(const std::string& password, size_t len);
// The key of a 2022 method: the password is the base64 key of exactly len bytes.
base::Result<std::string> Ss2022Key(const std::string& password, size_t len);
// The keys of a 2022 password "iPSK:...:uPSK" (one key for a password without ':'): the identity
// keys of the servers on the way, then the user's key, each the base64 of len bytes.
base::Result<std::vector<std::string>> Ss2022Keys(const std::string& password, size_t len);
// The identity header that tells the server holding identity_key which key comes next: the
// first 16 bytes of BLAKE3(next_key), encrypted with the identity subkey of identity_key and salt.
base::Result<std::string> Ss2022IdentityHeader(const SsMethod& m, const std::string& identity_key,
                                               std::span<const uint8_t> salt,
                                               const std::string& next_key);
// The session subkey of key and salt for method m.
base::Result<std::string> SsSubkey(const SsMethod& m, const std::string& key,
                                   std::span<const uint8_t> salt);

// Encrypts (or decrypts) the 16-byte separate header of a 2022 UDP packet in place with the key.
base::Error SsHeaderBlock(const SsMethod& m, const std::string& key, std::span<uint8_t, 16> block,
                          bool encrypt);

// Seals in under the 32-byte key and a 24-byte nonce with XChaCha20-Poly1305, appending the
// ciphertext and tag to out; Open reverses it (a wrong tag fails).
base::Error XChachaSeal(const std::string& key, std::span<const uint8_t, kXChachaNonce> nonce,
                        std::span<const uint8_t> in, std::string& out);
base::Error XChachaOpen(const std::string& key, std::span<const uint8_t, kXChachaNonce> nonce,
                        std::span<const uint8_t> in, std::vector<uint8_t>& out);

// One direction of a session: the cipher with its subkey and the nonce counting up from zero.
class SsAead {
 public:
  base::Error Init(const SsMethod& m, const std::string& key);
  // Appends the sealed in (ciphertext and tag) to out.
  base::Error Seal(std::span<const uint8_t> in, std::string& out);
  // Opens in (ciphertext and tag) into out; a wrong tag fails.
  base::Error Open(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // Sets the nonce of the next Seal or Open (a UDP packet carries its own).
  void SetNonce(std::span<const uint8_t, 12> nonce);

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  void next();
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  const EVP_CIPHER* cipher_ = nullptr;
  std::string key_;
  unsigned char nonce_[12] = {};
};

}  // namespace quilo::datapath
