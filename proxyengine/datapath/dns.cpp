/*
 * Parses and builds DNS messages and answers them from a resolver or over HTTPS. DnsRouter::Answer
 * parses a client's message, answers a barred address family itself and hands the rest to its
 * server, turning a failure into SERVFAIL. LocalDns builds the answer from a lookup, while
 * HttpsDns posts the message over TLS through an outbound and takes the reply from ReadHttpBody.
 * DnsServer::Lookup goes the other way, building queries and collecting addresses from Exchange. A
 * DnsQuery holds an offset into the message it was parsed from, so BuildAnswer must get the two
 * together.
 */
#include "proxyengine/datapath/dns.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "platform/dnsclient/client.h"
#include "platform/dnsclient/message.h"

namespace quilo::datapath {
namespace {

constexpr size_t kMaxMessage = 65535;

// Reads two bytes without a bounds check, so callers test the size first.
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

// Accepts a standard query with exactly one question and returns nothing for all else. The size
// check comes first because the fixed 12-byte header is read without further tests.
std::optional<DnsQuery> ParseQuery(std::span<const uint8_t> m) {
  if (m.size() < 12 || m.size() > kMaxMessage) return std::nullopt;
  DnsQuery q;
  q.id = be16(m.data());
  q.flags = be16(m.data() + 2);
  // Bit 15 marks a response, and bits 11 to 14 hold the opcode, where 0 is a standard query.
  if ((q.flags & 0x8000) != 0 || ((q.flags >> 11) & 0xF) != 0) return std::nullopt;
  // The authority and additional counts are not tested, so a query with an EDNS record still
  // passes.
  if (be16(m.data() + 4) != 1 || be16(m.data() + 6) != 0) return std::nullopt;
  size_t pos = 12;
  auto name =
      dnsclient::ReadName(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()), pos);
  if (!name) return std::nullopt;
  // Lower case is for comparing and looking up; the message keeps its own spelling, which
  // BuildAnswer copies back to the client.
  q.name = base::AsciiLowered(*name);
  if (pos + 4 > m.size()) return std::nullopt;
  q.type = be16(m.data() + pos);
  q.klass = be16(m.data() + pos + 2);
  q.question_end = pos + 4;
  return q;
}

// The name is brought to canonical form first, and a name that has none fails with ErrDns joined
// to the cause.
base::Result<std::vector<uint8_t>> BuildQuery(std::string_view name, uint16_t type,
                                              uint16_t id) {
  auto canonical = dnsclient::CanonicalName(name);
  if (!canonical) return base::Fail(base::Join({ErrDns, canonical.error()}));
  std::string q = dnsclient::EncodeQuery(id, *canonical, type);
  return std::vector<uint8_t>(q.begin(), q.end());
}

std::vector<uint8_t> BuildAnswer(std::span<const uint8_t> query, const DnsQuery& q, uint8_t rcode,
                                 const std::vector<base::IpAddress>& addresses, uint32_t ttl) {
  // Copies the header, with its id, and the question; whatever followed the question is dropped.
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<long>(q.question_end));
  // QR, the query's opcode and RD, RA, and the rcode; one question, the answers, nothing else.
  uint16_t flags = static_cast<uint16_t>(0x8000 | (q.flags & 0x0100) | 0x0080 | (rcode & 0xF));
  // A query with RD set and rcode 3 gives 0x8183, so these bytes become 0x81 and 0x83.
  out[2] = static_cast<uint8_t>(flags >> 8);
  out[3] = static_cast<uint8_t>(flags);
  uint16_t count = 0;
  for (const base::IpAddress& a : addresses) {
    // Addresses of the other family are skipped, so a query for a type other than A or AAAA gets
    // no records whatever the list holds.
    bool fits = (q.type == kTypeA && a.IsV4()) || (q.type == kTypeAAAA && a.IsV6());
    if (!fits) continue;
    // The two top bits mark a compression pointer and the rest is offset 12, where the question's
    // name begins. An A record thus takes 16 bytes and an AAAA record 28.
    put16(out, 0xC00C);  // the question's name
    put16(out, q.type);
    put16(out, 1);
    put32(out, ttl);
    put16(out, a.IsV4() ? 4 : 16);
    out.insert(out.end(), a.bytes().begin(), a.bytes().begin() + (a.IsV4() ? 4 : 16));
    ++count;
  }
  // Filled in last because the number of matching addresses is known only after the loop.
  out[6] = static_cast<uint8_t>(count >> 8);
  out[7] = static_cast<uint8_t>(count);
  // The authority and additional counts must be zero now that those records are gone; a count left
  // from an EDNS query would announce a record that is not there.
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

// Asks for each wanted family in turn and succeeds if any address turns up, so one failing family
// does not hide the other. With both wanted, IPv4 addresses come first.
base::Result<std::vector<base::IpAddress>> DnsServer::Lookup(const base::Context& ctx,
                                                             const std::string& name,
                                                             base::Resolver::Want want) {
  // A literal address is returned as it is, without a query and even if want names the other
  // family.
  if (auto ip = base::IpAddress::Parse(name)) return std::vector<base::IpAddress>{*ip};
  std::vector<base::IpAddress> out;
  std::vector<uint16_t> types;
  if (want != base::Resolver::Want::kV6) types.push_back(kTypeA);
  if (want != base::Resolver::Want::kV4) types.push_back(kTypeAAAA);
  base::Error last;
  for (uint16_t type : types) {
    // The same id 0 is passed to ParseAnswer below, which checks the answer against it.
    auto q = BuildQuery(name, type, 0);
    // A name that cannot be encoded would fail for the other type too, so this ends the lookup at
    // once.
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
    // Joining the last error lets a caller tell a missing name from a failed server, as
    // LocalDns::Exchange does. If the exchanges worked but held no address, last is still empty.
    return base::Fail(base::Join({base::Wrap(base::ErrNameNotFound, name + ": %w"), last}));
  }
  return out;
}

namespace {

constexpr size_t kMaxHttpHead = 16 * 1024;
constexpr size_t kMaxHttpLine = 4 * 1024;

base::Error httpError(const std::string& what) { return base::Wrap(ErrDns, what + ": %w"); }

// Buffered reading of an HTTP/1.1 answer from a stream: lines, exact lengths, or to the end.
class HttpReader {
 public:
  // Keeps only a reference, so the stream must outlive the reader.
  explicit HttpReader(Stream& s) : s_(s) {}

  // One line without its CRLF (a bare LF ends it too); a line longer than max fails.
  base::Result<std::string> Line(size_t max) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // The length still includes the CR here, so a line of max characters ended by CRLF is one
        // too long.
        if (nl - pos_ > max) break;
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Stops a line that never ends from growing the buffer beyond max plus about one read.
      if (buf_.size() - pos_ > max) break;
      auto more = fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(httpError("answer ends inside a line"));
    }
    return base::Fail(httpError("answer line too long"));
  }

  // Exactly n more bytes appended to out.
  base::Error Take(size_t n, std::string& out) {
    // Waits until all n bytes are buffered, so out is unchanged on failure.
    while (buf_.size() - pos_ < n) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return httpError("answer ends early");
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return {};
  }

  // Everything up to the end of the stream appended to out; more than max in out fails.
  base::Error Rest(size_t max, std::string& out) {
    for (;;) {
      // The buffer is drained before the first read because the start of the body may have arrived
      // together with the head.
      out.append(buf_, pos_);
      pos_ = buf_.size();
      if (out.size() > max) return httpError("answer too long");
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return {};
    }
  }

 private:
  // Returns false at the end of the stream. It first drops the consumed bytes, so positions in
  // buf_ found earlier are void afterwards, and Line searches again from pos_.
  base::Result<bool> fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[16 * 1024];
    auto n = s_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    if (!n) return base::Fail(n.error());
    buf_.append(chunk, *n);
    return *n > 0;
  }

  Stream& s_;
  std::string buf_;
  size_t pos_ = 0;
};

// The result points into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A decimal or hexadecimal length of at most max; nothing for anything else.
std::optional<size_t> parseLength(std::string_view v, int base, size_t max) {
  if (v.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : v) {
    int d = base == 16 ? (base::IsAsciiHexDigit(c) ? base::HexDigitValue(c) : -1)
                       : (base::IsAsciiDigit(c) ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    n = n * static_cast<size_t>(base) + static_cast<size_t>(d);
    // Testing after each digit keeps n at or below max, so a long run of digits stops before it
    // can overflow with limits like 65535. In base 16, "1f4" goes through 1 and 31 to 500.
    if (n > max) return std::nullopt;
  }
  return n;
}

}  // namespace

// Returns the body of a 200 answer and fails for any other final status. Chunked framing wins over
// a content length; with neither, the body runs to the end of the stream. Nothing longer than max
// is returned.
base::Result<std::string> ReadHttpBody(Stream& s, size_t max) {
  HttpReader r(s);
  int status = 0;
  bool chunked = false;
  // A flag and a value, not an optional: g++ 12 at -O2 warns falsely that one is read unset.
  bool has_length = false;
  size_t length = 0;
  // Interim (1xx) answers come before the final one and carry no body.
  do {
    auto line = r.Line(kMaxHttpLine);
    if (!line) return base::Fail(line.error());
    // "HTTP/1.1 200" is exactly 12 characters, with the space at index 8 and the status at 9 to
    // 11; a reason phrase is optional. The digit tests also mean that std::stoi below cannot
    // throw.
    if (line->size() < 12 || !line->starts_with("HTTP/1.") || (*line)[8] != ' ' ||
        !base::IsAsciiDigit((*line)[9]) || !base::IsAsciiDigit((*line)[10]) ||
        !base::IsAsciiDigit((*line)[11]) || (line->size() > 12 && (*line)[12] != ' ')) {
      return base::Fail(httpError("not an http answer"));
    }
    status = std::stoi(line->substr(9, 3));
    // Framing fields of an interim answer must not carry over to the final one.
    chunked = false;
    has_length = false;
    // The limit covers the status line and all fields together, since many short fields could each
    // pass the line limit.
    size_t head = line->size();
    for (;;) {
      auto field = r.Line(kMaxHttpLine);
      if (!field) return base::Fail(field.error());
      if (field->empty()) break;
      head += field->size();
      if (head > kMaxHttpHead) return base::Fail(httpError("answer head too long"));
      size_t colon = field->find(':');
      if (colon == std::string::npos) return base::Fail(httpError("malformed answer header"));
      std::string name = base::AsciiLowered(trimmed(std::string_view(*field).substr(0, colon)));
      std::string_view value = trimmed(std::string_view(*field).substr(colon + 1));
      if (name == "transfer-encoding") {
        // Only the chunked framing is read; a content coding (gzip and the like) is not.
        std::string v = base::AsciiLowered(value);
        if (v != "chunked" && v != "identity") {
          return base::Fail(httpError("transfer coding \"" + v + "\" not supported"));
        }
        // Once seen, chunked stays set even if a later field says identity.
        chunked = chunked || v == "chunked";
      } else if (name == "content-length") {
        auto n = parseLength(value, 10, max);
        // A length above max is refused here, before any of the body is read.
        if (!n) return base::Fail(httpError("answer too long or its length malformed"));
        // A repeated length is accepted if it is the same; two different ones leave the end of the
        // body unclear.
        if (has_length && length != *n) {
          return base::Fail(httpError("conflicting answer lengths"));
        }
        has_length = true;
        length = *n;
      }
    }
  } while (status >= 100 && status < 200);
  if (status != 200) return base::Fail(httpError("http status " + std::to_string(status)));
  std::string body;
  if (chunked) {
    // A length in hex (extensions after ';' ignored), the data and a CRLF; a zero length ends
    // the body, followed by trailer fields up to an empty line.
    for (;;) {
      auto line = r.Line(kMaxHttpLine);
      if (!line) return base::Fail(line.error());
      std::string_view size = trimmed(std::string_view(*line).substr(0, line->find(';')));
      // The limit is the room left: with max 65535 and 65000 bytes read, a chunk may hold at most
      // 535. The subtraction cannot wrap, because every accepted chunk fitted the room before it.
      auto n = parseLength(size, 16, max - body.size());
      if (!n) return base::Fail(httpError("answer too long or a chunk length malformed"));
      if (*n == 0) break;
      if (base::Error err = r.Take(*n, body)) return base::Fail(err);
      // Allows one character before the LF, which is room for the CR and nothing else.
      auto end = r.Line(1);
      if (!end || !end->empty()) return base::Fail(httpError("chunk not ended by a line break"));
    }
    // Trailer fields are read and discarded, under the same total limit as the head.
    for (size_t head = 0;;) {
      auto trailer = r.Line(kMaxHttpLine);
      if (!trailer) return base::Fail(trailer.error());
      if (trailer->empty()) break;
      head += trailer->size();
      if (head > kMaxHttpHead) return base::Fail(httpError("answer trailer too long"));
    }
  } else if (has_length) {
    if (base::Error err = r.Take(length, body)) return base::Fail(err);
  } else {
    if (base::Error err = r.Rest(max, body)) return base::Fail(err);
  }
  return body;
}

namespace {

// Answers from a resolver, through sockets set up by a hook if one is given. Exchange fails only
// when the message is not a query; a failed lookup still yields a DNS answer with an error code.
class LocalDns : public DnsServer {
 public:
  LocalDns(std::shared_ptr<base::Resolver> r, base::SocketHook pin)
      : resolver_(std::move(r)), pin_(std::move(pin)) {}

  base::Result<std::vector<uint8_t>> Exchange(const base::Context& ctx,
                                              std::span<const uint8_t> query) override {
    auto q = ParseQuery(query);
    if (!q) return base::Fail(base::Wrap(ErrDns, "not a query: %w"));
    // A resolver returns addresses only, so other types get an empty success. NXDOMAIN would
    // wrongly deny the name itself.
    if (q->type != kTypeA && q->type != kTypeAAAA) {
      return BuildAnswer(query, *q, kRcodeNoError, {}, 0);
    }
    auto found = Lookup(ctx, q->name, q->type == kTypeA ? base::Resolver::Want::kV4
                                                          : base::Resolver::Want::kV6);
    if (!found) {
      // A name that does not exist, as against servers that failed or could not be asked.
      bool missing = base::Is(found.error(), base::ErrNameNotFound) &&
                     !base::Is(found.error(), dnsclient::ErrNoServer) &&
                     !base::Is(found.error(), dnsclient::ErrServerFailure);
      // The difference matters to clients: NXDOMAIN says the name does not exist, while SERVFAIL
      // leaves them free to try again or elsewhere.
      return BuildAnswer(query, *q, missing ? kRcodeNxDomain : kRcodeServFail, {}, 0);
    }
    return BuildAnswer(query, *q, kRcodeNoError, *found, 60);
  }

  base::Result<std::vector<base::IpAddress>> Lookup(const base::Context& ctx,
                                                    const std::string& name,
                                                    base::Resolver::Want want) override {
    if (auto ip = base::IpAddress::Parse(name)) return std::vector<base::IpAddress>{*ip};
    // The default is fetched on each call, so a default that changes later is followed.
    std::shared_ptr<base::Resolver> r = resolver_ ? resolver_ : base::DefaultResolver();
    if (!pin_) return r->Lookup(ctx, name, want);
    auto pinned = r->WithSocketHook(pin_);
    if (!pinned) {
      // Fails instead of falling back to the plain resolver, which would send the lookup through
      // sockets without the hook.
      return base::Fail(base::Join({base::Wrap(ErrNoBypass, "lookup " + name + ": %w"),
                                    pinned.error()}));
    }
    return (*pinned)->Lookup(ctx, name, want);
  }

 private:
  std::shared_ptr<base::Resolver> resolver_;
  base::SocketHook pin_;
};

// Opens a new connection for every query and closes it afterwards. The outbound is a plain pointer
// that this class does not own, so it must outlive the object.
class HttpsDns : public DnsServer {
 public:
  HttpsDns(HttpsDnsSettings s, Outbound* detour, std::shared_ptr<const base::RootPool> roots,
           std::function<base::Result<std::vector<base::IpAddress>>(const base::Context&,
                                                                    const std::string&)>
               resolve)
      : s_(std::move(s)), detour_(detour), roots_(std::move(roots)), resolve_(std::move(resolve)) {}

  base::Result<std::vector<uint8_t>> Exchange(const base::Context& ctx,
                                              std::span<const uint8_t> query) override {
    // The id bytes are cleared and restored below, so at least a full header must be present.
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
      // The server's own name goes through the given function and not this object's Lookup, which
      // would need the very server being looked up.
      auto ips = resolve_(ctx, s_.server);
      if (!ips) return base::Fail(ips.error());
      if (ips->empty()) return base::Fail(base::ErrNameNotFound);
      // Only the first address is tried; if it cannot be reached, the exchange fails.
      dest.ip = ips->front();
    }
    auto conn = detour_->Dial(ctx, dest);
    if (!conn) return base::Fail(conn.error());
    TlsSettings tls;
    tls.server_name = s_.server;
    tls.roots = roots_;
    // ReadHttpBody understands HTTP/1 only, so no other protocol is offered.
    tls.alpn = {"http/1.1"};
    auto t = TlsClient(ctx, std::move(*conn), tls);
    if (!t) return base::Fail(t.error());
    Stream& c = **t;
    // Ends a blocked read or write when the context is done. Being declared after the stream's
    // owner, the guard is destroyed first and never outlives the stream.
    AbortOnDone guard(ctx, &c);
    // RFC 8484 asks for id 0 so answers can be cached; the caller's id is put back below.
    std::vector<uint8_t> body(query.begin(), query.end());
    body[0] = body[1] = 0;
    // An IPv6 literal needs brackets to keep its colons apart from the port: 2001:db8::1 on port
    // 8443 becomes [2001:db8::1]:8443.
    std::string host = base::IpAddress::Parse(s_.server) && s_.server.find(':') != std::string::npos
                           ? "[" + s_.server + "]"
                           : s_.server;
    if (s_.port != 443) host += ":" + std::to_string(s_.port);
    // "Connection: close" fits the single use of the connection and lets an answer without a
    // length end with the stream.
    std::string req = "POST " + s_.path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Type: application/dns-message\r\nAccept: "
                      "application/dns-message\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    req.append(body.begin(), body.end());
    if (base::Error err = c.Write(req)) return base::Fail(err);
    auto answer = ReadHttpBody(c, kMaxMessage);
    if (!answer) return base::Fail(answer.error());
    // Makes sure that there is a header whose id can be overwritten.
    if (answer->size() < 12) return base::Fail(base::Wrap(ErrDns, "short answer: %w"));
    std::vector<uint8_t> out(answer->begin(), answer->end());
    // The client matches answers to its queries by id, so the 0 sent upstream must not reach it.
    out[0] = query[0];
    out[1] = query[1];
    return out;
  }

  HttpsDnsSettings s_;
  Outbound* detour_;
  std::shared_ptr<const base::RootPool> roots_;
  std::function<base::Result<std::vector<base::IpAddress>>(const base::Context&,
                                                           const std::string&)>
      resolve_;
};

}  // namespace

std::unique_ptr<DnsServer> NewLocalDns(std::shared_ptr<base::Resolver> resolver,
                                       base::SocketHook pin) {
  return std::make_unique<LocalDns>(std::move(resolver), std::move(pin));
}

std::unique_ptr<DnsServer> NewHttpsDns(HttpsDnsSettings settings, Outbound* detour,
                                       std::shared_ptr<const base::RootPool> roots,
                                       std::function<base::Result<std::vector<base::IpAddress>>(
                                           const base::Context&, const std::string&)>
                                           resolve) {
  return std::make_unique<HttpsDns>(std::move(settings), detour, std::move(roots),
                                    std::move(resolve));
}

// Matching is exact, including case; an unknown word is an error and does not fall back to a
// default.
base::Result<Strategy> ParseStrategy(const std::string& text) {
  if (text.empty()) return Strategy::kAsIs;
  if (text == "prefer_ipv4") return Strategy::kPreferV4;
  if (text == "prefer_ipv6") return Strategy::kPreferV6;
  if (text == "ipv4_only") return Strategy::kV4Only;
  if (text == "ipv6_only") return Strategy::kV6Only;
  return base::Fail(base::Wrap(ErrDns, "unknown dns strategy \"" + text + "\": %w"));
}

// Returns nothing only when the message is not a usable query; otherwise the caller gets an answer
// to send, even if the server failed. The two prefer strategies change nothing here.
std::optional<std::vector<uint8_t>> DnsRouter::Answer(const base::Context& ctx,
                                                      std::span<const uint8_t> message) {
  auto q = ParseQuery(message);
  if (!q) return std::nullopt;
  if ((strategy_ == Strategy::kV4Only && q->type == kTypeAAAA) ||
      (strategy_ == Strategy::kV6Only && q->type == kTypeA)) {
    // An empty success says that the name has no address of this type. NXDOMAIN could make the
    // client give up on the allowed family as well.
    return BuildAnswer(message, *q, kRcodeNoError, {}, 0);
  }
  auto a = final_->Exchange(ctx, message);
  // An explicit failure lets the client react at once instead of waiting for its timeout.
  if (!a) return BuildAnswer(message, *q, kRcodeServFail, {}, 0);
  return std::move(*a);
}

}  // namespace quilo::datapath
