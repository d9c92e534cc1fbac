#include "service/engineconfig/config.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/netaddr.h"
#include "service/engineconfig/outbound.h"

namespace quilo::engineconfig {
namespace {

using json::Value;

constexpr int64_t kDefaultMTU = 9000;
// Configurations are a few kilobytes; the cap bounds what a rewrite will read.
constexpr size_t kMaxConfiguration = 4 << 20;

base::Error plain(const char* text) { return base::Error::New(text); }

int64_t tunnelMTU(const Options& options, const server::Server& s) {
  int64_t mtu = options.mtu < 1 ? kDefaultMTU : options.mtu;
  // WireGuard-family servers need the tunnel no larger than their own MTU.
  if ((s.protocol == server::Protocol::kWireGuard || s.protocol == server::Protocol::kAmneziaWG) &&
      s.wireguard && s.wireguard->mtu > 0 && s.wireguard->mtu < mtu) {
    mtu = s.wireguard->mtu;
  }
  return mtu;
}

Value dnsObject(const Options& options) {
  Value servers = Value::MakeArray({
      Value::MakeObject({{"type", "local"}, {"tag", "dns-local"}}),
      Value::MakeObject(
          {{"type", "https"},
           {"tag", "dns-remote"},
           {"server", options.dns_server.empty() ? std::string("1.1.1.1") : options.dns_server},
           {"server_port", 443},
           {"path", "/dns-query"},
           {"detour", "proxy"}}),
  });
  return Value::MakeObject(
      {{"servers", std::move(servers)}, {"final", "dns-remote"}, {"strategy", "ipv4_only"}});
}

Value tunInbound(const Options& options, int64_t mtu) {
  return Value::MakeObject({
      {"type", "tun"},
      {"tag", "tun-in"},
      {"address", Value::MakeArray({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
      {"mtu", mtu},
      {"auto_route", true},
      {"stack", options.stack.empty() ? std::string("system") : options.stack},
  });
}

Value directRule(std::string_view key, std::string value) {
  return Value::MakeObject({{std::string(key), std::move(value)}, {"outbound", "direct"}});
}

// Keeps the companion's own connections to the server out of the tunnel.
Value companionEndpointRule(const std::string& address) {
  if (auto ip = base::IpAddress::Parse(address)) {
    base::IpAddress a = ip->Unmap();
    auto prefix = base::IpPrefix::Make(a, a.IsV4() ? 32 : 128);
    if (prefix) return directRule("ip_cidr", prefix->String());
  }
  return directRule("domain", address);
}

bool isPlainTCPReality(const server::Server& s) {
  return s.protocol == server::Protocol::kVLESS && s.transport.type.empty() && s.tls.enabled &&
         !s.tls.insecure && s.tls.reality.has_value();
}

// A full-length prefix, or nothing.
std::optional<std::string> hostPrefix(std::string_view text) {
  auto prefix = base::IpPrefix::Parse(text);
  if (!prefix) return std::nullopt;
  int full = prefix->address.IsV4() ? 32 : 128;
  if (prefix->bits != full) return std::nullopt;
  return prefix->String();
}

void addUnique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

Options DefaultOptions() { return Options{"warn", 9000, "system", "1.1.1.1"}; }

bool IsCompanion(const server::Server& s) {
  return s.protocol == server::Protocol::kWireGuard || s.protocol == server::Protocol::kAmneziaWG ||
         s.protocol == server::Protocol::kMieru ||
         (s.protocol == server::Protocol::kVLESS && s.transport.type == "xhttp");
}

base::Result<std::string> BuildConfig(const Options& options, const server::Server& s) {
  return buildConfig(options, IsCompanion(s), s);
}

base::Result<std::string> BuildCompanionConfig(const Options& options, const server::Server& s) {
  if (!IsCompanion(s) && !isPlainTCPReality(s)) {
    return base::Fail(plain("unsupported companion server"));
  }
  return buildConfig(options, true, s);
}

base::Result<std::string> buildConfig(const Options& options, bool companion,
                                      const server::Server& s) {
  auto config = buildConfigValue(options, companion, s);
  if (!config) return base::Fail(config.error());
  auto text = json::Write(*config);
  if (!text) return base::Fail(plain("rendering the configuration failed"));
  return text;
}

base::Result<json::Value> buildConfigValue(const Options& options, bool companion,
                                           const server::Server& s) {
  Value rules = Value::MakeArray({
      Value::MakeObject({{"action", "sniff"}}),
      Value::MakeObject({{"protocol", "dns"}, {"action", "hijack-dns"}}),
      Value::MakeObject({{"ip_is_private", true}, {"outbound", "direct"}}),
  });
  Value outbounds = Value::MakeArray();
  if (companion) {
    rules.Push(companionEndpointRule(s.address));
    Value socks = Value::MakeObject({{"type", "socks"}, {"tag", "proxy"}, {"server", "127.0.0.1"}});
    socks.Add("server_port", kCompanionPlaceholderPort);
    outbounds.Push(std::move(socks));
  } else {
    auto chain = OutboundChain("proxy", s);
    if (!chain) return base::Fail(chain.error());
    for (Value& o : *chain) outbounds.Push(std::move(o));
  }
  outbounds.Push(Value::MakeObject({{"type", "direct"}, {"tag", "direct"}}));

  Value config = Value::MakeObject({
      {"log", Value::MakeObject({{"level", options.log_level.empty() ? std::string("warn")
                                                                     : options.log_level}})},
      {"dns", dnsObject(options)},
      {"inbounds", Value::MakeArray({tunInbound(options, tunnelMTU(options, s))})},
      {"route", Value::MakeObject({{"rules", std::move(rules)},
                                   {"final", "proxy"},
                                   {"auto_detect_interface", true},
                                   {"default_domain_resolver", "dns-local"}})},
      {"experimental",
       Value::MakeObject({{"clash_api", Value::MakeObject({{"external_controller", ""}})}})},
      {"outbounds", std::move(outbounds)},
  });
  return config;
}

base::Result<std::string> RewriteCompanionProxyWithRoutes(
    std::string_view configuration, std::string_view proxy_address,
    const std::vector<std::string>& exclusions) {
  auto proxy = base::HostPort::Parse(proxy_address);
  if (!proxy || proxy->host != "127.0.0.1") {
    return base::Fail(plain("companion proxy address is invalid"));
  }
  auto parsed = json::Parse(configuration, kMaxConfiguration);
  if (!parsed || !parsed->is_object()) {
    return base::Fail(plain("companion tunnel configuration is malformed"));
  }
  Value& config = *parsed;

  Value* outbounds = config.Find("outbounds");
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->Items().empty()) {
    return base::Fail(plain("companion tunnel configuration has no outbound"));
  }
  Value& first = outbounds->MutableItems().front();
  const Value* type = first.Find("type");
  const Value* server = first.Find("server");
  if (!first.is_object() || type == nullptr || !type->is_string() || type->AsString() != "socks" ||
      server == nullptr || !server->is_string() || server->AsString() != "127.0.0.1") {
    return base::Fail(plain("companion tunnel configuration has no proxy placeholder"));
  }
  first.Set("server_port", proxy->port);

  if (!exclusions.empty()) {
    std::vector<std::string> collected;
    for (const std::string& e : exclusions) {
      auto canonical = hostPrefix(e);
      if (!canonical) return base::Fail(plain("companion route exclusion is invalid"));
      addUnique(collected, std::move(*canonical));
    }
    Value* tun = nullptr;
    if (Value* inbounds = config.Find("inbounds"); inbounds != nullptr && inbounds->is_array()) {
      for (Value& in : inbounds->MutableItems()) {
        const Value* t = in.Find("type");
        if (in.is_object() && t != nullptr && t->is_string() && t->AsString() == "tun") {
          tun = &in;
          break;
        }
      }
    }
    if (tun == nullptr) {
      return base::Fail(plain("companion tunnel configuration has no TUN inbound"));
    }
    if (const Value* existing = tun->Find("route_exclude_address")) {
      if (!existing->is_array()) {
        return base::Fail(plain("companion tunnel route exclusions are malformed"));
      }
      for (const Value& item : existing->Items()) {
        auto prefix = base::IpPrefix::Parse(item.AsString());  // "" for a non-text: refused
        if (!item.is_string() || !prefix) {
          return base::Fail(plain("companion tunnel route exclusions are malformed"));
        }
        addUnique(collected, prefix->String());
      }
    }
    Value list = Value::MakeArray();
    for (const std::string& c : collected) list.Push(Value(c));
    tun->Set("route_exclude_address", std::move(list));

    Value* route = config.Find("route");
    if (route == nullptr || !route->is_object()) {
      return base::Fail(plain("companion tunnel configuration has no route section"));
    }
    Value* rules = route->Find("rules");
    if (rules == nullptr || !rules->is_array()) {
      return base::Fail(plain("companion tunnel configuration has no route rules"));
    }
    for (const std::string& c : collected) rules->Push(directRule("ip_cidr", c));
  }

  auto text = json::Write(config);
  if (!text) return base::Fail(plain("companion tunnel configuration could not be rendered"));
  return text;
}

}  // namespace quilo::engineconfig
