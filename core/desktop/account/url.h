// A small reader of absolute URLs, for the origin and link rules of the account client. It splits
// without normalising anything but the scheme's letter case, so callers can insist on exact forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quilo::account {

struct ParsedURL {
  std::string scheme;  // lower case
  bool opaque = false;  // "scheme:rest" without "//"
  bool has_userinfo = false;
  std::string host;      // the authority without user information: "name", "name:port", "[v6]:port"
  std::string hostname;  // without port and brackets
  bool has_port = false;
  std::string port;  // the digits after ":"
  std::string path;  // raw, as written
  bool has_query = false;
  std::string query;  // raw, without "?"
  bool has_fragment = false;
  std::string fragment;
};

// Fails (with ErrInvalidResponse) on a missing or malformed scheme, control characters or spaces,
// a port with anything but digits, or a host with characters no host name or IPv6 literal has.
base::Result<ParsedURL> parseURL(std::string_view text);

// "k=v&k2=v2" with "%XX" and "+" decoded, in order. A ";" or a bad escape fails.
base::Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query);

}  // namespace quilo::account
