/*
 * Splits a URL by cutting pieces off in a fixed order: scheme, fragment, query, then authority and
 * path. The pieces stay as written, apart from the lowered scheme, and nothing in them is
 * percent-decoded. Query text is decoded separately by parseQuery, which takes the raw query that
 * parseURL stored.
 */
#include "core/desktop/account/url.h"

#include "core/desktop/account/errors.h"

namespace quilo::account {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Needs a character that IsHex accepted; setting bit 0x20 lowers a letter, so 'B' and 'b' both
// give 11.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool ValidHostChars(std::string_view h) {
  for (char c : h) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    return false;
  }
  return true;
}

bool ValidIPv6Chars(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    if (IsHex(c) || c == ':' || c == '.') continue;
    return false;
  }
  return true;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Fail(ErrInvalidResponse);
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<ParsedURL> parseURL(std::string_view text) {
  // The unsigned type matters: bytes from 0x80 up would be negative as signed char and fail here
  // as if they were control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return base::Fail(ErrInvalidResponse);
  }
  ParsedURL u;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) {
    return base::Fail(ErrInvalidResponse);
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) {
      return base::Fail(ErrInvalidResponse);
    }
    u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first because a '?' after '#' belongs to it: "x:/a#b?c" has the fragment
  // "b?c" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority: "x:/a" keeps a rooted path, "x:a" is marked opaque, and
  // the host fields stay empty.
  if (!rest.starts_with("//")) {
    u.opaque = !rest.starts_with("/");
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last '@' ends the user information, so "a@b@c" has the host "c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  u.host = std::string(authority);
  std::string_view hostport = authority;
  // "[::1]:80" gives the hostname "::1" and leaves ":80" for the port step; after the bracket only
  // a ':' may follow.
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail(ErrInvalidResponse);
    u.hostname = std::string(hostport.substr(1, close - 1));
    if (!ValidIPv6Chars(u.hostname)) return base::Fail(ErrInvalidResponse);
    hostport = hostport.substr(close + 1);
    if (!hostport.empty() && hostport[0] != ':') return base::Fail(ErrInvalidResponse);
  } else {
    // A name with two colons, such as "a:b:80", keeps "a:b" as hostname and fails the character
    // check.
    size_t c = hostport.rfind(':');
    u.hostname = std::string(hostport.substr(0, c));
    if (!ValidHostChars(u.hostname)) return base::Fail(ErrInvalidResponse);
    hostport = c == std::string_view::npos ? std::string_view() : hostport.substr(c);
  }
  // A bare ':' sets has_port with an empty port. The digits stay text, with no range check.
  if (!hostport.empty()) {
    u.has_port = true;
    u.port = std::string(hostport.substr(1));
    for (char c : u.port) {
      if (!IsDigit(c)) return base::Fail(ErrInvalidResponse);
    }
  }
  return u;
}

base::Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Checked before decoding, so a ';' written as "%3B" is accepted.
    if (part.find(';') != std::string_view::npos) return base::Fail(ErrInvalidResponse);
    if (part.empty()) continue;
    // Only the first '=' splits: "a=b=c" is "a" with "b=c", and "a" alone has an empty value.
    // Repeated keys are all kept.
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return base::Fail(ErrInvalidResponse);
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace quilo::account
