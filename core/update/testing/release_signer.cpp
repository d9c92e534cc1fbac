/*
 * Builds release descriptors and signs them with a raw Ed25519 key. Make and FromKeyFile both end
 * with the private key bytes in private_key_ and the matching public key in policy_. MakeRelease
 * fills a descriptor from policy_, Encode turns it into JSON and Sign covers exactly those bytes,
 * so a field has to be altered before SignRelease. The factories report failure as an error,
 * Encode and Sign as an empty string.
 */
#include "core/update/testing/release_signer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/secret.h"

namespace quilo::update::testing {

namespace {
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
}  // namespace

base::Result<ReleaseSigner> ReleaseSigner::Make() {
  ReleaseSigner s;
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return base::Fail(base::ErrCryptoFailure);
  // len takes the buffer's size in and gives the written size back; both raw Ed25519 keys are 32
  // bytes, so one variable serves both calls.
  size_t len = 32;
  s.private_key_.resize(32);
  s.policy_.public_key.resize(32);
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(s.private_key_.data()), &len) != 1 ||
      EVP_PKEY_get_raw_public_key(
          key.get(), reinterpret_cast<unsigned char*>(s.policy_.public_key.data()), &len) != 1) {
    return base::Fail(base::ErrCryptoFailure);
  }
  s.policy_.product = "com.quilovpn.vpn.windows";
  s.policy_.channel = "stable";
  s.policy_.architecture = "amd64";
  s.policy_.base_url = *base::ParseHttpsUrl("https://updates.example.test/feed/");
  s.policy_.allowed_hosts = {"updates.example.test"};
  s.policy_.management_version = 1;
  s.policy_.vpn_version = 1;
  s.policy_.windows_build = 22631;
  return s;
}

base::Result<ReleaseSigner> ReleaseSigner::FromKeyFile(const std::string& key_path,
                                                       TrustPolicy policy) {
  base::Result<std::string> pem = base::ReadFileCapped(key_path, 4096);
  if (!pem) return base::Fail(pem.error());
  // The memory BIO reads pem's own buffer without copying it, so pem may be wiped only after the
  // parse.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
              EVP_PKEY_free);
  // Wiped before the key is checked, so the return for a bad key leaves no PEM text behind either.
  base::Wipe(*pem);
  // The PEM reader takes other key types too, such as RSA, which have no 32-byte raw form.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return base::Fail(base::ErrBadKey);
  ReleaseSigner s;
  std::string public_key(32, '\0');
  s.private_key_.resize(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(s.private_key_.data()), &len) != 1 ||
      len != 32 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                  &len) != 1 ||
      len != 32) {
    return base::Fail(base::ErrCryptoFailure);
  }
  // With a mismatch every signature would fail under this policy, so the error comes here and not
  // later in Verify.
  if (policy.public_key != public_key) return base::Fail(base::ErrBadKey);
  s.policy_ = std::move(policy);
  return s;
}

Release ReleaseSigner::MakeRelease(uint64_t seq, const base::Time& at,
                                   std::vector<File> files) const {
  Release r;
  r.schema_version = 1;
  r.product = policy_.product;
  r.channel = policy_.channel;
  r.release_seq = seq;
  r.version = "1." + std::to_string(seq) + ".0";
  r.file_version = "1." + std::to_string(seq) + ".0.0";
  r.architecture = policy_.architecture;
  r.release_id = std::to_string(seq) + "-" + r.version + "-" + r.architecture;
  r.published_at = base::FormatRFC3339(*at.Sub(std::chrono::hours(1)));
  r.expires_at = base::FormatRFC3339(*at.Add(std::chrono::hours(24)));
  // Stays within 1 to 19041 and not above a nonzero policy build: 22631 gives 19041, 17763 gives
  // 17763, and 0 gives 1.
  r.min_windows_build = std::min<uint32_t>(19041, std::max<uint32_t>(policy_.windows_build, 1));
  r.management_protocol = {1, 1};
  r.vpn_protocol = {1, 1};
  const std::string feed = policy_.base_url
                               ? "https://" + policy_.base_url->host + policy_.base_url->path
                               : "https://updates.example.test/feed/";
  r.package_url = feed + r.release_id + ".zip";
  r.package_size = 1000;
  r.package_sha256 = std::string(64, 'a');
  r.publisher_cert_sha256 = std::string(64, 'b');
  // The inventory sets the files and their order. A given file replaces the default entry of its
  // path, the last one winning among duplicates; a given path outside the inventory is left out.
  for (const std::string& path : Inventory()) {
    File f{path, 1, std::string(64, '0')};
    for (const File& given : files) {
      if (given.path == path) f = given;
    }
    r.files.push_back(f);
  }
  return r;
}

std::string ReleaseSigner::Encode(const Release& release) const {
  return json::Encode(release).value_or("");
}

SignedRelease ReleaseSigner::SignRelease(const Release& release) const {
  SignedRelease out{Encode(release), {}};
  out.signature = Sign(out.json);
  return out;
}

// Ed25519 does its own hashing, so the digest argument is null and the one-shot EVP_DigestSign is
// used instead of update and final calls. The signature is 64 bytes.
std::string ReleaseSigner::Sign(std::string_view bytes) const {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(
                  EVP_PKEY_ED25519, nullptr,
                  reinterpret_cast<const unsigned char*>(private_key_.data()), private_key_.size()),
              EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    return {};
  }
  return sig;
}

}  // namespace quilo::update::testing
