// The browser side of a login request: the address the shell opens, the one-shot signal that the
// browser sign-in ended, and the sign-in providers the signed-out page offers.
//
// The shell opens only an address the session handed out for its live request and marked as
// opened, so that an address from anywhere else never reaches the browser through it.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/session/owner.h"
#include "core/account/loginrequest.h"
#include "core/account/origins.h"

namespace quilo::session {

namespace {

// The order counts: discoverProviders keeps one report slot per entry and lists an origin's
// providers in this order, whichever probe ends first.
constexpr std::string_view kProviders[] = {"telegram", "google"};

// The verification address of a login request with its provider's suffix.
std::string browserAddress(const account::QuickPrivateFlow& flow) {
  const account::LoginRequestCustody& lr = *flow.login_request;
  std::string address = lr.verification_uri;
  if (lr.browser_provider == "google" || lr.browser_provider == "telegram") {
    address += "&provider=" + lr.browser_provider;
  }
  return address;
}

}  // namespace

const json::Table<BrowserProviderOption>& JsonFields(json::Tag<BrowserProviderOption>) {
  using O = BrowserProviderOption;
  static const json::Table<O> table{
      json::Field("origin", &O::origin),
      json::Field("providers", &O::providers),
  };
  return table;
}

base::Result<std::string> Owner::LoginRequestBrowserURI() const {
  const LoginRequestPresentation p = LoginRequestSnapshot();
  if (p.paused || p.verification_uri.empty()) return base::Fail(ErrNotAvailable);
  // The address must be the device page of the request's own origin, whatever was stored.
  auto code = account::ParseLoginVerificationURI(p.verification_uri, {p.origin});
  if (!code) return base::Fail(code.error());
  std::string address = p.verification_uri;
  // Must give the same string as browserAddress, because MarkLoginRequestBrowserOpened compares
  // the two byte for byte.
  if (p.provider == "google" || p.provider == "telegram") address += "&provider=" + p.provider;
  return address;
}

// Rebuilds the expected address from the live flow under the lock, so an address handed out for an
// earlier request no longer matches once the flow has changed.
bool Owner::MarkLoginRequestBrowserOpened(std::string_view address) {
  Lock lock(mu_);
  const account::QuickPrivateFlow* flow = loginFlowLocked();
  // The deadline itself is already too late: a flow that expires at 200 s is refused when the
  // clock reads exactly 200 s.
  if (!flow || quick_cancel_pending_ ||
      !(IsStage(*flow, QuickStage::kPending) || IsStage(*flow, QuickStage::kCompleting)) ||
      !(flow->expires_at > now())) {
    return false;
  }
  if (address != browserAddress(*flow)) return false;
  // The reservation ties the mark to this one flow. A return left over from an earlier request is
  // dropped with it, so it can't be taken for this one's.
  login_browser_reservation_ = flow->reservation;
  login_browser_return_.reset();
  return true;
}

// The note is used up even when the checks fail, so a second call gives false. It counts only
// while the same account and custody epoch are in place and no quick flow is active.
bool Owner::TakeLoginRequestBrowserReturn() {
  Lock lock(mu_);
  const std::optional<BrowserReturn> note = std::move(login_browser_return_);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
  login_browser_return_.reset();
  return note && record_ && quick_ && record_->account_id == note->account_id &&
         quick_->epoch == note->epoch && !activeQuickFlow();
}

// Checks the state under the lock, asks the network without it, then checks again before handing
// out the result.
std::vector<BrowserProviderOption> Owner::BrowserProviderOptions(const base::Context& ctx) {
  uint64_t generation = 0;
  std::shared_ptr<API> api;
  // Reads members guarded by mu_, so call it only with the lock held.
  const auto eligible = [this] {
    return !quick_selecting_ && !busy_ && !quick_cancel_pending_ && !record_ &&
           !activeQuickFlow() && phase_ == Phase::kSignedOut;
  };
  {
    Lock lock(mu_);
    if (!eligible()) return {};
    generation = generation_;
    api = api_;
  }
  std::vector<BrowserProviderOption> options;
  if (const account::Client* client = api ? api->Abilities().client : nullptr) {
    options = discoverProviders(ctx, *client);
  } else if (api) {
    options = substituteProviders(ctx);
  }
  Lock lock(mu_);
  // The state may look eligible again after another operation has come and gone; the changed
  // generation still gives that away.
  if (generation_ != generation || !eligible()) return {};
  return options;
}

std::vector<BrowserProviderOption> Owner::discoverProviders(const base::Context& ctx,
                                                            const account::Client& client) {
  // One report per provider: the origin that won its probe, or none.
  std::array<std::string, std::size(kProviders)> reports;
  {
    // The tasks write to locals by reference, each to its own slot, so they need no lock, but Wait
    // must come before the slots are read.
    base::TaskGroup probes;
    for (size_t i = 0; i < reports.size(); ++i) {
      (void)probes.Go([&ctx, &client, &reports, i] {
        if (auto endpoint = client.SelectQuickEndpoint(ctx, "", kProviders[i], true)) {
          reports[i] = endpoint->client.QuickOrigin();
        }
      });
    }
    (void)probes.Wait();
  }
  std::map<std::string, std::vector<std::string_view>, std::less<>> won;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (!reports[i].empty()) won[reports[i]].push_back(kProviders[i]);
  }
  std::vector<BrowserProviderOption> options;
  // Options follow the client's origin order, and a winner missing from that list is dropped. If
  // both providers report the same origin, they share one option.
  for (const std::string& origin : client.QuickSelectableOrigins(/*exclude_control=*/true)) {
    auto it = won.find(origin);
    if (it == won.end()) continue;
    BrowserProviderOption option{origin, {}};
    for (std::string_view provider : kProviders) {
      if (std::find(it->second.begin(), it->second.end(), provider) != it->second.end()) {
        option.providers.emplace_back(provider);
      }
    }
    options.push_back(std::move(option));
  }
  return options;
}

// Asks the configured origins one after another, so one provider may appear under several origins.
std::vector<BrowserProviderOption> Owner::substituteProviders(const base::Context& ctx) {
  std::vector<BrowserProviderOption> options;
  for (const std::string& origin : account::ConfiguredAccountOrigins()) {
    std::shared_ptr<API> api;
    {
      // Held only while the API is made, not during the capabilities request below.
      Lock lock(mu_);
      auto got = apiForOriginLocked(origin);
      if (!got) continue;
      api = std::move(*got);
    }
    const QuickAPI* quick = api->Abilities().quick;
    const LoginRequestAPI* login = api->Abilities().login_requests;
    if (!quick || !login) continue;
    auto caps = quick->Capabilities(ctx);
    if (!caps || !caps->quick_auth.LoginRequestAvailable(origin)) continue;
    BrowserProviderOption option{origin, {}};
    if (caps->quick_auth.telegram) option.providers.emplace_back("telegram");
    if (caps->quick_auth.google) option.providers.emplace_back("google");
    if (!option.providers.empty()) options.push_back(std::move(option));
  }
  return options;
}

}  // namespace quilo::session
