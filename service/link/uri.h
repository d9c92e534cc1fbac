// A reader for share links in URI form: scheme://[userinfo@]host[:port][/path][?query][#fragment].
//
// It is deliberately small and strict: control characters anywhere, a bad percent escape, a
// character a user name or host may not hold, or a port that is not all digits make the whole
// text unreadable. Only the parts the link parsers use are kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::link {

inline const base::Error ErrBadURI = base::Error::New("link is not a valid URI");

struct UserInfo {
  std::string username;         // percent-decoded
  std::string password;         // percent-decoded
  bool password_given = false;  // a ':' was present, even with nothing after it
};

struct URI {
  std::string scheme;                // lower case
  std::optional<UserInfo> userinfo;  // absent when the authority has no '@'
  std::string host;                  // without port; an IPv6 literal without its brackets
  std::string port;                  // the digits after the host, possibly empty
  std::string path;                  // percent-decoded
  std::string raw_query;             // between '?' and '#', as written
  std::string fragment;              // percent-decoded
};

// Fails with ErrBadURI.
base::Result<URI> ParseURI(std::string_view text);

// Decodes %XX escapes; with plus_is_space, '+' becomes ' ' (the form reading). Fails on a '%'
// not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace quilo::link
