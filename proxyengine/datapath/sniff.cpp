/*
 * Guesses a connection's protocol, and where possible its host name, from bytes already received,
 * without waiting for more. SniffStream tries TLS, then HTTP, then DNS on port 53, while
 * SniffDatagram tries DNS alone. A TLS or HTTP parser may recognise the protocol yet leave the
 * name empty, and it writes the name only when it also returns true, so a failed attempt leaves
 * nothing behind for the next. SniffCanFind must be kept in step with what these two can report.
 */
#include "proxyengine/datapath/sniff.h"

#include <string_view>

#include "base/ascii.h"
#include "proxyengine/datapath/dns.h"

namespace quilo::datapath {
namespace {

std::string lower(std::string_view s) { return base::AsciiLowered(s); }

bool validHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    if (!(base::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  return true;
}

// A bounded reader over bytes.
struct Reader {
  std::span<const uint8_t> d;
  size_t p = 0;
  bool ok = true;
  // Claims n bytes and returns their offset. The first claim that does not fit clears ok for good
  // and later reads yield 0, so callers can chain several reads and test ok once.
  size_t need(size_t n) {
    if (!ok || p + n > d.size()) {
      ok = false;
      return 0;
    }
    size_t at = p;
    p += n;
    return at;
  }
  uint32_t u8() {
    size_t at = need(1);
    return ok ? d[at] : 0;
  }
  uint32_t u16() {
    size_t at = need(2);
    return ok ? static_cast<uint32_t>(d[at] << 8 | d[at + 1]) : 0;
  }
  uint32_t u24() {
    size_t at = need(3);
    return ok ? static_cast<uint32_t>(d[at] << 16 | d[at + 1] << 8 | d[at + 2]) : 0;
  }
};

// The server name of a TLS ClientHello in its first record.
bool sniffTls(std::span<const uint8_t> data, std::string* sni) {
  Reader r{data};
  if (r.u8() != 0x16) return false;  // handshake record
  r.u16();                           // record version
  uint32_t rec_len = r.u16();
  if (!r.ok) return false;
  // The five header bytes were read, so the subtraction cannot wrap. The view ends at the record's
  // length or at the data received, whichever is shorter.
  Reader h{data.subspan(5, std::min<size_t>(rec_len, data.size() - 5))};
  if (h.u8() != 0x01) return false;  // ClientHello
  h.u24();
  h.u16();      // client version
  h.need(32);   // random
  h.need(h.u8());   // session id
  h.need(h.u16());  // cipher suites
  h.need(h.u8());   // compression methods
  uint32_t ext_len = h.u16();
  if (!h.ok) return true;  // a hello without extensions (or cut short): TLS, no name
  // Clamping to the bytes at hand lets a cut-off hello still give its name, provided that
  // extension arrived whole.
  size_t end = std::min(h.p + ext_len, h.d.size());
  while (h.ok && h.p + 4 <= end) {
    uint32_t type = h.u16();
    uint32_t len = h.u16();
    size_t at = h.need(len);
    if (!h.ok) break;
    if (type != 0) continue;  // server_name
    Reader e{h.d.subspan(at, len)};
    e.u16();  // list length
    while (e.ok && e.p < e.d.size()) {
      uint32_t name_type = e.u8();
      uint32_t name_len = e.u16();
      size_t nat = e.need(name_len);
      if (!e.ok) break;
      if (name_type == 0) {
        std::string_view name(reinterpret_cast<const char*>(e.d.data() + nat), name_len);
        if (validHost(name)) *sni = lower(name);
        return true;
      }
    }
  }
  return true;
}

bool sniffHttp(std::span<const uint8_t> data, std::string* host) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::string_view kMethods[] = {"GET ",    "POST ",  "HEAD ",  "PUT ",
                                                  "DELETE ", "OPTIONS ", "PATCH ", "CONNECT "};
  bool method = false;
  for (std::string_view m : kMethods) method = method || s.starts_with(m);
  if (!method) return false;
  size_t line = s.find("\r\n");
  // line is the CRLF ending the previous line. A header without its own CRLF is not read, as its
  // value may be cut short, and an empty line ends the search. From "Host: Example.com:8080" the
  // result is "example.com".
  while (line != std::string_view::npos) {
    size_t next = s.find("\r\n", line + 2);
    if (next == std::string_view::npos || next == line + 2) break;
    std::string_view header = s.substr(line + 2, next - line - 2);
    if (header.size() > 5 && lower(header.substr(0, 5)) == "host:") {
      std::string_view v = header.substr(5);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // A bracketed IPv6 literal keeps its colons and then fails validHost, so the protocol is
      // reported without a name.
      if (!v.empty() && v.front() != '[') {
        if (size_t colon = v.rfind(':'); colon != std::string_view::npos) v = v.substr(0, colon);
      }
      if (validHost(v)) *host = lower(v);
      break;
    }
    line = next;
  }
  return true;
}

}  // namespace

Sniffed SniffStream(std::span<const uint8_t> data, uint16_t port) {
  Sniffed out;
  if (sniffTls(data, &out.domain)) {
    out.protocol = "tls";
  } else if (sniffHttp(data, &out.domain)) {
    out.protocol = "http";
  } else if (port == 53 && data.size() >= 14) {
    size_t len = static_cast<size_t>(data[0] << 8 | data[1]);
    if (len + 2 <= data.size() && ParseQuery(data.subspan(2, len))) out.protocol = "dns";
  }
  return out;
}

Sniffed SniffDatagram(std::span<const uint8_t> data) {
  Sniffed out;
  if (auto q = ParseQuery(data)) {
    out.protocol = "dns";
    out.domain = q->name;
  }
  return out;
}

bool SniffCanFind(std::string_view protocol, bool tcp, uint16_t port) {
  if (protocol.empty()) return true;
  if (!tcp) return protocol == "dns";
  return protocol == "tls" || protocol == "http" || (protocol == "dns" && port == 53);
}

}  // namespace quilo::datapath
