// The one reader of https URLs, for the account client's origins and links, the update feed and
// the HTTPS client. It is strict about form (nothing a well-formed https URL lacks or would not
// carry gets through) and splits without normalising anything, so that each caller can insist on
// its own exact form: an origin without path, a feed below one folder, a link with one query
// parameter. (Share links have their own reader with their own rules.)
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quilo::base {

inline const Error ErrBadUrl = Error::New("malformed https url");

struct HttpsUrl {
  std::string scheme;  // as written: "https" in any letter case
  bool has_userinfo = false;
  std::string host;      // the authority without user information: "name", "name:port", "[v6]:port"
  std::string hostname;  // without port and brackets
  bool has_port = false;
  std::string port;      // the digits after ":", as written (may be empty)
  std::string path;      // as written: empty or beginning with "/"
  bool escaped = false;  // the path holds percent escapes
  bool has_query = false;
  std::string query;  // raw, without "?"
  bool has_fragment = false;
  std::string fragment;  // raw, without "#"
};

// "https://" (the scheme in any letter case), then an authority with an optional user
// information part (reported, never read), a host and an optional port, then the path, query
// and fragment. Fails with ErrBadUrl on:
// - any space, control character or DEL anywhere;
// - another scheme, or no "//" after it;
// - an empty host, a host name with anything but ASCII letters, digits and "-._~", a bracketed
//   host that is not an IPv6 address (no zone), or text between "]" and the port;
// - a port with anything but digits;
// - a path character that RFC 3986 does not allow unescaped ("%" is allowed and sets escaped).
// The query and fragment are kept as they are for the caller to judge.
Result<HttpsUrl> ParseHttpsUrl(std::string_view text);

// A query "k=v&k2=v2" with "%XX" and "+" decoded, pairs in order, empty parts skipped. A ";" or
// a bad escape fails with ErrBadUrl.
Result<std::vector<std::pair<std::string, std::string>>> ParseUrlQuery(std::string_view query);

}  // namespace quilo::base
