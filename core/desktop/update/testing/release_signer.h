// Signed release descriptors for tests: a fresh Ed25519 key, a policy that trusts it and
// descriptors that pass Verify unless a test changes them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/desktop/update/release.h"

namespace quilo::update::testing {

class ReleaseSigner {
 public:
  // A new key; the policy is channel "stable", architecture "amd64", base URL
  // https://updates.example.test/feed/.
  static base::Result<ReleaseSigner> Make();

  const TrustPolicy& policy() const { return policy_; }
  TrustPolicy& mutable_policy() { return policy_; }

  // A descriptor of release seq with version "1.<seq>.0", published an hour before `at` and
  // expiring a day after it, listing files (the inventory paths with sizes 1 and zero digests
  // where not given).
  Release MakeRelease(uint64_t seq, const base::Time& at, std::vector<File> files = {}) const;
  // The descriptor's bytes and their signature.
  std::string Encode(const Release& release) const;
  std::string Sign(std::string_view bytes) const;

 private:
  std::string private_key_;  // raw 32 bytes
  TrustPolicy policy_;
};

}  // namespace quilo::update::testing
