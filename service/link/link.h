// Share links: one text per server profile, turned into a Server record.
//
// Parse trims the link, dispatches on its scheme, takes the country from a flag in the name and
// checks every text field for UTF-8. The package holds no mutable state and is safe to call from
// any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/server/server.h"

namespace quilo::link {

// Every error of the unsupported kind matches this value (base::Is).
inline const base::Error ErrLinkUnsupported = base::Error::New("unsupported link");
// "unsupported link\nlink has no scheme"
inline const base::Error ErrLinkNoScheme =
    base::Join({ErrLinkUnsupported, base::Error::New("link has no scheme")});
// "unsupported link\nlink scheme is not supported"
inline const base::Error ErrLinkUnknownScheme =
    base::Join({ErrLinkUnsupported, base::Error::New("link scheme is not supported")});

// The parsed record, or the error (and no record).
base::Result<server::Server> Parse(std::string_view link);

// Base64 as share links use it: surrounding white space ignored, then standard padded, standard
// unpadded, URL-safe padded and URL-safe unpadded are tried in that order.
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quilo::link
