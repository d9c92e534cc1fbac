// The account-deletion page: the link for the signed-in account, the web page check that proves a
// front-end page is served with all its scripts and style sheets (the quick endpoint selection
// uses it for the device page too), and the search over the public origins for one that serves
// the page completely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/http/http.h"

namespace quilo::account {

// The origins that may serve the deletion page, in order: web, first alternate, second alternate.
const std::vector<std::string>& deletionOrigins();

// origin + "/account-deletion?account=<id>" and, for language "en", "&lang=en". The id must be a
// canonical lower-case UUID other than the all-zero one, the language "ru" or "en" and the origin
// a deletion origin; the built link is parsed again and must say exactly that. ErrInvalidResponse
// otherwise.
base::Result<std::string> deletionLink(std::string_view origin, std::string_view account_id,
                                       std::string_view language);

// The web page check: a complete front-end page (ending in "</html>", holding id="__nuxt") whose
// module scripts, style sheets and module preloads name 2 to 64 distinct local asset paths, at
// least one of them by a module script. Returns the paths in order of first appearance; any
// other page, or a counted tag whose path is not a plain local .js or .css file, is
// ErrInvalidResponse.
base::Result<std::vector<std::string>> deletionAssets(std::string_view page);

// The deletion link at the first deletion origin that serves the page with every asset, found by
// probing all of them at once under a 10 s limit. A bad id or language fails at once
// (ErrInvalidResponse); no origin serving it completely is ErrUnreachable; the end of ctx or of
// the limit the context's error.
base::Result<std::string> browserDeletionURL(const base::Context& ctx, std::string_view account_id,
                                             std::string_view language,
                                             std::shared_ptr<http::Transport> transport,
                                             base::Clock& clock);
// browserDeletionURL over the platform's default HTTPS transport and the real clock.
base::Result<std::string> BrowserDeletionURL(const base::Context& ctx, std::string_view account_id,
                                             std::string_view language);

}  // namespace quilo::account
