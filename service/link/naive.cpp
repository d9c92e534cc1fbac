// NaiveProxy links ("naive", "naive+https", "naive+quic"): user name and password in the userinfo;
// QUIC, concurrency and extra request headers in the query.
#include "service/link/readers.h"

namespace quilo::link {
namespace {

constexpr std::string_view kHeaderPrefix = "header-";

// An RFC 9110 token: the only thing a header name may be.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A field value: no control character but the tab, so that a value from a link cannot end the
// header or the request and start one of its own.
bool isFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<server::Server> parseNaive(const URI& uri, std::string_view link) {
  if (uri.host.empty()) return base::Fail(base::Error::New("naive link has no host"));
  auto port = portOr443(uri, "naive link has an invalid port");
  if (!port) return base::Fail(port.error());
  if (!uri.userinfo) return base::Fail(base::Error::New("naive link has no credentials"));
  const UserInfo& ui = *uri.userinfo;
  if (ui.username.empty() || !ui.password_given || ui.password.empty()) {
    return base::Fail(base::Error::New("naive link requires username and password"));
  }
  QueryValues values = rawQueryValues(uri.raw_query);

  server::NaiveOptions o;
  o.quic = uri.scheme == "naive+quic" || isTruthy(values.Get("quic"));
  std::string_view concurrency =
      firstNonEmpty(values, {"insecure_concurrency", "insecure-concurrency"});
  if (!concurrency.empty()) {
    auto n = parseSigned(concurrency);
    if (!n || *n < 0) return base::Fail(base::Error::New("naive insecure concurrency is invalid"));
    o.insecure_concurrency = *n;
  }
  for (const auto& [key, value] : values.pairs()) {
    if (key.size() <= kHeaderPrefix.size() || !key.starts_with(kHeaderPrefix)) continue;
    std::string name = key.substr(kHeaderPrefix.size());
    if (o.extra_headers.contains(name)) continue;  // the first value of a repeated key counts
    if (!isToken(name)) {
      return base::Fail(base::Error::New("naive extra header name is not an HTTP token"));
    }
    if (!isFieldValue(value)) {
      return base::Fail(base::Error::New("naive extra header value holds a control character"));
    }
    o.extra_headers.emplace(std::move(name), value);
  }

  server::Server s = uriRecord(server::Protocol::kNaive, uri, uri.host, *port, link);
  s.username = ui.username;
  s.password = ui.password;
  s.tls.enabled = true;
  s.tls.server_name = valueOr(firstNonEmpty(values, {"sni", "server_name"}), uri.host);
  s.tls.insecure = isTruthy(firstNonEmpty(values, {"insecure", "allow_insecure"}));
  s.naive = std::move(o);
  return s;
}

}  // namespace quilo::link
