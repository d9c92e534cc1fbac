/*
 * Checks a server profile and turns it into the text that configures a WireGuard device. Validate
 * has to pass first, because MakeDeviceConfig dereferences the WireGuard options without looking
 * whether they exist. The DeviceConfig it builds holds the keys in hex, and RenderUapi writes that
 * as key=value lines whose order carries meaning. The check and the conversion decode keys through
 * the same helper, so they agree on what a key is.
 */
#include "service/amneziawg/profile.h"

#include <array>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "service/amneziawg/errors.h"

namespace quilo::amneziawg {
namespace {

constexpr size_t kKeySize = 32;

// The key's bytes when text is padded standard base64 of exactly 32 bytes.
std::optional<base::Secret> decodeKey(const std::string& text) {
  base::Result<std::string> bytes = base::Base64Decode(text);
  if (!bytes) return std::nullopt;
  base::Secret key(std::move(*bytes));
  if (key.size() != kKeySize) return std::nullopt;
  return key;
}

bool obfuscationValid(const server::AmneziaWGOptions& a) {
  if (a.jc < 4 || a.jc > 12) return false;
  if (a.jmin < 1 || a.jmax < a.jmin || a.jmax > 1279) return false;
  // A WireGuard initiation is 148 bytes and a response 92, so the upper limits of s1 and s2 both
  // come to 1280 bytes: 1132 + 148 and 1188 + 92. With s1 = 10, an s2 of 66 is refused because
  // both messages would be 158 bytes long.
  if (a.s1 < 1 || a.s1 > 1132) return false;
  // The same length would make an initiation and a response look alike on the wire.
  if (a.s2 < 1 || a.s2 > 1188 || a.s2 == static_cast<uint16_t>(a.s1 + 56)) return false;
  const std::array<uint32_t, 4> headers = {a.h1, a.h2, a.h3, a.h4};
  for (size_t i = 0; i < headers.size(); ++i) {
    // The values 1 to 4 are WireGuard's own message types, so a header starts at 5. Comparing each
    // header with the ones before it covers every pair.
    if (headers[i] < 5 || headers[i] > 2147483647u) return false;
    for (size_t j = 0; j < i; ++j) {
      if (headers[i] == headers[j]) return false;
    }
  }
  return true;
}

void line(std::string& out, std::string_view key, std::string_view value) {
  base::AppendWiping(out, key);
  base::AppendWiping(out, "=");
  base::AppendWiping(out, value);
  base::AppendWiping(out, "\n");
}

}  // namespace

base::Error Validate(const server::Server& server) {
  const bool amnezia = server.protocol == server::Protocol::kAmneziaWG;
  if (!amnezia && server.protocol != server::Protocol::kWireGuard) return ErrNotWireGuard;
  // Presence is settled here, before the options are dereferenced below.
  if (!server.wireguard || server.wireguard->local_address.empty() ||
      (amnezia && !server.amneziawg)) {
    return ErrIncomplete;
  }
  const server::WireGuardOptions& wg = *server.wireguard;
  if (!decodeKey(wg.private_key) || !decodeKey(wg.peer_public_key)) return ErrKeyInvalid;
  if (!base::IpPrefix::Parse(wg.local_address.front())) return ErrAddressInvalid;
  if (server.address.empty() || server.port == 0) return ErrAddressInvalid;
  if (amnezia && !obfuscationValid(*server.amneziawg)) return ErrObfuscationInvalid;
  return {};
}

DeviceConfig MakeDeviceConfig(const server::Server& server, std::string endpoint) {
  DeviceConfig config;
  if (std::optional<base::Secret> key = decodeKey(server.wireguard->private_key)) {
    config.private_key_hex = base::Secret(base::HexEncode(key->Reveal()));
  }
  if (std::optional<base::Secret> key = decodeKey(server.wireguard->peer_public_key)) {
    config.peer_public_key_hex = base::HexEncode(key->Reveal());
  }
  config.obfuscation = server.amneziawg;
  config.endpoint = std::move(endpoint);
  return config;
}

base::Secret RenderUapi(const DeviceConfig& config, bool keepalive) {
  std::string out;
  line(out, "private_key", config.private_key_hex.Reveal());
  if (const auto& a = config.obfuscation) {
    line(out, "jc", std::to_string(a->jc));
    line(out, "jmin", std::to_string(a->jmin));
    line(out, "jmax", std::to_string(a->jmax));
    line(out, "s1", std::to_string(a->s1));
    line(out, "s2", std::to_string(a->s2));
    line(out, "h1", std::to_string(a->h1));
    line(out, "h2", std::to_string(a->h2));
    line(out, "h3", std::to_string(a->h3));
    line(out, "h4", std::to_string(a->h4));
  }
  // public_key opens a peer section and the lines after it apply to that peer, so replace_peers
  // has to come before it and the endpoint and allowed addresses after it.
  line(out, "replace_peers", "true");
  line(out, "public_key", config.peer_public_key_hex);
  line(out, "endpoint", config.endpoint);
  if (keepalive) line(out, "persistent_keepalive_interval", "25");
  line(out, "replace_allowed_ips", "true");
  line(out, "allowed_ip", "0.0.0.0/0");
  line(out, "allowed_ip", "::/0");
  line(out, "protocol_version", "1");
  return base::Secret(std::move(out));
}

}  // namespace quilo::amneziawg
