// Hysteria2 links ("hy2", "hysteria2"): the authentication string in the userinfo, TLS settings
// and the obfuscation in the query.
#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseHysteria2(const URI& uri, std::string_view link) {
  if (uri.host.empty()) return base::Fail(base::Error::New("hysteria2 link has no host"));
  auto port = portOr443(uri, "hysteria2 port is not a plain number");
  if (!port) return base::Fail(port.error());
  std::string auth;
  if (uri.userinfo) {
    auth = uri.userinfo->username;
    if (uri.userinfo->password_given) auth += ":" + uri.userinfo->password;
  }
  if (auth.empty()) return base::Fail(base::Error::New("hysteria2 link has no auth string"));
  // TLS settings take the form reading; the obfuscation password is read raw so that a '+' in it
  // stays a '+'.
  QueryValues form = formQueryValues(uri.raw_query);
  QueryValues raw = rawQueryValues(uri.raw_query);

  server::Server s = uriRecord(server::Protocol::kHysteria2, uri, uri.host, *port, link);
  s.password = std::move(auth);
  s.tls.enabled = true;
  s.tls.server_name = valueOr(form.Get("sni"), uri.host);
  s.tls.insecure = isTruthy(form.Get("insecure"));
  s.tls.alpn = splitList(form.Get("alpn"));
  if (std::string_view obfs = raw.Get("obfs"); !obfs.empty()) {
    s.hysteria2 =
        server::Hysteria2Options{std::string(obfs), std::string(raw.Get("obfs-password"))};
  }
  return s;
}

}  // namespace quilo::link
