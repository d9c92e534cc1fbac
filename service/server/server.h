// The proxy server profile record used everywhere in the tunnel engine: the share-link parsers fill
// it, the configuration builder renders it, plan documents and companion tunnels carry it.
//
// The record is a plain value. Option blocks are optional members: a present block, even one whose
// fields are all empty, is written to JSON as an object; an absent one is left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::server {

// The proxy protocol of a record. kUnknown is any text outside the table (kept beside the record's
// protocol, so that a record read with it is written back as it was).
enum class Protocol {
  kUnknown,
  kVLESS,
  kVMess,
  kTrojan,
  kShadowsocks,
  kHysteria2,
  kTUIC,
  kWireGuard,
  kAmneziaWG,
  kNaive,
  kShadowTLS,
  kAnyTLS,
  kMieru,
  kSnell,
  kSOCKS,
  kHTTP,
};
inline constexpr json::EnumText<Protocol> kProtocolTexts[] = {
    {Protocol::kVLESS, "vless"},
    {Protocol::kVMess, "vmess"},
    {Protocol::kTrojan, "trojan"},
    {Protocol::kShadowsocks, "shadowsocks"},
    {Protocol::kHysteria2, "hysteria2"},
    {Protocol::kTUIC, "tuic"},
    {Protocol::kWireGuard, "wireguard"},
    {Protocol::kAmneziaWG, "amneziawg"},
    {Protocol::kNaive, "naive"},
    {Protocol::kShadowTLS, "shadowtls"},
    {Protocol::kAnyTLS, "anytls"},
    {Protocol::kMieru, "mieru"},
    {Protocol::kSnell, "snell"},
    {Protocol::kSOCKS, "socks"},
    {Protocol::kHTTP, "http"},
};
inline std::span<const json::EnumText<Protocol>> JsonEnum(json::Tag<Protocol>) {
  return kProtocolTexts;
}

// The protocol a text names; kUnknown for any other text (the empty one included).
Protocol ProtocolOf(std::string_view text);

// Whether the product offers servers of this protocol: every protocol but plain WireGuard, which is
// parsed but not offered.
bool ProductSupported(Protocol protocol);

struct Transport {
  std::string type;  // "" (plain TCP), "ws", "grpc", "httpupgrade", "http", "xhttp"
  std::string path;
  std::string host;
  std::string mode;          // XHTTP only
  std::string service_name;  // gRPC only
  friend bool operator==(const Transport&, const Transport&) = default;
};

struct Reality {
  std::string public_key;  // unpadded URL-safe base64 of an X25519 key, as given in the link
  std::string short_id;    // hex, at most 8 bytes
  friend bool operator==(const Reality&, const Reality&) = default;
};

struct TLS {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string fingerprint;
  std::optional<Reality> reality;
  friend bool operator==(const TLS&, const TLS&) = default;
};

struct Hysteria2Options {
  std::string obfs_type;
  std::string obfs_password;
  friend bool operator==(const Hysteria2Options&, const Hysteria2Options&) = default;
};

struct TUICOptions {
  std::string congestion_control;
  std::string udp_relay_mode;
  friend bool operator==(const TUICOptions&, const TUICOptions&) = default;
};

struct WireGuardOptions {
  std::string private_key;
  std::string peer_public_key;
  std::string pre_shared_key;
  std::vector<std::string> local_address;  // CIDR texts
  std::vector<int64_t> reserved;           // 0..255, exactly three when present
  int64_t mtu = 0;
  friend bool operator==(const WireGuardOptions&, const WireGuardOptions&) = default;
};

struct AmneziaWGOptions {
  uint16_t jc = 0;
  uint16_t jmin = 0;
  uint16_t jmax = 0;
  uint16_t s1 = 0;
  uint16_t s2 = 0;
  uint32_t h1 = 0;
  uint32_t h2 = 0;
  uint32_t h3 = 0;
  uint32_t h4 = 0;
  friend bool operator==(const AmneziaWGOptions&, const AmneziaWGOptions&) = default;
};

struct NaiveOptions {
  bool quic = false;
  int64_t insecure_concurrency = 0;
  std::map<std::string, std::string> extra_headers;  // ordered by name: written sorted
  friend bool operator==(const NaiveOptions&, const NaiveOptions&) = default;
};

struct ShadowTLSOptions {
  int64_t version = 0;  // 1..3
  std::string handshake_host;
  uint16_t handshake_port = 0;
  std::string shadowsocks_method;
  std::string shadowsocks_server_psk;
  std::string shadowsocks_user_psk;
  uint16_t shadowsocks_port = 0;
  friend bool operator==(const ShadowTLSOptions&, const ShadowTLSOptions&) = default;
};

struct MieruOptions {
  std::string profile;
  std::string transport;  // "TCP" or "UDP"
  int64_t mtu = 0;
  std::string multiplexing;
  std::string handshake_mode;
  friend bool operator==(const MieruOptions&, const MieruOptions&) = default;
};

struct SnellOptions {
  int64_t version = 0;  // 4 or 6
  std::string network;
  std::string obfs_mode;
  std::string obfs_host;
  friend bool operator==(const SnellOptions&, const SnellOptions&) = default;
};

struct Server {
  std::string name;
  Protocol protocol = Protocol::kUnknown;
  std::string unknown_protocol;  // for kUnknown: the protocol's text as read ("" when none)
  std::string address;  // host name or IP literal, IPv6 without brackets
  uint16_t port = 0;
  std::string country;  // two letters A-Z, or empty
  std::string uuid;
  std::string password;
  std::string username;
  std::string method;    // Shadowsocks cipher
  std::string security;  // VMess cipher
  int64_t alter_id = 0;
  std::string flow;  // VLESS flow
  Transport transport;
  TLS tls;
  std::optional<Hysteria2Options> hysteria2;
  std::optional<TUICOptions> tuic;
  std::optional<WireGuardOptions> wireguard;
  std::optional<AmneziaWGOptions> amneziawg;
  std::optional<NaiveOptions> naive;
  std::optional<ShadowTLSOptions> shadowtls;
  std::optional<MieruOptions> mieru;
  std::optional<SnellOptions> snell;
  std::string link;  // the share link the record was parsed from

  // The protocol's text: the table's for a known protocol, else unknown_protocol.
  std::string_view ProtocolText() const;
  // Sets the protocol a text names, keeping the text itself when it names none.
  void SetProtocol(std::string_view text);

  // Stable identity: protocol|address|port|transport|security|digest, where the digest is the
  // first 8 hex digits of the SHA-256 of the identity stream. Names and credentials do not enter.
  std::string Key() const;
  // Display label such as "VLESS Reality" or "Hysteria2".
  std::string Variant() const;

  // The deterministic JSON form (record order, sorted maps, compact) with "key" and "variant" last.
  // It holds every credential in the clear: it is for hashing and tests, never for printing.
  base::Result<std::string> MarshalJSON() const;
  // Reads one JSON object leniently: unknown keys are ignored, "key" and "variant" are discarded.
  // On error the record is left unchanged.
  base::Error UnmarshalJSON(std::string_view json);

  // The printed form never shows a field: the record holds passwords, keys and the whole link.
  std::string String() const { return "Server([redacted])"; }
  friend std::ostream& operator<<(std::ostream& os, const Server& s) { return os << s.String(); }

  friend bool operator==(const Server&, const Server&) = default;
};

// The first text field of server that is not valid UTF-8, named by its path in the JSON form
// ("name", "shadowtls.shadowsocks_method", "naive.extra_headers"), or "" when every one is valid.
// Every field of the JSON form is checked, so a record that passes can be written as JSON.
std::string InvalidUTF8Field(const Server& server);

// The identity stream behind Key's digest, as bytes (exposed so the digest can be checked
// independently). Key hashes exactly these bytes.
std::string IdentityStream(const Server& server);

}  // namespace quilo::server
