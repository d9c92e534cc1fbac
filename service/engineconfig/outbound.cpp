#include "service/engineconfig/outbound.h"

namespace quilo::engineconfig {
namespace {

using json::Value;

Value stringList(const std::vector<std::string>& items) {
  Value list = Value::MakeArray();
  for (const auto& item : items) list.Push(Value(item));
  return list;
}

// Members shared by VLESS, VMess, Trojan and the TLS-only protocols.
struct Extras {
  bool tls = false;
  bool transport = false;
};

base::Error addTLSAndTransport(Value& out, const server::Server& s, Extras extras) {
  if (extras.tls) {
    const server::TLS& t = s.tls;
    if (auto tls =
            tlsObject(t.enabled, t.server_name, t.insecure, t.alpn, t.fingerprint, t.reality)) {
      out.Add("tls", std::move(*tls));
    }
  }
  if (extras.transport) {
    const server::Transport& t = s.transport;
    auto transport = transportObject(t.type, t.path, t.host, t.mode, t.service_name);
    if (!transport) return transport.error();
    if (*transport) out.Add("transport", std::move(**transport));
  }
  return {};
}

// "username" and "password", both only when at least one is non-empty.
void addCredentials(Value& out, const server::Server& s) {
  if (s.username.empty() && s.password.empty()) return;
  out.Add("username", Value(s.username));
  out.Add("password", Value(s.password));
}

void addHysteria2(Value& out, const server::Server& s) {
  out.Add("password", Value(s.password));
  if (s.hysteria2 && !s.hysteria2->obfs_type.empty()) {
    out.Add("obfs", Value::MakeObject({{"type", s.hysteria2->obfs_type},
                                       {"password", s.hysteria2->obfs_password}}));
  }
}

void addTUIC(Value& out, const server::Server& s) {
  out.Add("uuid", Value(s.uuid));
  out.Add("password", Value(s.password));
  if (!s.tuic) return;
  if (!s.tuic->congestion_control.empty()) {
    out.Add("congestion_control", Value(s.tuic->congestion_control));
  }
  if (!s.tuic->udp_relay_mode.empty()) out.Add("udp_relay_mode", Value(s.tuic->udp_relay_mode));
}

void addNaive(Value& out, const server::Server& s) {
  out.Add("username", Value(s.username));
  out.Add("password", Value(s.password));
  if (!s.naive) return;
  if (s.naive->insecure_concurrency > 0) {
    out.Add("insecure_concurrency", s.naive->insecure_concurrency);
  }
  if (s.naive->quic) out.Add("quic", true);
  if (!s.naive->extra_headers.empty()) {
    Value headers = Value::MakeObject();
    for (const auto& [name, value] : s.naive->extra_headers) headers.Add(name, Value(value));
    out.Add("extra_headers", std::move(headers));
  }
}

void addSnell(Value& out, const server::Server& s) {
  int64_t version = s.snell && s.snell->version >= 1 ? s.snell->version : 4;
  out.Add("version", version);
  out.Add("psk", Value(s.password));
  out.Add("userkey", Value(s.username));
  if (!s.snell) return;
  if (!s.snell->network.empty()) out.Add("network", Value(s.snell->network));
  if (!s.snell->obfs_mode.empty() && s.snell->obfs_mode != "off") {
    out.Add("obfs_mode", Value(s.snell->obfs_mode));
  }
  if (!s.snell->obfs_host.empty()) out.Add("obfs_host", Value(s.snell->obfs_host));
}

}  // namespace

std::optional<json::Value> tlsObject(bool enabled, std::string_view server_name, bool insecure,
                                     const std::vector<std::string>& alpn,
                                     std::string_view fingerprint,
                                     const std::optional<server::Reality>& reality) {
  if (!enabled) return std::nullopt;
  Value tls = Value::MakeObject({{"enabled", true}});
  if (!server_name.empty()) tls.Add("server_name", Value(server_name));
  if (insecure) tls.Add("insecure", true);
  if (!alpn.empty()) tls.Add("alpn", stringList(alpn));
  std::string_view fp = fingerprint;
  if (fp.empty() && reality) fp = "chrome";
  if (!fp.empty()) tls.Add("utls", Value::MakeObject({{"enabled", true}, {"fingerprint", fp}}));
  if (reality) {
    Value r = Value::MakeObject({{"enabled", true}, {"public_key", reality->public_key}});
    if (!reality->short_id.empty()) r.Add("short_id", Value(reality->short_id));
    tls.Add("reality", std::move(r));
  }
  return tls;
}

base::Result<std::optional<json::Value>> transportObject(std::string_view type,
                                                         std::string_view path,
                                                         std::string_view host,
                                                         std::string_view /*mode*/,
                                                         std::string_view service_name) {
  if (type.empty()) return std::optional<Value>();
  Value t = Value::MakeObject({{"type", type}});
  if (type == "ws") {
    if (!path.empty()) t.Add("path", Value(path));
    if (!host.empty()) t.Add("headers", Value::MakeObject({{"Host", host}}));
  } else if (type == "httpupgrade") {
    if (!path.empty()) t.Add("path", Value(path));
    if (!host.empty()) t.Add("host", Value(host));
  } else if (type == "grpc") {
    if (!service_name.empty()) t.Add("service_name", Value(service_name));
  } else if (type == "http") {
    if (!path.empty()) t.Add("path", Value(path));
    if (!host.empty()) t.Add("host", Value::MakeArray({Value(host)}));
  } else {
    return base::Fail(base::Error::New("server names a transport type this builder cannot render"));
  }
  return std::optional<Value>(std::move(t));
}

base::Result<json::Value> Outbound(std::string_view tag, const server::Server& s) {
  const server::Protocol p = s.protocol;
  if (p == server::Protocol::kWireGuard) {
    return base::Fail(base::Error::New("wireguard is an endpoint, not an outbound"));
  }
  Value out = Value::MakeObject({{"type", s.ProtocolText()}, {"tag", tag}, {"server", s.address}});
  out.Add("server_port", s.port);
  Extras extras;
  if (p == server::Protocol::kVLESS) {
    out.Add("uuid", Value(s.uuid));
    if (!s.flow.empty()) out.Add("flow", Value(s.flow));
    extras = {true, true};
  } else if (p == server::Protocol::kVMess) {
    out.Add("uuid", Value(s.uuid));
    out.Add("alter_id", s.alter_id);
    out.Add("security", Value(s.security.empty() ? std::string("auto") : s.security));
    extras = {true, true};
  } else if (p == server::Protocol::kTrojan) {
    out.Add("password", Value(s.password));
    extras = {true, true};
  } else if (p == server::Protocol::kShadowsocks) {
    out.Add("method", Value(s.method));
    out.Add("password", Value(s.password));
  } else if (p == server::Protocol::kHysteria2) {
    addHysteria2(out, s);
    extras.tls = true;
  } else if (p == server::Protocol::kTUIC) {
    addTUIC(out, s);
    extras.tls = true;
  } else if (p == server::Protocol::kNaive) {
    addNaive(out, s);
    extras.tls = true;
  } else if (p == server::Protocol::kSnell) {
    addSnell(out, s);
    extras.tls = true;
  } else if (p == server::Protocol::kShadowTLS) {
    int64_t version = s.shadowtls && s.shadowtls->version >= 1 ? s.shadowtls->version : 3;
    out.Add("version", version);
    out.Add("password", Value(s.password));
    extras.tls = true;
  } else if (p == server::Protocol::kAnyTLS) {
    out.Add("password", Value(s.password));
    extras.tls = true;
  } else if (p == server::Protocol::kHTTP) {
    addCredentials(out, s);
    extras.tls = true;
  } else if (p == server::Protocol::kSOCKS) {
    out.Add("version", Value("5"));
    addCredentials(out, s);
  } else {
    return base::Fail(base::Error::New("server names a protocol this builder cannot render"));
  }
  if (base::Error err = addTLSAndTransport(out, s, extras)) return base::Fail(err);
  return out;
}

base::Result<std::vector<json::Value>> OutboundChain(std::string_view tag,
                                                     const server::Server& s) {
  std::vector<Value> chain;
  if (s.protocol == server::Protocol::kShadowTLS) {
    const auto& o = s.shadowtls;
    if (!o || o->shadowsocks_method.empty() || o->shadowsocks_server_psk.empty() ||
        o->shadowsocks_user_psk.empty() || o->shadowsocks_port == 0) {
      return base::Fail(base::Error::New("shadowtls requires an inner Shadowsocks-2022 profile"));
    }
    std::string carrier = std::string(tag) + "-shadowtls";
    Value inner = Value::MakeObject({{"type", "shadowsocks"}, {"tag", tag}, {"server", s.address}});
    inner.Add("server_port", o->shadowsocks_port);
    inner.Add("method", Value(o->shadowsocks_method));
    inner.Add("password", Value(o->shadowsocks_server_psk + ":" + o->shadowsocks_user_psk));
    inner.Add("network", Value("tcp"));
    inner.Add("detour", Value(carrier));
    auto outer = Outbound(carrier, s);
    if (!outer) return base::Fail(outer.error());
    chain.push_back(std::move(inner));
    chain.push_back(std::move(*outer));
    return chain;
  }
  auto one = Outbound(tag, s);
  if (!one) return base::Fail(one.error());
  chain.push_back(std::move(*one));
  return chain;
}

}  // namespace quilo::engineconfig
