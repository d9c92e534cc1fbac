/*
 * Reads what the account API offers for sign-in and decides which origins may be used. The client
 * works with or without an origin set, and most methods branch on that first: without one, its own
 * origin is the only candidate. Capabilities merges a general answer with one read from the
 * client's own origin, while PublicAccountCapabilities leaves out the quick sign-in part.
 * AdmitCatalogOrigin has the set choose an origin and then asks TrustedOrigin, which searches the
 * list built by QuickSelectableOrigins.
 */
#include "core/account/capabilities.h"

#include <algorithm>

#include "core/account/client.h"
#include "core/account/jsonfields.h"
#include "core/account/origins.h"
#include "core/account/selector.h"

namespace quilo::account {
namespace {

// All four conditions must hold: the feature is on, the method is offered, contract version 2 is
// listed and the origin is listed. Origins are compared as exact text, so the caller must pass the
// same spelling as the list.
bool quickAvailable(const QuickCapabilities& q, bool method, std::string_view origin) {
  const auto& versions = q.contract_versions;
  const auto& origins = q.allowed_public_origins;
  return q.enabled && method && std::find(versions.begin(), versions.end(), 2) != versions.end() &&
         std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Keeps the first occurrence and its position, so earlier candidates stay ahead; repeats within
// items are dropped too.
void appendNew(std::vector<std::string>& out, const std::vector<std::string>& items) {
  for (const std::string& o : items) {
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  }
}

}  // namespace

bool QuickCapabilities::EmailAvailable(std::string_view origin) const {
  return quickAvailable(*this, email_otp, origin);
}

bool QuickCapabilities::LoginRequestAvailable(std::string_view origin) const {
  return quickAvailable(*this, login_requests, origin);
}

const json::Table<QuickCapabilities>& JsonFields(json::Tag<QuickCapabilities>) {
  static const json::Table<QuickCapabilities> table{
      json::Field("enabled", &QuickCapabilities::enabled, kAnswer),
      json::Field("apple", &QuickCapabilities::apple, kAnswer),
      json::Field("google", &QuickCapabilities::google, kAnswer),
      json::Field("telegram", &QuickCapabilities::telegram, kAnswer),
      json::Field("email_otp", &QuickCapabilities::email_otp, kAnswer),
      json::Field("login_requests", &QuickCapabilities::login_requests, kAnswer),
      json::Field("contract_versions", &QuickCapabilities::contract_versions, kAnswer),
      json::Field("allowed_public_origins", &QuickCapabilities::allowed_public_origins, kAnswer),
  };
  return table;
}

const json::Table<Capabilities>& JsonFields(json::Tag<Capabilities>) {
  static const json::Table<Capabilities> table{
      json::Field("quick_auth", &Capabilities::quick_auth, kAnswer),
      json::Field("email_registration", &Capabilities::email_registration, kAnswer),
  };
  return table;
}

base::Result<Capabilities> Client::Capabilities(const base::Context& ctx) const {
  // Qualified because inside Client the plain name means this method.
  account::Capabilities first;
  Outcome got = request(ctx, "GET", kCapabilitiesPath, {}, {}, false, std::nullopt, into(first),
                        {200});
  // Without an origin set there is no second source to ask, so the single answer is returned
  // whole.
  if (!origins_) {
    if (got.err) return base::Fail(got.err);
    return first;
  }
  // The quick sign-in part must describe this very origin, so it is read there alone.
  account::Capabilities own;
  Outcome own_got;
  auto bound = ForAccountOrigin(origin_);
  if (bound) {
    own_got = bound->request(ctx, "GET", kCapabilitiesPath, {}, {}, false, std::nullopt,
                             into(own), {200});
  } else {
    own_got.err = bound.error();
  }
  // A cancelled or expired context makes both requests fail; it is reported as such before either
  // result is used.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (got.err) {
    // The general request has failed here, so the own origin's answer stands in for all of it, or
    // its error is returned if that failed as well.
    if (own_got.err) return base::Fail(own_got.err);
    return own;
  }
  // If the own origin gave no answer, the quick part of the general answer is still replaced,
  // since it may describe another origin.
  first.quick_auth = own_got.err ? QuickCapabilities{} : std::move(own.quick_auth);
  return first;
}

base::Result<Capabilities> Client::PublicAccountCapabilities(const base::Context& ctx) const {
  account::Capabilities caps;
  Outcome got = request(ctx, "GET", kCapabilitiesPath, {}, {}, false, std::nullopt, into(caps),
                        {200});
  if (got.err) return base::Fail(got.err);
  // The quick part is tied to an origin, so it is reset and only the rest of the answer is passed
  // on.
  caps.quick_auth = {};
  return caps;
}

base::Error Client::PrepareVPNConnection(const base::Context& ctx) const {
  if (!origins_) return {};
  // The failure is reported before choose runs, so that the choice is made with it known.
  origins_->requestFailed();
  auto chosen = origins_->choose(ctx);
  return chosen ? base::Error() : chosen.error();
}

base::Result<bool> Client::AdmitCatalogOrigin(const base::Context& ctx,
                                              std::string_view origin) const {
  if (!CanonicalAccountOrigin(origin)) return base::Fail(ErrInvalidResponse);
  // A configured origin needs no choice and no request, so it is admitted even when choosing would
  // fail.
  if (ConfiguredAccountOrigin(origin)) return true;
  if (!origins_) return false;
  auto chosen = origins_->choose(ctx);
  // A failed choice is an error, not a false: it says nothing about the origin.
  if (!chosen) return base::Fail(chosen.error());
  return TrustedOrigin(origin);
}

std::vector<std::string> Client::QuickSelectableOrigins(bool exclude_control) const {
  std::vector<std::string> candidates;
  if (!origins_) {
    candidates = {origin_};
  } else {
    candidates = origins_->currentOrigins();
    // Both iterators must belong to one list, so defaultCatalogOrigins has to return the same
    // object on each call.
    candidates.insert(candidates.end(), defaultCatalogOrigins().begin(),
                      defaultCatalogOrigins().end());
  }
  std::vector<std::string> out;
  appendNew(out, candidates);
  // Removed after the merge, so the control origin is gone whichever list it came from.
  if (exclude_control) std::erase(out, controlOrigin());
  return out;
}

bool Client::TrustedOrigin(std::string_view origin) const {
  if (!CanonicalAccountOrigin(origin)) return false;
  if (ConfiguredAccountOrigin(origin)) return true;
  // The control origin is kept in the list here, so it counts as trusted when it is among the
  // candidates.
  auto selectable = QuickSelectableOrigins(false);
  return std::find(selectable.begin(), selectable.end(), origin) != selectable.end();
}

}  // namespace quilo::account
