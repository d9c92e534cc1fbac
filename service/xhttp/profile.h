// The XHTTP companion's view of a server profile: the checks a profile must pass before anything
// starts, and the second engine's configuration rendered from it.
//
// Checks return the first failing rule's error (errors.h); rendering fails only when the JSON
// writer refuses a value (text that is not UTF-8).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json/json.h"
#include "service/server/server.h"

namespace quilo::xhttp {

// The inbound through which the first engine reaches the second one.
inline constexpr std::string_view kInboundTag = "xhttp-in";

// VLESS over XHTTP with TLS or Reality.
base::Error ValidateXHTTP(const server::Server& server);
// VLESS over plain TCP with Reality (and TLS on, never insecure).
base::Error ValidateTCPReality(const server::Server& server);
// An absent record is valid; else a 32-byte key in unpadded URL-safe base64 and a short ID of at
// most 16 hexadecimal digits, of even length.
base::Error ValidateReality(const server::Server& server);

// The second engine's configuration for server (its address already resolved) with its SOCKS
// inbound on 127.0.0.1:port. Keys are sorted at every level.
json::Value EngineConfig(const server::Server& server, uint16_t port);
// EngineConfig written compactly. The text holds the profile's uuid: wipe it after use.
base::Result<std::string> RenderEngineConfig(const server::Server& server, uint16_t port);

}  // namespace quilo::xhttp
