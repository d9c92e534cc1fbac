#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseVLESS(const URI& uri, std::string_view link) {
  auto hp = hostPort(uri);
  if (!hp) return base::Fail(hp.error());
  if (!uri.userinfo || uri.userinfo->username.empty()) {
    return base::Fail(base::Error::New("vless link has no uuid"));
  }
  QueryValues values = rawQueryValues(uri.raw_query);
  auto transport = parseTransport(values);
  if (!transport) return base::Fail(transport.error());
  auto tls = parseTLS(values, hp->host);
  if (!tls) return base::Fail(tls.error());
  bool xhttp = transport->type == "xhttp";
  if (xhttp && !tls->enabled) {
    return base::Fail(base::Error::New("xhttp transport requires TLS or Reality"));
  }

  server::Server s = uriRecord(server::Protocol::kVLESS, uri, std::move(hp->host), hp->port, link);
  s.uuid = uri.userinfo->username;
  if (tls->enabled && !xhttp) s.flow = std::string(values.Get("flow"));
  s.transport = std::move(*transport);
  s.tls = std::move(*tls);
  return s;
}

}  // namespace quilo::link
