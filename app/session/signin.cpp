// Password sign-in and account creation, re-sending the verification mail, re-authentication
// after the server rejected the saved session, device registration, and sign-out.
#include <utility>

#include "app/session/owner.h"
#include "app/session/records.h"
#include "base/scope_guard.h"
#include "base/uuid.h"
#include "core/account/errors.h"
#include "core/account/origins.h"

namespace quilo::session {

namespace {

// Finds the API error even when it is wrapped inside another, unlike ownStatusOf. Without one the
// result is nullopt, which compares unequal to every status number.
std::optional<int> statusOf(const base::Error& err) {
  if (const auto* e = base::As<account::APIError>(err)) return e->status;
  return std::nullopt;
}

// The status of an account refusal that is the error itself, not one wrapped inside another.
std::optional<int> ownStatusOf(const base::Error& err) {
  if (const auto* e = dynamic_cast<const account::APIError*>(err.Detail())) return e->status;
  return std::nullopt;
}

// The session's own form of a custody: only what outlives a signed-in account.
bool custodyOutlivesAccount(const std::optional<account::QuickCustody>& quick) {
  // A custody that holds just a main or reauth flow gives false, and so does an absent one.
  return quick && (!quick->cleanup.empty() || !quick->trusted_origins.empty());
}

}  // namespace

// The same status reads differently by operation: 409 gives ErrEmailRegistered on creation but
// ErrRequestFailed on sign-in, and 401 gives ErrInvalidLogin only on sign-in. 429 is tested first
// because it means the same for both.
base::Error Owner::entryError(const base::Error& err, bool create) {
  const std::optional<int> status = statusOf(err);
  if (status == 429) return ErrRateLimited;
  if (create) return status == 409 ? ErrEmailRegistered : ErrRequestFailed;
  if (status == 401) return ErrInvalidLogin;
  return ErrRequestFailed;
}

base::Error Owner::SignIn(const base::Context& ctx, std::string_view email,
                          const base::Secret& password) {
  return enterWithPassword(ctx, email, password, false);
}

base::Error Owner::CreateAccount(const base::Context& ctx, std::string_view email,
                                 const base::Secret& password) {
  return enterWithPassword(ctx, email, password, true);
}

// Runs in three steps: claim the signing-in phase under the lock, call the server unlocked, then
// lock again and store the result. The generation taken at the start tells whether another
// operation, such as Logout, took over meanwhile.
base::Error Owner::enterWithPassword(const base::Context& ctx, std::string_view email,
                                     const base::Secret& password, bool create) {
  // Every sign-in is a new installation of the app for the server.
  auto install = base::NewUuidV4();
  if (!install) return ErrRequestFailed;

  Lock lock(mu_);
  if (phase_ != Phase::kSignedOut) return ErrNotAvailable;
  auto begun = begin(ctx, Phase::kSigningIn);
  if (!begun) return begun.error();
  const uint64_t generation = begun->generation;
  const std::shared_ptr<API> api = api_;
  lock.unlock();

  auto session = create ? api->CreateAccount(begun->ctx, email, password)
                        : api->SignIn(begun->ctx, email, password);

  lock.lock();
  // This check comes before the guard below: a superseded call must touch neither phase_ nor the
  // busy state, which now belong to the newer operation.
  if (generation_ != generation) return ErrSuperseded;
  base::ScopeGuard done([this] { finish(); });
  // A session that arrives after the context has ended is dropped as well, and the context's error
  // is mapped instead.
  if (!session || begun->ctx.Done()) {
    phase_ = Phase::kSignedOut;
    return entryError(session ? begun->ctx.Err() : session.error(), create);
  }
  vault::Record record;
  record.version = 1;
  // The account ID must be read before the session is moved from, and TakeSession does not set it.
  record.account_id = session->customer.id;
  record.installation_id = install->String();
  TakeSession(record, std::move(*session));
  return persist(begun->ctx, record);
}

// Claims no phase of its own: it only compares generations, first with the one validateAttempt
// returned, then again after the unlocked call.
base::Error Owner::ResendVerification(const base::Context& ctx) {
  auto validated = validateAttempt(ctx, true);
  if (!validated) return validated.error();

  Lock lock(mu_);
  if (generation_ != *validated) return ErrSuperseded;
  if (!record_ || !overview_ || !overview_->customer.email || overview_->customer.email_verified ||
      overview_->deletion_scheduled_at) {
    return ErrNotAvailable;
  }
  // Copied under the lock, because record_ may be replaced or reset while the request runs.
  const base::Secret access = record_->access_token;
  const std::shared_ptr<API> api = api_;
  const uint64_t generation = generation_;
  lock.unlock();

  const base::Error err = api->ResendVerification(ctx, access);

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  if (err || ctx.Done()) {
    return statusOf(err) == 429 ? ErrRateLimited : ErrRequestFailed;
  }
  return {};
}

base::Error Owner::Reauthenticate(const base::Context& ctx, std::string_view email,
                                  const base::Secret& password) {
  Lock lock(mu_);
  // Needs a saved session that can no longer renew itself: either the server rejected it, or its
  // refresh token has expired. An expiry equal to the current time counts as expired.
  if ((phase_ != Phase::kSessionStored && phase_ != Phase::kRequestFailed) || !record_ ||
      (!rejected_ && record_->refresh_expires_at > now())) {
    return ErrNotAvailable;
  }
  vault::Record copy = *record_;
  auto begun = begin(ctx, Phase::kRefreshing);
  if (!begun) return begun.error();
  const uint64_t generation = begun->generation;
  const std::shared_ptr<API> api = api_;
  lock.unlock();

  auto session = api->SignIn(begun->ctx, email, password);

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  base::ScopeGuard done([this] { finish(); });
  if (!session || begun->ctx.Done()) {
    phase_ = Phase::kRequestFailed;
    return entryError(session ? begun->ctx.Err() : session.error(), false);
  }
  // Signing in with another account's credentials must not overwrite this record, whose
  // installation and device fields belong to the saved account. The record stays as it was.
  if (session->customer.id != copy.account_id) {
    phase_ = Phase::kRequestFailed;
    return ErrOtherAccount;
  }
  TakeSession(copy, std::move(*session));
  // The old login key belongs to the rejected session: it goes, and the next validation with
  // verified identities enrols a new one. It is deleted only once the stored record no longer
  // names it, so that a failed save leaves the stored record's key in place.
  const std::string old_key = std::exchange(copy.login_key_ref, std::string());
  copy.login_key_id.clear();
  // Checked before saving: otherwise the stored record would lose the key's name while nothing
  // could delete the key.
  if (!old_key.empty() && !keys_) {
    phase_ = Phase::kRequestFailed;
    return ErrStorage;
  }
  if (base::Error err = persist(begun->ctx, copy)) return err;
  // Uses a background context so that a cancelled caller does not stop the deletion once the
  // record no longer names the key.
  if (!old_key.empty() && keys_->Delete(base::Context::Background(), old_key)) return ErrStorage;
  return {};
}

base::Error Owner::Register(const base::Context& ctx, account::DesktopPlatform platform,
                            std::string_view label) {
  auto validated = validateAttempt(ctx, true);
  if (!validated) return validated.error();
  return registerValidated(ctx, *validated, platform, label);
}

// Takes the generation returned by validation, so a change of state between validation and this
// lock ends in ErrSuperseded. The server call then works on a copy of the record, which is
// persisted only if the operation is still current.
base::Error Owner::registerValidated(const base::Context& ctx, uint64_t validated,
                                     account::DesktopPlatform platform, std::string_view label) {
  Lock lock(mu_);
  if (generation_ != validated) return ErrSuperseded;
  const base::Time t = now();
  if (phase_ != Phase::kSessionStored || !record_ || !canPrepare(t)) return ErrNotAvailable;
  vault::Record copy = *record_;
  if (!(copy.access_expires_at > t)) return ErrNotAvailable;
  auto begun = begin(ctx, Phase::kRegistering);
  if (!begun) return begun.error();
  const uint64_t generation = begun->generation;
  const std::shared_ptr<API> api = api_;
  lock.unlock();

  auto registration = api->Register(begun->ctx, copy.access_token, platform, copy.installation_id,
                                    label, copy.device_token);
  // Stays empty unless a login key was enrolled; the failure paths below use it to know whether
  // there is a key to undo.
  std::string new_key;
  if (registration) {
    copy.device_id = registration->device.id;
    copy.device_token = registration->token;
    if (registration->device.status == "active") {
      new_key = enrollDeviceLogin(begun->ctx, *api, copy);
    }
  }

  lock.lock();
  if (generation_ != generation) {
    lock.unlock();
    // The copy is discarded here, so no saved record would name the new key; it has to be deleted
    // now.
    if (!new_key.empty()) deleteKey(new_key);
    return ErrSuperseded;
  }
  base::ScopeGuard done([this] { finish(); });
  if (!registration || begun->ctx.Done()) {
    if (!new_key.empty()) deleteKey(new_key);
    phase_ = Phase::kRequestFailed;
    return ErrRequestFailed;
  }
  return persist(begun->ctx, copy);
}

// Obtains a usable access token from the cheapest source that still works: the saved one, then a
// refresh, then the device login key. With the access token expired at 11:50 and the time 12:00, a
// refresh expiry of 12:30 tries Refresh first, while 11:55 goes straight to the key. New tokens
// serve this one call and are not saved.
void Owner::signOutOnline(const base::Context& ctx, const API& api,
                          const vault::Record& record) const {
  const base::Time t = now();
  base::Secret access;
  if (record.access_expires_at > t) {
    access = record.access_token;
  } else {
    bool by_key = !(record.refresh_expires_at > t);
    if (!by_key) {
      auto tokens = api.Refresh(ctx, record.refresh_token);
      if (tokens) {
        // Only a direct 401 falls back to the key; any other refresh failure, including a wrapped
        // 401, ends the attempt without a sign-out call.
        access = std::move(tokens->access_token);
      } else if (ownStatusOf(tokens.error()) == 401 && usableLoginKey(record)) {
        by_key = true;
      } else {
        return;
      }
    }
    if (by_key) {
      if (!usableLoginKey(record)) return;
      auto tokens = recoverDeviceLogin(ctx, api, record);
      if (!tokens) return;
      access = std::move(tokens->access_token);
    }
  }
  // The answer does not matter: the local sign-out goes on either way.
  (void)api.SignOut(ctx, access);
}

base::Error Owner::Logout(const base::Context& ctx) {
  // Declared before the lock, so it runs after the lock is released, on every return path.
  base::ScopeGuard drain([this] { startQuickDrain(); });
  Lock lock(mu_);
  if (phase_ == Phase::kSigningOut) return ErrInProgress;
  if (ctx.Done()) return ctx.Err();
  // The quick flows outlive no account: they go to the cleanup queue, which a custody-only
  // record keeps for the drain.
  if (base::Error err = retireQuickLocked(ctx)) return err;

  // The running operation's network call ends early; its result will be superseded.
  std::optional<base::CancelFunc> running = std::move(cancel_);
  // A moved-from optional still holds a value, so it has to be reset explicitly.
  cancel_.reset();
  // Must be read before phase_ and busy_ are overwritten below.
  const bool renewal_running = busy_ && phase_ == Phase::kRefreshing;
  const std::string stored_key_ref = record_ ? record_->login_key_ref : std::string();
  // A pending record takes precedence over the saved one. Their login keys may differ, which is
  // why the stored reference is kept separately.
  const vault::Record leaving = pending_ ? *pending_ : record_ ? *record_ : vault::Record{};

  clearCountries();
  // From here the interrupted operation finds a different generation when it locks again, and
  // gives up its result.
  ++generation_;
  overview_.reset();
  phase_ = Phase::kSigningOut;
  busy_ = true;
  auto [logout_ctx, logout_cancel] = base::WithCancel(ctx);
  cancel_ = logout_cancel;
  const StopHook stop = stop_;
  lock.unlock();
  if (running) (*running)();

  // Without a stop hook the cleanup counts as unconfirmed and the logout fails. The record and
  // keys are still in place then, so Logout can be called again.
  const base::Error stopped = stop ? stop(logout_ctx) : ErrCleanupNotConfirmed;

  lock.lock();
  base::ScopeGuard done([this] { finish(); });
  if (stopped) {
    phase_ = Phase::kLogoutFailed;
    return ErrCleanupNotConfirmed;
  }
  const std::shared_ptr<API> api = api_;
  lock.unlock();

  if (!leaving.account_id.empty() && !renewal_running) signOutOnline(logout_ctx, *api, leaving);
  // Keys go before the record that names them; if deletion fails, the references survive for
  // another attempt.
  const base::Error key_err = deleteLoginKeys(logout_ctx, leaving.login_key_ref, stored_key_ref);

  lock.lock();
  if (key_err) {
    phase_ = Phase::kLogoutFailed;
    return ErrStorage;
  }
  return forgetAccountLocked(logout_ctx);
}

// With leaving "k2" and stored "k1" both are deleted, in that order; with "k1" in both places it
// is deleted once. The first failure stops the sequence, and without a key store there is nothing
// to do.
base::Error Owner::deleteLoginKeys(const base::Context& ctx, const std::string& leaving_ref,
                                   const std::string& stored_ref) const {
  if (!keys_) return {};
  if (!leaving_ref.empty()) {
    if (base::Error err = keys_->Delete(ctx, leaving_ref)) return err;
  }
  if (!stored_ref.empty() && stored_ref != leaving_ref) return keys_->Delete(ctx, stored_ref);
  return {};
}

// Requires mu_ to be held. The steps that can fail, finding the web API and changing storage, come
// first; the members holding the account are changed only after both succeed, so a failure leaves
// them intact for a retry.
base::Error Owner::forgetAccountLocked(const base::Context& ctx) {
  // The account origin was the signed-out account's: the next sign-in starts at the web origin.
  std::optional<account::QuickCustody> kept = quick_;
  if (kept) kept->account_origin.clear();
  auto web = apiForOriginLocked(account::webOrigin());
  if (!web) {
    phase_ = Phase::kLogoutFailed;
    return web.error();
  }
  base::Error stored;
  if (custodyOutlivesAccount(kept)) {
    // A fresh record carries the custody alone, so no token or account ID of the departed account
    // is written back.
    vault::Record custody_only;
    custody_only.quick = kept;
    stored = storage_->Save(ctx, custody_only);
  } else {
    stored = storage_->Delete(ctx);
  }
  if (stored) {
    phase_ = Phase::kLogoutFailed;
    return ErrStorage;
  }
  quick_ = std::move(kept);
  api_ = std::move(*web);
  record_.reset();
  pending_.reset();
  rejected_ = false;
  phase_ = Phase::kSignedOut;
  return {};
}

}  // namespace quilo::session
