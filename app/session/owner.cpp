/*
 * Sets up the session, runs its exclusive operations, loads and saves the credential record, and
 * builds the view the shell reads. An operation takes mu_, calls begin() to claim the session, and
 * ends with finish(). Writes go through persist(), which parks the record in pending_ until both
 * the save and the origin binding succeed, so that RetrySave can repeat them. The custody is split
 * from the record on load and after each save: quick_ holds it in memory, and persist() joins the
 * two again for storage.
 */
#include "app/session/owner.h"

#include <utility>

#include "base/scope_guard.h"

namespace quilo::session {

Options DefaultOptions() {
  Options options;
  options.api = std::make_shared<ClientAPI>(account::NewClient());
  options.storage = VaultStorage(vault::Vault::New(std::string(vault::kTarget)));
  // Without a key store the session simply has no device login key.
  if (auto keys = devicekey::NewUserStore()) options.keys = std::move(*keys);
  return options;
}

std::unique_ptr<Owner> Owner::New(StopHook stop) {
  Options options = DefaultOptions();
  options.stop = std::move(stop);
  return std::make_unique<Owner>(std::move(options));
}

// Only the other members are moved out of options, so its clock can still be read last; a null one
// selects the real clock.
Owner::Owner(Options options)
    : api_(std::move(options.api)),
      storage_(std::move(options.storage)),
      keys_(std::move(options.keys)),
      stop_(std::move(options.stop)),
      clock_(options.clock ? options.clock : &base::RealClock()) {}

Owner::~Owner() {
  // The polling tasks run under this context, so it has to be cancelled before the wait.
  stopLoginPolling();
  tasks_.Close();
  (void)tasks_.Wait();
}

base::Time Owner::now() const { return base::Time::FromSystemClock(clock_->Now()); }

// A re-authentication flow comes before the main flow it serves. The pointer leads into quick_ and
// must not be used after quick_ is replaced.
const account::QuickPrivateFlow* Owner::activeQuickFlow() const {
  if (!quick_) return nullptr;
  if (quick_->reauth) return &*quick_->reauth;
  if (quick_->main) return &*quick_->main;
  return nullptr;
}

void Owner::clearCountries() {
  countries_.clear();
  countries_until_ = {};
  countries_cache_until_ = {};
  country_status_ = CountryStatus::kMissing;
}

// Needs mu_ held. A failure changes nothing; a success must be paired with finish(), or busy_
// refuses every later operation.
base::Result<Owner::Begun> Owner::begin(const base::Context& ctx, Phase new_phase) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (busy_) return base::Fail(ErrInProgress);
  // Restoring and retrying a save are let through because both must work while a flow is still
  // open.
  if (activeQuickFlow() && new_phase != Phase::kRestoring && new_phase != Phase::kStorageFailed) {
    return base::Fail(ErrInProgress);
  }
  if (new_phase != Phase::kRefreshing && new_phase != Phase::kValidating &&
      new_phase != Phase::kLoadingCountries) {
    clearCountries();
  }
  ++generation_;
  busy_ = true;
  phase_ = new_phase;
  // Without the overview, Snapshot falls back to the record's e-mail and identities; a validation
  // keeps the old overview on show.
  if (new_phase == Phase::kRefreshing) overview_.reset();
  auto [op, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  return Begun{op, generation_};
}

void Owner::finish() {
  busy_ = false;
  if (cancel_) {
    base::CancelFunc cancel = *cancel_;
    cancel_.reset();
    // This also ends the context that begin() handed out, so work still running under it is told
    // to stop.
    cancel();
  }
}

base::Error Owner::persist(const base::Context& ctx, const vault::Record& record) {
  vault::Record copy = record;
  // record_ carries no custody, so saving a plain copy of it would erase the open flows from the
  // store.
  if (!copy.quick) copy.quick = quick_;
  overview_.reset();
  // Set ahead of the save, so that both failure returns below leave the record for RetrySave.
  pending_ = copy;
  if (storage_->Save(ctx, copy)) {
    phase_ = Phase::kStorageFailed;
    return ErrStorage;
  }
  // The binding below is passed no custody, so the saved one has to be in quick_ first.
  quick_ = copy.quick;
  // The record is stored, but the session is not bound to its origin: it counts as unsaved, so
  // that a retry of the save (by hand or by the maintenance loop) binds again.
  if (base::Error err = bindAccountOriginLocked()) {
    phase_ = Phase::kStorageFailed;
    return err;
  }
  // The custody lives in quick_ alone, so that a later save never writes an old copy of it.
  copy.quick.reset();
  record_ = std::move(copy);
  rejected_ = false;
  pending_.reset();
  phase_ = Phase::kSessionStored;
  return {};
}

base::Error Owner::Restore(const base::Context& ctx) {
  // Declared before the lock, so it runs after mu_ has been released.
  base::ScopeGuard drain([this] { startQuickDrain(); });
  Lock lock(mu_);
  if (phase_ != Phase::kUnrestored && phase_ != Phase::kRestoreFailed) return ErrNotAvailable;
  auto begun = begin(ctx, Phase::kRestoring);
  if (!begun) return begun.error();
  base::ScopeGuard done([this] { finish(); });

  auto loaded = storage_->Load(begun->ctx);
  if (!loaded) {
    // An empty store is a normal signed-out start; any other error leaves a phase from which
    // Restore may be called again.
    if (base::Is(loaded.error(), vault::ErrNotFound)) {
      quick_.reset();
      record_.reset();
      rejected_ = false;
      phase_ = Phase::kSignedOut;
      return {};
    }
    phase_ = Phase::kRestoreFailed;
    return ErrStorage;
  }
  vault::Record rec = std::move(*loaded);
  quick_ = std::move(rec.quick);
  // A moved-from optional still counts as set, and persist() would then prefer that leftover to
  // quick_.
  rec.quick.reset();
  // An account origin that is no longer trusted (a catalogue that dropped it) would fail every
  // start; the session goes back to the web origin instead.
  if (quick_ && !quick_->account_origin.empty() && !trustedOriginLocked(quick_->account_origin)) {
    quick_->account_origin.clear();
  }
  if (base::Error err = bindAccountOriginLocked()) {
    phase_ = Phase::kRestoreFailed;
    return err;
  }
  // A record without an account id holds only custody: the session is signed out, but quick_
  // stays.
  if (!rec.account_id.empty()) {
    record_ = std::move(rec);
    phase_ = Phase::kSessionStored;
  } else {
    record_.reset();
    phase_ = Phase::kSignedOut;
  }
  rejected_ = false;
  if (loginFlowLocked()) {
    done.Dismiss();
    return resumeLoginRequest(lock, ctx, begun->ctx);
  }
  // A completion whose answer the last process never received: its receipt is asked for.
  if (const account::QuickPrivateFlow* active = activeQuickFlow();
      active && IsStage(*active, QuickStage::kCompleting)) {
    done.Dismiss();
    // Ended by hand, since QuickRetry needs the session idle and mu_ free; the mutex is not
    // recursive.
    finish();
    lock.unlock();
    base::Error err = QuickRetry(ctx);
    lock.lock();
    return err;
  }
  return {};
}

base::Error Owner::RetrySave(const base::Context& ctx) {
  Lock lock(mu_);
  if (phase_ != Phase::kStorageFailed || !pending_) return ErrNotAvailable;
  auto begun = begin(ctx, Phase::kStorageFailed);
  if (!begun) return begun.error();
  base::ScopeGuard done([this] { finish(); });
  const account::QuickPrivateFlow* active = activeQuickFlow();
  // A copy, because persist() replaces quick_ and would leave active dangling.
  const std::optional<account::QuickPrivateFlow> noted =
      active ? std::optional(*active) : std::nullopt;
  const vault::Record copy = *pending_;
  const std::string replaced_key = record_ ? record_->login_key_ref : std::string();
  if (base::Error err = persist(begun->ctx, copy)) return err;
  // A login key that the replaced record named and the saved one does not (a re-authentication
  // or an adoption that dropped it) is left over now.
  if (!replaced_key.empty() && replaced_key != record_->login_key_ref) deleteKey(replaced_key);
  if (noted && IsKind(*noted, QuickKind::kLoginRequests) &&
      login_browser_reservation_ == noted->reservation && quick_) {
    login_browser_return_ = BrowserReturn{record_->account_id, quick_->epoch};
  }
  // Reached only after a successful save, so a failed retry keeps the reservation for the next
  // one.
  login_browser_reservation_.clear();
  return {};
}

session::Snapshot Owner::Snapshot() const {
  Lock lock(mu_);
  const base::Time t = now();
  session::Snapshot s;
  s.generation = generation_;
  s.phase = phase_;
  s.busy = busy_ || quick_selecting_;
  if (record_) {
    s.account_id = record_->account_id;
    s.device_id = record_->device_id;
    s.device_registered = !record_->device_id.empty() && !record_->device_token.empty();
    s.identity_state = record_->identity_state;
    s.identities = record_->identities;
    if (record_->email) s.email = *record_->email;
  }
  s.access = accessLocked(t);
  if (overview_) {
    s.plan = overview_->entitlement.kind;
    if (overview_->customer.email) s.email = *overview_->customer.email;
    s.identity_state = overview_->identity_state;
    // An overview without identities empties the list instead of keeping the record's.
    s.identities = overview_->identities.value_or(std::vector<account::Identity>{});
  }
  s.traffic = trafficSnapshot(t);

  s.country_status = country_status_;
  // If countries_until_ passed a minute ago but the cache limit is an hour away, the list is shown
  // as cached. Once both have passed, or access is lost, a ready status turns into expired and no
  // list is given.
  if (countries_cache_until_ > t && s.access == Access::kAvailable &&
      phase_ == Phase::kSessionStored) {
    s.countries = countries_;
    if (!(s.country_status == CountryStatus::kReady && countries_until_ > t)) {
      s.country_status = CountryStatus::kCached;
    }
  } else if (s.country_status == CountryStatus::kReady ||
             s.country_status == CountryStatus::kCached) {
    s.country_status = CountryStatus::kExpired;
  }
  return s;
}

}  // namespace quilo::session
