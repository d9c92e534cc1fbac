/*
 * Issues short-lived X.509 certificates in memory with OpenSSL, for a self-signed authority and
 * for leaves signed by it. Make and Issue share one path: generate a P-256 key, build an unsigned
 * body with NewCert, set the issuer, add extensions, sign, and export both parts as PEM. The
 * authority's key and certificate live in State, which Issue only reads. Steps are chained through
 * a bool, so after the first failure the later ones are skipped and the caller gets ErrIssue.
 */
#include "testing/testca/testca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

namespace quilo::testca {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The pointer leads into the BIO's own buffer, so the text is copied while the BIO is still alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// An empty string stands for failure, here and in KeyPem; Make and Issue test for it.
std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return BioText(bio.get());
}

// No cipher and no password are passed, so the key is written unencrypted.
std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return BioText(bio.get());
}

// The context names issuer and subject because values such as "hash" and "keyid" are worked out
// from those certificates. X509_add_ext stores a copy, so the extension is freed here whether or
// not it was added.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate body with a random serial, the given subject and validity; not yet signed.
Cert NewCert(const std::string& common_name, EVP_PKEY* key, std::chrono::seconds not_before,
             std::chrono::seconds not_after, const std::string& organization = "Quilo Tests") {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clears the top bit, for example 0xF3 to 0x73. DER integers are signed, and a set top bit would
  // need an extra zero byte in front of the 16.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // Both times are offsets in seconds from now, so a negative value lies in the past.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before.count()) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after.count()) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(
                 name, "O", MBSTRING_UTF8,
                 reinterpret_cast<const unsigned char*>(organization.c_str()), -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(
                 name, "CN", MBSTRING_UTF8,
                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1;
  return ok ? std::move(cert) : nullptr;
}

bool LooksLikeIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// The PEM texts are made once in Make and kept, so the accessors can return references that hold
// as long as the State does.
struct TestCA::State {
  Pkey key;
  Cert cert;
  std::string cert_pem;
  std::string key_pem;
};

TestCA::TestCA(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The special members are defaulted here, after State is complete, because destroying the
// unique_ptr needs the full type.
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;
TestCA::~TestCA() = default;

const std::string& TestCA::cert_pem() const { return state_->cert_pem; }
const std::string& TestCA::key_pem() const { return state_->key_pem; }

base::Result<TestCA> TestCA::Make(const std::string& common_name) {
  auto state = std::make_unique<State>();
  state->key.reset(EVP_EC_gen("P-256"));
  if (!state->key) return base::Fail(ErrIssue);
  // Valid from an hour ago until 30 days (720 hours) from now, so the certificate is already in
  // force when it is returned.
  state->cert = NewCert(common_name, state->key.get(), -std::chrono::hours(1),
                        std::chrono::hours(24 * 30));
  if (!state->cert) return base::Fail(ErrIssue);
  X509* c = state->cert.get();
  // Issuer equals subject, which together with signing by its own key makes this a self-signed
  // root.
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(c)) == 1;
  ok = ok && AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  ok = ok && AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue depends on this identifier: "keyid" in a leaf's authority key identifier is copied from
  // it.
  ok = ok && AddExt(c, c, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the whole body; an extension added later would
  // invalidate it.
  ok = ok && X509_sign(c, state->key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(ErrIssue);
  state->cert_pem = CertPem(c);
  state->key_pem = KeyPem(state->key.get());
  if (state->cert_pem.empty() || state->key_pem.empty()) return base::Fail(ErrIssue);
  return TestCA(std::move(state));
}

// Each call generates a new key, so two leaves from the same spec still differ in key and serial.
base::Result<Issued> TestCA::Issue(const LeafSpec& spec) const {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(ErrIssue);
  Cert cert =
      NewCert(spec.common_name, key.get(), spec.not_before, spec.not_after, spec.organization);
  if (!cert) return base::Fail(ErrIssue);
  X509* c = cert.get();
  X509* ca = state_->cert.get();
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(ca)) == 1;
  ok = ok && AddExt(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  ok = ok && AddExt(c, ca, NID_authority_key_identifier, "keyid");
  // The key usage is the same in all three cases; only the extended usage tells the purposes
  // apart.
  switch (spec.usage) {
    case Usage::kServer:
      ok = ok && AddExt(c, ca, NID_key_usage, "critical,digitalSignature");
      ok = ok && AddExt(c, ca, NID_ext_key_usage, "serverAuth");
      break;
    case Usage::kClient:
      ok = ok && AddExt(c, ca, NID_key_usage, "critical,digitalSignature");
      ok = ok && AddExt(c, ca, NID_ext_key_usage, "clientAuth");
      break;
    case Usage::kCodeSigning:
      ok = ok && AddExt(c, ca, NID_key_usage, "critical,digitalSignature");
      ok = ok && AddExt(c, ca, NID_ext_key_usage, "codeSigning");
      break;
  }
  // Builds one comma-separated value, DNS names first: the names a and b give "DNS:a,DNS:b". With
  // no names at all the extension is left out.
  std::string san;
  for (const std::string& d : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) ok = ok && AddExt(c, ca, NID_subject_alt_name, san);
  ok = ok && X509_sign(c, state_->key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(ErrIssue);
  Issued out{CertPem(c), KeyPem(key.get())};
  if (out.cert_pem.empty() || out.key_pem.empty()) return base::Fail(ErrIssue);
  return out;
}

// The first name serves as the common name and is also listed among the alternative names. An
// empty list gives "localhost" as common name and no alternative names. Usage and validity stay at
// LeafSpec's defaults.
base::Result<Issued> TestCA::IssueServer(const std::vector<std::string>& names) const {
  LeafSpec spec;
  spec.common_name = names.empty() ? "localhost" : names.front();
  // Addresses and host names are different kinds of alternative name, so each entry is sorted by
  // whether it parses as IPv4 or IPv6.
  for (const std::string& n : names) {
    (LooksLikeIp(n) ? spec.ip_addresses : spec.dns_names).push_back(n);
  }
  return Issue(spec);
}

}  // namespace quilo::testca
