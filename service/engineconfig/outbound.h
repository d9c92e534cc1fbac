// Outbound objects of the proxy engine's configuration for one Server: the members of its
// "outbounds" array, with shared TLS and transport sub-objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "service/server/server.h"

namespace quilo::engineconfig {

// One outbound object tagged tag. WireGuard (an endpoint, not an outbound) and the protocols only
// reached through a companion (AmneziaWG, Mieru) fail.
base::Result<json::Value> Outbound(std::string_view tag, const server::Server& s);

// Every object the server needs, in order: a ShadowTLS server gives its inner Shadowsocks-2022
// outbound (tag) carried by the ShadowTLS outbound (tag + "-shadowtls"); any other server gives
// Outbound(tag, s) alone.
base::Result<std::vector<json::Value>> OutboundChain(std::string_view tag, const server::Server& s);

// The "tls" member, or nothing when TLS is off.
std::optional<json::Value> tlsObject(bool enabled, std::string_view server_name, bool insecure,
                                     const std::vector<std::string>& alpn,
                                     std::string_view fingerprint,
                                     const std::optional<server::Reality>& reality);

// The "transport" member, or nothing for plain TCP; a type this builder does not render fails.
base::Result<std::optional<json::Value>> transportObject(std::string_view type,
                                                         std::string_view path,
                                                         std::string_view host,
                                                         std::string_view mode,
                                                         std::string_view service_name);

}  // namespace quilo::engineconfig
