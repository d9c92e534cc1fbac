/*
 * Derives a server record's identity and display label, and maps protocols to and from their
 * texts. Key and Variant compute their result from the current fields at each call and store
 * nothing, so an edited record may get a new key. Key joins readable segments with a digest of the
 * stream that WriteIdentity produces, and IdentityStream collects that same stream as a string.
 * The text of an unknown protocol is kept by SetProtocol and flows through ProtocolText into both
 * key and label.
 */
#include "service/server/server.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "service/server/identity.h"

namespace quilo::server {
namespace {

// The display names of the protocols.
constexpr std::array<std::pair<Protocol, std::string_view>, 15> kProtocolNames = {{
    {Protocol::kVLESS, "VLESS"},
    {Protocol::kVMess, "VMess"},
    {Protocol::kTrojan, "Trojan"},
    {Protocol::kShadowsocks, "Shadowsocks"},
    {Protocol::kHysteria2, "Hysteria2"},
    {Protocol::kTUIC, "TUIC"},
    {Protocol::kWireGuard, "WireGuard"},
    {Protocol::kAmneziaWG, "AmneziaWG"},
    {Protocol::kNaive, "NaiveProxy"},
    {Protocol::kShadowTLS, "ShadowTLS"},
    {Protocol::kAnyTLS, "AnyTLS"},
    {Protocol::kMieru, "Mieru"},
    {Protocol::kSnell, "Snell"},
    {Protocol::kSOCKS, "SOCKS"},
    {Protocol::kHTTP, "HTTP"},
}};

// Protocols whose variant is the display name alone.
constexpr std::array<Protocol, 11> kPlainVariantProtocols = {
    Protocol::kHysteria2,   Protocol::kTUIC,  Protocol::kWireGuard, Protocol::kAmneziaWG,
    Protocol::kShadowsocks, Protocol::kNaive, Protocol::kShadowTLS, Protocol::kAnyTLS,
    Protocol::kMieru,       Protocol::kSnell, Protocol::kSOCKS,
};

// "xhttp" has no entry because Variant handles it before looking here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTransportNames = {{
    {"ws", "WebSocket"},
    {"grpc", "gRPC"},
    {"httpupgrade", "HTTPUpgrade"},
    {"http", "HTTP/2"},
}};

// K is deduced from both arguments, so a std::string key must be converted to std::string_view by
// the caller. A miss returns an empty view.
template <class K, size_t N>
std::string_view lookup(const std::array<std::pair<K, std::string_view>, N>& table, K key) {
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
  // The writer's destructor has flushed its tail by the time this returns, so Final covers the
  // whole stream.
  internal::WriteIdentity(s, sink);
  return base::HexEncode(hasher.Final().substr(0, 4));
}

}  // namespace

Protocol ProtocolOf(std::string_view text) {
  return json::EnumValue<Protocol>(text).value_or(Protocol::kUnknown);
}

bool ProductSupported(Protocol protocol) { return protocol != Protocol::kWireGuard; }

std::string_view Server::ProtocolText() const {
  return protocol == Protocol::kUnknown ? std::string_view(unknown_protocol)
                                        : json::EnumName(protocol);
}

void Server::SetProtocol(std::string_view text) {
  protocol = ProtocolOf(text);
  // Clearing the text for a known protocol keeps a leftover from making otherwise equal records
  // compare unequal.
  unknown_protocol = protocol == Protocol::kUnknown ? std::string(text) : std::string();
}

std::string IdentityStream(const Server& server) {
  std::string out;
  auto sink = [&out](std::string_view piece) { out.append(piece); };
  internal::WriteIdentity(server, sink);
  return out;
}

std::string Server::Variant() const {
  std::string name(lookup(kProtocolNames, protocol));
  // An unknown protocol is labelled with its own text, so "foo" with plain TLS becomes "foo TLS".
  if (name.empty()) name = ProtocolText();
  for (Protocol plain : kPlainVariantProtocols) {
    if (plain == protocol) return name;
  }
  std::string_view suffix;
  // The first match wins: VLESS over "ws" with Reality is "VLESS Reality", while with TLS alone it
  // is "VLESS WebSocket".
  if (transport.type == "xhttp" && tls.reality) {
    suffix = "XHTTP Reality";
  } else if (transport.type == "xhttp") {
    suffix = "XHTTP TLS";
  } else if (tls.reality) {
    suffix = "Reality";
  } else if (std::string_view t = lookup(kTransportNames, std::string_view(transport.type));
             !t.empty()) {
    suffix = t;
  } else if (tls.enabled) {
    suffix = "TLS";
  }
  if (suffix.empty()) return name;
  return name + " " + std::string(suffix);
}

// A key looks like "vless|example.com|443|ws|tls|" followed by 8 hex digits; an empty transport
// type shows as "-".
std::string Server::Key() const {
  std::string key(ProtocolText());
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
