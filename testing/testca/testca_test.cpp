/*
 * Checks issued certificates with OpenSSL's own chain verification. Each test makes a root in
 * memory, issues a leaf from it and asks Verifies whether the leaf holds for a host name under a
 * given root. A refusal therefore comes from the library's checks of chain, dates and name.
 */
#include "testing/testca/testca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace quilo::testca {
namespace {

// The memory BIO reads pem in place, so pem must stay alive during the parse. The caller frees the
// returned certificate.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Verifies leaf against root for host name, as a TLS client would.
bool Verifies(const std::string& root_pem, const std::string& leaf_pem, const std::string& host) {
  X509* root = ReadCert(root_pem);
  X509* leaf = ReadCert(leaf_pem);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so root is still freed separately below.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(root);
  return ok;
}

TEST(TestCA, ServerCertificateChainsToItsRootForItsNamesOnly) {
  auto ca = TestCA::Make();
  ASSERT_TRUE(ca.has_value());
  auto leaf = ca->IssueServer({"account.example", "alt.example"});
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(Verifies(ca->cert_pem(), leaf->cert_pem, "account.example"));
  EXPECT_TRUE(Verifies(ca->cert_pem(), leaf->cert_pem, "alt.example"));
  EXPECT_FALSE(Verifies(ca->cert_pem(), leaf->cert_pem, "other.example"));

  // This name passed above under the issuing root, so only the missing chain can refuse it here.
  auto stranger = TestCA::Make("Another Root");
  ASSERT_TRUE(stranger.has_value());
  EXPECT_FALSE(Verifies(stranger->cert_pem(), leaf->cert_pem, "account.example"));
}

TEST(TestCA, ExpiredLeafDoesNotVerify) {
  auto ca = TestCA::Make();
  ASSERT_TRUE(ca.has_value());
  LeafSpec spec;
  spec.common_name = "old.example";
  spec.dns_names = {"old.example"};
  // Valid from 48 to 24 hours ago: name and chain fit, and the date alone refuses it.
  spec.not_before = -std::chrono::hours(48);
  spec.not_after = -std::chrono::hours(24);
  auto leaf = ca->Issue(spec);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_FALSE(Verifies(ca->cert_pem(), leaf->cert_pem, "old.example"));
}

}  // namespace
}  // namespace quilo::testca
