// Plain proxy links: HTTP ("http", "https") and SOCKS ("socks", "socks5").
#include "service/link/link.h"
#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseProxy(const URI& uri, std::string_view link) {
  auto hp = hostPort(uri);
  if (!hp) return base::Fail(hp.error());
  if (!uri.path.empty() && uri.path != "/") {
    return base::Fail(base::Error::New("proxy link has an unexpected path"));
  }
  bool http = uri.scheme == "http" || uri.scheme == "https";

  server::Server s = uriRecord(http ? server::Protocol::kHTTP : server::Protocol::kSOCKS, uri,
                               std::move(hp->host), hp->port, link);
  if (uri.userinfo) {
    s.username = uri.userinfo->username;
    s.password = uri.userinfo->password;
    // Some links carry "user:password" as one base64 user name.
    if (!uri.userinfo->password_given) {
      auto decoded = DecodeBase64(s.username);
      if (size_t colon = decoded ? decoded->find(':') : std::string::npos;
          colon != std::string::npos) {
        s.password = decoded->substr(colon + 1);
        s.username = decoded->substr(0, colon);
      }
    }
  }
  if (uri.scheme == "https") {
    s.tls.enabled = true;
    s.tls.server_name = s.address;
  }
  return s;
}

}  // namespace quilo::link
