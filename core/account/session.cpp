/*
 * Maps the JSON keys of a session answer to struct fields and decides whether a decoded session
 * may be used. Decoding leaves absent parts at their defaults, so the checks must run after it.
 * validSession runs the token, customer and identity checks in turn and stops at the first that
 * fails. It judges two separate state strings: verification.state against the customer's e-mail,
 * and identity_state against the identities.
 */
#include "core/account/session.h"

#include <algorithm>
#include <array>

#include "core/account/checks.h"
#include "core/account/jsonfields.h"

namespace quilo::account {

const json::Table<Tokens>& JsonFields(json::Tag<Tokens>) {
  static const json::Table<Tokens> table{
      json::Field("access_token", &Tokens::access_token, kAnswer),
      json::Field("refresh_token", &Tokens::refresh_token, kAnswer),
      TimeField("access_expires_at", &Tokens::access_expires_at),
      TimeField("refresh_expires_at", &Tokens::refresh_expires_at),
  };
  return table;
}

const json::Table<Customer>& JsonFields(json::Tag<Customer>) {
  static const json::Table<Customer> table{
      json::Field("id", &Customer::id, kAnswer),
      json::Field("email", &Customer::email, kAnswer),
      json::Field("email_verified", &Customer::email_verified, kAnswer),
      TimeField("created_at", &Customer::created_at),
  };
  return table;
}

const json::Table<Identity>& JsonFields(json::Tag<Identity>) {
  static const json::Table<Identity> table{
      json::Field("id", &Identity::id, kAnswer),
      json::Field("provider", &Identity::provider, kAnswer),
      json::Field("verified", &Identity::verified, kAnswer),
  };
  return table;
}

const json::Table<Verification>& JsonFields(json::Tag<Verification>) {
  static const json::Table<Verification> table{
      json::Field("state", &Verification::state, kAnswer),
  };
  return table;
}

const json::Table<Session>& JsonFields(json::Tag<Session>) {
  static const json::Table<Session> table{
      json::Field("identity_state", &Session::identity_state, kAnswer),
      json::Field("identities", &Session::identities, kAnswer),
      json::Field("customer", &Session::customer, kAnswer),
      json::Field("tokens", &Session::tokens, kAnswer),
      json::Field("verification", &Session::verification, kAnswer),
  };
  return table;
}

// Equal expiries pass; only a refresh expiry strictly before the access expiry is refused. Neither
// time is compared with the clock, so an expired session still passes.
bool validTokens(const Tokens& t) {
  return validSecret(t.access_token) && validSecret(t.refresh_token) &&
         !t.access_expires_at.IsZero() && !t.refresh_expires_at.IsZero() &&
         !(t.refresh_expires_at < t.access_expires_at);
}

bool validCustomer(const Customer& c, std::string_view state) {
  if (!validID(c.id) || c.created_at.IsZero()) return false;
  // The limit counts bytes: 320 pass, 321 fail. An absent e-mail gets through here and is judged
  // by state below.
  if (c.email && (c.email->empty() || c.email->size() > 320)) return false;
  if (state == "pending") return !c.email_verified;
  if (state == "verified" || state == "provisioning") return c.email && c.email_verified;
  return false;
}

bool ValidIdentities(std::string_view state,
                     const std::optional<std::vector<Identity>>& identities) {
  // Unlike verification.state, identity_state has no "provisioning" value.
  if (state != "pending" && state != "verified") return false;
  if (!identities) return false;
  static constexpr std::array<std::string_view, 5> kProviders = {"apple", "email", "password",
                                                                 "telegram", "google"};
  bool any_verified = false;
  for (size_t i = 0; i < identities->size(); ++i) {
    const Identity& id = (*identities)[i];
    if (!validID(id.id)) return false;
    for (size_t j = 0; j < i; ++j) {
      if ((*identities)[j].id == id.id) return false;
    }
    if (std::find(kProviders.begin(), kProviders.end(), id.provider) == kProviders.end()) {
      return false;
    }
    any_verified = any_verified || id.verified;
  }
  // This holds in both directions: "verified" needs at least one verified identity, "pending"
  // allows none. An empty list leaves any_verified false, so "pending" passes (false == false) and
  // "verified" fails.
  return any_verified == (state == "verified");
}

bool validSession(const Session& s) {
  return validTokens(s.tokens) && validCustomer(s.customer, s.verification.state) &&
         ValidIdentities(s.identity_state, s.identities);
}

}  // namespace quilo::account
