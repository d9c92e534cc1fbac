// Session validation, token renewal (by refresh token or device login key), the access value and
// the maintenance loop that keeps the session alive while the app runs.
#include <algorithm>
#include <utility>

#include "app/session/owner.h"
#include "app/session/records.h"
#include "base/scope_guard.h"
#include "core/account/devicelogin.h"
#include "core/account/errors.h"

namespace quilo::session {

namespace {

// An expiry that is not after t has passed.
bool expiredAt(const base::Time& expiry, const base::Time& t) { return !(expiry > t); }

// The expiry falls within d of t (or has passed).
bool expiresWithin(const base::Time& expiry, const base::Time& t, base::Duration d) {
  return expiry.Since(t) <= d;
}

std::optional<int> statusOf(const base::Error& err) {
  if (const auto* e = base::As<account::APIError>(err)) return e->status;
  return std::nullopt;
}

bool sameIdentities(const std::vector<account::Identity>& a,
                    const std::vector<account::Identity>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const account::Identity& x, const account::Identity& y) {
                      return x.id == y.id && x.provider == y.provider && x.verified == y.verified;
                    });
}

bool inValidatablePhase(Phase p) {
  return p == Phase::kSessionStored || p == Phase::kRequestFailed;
}

}  // namespace

bool Owner::usableLoginKey(const vault::Record& record) const {
  return keys_ && !record.login_key_id.empty() && !record.login_key_ref.empty();
}

Access Owner::accessLocked(base::Time t) const {
  const bool failed = phase_ == Phase::kRequestFailed;
  const Access unchecked = failed ? Access::kUnavailable : Access::kUnchecked;
  if (!record_) return Access::kUnchecked;
  if (rejected_) return Access::kRejected;
  if (expiredAt(record_->refresh_expires_at, t)) {
    return usableLoginKey(*record_) ? unchecked : Access::kExpired;
  }
  if (expiredAt(record_->access_expires_at, t) || !overview_) return unchecked;
  const account::Overview& o = *overview_;
  if (o.deletion_scheduled_at) return Access::kRestricted;
  if (failed) return Access::kUnavailable;
  if (o.identity_state == "pending") return Access::kPending;
  if (!o.HasVerifiedIdentity()) return Access::kUnchecked;
  if (o.verification.state == "provisioning") return Access::kProvisioning;
  if (o.entitlement.expires_at && expiredAt(*o.entitlement.expires_at, t)) {
    return Access::kRestricted;
  }
  if (o.quota) {
    const account::Quota& q = *o.quota;
    if (q.used_bytes >= q.limit_bytes || (q.exhausted_at && expiredAt(*q.exhausted_at, t)) ||
        (q.disconnect_at && expiredAt(*q.disconnect_at, t))) {
      return Access::kQuotaLimited;
    }
  }
  return Access::kAvailable;
}

bool Owner::canPrepare(base::Time t) const {
  return record_ && overview_ && phase_ == Phase::kSessionStored && !busy_ &&
         record_->access_expires_at > t && record_->refresh_expires_at > t &&
         overview_->HasVerifiedIdentity() && !overview_->deletion_scheduled_at;
}

bool Owner::RenewalDue(base::Time t) const {
  Lock lock(mu_);
  if (phase_ == Phase::kStorageFailed && pending_ && !busy_) return true;
  if (busy_ || rejected_ || !record_ ||
      (expiredAt(record_->refresh_expires_at, t) && !usableLoginKey(*record_))) {
    return false;
  }
  if (phase_ == Phase::kRequestFailed) return true;
  if (phase_ == Phase::kSessionStored) {
    return expiresWithin(record_->access_expires_at, t, kRenewalMargin);
  }
  return false;
}

base::Error Owner::Validate(const base::Context& ctx) {
  auto validated = validateAttempt(ctx, true);
  return validated ? base::Error() : validated.error();
}

base::Result<uint64_t> Owner::validateAttempt(const base::Context& ctx, bool retry) {
  auto expected = renewForValidation(ctx);
  if (!expected) return expected;

  Lock lock(mu_);
  if (!inValidatablePhase(phase_) || !record_) return base::Fail(ErrNotAvailable);
  if (generation_ != *expected) return base::Fail(ErrSuperseded);
  vault::Record copy = *record_;
  auto begun = begin(ctx, Phase::kValidating);
  overview_.reset();
  if (!begun) return base::Fail(begun.error());
  const uint64_t generation = begun->generation;
  const std::shared_ptr<API> api = api_;
  lock.unlock();

  auto overview = api->Account(begun->ctx, copy.access_token, copy.account_id);
  std::string new_key;
  if (overview && overview->customer.id == copy.account_id && overview->HasVerifiedIdentity()) {
    new_key = enrollDeviceLogin(begun->ctx, *api, copy);
  }

  lock.lock();
  if (generation_ != generation) {
    lock.unlock();
    if (!new_key.empty()) deleteKey(new_key);
    return base::Fail(ErrSuperseded);
  }
  if (retry && !overview && statusOf(overview.error()) == 401) {
    phase_ = Phase::kRequestFailed;
    finish();
    lock.unlock();
    if (base::Error err = refresh(ctx, generation)) return base::Fail(err);
    return validateAttempt(ctx, false);
  }

  base::ScopeGuard done([this] { finish(); });
  if (base::Error err =
          takeOverviewLocked(begun->ctx, std::move(copy), std::move(overview), new_key)) {
    return base::Fail(err);
  }
  return generation;
}

base::Result<uint64_t> Owner::renewForValidation(const base::Context& ctx) {
  Lock lock(mu_);
  if (!inValidatablePhase(phase_) || !record_) return base::Fail(ErrNotAvailable);
  const base::Time t = now();
  const bool refresh_expired = expiredAt(record_->refresh_expires_at, t);
  if (refresh_expired && !usableLoginKey(*record_)) {
    overview_.reset();
    return base::Fail(ErrNotAvailable);
  }
  uint64_t expected = generation_;
  const bool renew =
      refresh_expired || expiresWithin(record_->access_expires_at, t, kRenewalMargin);
  lock.unlock();

  if (renew) {
    if (base::Error err = refresh(ctx, expected)) return base::Fail(err);
    ++expected;  // the renewal's own operation
  }
  return expected;
}

base::Error Owner::takeOverviewLocked(const base::Context& ctx, vault::Record copy,
                                      base::Result<account::Overview> overview,
                                      const std::string& new_key) {
  if (!overview || ctx.Done() || overview->customer.id != copy.account_id) {
    phase_ = Phase::kRequestFailed;
    // A key enrolled just before the context ended is not kept by anything: remove it.
    if (!new_key.empty()) deleteKey(new_key);
    if (!overview && statusOf(overview.error()) == 401) {
      rejected_ = true;
      return ErrRejected;
    }
    return ErrRequestFailed;
  }

  const bool changed = copy.email != overview->customer.email ||
                       copy.identity_state != overview->identity_state ||
                       !sameIdentities(copy.identities, overview->identities.value_or(
                                                            std::vector<account::Identity>{}));
  copy.email = overview->customer.email;
  copy.identity_state = overview->identity_state;
  copy.identities = overview->identities.value_or(std::vector<account::Identity>{});
  if (changed || !new_key.empty()) {
    if (base::Error err = persist(ctx, copy)) return err;
  }
  overview_ = std::make_shared<const account::Overview>(std::move(*overview));
  rejected_ = false;
  phase_ = Phase::kSessionStored;
  return {};
}

base::Error Owner::Refresh(const base::Context& ctx) { return refresh(ctx, std::nullopt); }

base::Error Owner::refresh(const base::Context& ctx, std::optional<uint64_t> expected) {
  Lock lock(mu_);
  if (expected && *expected != generation_) return ErrSuperseded;
  if (!inValidatablePhase(phase_) || !record_) return ErrNotAvailable;
  vault::Record copy = *record_;
  const bool refresh_valid = copy.refresh_expires_at > now();
  const bool key = usableLoginKey(copy);
  if (!refresh_valid && !key) return ErrNotAvailable;
  auto begun = begin(ctx, Phase::kRefreshing);
  if (!begun) return begun.error();
  const uint64_t generation = begun->generation;
  const std::shared_ptr<API> api = api_;
  lock.unlock();

  base::Result<account::Tokens> tokens = base::Fail(ErrRequestFailed);
  bool by_key = !refresh_valid;
  if (refresh_valid) {
    tokens = api->Refresh(begun->ctx, copy.refresh_token);
    if (!tokens && statusOf(tokens.error()) == 401 && key) by_key = true;
  }
  if (by_key) tokens = recoverDeviceLogin(begun->ctx, *api, copy);

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  base::ScopeGuard done([this] { finish(); });
  if (!tokens || begun->ctx.Done()) {
    phase_ = Phase::kRequestFailed;
    if (!tokens && (statusOf(tokens.error()) == 401 ||
                    base::Is(tokens.error(), devicekey::ErrKeyNotFound))) {
      rejected_ = true;
      return ErrRejected;
    }
    return ErrRequestFailed;
  }
  TakeTokens(copy, std::move(*tokens));
  return persist(begun->ctx, copy);
}

base::Error Owner::renewOnce(const base::Context& ctx) {
  if (Snapshot().phase == Phase::kStorageFailed) {
    if (base::Error err = RetrySave(ctx)) return err;
  }
  return Validate(ctx);
}

void Owner::Maintain(const base::Context& ctx,
                     const std::vector<std::function<void()>>& callbacks) {
  base::Ticker ticker = clock_->NewTicker(kMaintenanceTick);
  base::ScopeGuard stop([&ticker] { ticker.Stop(); });
  base::Duration backoff{0};
  base::Time quiet_until;
  while (!ticker.Wait(ctx)) {
    // The tick's own time: what a failure's quiet span counts from.
    const base::Time tick = now();
    if (tick < quiet_until) continue;
    if (!RenewalDue(tick)) {
      auto [read_ctx, cancel] = base::WithTimeout(ctx, *clock_, kTrafficTimeout);
      (void)RefreshTraffic(read_ctx);
      cancel();
      continue;
    }
    const Access before = Snapshot().access;
    auto [renew_ctx, cancel] = base::WithTimeout(ctx, *clock_, kRenewalTimeout);
    const base::Error err = renewOnce(renew_ctx);
    cancel();
    if (!err) {
      if (!callbacks.empty() && callbacks.front() && before != Access::kAvailable &&
          Snapshot().access == Access::kAvailable) {
        callbacks.front()();
      }
      backoff = base::Duration{0};
      quiet_until = {};
      continue;
    }
    if (err == ErrInProgress || err == ErrSuperseded || ctx.Done()) continue;
    backoff = backoff == base::Duration{0} ? base::Duration(kFirstBackoff)
                                           : std::min<base::Duration>(2 * backoff, kMaxBackoff);
    quiet_until = tick.Add(backoff).value_or(tick);
  }
}

std::string Owner::enrollDeviceLogin(const base::Context& ctx, const API& api,
                                     vault::Record& record) const {
  if (!keys_ || record.device_id.empty() || record.device_token.empty() ||
      !record.login_key_id.empty()) {
    return {};
  }
  auto key = keys_->Create(ctx, record.account_id, record.device_id);
  if (!key) return {};
  auto key_id = api.EnrollDeviceKey(ctx, record.access_token, record.device_token, key->public_key);
  if (key_id && !key_id->empty()) {
    record.login_key_id = std::move(*key_id);
    record.login_key_ref = key->key_ref;
    return key->key_ref;
  }
  deleteKey(key->key_ref);
  return {};
}

base::Result<account::Tokens> Owner::recoverDeviceLogin(const base::Context& ctx, const API& api,
                                                        const vault::Record& record) const {
  auto challenge = api.DeviceKeyChallenge(ctx, record.login_key_id);
  if (!challenge) return base::Fail(challenge.error());
  if (!(challenge->expires_at > now())) return base::Fail(ErrRequestFailed);
  auto message = account::DeviceLoginMessage(record.login_key_id, challenge->id, challenge->nonce);
  if (!message) return base::Fail(message.error());
  auto signature = keys_->Sign(ctx, record.login_key_ref, *message);
  if (!signature) return base::Fail(signature.error());
  return api.RecoverDeviceSession(ctx, record.login_key_id, challenge->id, challenge->nonce,
                                  *signature);
}

void Owner::deleteKey(std::string_view key_ref) const {
  if (keys_) (void)keys_->Delete(base::Context::Background(), key_ref);
}

}  // namespace quilo::session
