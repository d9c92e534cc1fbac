// Shadowsocks links, read from the raw text rather than as a URI: the SIP002 form
// (userinfo@host:port, the userinfo plain or base64) and the legacy form whose whole body is the
// base64 of method:password@host:port.
#include <optional>

#include "service/link/link.h"
#include "service/link/readers.h"

namespace quilo::link {
namespace {

struct Credentials {
  std::string method;
  std::string password;
};

// "method:password" split at its first ':', both halves non-empty.
std::optional<Credentials> splitCredentials(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  return Credentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

server::Server record(std::string name, Credentials credentials, HostAndPort hp,
                      std::string_view link) {
  server::Server s;
  s.name = std::move(name);
  s.protocol = server::Protocol::kShadowsocks;
  s.address = std::move(hp.host);
  s.port = hp.port;
  s.method = std::move(credentials.method);
  s.password = std::move(credentials.password);
  s.link = std::string(link);
  return s;
}

// Whether a host holds a space, a control character or DEL, which the URI forms refuse too.
bool hasSpaceOrControl(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// host:port as Shadowsocks links write it: "[v6]" with the port after the bracket (its ':' may be
// left out), anything else split at its first ':'.
base::Result<HostAndPort> splitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(base::Error::New("link has an unterminated IPv6 literal"));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 1);
    has_port = !port.empty();
    if (port.starts_with(':')) port.remove_prefix(1);
  } else {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty() || !has_port) return base::Fail(base::Error::New("link has no port"));
  if (hasSpaceOrControl(host)) {
    return base::Fail(base::Error::New("link has a host with a space or control character"));
  }
  auto number = parsePort(port);
  if (!number) return base::Fail(base::Error::New("link has an invalid port"));
  return HostAndPort{std::string(host), *number};
}

// The userinfo of the SIP002 form: "method:password" with the password percent-encoded, or the
// base64 of "method:password".
base::Result<Credentials> parseShadowsocksUserinfo(std::string_view userinfo) {
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    auto decoded = DecodeBase64(userinfo);
    if (!decoded) return base::Fail(base::Error::New("shadowsocks userinfo is not valid base64"));
    auto credentials = splitCredentials(*decoded);
    if (!credentials) {
      return base::Fail(base::Error::New("shadowsocks userinfo is not method:password"));
    }
    return std::move(*credentials);
  }
  auto password = PercentDecode(userinfo.substr(colon + 1), false);
  if (!password) {
    return base::Fail(base::Error::New("shadowsocks password is not valid percent-encoding"));
  }
  if (colon == 0 || password->empty()) {
    return base::Fail(base::Error::New("shadowsocks link has an empty method or password"));
  }
  return Credentials{std::string(userinfo.substr(0, colon)), std::move(*password)};
}

base::Result<server::Server> parseShadowsocksLegacy(std::string_view body, std::string name,
                                                    std::string_view link) {
  auto decoded = DecodeBase64(body);
  if (!decoded) return base::Fail(base::Error::New("shadowsocks link is not valid base64"));
  std::string_view text = *decoded;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) {
    return base::Fail(base::Error::New("shadowsocks link is missing its host"));
  }
  auto credentials = splitCredentials(text.substr(0, at));
  if (!credentials) return base::Fail(base::Error::New("shadowsocks link is not method:password"));
  auto hp = splitHostPort(text.substr(at + 1));
  if (!hp) return base::Fail(hp.error());
  return record(std::move(name), std::move(*credentials), std::move(*hp), link);
}

// Whether the query names a SIP003 plugin, which this client cannot run. The raw reading is used,
// both as written and with ';' taken as a separator, so that a plugin whose options follow an
// unencoded ';' ("plugin=obfs-local;obfs=http"), which the form reading drops, is still seen.
bool carriesPlugin(std::string_view query) {
  std::string semicolons_split(query);
  for (char& c : semicolons_split) {
    if (c == ';') c = '&';
  }
  for (std::string_view reading : {query, std::string_view(semicolons_split)}) {
    for (std::string_view plugin : rawQueryValues(reading).All("plugin")) {
      if (!plugin.empty()) return true;
    }
  }
  return false;
}

}  // namespace

base::Result<server::Server> parseShadowsocks(std::string_view link) {
  std::string_view body = link.substr(link.find("://") + 3);
  std::string name;
  if (size_t hash = body.find('#'); hash != std::string_view::npos) {
    std::string_view raw_name = body.substr(hash + 1);
    auto decoded = PercentDecode(raw_name, false);
    name = decoded ? std::move(*decoded) : std::string(raw_name);
    body = body.substr(0, hash);
  }
  if (size_t q = body.find('?'); q != std::string_view::npos) {
    if (carriesPlugin(body.substr(q + 1))) {
      return base::Fail(unsupportedJoined("shadowsocks link carries a SIP003 plugin"));
    }
    body = body.substr(0, q);
  }
  if (body.ends_with('/')) body.remove_suffix(1);

  size_t at = body.rfind('@');
  if (at == std::string_view::npos) return parseShadowsocksLegacy(body, std::move(name), link);
  auto credentials = parseShadowsocksUserinfo(body.substr(0, at));
  if (!credentials) return base::Fail(credentials.error());
  auto hp = splitHostPort(body.substr(at + 1));
  if (!hp) return base::Fail(hp.error());
  return record(std::move(name), std::move(*credentials), std::move(*hp), link);
}

}  // namespace quilo::link
