// Signed release descriptors for tests: the release builder. A signer holds an Ed25519 key and a
// policy that trusts it; MakeRelease is the one fixture generator, a descriptor that passes
// Verify under that policy, which tests alter field by field before signing it.
//
// The key is a fresh one (Make) or a PKCS#8 PEM file (FromKeyFile), such as the build tree's
// development release key, so that a release can be made for the built programs' own policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/update/release.h"

namespace quilo::update::testing {

// A descriptor's bytes and their detached signature, as "release.json" and "release.sig".
struct SignedRelease {
  std::string json;
  std::string signature;
};

class ReleaseSigner {
 public:
  // A new key; the policy is channel "stable", architecture "amd64", base URL
  // https://updates.example.test/feed/.
  static base::Result<ReleaseSigner> Make();
  // The Ed25519 private key in the PEM file at key_path, for releases verified under policy.
  // Fails when the file does not hold such a key, or when the policy trusts another key.
  static base::Result<ReleaseSigner> FromKeyFile(const std::string& key_path, TrustPolicy policy);
  // Where a build tree keeps its development release key.
  static std::string DevelopmentKeyPath(std::string_view build_dir) {
    return std::string(build_dir) + "/releasekey/dev-release.pem";
  }

  const TrustPolicy& policy() const { return policy_; }
  TrustPolicy& mutable_policy() { return policy_; }

  // A descriptor of release seq for the policy's product, channel and architecture, with version
  // "1.<seq>.0", published an hour before `at` and expiring a day after it, its package below
  // the policy's feed, listing files (the inventory paths with sizes 1 and zero digests where not
  // given).
  Release MakeRelease(uint64_t seq, const base::Time& at, std::vector<File> files = {}) const;
  // The descriptor's bytes and their signature.
  std::string Encode(const Release& release) const;
  std::string Sign(std::string_view bytes) const;
  // Both at once.
  SignedRelease SignRelease(const Release& release) const;

 private:
  std::string private_key_;  // raw 32 bytes
  TrustPolicy policy_;
};

}  // namespace quilo::update::testing
