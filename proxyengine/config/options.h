// The proxy engine's configuration as typed options: what ParseConfig reads from the JSON
// document, what Validate judges and what an Instance is built from.
//
// Values are kept as written (no defaults filled in), so a caller can change one field (the TUN
// interface name, the log switch) and build an instance from the result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/netaddr.h"

namespace quilo::config {

// What a route rule does with what it matches. A rule without an action routes.
enum class RuleAction { kRoute, kSniff, kHijackDns };
inline constexpr json::EnumText<RuleAction> kRuleActionTexts[] = {
    {RuleAction::kRoute, "route"},
    {RuleAction::kSniff, "sniff"},
    {RuleAction::kHijackDns, "hijack-dns"},
};
inline std::span<const json::EnumText<RuleAction>> JsonEnum(json::Tag<RuleAction>) {
  return kRuleActionTexts;
}
// The action a rule's text names ("" is kRoute), or nullopt for one this engine does not have.
inline std::optional<RuleAction> RuleActionOf(std::string_view text) {
  return text.empty() ? RuleAction::kRoute : json::EnumValue<RuleAction>(text);
}

// The kinds of DNS server: the process's resolver, or DNS over HTTPS.
enum class DNSServerType { kLocal, kHTTPS };
inline constexpr json::EnumText<DNSServerType> kDNSServerTypeTexts[] = {
    {DNSServerType::kLocal, "local"},
    {DNSServerType::kHTTPS, "https"},
};
inline std::span<const json::EnumText<DNSServerType>> JsonEnum(json::Tag<DNSServerType>) {
  return kDNSServerTypeTexts;
}

// The network stacks a TUN inbound can run on; "" in a configuration means kSystem.
enum class TunStack { kSystem };
inline constexpr json::EnumText<TunStack> kTunStackTexts[] = {{TunStack::kSystem, "system"}};
inline std::span<const json::EnumText<TunStack>> JsonEnum(json::Tag<TunStack>) {
  return kTunStackTexts;
}
// The stack a TUN inbound's text names ("" is kSystem), or nullopt for one this engine lacks.
inline std::optional<TunStack> TunStackOf(std::string_view text) {
  return text.empty() ? TunStack::kSystem : json::EnumValue<TunStack>(text);
}

struct LogOptions {
  bool disabled = false;
  std::string level;  // trace, debug, info, warn, error, fatal, panic; "" means info
};

// One DNS server. "local" resolves through the process's resolver; "https" is DNS over HTTPS to
// server:server_port at path, reached through the outbound named by detour.
struct DNSServerOptions {
  std::string type;  // a registered type, one of the DNSServerType texts
  std::string tag;
  std::string server;
  uint16_t server_port = 0;  // 0 means 443
  std::string path;          // "" means "/dns-query"
  std::string detour;        // "" means the route's final outbound
};

struct DNSOptions {
  std::vector<DNSServerOptions> servers;
  std::string final;     // tag of the server for queries no rule claims; "" means the first
  std::string strategy;  // "", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
};

// An interface address with its prefix length ("172.19.0.1/30"): unlike IpPrefix the host part
// is kept.
struct InterfaceAddress {
  base::IpAddress address;
  int bits = 0;
  std::string String() const { return address.String() + "/" + std::to_string(bits); }
  base::IpPrefix Prefix() const { return *base::IpPrefix::Make(address, bits); }
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct TunInboundOptions {
  std::string interface_name;  // "" until the owner names it
  std::vector<InterfaceAddress> address;
  int64_t mtu = 0;  // 0 means 9000
  bool auto_route = false;
  std::string stack;  // "" or a TunStack text (TunStackOf)
  std::vector<base::IpPrefix> route_exclude_address;
};

struct Inbound {
  std::string type;
  std::string tag;
  std::variant<TunInboundOptions> options;

  // The TUN options of a "tun" inbound, else nullptr.
  TunInboundOptions* Tun() { return std::get_if<TunInboundOptions>(&options); }
  const TunInboundOptions* Tun() const { return std::get_if<TunInboundOptions>(&options); }
};

struct UTLSOptions {
  bool enabled = false;
  std::string fingerprint;
};

struct RealityOptions {
  bool enabled = false;
  std::string public_key;  // unpadded URL-safe base64 of 32 bytes
  std::string short_id;    // hex, at most 8 bytes
};

struct TLSOptions {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::optional<UTLSOptions> utls;
  std::optional<RealityOptions> reality;
};

// V2Ray-style transports: "ws", "httpupgrade", "grpc", "http".
struct TransportOptions {
  std::string type;
  std::string path;
  std::map<std::string, std::string> headers;  // ws
  std::vector<std::string> host;               // httpupgrade: one entry; http: a list
  std::string service_name;                    // grpc
};

// Fields every outbound that dials a server has.
struct ServerOptions {
  std::string server;
  uint16_t server_port = 0;
  std::string detour;  // tag of the outbound this one dials through; "" dials directly
};

struct DirectOutboundOptions {};

struct SocksOutboundOptions : ServerOptions {
  std::string version;  // "5" ("" means 5)
  std::string username;
  std::string password;
};

struct HTTPOutboundOptions : ServerOptions {
  std::string username;
  std::string password;
  std::optional<TLSOptions> tls;
};

struct ShadowsocksOutboundOptions : ServerOptions {
  std::string method;
  std::string password;
  std::string network;  // "", "tcp" or "udp": "" carries both
};

struct VLESSOutboundOptions : ServerOptions {
  std::string uuid;
  std::string flow;
  std::optional<TLSOptions> tls;
  std::optional<TransportOptions> transport;
};

struct VMessOutboundOptions : ServerOptions {
  std::string uuid;
  int64_t alter_id = 0;
  std::string security;
  std::optional<TLSOptions> tls;
  std::optional<TransportOptions> transport;
};

struct TrojanOutboundOptions : ServerOptions {
  std::string password;
  std::optional<TLSOptions> tls;
  std::optional<TransportOptions> transport;
};

struct Hysteria2ObfsOptions {
  std::string type;
  std::string password;
};

struct Hysteria2OutboundOptions : ServerOptions {
  std::string password;
  std::optional<Hysteria2ObfsOptions> obfs;
  std::optional<TLSOptions> tls;
};

struct TUICOutboundOptions : ServerOptions {
  std::string uuid;
  std::string password;
  std::string congestion_control;
  std::string udp_relay_mode;
  std::optional<TLSOptions> tls;
};

struct NaiveOutboundOptions : ServerOptions {
  std::string username;
  std::string password;
  int64_t insecure_concurrency = 0;
  bool quic = false;
  std::map<std::string, std::string> extra_headers;
  std::optional<TLSOptions> tls;
};

struct SnellOutboundOptions : ServerOptions {
  int64_t version = 0;
  std::string psk;
  std::string userkey;
  std::string network;
  std::string obfs_mode;
  std::string obfs_host;
  std::optional<TLSOptions> tls;
};

struct ShadowTLSOutboundOptions : ServerOptions {
  int64_t version = 0;
  std::string password;
  std::optional<TLSOptions> tls;
};

struct AnyTLSOutboundOptions : ServerOptions {
  std::string password;
  std::optional<TLSOptions> tls;
};

using OutboundOptions =
    std::variant<DirectOutboundOptions, SocksOutboundOptions, HTTPOutboundOptions,
                 ShadowsocksOutboundOptions, VLESSOutboundOptions, VMessOutboundOptions,
                 TrojanOutboundOptions, Hysteria2OutboundOptions, TUICOutboundOptions,
                 NaiveOutboundOptions, SnellOutboundOptions, ShadowTLSOutboundOptions,
                 AnyTLSOutboundOptions>;

struct Outbound {
  std::string type;
  std::string tag;
  OutboundOptions options;

  // The server fields of an outbound that dials one, else nullptr (direct).
  const ServerOptions* Server() const;
  // The TLS block of an outbound that has one and sets it, else nullptr.
  const TLSOptions* TLS() const;
};

// One route rule. Conditions present in a rule must all match; a rule without conditions matches
// everything. The action "route" (or none) sends the connection to outbound.
struct RouteRule {
  std::string action;  // "" or a RuleAction text (RuleActionOf)
  std::string outbound;
  std::vector<std::string> protocol;  // sniffed protocols, e.g. "dns"
  bool ip_is_private = false;
  std::vector<base::IpPrefix> ip_cidr;
  std::vector<std::string> domain;  // exact domain names
};

struct RouteOptions {
  std::vector<RouteRule> rules;
  std::string final;  // "" means the first outbound
  bool auto_detect_interface = false;
  std::string default_domain_resolver;  // tag of the DNS server for the engine's own lookups
};

struct ClashAPIOptions {
  // An empty address means no control listener at all.
  std::string external_controller;
};

struct ExperimentalOptions {
  std::optional<ClashAPIOptions> clash_api;
};

struct Options {
  LogOptions log;
  DNSOptions dns;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  RouteOptions route;
  ExperimentalOptions experimental;
};

}  // namespace quilo::config
