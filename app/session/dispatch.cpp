// Handing the device token and the account origin to the service (connect, and resume after a
// service restart that left traffic blocked), and the country catalogue from the device
// bootstrap with the automatic device registration of its first synchronisation.
#include <utility>

#include "app/session/owner.h"
#include "base/scope_guard.h"

namespace quilo::session {

// Runs with mu_ held, and the action is called under that same hold, so the token it gets belongs
// to the session that was just checked. A cancelled context is reported before any state is looked
// at. An action's own error is returned as it is.
base::Error Owner::dispatchLocked(const base::Context& ctx, const DeviceAction& action) {
  if (ctx.Done()) return ctx.Err();
  if (accessLocked(now()) != Access::kAvailable || busy_ || phase_ != Phase::kSessionStored ||
      !record_ || record_->device_id.empty() || record_->device_token.empty() || !action) {
    return ErrNotAvailable;
  }
  return action(ctx, record_->device_token);
}

base::Error Owner::DispatchDevice(const base::Context& ctx, const DeviceAction& action) {
  Lock lock(mu_);
  return dispatchLocked(ctx, action);
}

base::Error Owner::ValidateAndDispatchDevice(const base::Context& ctx,
                                             const DeviceAction& action) {
  // The validation runs without the lock and yields the generation it confirmed. The comparison
  // under the lock catches a session that changed between the two, so that its token is not handed
  // over on the strength of an older validation.
  auto validated = validateAttempt(ctx, true);
  if (!validated) return validated.error();
  Lock lock(mu_);
  if (generation_ != *validated) return ErrSuperseded;
  return dispatchLocked(ctx, action);
}

base::Error Owner::ValidateAndDispatchDeviceOrigin(const base::Context& ctx,
                                                   const OriginAction& action) {
  auto validated = validateAttempt(ctx, true);
  if (!validated) return validated.error();
  Lock lock(mu_);
  if (generation_ != *validated) return ErrSuperseded;
  const std::string origin = accountOriginLocked();
  if (!trustedOriginLocked(origin)) return ErrNotAvailable;
  // An empty action has to be caught here: dispatchLocked would see only the lambda below, which
  // is never empty, and its own test would pass.
  if (!action) return ErrNotAvailable;
  return dispatchLocked(ctx, [&](const base::Context& c, const base::Secret& token) {
    return action(c, token, origin);
  });
}

// Unlike the validating dispatches, this one accepts kRequestFailed, the phase a failed validation
// leaves behind, and does not ask for the access state. A rejected session, a missing device or an
// untrusted origin still refuses.
base::Error Owner::DispatchForServiceRecovery(const base::Context& ctx,
                                              const OriginAction& action) {
  Lock lock(mu_);
  if (ctx.Done()) return ctx.Err();
  // No validation: protection must be resumable while the account server is unreachable.
  if (!action || busy_ || rejected_ ||
      (phase_ != Phase::kSessionStored && phase_ != Phase::kRequestFailed) || !record_ ||
      record_->device_id.empty() || record_->device_token.empty()) {
    return ErrNotAvailable;
  }
  const std::string origin = accountOriginLocked();
  if (!trustedOriginLocked(origin)) return ErrNotAvailable;
  return action(ctx, record_->device_token, origin);
}

base::Error Owner::LoadCountries(const base::Context& ctx) {
  auto validated = validateAttempt(ctx, true);
  if (!validated) return validated.error();
  return loadCountries(ctx, *validated, true);
}

// Registers the device first if the record lacks its id or token, then loads the countries. A
// session that may not use the catalogue is no error here, since loadCountries is called with
// required false.
base::Error Owner::SyncCatalog(const base::Context& ctx, account::DesktopPlatform platform,
                               std::string_view label) {
  auto validated = validateAttempt(ctx, true);
  if (!validated) return validated.error();
  uint64_t generation = *validated;

  Lock lock(mu_);
  if (generation_ != generation) return ErrSuperseded;
  const Access access = accessLocked(now());
  const bool register_first =
      record_ && (record_->device_id.empty() || record_->device_token.empty()) &&
      (access == Access::kAvailable || access == Access::kProvisioning) && canPrepare(now());
  lock.unlock();

  if (register_first) {
    if (base::Error err = registerValidated(ctx, generation, platform, label)) {
      // Only a failed request gets the registration's own error; others, such as ErrSuperseded,
      // keep their meaning for the caller.
      return err == ErrRequestFailed ? ErrAutoRegistration : err;
    }
    // The load must be tied to the session as it stands after the registration, so the generation
    // is taken afresh.
    auto again = validateAttempt(ctx, true);
    if (!again) return again.error();
    generation = *again;
  }
  return loadCountries(ctx, generation, false);
}

// The caller passes the generation it validated. With required false, a session without access or
// device returns success and leaves the country status untouched.
base::Error Owner::loadCountries(const base::Context& ctx, uint64_t validated, bool required) {
  Lock lock(mu_);
  if (generation_ != validated) return ErrSuperseded;
  if (accessLocked(now()) != Access::kAvailable || !record_ || record_->device_id.empty() ||
      record_->device_token.empty()) {
    return required ? ErrNotAvailable : base::Error();
  }
  const base::Secret device_token = record_->device_token;
  auto begun = begin(ctx, Phase::kLoadingCountries);
  if (!begun) return begun.error();
  country_status_ = CountryStatus::kLoading;
  const uint64_t generation = begun->generation;
  const std::shared_ptr<API> api = api_;
  lock.unlock();

  auto bootstrap = api->Bootstrap(begun->ctx, device_token);
  base::Result<std::vector<std::string>> countries = base::Fail(ErrRequestFailed);
  if (bootstrap) countries = bootstrap->Countries(now());

  lock.lock();
  // This return comes before the guard below exists: once superseded, the phase and the running
  // operation belong to someone else and must not be finished here.
  if (generation_ != generation) return ErrSuperseded;
  base::ScopeGuard done([this] { finish(); });
  phase_ = Phase::kSessionStored;
  const base::Time t = now();
  if (bootstrap && countries && !begun->ctx.Done() && accessLocked(t) == Access::kAvailable) {
    // The list is fresh until the earlier of the two expiries: a bootstrap good for 10 minutes
    // with an entitlement ending in 4 gives 4. A limit not later than t counts as a failure.
    base::Time until = bootstrap->expires_at;
    if (bootstrap->entitlement.expires_at && *bootstrap->entitlement.expires_at < until) {
      until = *bootstrap->entitlement.expires_at;
    }
    if (until > t) {
      countries_ = std::move(*countries);
      countries_until_ = until;
      countries_cache_until_ = t.Add(kCountryCache).value_or(until);
      country_status_ = CountryStatus::kReady;
      return {};
    }
  }
  // countries_ is left alone, so a list from an earlier load survives the failure.
  country_status_ = CountryStatus::kFailed;
  return ErrRequestFailed;
}

}  // namespace quilo::session
