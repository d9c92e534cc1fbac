#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseTrojan(const URI& uri, std::string_view link) {
  auto hp = hostPort(uri);
  if (!hp) return base::Fail(hp.error());
  std::string password;
  if (uri.userinfo) {
    password = uri.userinfo->username;
    if (uri.userinfo->password_given) password += ":" + uri.userinfo->password;
  }
  if (password.empty()) return base::Fail(base::Error::New("trojan link has no password"));
  QueryValues values = rawQueryValues(uri.raw_query);
  auto transport = parseTransport(values);
  if (!transport) return base::Fail(transport.error());
  if (transport->type == "xhttp") return base::Fail(unsupportedTransport());
  auto tls = parseTLS(values, hp->host);
  if (!tls) return base::Fail(tls.error());
  tls->enabled = true;

  server::Server s = uriRecord(server::Protocol::kTrojan, uri, std::move(hp->host), hp->port, link);
  s.password = std::move(password);
  s.transport = std::move(*transport);
  s.tls = std::move(*tls);
  return s;
}

}  // namespace quilo::link
