/*
 * Turns a vmess link, whose body is base64 text over a JSON object, into a server record.
 * parseVMess cuts the scheme and the fragment away and decodes the rest through the table from
 * JsonFields into a VMessPayload, which it then checks and moves into the record. The transport
 * fields take a detour through QueryValues, so that parseTransport can judge them in the form of
 * link query parameters. The first failed step ends the parse with its own error.
 */
#include <charconv>

#include "base/json/json.h"
#include "service/link/link.h"
#include "service/link/readers.h"

namespace quilo::link {
namespace {

// The base64 JSON object of a vmess link. "port" and "aid" hold the text of a JSON number, given
// either as a number or as a text that holds one.
struct VMessPayload {
  std::string ps;
  std::string add;
  std::string port;
  std::string id;
  std::string aid;
  std::string scy;
  std::string net;
  std::string host;
  std::string path;
  std::string tls;
  std::string sni;
  std::string alpn;
  std::string fp;
};

// Both spellings end as the same text: 443 and "443" each store 443. A string that holds no JSON
// number, or a value of another type, gives ErrType.
base::Error readNumberText(std::string& out, const json::Value& v) {
  if (v.is_number()) {
    out = std::string(v.NumberText());
    return {};
  }
  if (v.is_string() && json::Value::NumberFromText(v.AsString())) {
    out = v.AsString();
    return {};
  }
  return json::ErrType;
}

const json::Table<VMessPayload>& JsonFields(json::Tag<VMessPayload>) {
  using P = VMessPayload;
  // Binds one member to readNumberText, so "port" and "aid" share a reader while the other fields
  // stay plain strings.
  auto number = [](std::string P::*member) {
    return [member](P& p, json::Value v) { return readNumberText(p.*member, v); };
  };
  auto noWrite = [](const P&) { return json::Value(); };
  static const json::Table<P> table{
      json::Field("ps", &P::ps, json::kOmitEmpty),
      json::Field("add", &P::add, json::kOmitEmpty),
      json::Accessor<P>("port", noWrite, number(&P::port), json::kOmitEmpty),
      json::Field("id", &P::id, json::kOmitEmpty),
      json::Accessor<P>("aid", noWrite, number(&P::aid), json::kOmitEmpty),
      json::Field("scy", &P::scy, json::kOmitEmpty),
      json::Field("net", &P::net, json::kOmitEmpty),
      json::Field("host", &P::host, json::kOmitEmpty),
      json::Field("path", &P::path, json::kOmitEmpty),
      json::Field("tls", &P::tls, json::kOmitEmpty),
      json::Field("sni", &P::sni, json::kOmitEmpty),
      json::Field("alpn", &P::alpn, json::kOmitEmpty),
      json::Field("fp", &P::fp, json::kOmitEmpty),
  };
  return table;
}

// Payloads are a few hundred bytes; the cap keeps a hostile link from being parsed at any size.
constexpr size_t kMaxPayload = 64 * 1024;

}  // namespace

base::Result<server::Server> parseVMess(std::string_view link) {
  // The link must contain "://", since the result of find is used unchecked.
  std::string_view body = link.substr(link.find("://") + 3);
  // Without a '#', find returns npos and substr keeps the whole body. The record's name comes from
  // "ps", not from the fragment.
  body = body.substr(0, body.find('#'));
  auto bytes = DecodeBase64(body);
  if (!bytes) return base::Fail(base::Error::New("vmess link is not valid base64"));
  auto payload = json::DecodeLenient<VMessPayload>(*bytes, kMaxPayload);
  if (!payload) return base::Fail(base::Error::New("vmess payload is not valid JSON"));
  VMessPayload& p = *payload;
  if (p.id.empty()) return base::Fail(base::Error::New("vmess payload has no id"));
  if (p.add.empty()) return base::Fail(base::Error::New("vmess payload has no address"));

  std::optional<uint16_t> port = parsePort(p.port);
  if (!port) return base::Fail(base::Error::New("vmess payload has an invalid port"));
  int64_t alter_id = 0;
  // A bad aid does not refuse the link. The whole text must be an integer: "64" gives 64, while
  // "1.5" stops at the dot after storing 1 and is put back to 0. An overflowing value also ends as
  // 0.
  if (!p.aid.empty()) {
    const char* end = p.aid.data() + p.aid.size();
    auto [ptr, ec] = std::from_chars(p.aid.data(), end, alter_id);
    if (ec != std::errc() || ptr != end) alter_id = 0;
  }

  QueryValues values;
  values.Add("type", p.net);
  values.Add("path", p.path);
  values.Add("host", p.host);
  // The payload has one path field for both meanings, so it is offered under both names.
  values.Add("serviceName", p.path);
  auto transport = parseTransport(values);
  if (!transport) return base::Fail(transport.error());
  // parseTransport can return this type, so it is refused here for vmess.
  if (transport->type == "xhttp") return base::Fail(unsupportedTransport());

  server::Server s;
  s.name = std::move(p.ps);
  s.protocol = server::Protocol::kVMess;
  s.port = *port;
  s.uuid = std::move(p.id);
  s.alter_id = alter_id;
  s.security = p.scy.empty() ? "auto" : std::move(p.scy);
  s.transport = std::move(*transport);
  s.tls.enabled = p.tls == "tls";
  // The first non-empty of sni, host and add wins. This must run before p.add is moved into
  // s.address below, or the last fallback would read a moved-from string.
  s.tls.server_name = !p.sni.empty() ? p.sni : !p.host.empty() ? p.host : p.add;
  s.tls.alpn = splitList(p.alpn);
  s.tls.fingerprint = std::move(p.fp);
  s.address = std::move(p.add);
  s.link = std::string(link);
  return s;
}

}  // namespace quilo::link
