// AnyTLS links: the password is the whole userinfo; TLS is always on.
#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseAnyTLS(const URI& uri, std::string_view link) {
  if (uri.host.empty()) return base::Fail(base::Error::New("anytls link has no host"));
  auto port = portOr443(uri, "anytls port is not a plain number");
  if (!port) return base::Fail(port.error());
  if (!uri.userinfo || uri.userinfo->username.empty()) {
    return base::Fail(base::Error::New("anytls link has no password"));
  }
  if (uri.userinfo->password_given) {
    return base::Fail(base::Error::New("anytls password must occupy one userinfo field"));
  }
  QueryValues values = formQueryValues(uri.raw_query);

  server::Server s = uriRecord(server::Protocol::kAnyTLS, uri, uri.host, *port, link);
  s.password = uri.userinfo->username;
  s.tls.enabled = true;
  s.tls.server_name = valueOr(values.Get("sni"), uri.host);
  s.tls.insecure = isTruthy(values.Get("insecure"));
  return s;
}

}  // namespace quilo::link
