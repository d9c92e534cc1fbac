// The account access check and the monitor that runs it while a connection is protected.
#include <utility>

#include "base/scope_guard.h"
#include "core/account/errors.h"
#include "service/engine/document.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime {
namespace {

using autoconnect::EventType;
using autoconnect::Phase;

// Whether the account still lets the device connect at all, by the bootstrap at now.
bool accessAllowed(const account::Bootstrap& b, const base::Time& now) {
  if (!b.features.automatic_connection) return false;
  if (b.entitlement.expires_at && !(*b.entitlement.expires_at > now)) return false;
  if (b.quota) {
    const account::Quota& q = *b.quota;
    if (q.used_bytes >= q.limit_bytes) return false;
    if (q.exhausted_at && !(*q.exhausted_at > now)) return false;
    if (q.disconnect_at && !(*q.disconnect_at > now)) return false;
  }
  return true;
}

// Whether the bootstrap still offers the candidate's server profile.
bool profileOffered(const account::Bootstrap& b, const autoconnect::Candidate& c) {
  for (const account::Profile& p : b.profiles) {
    if (p.id == c.profile_id && p.node_id == c.node_id && p.kind == c.profile_kind &&
        (p.country_code.empty() || p.country_code == c.country_code)) {
      return true;
    }
  }
  return false;
}

}  // namespace

AccessVerifier accessCheck(BootstrapLoader load, base::Clock& clock) {
  return
      [load = std::move(load), &clock](const base::Context& ctx, const base::Secret& device_token,
                                       const engine::Document& document) -> base::Error {
        base::Result<account::Bootstrap> b = load(ctx, device_token);
        if (!b) {
          const auto* api = base::As<account::APIError>(b.error());
          if (api != nullptr && (api->status == 401 || api->status == 403)) return ErrAccessDenied;
          return b.error();
        }
        const base::Time now = base::Time::FromSystemClock(clock.Now());
        if (base::Error err = b->Validate(now)) return err;
        // An older bootstrap than the plan was made from says nothing about it.
        if (b->config_revision < document.Revision()) return account::ErrInvalidResponse;
        if (!accessAllowed(*b, now)) return ErrAccessDenied;
        return profileOffered(*b, document.Candidate()) ? base::Error() : ErrRouteUnavailable;
      };
}

bool Runtime::monitorMayActLocked(const Run& run, const base::Context& cycle_ctx) const {
  return current_.get() == &run && !cycle_ctx.Done() && !run.ctx.Done() &&
         state_.phase == Phase::kProtected;
}

void Runtime::monitorAccess(const std::shared_ptr<Run>& run, const base::Context& cycle_ctx,
                            base::Secret device_token, engine::Document document) {
  base::ScopeGuard wipe([&] { device_token.Clear(); });
  const AccessVerifier verify = run->check_access ? run->check_access : check_access_;
  if (!verify) return;
  struct Ticks {
    std::mutex mu;
    std::condition_variable_any cv;
    int pending = 0;
  };
  auto ticks = std::make_shared<Ticks>();
  base::Ticker ticker = clock().NewTicker(access_interval_, [ticks] {
    {
      std::lock_guard lock(ticks->mu);
      ++ticks->pending;
    }
    ticks->cv.notify_all();
  });
  base::ScopeGuard stop([&] { ticker.Stop(); });

  while (true) {
    {
      std::unique_lock lock(ticks->mu);
      if (!ticks->cv.wait(lock, cycle_ctx.StopToken(), [&] { return ticks->pending > 0; })) return;
      ticks->pending = 0;
    }
    auto [ctx, cancel] = base::WithTimeout(cycle_ctx, clock(), kAccessCheckLimit);
    const base::Error err = verify(ctx, device_token, document);
    // A late answer, or one for a cycle that has ended, is dropped.
    const bool late = ctx.Done();
    cancel();
    if (late) continue;

    if (base::Is(err, ErrRouteUnavailable)) {
      std::lock_guard lock(mu_);
      if (monitorMayActLocked(*run, cycle_ctx)) run->LoseRoute();
      return;
    }
    if (base::Is(err, ErrAccessDenied)) {
      std::lock_guard lock(mu_);
      if (monitorMayActLocked(*run, cycle_ctx)) {
        failure_code_ = controlproto::Failure::kAccessDenied;
        if (auto d = autoconnect::Reduce(
                state_, {EventType::kDisconnect, state_.generation + 1, nowUnixMilli()})) {
          state_ = std::move(d->state);
        }
        origin_.reset();
        run->cancel();
      }
      return;
    }
    // Anything else (the account unreachable, an odd bootstrap) leaves the connection alone.
  }
}

}  // namespace quilo::runtime
