/*
 * Makes a test root and issues leaf signers under it, parsing the PEM text from the test CA into
 * certificates and keys; SharedCA keeps one such CA for the whole process.
 */
#include "platform/authenticode/testing/code_signing_ca.h"

namespace quilo::authenticode::testing {

base::Result<CodeSigningCA> CodeSigningCA::Make() {
  base::Result<testca::TestCA> made = testca::TestCA::Make("Quilo Test Code Signing Root");
  if (!made) return base::Fail(made.error());
  CodeSigningCA ca;
  ca.ca_ = std::make_shared<testca::TestCA>(std::move(*made));
  base::Result<base::Certificate> root = base::Certificate::FromPem(ca.ca_->cert_pem());
  if (!root) return base::Fail(root.error());
  // root() reads root_ without a check, so Make returns a CA only once this is filled.
  ca.root_ = std::move(*root);
  return ca;
}

base::Result<Signer> CodeSigningCA::Issue(const std::string& common_name, testca::Usage usage,
                                          const std::string& organization) const {
  base::Result<testca::Issued> issued = ca_->Issue(
      testca::LeafSpec{.common_name = common_name, .organization = organization, .usage = usage});
  if (!issued) return base::Fail(issued.error());
  base::Result<base::Certificate> cert = base::Certificate::FromPem(issued->cert_pem);
  base::Result<base::EcPrivateKey> key = base::EcPrivateKey::FromPkcs8Pem(issued->key_pem);
  if (!cert) return base::Fail(cert.error());
  if (!key) return base::Fail(key.error());
  return Signer{*cert, *key, {}};
}

const base::Result<CodeSigningCA>& SharedCA() {
  // Made at the first call and kept, failure included: a Make that failed is not tried again, and
  // later callers get the same error.
  static const base::Result<CodeSigningCA> ca = CodeSigningCA::Make();
  return ca;
}

}  // namespace quilo::authenticode::testing
