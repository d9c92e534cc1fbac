/*
 * Sends control commands to the service and decides from each reply what may be believed about its
 * state. callLocked stamps and sends a request, adoptLocked judges the reply and sets state_,
 * confirmed_ and recovery_, and observeLocked then publishes the result to view_. Connect, pin,
 * selection change and resume check these flags first and send the epoch and generation of state_,
 * so a reply has to be adopted before they can go out. A stop spans several calls and keeps its
 * starting state in stop_base_, which bars those actions until it ends.
 */
#include "app/application/mirror.h"

#include <utility>

namespace quilo::application {

using autoconnect::Phase;
using control::Code;
using control::Command;

// All conditions must hold together. The same snapshot with busy set is an ordinary state to
// adoptLocked, and at a new epoch that means recovery instead of adoption.
bool IsBlockedRestart(const control::Snapshot& s) {
  return s.generation == 0 && s.traffic_blocked && !s.busy && !s.cleanup_failed &&
         !s.candidate.has_value() && s.phase == Phase::kFailed &&
         s.failure_code == control::Failure::kTrafficBlocked;
}

ConnectionOwner::ConnectionOwner(CallFunc call, base::Clock& clock,
                                 std::chrono::nanoseconds interval)
    : call_(std::move(call)), clock_(clock), interval_(interval) {}

ConnectionSnapshot ConnectionOwner::View() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

// Needs mu_ held, as it reads the guarded state. The view is built before view_mu_ is taken, so
// View waits at most for a move and not for a pipe call. A withdrawn origin is removed from the
// copy; state_ keeps it.
void ConnectionOwner::publishLocked() {
  ConnectionSnapshot view{.confirmed = confirmed_, .recovery_required = recovery_};
  if (confirmed_ && !recovery_) {
    view.state = state_;
    if (origin_withdrawal_pending_) view.state.origin.reset();
  }
  std::lock_guard lock(view_mu_);
  view_ = std::move(view);
}

base::Result<control::Response> ConnectionOwner::callLocked(const base::Context& ctx,
                                                            control::Request req) {
  req.version = control::kVersion;
  return call_(ctx, req);
}

base::Error ConnectionOwner::observeLocked(const base::Result<control::Response>& reply) {
  base::Error err = adoptLocked(reply);
  publishLocked();
  return err;
}

base::Error ConnectionOwner::adoptLocked(const base::Result<control::Response>& reply) {
  // Nothing is learnt from a failed call or a reply that is not "ok".
  if (!reply || reply->version != control::kVersion || reply->code != Code::kOK ||
      reply->state.epoch.empty()) {
    // state_ is kept, so the next good reply is still measured against it: after generation 7 and
    // a failed call, generation 5 is a regression, not a fresh start.
    confirmed_ = false;
    return ErrStateUnconfirmed;
  }
  const control::Snapshot& s = reply->state;
  // Tested before the regression check, which would reject a new epoch. With the same epoch and no
  // recovery pending it falls through, and generation 0 after 7 then counts as a regression.
  if (IsBlockedRestart(s) && (s.epoch != state_.epoch || recovery_)) {
    // The one restart state the mirror can take up again; a stop in progress ends with it.
    const bool dropped = stop_base_.has_value();
    if (dropped) {
      stop_base_.reset();
      resume_suppressed_ = true;
    }
    state_ = s;
    confirmed_ = true;
    recovery_ = false;
    return dropped ? ErrRecoveryRequired : base::Error();
  }
  // An empty epoch in state_ means that nothing has been adopted yet, so the first good reply may
  // carry any epoch and generation. An equal generation passes too, because repeated snapshots of
  // an unchanged service are normal.
  if (!state_.epoch.empty() && (s.epoch != state_.epoch || s.generation < state_.generation)) {
    confirmed_ = false;
    recovery_ = true;
    return ErrRecoveryRequired;
  }
  // While recovery is pending, even a higher generation in the known epoch is refused. The way out
  // is the blocked restart above.
  if (recovery_) return ErrRecoveryRequired;
  state_ = s;
  confirmed_ = true;
  return {};
}

bool ConnectionOwner::actionableLocked() const {
  return confirmed_ && !recovery_ && !stop_base_.has_value();
}

base::Error ConnectionOwner::Refresh(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (base::Error err = observeLocked(callLocked(ctx, {.command = Command::kSnapshot}))) {
    return err;
  }
  // Follows a successful snapshot because the forget command carries the epoch and generation just
  // adopted.
  if (origin_withdrawal_pending_) return forgetOriginLocked(ctx);
  return {};
}

base::Error ConnectionOwner::forgetOriginLocked(const base::Context& ctx) {
  // The reply is checked before it is adopted. If it does not confirm, state_ and confirmed_ stay
  // as they were and the pending flag stays set, so the view goes on hiding the origin and a later
  // refresh or connect asks again.
  base::Result<control::Response> reply = callLocked(
      ctx,
      {.command = Command::kForgetOrigin, .epoch = state_.epoch, .generation = state_.generation});
  // The command changes no generation; only the same state without an origin confirms it.
  if (!reply || reply->version != control::kVersion || reply->code != Code::kOK ||
      reply->state.epoch != state_.epoch || reply->state.generation != state_.generation ||
      reply->state.origin.has_value()) {
    return ErrOriginWithdrawal;
  }
  if (base::Error err = observeLocked(reply)) return err;
  origin_withdrawal_pending_ = false;
  publishLocked();
  return {};
}

base::Error ConnectionOwner::ConnectAtOrigin(const base::Context& ctx,
                                             const base::Secret& device_token,
                                             std::string_view account_origin, bool map_origin,
                                             const autoconnect::Selection& selection) {
  std::lock_guard lock(mu_);
  if (!actionableLocked()) return ErrStateUnconfirmed;
  if (origin_withdrawal_pending_) {
    if (base::Error err = forgetOriginLocked(ctx)) return err;
  }
  if (state_.busy || state_.cleanup_failed) return ErrBusy;
  base::Error err = observeLocked(callLocked(ctx, {.account_origin = std::string(account_origin),
                                                   .command = Command::kConnect,
                                                   .epoch = state_.epoch,
                                                   .generation = state_.generation,
                                                   .device_token = device_token,
                                                   .selection = selection,
                                                   .map_origin = map_origin}));
  if (!err) resume_suppressed_ = false;
  return err;
}

base::Error ConnectionOwner::StopAndWait(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // stopLocked lowers confirmed_ or raises recovery_ on several exits without publishing, so the
  // view is brought up to date here for all of them.
  base::Error err = stopLocked(ctx);
  publishLocked();
  return err;
}

base::Error ConnectionOwner::stopLocked(const base::Context& ctx) {
  // Set before anything can fail: a stop that is refused or interrupted still records the user's
  // wish and keeps automatic resumes away.
  resume_suppressed_ = true;
  if (recovery_) return ErrRecoveryRequired;
  // The base is taken from a fresh snapshot, not from the last poll. If the mirror knew generation
  // 4 and the service is already at 5, the stop is sent with 5 and expects 6.
  if (base::Error err = observeLocked(callLocked(ctx, {.command = Command::kSnapshot}))) {
    return err;
  }
  // A stop interrupted earlier goes on against its first base.
  if (!stop_base_) stop_base_ = state_;
  const control::Snapshot base = *stop_base_;
  while (true) {
    if (ctx.Done()) {
      confirmed_ = false;
      return ctx.Err();
    }
    // adoptLocked accepts any higher generation of the same epoch, so the upper bound is enforced
    // here. With base 4, generation 5 belongs to this stop; 6 shows a change beyond it.
    if (state_.epoch != base.epoch || state_.generation < base.generation ||
        state_.generation > base.generation + 1) {
      confirmed_ = false;
      recovery_ = true;
      return ErrRecoveryRequired;
    }
    if (state_.cleanup_failed) return ErrStateUnconfirmed;
    // True until the service has taken the stop. A stop resumed at base plus one skips this branch
    // and goes straight to the checks and polling below, so no second stop is sent.
    if (state_.generation == base.generation) {
      if (base::Error err = observeLocked(callLocked(
              ctx,
              {.command = Command::kStop, .epoch = base.epoch, .generation = base.generation}))) {
        return err;
      }
      if (state_.generation == base.generation + 1) continue;
      confirmed_ = false;
      recovery_ = true;
      return ErrRecoveryRequired;
    }
    // The stop was accepted (generation base + 1).
    if (!state_.busy) {
      // Success is the one exit in this loop that clears stop_base_ itself. Other failures keep
      // it, and actionableLocked refuses connects, pins and resumes until a later stop finishes or
      // a blocked restart drops it.
      if (state_.phase == Phase::kIdle && !state_.candidate) {
        stop_base_.reset();
        return {};
      }
      return ErrStateUnconfirmed;
    }
    if (state_.phase != Phase::kStopping) return ErrStateUnconfirmed;
    // The wait keeps mu_ held, so no other command slips in between polls, while View stays
    // available through its own lock.
    if (clock_.Sleep(ctx, interval_) || ctx.Done()) {
      confirmed_ = false;
      return ctx.Err();
    }
    if (base::Error err = observeLocked(callLocked(ctx, {.command = Command::kSnapshot}))) {
      return err;
    }
  }
}

base::Error ConnectionOwner::PinCountry(const base::Context& ctx, std::string_view country_code) {
  std::lock_guard lock(mu_);
  if (!actionableLocked() || state_.cleanup_failed || state_.phase != Phase::kProtected ||
      !state_.candidate || state_.candidate->country_code != country_code) {
    return ErrStateUnconfirmed;
  }
  const autoconnect::Selection pinned{.mode = std::string(autoconnect::kModeCountry),
                                      .country_code = std::string(country_code)};
  base::Result<control::Response> reply = callLocked(ctx, {.command = Command::kPinCountry,
                                                           .epoch = state_.epoch,
                                                           .generation = state_.generation,
                                                           .selection = pinned});
  // Compared before adoption, so a state with the wrong selection never reaches state_. Replies
  // that failed or are not "ok" go on to observeLocked, which lowers the confirmation itself.
  if (reply && reply->code == Code::kOK && reply->state.selection != pinned) {
    confirmed_ = false;
    publishLocked();
    return ErrStateUnconfirmed;
  }
  return observeLocked(reply);
}

base::Error ConnectionOwner::ChangeSelection(const base::Context& ctx,
                                             const autoconnect::Selection& selection) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (!actionableLocked() || state_.cleanup_failed || !state_.traffic_blocked ||
      state_.phase != Phase::kProtected) {
    return ErrStateUnconfirmed;
  }
  return observeLocked(callLocked(ctx, {.command = Command::kChangeSelection,
                                        .epoch = state_.epoch,
                                        .generation = state_.generation,
                                        .selection = selection}));
}

void ConnectionOwner::RequestOriginWithdrawal() {
  std::lock_guard lock(mu_);
  // The flag stays set until forgetOriginLocked gets its confirmation; publishing now hides the
  // origin without a call to the service.
  origin_withdrawal_pending_ = true;
  publishLocked();
}

bool ConnectionOwner::canResumeLocked() const {
  // Both state tests are needed: a restart can leave traffic blocked without asking for a resume.
  return actionableLocked() && !resume_suppressed_ && state_.resume_required &&
         IsBlockedRestart(state_);
}

bool ConnectionOwner::CanResume() const {
  std::lock_guard lock(mu_);
  return canResumeLocked();
}

base::Error ConnectionOwner::Resume(const base::Context& ctx, const base::Secret& device_token,
                                    std::string_view account_origin,
                                    const autoconnect::Selection& selection) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  // The lock was released after CanResume, and a stop may have run since then and suppressed the
  // resume.
  if (!canResumeLocked()) return ErrStateUnconfirmed;
  return observeLocked(callLocked(ctx, {.account_origin = std::string(account_origin),
                                        .command = Command::kConnect,
                                        .epoch = state_.epoch,
                                        .generation = state_.generation,
                                        .device_token = device_token,
                                        .selection = selection,
                                        .map_origin = false}));
}

}  // namespace quilo::application
