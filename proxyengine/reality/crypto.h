// The primitives the handshake is made of, over OpenSSL: hashes, HMAC, HKDF (with TLS 1.3's
// labels), the three AEADs, and a running transcript hash. Internal to this library and its
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace quilo::reality {

enum class Hash { kSha256, kSha384 };
enum class Aead { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

size_t HashSize(Hash h);
size_t AeadKeySize(Aead a);

std::string Digest(Hash h, std::string_view data);
std::string Hmac(Hash h, std::string_view key, std::string_view data);
std::string HkdfExtract(Hash h, std::string_view salt, std::string_view ikm);
base::Result<std::string> HkdfExpand(Hash h, std::string_view prk, std::string_view info,
                                     size_t length);
// Extract, then expand.
base::Result<std::string> Hkdf(Hash h, std::string_view salt, std::string_view ikm,
                               std::string_view info, size_t length);
// HKDF-Expand-Label: the label is prefixed with "tls13 ".
std::string ExpandLabel(Hash h, std::string_view secret, std::string_view label,
                        std::string_view context, size_t length);

// ciphertext || tag. ErrRecord-free: failures are ErrCryptoFailure.
base::Result<std::string> AeadSeal(Aead a, std::string_view key, std::string_view nonce,
                                   std::string_view plaintext, std::string_view aad);
// The plaintext; base::ErrAeadOpenFailed when sealed does not open.
base::Result<std::string> AeadOpen(Aead a, std::string_view key, std::string_view nonce,
                                   std::string_view sealed, std::string_view aad);

// A running hash of the handshake messages.
class Transcript {
 public:
  explicit Transcript(Hash h);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  void Add(std::string_view message);
  // The hash of everything added so far (the transcript goes on).
  std::string Current() const;
  Hash hash() const { return hash_; }

 private:
  Hash hash_;
  evp_md_ctx_st* ctx_;
};

// One direction's record protection: a traffic secret's key and IV, and the sequence number.
class RecordCipher {
 public:
  RecordCipher() = default;
  RecordCipher(Aead aead, Hash hash, std::string_view traffic_secret);
  ~RecordCipher();
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;

  bool active() const { return active_; }
  uint64_t sequence() const { return seq_; }
  // The next secret of this direction, as KeyUpdate moves to it.
  RecordCipher Next() const;
  // A whole record: header, then inner plaintext (content, type) sealed.
  base::Result<std::string> Seal(uint8_t type, std::string_view content);
  // header is the record's five bytes; gives the inner plaintext (content then type byte,
  // padding not yet removed). base::ErrAeadOpenFailed when it does not open.
  base::Result<std::string> Open(std::string_view header, std::string_view body);

 private:
  std::string nonce();
  bool active_ = false;
  Aead aead_ = Aead::kAes128Gcm;
  Hash hash_ = Hash::kSha256;
  std::string secret_, key_, iv_;
  uint64_t seq_ = 0;
};

}  // namespace quilo::reality
