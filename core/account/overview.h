// The account overview: what the app shows and checks about the signed-in account.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/time.h"
#include "core/account/bootstrap.h"
#include "core/account/session.h"

namespace quilo::account {

struct Overview {
  std::string identity_state;
  std::optional<std::vector<Identity>> identities;  // absent or null is refused by the checks
  account::Customer customer;
  account::Verification verification;
  account::Entitlement entitlement;
  std::optional<Quota> quota;
  std::optional<base::Time> deletion_scheduled_at;

  // The identity state is "verified" and the identities agree with it.
  bool HasVerifiedIdentity() const;
};
const json::Table<Overview>& JsonFields(json::Tag<Overview>);

// The overview's rules for the customer asked for, in order: the same customer id (exactly) and a
// valid customer, valid identities, the entitlement ("free" with neither flag, "premium" with
// both and no quota) and a valid quota when there is one.
bool validOverview(const Overview& o, std::string_view customer_id);

}  // namespace quilo::account
