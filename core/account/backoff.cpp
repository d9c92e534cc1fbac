/*
 * Turns retry text into a time to ask again and keeps such times per token digest. remember only
 * ever moves a token's time later, and until reads it back before a request. Both hash the token
 * before taking the one mutex that guards the map.
 */
#include "core/account/backoff.h"

#include <chrono>
#include <cstdint>

#include "base/crypto.h"
#include "base/decimal.h"
#include "base/unicode.h"

namespace quilo::account {
namespace {

base::Time Plus(const base::Time& t, base::Duration d) {
  auto r = t.Add(d);
  return r ? *r : t;
}

}  // namespace

base::Time bootstrapRetryAt(std::string_view text, const base::Time& now) {
  text = base::TrimUnicodeSpace(text);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    constexpr uint64_t kDay = 86400;
    // The text is digits only here, so a failed parse means a number too large for 64 bits; it
    // gets the same 24 h as 86400.
    const std::optional<uint64_t> seconds = base::ParseUint<uint64_t>(text);
    if (!seconds || *seconds >= kDay) return Plus(now, std::chrono::hours(24));
    return Plus(now, std::chrono::seconds(*seconds));
  }
  if (auto date = base::ParseHTTPDate(text, now)) {
    if (*date < now) return now;
    const base::Time cap = Plus(now, std::chrono::hours(24));
    return *date > cap ? cap : *date;
  }
  return Plus(now, std::chrono::seconds(5));
}

base::Time BootstrapBackoff::until(const base::Secret& token, const base::Time& now) {
  const std::string digest = base::Sha256(token.Reveal());
  std::lock_guard lock(mu_);
  // Every lookup prunes for all tokens, so passed deadlines do not pile up.
  std::erase_if(deadlines_, [&now](const auto& entry) { return entry.second <= now; });
  auto it = deadlines_.find(digest);
  return it == deadlines_.end() ? base::Time() : it->second;
}

void BootstrapBackoff::remember(const base::Secret& token, const base::Time& at) {
  const std::string digest = base::Sha256(token.Reveal());
  std::lock_guard lock(mu_);
  auto [it, added] = deadlines_.try_emplace(digest, at);
  if (!added && at > it->second) it->second = at;
}

}  // namespace quilo::account
