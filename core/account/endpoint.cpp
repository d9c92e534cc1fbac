// Quick endpoint selection: the race for an origin that offers a quick sign-in method, or whose
// browser login page is served completely.
#include <algorithm>
#include <chrono>

#include "base/scope_guard.h"
#include "base/task_group.h"
#include "core/account/client.h"
#include "core/account/deletion.h"
#include "core/account/origins.h"
#include "core/account/race.h"
#include "core/account/selector.h"

namespace quilo::account {
namespace {

using namespace std::chrono_literals;

// Covers the catalog refresh and the race together. The shorter limit below is for one request, so
// a probe that fetches several things may take longer than 3s but not outlast the selection.
constexpr auto kSelectionLimit = 10s;
constexpr auto kProbeRequestLimit = 3s;
constexpr std::string_view kDevicePagePath = "/app/auth/device";

// One origin's probe: its capabilities offer the method at this very origin and, for a browser
// login request, its device page and every asset of it answer.
base::Result<Capabilities> publicQuickEndpoint(const base::Context& ctx, const http::Client& http,
                                               base::TaskGroup& tasks, const std::string& origin,
                                               const std::string& method, bool login_request_mode) {
  auto body = probeFetch(ctx, http, origin, kCapabilitiesPath, kMaxAnswer);
  if (!body) return base::Fail(body.error());
  auto caps = json::DecodeLenient<Capabilities>(*body, kMaxAnswer);
  if (!caps) return base::Fail(ErrInvalidResponse);
  const QuickCapabilities& q = caps->quick_auth;
  const auto& versions = q.contract_versions;
  const auto& origins = q.allowed_public_origins;
  // An empty method accepts an origin whatever its method flags say; enabled is still required.
  bool offered = method.empty() || (method == "email" && q.email_otp) ||
                 (method == "google" && q.google) || (method == "telegram" && q.telegram);
  // Versions {1, 3} fail because 2 itself must be listed. Origins are compared as exact text, so
  // an entry with a trailing slash does not match.
  if (!q.enabled || !offered || std::find(versions.begin(), versions.end(), 2) == versions.end() ||
      std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    return base::Fail(ErrInvalidResponse);
  }
  if (login_request_mode) {
    if (!q.login_requests) return base::Fail(ErrInvalidResponse);
    // The page comes before its assets because it is what names them. One asset that fails, such
    // as a script answering 404, rules the origin out.
    auto page = probeFetch(ctx, http, origin, kDevicePagePath, kMaxAnswer);
    if (!page) return base::Fail(page.error());
    auto assets = deletionAssets(*page);
    if (!assets) return base::Fail(assets.error());
    if (base::Error err = probeFetchAll(ctx, tasks, http, origin, *assets, kMaxAnswer)) {
      return base::Fail(err);
    }
  }
  return std::move(*caps);
}

}  // namespace

base::Result<QuickEndpoint> Client::SelectQuickEndpoint(const base::Context& ctx,
                                                        std::string_view preferred,
                                                        std::string_view method,
                                                        bool login_request_mode) const {
  if (method != "" && method != "email" && method != "google" && method != "telegram") {
    return base::Fail(ErrInvalidResponse);
  }
  // Declared first so that it is destroyed last: it waits for the cancelled losers.
  base::TaskGroup tasks;
  auto [limit_ctx, cancel] = base::WithTimeout(ctx, *clock_, kSelectionLimit);
  // Runs before tasks is destroyed, so the losers are already cancelled when that destructor waits
  // for them.
  base::ScopeGuard end_limit([cancel] { cancel(); });
  if (origins_) {
    // Only the context is checked afterwards; selection goes on with the origins at hand.
    origins_->refreshCatalog(limit_ctx);
    if (base::Error err = limit_ctx.Err()) return base::Fail(err);
  }
  std::vector<std::string> candidates = QuickSelectableOrigins(login_request_mode);
  if (!preferred.empty()) {
    auto at = std::find(candidates.begin(), candidates.end(), preferred);
    if (at == candidates.end()) return base::Fail(ErrInvalidResponse);
    // Moves the preferred origin to the front and keeps the others in order: with C preferred, A B
    // C D becomes C A B D. It still has to pass its probe to win.
    std::rotate(candidates.begin(), at, at + 1);
  }
  http::Client http = http_.WithTimeout(kProbeRequestLimit);
  // A losing probe can outlive this call's other locals, so the lambda owns copies of http and
  // method. It may point at tasks, which is destroyed after them.
  auto won = RaceOrigins<account::Capabilities>(
      limit_ctx, *clock_, tasks, candidates, kSelectionLimit,
      [http, tasks = &tasks, method = std::string(method), login_request_mode](
          const base::Context& race_ctx, const std::string& origin) {
        return publicQuickEndpoint(race_ctx, http, *tasks, origin, method, login_request_mode);
      });
  if (!won) return base::Fail(won.error());
  // The caller gets a client bound to the winner, so later calls go to the origin that was probed.
  auto bound = ForAccountOrigin(won->origin);
  if (!bound) return base::Fail(bound.error());
  return QuickEndpoint{std::move(*bound), std::move(won->value)};
}

}  // namespace quilo::account
