#include "base/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/encoding.h"

namespace quilo::base {
namespace {

std::string Hex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input;
    EXPECT_EQ(Sha256(c.input), Hex(c.hex)) << c.input;
  }
}

TEST(Sha256, IncrementalMatchesOneShotOverOddChunks) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 131 + 7);
  const std::string want = Sha256(data);
  for (size_t chunk : {1u, 3u, 7u, 55u, 63u, 64u, 65u, 127u, 4999u, 5000u}) {
    Sha256Hasher hasher;
    for (size_t at = 0; at < data.size(); at += chunk) {
      hasher.Update(std::string_view(data).substr(at, chunk));
    }
    EXPECT_EQ(hasher.Final(), want) << "chunk " << chunk;
  }
}

TEST(Sha256, HasherMovesMidStreamAndStartsOverAfterFinal) {
  Sha256Hasher first;
  first.Update("ab");
  Sha256Hasher second = std::move(first);
  second.Update("c");
  EXPECT_EQ(second.Final(), Sha256("abc"));
  // After Final the hasher is fresh again.
  second.Update("abc");
  EXPECT_EQ(second.Final(), Sha256("abc"));
  EXPECT_EQ(second.Final(), Sha256(""));
}

// RFC 8032, section 7.1, tests 1 and 2.
const std::string kEdKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kEdSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";
const std::string kEdKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kEdSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
    "8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(Ed25519, VerifiesRfc8032Vectors) {
  EXPECT_TRUE(Ed25519Verify(Hex(kEdKey1), "", Hex(kEdSig1)).ok());
  EXPECT_TRUE(Ed25519Verify(Hex(kEdKey2), "\x72", Hex(kEdSig2)).ok());
}

TEST(Ed25519, RefusesWrongSizesAndTampering) {
  const std::string key = Hex(kEdKey1);
  const std::string sig = Hex(kEdSig1);
  std::string flipped = sig;
  flipped[10] ^= 0x01;
  struct Case {
    const char* name;
    std::string key, message, sig;
    const Error& want;
  };
  const Case cases[] = {
      {"flipped signature bit", key, "", flipped, ErrBadSignature},
      {"other message", key, "x", sig, ErrBadSignature},
      {"other key", Hex(kEdKey2), "", sig, ErrBadSignature},
      {"signature 63 bytes", key, "", sig.substr(0, 63), ErrBadSignature},
      {"signature 65 bytes", key, "", sig + '\0', ErrBadSignature},
      {"empty signature", key, "", "", ErrBadSignature},
      {"key 31 bytes", key.substr(0, 31), "", sig, ErrBadKey},
      {"key 33 bytes", key + '\0', "", sig, ErrBadKey},
  };
  for (const Case& c : cases) {
    Error err = Ed25519Verify(c.key, c.message, c.sig);
    EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.Text();
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "failures must not leave OpenSSL errors queued";
}

// ---- ECDSA P-256 ----

const std::string kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

class EcdsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = EcPrivateKey::Generate();
    ASSERT_TRUE(key.has_value());
    key_.emplace(std::move(*key));
  }
  const EcPrivateKey& key() const { return *key_; }

 private:
  std::optional<EcPrivateKey> key_;
};

TEST_F(EcdsaTest, SignsAndVerifiesInBothForms) {
  const std::string message = "device login challenge";
  auto der = key().SignDer(message);
  auto raw = key().SignRaw(message);
  ASSERT_TRUE(der.has_value());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), kEcdsaRawSignatureSize);

  const EcPublicKey pub = key().PublicKey();
  EXPECT_TRUE(pub.VerifyDer(message, *der).ok());
  EXPECT_TRUE(pub.VerifyRaw(message, *raw).ok());

  // The conversions are each other's inverse.
  auto der_as_raw = EcdsaDerToRaw(*der);
  ASSERT_TRUE(der_as_raw.has_value());
  EXPECT_EQ(EcdsaRawToDer(*der_as_raw).value_or(""), *der);
  EXPECT_TRUE(pub.VerifyRaw(message, *der_as_raw).ok());

  // A key rebuilt from the exported point or SPKI verifies the same signature.
  auto from_point = EcPublicKey::FromPoint(pub.Point());
  auto from_spki = EcPublicKey::FromSpkiDer(pub.SpkiDer());
  ASSERT_TRUE(from_point.has_value());
  ASSERT_TRUE(from_spki.has_value());
  EXPECT_TRUE(from_point->VerifyDer(message, *der).ok());
  EXPECT_TRUE(from_spki->VerifyRaw(message, *raw).ok());
  EXPECT_EQ(from_spki->Point(), pub.Point());
}

TEST_F(EcdsaTest, RefusesTamperedSignaturesOtherMessagesAndOtherKeys) {
  const std::string message = "message";
  auto raw = key().SignRaw(message);
  ASSERT_TRUE(raw.has_value());
  const EcPublicKey pub = key().PublicKey();

  std::string tampered = *raw;
  tampered[40] ^= 0x01;
  EXPECT_TRUE(Is(pub.VerifyRaw(message, tampered), ErrBadSignature));
  EXPECT_TRUE(Is(pub.VerifyRaw("massage", *raw), ErrBadSignature));
  auto der = EcdsaRawToDer(tampered);
  ASSERT_TRUE(der.has_value());
  EXPECT_TRUE(Is(pub.VerifyDer(message, *der), ErrBadSignature));

  auto other = EcPrivateKey::Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(Is(other->PublicKey().VerifyRaw(message, *raw), ErrBadSignature));
  EXPECT_TRUE(Is(pub.VerifyRaw(message, raw->substr(0, 63)), ErrBadSignature));
  EXPECT_TRUE(Is(pub.VerifyDer(message, ""), ErrBadSignature));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(EcdsaTest, HighSIsAcceptedInBothForms) {
  // (r, n - s) is as valid as (r, s); signers that do not normalise s produce either.
  const std::string message = "high s";
  auto raw = key().SignRaw(message);
  ASSERT_TRUE(raw.has_value());
  BIGNUM* n = nullptr;
  ASSERT_TRUE(BN_hex2bn(&n, kOrderHex.c_str()));
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + 32, 32, nullptr);
  ASSERT_TRUE(BN_sub(s, n, s));
  std::string flipped = raw->substr(0, 32) + std::string(32, '\0');
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(flipped.data()) + 32, 32);
  BN_free(s);
  BN_free(n);
  ASSERT_NE(flipped, *raw);
  const EcPublicKey pub = key().PublicKey();
  EXPECT_TRUE(pub.VerifyRaw(message, flipped).ok());
  EXPECT_TRUE(pub.VerifyDer(message, EcdsaRawToDer(flipped).value_or("")).ok());
}

// A DER SEQUENCE of two INTEGERs with the content bytes exactly as given (no minimising).
std::string DerSig(const std::string& r, const std::string& s) {
  std::string body = std::string("\x02", 1) + static_cast<char>(r.size()) + r + "\x02" +
                     static_cast<char>(s.size()) + s;
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

TEST(EcdsaEncoding, DerMustBeCanonical) {
  const std::string one(1, '\x01');
  const std::string big =
      std::string("\x00\x80", 2) + std::string(31, '\x11');  // needs its leading zero
  const std::string big_unpadded = big.substr(1);            // reads as negative
  const std::string order = Hex(kOrderHex);
  ASSERT_EQ(big.size(), 33u);

  // The helper is right: minimal encodings are accepted and give r || s.
  auto ok = EcdsaDerToRaw(DerSig(one, big));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, std::string(31, '\0') + one + big.substr(1));
  EXPECT_EQ(EcdsaRawToDer(*ok).value_or(""), DerSig(one, big));

  const std::string valid = DerSig(one, one);
  struct Case {
    const char* name;
    std::string der;
  };
  const Case cases[] = {
      {"trailing byte", valid + '\0'},
      {"leading zero not needed", DerSig(std::string("\x00\x01", 2), one)},
      {"negative s", DerSig(one, big_unpadded)},
      {"zero r", DerSig(std::string(1, '\0'), one)},
      {"empty r", DerSig("", one)},
      {"s equals the order", DerSig(one, std::string(1, '\0') + order)},
      {"long form length",
       std::string("\x30\x81", 2) + static_cast<char>(valid.size() - 2) + valid.substr(2)},
      {"truncated", valid.substr(0, valid.size() - 1)},
      {"octet string instead of sequence", "\x04" + valid.substr(1)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto raw = EcdsaDerToRaw(c.der);
    ASSERT_FALSE(raw.has_value()) << c.name;
    EXPECT_TRUE(Is(raw.error(), ErrBadSignature)) << c.name;
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(EcdsaEncoding, RawMustHoldScalarsInRange) {
  const std::string one = std::string(31, '\0') + '\x01';
  const std::string zero(32, '\0');
  const std::string order = Hex(kOrderHex);
  EXPECT_TRUE(EcdsaRawToDer(one + one).has_value());
  for (const std::string& raw : {zero + one, one + zero, order + one, one + order,
                                 std::string(32, '\xff') + one, one + one + '\0', one}) {
    auto der = EcdsaRawToDer(raw);
    ASSERT_FALSE(der.has_value());
    EXPECT_TRUE(Is(der.error(), ErrBadSignature));
  }
}

TEST_F(EcdsaTest, PointValidation) {
  const std::string point = key().PublicKey().Point();
  ASSERT_EQ(point.size(), kEcPointSize);
  ASSERT_EQ(point[0], '\x04');
  EXPECT_TRUE(ValidateEcPoint(point).ok());

  std::string off_curve = point;
  off_curve[64] ^= 0x01;
  std::string compressed_tag = point;
  compressed_tag[0] = '\x02';
  std::string hybrid_tag = point;
  hybrid_tag[0] = '\x06';
  struct Case {
    const char* name;
    std::string point;
  };
  const Case cases[] = {
      {"off the curve", off_curve},
      {"infinity", std::string(1, '\0')},
      {"zero coordinates", "\x04" + std::string(64, '\0')},
      {"coordinates beyond the field", "\x04" + std::string(64, '\xff')},
      {"compressed tag", compressed_tag},
      {"hybrid tag", hybrid_tag},
      {"compressed form", std::string(1, '\x02') + point.substr(1, 32)},
      {"short", point.substr(0, 64)},
      {"long", point + '\0'},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    Error err = ValidateEcPoint(c.point);
    EXPECT_TRUE(Is(err, ErrBadKey)) << c.name << ": " << err.Text();
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A PKCS#8 DER and an SPKI DER of a key OpenSSL makes for another algorithm or curve.
std::pair<std::string, std::string> ForeignKey(EVP_PKEY* key) {
  std::string pkcs8, spki;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  pkcs8.assign(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  der = nullptr;
  len = i2d_PUBKEY(key, &der);
  spki.assign(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return {pkcs8, spki};
}

TEST_F(EcdsaTest, Pkcs8RoundTripsAsDerAndPem) {
  auto der = key().ToPkcs8Der();
  auto pem = key().ToPkcs8Pem();
  ASSERT_TRUE(der.has_value());
  ASSERT_TRUE(pem.has_value());
  EXPECT_THAT(pem->Reveal(), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(pem->String(), "[redacted]");

  for (auto parsed :
       {EcPrivateKey::FromPkcs8Der(der->Reveal()), EcPrivateKey::FromPkcs8Pem(pem->Reveal())}) {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->PublicKey().Point(), key().PublicKey().Point());
    auto sig = parsed->SignDer("m");
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(key().PublicKey().VerifyDer("m", *sig).ok());
  }
}

TEST_F(EcdsaTest, RefusesForeignAndMalformedKeys) {
  const std::string der = key().ToPkcs8Der()->Reveal();
  const std::string pem = key().ToPkcs8Pem()->Reveal();
  const std::string spki = key().PublicKey().SpkiDer();
  auto [p384_pkcs8, p384_spki] = ForeignKey(EVP_EC_gen("secp384r1"));
  auto [ed_pkcs8, ed_spki] = ForeignKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));

  std::string ec_label = pem;
  ec_label.replace(ec_label.find("PRIVATE KEY"), 11, "EC PRIVATE KEY");
  ec_label.replace(ec_label.rfind("PRIVATE KEY"), 11, "EC PRIVATE KEY");

  for (const std::string& bad : {der + '\0', der.substr(0, der.size() - 1), p384_pkcs8, ed_pkcs8,
                                 std::string("not a key")}) {
    auto key = EcPrivateKey::FromPkcs8Der(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(Is(key.error(), ErrBadKey));
  }
  for (const std::string& bad : {pem + pem, ec_label, std::string(""), pem.substr(0, 40)}) {
    auto key = EcPrivateKey::FromPkcs8Pem(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(Is(key.error(), ErrBadKey));
  }
  for (const std::string& bad : {spki + '\0', p384_spki, ed_spki, der}) {
    auto key = EcPublicKey::FromSpkiDer(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(Is(key.error(), ErrBadKey));
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---- X.509 ----

// A self-signed P-256 certificate made with OpenSSL directly, valid from 2023-11-14T22:13:20Z
// (1700000000) to 2027-01-15T08:00:00Z (1800000000).
Certificate MakeSelfSigned(const EcPrivateKey& key, const std::string& cn) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quilo Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASN1_TIME_set(X509_getm_notBefore(x), 1700000000);
  ASN1_TIME_set(X509_getm_notAfter(x), 1800000000);
  X509_set_pubkey(x, key.native());
  X509_sign(x, key.native(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, len);
  BIO_free(bio);
  X509_free(x);
  auto cert = Certificate::FromPem(pem);
  EXPECT_TRUE(cert.has_value());
  EXPECT_EQ(cert->Pem(), pem);
  return *cert;
}

TEST_F(EcdsaTest, CertificateFields) {
  const Certificate cert = MakeSelfSigned(key(), "Quilo Test Root");
  EXPECT_EQ(cert.Subject(), "CN=Quilo Test Root,O=Quilo Test");
  EXPECT_EQ(cert.Issuer(), cert.Subject());
  EXPECT_EQ(cert.NotBefore().value_or(Time()).Unix(), 1700000000);
  EXPECT_EQ(cert.NotAfter().value_or(Time()).Unix(), 1800000000);
  EXPECT_EQ(cert.PublicKeySpki(), key().PublicKey().SpkiDer());
  auto pub = cert.EcKey();
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->Point(), key().PublicKey().Point());
  EXPECT_EQ(cert.Sha256Fingerprint(), Sha256(cert.Der()));

  auto again = Certificate::FromDer(cert.Der());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Der(), cert.Der());
  EXPECT_FALSE(Certificate::FromDer(cert.Der() + '\0').has_value());
  EXPECT_FALSE(Certificate::FromDer(cert.Der().substr(1)).has_value());
}

TEST_F(EcdsaTest, CertificateOfAnotherKeyTypeHasNoEcKey) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_pubkey(x, ed);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ed"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  ASN1_TIME_set(X509_getm_notBefore(x), 0);
  ASN1_TIME_set(X509_getm_notAfter(x), 0);
  ASSERT_GT(X509_sign(x, ed, nullptr), 0);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string bytes(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(ed);

  auto cert = Certificate::FromDer(bytes);
  ASSERT_TRUE(cert.has_value());
  auto pub = cert->EcKey();
  ASSERT_FALSE(pub.has_value());
  EXPECT_TRUE(Is(pub.error(), ErrBadKey));
}

TEST_F(EcdsaTest, PemBundles) {
  auto other_key = EcPrivateKey::Generate();
  ASSERT_TRUE(other_key.has_value());
  const std::string a = MakeSelfSigned(key(), "A").Pem();
  const std::string b = MakeSelfSigned(*other_key, "B").Pem();

  auto both = Certificate::ParsePemBundle("# roots\n" + a + "\ncomment between\n" + b);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].Subject(), "CN=A,O=Quilo Test");
  EXPECT_EQ((*both)[1].Subject(), "CN=B,O=Quilo Test");

  const std::string key_pem = key().ToPkcs8Pem()->Reveal();
  std::string broken = a;
  broken[broken.size() / 2] = '!';
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text only", "no certificates here\n"},
      {"private key block", a + key_pem},
      {"truncated block", b.substr(0, b.size() - 20)},
      {"bad base64", broken},
  };
  for (const Case& c : cases) {
    auto certs = Certificate::ParsePemBundle(c.pem);
    ASSERT_FALSE(certs.has_value()) << c.name;
    EXPECT_TRUE(Is(certs.error(), ErrBadCertificate)) << c.name;
  }
  EXPECT_FALSE(Certificate::FromPem(a + b).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(EcdsaTest, RootPoolDeduplicatesAndBuildsATrustStore) {
  auto other_key = EcPrivateKey::Generate();
  ASSERT_TRUE(other_key.has_value());
  const Certificate a = MakeSelfSigned(key(), "A");
  const Certificate b = MakeSelfSigned(*other_key, "B");

  RootPool pool;
  EXPECT_TRUE(pool.Add(a));
  EXPECT_FALSE(pool.Add(a));
  ASSERT_TRUE(pool.AddPem(a.Pem() + b.Pem()).ok());
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(pool.Contains(b));
  EXPECT_TRUE(Is(pool.AddPem("garbage"), ErrBadCertificate));
  EXPECT_EQ(pool.size(), 2u);

  // A certificate outside the pool does not verify against its store; one inside does.
  auto stranger_key = EcPrivateKey::Generate();
  ASSERT_TRUE(stranger_key.has_value());
  const Certificate stranger = MakeSelfSigned(*stranger_key, "C");
  auto store = pool.NewStore();
  ASSERT_TRUE(store.has_value());
  auto verifies = [&](const Certificate& cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store->get(), cert.native(), nullptr);
    X509_STORE_CTX_set_time(ctx, 0, 1750000000);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return ok;
  };
  EXPECT_TRUE(verifies(b));
  EXPECT_FALSE(verifies(stranger));
}

// The vectors of the XChaCha draft: HChaCha20 (section 2.2.1) and AEAD_XChaCha20_Poly1305
// (appendix A.3.1).
TEST(XChaCha20Poly1305, DraftVectors) {
  auto subkey = HChaCha20(Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                          Hex("000000090000004a0000000031415927"));
  ASSERT_TRUE(subkey);
  EXPECT_EQ(HexEncode(subkey->Reveal()),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  const std::string key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string sealed = Hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  auto out = XChaCha20Poly1305Seal(key, nonce, plaintext, aad);
  ASSERT_TRUE(out);
  EXPECT_EQ(HexEncode(*out), HexEncode(sealed));
  auto back = XChaCha20Poly1305Open(key, nonce, sealed, aad);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plaintext);
}

TEST(XChaCha20Poly1305, OpensOnlyWhatWasSealedUnderTheSameKeyNonceAndAad) {
  const std::string key(32, '\x11');
  const std::string nonce(24, '\x22');
  for (const std::string plaintext : {"", "a cookie"}) {
    auto sealed = XChaCha20Poly1305Seal(key, nonce, plaintext, "header");
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), plaintext.size() + kXChaCha20Poly1305TagSize);
    EXPECT_EQ(XChaCha20Poly1305Open(key, nonce, *sealed, "header").value_or("?"), plaintext);
    for (size_t at = 0; at < sealed->size(); ++at) {
      std::string bad = *sealed;
      bad[at] ^= 1;
      EXPECT_EQ(XChaCha20Poly1305Open(key, nonce, bad, "header").error(), ErrAeadOpenFailed) << at;
    }
    std::string other_nonce = nonce;
    other_nonce[20] ^= 1;  // in the part that goes to ChaCha20 itself, not to HChaCha20
    EXPECT_EQ(XChaCha20Poly1305Open(key, other_nonce, *sealed, "header").error(),
              ErrAeadOpenFailed);
    EXPECT_EQ(XChaCha20Poly1305Open(key, nonce, *sealed, "other").error(), ErrAeadOpenFailed);
    EXPECT_EQ(XChaCha20Poly1305Open(std::string(32, '\x12'), nonce, *sealed, "header").error(),
              ErrAeadOpenFailed);
  }
  EXPECT_EQ(XChaCha20Poly1305Open(key, nonce, std::string(15, 'x')).error(), ErrAeadOpenFailed);
  EXPECT_EQ(XChaCha20Poly1305Seal(std::string(31, 'k'), nonce, "x").error(), ErrBadKey);
  EXPECT_EQ(XChaCha20Poly1305Seal(key, std::string(12, 'n'), "x").error(), ErrBadNonce);
  EXPECT_EQ(XChaCha20Poly1305Open(key, std::string(25, 'n'), std::string(16, 't')).error(),
            ErrBadNonce);
  EXPECT_EQ(HChaCha20(key, std::string(24, 'n')).error(), ErrBadNonce);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace quilo::base
