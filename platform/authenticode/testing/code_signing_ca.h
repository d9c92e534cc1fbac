// A code-signing certificate authority made at test time with the openssl command (as the build
// makes its development certificate): a root and code-signing leaves issued by it.
#pragma once

#include <optional>
#include <string>

#include "core/base/crypto.h"
#include "core/base/error.h"
#include "platform/authenticode/authenticode.h"

namespace quilo::authenticode::testing {

// A code-signing root and leaf certificates issued by it, made with the openssl command (as the
// build makes its development certificate).
class CodeSigningCA {
 public:
  static base::Result<CodeSigningCA> Make(const std::string& folder);
  const base::Certificate& root() const { return *root_; }
  // A new certificate and key with the given extended key usage (code signing by default).
  base::Result<Signer> Issue(const std::string& common_name,
                             const std::string& extended_key_usage = "codeSigning") const;

 private:
  std::string folder_;
  std::optional<base::Certificate> root_;
};

// One CA per test program, in a temporary folder removed when the program exits.
const base::Result<CodeSigningCA>& SharedCA();

}  // namespace quilo::authenticode::testing
