// The device bootstrap: entitlement, data quota, the server profiles the device may use and the
// feature switches, as the account API sends them. Decoded leniently, then checked whole by
// Validate: a bootstrap that fails any rule is refused, never partly used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace quilo::account {

inline constexpr size_t kMaxBootstrapProfiles = 500;
inline constexpr size_t kMaxProfileID = 255;
inline constexpr size_t kMaxProfilePayload = 512 * 1024;

// A profile kind (the account's name for a protocol and transport) and its protocol.
struct ProfileKind {
  std::string_view kind;
  std::string_view protocol;
};

// The 17 kinds the desktop runtime knows, in the order the account lists them.
inline constexpr ProfileKind kProfileKinds[] = {
    {"vless-tcp-reality", "vless"},    {"vless-tcp-tls", "vless"},
    {"vless-xhttp-reality", "vless"},  {"vless-xhttp-tls", "vless"},
    {"vless-grpc-tls", "vless"},       {"vless-websocket-tls", "vless"},
    {"hysteria2-udp", "hysteria2"},    {"amneziawg-udp", "amneziawg"},
    {"trojan-tls", "trojan"},          {"shadowsocks-2022", "shadowsocks"},
    {"vmess-websocket-tls", "vmess"},  {"tuic-udp", "tuic"},
    {"naive-tcp", "naive"},            {"shadowtls-tcp", "shadowtls"},
    {"anytls-tcp", "anytls"},          {"mieru-tcp", "mieru"},
    {"snell-tcp", "snell"},
};

// The kinds this build's service can start, in the order of kProfileKinds: what it declares as
// supported, so that recommendations never name a server it cannot run. A kind joins the list
// when its outbound or companion is built: VLESS over TCP with TLS or Reality, Trojan and
// Shadowsocks 2022 run in the proxy engine (VLESS over TCP with Reality also behind the XHTTP and
// Reality companion where the plan puts it there), VLESS over XHTTP (with TLS or Reality),
// AmneziaWG and Mieru (over TCP) behind their companions; VLESS over gRPC, VLESS and VMess over
// WebSocket with TLS, Naive (over HTTP/2), ShadowTLS (carrying its Shadowsocks 2022 profile),
// AnyTLS and Snell run in the proxy engine too, and so do Hysteria2 and TUIC (over QUIC).
inline constexpr std::string_view kStartableProfileKinds[] = {
    "vless-tcp-reality",
    "vless-tcp-tls",
    "vless-xhttp-reality",
    "vless-xhttp-tls",
    "vless-grpc-tls",
    "vless-websocket-tls",
    "hysteria2-udp",
    "amneziawg-udp",
    "trojan-tls",
    "shadowsocks-2022",
    "vmess-websocket-tls",
    "tuic-udp",
    "naive-tcp",
    "shadowtls-tcp",
    "anytls-tcp",
    "mieru-tcp",
    "snell-tcp",
};

// The protocol of a known kind; empty for any other text.
std::string_view ProfileKindProtocol(std::string_view kind);
// The 17 known kind names, in declaration order.
std::vector<std::string> KnownProfileKinds();
// The kinds the service declares supported (kStartableProfileKinds).
std::vector<std::string> SupportedProfileKinds();

struct Entitlement {
  std::string kind;  // "free" or "premium"
  bool unlimited = false;
  bool ad_free = false;
  std::optional<base::Time> expires_at;
};
const json::Table<Entitlement>& JsonFields(json::Tag<Entitlement>);

struct Quota {
  int64_t limit_bytes = 0;
  int64_t used_bytes = 0;
  base::Time rolls_at;
  std::optional<base::Time> exhausted_at;
  std::optional<base::Time> disconnect_at;
};
const json::Table<Quota>& JsonFields(json::Tag<Quota>);

// A positive limit, a used amount that is not negative and a roll-over time.
bool validQuota(const Quota& q);

struct Profile {
  std::string country_code;  // empty, or two letters A-Z
  std::string id;
  std::string node_id;
  std::string kind;
  std::string protocol;
  std::string label;
  base::Secret payload;  // the share link; holds the server's credentials
};
const json::Table<Profile>& JsonFields(json::Tag<Profile>);

struct Features {
  bool automatic_connection = false;
};
const json::Table<Features>& JsonFields(json::Tag<Features>);

struct Bootstrap {
  int schema_version = 0;
  int64_t config_revision = 0;
  base::Time generated_at;
  base::Time expires_at;
  int64_t cache_max_age_seconds = 0;
  Entitlement entitlement;
  std::optional<Quota> quota;
  std::vector<Profile> profiles;
  Features features;

  // Every rule of the record, in order; the first failure gives ErrInvalidResponse.
  base::Error Validate(const base::Time& now) const;
  // Validate, then the distinct non-empty country codes of the profiles in ascending byte order.
  base::Result<std::vector<std::string>> Countries(const base::Time& now) const;
};
const json::Table<Bootstrap>& JsonFields(json::Tag<Bootstrap>);

}  // namespace quilo::account
