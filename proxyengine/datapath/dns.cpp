#include "proxyengine/datapath/dns.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "platform/dnsclient/message.h"

namespace quilo::datapath {
namespace {

constexpr size_t kMaxMessage = 65535;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

}  // namespace

std::optional<DnsQuery> ParseQuery(std::span<const uint8_t> m) {
  if (m.size() < 12 || m.size() > kMaxMessage) return std::nullopt;
  DnsQuery q;
  q.id = be16(m.data());
  q.flags = be16(m.data() + 2);
  if ((q.flags & 0x8000) != 0 || ((q.flags >> 11) & 0xF) != 0) return std::nullopt;
  if (be16(m.data() + 4) != 1 || be16(m.data() + 6) != 0) return std::nullopt;
  size_t pos = 12;
  auto name =
      dnsclient::ReadName(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()), pos);
  if (!name) return std::nullopt;
  q.name = base::AsciiLowered(*name);
  if (pos + 4 > m.size()) return std::nullopt;
  q.type = be16(m.data() + pos);
  q.klass = be16(m.data() + pos + 2);
  q.question_end = pos + 4;
  return q;
}

base::Result<std::vector<uint8_t>> BuildQuery(std::string_view name, uint16_t type,
                                              uint16_t id) {
  auto canonical = dnsclient::CanonicalName(name);
  if (!canonical) return base::Fail(base::Join({ErrDns, canonical.error()}));
  std::string q = dnsclient::EncodeQuery(id, *canonical, type);
  return std::vector<uint8_t>(q.begin(), q.end());
}

std::vector<uint8_t> BuildAnswer(std::span<const uint8_t> query, const DnsQuery& q, uint8_t rcode,
                                 const std::vector<base::IpAddress>& addresses, uint32_t ttl) {
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<long>(q.question_end));
  // QR, the query's opcode and RD, RA, and the rcode; one question, the answers, nothing else.
  uint16_t flags = static_cast<uint16_t>(0x8000 | (q.flags & 0x0100) | 0x0080 | (rcode & 0xF));
  out[2] = static_cast<uint8_t>(flags >> 8);
  out[3] = static_cast<uint8_t>(flags);
  uint16_t count = 0;
  for (const base::IpAddress& a : addresses) {
    bool fits = (q.type == kTypeA && a.IsV4()) || (q.type == kTypeAAAA && a.IsV6());
    if (!fits) continue;
    put16(out, 0xC00C);  // the question's name
    put16(out, q.type);
    put16(out, 1);
    put32(out, ttl);
    put16(out, a.IsV4() ? 4 : 16);
    out.insert(out.end(), a.bytes().begin(), a.bytes().begin() + (a.IsV4() ? 4 : 16));
    ++count;
  }
  out[6] = static_cast<uint8_t>(count >> 8);
  out[7] = static_cast<uint8_t>(count);
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  return out;
}

base::Result<std::pair<uint8_t, std::vector<base::IpAddress>>> ParseAnswer(
    std::span<const uint8_t> m, uint16_t id, std::string_view name, uint16_t type) {
  auto canonical = dnsclient::CanonicalName(name);
  if (!canonical) return base::Fail(base::Join({ErrDns, canonical.error()}));
  auto r = dnsclient::ParseResponse(
      std::string_view(reinterpret_cast<const char*>(m.data()), m.size()), id, *canonical, type);
  if (!r) return base::Fail(base::Join({ErrDns, r.error()}));
  return std::make_pair(r->rcode, std::move(r->addresses));
}

base::Result<std::vector<base::IpAddress>> DnsServer::Lookup(const base::Context& ctx,
                                                             const std::string& name,
                                                             base::Resolver::Want want) {
  if (auto ip = base::IpAddress::Parse(name)) return std::vector<base::IpAddress>{*ip};
  std::vector<base::IpAddress> out;
  std::vector<uint16_t> types;
  if (want != base::Resolver::Want::kV6) types.push_back(kTypeA);
  if (want != base::Resolver::Want::kV4) types.push_back(kTypeAAAA);
  base::Error last;
  for (uint16_t type : types) {
    auto q = BuildQuery(name, type, 0);
    if (!q) return base::Fail(q.error());
    auto a = Exchange(ctx, *q);
    if (!a) {
      last = a.error();
      continue;
    }
    auto parsed = ParseAnswer(*a, 0, name, type);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    out.insert(out.end(), parsed->second.begin(), parsed->second.end());
  }
  if (out.empty()) {
    return base::Fail(base::Join({base::Wrap(base::ErrNameNotFound, name + ": %w"), last}));
  }
  return out;
}

namespace {

class LocalDns : public DnsServer {
 public:
  explicit LocalDns(std::shared_ptr<base::Resolver> r) : resolver_(std::move(r)) {}

  base::Result<std::vector<uint8_t>> Exchange(const base::Context& ctx,
                                              std::span<const uint8_t> query) override {
    auto q = ParseQuery(query);
    if (!q) return base::Fail(base::Wrap(ErrDns, "not a query: %w"));
    if (q->type != kTypeA && q->type != kTypeAAAA) {
      return BuildAnswer(query, *q, kRcodeNoError, {}, 0);
    }
    auto found = Lookup(ctx, q->name, q->type == kTypeA ? base::Resolver::Want::kV4
                                                          : base::Resolver::Want::kV6);
    if (!found) {
      bool missing = base::Is(found.error(), base::ErrNameNotFound);
      return BuildAnswer(query, *q, missing ? kRcodeNxDomain : kRcodeServFail, {}, 0);
    }
    return BuildAnswer(query, *q, kRcodeNoError, *found, 60);
  }

  base::Result<std::vector<base::IpAddress>> Lookup(const base::Context& ctx,
                                                    const std::string& name,
                                                    base::Resolver::Want want) override {
    std::shared_ptr<base::Resolver> r = resolver_ ? resolver_ : base::DefaultResolver();
    return r->Lookup(ctx, name, want);
  }

 private:
  std::shared_ptr<base::Resolver> resolver_;
};

class HttpsDns : public DnsServer {
 public:
  HttpsDns(HttpsDnsSettings s, Outbound* detour, std::shared_ptr<const base::RootPool> roots,
           std::function<base::Result<std::vector<base::IpAddress>>(const base::Context&,
                                                                    const std::string&)>
               resolve)
      : s_(std::move(s)), detour_(detour), roots_(std::move(roots)), resolve_(std::move(resolve)) {}

  base::Result<std::vector<uint8_t>> Exchange(const base::Context& ctx,
                                              std::span<const uint8_t> query) override {
    if (query.size() < 12) return base::Fail(base::Wrap(ErrDns, "not a query: %w"));
    auto r = exchange(ctx, query);
    if (!r) return base::Fail(base::Wrap(r.error(), "dns over https " + s_.server + ": %w"));
    return r;
  }

 private:
  base::Result<std::vector<uint8_t>> exchange(const base::Context& ctx,
                                              std::span<const uint8_t> query) {
    Destination dest;
    dest.port = s_.port;
    if (auto ip = base::IpAddress::Parse(s_.server)) {
      dest.ip = *ip;
    } else {
      auto ips = resolve_(ctx, s_.server);
      if (!ips) return base::Fail(ips.error());
      if (ips->empty()) return base::Fail(base::ErrNameNotFound);
      dest.ip = ips->front();
    }
    auto conn = detour_->Dial(ctx, dest);
    if (!conn) return base::Fail(conn.error());
    TlsSettings tls;
    tls.server_name = s_.server;
    tls.roots = roots_;
    tls.alpn = {"http/1.1"};
    auto t = TlsClient(ctx, std::move(*conn), tls);
    if (!t) return base::Fail(t.error());
    Stream& c = **t;
    AbortOnDone guard(ctx, &c);
    // RFC 8484 asks for id 0 so answers can be cached; the caller's id is put back below.
    std::vector<uint8_t> body(query.begin(), query.end());
    body[0] = body[1] = 0;
    std::string host = base::IpAddress::Parse(s_.server) && s_.server.find(':') != std::string::npos
                           ? "[" + s_.server + "]"
                           : s_.server;
    if (s_.port != 443) host += ":" + std::to_string(s_.port);
    std::string req = "POST " + s_.path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Type: application/dns-message\r\nAccept: "
                      "application/dns-message\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    req.append(body.begin(), body.end());
    if (base::Error err = c.Write(req)) return base::Fail(err);
    std::string resp;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = c.Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      resp.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (resp.size() > kMaxMessage + 16 * 1024) {
        return base::Fail(base::Wrap(ErrDns, "answer too long: %w"));
      }
      if (complete(resp)) break;
    }
    size_t end = resp.find("\r\n\r\n");
    if (end == std::string::npos || resp.compare(0, 9, "HTTP/1.1 ") != 0) {
      return base::Fail(base::Wrap(ErrDns, "not an http answer: %w"));
    }
    if (resp.compare(9, 3, "200") != 0) {
      return base::Fail(base::Wrap(ErrDns, "http status " + resp.substr(9, 3) + ": %w"));
    }
    std::string payload = resp.substr(end + 4);
    if (auto len = contentLength(resp.substr(0, end)); len && *len < payload.size()) {
      payload.resize(*len);
    }
    if (payload.size() < 12) return base::Fail(base::Wrap(ErrDns, "short answer: %w"));
    std::vector<uint8_t> out(payload.begin(), payload.end());
    out[0] = query[0];
    out[1] = query[1];
    return out;
  }

  static std::optional<size_t> contentLength(const std::string& head) {
    const std::string lower = base::AsciiLowered(head);
    size_t p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos) return std::nullopt;
    p += 17;
    while (p < lower.size() && lower[p] == ' ') ++p;
    size_t v = 0;
    bool any = false;
    while (p < lower.size() && base::IsAsciiDigit(lower[p])) {
      v = v * 10 + static_cast<size_t>(lower[p] - '0');
      any = true;
      if (v > kMaxMessage) return std::nullopt;
      ++p;
    }
    if (!any) return std::nullopt;
    return v;
  }

  static bool complete(const std::string& resp) {
    size_t end = resp.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto len = contentLength(resp.substr(0, end));
    return len && resp.size() >= end + 4 + *len;
  }

  HttpsDnsSettings s_;
  Outbound* detour_;
  std::shared_ptr<const base::RootPool> roots_;
  std::function<base::Result<std::vector<base::IpAddress>>(const base::Context&,
                                                           const std::string&)>
      resolve_;
};

}  // namespace

std::unique_ptr<DnsServer> NewLocalDns(std::shared_ptr<base::Resolver> resolver) {
  return std::make_unique<LocalDns>(std::move(resolver));
}

std::unique_ptr<DnsServer> NewHttpsDns(HttpsDnsSettings settings, Outbound* detour,
                                       std::shared_ptr<const base::RootPool> roots,
                                       std::function<base::Result<std::vector<base::IpAddress>>(
                                           const base::Context&, const std::string&)>
                                           resolve) {
  return std::make_unique<HttpsDns>(std::move(settings), detour, std::move(roots),
                                    std::move(resolve));
}

base::Result<Strategy> ParseStrategy(const std::string& text) {
  if (text.empty()) return Strategy::kAsIs;
  if (text == "prefer_ipv4") return Strategy::kPreferV4;
  if (text == "prefer_ipv6") return Strategy::kPreferV6;
  if (text == "ipv4_only") return Strategy::kV4Only;
  if (text == "ipv6_only") return Strategy::kV6Only;
  return base::Fail(base::Wrap(ErrDns, "unknown dns strategy \"" + text + "\": %w"));
}

std::optional<std::vector<uint8_t>> DnsRouter::Answer(const base::Context& ctx,
                                                      std::span<const uint8_t> message) {
  auto q = ParseQuery(message);
  if (!q) return std::nullopt;
  if ((strategy_ == Strategy::kV4Only && q->type == kTypeAAAA) ||
      (strategy_ == Strategy::kV6Only && q->type == kTypeA)) {
    return BuildAnswer(message, *q, kRcodeNoError, {}, 0);
  }
  auto a = final_->Exchange(ctx, message);
  if (!a) return BuildAnswer(message, *q, kRcodeServFail, {}, 0);
  return std::move(*a);
}

}  // namespace quilo::datapath
