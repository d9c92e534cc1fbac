#include "service/link/uri.h"

#include <cstdint>

#include "base/ascii.h"

namespace quilo::link {
namespace {

using base::HexDigitValue;
using base::IsAsciiAlpha;
using base::IsAsciiDigit;
using base::IsAsciiHexDigit;
// The byte of the escape "%XY" at text[i], or -1 when it is not one.
int escapeAt(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || !IsAsciiHexDigit(text[i + 1]) || !IsAsciiHexDigit(text[i + 2]))
    return -1;
  return HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]);
}
bool isUnreserved(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return c != 0 && std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !IsAsciiAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// RFC 3986 userinfo: unreserved, sub-delims, ':' and escapes; '@' too, since the authority is
// split at its last '@'.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// A registered name: unreserved, sub-delims, raw non-ASCII bytes (international names, checked for
// UTF-8 later) and escapes of non-ASCII bytes only, so an escape cannot smuggle in a delimiter.
std::optional<std::string> decodeRegName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int v = escapeAt(s, i);
      if (v < 0x80) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || isUnreserved(c) || isSubDelim(c)) {
      out.push_back(c);
      continue;
    }
    return std::nullopt;
  }
  return out;
}

// The inside of "[...]": IPv6 literal characters, optionally with a zone "%25zone". Whether the
// literal is a well-formed address is for the address parser of whoever uses it.
std::optional<std::string> decodeBracketed(std::string_view s) {
  std::string_view zone;
  size_t pct = s.find('%');
  std::string_view literal = s.substr(0, pct);
  if (pct != std::string_view::npos) {
    if (s.substr(pct, 3) != "%25") return std::nullopt;
    zone = s.substr(pct + 3);
    if (zone.empty()) return std::nullopt;
  }
  if (literal.empty()) return std::nullopt;
  for (char c : literal) {
    if (!IsAsciiHexDigit(c) && c != ':' && c != '.') return std::nullopt;
  }
  std::string out(literal);
  if (pct != std::string_view::npos) {
    for (char c : zone) {
      if (!isUnreserved(c) && c != '%') return std::nullopt;
    }
    auto decoded = PercentDecode(zone, false);
    if (!decoded) return std::nullopt;
    out += '%';
    out += *decoded;
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int v = escapeAt(text, i);
      if (v < 0) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<URI> ParseURI(std::string_view text) {
  if (hasControl(text)) return base::Fail(ErrBadURI);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return base::Fail(ErrBadURI);
  std::string_view scheme = text.substr(0, sep);
  if (!validScheme(scheme)) return base::Fail(ErrBadURI);

  URI uri;
  uri.scheme = base::AsciiLowered(scheme);

  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = PercentDecode(rest.substr(hash + 1), false);
    if (!fragment) return base::Fail(ErrBadURI);
    uri.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    uri.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    auto path = PercentDecode(rest.substr(slash), false);
    if (!path) return base::Fail(ErrBadURI);
    uri.path = std::move(*path);
  }

  std::string_view hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (!validUserinfo(info)) return base::Fail(ErrBadURI);
    UserInfo ui;
    size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon), false);
    if (!user) return base::Fail(ErrBadURI);
    ui.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(info.substr(colon + 1), false);
      if (!pass) return base::Fail(ErrBadURI);
      ui.password = std::move(*pass);
      ui.password_given = true;
    }
    uri.userinfo = std::move(ui);
  }

  std::string_view host = hostport;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return base::Fail(ErrBadURI);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !allDigits(after.substr(1))) return base::Fail(ErrBadURI);
      uri.port = std::string(after.substr(1));
    }
    auto decoded = decodeBracketed(hostport.substr(1, close - 1));
    if (!decoded) return base::Fail(ErrBadURI);
    uri.host = std::move(*decoded);
    return uri;
  }
  if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    if (!allDigits(port)) return base::Fail(ErrBadURI);
    uri.port = std::string(port);
    host = hostport.substr(0, colon);
  }
  auto decoded = decodeRegName(host);
  if (!decoded) return base::Fail(ErrBadURI);
  uri.host = std::move(*decoded);
  return uri;
}

}  // namespace quilo::link
