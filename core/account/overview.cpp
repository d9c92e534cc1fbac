/*
 * Fetches the signed-in account and hands it out only when the answer is consistent.
 * Client::Account checks its arguments, sends the request with the access token, has the body
 * decoded through the field table and passes the result to validOverview. Bad arguments, a failed
 * request and an inconsistent answer each end in an error, so a caller never receives a partly
 * checked overview.
 */
#include "core/account/overview.h"

#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/jsonfields.h"

namespace quilo::account {
namespace {

constexpr std::string_view kAccountPath = "/api/mobile/v1/account";

// Unlike the bootstrap, a free account may come without a quota here.
bool entitlementValid(const Entitlement& e, const std::optional<Quota>& quota) {
  if (e.kind == "free") return !e.unlimited && !e.ad_free;
  if (e.kind == "premium") return e.unlimited && e.ad_free && !quota.has_value();
  return false;
}

}  // namespace

const json::Table<Overview>& JsonFields(json::Tag<Overview>) {
  static const json::Table<Overview> table{
      json::Field("identity_state", &Overview::identity_state, kAnswer),
      json::Field("identities", &Overview::identities, kAnswer),
      json::Field("customer", &Overview::customer, kAnswer),
      json::Field("verification", &Overview::verification, kAnswer),
      json::Field("entitlement", &Overview::entitlement, kAnswer),
      json::Field("quota", &Overview::quota, kAnswer | json::kOmitEmpty),
      OptionalTimeField("deletion_scheduled_at", &Overview::deletion_scheduled_at),
  };
  return table;
}

bool Overview::HasVerifiedIdentity() const {
  // The identities are checked again because an Overview can also be filled in by hand; the state
  // text alone proves nothing about them.
  return identity_state == "verified" && ValidIdentities(identity_state, identities);
}

bool validOverview(const Overview& o, std::string_view customer_id) {
  if (o.customer.id != customer_id || !validCustomer(o.customer, o.verification.state)) {
    return false;
  }
  if (!ValidIdentities(o.identity_state, o.identities)) return false;
  if (!entitlementValid(o.entitlement, o.quota)) return false;
  // A missing quota can only belong to a free account here, as entitlementValid has already
  // refused a premium account that has one.
  return !o.quota || validQuota(*o.quota);
}

base::Result<Overview> Client::Account(const base::Context& ctx, const base::Secret& access_token,
                                       std::string_view customer_id) const {
  // Runs before the request, so a malformed token or id is never sent.
  if (!validSecret(access_token) || !validID(customer_id)) {
    return base::Fail(ErrInvalidCredentials);
  }
  Overview overview;
  Outcome got = request(ctx, "GET", kAccountPath, access_token, {}, false, std::nullopt,
                        into(overview), {200});
  if (got.err) return base::Fail(got.err);
  if (!validOverview(overview, customer_id)) return base::Fail(ErrInvalidResponse);
  return overview;
}

}  // namespace quilo::account
