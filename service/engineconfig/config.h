// The proxy engine's configuration for one Server: DNS, one TUN inbound, routing and the outbounds
// that speak the server's protocol, or, in companion mode, a loopback SOCKS outbound pointing at a
// companion tunnel that speaks it instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "service/server/server.h"

namespace quilo::engineconfig {

struct Options {
  std::string log_level;
  int64_t mtu = 0;
  std::string stack;       // the TUN stack implementation
  std::string dns_server;  // address of the DNS-over-HTTPS server
};

// {"warn", 9000, "system", "1.1.1.1"}
Options DefaultOptions();

// The port the companion SOCKS outbound carries until RewriteCompanionProxyWithRoutes sets the
// real one.
inline constexpr uint16_t kCompanionPlaceholderPort = 1;

// WireGuard, AmneziaWG, Mieru, and VLESS over XHTTP run through a companion.
bool IsCompanion(const server::Server& s);

// Companion mode exactly when IsCompanion holds.
base::Result<std::string> BuildConfig(const Options& options, const server::Server& s);

// Companion mode for IsCompanion servers and for VLESS over plain TCP with Reality (TLS on, not
// insecure); any other server fails with "unsupported companion server".
base::Result<std::string> BuildCompanionConfig(const Options& options, const server::Server& s);

base::Result<std::string> buildConfig(const Options& options, bool companion,
                                      const server::Server& s);
// The same before it is written as text, for callers that work on the document further (the
// plan builder normalises it) and would otherwise parse the text straight back.
base::Result<json::Value> buildConfigValue(const Options& options, bool companion,
                                           const server::Server& s);

// Fills in the companion's loopback port ("127.0.0.1:<1..65535>") and its route exclusions (full
// length host prefixes): they go to the TUN inbound's "route_exclude_address" and as direct
// "ip_cidr" rules.
base::Result<std::string> RewriteCompanionProxyWithRoutes(
    std::string_view configuration, std::string_view proxy_address,
    const std::vector<std::string>& exclusions);

// Proves a configuration acceptable: parses it with the engine's parser, builds an instance
// without starting it and closes it again. The engine's own error is passed through.
base::Error CheckConfig(std::string_view configuration);

}  // namespace quilo::engineconfig
