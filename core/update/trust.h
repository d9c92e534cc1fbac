// The update trust policy of the running build: which releases it accepts and from where.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"

namespace quilo::update {

// What a policy is built from. The build's own values come from BuiltInTrustSettings; tests pass
// their own.
struct TrustSettings {
  std::string public_key_hex;    // Ed25519 public key, 64 hex digits
  bool development_key = false;  // the key is a development key (the build tree's own)
  std::string base_url;          // the update feed; empty: derived from update_origin
  std::string update_origin;     // "https://" + host [":" port], no trailing "/"
  std::string root_cert_base64;  // base64 of a PEM certificate; development channel only
  releaseinfo::Info info;        // product, channel and architecture of the running build
  uint32_t windows_build = 0;    // the running Windows
};

// The values compiled into this build, the running release identity and the running Windows
// build number.
TrustSettings BuiltInTrustSettings();

// The policy for these settings. Any problem (a key that is not 32 bytes, a development key or
// a root certificate on a channel other than "development", a feed address that does not parse,
// a root certificate that does not decode, a policy that fails its own validity test) is
// ErrSchema. The roots for release
// program signatures stay the machine's.
base::Result<TrustPolicy> BuildTrust(const TrustSettings& settings);
// The same for the built-in settings.
base::Result<TrustPolicy> BuildTrust();

}  // namespace quilo::update
