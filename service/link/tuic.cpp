// TUIC links, version 5 only: "uuid:password" in the userinfo.
#include "service/link/readers.h"

namespace quilo::link {

base::Result<server::Server> parseTUIC(const URI& uri, std::string_view link) {
  auto hp = hostPort(uri);
  if (!hp) return base::Fail(hp.error());
  if (!uri.userinfo) return base::Fail(base::Error::New("tuic link has no credentials"));
  const UserInfo& ui = *uri.userinfo;
  // The older forms carry a token alone; this client speaks version 5 only.
  if (!ui.password_given || ui.username.empty()) {
    return base::Fail(unsupportedJoined("tuic link is not the v5 uuid:password form"));
  }
  QueryValues values = formQueryValues(uri.raw_query);

  server::Server s = uriRecord(server::Protocol::kTUIC, uri, hp->host, hp->port, link);
  s.uuid = ui.username;
  s.password = ui.password;
  s.tuic = server::TUICOptions{
      valueOr(firstNonEmpty(values, {"congestion_control", "congestion-controller"}), "cubic"),
      valueOr(firstNonEmpty(values, {"udp_relay_mode", "udp-relay-mode"}), "native")};
  s.tls.enabled = true;
  s.tls.server_name = valueOr(values.Get("sni"), hp->host);
  s.tls.alpn = splitList(values.Get("alpn"));
  s.tls.insecure = isTruthy(firstNonEmpty(values, {"allow_insecure", "allowInsecure", "insecure"}));
  return s;
}

}  // namespace quilo::link
