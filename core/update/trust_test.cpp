/*
 * Checks BuildTrust from two sides. The first five tests start from settings(), values that build,
 * and look at the policy or the ErrSchema that comes out. The last two use the settings compiled
 * into this build together with the key file named by QUILO_DEV_RELEASE_KEY, and are skipped when
 * that name is empty: one compares public keys, the other signs a release and runs it through
 * Verify.
 */
#include "core/update/trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "base/encoding.h"
#include "core/update/testing/release_signer.h"
#include "testing/testca/testca.h"

namespace quilo::update {
namespace {

// Decodes to 32 bytes of 0xaa, the length BuildTrust asks for. No signature is made or checked
// under it here, so it needs no private half.
const std::string kKeyHex(64, 'a');

// Must build as it stands, so that a refusal can be put down to the change a test makes. base_url
// has port 8443 and update_origin has none, so the policy's host shows which of the two was used.
// The fields left out keep their defaults: no development key and no root.
TrustSettings settings(std::string channel = "stable", std::string arch = "amd64") {
  releaseinfo::Info info;
  info.version = "1.2.0";
  info.channel = std::move(channel);
  info.architecture = std::move(arch);
  info.product = std::string(releaseinfo::kProduct);
  return TrustSettings{.public_key_hex = kKeyHex,
                       .base_url = "https://updates.example.test:8443/feed/",
                       .update_origin = "https://updates.example.test",
                       .info = info,
                       .windows_build = 22631};
}

TEST(BuildTrustTest, FillsThePolicyFromTheSettings) {
  base::Result<TrustPolicy> p = BuildTrust(settings());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->public_key, std::string(32, '\xaa'));
  EXPECT_EQ(p->product, releaseinfo::kProduct);
  EXPECT_EQ(p->channel, "stable");
  EXPECT_EQ(p->architecture, "amd64");
  ASSERT_TRUE(p->base_url.has_value());
  EXPECT_EQ(p->base_url->host, "updates.example.test:8443");
  EXPECT_EQ(p->base_url->path, "/feed/");
  EXPECT_EQ(p->allowed_hosts, std::vector<std::string>{"updates.example.test:8443"});
  EXPECT_EQ(p->management_version, 1);
  EXPECT_EQ(p->vpn_version, 1);
  EXPECT_EQ(p->windows_build, 22631u);
  EXPECT_FALSE(p->development);
  // Without a root certificate root_cas stays unset; it is not set to an empty pool.
  EXPECT_FALSE(p->root_cas.has_value());
  EXPECT_FALSE(p->code_signing_roots.has_value());
}

TEST(BuildTrustTest, DerivesTheFeedFromTheUpdateOrigin) {
  TrustSettings s = settings("stable", "arm64");
  // Emptying base_url is what switches BuildTrust to the origin; arm64 shows that the architecture
  // reaches the path.
  s.base_url.clear();
  base::Result<TrustPolicy> p = BuildTrust(s);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->base_url->scheme, "https");
  EXPECT_EQ(p->base_url->host, "updates.example.test");
  EXPECT_EQ(p->base_url->path, "/desktop/windows/stable/arm64/");
  EXPECT_EQ(p->allowed_hosts, std::vector<std::string>{"updates.example.test"});
}

TEST(BuildTrustTest, TakesARootCertificateOnlyOnTheDevelopmentChannel) {
  base::Result<testca::TestCA> ca = testca::TestCA::Make();
  ASSERT_TRUE(ca.has_value());
  TrustSettings s = settings("development");
  s.root_cert_base64 = base::Base64Encode(ca->cert_pem());
  base::Result<TrustPolicy> p = BuildTrust(s);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_TRUE(p->development);
  ASSERT_TRUE(p->root_cas.has_value());
  EXPECT_EQ(p->root_cas->size(), 1u);

  // Nothing else changes, and the explicit base_url keeps the feed the same, so the refusal comes
  // from having a root on stable.
  s.info.channel = "stable";
  EXPECT_EQ(BuildTrust(s).error(), ErrSchema);
}

TEST(BuildTrustTest, RefusesBadSettings) {
  struct Case {
    const char* name;
    void (*change)(TrustSettings&);
  };
  // The key lengths count hex digits, two to a byte: 62 digits are 31 bytes, 66 are 33. The 64
  // letters g have the right length, so that row tests the digits alone.
  const Case cases[] = {
      {"key of 31 bytes", [](TrustSettings& s) { s.public_key_hex = std::string(62, 'a'); }},
      {"key of 33 bytes", [](TrustSettings& s) { s.public_key_hex = std::string(66, 'a'); }},
      {"key not hex", [](TrustSettings& s) { s.public_key_hex = std::string(64, 'g'); }},
      {"empty key", [](TrustSettings& s) { s.public_key_hex.clear(); }},
      {"address that does not parse", [](TrustSettings& s) { s.base_url = "updates/feed/"; }},
      {"address with a space", [](TrustSettings& s) { s.base_url = "https://a b/feed/"; }},
      {"plain http", [](TrustSettings& s) { s.base_url = "http://updates.example.test/feed/"; }},
      {"path without a trailing slash",
       [](TrustSettings& s) { s.base_url = "https://updates.example.test/feed"; }},
      {"doubled slash", [](TrustSettings& s) { s.base_url = "https://updates.example.test//f/"; }},
      {"dot segment", [](TrustSettings& s) { s.base_url = "https://updates.example.test/a/../"; }},
      {"query", [](TrustSettings& s) { s.base_url = "https://updates.example.test/feed/?x=1"; }},
      {"bare slash", [](TrustSettings& s) { s.base_url = "https://updates.example.test/"; }},
      {"upper-case scheme",
       [](TrustSettings& s) { s.base_url = "HTTPS://updates.example.test/f/"; }},
      {"user information",
       [](TrustSettings& s) { s.base_url = "https://u@updates.example.test/f/"; }},
      {"underscore in the host",
       [](TrustSettings& s) { s.base_url = "https://up_d.example.test/f/"; }},
      {"fragment", [](TrustSettings& s) { s.base_url = "https://updates.example.test/f/#x"; }},
      {"derived from an empty origin",
       [](TrustSettings& s) {
         // With both empty the feed becomes "/desktop/windows/stable/amd64/", which has no scheme
         // and no host.
         s.base_url.clear();
         s.update_origin.clear();
       }},
      {"root certificate on stable",
       [](TrustSettings& s) { s.root_cert_base64 = base::Base64Encode("x"); }},
      {"root certificate that is not base64",
       [](TrustSettings& s) {
         // On stable the root would be refused before it is decoded, so this row has to switch to
         // development to reach the base64 step.
         s.info.channel = "development";
         s.root_cert_base64 = "not base64!";
       }},
      {"root certificate that is not PEM",
       [](TrustSettings& s) {
         // Development again, and valid base64 this time, so decoding passes and the refusal comes
         // from filling the root pool.
         s.info.channel = "development";
         s.root_cert_base64 = base::Base64Encode("no certificate here");
       }},
      {"unknown channel", [](TrustSettings& s) { s.info.channel = "beta"; }},
      {"unknown architecture", [](TrustSettings& s) { s.info.architecture = "x86"; }},
      {"other product", [](TrustSettings& s) { s.info.product = "com.example.other"; }},
      {"no Windows build", [](TrustSettings& s) { s.windows_build = 0; }},
  };
  for (const Case& c : cases) {
    // Fresh settings for each row, so no change carries over into the next.
    TrustSettings s = settings();
    c.change(s);
    base::Result<TrustPolicy> p = BuildTrust(s);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error(), ErrSchema) << c.name;
  }
}

// Whoever holds a development key or root can sign releases or serve the feed; a stable build
// trusts neither.
TEST(BuildTrustTest, AStableBuildCarriesNoDevelopmentKeyOrRoot) {
  base::Result<testca::TestCA> ca = testca::TestCA::Make();
  ASSERT_TRUE(ca.has_value());
  const std::string root = base::Base64Encode(ca->cert_pem());
  struct Case {
    const char* channel;
    bool development_key;
    bool root;
    bool built;
  };
  // The four stable rows are all combinations of key and root, and only the one with neither
  // builds. The development rows show that key and root are accepted together or singly.
  const Case cases[] = {
      {"development", true, true, true},  {"development", true, false, true},
      {"development", false, true, true}, {"stable", false, false, true},
      {"stable", true, false, false},     {"stable", false, true, false},
      {"stable", true, true, false},
  };
  for (const Case& c : cases) {
    TrustSettings s = settings(c.channel);
    s.development_key = c.development_key;
    if (c.root) s.root_cert_base64 = root;
    base::Result<TrustPolicy> p = BuildTrust(s);
    const std::string what = std::string(c.channel) + (c.development_key ? " with the key" : "") +
                             (c.root ? " with the root" : "");
    if (c.built) {
      ASSERT_TRUE(p.has_value()) << what << ": " << p.error().Text();
      EXPECT_EQ(p->development, std::string(c.channel) == "development") << what;
      // The pool is there exactly when the row gave a root; a development key alone does not bring
      // one.
      EXPECT_EQ(p->root_cas.has_value(), c.root) << what;
    } else {
      ASSERT_FALSE(p.has_value()) << what;
      EXPECT_EQ(p.error(), ErrSchema) << what;
    }
  }
}

// The build signs its own releases with the development key of its build tree; the built-in
// policy must trust exactly that key.
TEST(BuildTrustTest, TheBuiltInKeyIsTheBuildTreesDevelopmentKey) {
  const std::string key_file = QUILO_DEV_RELEASE_KEY;
  if (key_file.empty()) GTEST_SKIP() << "built with a release key";
  base::Result<TrustPolicy> p = BuildTrust();
  ASSERT_TRUE(p.has_value()) << p.error().Text();

  FILE* f = std::fopen(key_file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Read with OpenSSL directly, so that the comparison does not lean on ReleaseSigner's own key
  // check.
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(pkey, nullptr);
  std::string pub(32, '\0');
  size_t len = pub.size();
  const int ok =
      EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len);
  // Freed before the assertions, since a failed ASSERT returns from the test at once; the file is
  // closed early for the same reason.
  EVP_PKEY_free(pkey);
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(p->public_key, pub);
}

// The release builder signs with the build tree's development key a release that the built
// programs' own policy accepts: what the sandbox relies on.
TEST(BuildTrustTest, TheBuiltInPolicyAcceptsReleasesOfTheDevelopmentKey) {
  const std::string key_file = QUILO_DEV_RELEASE_KEY;
  if (key_file.empty()) GTEST_SKIP() << "built with a release key";
  EXPECT_TRUE(BuiltInTrustSettings().development_key);
  base::Result<TrustPolicy> policy = BuildTrust();
  ASSERT_TRUE(policy.has_value()) << policy.error().Text();
  // The signer takes the built-in policy itself, so its releases carry this build's product,
  // channel and architecture.
  auto signer = update::testing::ReleaseSigner::FromKeyFile(key_file, *policy);
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  const base::Time now = *base::ParseRFC3339("2026-06-01T12:00:00Z");
  // Published at 11:00 that day and expiring at 12:00 the next, so now falls inside the window.
  // Its seq 5 lies above the 4 passed to Verify.
  const update::testing::SignedRelease r = signer->SignRelease(signer->MakeRelease(5, now));
  auto v = update::Verify(r.json, r.signature, now, *policy, 4);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Development(), policy->development);

  // The key file must match the policy it is meant for.
  TrustPolicy other = *policy;
  // One flipped bit is enough to differ from the file's public key. The same file was accepted
  // above, so the error here comes from the comparison and not from reading or parsing.
  other.public_key[0] ^= 1;
  EXPECT_EQ(update::testing::ReleaseSigner::FromKeyFile(key_file, other).error(), base::ErrBadKey);
}

}  // namespace
}  // namespace quilo::update
