// Which account origins the session trusts, which API serves an origin, and the origin the
// session's own API is bound to.
#include <algorithm>
#include <string>
#include <vector>

#include "core/account/origins.h"
#include "app/session/owner.h"

namespace quilo::session {

namespace {

// The abilities of an API; none without one.
OriginAbilities abilitiesOf(const std::shared_ptr<API>& api) {
  return api ? api->Abilities() : OriginAbilities{};
}

}  // namespace

bool Owner::trustedOriginLocked(std::string_view origin) const {
  if (const account::Client* client = abilitiesOf(api_).client) {
    return client->TrustedOrigin(origin);
  }
  // A substitute API is trusted with built-in origins only, and of those with the ones the
  // custody learnt or that are built in.
  if (!account::ConfiguredAccountOrigin(origin)) return false;
  std::vector<std::string> trusted;
  if (quick_) trusted = quick_->trusted_origins;
  for (const std::string& built_in : account::ConfiguredAccountOrigins()) {
    if (std::find(trusted.begin(), trusted.end(), built_in) == trusted.end()) {
      trusted.push_back(built_in);
    }
  }
  return account::TrustedAccountOrigin(origin, trusted);
}

base::Result<std::shared_ptr<API>> Owner::apiForOriginLocked(std::string_view origin) const {
  if (!trustedOriginLocked(origin)) return base::Fail(ErrNotAvailable);
  const OriginAbilities can = abilitiesOf(api_);
  if ((!can.reporter && origin == account::webOrigin()) ||
      (can.reporter && can.reporter->QuickOrigin() == origin)) {
    return api_;
  }
  if (can.client) {
    auto client = can.client->ForOrdinaryAccountOrigin(origin);
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<API>(std::make_shared<ClientAPI>(std::move(*client)));
  }
  if (can.factory) return can.factory->AccountForOrigin(origin);
  return base::Fail(ErrNotAvailable);
}

base::Error Owner::bindAccountOriginLocked() {
  std::string origin = accountOriginLocked();
  // A quick flow in progress (other than a browser login request) lives at its own origin.
  if (const account::QuickPrivateFlow* flow = activeQuickFlow();
      flow && flow->kind != "login_requests") {
    origin = flow->origin;
  }
  auto api = apiForOriginLocked(origin);
  if (!api) return api.error();
  api_ = std::move(*api);
  return {};
}

base::Result<std::shared_ptr<const LoginRequestAPI>> Owner::loginAPIForOriginLocked(
    std::string_view origin) const {
  if (!trustedOriginLocked(origin)) return base::Fail(ErrNotAvailable);
  if (const account::Client* standard = abilitiesOf(api_).client) {
    // A login request stays at exactly the origin it was made at: no selector, no failover.
    auto client = standard->ForAccountOrigin(origin);
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<const LoginRequestAPI>(std::make_shared<ClientAPI>(std::move(*client)));
  }
  auto api = apiForOriginLocked(origin);
  if (!api) return base::Fail(api.error());
  // The operations share the ownership of the API that offers them.
  if (const LoginRequestAPI* login = abilitiesOf(*api).login_requests) {
    return std::shared_ptr<const LoginRequestAPI>(*api, login);
  }
  return base::Fail(ErrNotAvailable);
}

std::string Owner::accountOriginLocked() const {
  if (quick_ && !quick_->account_origin.empty()) return quick_->account_origin;
  return account::webOrigin();
}

}  // namespace quilo::session
