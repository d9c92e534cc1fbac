// The transport, TLS and Reality blocks shared by the VLESS, VMess and Trojan parsers.
#include <array>
#include <utility>

#include "base/encoding.h"
#include "service/link/readers.h"

namespace quilo::link {
namespace {

// The "type" spellings the proxy engine supports, matched exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTransportAliases = {{
    {"", ""},
    {"tcp", ""},
    {"ws", "ws"},
    {"websocket", "ws"},
    {"grpc", "grpc"},
    {"httpupgrade", "httpupgrade"},
    {"http", "http"},
    {"h2", "http"},
    {"xhttp", "xhttp"},
}};

bool validXHTTPMode(std::string_view mode) {
  return mode == "auto" || mode == "packet-up" || mode == "stream-up" || mode == "stream-one";
}

}  // namespace

base::Result<server::Transport> parseTransport(const QueryValues& values) {
  std::string_view type = values.Get("type");
  server::Transport t;
  bool found = false;
  for (const auto& [alias, canonical] : kTransportAliases) {
    if (alias == type) {
      t.type = std::string(canonical);
      found = true;
      break;
    }
  }
  if (!found) return base::Fail(unsupportedTransport());
  auto pathOrRoot = [&] {
    std::string_view path = values.Get("path");
    return path.empty() ? std::string("/") : std::string(path);
  };
  if (t.type == "ws" || t.type == "http" || t.type == "httpupgrade") {
    t.path = pathOrRoot();
    t.host = std::string(values.Get("host"));
  } else if (t.type == "grpc") {
    t.service_name = std::string(values.Get("serviceName"));
  } else if (t.type == "xhttp") {
    t.path = pathOrRoot();
    if (t.path[0] != '/') {
      return base::Fail(base::Error::New("xhttp transport path must begin with '/'"));
    }
    t.host = std::string(values.Get("host"));
    std::string_view mode = values.Get("mode");
    t.mode = mode.empty() ? "auto" : std::string(mode);
    if (!validXHTTPMode(t.mode)) {
      return base::Fail(base::Error::New("xhttp transport mode is invalid"));
    }
  }
  return t;
}

base::Result<server::TLS> parseTLS(const QueryValues& values, std::string_view host) {
  std::string_view security = values.Get("security");
  server::TLS tls;
  tls.enabled = security == "tls" || security == "reality";
  tls.server_name = valueOr(values.Get("sni"), host);
  tls.alpn = splitList(values.Get("alpn"));
  tls.fingerprint = std::string(values.Get("fp"));
  tls.insecure = isTruthy(values.Get("allowInsecure")) || isTruthy(values.Get("insecure"));
  if (security == "reality") {
    auto reality = realityBlock(values);
    if (!reality) return base::Fail(reality.error());
    tls.reality = std::move(*reality);
  }
  return tls;
}

base::Result<server::Reality> realityBlock(const QueryValues& values) {
  std::string_view pbk = values.Get("pbk");
  auto key = base::Base64Decode(pbk, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
  if (!key || key->size() != 32) {
    return base::Fail(
        base::Error::New("reality public key is not a 32-byte raw-url-base64 x25519 key"));
  }
  std::string_view sid = values.Get("sid");
  if (sid.size() > 17) {
    return base::Fail(base::Error::New("reality short id is wider than eight bytes"));
  }
  if (!sid.empty() && !base::HexDecode(sid)) {
    return base::Fail(base::Error::New("reality short id is not hexadecimal"));
  }
  return server::Reality{std::string(pbk), std::string(sid)};
}

}  // namespace quilo::link
