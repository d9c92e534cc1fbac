/*
 * Cuts an https URL into its parts and, separately, turns a raw query into decoded key and value
 * pairs. ParseHttpsUrl works from the outside in: scheme, fragment, query and path come off first,
 * and what is left is the authority, split last into host name and port. The parts are copied, so
 * the result does not point into the input. The query stays raw until a caller hands it to
 * ParseUrlQuery, which decodes it through unescape.
 */
#include "base/url.h"

#include "base/ascii.h"
#include "base/netaddr.h"

namespace quilo::base {
namespace {

bool hostNameChar(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 pchar (unreserved, sub-delims, ":" and "@") and "/"; "%" is handled by the caller.
bool pathChar(char c) {
  return IsAsciiAlnum(c) ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool ipv6Literal(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    if (!IsAsciiHexDigit(c) && c != ':' && c != '.') return false;
  }
  Result<IpAddress> a = IpAddress::Parse(h);
  return a && a->IsV6();
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The bound comes first so that the digits are read only if present: "%4" alone gives 0 + 2
      // >= 2 and fails.
      if (i + 2 >= s.size() || !IsAsciiHexDigit(s[i + 1]) || !IsAsciiHexDigit(s[i + 2])) {
        return Fail(ErrBadUrl);
      }
      // For "%2b" this is 2 * 16 + 11 = 43, a "+" that is not looked at again and so stays a plus.
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<HttpsUrl> ParseHttpsUrl(std::string_view text) {
  // Unsigned, since a signed byte from 0x80 up would be negative and count as <= 0x20.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return Fail(ErrBadUrl);
  }
  HttpsUrl u;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !EqualAsciiFold(text.substr(0, colon), "https")) {
    return Fail(ErrBadUrl);
  }
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(ErrBadUrl);
  rest.remove_prefix(2);
  // The fragment goes first because a "?" after "#" belongs to it: "x#top?no" has no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  for (char c : u.path) {
    if (c == '%') {
      u.escaped = true;
    } else if (!pathChar(c)) {
      return Fail(ErrBadUrl);
    }
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  u.host = std::string(authority);
  std::string_view port_part;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(ErrBadUrl);
    u.hostname = std::string(authority.substr(1, close - 1));
    if (!ipv6Literal(u.hostname)) return Fail(ErrBadUrl);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part[0] != ':') return Fail(ErrBadUrl);
  } else {
    // The last colon splits, so "h:1:2" gives the host name "h:1", which the character check
    // refuses.
    const size_t c = authority.rfind(':');
    u.hostname = std::string(authority.substr(0, c));
    if (u.hostname.empty()) return Fail(ErrBadUrl);
    for (char h : u.hostname) {
      if (!hostNameChar(h)) return Fail(ErrBadUrl);
    }
    // The colon stays in port_part to tell "h:" (a port, but empty) from "h" (none).
    port_part = c == std::string_view::npos ? std::string_view() : authority.substr(c);
  }
  if (!port_part.empty()) {
    u.has_port = true;
    u.port = std::string(port_part.substr(1));
    for (char c : u.port) {
      if (!IsAsciiDigit(c)) return Fail(ErrBadUrl);
    }
  }
  return u;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseUrlQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Checked before decoding, so "%3B" can still put a ";" into a key or value.
    if (part.find(';') != std::string_view::npos) return Fail(ErrBadUrl);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    Result<std::string> key = unescape(part.substr(0, eq));
    Result<std::string> value =
        unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return Fail(ErrBadUrl);
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace quilo::base
