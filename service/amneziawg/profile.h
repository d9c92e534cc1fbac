// The AmneziaWG companion's view of a server profile: the checks a profile must pass before
// anything starts, and the device's UAPI configuration text made from it.
//
// Validate returns the first failing rule's error (errors.h). The UAPI text holds the private
// key: it is a Secret and is wiped when it goes.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "service/server/server.h"

namespace quilo::amneziawg {

// Nothing when server is a WireGuard or AmneziaWG profile the companion can run: keys of 32
// bytes, a first local address with a prefix length, an address and port, and for AmneziaWG
// obfuscation parameters within their ranges.
base::Error Validate(const server::Server& server);

// What the device is configured with.
struct DeviceConfig {
  base::Secret private_key_hex;  // 64 lowercase hexadecimal digits
  std::string peer_public_key_hex;
  // Written only when the profile has them (also for a plain WireGuard profile).
  std::optional<server::AmneziaWGOptions> obfuscation;
  std::string endpoint;  // the resolved "ip:port", IPv6 in brackets
};

// The config of a validated profile with its server resolved to endpoint.
DeviceConfig MakeDeviceConfig(const server::Server& server, std::string endpoint);

// The device's configuration: interface keys, one peer taking every address, and with keepalive
// a persistent keepalive of 25 s directly before the allowed addresses.
base::Secret RenderUapi(const DeviceConfig& config, bool keepalive);

}  // namespace quilo::amneziawg
