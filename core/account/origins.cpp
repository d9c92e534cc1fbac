/*
 * Holds the origin list fixed at build time and decides which origin texts are acceptable.
 * CanonicalAccountOrigin is the base rule: the trusted-list and built-in-list checks run it first,
 * and since it admits one spelling per origin, plain string comparison is enough afterwards.
 * validCatalogOrigin is a separate rule for DNS names without a port. The lists are function-local
 * statics, built on first use and shared by reference, and they are read by index, so the order of
 * the macros matters.
 */
#include "core/account/origins.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/json/json.h"
#include "base/url.h"

#ifndef QUILO_ACCOUNT_WEB_ORIGIN
#error "the build sets the account origins"
#endif

namespace quilo::account {

const std::vector<std::string>& ConfiguredAccountOrigins() {
  static const std::vector<std::string> origins = {
      QUILO_ACCOUNT_WEB_ORIGIN, QUILO_ACCOUNT_WEBAPP_ORIGIN, QUILO_ACCOUNT_ALT1_ORIGIN,
      QUILO_ACCOUNT_ALT2_ORIGIN, QUILO_ACCOUNT_CONTROL_ORIGIN};
  return origins;
}

const std::string& webOrigin() { return ConfiguredAccountOrigins()[0]; }
const std::string& controlOrigin() { return ConfiguredAccountOrigins()[4]; }

const std::vector<std::string>& defaultCatalogOrigins() {
  static const std::vector<std::string> origins = {
      ConfiguredAccountOrigins()[0], ConfiguredAccountOrigins()[2], ConfiguredAccountOrigins()[3],
      ConfiguredAccountOrigins()[4]};
  return origins;
}

bool CanonicalAccountOrigin(std::string_view origin) {
  if (origin.empty() || origin.size() > 255) return false;
  if (origin.find_first_of("@\\\r\n\t") != std::string_view::npos) return false;
  auto u = base::ParseHttpsUrl(origin);
  if (!u || u->scheme != "https") return false;
  // A port is written as its number: no leading zero (which a URL parser would drop), at most
  // 65535, and not the default 443, which is left out.
  if (u->has_port) {
    const std::string& p = u->port;
    if (p.empty() || p.size() > 5 || p.front() == '0' || p == "443") return false;
    // Catches what the length test lets through: "65536" has five digits but does not fit in 16
    // bits.
    if (!base::ParseUint<uint16_t>(p)) return false;
  }
  // host includes the port and hostname does not, which is why the final comparison can rebuild
  // the whole origin from host.
  if (base::AsciiLowered(u->host) != u->host) return false;
  if (u->has_userinfo || !u->path.empty() || u->has_query || u->has_fragment) return false;
  // Nothing was dropped or changed on the way: the input is its own serialisation.
  return "https://" + u->host == origin;
}

bool ValidTrustedOrigins(const std::vector<std::string>& origins) {
  if (origins.size() > 16) return false;
  for (size_t i = 0; i < origins.size(); ++i) {
    if (!CanonicalAccountOrigin(origins[i])) return false;
    // Compares each entry with those before it; with 16 entries that is at most 120 comparisons.
    for (size_t j = 0; j < i; ++j) {
      if (origins[j] == origins[i]) return false;
    }
  }
  // The size limit can bite before the count does: four origins of 255 characters take 1028 bytes
  // with their quotes alone.
  auto encoded = json::Encode(origins);
  return encoded && encoded->size() <= 1024;
}

bool TrustedAccountOrigin(std::string_view origin, const std::vector<std::string>& trusted) {
  // An invalid list refuses every origin, the web origin included. An empty list leaves only the
  // web origin.
  if (!CanonicalAccountOrigin(origin) || !ValidTrustedOrigins(trusted)) return false;
  return origin == webOrigin() || std::find(trusted.begin(), trusted.end(), origin) != trusted.end();
}

bool ConfiguredAccountOrigin(std::string_view origin) {
  if (!CanonicalAccountOrigin(origin)) return false;
  const auto& all = ConfiguredAccountOrigins();
  return std::find(all.begin(), all.end(), origin) != all.end();
}

std::string AccountOriginHost(std::string_view origin) {
  base::Result<base::HttpsUrl> url = base::ParseHttpsUrl(origin);
  if (!url) return "";
  return url->hostname;
}

bool validCatalogOrigin(std::string_view origin) {
  auto u = base::ParseHttpsUrl(origin);
  if (!u || u->scheme != "https" || u->has_userinfo || u->has_port || !u->path.empty() ||
      u->has_query || u->has_fragment) {
    return false;
  }
  const std::string& host = u->hostname;
  // Refuses any text the parser changed, such as a host in upper case.
  if ("https://" + host != origin) return false;
  if (host.find('.') == std::string::npos || host.find_first_of(":[]") != std::string::npos) {
    return false;
  }
  if (host.empty() || host.size() > 253 || host == "localhost" || host.ends_with(".local")) {
    return false;
  }
  if (host.find_first_not_of("0123456789.") == std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label(host.data() + start,
                           (dot == std::string::npos ? host.size() : dot) - start);
    // An empty label means two dots in a row or a dot at either end: "a.b." leaves an empty last
    // label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

bool mailRequest(std::string_view path) {
  // Whole paths are compared, not prefixes, so the resend path needs its own entry beside
  // "/auth/email".
  static constexpr std::array<std::string_view, 5> kPaths = {
      "/api/mobile/v1/auth/email", "/api/mobile/v1/auth/register",
      "/api/mobile/v1/auth/email/resend", "/api/mobile/v1/auth/password/reset-request",
      "/api/mobile/v1/auth/password/setup-request"};
  return std::find(kPaths.begin(), kPaths.end(), path) != kPaths.end();
}

}  // namespace quilo::account
