/*
 * Turns the build's own settings, or a caller's, into a TrustPolicy. BuiltInTrustSettings gathers
 * values without checking them; BuildTrust then decodes the key, settles the feed address, fills
 * the policy and adds a root pool if a certificate is given. The policy's own valid() runs last,
 * over the complete result.
 */
#include "core/update/trust.h"

#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/osversion/osversion.h"
#include "core/update/build_settings.h"

namespace quilo::update {

TrustSettings BuiltInTrustSettings() {
  return TrustSettings{
      .public_key_hex = settings::kPublicKeyHex,
      .development_key = settings::kDevelopmentKey,
      .base_url = settings::kBaseURL,
      .update_origin = settings::kUpdateOrigin,
      .root_cert_base64 = settings::kRootCertBase64,
      .info = releaseinfo::Current(),
      .windows_build = osversion::WindowsBuild(),
  };
}

base::Result<TrustPolicy> BuildTrust(const TrustSettings& s) {
  const auto schema = [] { return base::Fail(ErrSchema); };

  base::Result<std::string> key = base::HexDecode(s.public_key_hex);
  if (!key || key->size() != base::kEd25519PublicKeySize) return schema();
  // Whoever holds a development key can sign releases; only development builds may trust one.
  if (s.development_key && s.info.channel != "development") return schema();

  // Channel stable and architecture arm64 give the path /desktop/windows/stable/arm64/. A given
  // base_url wins, and update_origin is then not read.
  const std::string feed = s.base_url.empty() ? s.update_origin + "/desktop/windows/" +
                                                    s.info.channel + "/" + s.info.architecture + "/"
                                              : s.base_url;
  base::Result<base::HttpsUrl> base_url = base::ParseHttpsUrl(feed);
  if (!base_url) return schema();

  TrustPolicy p;
  p.public_key = std::move(*key);
  p.product = s.info.product;
  p.channel = s.info.channel;
  p.architecture = s.info.architecture;
  // Read before base_url is moved from below. The feed's host, port included, is the one host
  // allowed.
  p.allowed_hosts = {base_url->host};
  p.base_url = std::move(*base_url);
  p.management_version = 1;
  p.vpn_version = 1;
  p.windows_build = s.windows_build;
  p.development = s.info.channel == "development";

  if (!s.root_cert_base64.empty()) {
    if (!p.development) return schema();
    base::Result<std::string> pem = base::Base64Decode(s.root_cert_base64);
    if (!pem) return schema();
    base::RootPool pool;
    // AddPem yields an error when it fails; the second test catches text that adds no certificate.
    if (pool.AddPem(*pem) || pool.empty()) return schema();
    p.root_cas = std::move(pool);
  }

  // Product, channel, architecture and Windows build were copied unchecked, so this call is what
  // refuses a channel such as "beta".
  if (!p.valid()) return schema();
  return p;
}

base::Result<TrustPolicy> BuildTrust() { return BuildTrust(BuiltInTrustSettings()); }

}  // namespace quilo::update
