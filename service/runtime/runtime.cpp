/*
 * Runs one connection at a time for a service that steers it by commands. Connect, stop and
 * selection commands carry the epoch and generation their sender last saw, and are refused as
 * retired once that pair has moved on. A connect passes its checks, gets a binding for its origin,
 * moves state_ through autoconnect::Reduce and starts a background task. The intent stands for the
 * wish to be connected and can outlast a run, which is one attempt under it. Stop and Close cancel
 * those contexts and leave the unwinding to the task. Shared state is guarded by mu_, and methods
 * ending in Locked expect it to be held.
 */
#include "service/runtime/runtime.h"

#include <utility>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/account/origins.h"

namespace quilo::runtime {
namespace {

using autoconnect::EventType;
using autoconnect::Phase;

// Hex encoding doubles this, so an epoch is 32 characters long.
inline constexpr size_t kEpochBytes = 16;
inline constexpr size_t kMaxDeviceToken = 512;

// 1 to 512 bytes of printable ASCII without space.
bool validDeviceToken(const base::Secret& token) {
  const std::string& t = token.Reveal();
  if (t.empty() || t.size() > kMaxDeviceToken) return false;
  for (char c : t) {
    // Bytes from 0x80 up fail whichever way char is signed: as negative values they fall below
    // 0x21, as unsigned ones they exceed 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

base::Error unavailableFactory() {
  return base::Wrap(ErrConnectionUnavailable, "%w: collaborator not available in this build");
}

// Sits in the unnamed namespace, so code elsewhere has to go through ProofGuardID and
// WithProofGuardID.
inline const base::ContextKey<std::string> kProofGuardIDKey;

// The cast truncates: 1,234,567 microseconds becomes 1234 milliseconds.
int64_t unixMilli(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A context without the value gives an empty string, so callers can't tell a missing id from an
// empty one.
std::string ProofGuardID(const base::Context& ctx) {
  std::shared_ptr<const std::string> id = ctx.Value(kProofGuardIDKey);
  return id ? *id : std::string();
}

base::Context WithProofGuardID(const base::Context& ctx, std::string guard_id) {
  return base::WithValue(ctx, kProofGuardIDKey,
                         std::make_shared<const std::string>(std::move(guard_id)));
}

// The three factories are checked before the first one is called, so an incomplete set has no side
// effects.
base::Result<std::unique_ptr<Runtime>> Runtime::New(RuntimeOptions options) {
  if (!options.factories.account || !options.factories.engine || !options.factories.guard) {
    return base::Fail(unavailableFactory());
  }
  base::Result<AccountCollaborators> account = options.factories.account();
  if (!account) return base::Fail(account.error());
  base::Result<EngineCollaborators> engine = options.factories.engine();
  if (!engine) return base::Fail(engine.error());
  // The guard factory below is handed this owner, so a missing one has to end the setup here.
  if (!engine->owner) return base::Fail(unavailableFactory());

  // A fresh random epoch for each Runtime makes commands meant for an earlier one fail
  // currentLocked, even if the generation happens to match.
  base::Result<std::string> random = base::RandomBytes(kEpochBytes);
  if (!random) return base::Fail(ErrConnectionUnavailable);

  std::unique_ptr<Runtime> rt(new Runtime());
  rt->clock_ = options.clock ? options.clock : &base::RealClock();
  rt->web_origin_ = std::move(options.web_origin);
  rt->canonical_origin_ = std::move(options.canonical_origin);
  rt->configured_origin_ = options.configured_origin
                               ? std::move(options.configured_origin)
                               : [](std::string_view o) { return account::ConfiguredAccountOrigin(o); };
  rt->epoch_ = base::HexEncode(*random);
  base::Wipe(*random);
  rt->state_ = autoconnect::InitialState();
  rt->owner_ = std::move(engine->owner);
  rt->prepare_ = std::move(account->prepare);
  rt->check_access_ = std::move(account->check_access);
  rt->origin_trust_ = std::move(account->origin_trust);
  rt->origin_factory_ = std::move(account->origin_factory);
  rt->leases_ = std::move(account->leases);

  // The guard last: it is the one collaborator that acts on the machine as soon as it exists.
  base::Result<GuardCollaborators> guard = options.factories.guard(rt->owner_);
  // Returning here destroys rt; its destructor finds no run or intent to cancel and no task to
  // wait for.
  if (!guard || !guard->guard) return base::Fail(ErrConnectionUnavailable);
  rt->guard_ = std::move(guard->guard);
  rt->proof_interval_ = kProofInterval;
  // The guarded proof names the guard id of the intent it proves for; it reads it under the
  // lock and runs without it.
  Runtime* self = rt.get();
  // The raw pointer stays good because the Runtime lives on the heap, so moving the unique_ptr
  // doesn't move it, and the function is itself a member of that Runtime.
  rt->verify_ = [self, guarded = std::move(guard->verify)](
                    const base::Context& ctx, std::string_view engine_generation) -> base::Error {
    // Without a verify function the proof fails; it is not skipped.
    if (!guarded) return ErrConnectionUnavailable;
    std::string guard_id;
    {
      // Code that calls verify_ must not hold mu_ already, because it is taken here.
      std::lock_guard lock(self->mu_);
      guard_id = self->guard_id_;
    }
    return guarded(WithProofGuardID(ctx, std::move(guard_id)), engine_generation);
  };
  return rt;
}

Runtime::~Runtime() {
  // Tasks hold contexts derived from these; end them so nothing outlives the runtime unnoticed.
  std::shared_ptr<Run> current;
  std::shared_ptr<ConnectionIntent> intent;
  {
    std::lock_guard lock(mu_);
    // The copies keep both objects alive after mu_ is released, even if a task clears the members
    // meanwhile.
    current = current_;
    intent = intent_;
  }
  // Cancel first, then wait: tasks end with these contexts, so the other order could block for as
  // long as a connection lasts. mu_ is free by now, so a task that still needs it, for instance
  // through verify_, can finish.
  if (current) current->cancel();
  if (intent) intent->cancel();
  tasks_.Close();
  tasks_.Wait();
}

int64_t Runtime::nowUnixMilli() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now().time_since_epoch())
      .count();
}

// The match is exact, so a generation that is too new fails as well. Once the state has gone from
// 4 to 5, repeating a command with 4 is refused.
bool Runtime::currentLocked(std::string_view epoch, int64_t generation) const {
  return epoch == epoch_ && generation == state_.generation;
}

bool Runtime::canConnectLocked(const ConnectionIntent* intent) const {
  if (closed_ || current_ || maintenance_ || cleanup_failed_) return false;
  // A generation equal to the ceiling still passes and is then raised by one, so the ceiling has
  // to leave room for that.
  if (state_.generation > kGenerationCeiling) return false;
  // Without an intent none may exist; a reconnect brings the runtime's own waiting intent.
  if (intent == nullptr) return intent_ == nullptr;
  // A reconnect must bring the very intent held here, still waiting and not cancelled. One that
  // lost the race against Stop is turned away at this point.
  return intent == intent_.get() && intent->waiting && !intent->ctx.Done();
}

// True only for a live run under the current protected intent. A cancelled context counts as gone
// even while current_ is still set. ChangeSelection and PinCountry use current_ without a null
// check on the strength of this, under the same lock.
bool Runtime::selectionGateLocked() const {
  if (closed_ || cleanup_failed_ || maintenance_) return false;
  if (!current_ || current_->ctx.Done()) return false;
  if (!intent_ || intent_ != current_->intent || intent_->ctx.Done()) return false;
  return intent_->is_protected && state_.phase == Phase::kProtected;
}

// Generation 7 gives the epoch's 32 hex digits followed by "-7". The random epoch keeps ids apart
// when a later Runtime counts through the same generations.
std::string Runtime::guardIDLocked(int64_t generation) const {
  return epoch_ + "-" + std::to_string(generation);
}

// Copies the stored state, then adjusts the phase for readers without touching state_. The order
// of the steps matters, as each one tests the phase left by the one before.
runtime::Snapshot Runtime::Snapshot() const {
  std::lock_guard lock(mu_);
  // The namespace is spelled out because inside the class the plain name means this method.
  runtime::Snapshot s;
  s.traffic_blocked = guard_->Blocked();
  s.resume_required = guard_id_.empty() && guard_->ResumeAllowed();
  s.epoch = epoch_;
  s.generation = state_.generation;
  s.phase = state_.phase;
  s.busy = current_ != nullptr;
  s.selection = selection_;
  s.cleanup_failed = cleanup_failed_;
  s.failure_code = failure_code_;

  // A protected connection that failed and is about to reconnect reads "recovering".
  if (intent_ &&
      (intent_->waiting || (current_ && intent_->is_protected && current_->retry_network.load() &&
                            s.phase == Phase::kFailed))) {
    s.busy = true;
    // A cancelled intent still counts as busy but keeps its real phase, so a stop in progress
    // doesn't read as recovering.
    if (!intent_->ctx.Done()) s.phase = Phase::kRecovering;
  }
  // The persistent block of an earlier run is in force although nothing runs.
  if (s.traffic_blocked && s.phase == Phase::kIdle) {
    // An idle phase with a live waiting intent has become recovering by now, so it isn't reported
    // as a failure. A failure code already stored is kept.
    s.phase = Phase::kFailed;
    if (s.failure_code.empty()) s.failure_code = controlproto::Failure::kTrafficBlocked;
  }
  // The route of the protected candidate is gone; the run is about to recover.
  if (current_ && current_->route_lost.load() && s.phase == Phase::kProtected) {
    s.phase = Phase::kRecovering;
  }
  // Tests the adjusted phase: a run that lost its route reads recovering by now, so its old
  // candidate and origin are left out.
  if (s.phase == Phase::kConnecting || s.phase == Phase::kProtected) {
    const int i = state_.current_index;
    // An index of -1, or one equal to the list's size, leaves the candidate at its default.
    if (i >= 0 && static_cast<size_t>(i) < state_.candidates.size()) {
      s.candidate = state_.candidates[static_cast<size_t>(i)];
    }
    s.origin = origin_;
  }
  return s;
}

// The null intent marks a new command, which canConnectLocked accepts only while no intent exists.
base::Error Runtime::ConnectAtOrigin(std::string_view epoch, int64_t generation,
                                     const base::Secret& device_token,
                                     std::string_view account_origin,
                                     const autoconnect::Selection& selection, bool map_origin) {
  return connectAtOrigin(epoch, generation, device_token, account_origin, selection, map_origin,
                         nullptr);
}

OriginServiceBinding Runtime::defaultBindingLocked() const {
  return OriginServiceBinding{web_origin_, prepare_, check_access_, leases_, nullptr};
}

// A reconnect keeps the binding stored in its intent, web_origin_ gets the default one, and
// another origin has to be admitted. Stale and busy commands are turned away first, so they don't
// cost a call to the service.
base::Result<OriginServiceBinding> Runtime::connectBinding(
    std::string_view epoch, int64_t generation, const std::string& origin,
    const std::shared_ptr<ConnectionIntent>& waiting) {
  OriginServiceBinding binding;
  {
    std::lock_guard lock(mu_);
    if (!currentLocked(epoch, generation)) return base::Fail(ErrRetiredState);
    if (!canConnectLocked(waiting.get())) return base::Fail(ErrBusy);
    binding = waiting ? waiting->binding : defaultBindingLocked();
  }
  // The admission talks to the account service: never under the runtime lock.
  if (!waiting && origin != web_origin_) return admitServiceOrigin(origin);
  return binding;
}

// Runs before state_ takes the new decision, so state_.generation is still the old value while the
// parameter is the new one.
base::Result<std::shared_ptr<ConnectionIntent>> Runtime::newIntentLocked(
    int64_t generation, const OriginServiceBinding& binding) {
  // The service restarted while a protected connection held the persistent block.
  const bool resume = guard_id_.empty() && state_.generation == 0 && guard_->ResumeAllowed();
  // A refusal comes before anything is created or stored, so there is nothing to undo.
  if (guard_->Admit(guardIDLocked(generation))) return base::Fail(ErrConnectionUnavailable);
  auto intent = std::make_shared<ConnectionIntent>();
  // Derived from the background context and not from a caller's, so the connection can outlive the
  // command that asked for it.
  auto [ictx, icancel] = base::WithCancel(base::Context::Background());
  intent->ctx = ictx;
  intent->cancel = icancel;
  intent->binding = binding;
  // Through newRun this sets retry_network from the start, so a resumed connection may retry
  // before it has been protected in this Runtime.
  intent->is_protected = resume;
  return intent;
}

std::shared_ptr<Run> Runtime::newRun(const std::shared_ptr<ConnectionIntent>& intent,
                                     const OriginServiceBinding& binding, std::string origin,
                                     base::WallTime deadline, bool map_origin) {
  auto run = std::make_shared<Run>();
  run->intent = intent;
  // The run's context is a child of the intent's: cancelling the intent ends the run, while
  // cancelling the run leaves the intent usable for a reconnect.
  auto [rctx, rcancel] = base::WithCancel(intent->ctx);
  run->ctx = rctx;
  run->cancel = rcancel;
  run->deadline = deadline;
  run->want_origin = map_origin;
  run->account_origin = std::move(origin);
  run->prepare = binding.prepare;
  run->check_access = binding.access;
  run->leases = binding.leases;
  run->retry_network.store(intent->is_protected);
  return run;
}

// Installs the new state before the task starts and restores the old one if it can't start. The
// caller holds mu_ throughout, so a task that takes the lock sees neither a half-finished change
// nor one that is about to be rolled back.
base::Error Runtime::startRunLocked(const std::shared_ptr<Run>& run, autoconnect::State state,
                                    bool new_intent, const base::Secret& device_token) {
  const std::shared_ptr<ConnectionIntent>& intent = run->intent;
  autoconnect::State previous = std::move(state_);
  state_ = std::move(state);
  current_ = run;
  std::shared_ptr<ConnectionIntent> previous_intent = intent_;
  const std::string previous_guard_id = guard_id_;
  if (new_intent) {
    // Must give the same id that newIntentLocked had admitted by the guard, so both generations
    // have to agree. A reconnect skips this and keeps the id of its intent.
    guard_id_ = guardIDLocked(state_.generation);
    intent_ = intent;
  }
  intent->waiting = false;

  base::Secret token = device_token;
  // The task uses this, which is why the destructor waits for tasks before members go away.
  if (tasks_.Go([this, run, token]() mutable { execute(run, std::move(token)); })) return {};
  // No worker could start: leave everything as it was.
  state_ = std::move(previous);
  current_.reset();
  intent_ = std::move(previous_intent);
  guard_id_ = previous_guard_id;
  run->cancel();
  // Only an intent made for this call is cancelled. A reconnect's intent goes back to waiting, so
  // canConnectLocked will accept it again.
  if (new_intent) {
    intent->cancel();
  } else {
    intent->waiting = true;
  }
  return ErrConnectionUnavailable;
}

base::Error Runtime::connectAtOrigin(std::string_view epoch, int64_t generation,
                                     const base::Secret& device_token,
                                     std::string_view account_origin,
                                     const autoconnect::Selection& selection, bool map_origin,
                                     const std::shared_ptr<ConnectionIntent>& waiting) {
  const std::string origin(account_origin.empty() ? std::string_view(web_origin_) : account_origin);
  // With no canonical_origin_ function set, web_origin_ is the only origin accepted.
  if (origin != web_origin_ && !(canonical_origin_ && canonical_origin_(origin))) {
    return ErrCommandRejected;
  }
  if (!autoconnect::validSelection(selection)) return ErrCommandRejected;
  if (!validDeviceToken(device_token)) return ErrCommandRejected;
  base::Result<OriginServiceBinding> binding = connectBinding(epoch, generation, origin, waiting);
  if (!binding) return binding.error();

  std::lock_guard lock(mu_);
  // The lock was released for the admission: the same checks again, with the same answers.
  if (!currentLocked(epoch, generation)) return ErrRetiredState;
  if (!canConnectLocked(waiting.get())) return ErrBusy;

  // One clock reading serves both the event and the deadline, so Reduce and the run work with the
  // same limit.
  const base::WallTime now = clock().Now();
  const base::WallTime deadline =
      now + std::chrono::duration_cast<base::WallTime::duration>(budget_);
  base::Result<autoconnect::Decision> d = autoconnect::Reduce(
      state_, {EventType::kBegin, state_.generation + 1, unixMilli(now), unixMilli(deadline)});
  if (!d) return ErrCommandRejected;

  std::shared_ptr<ConnectionIntent> intent = waiting;
  if (!intent) {
    base::Result<std::shared_ptr<ConnectionIntent>> made = newIntentLocked(d->generation, *binding);
    if (!made) return made.error();
    intent = std::move(*made);
  }
  std::shared_ptr<Run> run = newRun(intent, *binding, origin, deadline, map_origin);
  if (base::Error err =
          startRunLocked(run, std::move(d->state), waiting == nullptr, device_token)) {
    return err;
  }
  // Written only once the task has started, so a failed start leaves the previous selection and
  // failure code readable.
  selection_ = selection;
  failure_code_ = {};
  origin_.reset();
  startDeadlineLocked(run);
  return {};
}

// The generation doesn't change, so repeating the call with the same pair succeeds again.
base::Error Runtime::ForgetOrigin(std::string_view epoch, int64_t generation) {
  std::lock_guard lock(mu_);
  if (!currentLocked(epoch, generation)) return ErrRetiredState;
  origin_.reset();
  if (current_) current_->origin_revoked = true;
  return {};
}

base::Error Runtime::Stop(std::string_view epoch, int64_t generation) {
  std::lock_guard lock(mu_);
  if (!currentLocked(epoch, generation)) return ErrRetiredState;
  if (generation > kGenerationCeiling) return ErrBusy;

  // A failed request doesn't hold up the stop; the error is kept and reported at the end, after
  // the state has changed.
  const base::Error request_err = guard_->RequestStop(guard_id_);
  base::Result<autoconnect::Decision> d =
      autoconnect::Reduce(state_, {EventType::kDisconnect, generation + 1, nowUnixMilli()});
  if (!d) return ErrCommandRejected;
  state_ = std::move(d->state);
  origin_.reset();
  if (intent_) {
    // Set before the cancellation, so whoever wakes up from it under mu_ can tell a user's stop
    // from a service shutdown.
    intent_->explicit_stop = true;
    intent_->cancel();
  }
  if (current_) {
    // The run's end stops the guard and returns the phase to idle.
    current_->cancel();
  } else {
    // With no run left to stop the guard, it has to happen here. On failure guard_id_ is kept, and
    // cleanup_failed_ makes canConnectLocked refuse later connects.
    if (guard_->Stop(guard_id_)) {
      cleanup_failed_ = true;
      failure_code_ = controlproto::Failure::kTrafficProtection;
      return ErrConnectionUnavailable;
    }
    guard_id_.clear();
    // A waiting intent's reconnect task finishes the stop itself when it sees the cancellation.
    if (state_.phase == Phase::kStopping && !(intent_ && intent_->waiting)) {
      // Reports the end of the generation just begun by the disconnect, so the number isn't raised
      // a second time.
      if (auto stopped = autoconnect::Reduce(
              state_, {EventType::kStopped, state_.generation, nowUnixMilli()})) {
        state_ = std::move(stopped->state);
      }
    }
  }
  return request_err ? ErrConnectionUnavailable : base::Error();
}

base::Error Runtime::Close(const base::Context& ctx) {
  std::shared_ptr<Run> had_run;
  {
    std::lock_guard lock(mu_);
    // Set before anything is cancelled: a connect that is away for its admission finds it on the
    // second check and returns ErrBusy.
    closed_ = true;
    if (intent_) intent_->cancel();  // not an explicit stop: the block survives the service
    if (current_) {
      // Keeps the run, and the done signal waited on below, alive after the task clears current_.
      had_run = current_;
      // A stopping or failed run is already on its way out, so it needs no disconnect event.
      if (state_.phase != Phase::kStopping && state_.phase != Phase::kFailed) {
        if (auto d = autoconnect::Reduce(
                state_, {EventType::kDisconnect, state_.generation + 1, nowUnixMilli()})) {
          state_ = std::move(d->state);
        }
      }
      origin_.reset();
      current_->cancel();
    }
  }
  // Every task ends with the intent's or the run's context, both ended above. The tasks return
  // nothing, so an error is the context's end (a contained exception aside).
  if (base::Error err = tasks_.Wait(ctx); err && err == ctx.Err()) return err;
  if (had_run) {
    if (base::Error err = had_run->done->Wait(ctx)) return err;
  }
  // Taken again only after the waits, since finishing tasks may need it. If ctx ended first,
  // closed_ stays set and Close can be called again.
  std::lock_guard lock(mu_);
  if (cleanup_failed_) return ErrCleanupNotProven;
  return guard_->Close();
}

base::Error Runtime::ChangeSelection(std::string_view epoch, int64_t generation,
                                     const autoconnect::Selection& selection) {
  if (!autoconnect::validSelection(selection)) return ErrCommandRejected;
  std::lock_guard lock(mu_);
  if (!currentLocked(epoch, generation)) return ErrRetiredState;
  // The block must be in force because the current route is about to be dropped; without it,
  // traffic could get out during the switch.
  if (!selectionGateLocked() || !guard_->Blocked()) return ErrBusy;
  selection_ = selection;
  origin_.reset();
  current_->origin_revoked = true;
  // Comes after the new selection is stored, so a recovery that takes mu_ finds the new choice and
  // not the old one.
  current_->LoseRoute();
  return {};
}

// Narrows the selection to the country already in use, so the route stays up, unlike in
// ChangeSelection. With a current candidate in DE, pinning DE is accepted and FR is rejected.
base::Error Runtime::PinCountry(std::string_view epoch, int64_t generation,
                                std::string_view country_code) {
  if (!autoconnect::validCountryCode(country_code)) return ErrCommandRejected;
  std::lock_guard lock(mu_);
  if (!currentLocked(epoch, generation)) return ErrRetiredState;
  if (!selectionGateLocked()) return ErrBusy;
  const int i = state_.current_index;
  if (i < 0 || static_cast<size_t>(i) >= state_.candidates.size() ||
      state_.candidates[static_cast<size_t>(i)].country_code != country_code) {
    return ErrCommandRejected;
  }
  // Repeating the same pin returns before the origin is dropped, so it changes nothing.
  if (selection_.mode == autoconnect::kModeCountry && selection_.country_code == country_code) {
    return {};
  }
  selection_ = {std::string(autoconnect::kModeCountry), std::string(country_code)};
  origin_.reset();
  current_->origin_revoked = true;
  return {};
}

base::Result<MaintenanceToken> Runtime::ReserveMaintenance(std::string_view epoch,
                                                           std::string_view operation) {
  std::lock_guard lock(mu_);
  if (epoch != epoch_) return base::Fail(ErrRetiredState);
  if (!base::IsFileSafeId(operation)) return base::Fail(ErrCommandRejected);
  // An intent counts even without a run, as it may be waiting to reconnect. A failed phase is
  // allowed, provided that no block or failed cleanup remains.
  if (closed_ || current_ || intent_ || cleanup_failed_ || guard_->Blocked() || maintenance_ ||
      (state_.phase != Phase::kIdle && state_.phase != Phase::kFailed)) {
    return base::Fail(ErrBusy);
  }
  base::Result<std::string> nonce = base::RandomBytes(16);
  if (!nonce) return base::Fail(ErrConnectionUnavailable);
  MaintenanceToken token{this, epoch_, std::string(operation), {}};
  // token.nonce must have room for the 16 bytes requested above, as the copy doesn't check.
  std::copy(nonce->begin(), nonce->end(), token.nonce.begin());
  // While this copy is held, canConnectLocked and selectionGateLocked both refuse.
  maintenance_ = token;
  return token;
}

// closed_ isn't checked, so a holder can still give its token back after Close. A second release
// of the same token gets ErrRetiredState.
base::Error Runtime::ReleaseMaintenance(const MaintenanceToken& token) {
  std::lock_guard lock(mu_);
  if (!maintenance_ || token.runtime != this || token.epoch != epoch_ ||
      !(token == *maintenance_)) {
    return ErrRetiredState;
  }
  maintenance_.reset();
  return {};
}

}  // namespace quilo::runtime
