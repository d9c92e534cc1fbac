// One connection run: its worker and deadline tasks, the reducer events it sends, and its end.
#include <utility>

#include "core/account/errors.h"
#include "core/account/origins.h"
#include "service/engine/document.h"
#include "service/runtime/lease.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime {
namespace {

using autoconnect::EventType;
using autoconnect::Phase;
using controlproto::Failure;

int64_t unixMilli(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Wider than temporaryRecoveryFailure on answers: an invalid response and any status from 500 up
// count here, so 501 is temporary here but not there. An expired deadline counts only there.
bool temporaryAccountFailure(const base::Error& err) {
  if (base::Is(err, account::ErrUnreachable) || base::Is(err, account::ErrInvalidResponse)) {
    return true;
  }
  const auto* api = base::As<account::APIError>(err);
  return api != nullptr && api->status >= 500;
}

bool temporaryRecoveryFailure(const base::Error& err) {
  if (base::Is(err, account::ErrUnreachable) || base::Is(err, base::ErrDeadlineExceeded)) {
    return true;
  }
  const auto* api = base::As<account::APIError>(err);
  return api != nullptr &&
         (api->status == 500 || api->status == 502 || api->status == 503 || api->status == 504);
}

// The set answers lookups and the deque keeps the same keys in order of arrival, so both must
// change together. A startup cut short by the run's end is not recorded, nor is a document without
// a usable key, and a key seen again keeps its old place in the order.
void Run::rememberFailedStartup(const engine::Document& document) {
  if (ctx.Done()) return;
  const engine::StartupKey key = document.StartupAttemptKey();
  if (!key.ok || failed_startups.contains(key.bytes)) return;
  // Dropping the oldest key before the insert keeps at most kMaxFailedStartups of them.
  if (failed_startup_order.size() >= kMaxFailedStartups) {
    failed_startups.erase(failed_startup_order.front());
    failed_startup_order.pop_front();
  }
  failed_startups.insert(key.bytes);
  failed_startup_order.push_back(key.bytes);
}

// Moves documents whose startup failed before to the back and keeps the order within both groups:
// with B remembered, A, B, C becomes A, C, B. Nothing is dropped, so a plan made only of failed
// documents is still tried; a document without a usable key counts as fresh.
std::vector<engine::Document> Run::orderAfterFailedStartups(
    std::vector<engine::Document> documents) const {
  if (failed_startups.empty()) return documents;
  std::vector<engine::Document> fresh;
  std::vector<engine::Document> failed;
  for (engine::Document& d : documents) {
    const engine::StartupKey key = d.StartupAttemptKey();
    (key.ok && failed_startups.contains(key.bytes) ? failed : fresh).push_back(std::move(d));
  }
  for (engine::Document& d : failed) fresh.push_back(std::move(d));
  return fresh;
}

// Callers set the code before they send the failing event, because once the phase is kFailed this
// method no longer changes it. A run that has ended or been replaced cannot overwrite the code of
// its successor.
void Runtime::setFailure(const Run& run, controlproto::FailureCode code) {
  std::lock_guard lock(mu_);
  if (current_.get() != &run || run.ctx.Done() || state_.phase == Phase::kFailed) return;
  failure_code_ = std::move(code);
}

// Sets the flag that scheduleReconnectLocked later reads. Every failure overwrites it, so a
// lasting one after a temporary one turns the retry off; a cancellation caused by the run's own
// end leaves it as it was.
void Runtime::recordPreparationFailure(Run& run, const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) && run.ctx.Done()) return;
  const auto* api = base::As<account::APIError>(err);
  run.retry_network.store(temporaryRecoveryFailure(err) ||
                          (api != nullptr && api->PendingWithdrawal()));
}

// Sends a worker's event at the current generation, with the check, the reduction and its side
// effects under one hold of mu_. A default result means that the run is over or that the reducer
// refused the event, and then nothing has changed.
Runtime::EventResult Runtime::eventWithOrigin(const Run& run, EventType type, EventArgs args) {
  std::lock_guard lock(mu_);
  if (current_.get() != &run || run.ctx.Done()) return {};
  autoconnect::Event event{type, state_.generation,          nowUnixMilli(),
                           0,    std::move(args.profile_id), std::move(args.candidates)};
  base::Result<autoconnect::Decision> d = autoconnect::Reduce(state_, event);
  if (!d) return {};
  state_ = std::move(d->state);
  if (args.with_origin) {
    origin_ = run.origin_revoked ? std::nullopt : std::move(args.origin);
  }
  if (state_.phase != Phase::kConnecting && state_.phase != Phase::kProtected) origin_.reset();
  // Clearing the failure count makes the next loss start again from the shortest reconnect delay.
  // The writes go through current_ because run is const here; the check at the top proved that
  // both are the same object.
  if (d->action == autoconnect::Action::kProtected) {
    failure_code_ = {};
    run.intent->is_protected = true;
    run.intent->failures = 0;
    current_->retry_network.store(false);
    current_->proven->Set();  // ends this window's deadline task
    current_->window_cancel();
  }
  return {d->action, d->generation, std::move(d->candidate), true};
}

// Needs mu_ held, and run->proven and run->deadline already set for this window.
bool Runtime::startDeadlineLocked(const std::shared_ptr<Run>& run) {
  auto [window, cancel] = base::WithDeadline(run->ctx, clock(), run->deadline);
  run->window_cancel = cancel;
  // The task takes the event and the generation by value: a recovery replaces run->proven and
  // raises the generation, and an older task must go on judging its own window.
  if (!tasks_.Go([this, run, window, proven = run->proven, generation = state_.generation] {
        this->deadline(run, window, proven, generation);
      })) {
    cancel();
    return false;
  }
  return true;
}

void Runtime::deadline(const std::shared_ptr<Run>& run, const base::Context& window,
                       std::shared_ptr<base::Event> proven, int64_t generation) {
  // Only the window's own expiry goes on: "protected" and the run's end both cancel it.
  if (!proven->Wait(window) || window.Err() != base::ErrDeadlineExceeded || run->ctx.Done()) {
    return;
  }
  // The proof or a recovery may have come in between the expiry and this lock, so everything is
  // checked again. A task started for generation 1 does nothing once a recovery has moved the
  // state to 2.
  std::lock_guard lock(mu_);
  if (current_ != run || state_.generation != generation || state_.phase == Phase::kProtected ||
      run->ctx.Done()) {
    return;
  }
  if (auto d =
          autoconnect::Reduce(state_, {EventType::kDeadline, state_.generation, nowUnixMilli()})) {
    state_ = std::move(d->state);
  }
  failure_code_ = Failure::kDeadline;
  origin_.reset();
  // From here on setFailure and eventWithOrigin refuse this run, so the errors the cancelled
  // worker still reports through them cannot replace kDeadline.
  run->cancel();
}

void Runtime::execute(const std::shared_ptr<Run>& run, base::Secret device_token) {
  LeaseHold hold;
  bool clean = true;
  std::string guard_id;
  {
    std::lock_guard lock(mu_);
    guard_id = guard_id_;
  }
  // The steps run inside a lambda so that each early return still reaches endRun below, with
  // whatever lease and clean flag were reached by then.
  [&] {
    const std::string host = account::AccountOriginHost(run->account_origin);
    // The guard comes before the lease and the first cycle, so both run with it in force. It is
    // given the account's host, or an empty list when the origin has none.
    if (guard_->Start(run->ctx, guard_id,
                      host.empty() ? std::vector<std::string>{} : std::vector<std::string>{host})) {
      setFailure(*run, Failure::kTrafficProtection);
      eventWithOrigin(*run, EventType::kPreparationFailed, {});
      return;
    }
    if (runLeaseAPI(*run)) {
      base::Result<LeaseHold> lease = startLease(run, device_token);
      if (!lease) {
        recordPreparationFailure(*run, lease.error());
        setFailure(*run, Failure::kLease);
        eventWithOrigin(*run, EventType::kPreparationFailed, {});
        return;
      }
      hold = std::move(*lease);
    }
    for (bool first = true;; first = false) {
      if (run->ctx.Done()) return;
      autoconnect::Selection selection;
      {
        // Read again for each cycle, so a recovery uses the selection that holds by then.
        std::lock_guard lock(mu_);
        selection = selection_;
      }
      const CycleResult cycle = executeCycle(run, device_token, selection, first);
      clean = cycle.clean;
      // A recovery that has begun is not enough to go on: after an unclean cycle another one could
      // start on top of leftovers, so the run ends instead.
      if (!cycle.recovery_begun || !cycle.clean) return;
    }
  }();
  // endRun needs the token to close the lease and to copy it into a reconnect task, so it is wiped
  // only afterwards.
  endRun(run, device_token, hold, clean);
  device_token.Clear();
}

// Turns the current run to a new generation with a full new time budget, counted from now, while
// the run object, its lease and its intent stay. On false nothing has changed and the caller's
// loop ends the run.
bool Runtime::beginRecovery(const std::shared_ptr<Run>& run, const engine::Document& document,
                            bool refresh) {
  std::lock_guard lock(mu_);
  const base::WallTime now = clock().Now();
  // The recovery plans afresh, so an expired document does not stand in its way.
  if (current_ != run || run->ctx.Done() || closed_ || state_.generation > kGenerationCeiling) {
    return false;
  }
  const base::WallTime deadline =
      now + std::chrono::duration_cast<base::WallTime::duration>(budget_);
  base::Result<autoconnect::Decision> d = autoconnect::Reduce(
      state_, {EventType::kRecover, state_.generation + 1, unixMilli(now), unixMilli(deadline)});
  if (!d) return false;
  state_ = std::move(d->state);
  // A renewal of the plan stays with the node in use when it is still offered.
  run->avoided_node_id = refresh ? std::string() : document.Candidate().node_id;
  // A recovery that fails later counts as worth a reconnect, unless recordPreparationFailure
  // decides otherwise.
  run->retry_network.store(true);
  run->route_lost.store(false);
  origin_.reset();
  // The old event stays set from the earlier proof and would end the new deadline task at once.
  // The new event and deadline must be in place before startDeadlineLocked, which reads both.
  run->proven = std::make_shared<base::Event>();
  run->deadline = deadline;
  startDeadlineLocked(run);
  return true;
}

// Ends the run in a fixed order: cancel, wait for the renewal task, close the lease, settle the
// state, then signal done. The lease is closed without mu_, so a slow account does not hold up the
// other methods.
void Runtime::endRun(const std::shared_ptr<Run>& run, const base::Secret& device_token,
                     const LeaseHold& hold, bool clean) {
  run->cancel();
  // This wait has no time limit and relies on the cancel above to end the renewal. Closing the
  // lease earlier could overlap with a renewal of it.
  if (hold.renewal_done) hold.renewal_done->Wait(base::Context::Background());
  bool lease_closed = true;
  // After an unclean run the lease is not closed here, and lease_closed stays true, so none is
  // noted as pending either.
  if (hold.lease && clean) {
    lease_closed = closeLeaseWithAPI(*runLeaseAPI(*run), device_token, hold.lease->id, clock());
  }

  {
    std::lock_guard lock(mu_);
    origin_.reset();
    const std::shared_ptr<ConnectionIntent>& intent = run->intent;
    // Only an explicit stop lifts the guard; after a lost connection it stays up through the
    // reconnect wait. If stopping it fails, guard_id_ is kept and the run counts as unclean.
    if (clean && intent->explicit_stop) {
      if (guard_->Stop(guard_id_)) {
        clean = false;
      } else {
        guard_id_.clear();
      }
    }
    if (clean) {
      // A run that ended by itself must pass through a disconnect first, which takes a new
      // generation; kStopped then uses that one. From generation 1 the disconnect gives 2 and
      // kStopped is sent with 2.
      if (state_.phase != Phase::kFailed && state_.phase != Phase::kStopping) {
        if (auto d = autoconnect::Reduce(
                state_, {EventType::kDisconnect, state_.generation + 1, nowUnixMilli()})) {
          state_ = std::move(d->state);
        }
      }
      if (auto d = autoconnect::Reduce(state_,
                                       {EventType::kStopped, state_.generation, nowUnixMilli()})) {
        state_ = std::move(d->state);
      }
      current_.reset();
    } else {
      // The engine or the guard may still act on the machine: this runtime takes no new run.
      cleanup_failed_ = true;
      failure_code_ = Failure::kCleanup;
      if (state_.phase != Phase::kStopping && state_.phase != Phase::kFailed) {
        if (auto d = autoconnect::Reduce(
                state_, {EventType::kDisconnect, state_.generation + 1, nowUnixMilli()})) {
          state_ = std::move(d->state);
        }
      }
    }
    // Noted before scheduling, so that the reconnect task finds the lease and closes it before it
    // connects.
    if (hold.lease && !lease_closed) intent->pending_lease = hold.lease->id;
    const bool scheduled = clean && scheduleReconnectLocked(run, device_token, selection_);
    if (!scheduled && intent_ == intent) {
      intent->cancel();
      intent_.reset();
    }
  }
  // Set last and after mu_ is released, so whoever waits for done finds the final state.
  run->done->Set();
}

// Needs mu_ held. True means that a reconnect task now owns the wait and the intent must live on;
// on false the caller drops the intent.
bool Runtime::scheduleReconnectLocked(const std::shared_ptr<Run>& run,
                                      const base::Secret& device_token,
                                      const autoconnect::Selection& selection) {
  const std::shared_ptr<ConnectionIntent>& intent = run->intent;
  // Only a connection the user once had, lost for a reason a retry may cure, comes back by itself.
  if (intent != intent_ || !intent->is_protected || intent->ctx.Done()) return false;
  if (closed_ || cleanup_failed_ || maintenance_ || !run->retry_network.load()) return false;
  if (failure_code_ == Failure::kCleanup || failure_code_ == Failure::kAccessDenied ||
      failure_code_ == Failure::kLeaseRejected) {
    return false;
  }

  // 2 s, doubled per earlier reconnect, never above 30 s.
  std::chrono::nanoseconds delay = reconnect_delay_ > std::chrono::nanoseconds::zero()
                                       ? reconnect_delay_
                                       : std::chrono::nanoseconds(kReconnectDelay);
  // With 2 s and a cap of 30 s, the failure counts 0 to 4 give 2, 4, 8, 16 and 30 s, the last
  // being 32 cut to the cap. Stopping at the cap also keeps the doubling from overflowing.
  for (int i = 0; i < intent->failures && delay < kReconnectCap; ++i) delay *= 2;
  delay = std::min<std::chrono::nanoseconds>(delay, kReconnectCap);

  // Kept to undo the changes below if the task cannot be started. The lost code also goes into the
  // intent, because kNetworkWait hides it while the reconnect waits.
  const controlproto::FailureCode previous_code = failure_code_;
  const std::optional<MapOrigin> previous_origin = origin_;
  intent->waiting = true;
  intent->lost_code = previous_code;
  origin_.reset();
  failure_code_ = Failure::kNetworkWait;
  if (!tasks_.Go([this, intent, origin = run->account_origin, selection, token = device_token,
                  delay, generation = state_.generation]() mutable {
        reconnect(intent, std::move(origin), std::move(selection), std::move(token), delay,
                  generation);
      })) {
    intent->waiting = false;
    failure_code_ = previous_code;
    origin_ = previous_origin;
    return false;
  }
  if (intent->failures < kReconnectSteps) ++intent->failures;
  return true;
}

// Reads and clears the pending lease under mu_ but calls the account without it. The lease is
// forgotten only once the account has confirmed the close or no longer knows it.
Runtime::PendingClose Runtime::closePendingLease(ConnectionIntent& intent,
                                                 const base::Secret& device_token) {
  std::optional<base::Uuid> pending;
  {
    std::lock_guard lock(mu_);
    pending = intent.pending_lease;
  }
  if (!pending) return PendingClose::kDone;
  // The lease the last run could not give back goes first, or the account would count two
  // connections.
  std::shared_ptr<ConnectionLeaseAPI> leases =
      intent.binding.leases ? intent.binding.leases : leases_;
  // Stands when there is no lease API at all; it is not a temporary failure, so the result is
  // kGiveUp.
  base::Error err = ErrConnectionUnavailable;
  if (leases) {
    auto [ctx, cancel] = base::WithTimeout(intent.ctx, clock(), kPendingLeaseClose);
    err = leases->CloseConnection(ctx, device_token, *pending);
    cancel();
  }
  const auto* api = base::As<account::APIError>(err);
  // A 404 means that the lease is already gone, which serves as well as a successful close.
  if (err && !(api != nullptr && api->status == 404)) {
    if (intent.ctx.Done() || !temporaryRecoveryFailure(err)) return PendingClose::kGiveUp;
    return PendingClose::kRetry;
  }
  std::lock_guard lock(mu_);
  intent.pending_lease.reset();
  return PendingClose::kDone;
}

void Runtime::reconnect(const std::shared_ptr<ConnectionIntent>& intent, std::string account_origin,
                        autoconnect::Selection selection, base::Secret device_token,
                        std::chrono::nanoseconds delay, int64_t generation) {
  controlproto::FailureCode ended_by;
  {
    std::lock_guard lock(mu_);
    ended_by = intent->lost_code;
  }
  // Sleep returns an error when the intent is cancelled, which ends the loop without connecting.
  // Only a lease close worth retrying goes round again, after a longer delay: 8 s becomes 16, then
  // 30.
  while (!clock().Sleep(intent->ctx, delay)) {
    const PendingClose closed = closePendingLease(*intent, device_token);
    if (closed == PendingClose::kGiveUp) {
      // The account would count the old connection beside a new one.
      if (!intent->ctx.Done()) ended_by = Failure::kLease;
      break;
    }
    if (closed == PendingClose::kRetry) {
      if (delay < kReconnectCap)
        delay = std::min<std::chrono::nanoseconds>(delay * 2, kReconnectCap);
      continue;
    }
    std::string epoch;
    {
      std::lock_guard lock(mu_);
      epoch = epoch_;
    }
    // One try only. Its result is not looked at here: finishReconnect tells from the current run
    // and the generation whether anything came of it.
    connectAtOrigin(epoch, generation, device_token, account_origin, selection, false, intent);
    break;
  }
  device_token.Clear();
  finishReconnect(intent, generation, ended_by);
}

// Settles what the wait left behind. If a run has started or a newer intent has taken over,
// neither branch applies and nothing changes; after the first branch the second cannot apply,
// because intent_ is then empty.
void Runtime::finishReconnect(const std::shared_ptr<ConnectionIntent>& intent, int64_t generation,
                              const controlproto::FailureCode& ended_by) {
  std::lock_guard lock(mu_);
  // No reconnect waits any more once the intent is dropped here.
  const auto dropped = [&] {
    // Puts back the reason for the loss in place of kNetworkWait, but leaves a code that something
    // else has set meanwhile.
    intent_.reset();
    if (failure_code_ == Failure::kNetworkWait) failure_code_ = ended_by;
  };
  if (intent_ == intent && !current_ && state_.generation == generation) {
    // Nothing newer happened and no run started: the reconnect came to nothing.
    intent->cancel();
    dropped();
  }
  if (intent_ == intent && intent->ctx.Done() && !current_) {
    // Stopped while waiting: the stop left "stopping" for this task to finish.
    dropped();
    if (state_.phase == Phase::kStopping) {
      if (auto d = autoconnect::Reduce(state_,
                                       {EventType::kStopped, state_.generation, nowUnixMilli()})) {
        state_ = std::move(d->state);
      }
    }
  }
}

}  // namespace quilo::runtime
