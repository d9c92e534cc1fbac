// ShadowTLS links: the ShadowTLS password in the userinfo, the cover handshake and the inner
// Shadowsocks-2022 profile it carries in the query.
#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseShadowTLS(const URI& uri, std::string_view link) {
  auto hp = hostPort(uri);
  if (!hp) return base::Fail(hp.error());
  if (!uri.userinfo || uri.userinfo->username.empty()) {
    return base::Fail(base::Error::New("shadowtls link has no password"));
  }
  QueryValues values = rawQueryValues(uri.raw_query);

  server::ShadowTLSOptions o;
  o.version = 3;
  if (std::string_view version = values.Get("version"); !version.empty()) {
    auto v = parseSigned(version);
    if (!v || *v < 1 || *v > 3) {
      return base::Fail(base::Error::New("shadowtls version must be 1, 2, or 3"));
    }
    o.version = *v;
  }
  o.handshake_port = 443;
  if (auto text = firstNonEmpty(values, {"handshake_port", "handshake-port"}); !text.empty()) {
    auto port = parsePort(text);
    if (!port) return base::Fail(base::Error::New("shadowtls handshake port is invalid"));
    o.handshake_port = *port;
  }
  if (auto text = firstNonEmpty(values, {"ss_port", "shadowsocks_port"}); !text.empty()) {
    auto port = parsePort(text);
    if (!port) return base::Fail(base::Error::New("shadowtls Shadowsocks port is invalid"));
    o.shadowsocks_port = *port;
  }
  o.handshake_host =
      std::string(firstNonEmpty(values, {"handshake", "handshake_server", "handshake_host"}));
  o.shadowsocks_method = std::string(firstNonEmpty(values, {"ss_method", "shadowsocks_method"}));
  o.shadowsocks_server_psk =
      std::string(firstNonEmpty(values, {"ss_server_psk", "shadowsocks_server_psk"}));
  o.shadowsocks_user_psk =
      std::string(firstNonEmpty(values, {"ss_user_psk", "shadowsocks_user_psk"}));

  server::Server s = uriRecord(server::Protocol::kShadowTLS, uri, hp->host, hp->port, link);
  s.password = uri.userinfo->username;
  s.tls.enabled = true;
  s.tls.server_name = valueOr(firstNonEmpty(values, {"sni", "server_name"}), hp->host);
  s.tls.insecure = isTruthy(firstNonEmpty(values, {"insecure", "allow_insecure"}));
  s.shadowtls = std::move(o);
  return s;
}

}  // namespace quilo::link
