/*
 * Wraps OpenSSL for SHA-256 hashing, Ed25519 verification, P-256 ECDSA keys and signatures, X.509
 * certificates and pools of roots, and builds XChaCha20-Poly1305 from a local HChaCha20 plus
 * OpenSSL's ChaCha20-Poly1305. P-256 keys, whether generated or imported, go through adoptP256,
 * which validates them and fixes their point format before they are shared. Signatures are held to
 * one strict form: derToRaw and rawToDer check encoding and range, and verification passes through
 * derToRaw first. The file-local helpers open no OpenSslErrorScope; their callers do so before
 * calling them. Bad input comes back as an error or an empty string, while a failed digest aborts
 * the process.
 */
#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/openssl_errors.h"
#include "base/openssl_ptr.h"

namespace quilo::base {
namespace {

using SigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using P8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// A null key gives a pointer that tests false, and EVP_PKEY_free accepts null, so callers can wrap
// first and check afterwards.
std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// A digest failure can only mean OpenSSL itself is broken or out of memory; there is no input
// that causes one, so there is nothing sensible to return.
[[noreturn]] void digestBroken() { std::abort(); }

// Copies an OpenSSL-allocated DER buffer and wipes it (it may hold a signature or a key).
std::string takeDer(unsigned char* der, int len) {
  // The length must be positive. Callers return before this when the encoder reports zero or less,
  // since a negative value cast to size_t would become huge.
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text has to be copied
// before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// ---- P-256 helpers ----

constexpr char kP256[] = "prime256v1";

// The order n of P-256, big-endian.
constexpr unsigned char kP256Order[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// 0 < v < n for a 32-byte big-endian scalar.
bool scalarInRange(const unsigned char* v) {
  // Both numbers are big-endian and equally long, so memcmp order is numeric order. n itself
  // compares equal and is refused; n-1, which ends in 0x50 instead of 0x51, is the largest value
  // accepted.
  static const unsigned char kZero[32] = {};
  return std::memcmp(v, kZero, 32) != 0 && std::memcmp(v, kP256Order, 32) < 0;
}

// The key type is tested first because a group name only makes sense for an EC key. A name too
// long for the buffer fails the query and counts as not P-256.
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == kP256;
}

// The key is on P-256 and its public point is valid (on the curve, not infinity, right order);
// with `pair`, the private scalar is checked against the public point as well.
Error checkP256(EVP_PKEY* key, bool pair) {
  if (!isP256(key)) return ErrBadKey;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return ErrCryptoFailure;
  if (EVP_PKEY_public_check(ctx.get()) != 1) return ErrBadKey;
  // Only FromPkcs8Der asks for this: a PKCS#8 key may carry a public point that does not belong to
  // its scalar. Public imports have no scalar to compare.
  if (pair && EVP_PKEY_pairwise_check(ctx.get()) != 1) return ErrBadKey;
  // Points are always written uncompressed; setting it here, before the key is shared, keeps
  // later reads free of changes to the key.
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed") != 1) {
    return ErrCryptoFailure;
  }
  // A default Error means success and tests false, which is what the `if (Error err = ...)` in
  // adoptP256 relies on.
  return Error();
}

// Takes ownership of key and hands it out shared once checkP256 accepts it.
Result<std::shared_ptr<EVP_PKEY>> adoptP256(EVP_PKEY* key, bool pair) {
  // Wrapping comes first so that each return below frees the key. A null key is a legal argument
  // and turns into ErrBadKey, so p256FromSpki need not check for a failed parse itself.
  std::shared_ptr<EVP_PKEY> shared = sharePkey(key);
  if (!shared) return Fail(ErrBadKey);
  if (Error err = checkP256(shared.get(), pair)) return Fail(err);
  return shared;
}

// A P-256 public key from a DER SubjectPublicKeyInfo with nothing after it.
Result<std::shared_ptr<EVP_PKEY>> p256FromSpki(std::string_view der) {
  const unsigned char* p = BytesOf(der);
  const unsigned char* end = p + der.size();
  // The decoder moves p past the bytes it consumed. For a 91-byte key followed by one stray byte,
  // p stops at 91 while end is 92, and the input is refused.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key && p != end) {
    EVP_PKEY_free(key);
    return Fail(ErrBadKey);
  }
  return adoptP256(key, false);
}

// With a null output pointer the encoder allocates the buffer, which takeDer then copies and
// frees. A failed encoding gives an empty string; FromSpkiDer's comparison refuses that, because
// input that parsed cannot be empty.
std::string spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return {};
  return takeDer(der, len);
}

// Strict parse of a DER ECDSA signature into r || s.
Result<std::string> derToRaw(std::string_view der) {
  const unsigned char* p = BytesOf(der);
  const unsigned char* end = p + der.size();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != end) return Fail(ErrBadSignature);
  // Only the minimal encoding is canonical: it must come out of the encoder byte for byte.
  unsigned char* again = nullptr;
  int again_len = i2d_ECDSA_SIG(sig.get(), &again);
  if (again_len <= 0) return Fail(ErrCryptoFailure);
  // Lengths are compared first, so memcmp reads no further than either buffer reaches.
  const bool canonical = static_cast<size_t>(again_len) == der.size() &&
                         std::memcmp(again, der.data(), der.size()) == 0;
  OPENSSL_clear_free(again, static_cast<size_t>(again_len));
  if (!canonical) return Fail(ErrBadSignature);

  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig: they must not be freed here and are valid only while sig lives.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // BN_bn2binpad writes the magnitude and drops the sign, so a negative number would otherwise
  // come out as a valid-looking positive one.
  if (BN_is_negative(r) || BN_is_negative(s)) return Fail(ErrBadSignature);
  std::string raw(kEcdsaRawSignatureSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Each number is left-padded to 32 bytes: r = 1 becomes 31 zero bytes and 0x01. A number needing
  // more than 32 bytes makes BN_bn2binpad return -1, and zero or anything from n upward fails the
  // range check.
  if (BN_bn2binpad(r, out, 32) != 32 || BN_bn2binpad(s, out + 32, 32) != 32 ||
      !scalarInRange(out) || !scalarInRange(out + 32)) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return Fail(ErrBadSignature);
  }
  return raw;
}

Result<std::string> rawToDer(std::string_view raw) {
  if (raw.size() != kEcdsaRawSignatureSize) return Fail(ErrBadSignature);
  const unsigned char* in = BytesOf(raw);
  // The size check above guarantees that both 32-byte halves can be read. The same range rule as
  // in derToRaw applies, so neither direction lets through an r or s the other would refuse.
  if (!scalarInRange(in) || !scalarInRange(in + 32)) return Fail(ErrBadSignature);
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(in, 32, nullptr);
  BIGNUM* s = BN_bin2bn(in + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are still
  // ours to free, and BN_free accepts null for whichever was not allocated.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail(ErrCryptoFailure);
  }
  // The DER length varies with the values: an integer whose top bit is set gains a leading zero
  // byte, so a P-256 signature takes at most 2 + 2 + 33 + 2 + 33 = 72 bytes.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return Fail(ErrCryptoFailure);
  return takeDer(der, len);
}

// Takes the whole message, not a digest; EVP applies SHA-256 itself. The derToRaw call is there
// only for its strict checks of encoding and range, so its output is wiped and dropped and the
// original DER goes to EVP.
Error verifyDigestDer(EVP_PKEY* key, std::string_view message, std::string_view der) {
  if (auto raw = derToRaw(der); !raw) {
    return raw.error();
  } else {
    OPENSSL_cleanse(raw->data(), raw->size());
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return ErrCryptoFailure;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return ErrCryptoFailure;
  }
  if (EVP_DigestVerify(ctx.get(), BytesOf(der), der.size(), BytesOf(message), message.size()) !=
      1) {
    return ErrBadSignature;
  }
  return Error();
}

// ---- time ----

Result<Time> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check matters: ASN1_TIME_to_tm fills in the current time when given null, which would
  // pass for a real certificate date.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Fail(ErrBadCertificate);
  // struct tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and is
  // passed on as 2025 and 3.
  auto time = Time::FromCivil({.year = tm.tm_year + 1900,
                               .month = tm.tm_mon + 1,
                               .day = tm.tm_mday,
                               .hour = tm.tm_hour,
                               .minute = tm.tm_min,
                               .second = tm.tm_sec});
  if (!time) return Fail(ErrBadCertificate);
  return time;
}

// RFC 2253 prints the last name component first, so a name stored as C, O, CN reads
// CN=...,O=...,C=... An empty name and a failure both give an empty string.
std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return {};
  // RFC 2253 order and escaping, but UTF-8 kept as it is rather than hex-escaped.
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
  return bioText(bio.get());
}

}  // namespace

// ---- SHA-256 ----

std::string Sha256(std::string_view data) {
  OpenSslErrorScope scope;
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(BytesOf(data), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != kSha256Size) {
    digestBroken();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// Leaves the hasher ready for Update. From here on ctx_ is either an initialised context or null,
// and null only after a move.
Sha256Hasher::Sha256Hasher() {
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) digestBroken();
}

// The source must let go of the context, or both destructors would free it.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  // Without this guard a self-move would free the context and then set ctx_ to null, losing the
  // data hashed so far.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

void Sha256Hasher::Update(std::string_view data) {
  if (!ctx_) *this = Sha256Hasher();  // a moved-from hasher starts over rather than crash
  if (EVP_DigestUpdate(ctx_, BytesOf(data), data.size()) != 1) digestBroken();
}

std::string Sha256Hasher::Final() {
  if (!ctx_) *this = Sha256Hasher();
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // Finishing a digest leaves the context unusable for more data, so it is initialised again at
  // once. The next Update therefore starts a new digest, and Final with no Update before it
  // returns the hash of empty input.
  if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kSha256Size || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    digestBroken();
  }
  return out;
}

// ---- Ed25519 ----

Error Ed25519Verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize) return ErrBadKey;
  if (signature.size() != kEd25519SignatureSize) return ErrBadSignature;
  OpenSslErrorScope scope;
  std::shared_ptr<EVP_PKEY> key = sharePkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, BytesOf(public_key), public_key.size()));
  if (!key) return ErrBadKey;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return ErrCryptoFailure;
  // Ed25519 hashes internally, so the digest argument has to be null, and the message must be
  // passed whole to the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return ErrBadKey;
  }
  if (EVP_DigestVerify(ctx.get(), BytesOf(signature), signature.size(), BytesOf(message),
                       message.size()) != 1) {
    return ErrBadSignature;
  }
  return Error();
}

// ---- ECDSA signatures ----

Result<std::string> EcdsaDerToRaw(std::string_view der) {
  OpenSslErrorScope scope;
  return derToRaw(der);
}

Result<std::string> EcdsaRawToDer(std::string_view raw) {
  OpenSslErrorScope scope;
  return rawToDer(raw);
}

// ---- EcPublicKey ----

Result<EcPublicKey> EcPublicKey::FromPoint(std::string_view point) {
  // Accepts only the uncompressed form, 0x04 followed by X and Y; the compressed prefixes 0x02 and
  // 0x03 are refused. Testing the size first keeps front() off an empty view.
  if (point.size() != kEcPointSize || point.front() != '\x04') return Fail(ErrBadKey);
  OpenSslErrorScope scope;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return Fail(ErrCryptoFailure);
  // OSSL_PARAM takes non-const pointers and does not copy, so both values need writable locals
  // that live until EVP_PKEY_fromdata has run.
  std::string group(kP256);
  std::string octets(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  // The import itself refuses a point that is not on the curve.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw) {
    return Fail(ErrBadKey);
  }
  auto key = adoptP256(raw, false);
  if (!key) return Fail(key.error());
  return EcPublicKey(std::move(*key));
}

// Performs a full import and discards the key, so a point passes here exactly when FromPoint would
// accept it.
Error ValidateEcPoint(std::string_view point) {
  auto key = EcPublicKey::FromPoint(point);
  return key ? Error() : key.error();
}

Result<EcPublicKey> EcPublicKey::FromSpkiDer(std::string_view der) {
  OpenSslErrorScope scope;
  // adoptP256 has already set the uncompressed format, so the comparison below sees that form. A
  // 59-byte encoding with a compressed point parses, is written back as 91 bytes and is therefore
  // refused.
  auto key = p256FromSpki(der);
  if (!key) return Fail(key.error());
  // One encoding only: a named curve and an uncompressed point, exactly as written back.
  if (spkiOf(key->get()) != der) return Fail(ErrBadKey);
  return EcPublicKey(std::move(*key));
}

std::string EcPublicKey::Point() const {
  OpenSslErrorScope scope;
  // The length test depends on the uncompressed format set in checkP256; a compressed point would
  // be shorter than kEcPointSize and give an empty string.
  std::string out(kEcPointSize, '\0');
  size_t len = 0;
  if (!key_ ||
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                      &len) != 1 ||
      len != kEcPointSize) {
    return {};
  }
  return out;
}

std::string EcPublicKey::SpkiDer() const {
  OpenSslErrorScope scope;
  return key_ ? spkiOf(key_.get()) : std::string();
}

Error EcPublicKey::VerifyDer(std::string_view message, std::string_view signature) const {
  if (!key_) return ErrBadKey;
  OpenSslErrorScope scope;
  return verifyDigestDer(key_.get(), message, signature);
}

// EVP verifies DER signatures, so r || s is converted first. A wrong size or an out-of-range half
// is reported by rawToDer before any curve arithmetic.
Error EcPublicKey::VerifyRaw(std::string_view message, std::string_view signature) const {
  if (!key_) return ErrBadKey;
  OpenSslErrorScope scope;
  auto der = rawToDer(signature);
  if (!der) return der.error();
  Error err = verifyDigestDer(key_.get(), message, *der);
  OPENSSL_cleanse(der->data(), der->size());
  return err;
}

// ---- EcPrivateKey ----

Result<EcPrivateKey> EcPrivateKey::Generate() {
  OpenSslErrorScope scope;
  EVP_PKEY* raw = EVP_EC_gen(kP256);
  if (!raw) return Fail(ErrCryptoFailure);
  // Generated keys take the same path as imported ones because checkP256 also sets the point
  // format that Point and SpkiDer rely on.
  auto key = adoptP256(raw, false);
  if (!key) return Fail(key.error());
  return EcPrivateKey(std::move(*key));
}

Result<EcPrivateKey> EcPrivateKey::FromPkcs8Der(std::string_view der) {
  OpenSslErrorScope scope;
  const unsigned char* p = BytesOf(der);
  const unsigned char* end = p + der.size();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != end) return Fail(ErrBadKey);
  // The PKCS#8 wrapper may name another algorithm, such as RSA; that still converts here and is
  // turned away by isP256 inside adoptP256.
  EVP_PKEY* raw = EVP_PKCS82PKEY(info.get());
  if (!raw) return Fail(ErrBadKey);
  auto key = adoptP256(raw, true);
  if (!key) return Fail(key.error());
  return EcPrivateKey(std::move(*key));
}

Result<EcPrivateKey> EcPrivateKey::FromPkcs8Pem(std::string_view pem) {
  OpenSslErrorScope scope;
  // BIO_new_mem_buf takes an int and treats a negative length as a NUL-terminated string, so a
  // size that does not fit must be stopped here. The BIO reads the caller's bytes in place without
  // copying them.
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return Fail(ErrBadKey);
  BioPtr bio(BIO_new_mem_buf(BytesOf(pem), static_cast<int>(pem.size())));
  if (!bio) return Fail(ErrCryptoFailure);

  // Owns the three buffers of one PEM block, so each return path frees them. They are allocated
  // with PEM_FLAG_SECURE and must be released with the matching secure functions.
  struct Block {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_FLAG_SECURE: the decoded key lives in memory that is wiped when freed.
    bool Read(BIO* in) {
      return PEM_read_bio_ex(in, &name, &header, &data, &len,
                             PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1;
    }
    ~Block() {
      OPENSSL_secure_free(name);
      OPENSSL_secure_free(header);
      if (data) OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
    }
  };
  Block block;
  // The name and header are set only after a successful Read, so that test has to come first. The
  // exact label refuses "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY", and the empty header refuses
  // blocks with PEM encryption headers.
  if (!block.Read(bio.get()) || std::strcmp(block.name, "PRIVATE KEY") != 0 ||
      block.header[0] != '\0') {
    return Fail(ErrBadKey);
  }
  Block extra;
  if (extra.Read(bio.get())) return Fail(ErrBadKey);  // exactly one block
  // The view points into the block, which stays alive until FromPkcs8Der has returned.
  return FromPkcs8Der(
      std::string_view(reinterpret_cast<const char*>(block.data), static_cast<size_t>(block.len)));
}

Result<Secret> EcPrivateKey::ToPkcs8Der() const {
  if (!key_) return Fail(ErrBadKey);
  OpenSslErrorScope scope;
  // Freeing a PKCS8_PRIV_KEY_INFO wipes the key bytes it holds.
  P8Ptr info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return Fail(ErrCryptoFailure);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return Fail(ErrCryptoFailure);
  return Secret(takeDer(der, len));
}

Result<Secret> EcPrivateKey::ToPkcs8Pem() const {
  auto der = ToPkcs8Der();
  if (!der) return Fail(der.error());
  OpenSslErrorScope scope;
  // A secure memory BIO wipes its buffers when they grow and when it is freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  // The label and empty header are the ones FromPkcs8Pem demands, so the output can be read back
  // by it. The key is written unencrypted.
  if (!bio || PEM_write_bio(bio.get(), "PRIVATE KEY", "", BytesOf(der->Reveal()),
                            static_cast<long>(der->size())) <= 0) {
    return Fail(ErrCryptoFailure);
  }
  return Secret(bioText(bio.get()));
}

// Shares the same key object rather than copying it, so the private scalar stays in memory for as
// long as the returned public key lives.
EcPublicKey EcPrivateKey::PublicKey() const { return EcPublicKey(key_); }

Result<std::string> EcPrivateKey::SignDer(std::string_view message) const {
  if (!key_) return Fail(ErrBadKey);
  OpenSslErrorScope scope;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return Fail(ErrCryptoFailure);
  }
  // This is an upper bound, 72 bytes for P-256. EVP_DigestSign takes len as the room available and
  // sets it to the bytes written, often 70 or 71, so the string is cut down afterwards.
  const int max = EVP_PKEY_get_size(key_.get());
  if (max <= 0) return Fail(ErrCryptoFailure);
  std::string sig(static_cast<size_t>(max), '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     BytesOf(message), message.size()) != 1) {
    return Fail(ErrCryptoFailure);
  }
  sig.resize(len);
  return sig;
}

Result<std::string> EcPrivateKey::SignRaw(std::string_view message) const {
  auto der = SignDer(message);
  if (!der) return der;
  OpenSslErrorScope scope;
  // Turns the variable-length DER into the fixed r || s form, padding short numbers with zeros on
  // the left.
  auto raw = derToRaw(*der);
  OPENSSL_cleanse(der->data(), der->size());
  return raw;
}

// ---- Certificate ----

Result<Certificate> Certificate::FromDer(std::string_view der) {
  OpenSslErrorScope scope;
  const unsigned char* p = BytesOf(der);
  const unsigned char* end = p + der.size();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) return Fail(ErrBadCertificate);
  // Ownership is taken before the check for trailing bytes so that this return frees the
  // certificate too. Parsing checks neither the issuer's signature nor the dates, and the key type
  // is looked at only in EcKey.
  std::shared_ptr<X509> cert(raw, X509_free);
  if (p != end) return Fail(ErrBadCertificate);
  return Certificate(std::move(cert));
}

Result<std::vector<Certificate>> Certificate::ParsePemBundle(std::string_view pem) {
  OpenSslErrorScope scope;
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return Fail(ErrBadCertificate);
  BioPtr bio(BIO_new_mem_buf(BytesOf(pem), static_cast<int>(pem.size())));
  if (!bio) return Fail(ErrCryptoFailure);
  std::vector<Certificate> out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Running out of blocks is the normal end; anything else is a broken block.
      const unsigned long e = ERR_peek_last_error();
      const bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      // Input without a single block ends with the same "no start line" error as a finished
      // bundle, so the empty list tells them apart. A truncated block after two good certificates
      // fails the whole bundle.
      if (!end || out.empty()) return Fail(ErrBadCertificate);
      return out;
    }
    // The verdict and the bytes are copied out before the three buffers are freed, so the returns
    // below leak nothing. Any other kind of block, such as a private key among the certificates,
    // fails the whole bundle.
    const bool is_cert = std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0';
    std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_cert) return Fail(ErrBadCertificate);
    auto cert = FromDer(der);
    if (!cert) return Fail(cert.error());
    out.push_back(std::move(*cert));
  }
}

Result<Certificate> Certificate::FromPem(std::string_view pem) {
  auto certs = ParsePemBundle(pem);
  if (!certs) return Fail(certs.error());
  // A chain of two or more certificates is refused rather than cut to its first.
  if (certs->size() != 1) return Fail(ErrBadCertificate);
  return std::move(certs->front());
}

std::string Certificate::Der() const {
  OpenSslErrorScope scope;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert_.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string Certificate::Pem() const {
  OpenSslErrorScope scope;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert_.get()) != 1) return {};
  return bioText(bio.get());
}

std::string Certificate::Subject() const {
  OpenSslErrorScope scope;
  return nameText(X509_get_subject_name(cert_.get()));
}

std::string Certificate::Issuer() const {
  OpenSslErrorScope scope;
  return nameText(X509_get_issuer_name(cert_.get()));
}

Result<Time> Certificate::NotBefore() const {
  OpenSslErrorScope scope;
  return asn1Time(X509_get0_notBefore(cert_.get()));
}

Result<Time> Certificate::NotAfter() const {
  OpenSslErrorScope scope;
  return asn1Time(X509_get0_notAfter(cert_.get()));
}

// Encodes the key for whatever algorithm the certificate uses; only EcKey insists on P-256.
std::string Certificate::PublicKeySpki() const {
  OpenSslErrorScope scope;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert_.get()), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<EcPublicKey> Certificate::EcKey() const {
  // A key of our own, decoded afresh, so that the certificate's key object is never changed.
  const std::string spki = PublicKeySpki();
  OpenSslErrorScope scope;
  // Unlike FromSpkiDer, this does not demand an identical re-encoding. A certificate with a
  // compressed point is accepted, and the SpkiDer of the resulting key then differs from
  // PublicKeySpki.
  auto key = p256FromSpki(spki);
  if (!key) return Fail(key.error());
  return EcPublicKey(std::move(*key));
}

std::string Certificate::Sha256Fingerprint() const {
  OpenSslErrorScope scope;
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // The hash covers the whole DER certificate, so a renewed certificate with the same key and name
  // has a different fingerprint.
  if (X509_digest(cert_.get(), EVP_sha256(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != kSha256Size) {
    digestBroken();
  }
  return out;
}

// ---- RootPool ----

void X509StoreFree::operator()(x509_store_st* store) const { X509_STORE_free(store); }

// Returns false and changes nothing when the same certificate is already present. fingerprints_
// and certs_ grow together, so entry i of one describes entry i of the other.
bool RootPool::Add(const Certificate& cert) {
  std::string fp = cert.Sha256Fingerprint();
  for (const std::string& have : fingerprints_) {
    if (have == fp) return false;
  }
  fingerprints_.push_back(std::move(fp));
  certs_.push_back(cert);
  return true;
}

Error RootPool::AddPem(std::string_view pem) {
  // The whole bundle is parsed before anything is added, so a bad block leaves the pool as it was.
  // Duplicates are skipped and still count as success.
  auto certs = Certificate::ParsePemBundle(pem);
  if (!certs) return certs.error();
  for (const Certificate& cert : *certs) Add(cert);
  return Error();
}

bool RootPool::Contains(const Certificate& cert) const {
  const std::string fp = cert.Sha256Fingerprint();
  for (const std::string& have : fingerprints_) {
    if (have == fp) return true;
  }
  return false;
}

// Builds a separate store on each call and hands it to the caller, so later additions to the pool
// do not reach it. An empty pool gives an empty store.
Result<X509StorePtr> RootPool::NewStore() const {
  OpenSslErrorScope scope;
  X509StorePtr store(X509_STORE_new());
  if (!store) return Fail(ErrCryptoFailure);
  for (const Certificate& cert : certs_) {
    // The store takes its own reference to each certificate.
    if (X509_STORE_add_cert(store.get(), cert.native()) != 1) return Fail(ErrCryptoFailure);
  }
  return store;
}

// ---- XChaCha20-Poly1305 ----

namespace {

// Reads four bytes with the lowest first: 01 02 03 04 gives 0x04030201. Widening before the shift
// keeps a high top byte out of the sign bit of an int.
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// n must be from 1 to 31, because a shift by 32 is undefined. For example, rotl(0x80000001, 1) is
// 3.
uint32_t rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

// a to d are indexes into the state, not values. Each step uses the word the previous one just
// changed, so the order is fixed; additions wrap modulo 2^32.
void quarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}


// EVP's lengths are ints: long inputs go through in pieces.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  constexpr size_t kPiece = size_t{1} << 30;
  size_t at = 0;
  do {
    // An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB. The stream cipher writes as many bytes
    // as it reads, so one offset serves both sides. A null out marks the input as associated data
    // and must stay null for each piece.
    const size_t n = std::min(kPiece, in.size() - at);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + at, &len, BytesOf(in.substr(at)),
                         static_cast<int>(n)) != 1) {
      return false;
    }
    at += n;
  } while (at < in.size());
  return true;
}

// The ChaCha20-Poly1305 session of an XChaCha20-Poly1305 key and nonce, encrypting or not.
Result<CipherCtxPtr> xchachaInit(std::string_view key, std::string_view nonce, bool encrypt) {
  if (nonce.size() != kXChaCha20Poly1305NonceSize) return Fail(ErrBadNonce);
  // The 24-byte nonce is split: the first 16 bytes derive a subkey, and the last 8 follow four
  // zero bytes in the 12-byte IV that ChaCha20-Poly1305 expects.
  auto subkey = HChaCha20(key, nonce.substr(0, kHChaCha20NonceSize));
  if (!subkey) return Fail(subkey.error());
  unsigned char iv[12] = {};
  std::memcpy(iv + 4, nonce.data() + kHChaCha20NonceSize, 8);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                BytesOf(subkey->Reveal()), iv, encrypt ? 1 : 0) != 1) {
    return Fail(ErrCryptoFailure);
  }
  return ctx;
}

}  // namespace

Result<Secret> HChaCha20(std::string_view key, std::string_view nonce) {
  if (key.size() != kXChaCha20Poly1305KeySize) return Fail(ErrBadKey);
  if (nonce.size() != kHChaCha20NonceSize) return Fail(ErrBadNonce);
  // The state is four constant words, eight key words and four nonce words; the nonce fills the
  // places where plain ChaCha20 keeps its counter and nonce.
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = le32(BytesOf(key) + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = le32(BytesOf(nonce) + 4 * i);
  // Each pass does four columns and then four diagonals, which makes 20 rounds in ten passes.
  for (int round = 0; round < 10; ++round) {
    quarterRound(x, 0, 4, 8, 12), quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14), quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15), quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13), quarterRound(x, 3, 4, 9, 14);
  }
  // The subkey is the first and last rows of the state, without the final addition.
  std::string out(32, '\0');
  constexpr int kWords[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      // Words are written lowest byte first, mirroring le32. Word 4 of the output is x[12], so it
      // fills bytes 16 to 19.
      out[static_cast<size_t>(4 * i + b)] = static_cast<char>(x[kWords[i]] >> (8 * b));
    }
  }
  // Eight of these words are the subkey itself, so the state is wiped before it goes out of scope.
  OPENSSL_cleanse(x, sizeof(x));
  return Secret(std::move(out));
}

Result<std::string> XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                          std::string_view plaintext, std::string_view aad) {
  OpenSslErrorScope errors;
  auto ctx = xchachaInit(key, nonce, true);
  if (!ctx) return Fail(ctx.error());
  // The result is the ciphertext with the tag appended: 5 bytes of plaintext give 21. The nonce is
  // not included, so the caller has to keep it for opening and must not use it twice with one key.
  std::string out(plaintext.size() + kXChaCha20Poly1305TagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The order is fixed by the AEAD interface: associated data, then plaintext, then the final
  // call, and only then can the tag be read.
  if ((!aad.empty() && !cipherUpdate(ctx->get(), nullptr, aad)) ||
      (!plaintext.empty() && !cipherUpdate(ctx->get(), o, plaintext)) ||
      EVP_CipherFinal_ex(ctx->get(), o + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kXChaCha20Poly1305TagSize,
                          o + plaintext.size()) != 1) {
    return Fail(ErrCryptoFailure);
  }
  return out;
}

Result<std::string> XChaCha20Poly1305Open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed, std::string_view aad) {
  OpenSslErrorScope errors;
  auto ctx = xchachaInit(key, nonce, false);
  if (!ctx) return Fail(ctx.error());
  // Keeps the subtraction below from wrapping around. Input of exactly the tag size is allowed and
  // stands for an empty plaintext.
  if (sealed.size() < kXChaCha20Poly1305TagSize) return Fail(ErrAeadOpenFailed);
  const std::string_view body = sealed.substr(0, sealed.size() - kXChaCha20Poly1305TagSize);
  // The control call takes a non-const pointer, so the tag is copied out of the read-only view.
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if ((!aad.empty() && !cipherUpdate(ctx->get(), nullptr, aad)) ||
      (!body.empty() && !cipherUpdate(ctx->get(), o, body)) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kXChaCha20Poly1305TagSize,
                          tag.data()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrCryptoFailure);
  }
  int len = 0;
  // This is where the tag is compared. Decrypted bytes are already in out by now, so failure has
  // to discard them; a wrong key, nonce, associated data or ciphertext all give the same error.
  if (EVP_CipherFinal_ex(ctx->get(), o + body.size(), &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());  // unauthenticated bytes never leave
    return Fail(ErrAeadOpenFailed);
  }
  return out;
}

}  // namespace quilo::base
