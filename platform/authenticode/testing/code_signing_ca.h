// A code-signing certificate authority for tests, over the shared test CA: a root made at test
// time and code-signing leaves issued by it.
#pragma once

#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "platform/authenticode/authenticode.h"
#include "testing/testca/testca.h"

namespace quilo::authenticode::testing {

class CodeSigningCA {
 public:
  static base::Result<CodeSigningCA> Make();
  const base::Certificate& root() const { return *root_; }
  // A new certificate and key, for code signing unless another usage is asked for, of the
  // organisation "Quilo Tests" unless another is named.
  base::Result<Signer> Issue(const std::string& common_name,
                             testca::Usage usage = testca::Usage::kCodeSigning,
                             const std::string& organization = "Quilo Tests") const;

 private:
  std::shared_ptr<testca::TestCA> ca_;
  std::optional<base::Certificate> root_;
};

// One CA per test program.
const base::Result<CodeSigningCA>& SharedCA();

}  // namespace quilo::authenticode::testing
