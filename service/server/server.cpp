#include "service/server/server.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "service/server/identity.h"

namespace quilo::server {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kProtocolNames = {{
    {kVLESS, "VLESS"},
    {kVMess, "VMess"},
    {kTrojan, "Trojan"},
    {kShadowsocks, "Shadowsocks"},
    {kHysteria2, "Hysteria2"},
    {kTUIC, "TUIC"},
    {kWireGuard, "WireGuard"},
    {kAmneziaWG, "AmneziaWG"},
    {kNaive, "NaiveProxy"},
    {kShadowTLS, "ShadowTLS"},
    {kAnyTLS, "AnyTLS"},
    {kMieru, "Mieru"},
    {kSnell, "Snell"},
    {kSOCKS, "SOCKS"},
    {kHTTP, "HTTP"},
}};

// Protocols whose variant is the display name alone.
constexpr std::array<std::string_view, 11> kPlainVariantProtocols = {
    kHysteria2, kTUIC,   kWireGuard, kAmneziaWG, kShadowsocks, kNaive,
    kShadowTLS, kAnyTLS, kMieru,     kSnell,     kSOCKS,
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTransportNames = {{
    {"ws", "WebSocket"},
    {"grpc", "gRPC"},
    {"httpupgrade", "HTTPUpgrade"},
    {"http", "HTTP/2"},
}};

template <size_t N>
std::string_view lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                        std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

std::string transportSegment(const Server& s) {
  return s.transport.type.empty() ? "-" : s.transport.type;
}

std::string_view securitySegment(const Server& s) {
  if (s.tls.reality) return "reality";
  return s.tls.enabled ? "tls" : "none";
}

// The first 4 bytes of the SHA-256 of the identity stream, as 8 lower-case hex digits.
std::string identityDigest(const Server& s) {
  base::Sha256Hasher hasher;
  auto sink = [&hasher](std::string_view piece) { hasher.Update(piece); };
  internal::WriteIdentity(s, sink);
  return base::HexEncode(hasher.Final().substr(0, 4));
}

}  // namespace

bool ProductSupported(std::string_view protocol) { return protocol != kWireGuard; }

std::string IdentityStream(const Server& server) {
  std::string out;
  auto sink = [&out](std::string_view piece) { out.append(piece); };
  internal::WriteIdentity(server, sink);
  return out;
}

std::string Server::Variant() const {
  std::string name(lookup(kProtocolNames, protocol));
  if (name.empty()) name = protocol;
  for (std::string_view plain : kPlainVariantProtocols) {
    if (plain == protocol) return name;
  }
  std::string_view suffix;
  if (transport.type == "xhttp" && tls.reality) {
    suffix = "XHTTP Reality";
  } else if (transport.type == "xhttp") {
    suffix = "XHTTP TLS";
  } else if (tls.reality) {
    suffix = "Reality";
  } else if (std::string_view t = lookup(kTransportNames, transport.type); !t.empty()) {
    suffix = t;
  } else if (tls.enabled) {
    suffix = "TLS";
  }
  if (suffix.empty()) return name;
  return name + " " + std::string(suffix);
}

std::string Server::Key() const {
  std::string key = protocol;
  key += '|';
  key += base::AsciiLowered(address);
  key += '|';
  key += std::to_string(port);
  key += '|';
  key += transportSegment(*this);
  key += '|';
  key += securitySegment(*this);
  key += '|';
  key += identityDigest(*this);
  return key;
}

}  // namespace quilo::server
