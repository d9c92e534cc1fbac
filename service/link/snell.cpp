// Snell links: user key and pre-shared key in the userinfo, version and obfuscation in the query.
#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseSnell(const URI& uri, std::string_view link) {
  auto hp = hostPort(uri);
  if (!hp) return base::Fail(hp.error());
  if (!uri.userinfo) return base::Fail(base::Error::New("snell link has no credentials"));
  const UserInfo& ui = *uri.userinfo;
  if (ui.username.empty() || !ui.password_given || ui.password.empty()) {
    return base::Fail(base::Error::New("snell link requires userkey and psk"));
  }
  QueryValues values = rawQueryValues(uri.raw_query);

  server::SnellOptions o;
  o.version = 4;
  if (std::string_view version = values.Get("version"); !version.empty()) {
    auto v = parseSigned(version);
    if (!v || (*v != 4 && *v != 6)) {
      return base::Fail(base::Error::New("snell version must be 4 or 6"));
    }
    o.version = *v;
  }
  std::string_view obfs = firstNonEmpty(values, {"obfs", "obfs_mode", "obfs-mode"});
  if (obfs.empty()) obfs = "off";
  if (obfs != "off" && obfs != "http" && obfs != "tls") {
    return base::Fail(base::Error::New("snell obfs mode is invalid"));
  }
  o.obfs_mode = std::string(obfs);
  o.network = std::string(values.Get("network"));
  o.obfs_host = std::string(firstNonEmpty(values, {"obfs-host", "obfs_host"}));

  server::Server s = uriRecord(server::Protocol::kSnell, uri, hp->host, hp->port, link);
  s.username = ui.username;
  s.password = ui.password;
  s.snell = std::move(o);
  return s;
}

}  // namespace quilo::link
