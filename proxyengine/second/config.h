// The second engine's configuration: the JSON document the XHTTP and Reality companion renders,
// read strictly.
//
//   {"inbounds":[{"listen":"127.0.0.1","port":40123,"protocol":"socks",
//                 "settings":{"auth":"noauth","udp":true},"tag":"xhttp-in"}],
//    "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.7","port":443,
//                   "users":[{"encryption":"none","id":"<uuid>"}]}]},
//                  "streamSettings":{"network":"xhttp","security":"tls",
//                   "tlsSettings":{...},"xhttpSettings":{...}},"tag":"xhttp-out"},
//                 {"protocol":"freedom","tag":"direct"}],
//    "routing":{"domainStrategy":"AsIs"}}
//
// Strict means: one JSON object, no duplicate keys at any depth, no key outside these records,
// every value of its field's type, closed sets of texts, and the settings that fit the protocol
// (a "socks" inbound takes socks settings, a "freedom" outbound none but an empty object).
// Every fault is ErrConfig wrapped with the reason. The user id is a secret: it never prints
// and is wiped with the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"

namespace quilo::second {

inline const base::Error ErrConfig = base::Error::New("second engine configuration rejected");
// A configuration format other than "json".
inline const base::Error ErrConfigFormat =
    base::Error::New("second engine configuration format unknown");

// The largest configuration document read.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

enum class InboundProtocol { kSocks };
inline constexpr json::EnumText<InboundProtocol> kInboundProtocolTexts[] = {
    {InboundProtocol::kSocks, "socks"}};
inline std::span<const json::EnumText<InboundProtocol>> JsonEnum(json::Tag<InboundProtocol>) {
  return kInboundProtocolTexts;
}

enum class OutboundProtocol { kVless, kFreedom };
inline constexpr json::EnumText<OutboundProtocol> kOutboundProtocolTexts[] = {
    {OutboundProtocol::kVless, "vless"}, {OutboundProtocol::kFreedom, "freedom"}};
inline std::span<const json::EnumText<OutboundProtocol>> JsonEnum(json::Tag<OutboundProtocol>) {
  return kOutboundProtocolTexts;
}

enum class SocksAuth { kNoAuth };
inline constexpr json::EnumText<SocksAuth> kSocksAuthTexts[] = {{SocksAuth::kNoAuth, "noauth"}};
inline std::span<const json::EnumText<SocksAuth>> JsonEnum(json::Tag<SocksAuth>) {
  return kSocksAuthTexts;
}

enum class VlessEncryption { kNone };
inline constexpr json::EnumText<VlessEncryption> kVlessEncryptionTexts[] = {
    {VlessEncryption::kNone, "none"}};
inline std::span<const json::EnumText<VlessEncryption>> JsonEnum(json::Tag<VlessEncryption>) {
  return kVlessEncryptionTexts;
}

enum class VlessFlow { kVision };
inline constexpr json::EnumText<VlessFlow> kVlessFlowTexts[] = {
    {VlessFlow::kVision, "xtls-rprx-vision"}};
inline std::span<const json::EnumText<VlessFlow>> JsonEnum(json::Tag<VlessFlow>) {
  return kVlessFlowTexts;
}

enum class Network { kTcp, kXhttp };
inline constexpr json::EnumText<Network> kNetworkTexts[] = {{Network::kTcp, "tcp"},
                                                            {Network::kXhttp, "xhttp"}};
inline std::span<const json::EnumText<Network>> JsonEnum(json::Tag<Network>) {
  return kNetworkTexts;
}

enum class Security { kTls, kReality };
inline constexpr json::EnumText<Security> kSecurityTexts[] = {{Security::kTls, "tls"},
                                                              {Security::kReality, "reality"}};
inline std::span<const json::EnumText<Security>> JsonEnum(json::Tag<Security>) {
  return kSecurityTexts;
}

enum class XhttpMode { kAuto, kPacketUp, kStreamUp, kStreamOne };
inline constexpr json::EnumText<XhttpMode> kXhttpModeTexts[] = {
    {XhttpMode::kAuto, "auto"},
    {XhttpMode::kPacketUp, "packet-up"},
    {XhttpMode::kStreamUp, "stream-up"},
    {XhttpMode::kStreamOne, "stream-one"}};
inline std::span<const json::EnumText<XhttpMode>> JsonEnum(json::Tag<XhttpMode>) {
  return kXhttpModeTexts;
}

enum class DomainStrategy { kAsIs };
inline constexpr json::EnumText<DomainStrategy> kDomainStrategyTexts[] = {
    {DomainStrategy::kAsIs, "AsIs"}};
inline std::span<const json::EnumText<DomainStrategy>> JsonEnum(json::Tag<DomainStrategy>) {
  return kDomainStrategyTexts;
}

struct SocksSettings {
  SocksAuth auth = SocksAuth::kNoAuth;
  bool udp = false;
};

struct VlessUser {
  base::Secret id;  // the user's UUID
  VlessEncryption encryption = VlessEncryption::kNone;
  std::optional<VlessFlow> flow;
};

struct VlessServer {
  std::string address;  // an IP literal or a host name
  uint16_t port = 0;
  std::vector<VlessUser> users;
};

struct VlessSettings {
  std::vector<VlessServer> vnext;
};

// A "freedom" outbound has no settings of its own.
struct FreedomSettings {};

struct XhttpSettings {
  std::string path;
  XhttpMode mode = XhttpMode::kAuto;
  std::string host;  // "" when not given
};

struct TlsSettings {
  std::string server_name;
  std::string fingerprint;
  std::vector<std::string> alpn;
  bool allow_insecure = false;
};

struct RealitySettings {
  std::string fingerprint;
  std::string server_name;
  std::string public_key;
  std::string short_id;
};

struct StreamSettings {
  Network network = Network::kTcp;
  std::optional<XhttpSettings> xhttp_settings;  // exactly with network "xhttp"
  Security security = Security::kTls;
  std::optional<TlsSettings> tls_settings;          // exactly with security "tls"
  std::optional<RealitySettings> reality_settings;  // exactly with security "reality"
};

struct InboundConfig {
  std::string tag;     // not empty
  std::string listen;  // an IP literal
  uint16_t port = 0;   // not 0
  InboundProtocol protocol = InboundProtocol::kSocks;
  std::variant<SocksSettings> settings;
};

struct OutboundConfig {
  std::string tag;  // not empty
  OutboundProtocol protocol = OutboundProtocol::kFreedom;
  std::variant<FreedomSettings, VlessSettings> settings;
  std::optional<StreamSettings> stream_settings;  // "vless" only
};

struct RoutingConfig {
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
};

struct Config {
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  std::optional<RoutingConfig> routing;
};

// Reads a configuration in format (only "json"; else ErrConfigFormat) from bytes (at most
// kMaxConfigBytes). Fails with ErrConfig naming the first fault; never returns part of one.
base::Result<Config> LoadConfig(std::string_view format, std::string_view bytes);

}  // namespace quilo::second
