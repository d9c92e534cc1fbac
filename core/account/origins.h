// Account origins: the build-time list, and the rules an origin text must follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilo::account {

// The five built-in origins, in order: web, web app, first alternate, second alternate, control
// API. Each is "https://" + a host name.
const std::vector<std::string>& ConfiguredAccountOrigins();
const std::string& webOrigin();
const std::string& controlOrigin();
// The origin list in force while no catalog is held: web, first alternate, second alternate,
// control API.
const std::vector<std::string>& defaultCatalogOrigins();

// "https://" + lower-case host [":" port], the port 1 to 65535 without leading zeros and other
// than 443, with nothing else and nothing a URL parser would change.
bool CanonicalAccountOrigin(std::string_view origin);
// At most 16 canonical origins, none twice, whose JSON array takes at most 1024 bytes.
bool ValidTrustedOrigins(const std::vector<std::string>& origins);
// A canonical origin that is the web origin or one of a valid trusted list.
bool TrustedAccountOrigin(std::string_view origin, const std::vector<std::string>& trusted);
// A canonical origin that is one of the five built-in ones.
bool ConfiguredAccountOrigin(std::string_view origin);
// The host of an account origin URL without its port (an IP literal without its brackets); empty
// when it does not parse.
std::string AccountOriginHost(std::string_view origin);

// An origin a catalog may list: "https://" + a lower-case DNS name of two or more labels, no
// port, no IP literal, not "localhost" or ".local".
bool validCatalogOrigin(std::string_view origin);

// The e-mail-link paths: they name their origin in a header and never go to the control API.
bool mailRequest(std::string_view path);

}  // namespace quilo::account
