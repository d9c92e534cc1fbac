// Hashes, signatures, keys and certificates, over OpenSSL 3.
//
// Everything here lives in quilo::base with a prefix naming the algorithm (Sha256*, Ed25519*,
// Ec*, Ecdsa*, XChaCha20Poly1305*, Certificate, RootPool). Byte strings are std::string. Key and certificate types own
// their OpenSSL object and share it on copy (OpenSSL counts references; the objects are not changed
// after they are made, so copies may be used from several threads). The OpenSSL types are only
// declared here; code that hands them to OpenSSL itself (the HTTP client, the signature checker,
// the key store) includes the OpenSSL headers and calls native().
//
// Failures never leave entries on OpenSSL's per-thread error queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

struct evp_md_ctx_st;
struct evp_pkey_st;
struct x509_st;
struct x509_store_st;

namespace quilo::base {

// A key of the wrong size, form, type or curve, or a point not on the curve.
inline const Error ErrBadKey = Error::New("invalid key");
// A signature that is malformed or does not verify.
inline const Error ErrBadSignature = Error::New("invalid signature");
// Certificate data that does not parse, or a bundle that holds no certificate.
inline const Error ErrBadCertificate = Error::New("invalid certificate");
// OpenSSL failed for a reason other than the input (out of memory, no random source).
inline const Error ErrCryptoFailure = Error::New("cryptographic operation failed");

// ---- SHA-256 ----

inline constexpr size_t kSha256Size = 32;

// The 32-byte digest.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256, for data that arrives in pieces (a file read in chunks). Movable; a
// moved-from hasher must not be used again. Final returns the digest and starts over.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  void Update(std::string_view data);
  std::string Final();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// ---- Ed25519 (RFC 8032, no context, no pre-hashing) ----

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Success when signature is a valid signature of message by public_key. A key of another size:
// ErrBadKey; a signature of another size or one that does not verify: ErrBadSignature.
Error Ed25519Verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

// ---- ECDSA over P-256 with SHA-256 ----

inline constexpr size_t kEcPointSize = 65;            // 0x04 || X || Y
inline constexpr size_t kEcdsaRawSignatureSize = 64;  // r || s, 32 bytes each

// The signature forms: DER is an ASN.1 SEQUENCE of the INTEGERs r and s; raw is r || s. Both
// conversions accept only canonical input: minimal DER with nothing after it, 0 < r, s < the
// group order. Anything else is ErrBadSignature. High s values are accepted (signers such as
// hardware key stores do not normalise s).
Result<std::string> EcdsaDerToRaw(std::string_view der);
Result<std::string> EcdsaRawToDer(std::string_view raw);

class EcPublicKey {
 public:
  // An uncompressed point (65 bytes, 0x04 || X || Y) that lies on P-256; the point at infinity,
  // compressed points and points off the curve are ErrBadKey.
  static Result<EcPublicKey> FromPoint(std::string_view point);
  // A DER SubjectPublicKeyInfo of a P-256 key, with nothing after it.
  static Result<EcPublicKey> FromSpkiDer(std::string_view der);

  // The uncompressed point, 65 bytes.
  std::string Point() const;
  // The DER SubjectPublicKeyInfo.
  std::string SpkiDer() const;

  // Success when signature (DER or raw r || s) signs SHA-256(message) with this key;
  // ErrBadSignature otherwise.
  Error VerifyDer(std::string_view message, std::string_view signature) const;
  Error VerifyRaw(std::string_view message, std::string_view signature) const;

  evp_pkey_st* native() const { return key_.get(); }  // borrowed

 private:
  explicit EcPublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
  friend class EcPrivateKey;
  friend class Certificate;
};

// Success when point is an uncompressed P-256 point on the curve (FromPoint without the key).
Error ValidateEcPoint(std::string_view point);

class EcPrivateKey {
 public:
  // A fresh key from OpenSSL's random generator.
  static Result<EcPrivateKey> Generate();
  // An unencrypted PKCS#8 PrivateKeyInfo of a P-256 key, as DER or as one PEM block
  // "PRIVATE KEY". The caller wipes its own copy of the input.
  static Result<EcPrivateKey> FromPkcs8Der(std::string_view der);
  static Result<EcPrivateKey> FromPkcs8Pem(std::string_view pem);

  // The unencrypted PKCS#8 forms. Every intermediate buffer is wiped.
  Result<Secret> ToPkcs8Der() const;
  Result<Secret> ToPkcs8Pem() const;

  EcPublicKey PublicKey() const;

  // ECDSA signature of SHA-256(message), DER-encoded or raw r || s.
  Result<std::string> SignDer(std::string_view message) const;
  Result<std::string> SignRaw(std::string_view message) const;

  evp_pkey_st* native() const { return key_.get(); }  // borrowed

 private:
  explicit EcPrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// ---- XChaCha20-Poly1305 (AEAD with a 24-byte nonce) ----
//
// HChaCha20 turns the key and the nonce's first 16 bytes into a subkey; ChaCha20-Poly1305 (the
// IETF form, 12-byte nonce) then runs under that subkey with the nonce 00 00 00 00 and the
// nonce's last 8 bytes. The subkey is wiped after use.

inline constexpr size_t kXChaCha20Poly1305KeySize = 32;
inline constexpr size_t kXChaCha20Poly1305NonceSize = 24;
inline constexpr size_t kXChaCha20Poly1305TagSize = 16;
inline constexpr size_t kHChaCha20NonceSize = 16;

// A nonce of the wrong size.
inline const Error ErrBadNonce = Error::New("invalid nonce");
// A sealed message that is too short to hold its tag, or whose tag does not verify.
inline const Error ErrAeadOpenFailed = Error::New("message authentication failed");

// The 32-byte HChaCha20 subkey of a 32-byte key and a 16-byte nonce; ErrBadKey, ErrBadNonce.
Result<Secret> HChaCha20(std::string_view key, std::string_view nonce);
// plaintext sealed under key and the 24-byte nonce, with aad authenticated too: the ciphertext
// (as long as plaintext) followed by the 16-byte tag. ErrBadKey, ErrBadNonce.
Result<std::string> XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                          std::string_view plaintext, std::string_view aad = {});
// The plaintext of sealed (ciphertext and tag); ErrAeadOpenFailed when sealed is shorter than
// a tag or was not sealed under this key, nonce and aad. ErrBadKey, ErrBadNonce.
Result<std::string> XChaCha20Poly1305Open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed, std::string_view aad = {});

// ---- X.509 ----

class Certificate {
 public:
  // One DER certificate with nothing after it.
  static Result<Certificate> FromDer(std::string_view der);
  // Exactly one PEM block "CERTIFICATE".
  static Result<Certificate> FromPem(std::string_view pem);
  // One or more PEM blocks "CERTIFICATE"; text between blocks is ignored, a block of another kind
  // or one that does not parse is ErrBadCertificate, and so is input without any certificate.
  static Result<std::vector<Certificate>> ParsePemBundle(std::string_view pem);

  std::string Der() const;
  std::string Pem() const;
  // Names in the one-line RFC 2253 form, "CN=Example Root,O=Example".
  std::string Subject() const;
  std::string Issuer() const;
  // The validity period; ErrBadCertificate when a time does not read as a date of years 1-9999.
  Result<Time> NotBefore() const;
  Result<Time> NotAfter() const;
  // The DER SubjectPublicKeyInfo of the certified key.
  std::string PublicKeySpki() const;
  // The certified key when it is a P-256 key; ErrBadKey otherwise.
  Result<EcPublicKey> EcKey() const;
  // SHA-256 of the DER form, 32 bytes.
  std::string Sha256Fingerprint() const;

  x509_st* native() const { return cert_.get(); }  // borrowed

 private:
  explicit Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<x509_st> cert_;
};

struct X509StoreFree {
  void operator()(x509_store_st* store) const;
};
using X509StorePtr = std::unique_ptr<x509_store_st, X509StoreFree>;

// A set of trusted root certificates (no duplicates by fingerprint), for TLS peers and signature
// checks.
class RootPool {
 public:
  // Adds the certificate unless one with the same DER is already there; true when added.
  bool Add(const Certificate& cert);
  // Adds every certificate of a PEM bundle; on a parse error nothing is added.
  Error AddPem(std::string_view pem);

  bool Contains(const Certificate& cert) const;
  const std::vector<Certificate>& certificates() const { return certs_; }
  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }

  // A new OpenSSL store holding every certificate of the pool as a trust anchor.
  Result<X509StorePtr> NewStore() const;

 private:
  std::vector<Certificate> certs_;
  std::vector<std::string> fingerprints_;
};

}  // namespace quilo::base
