// One preparation and candidate cycle of a run: the plan, the candidate loop with its per-candidate
// time limit and proof wait, and the watch of a protected connection.
#include <algorithm>
#include <condition_variable>

#include "base/scope_guard.h"
#include "service/engine/document.h"
#include "service/engine/errors.h"
#include "service/engine/proof_failure.h"
#include "service/runtime/lease.h"
#include "service/runtime/plan.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime {
namespace {

using autoconnect::Action;
using autoconnect::EventType;
using autoconnect::Phase;
using controlproto::Failure;
using controlproto::FailureCode;

// When a connection protected from now on moves to a fresh plan: before its document expires,
// by kPlanRefreshLead or half of what is left, whichever is less.
base::WallTime planRefreshAt(const engine::Document& document, base::WallTime now) {
  base::Result<base::WallTime> expires = document.ExpiresAt().ToSystemClock();
  if (!expires) {
    // Outside the system clock's range: long past, or too far ahead to matter.
    return document.ExpiresAt() > base::Time::FromSystemClock(now) ? base::WallTime::max() : now;
  }
  // An expired document is due for refresh at once: the watch ends with kPlanRefresh on its first
  // pass, unless it finds a failure first.
  if (*expires <= now) return now;
  const base::WallTime::duration left = *expires - now;
  // With 10 minutes left, the refresh comes at most 5 minutes before expiry, however long the lead
  // is. A short-lived document thus keeps at least half of its remaining time.
  return *expires -
         std::min<base::WallTime::duration>(
             std::chrono::duration_cast<base::WallTime::duration>(kPlanRefreshLead), left / 2);
}

}  // namespace

// Asks for a plan again and again until one arrives, the failure is not a temporary one, or the
// run's deadline or cancellation ends the context.
base::Result<Plan> Runtime::prepareRecovery(const Run& run, const base::Secret& device_token,
                                            const autoconnect::Selection& selection) {
  base::WallTime deadline;
  {
    // The deadline is read under mu_, but the lock is released before the waits below, which may
    // last until that deadline.
    std::lock_guard lock(mu_);
    deadline = run.deadline;
  }
  auto [ctx, cancel] = base::WithDeadline(run.ctx, clock(), deadline);
  base::ScopeGuard end([&] { cancel(); });
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // The last argument is where planCycle passes want_origin; a recovery does not ask for an
    // origin.
    base::Result<Plan> plan = run.prepare ? run.prepare(ctx, device_token, selection, false)
                                          : base::Fail(ErrConnectionUnavailable);
    if (plan || !temporaryRecoveryFailure(plan.error())) return plan;
    // The sleep fails when the context ends, and that error is returned in place of the last
    // preparation failure.
    if (base::Error stopped = clock().Sleep(ctx, kPreparationRetry)) return base::Fail(stopped);
  }
}

// Divides the time left in the run among the candidates not yet tried. With 4 candidates, index 1
// and 60 seconds left, this one gets 20 seconds, or candidate_budget_ if that is less. The last
// candidate may use all the time up to the deadline.
base::WithCancelResult Runtime::candidateContext(const Run& run, size_t count) {
  int index = 0;
  base::WallTime deadline;
  {
    std::lock_guard lock(mu_);
    index = state_.current_index;
    deadline = run.deadline;
  }
  const base::WallTime now = clock().Now();
  const auto remaining = static_cast<int64_t>(count) - index;
  base::WallTime end = deadline;
  // The test also keeps the division below away from zero.
  if (remaining > 1) {
    // Others remain: this one gets its share of what is left, and never more than the budget.
    const auto share = (deadline - now) / remaining;
    end = now + std::min<base::WallTime::duration>(
                    std::chrono::duration_cast<base::WallTime::duration>(candidate_budget_), share);
  }
  return base::WithDeadline(run.ctx, clock(), end);
}

// Waits for the engine to run and then for verify_ to accept it. The result starts as a traffic
// failure, so an exit before any verdict still reports a failure with a code.
Runtime::ProofResult Runtime::waitProof(const base::Context& ctx,
                                        const std::string& engine_generation) {
  ProofResult result{false, Failure::kTraffic};
  while (!ctx.Done()) {
    EngineSnapshot s = owner_->Snapshot();
    // Another generation, or an engine at rest or on its way there, can no longer prove this
    // candidate, so waiting out the time would gain nothing.
    if (s.generation != engine_generation || s.state == EngineState::kIdle ||
        s.state == EngineState::kStopping || s.state == EngineState::kCleanupFailed) {
      return result;
    }
    if (s.state != EngineState::kRunningUnverified) {
      // Still starting: look again shortly.
      if (clock().Sleep(ctx, kProofPoll)) return result;
      continue;
    }
    if (base::Error err = verify_(ctx, engine_generation)) {
      // The code is kept across retries, so a candidate that runs out of time reports its last
      // verification failure.
      result.code = FailureCode::FromText(engine::ProofFailureCode(err));
      // The tunnel adapter may not be up yet: ask again while the candidate's time lasts.
      if (base::Is(err, engine::ErrTrafficNotVerified) && !ctx.Done()) {
        if (clock().Sleep(ctx, kUnverifiedPause)) return result;
        continue;
      }
      return result;
    }
    if (ctx.Done()) return result;
    // The engine may have stopped or been replaced while verify_ ran, so its success counts only
    // if the same generation is still running.
    s = owner_->Snapshot();
    result.ok = s.generation == engine_generation && s.state == EngineState::kRunningUnverified;
    return result;
  }
  return result;
}

Runtime::WatchEnd Runtime::watchProtected(const std::shared_ptr<Run>& run,
                                          const base::Context& cycle_ctx,
                                          const std::string& engine_generation,
                                          base::WallTime refresh_at) {
  // Two tickers wake one waiter; each tick is remembered until the watch has looked at it.
  const std::shared_ptr<Run::WatchWake> ticks = run->wake;
  // The callbacks hold the shared wake object by value, so a late tick still finds it alive.
  const auto tick = [ticks](bool Run::WatchWake::*which) {
    return [ticks, which] {
      {
        // Setting the flag under the mutex keeps a tick from slipping in between the waiter's test
        // of the flags and its sleep.
        std::lock_guard lock(ticks->mu);
        (*ticks).*which = true;
      }
      ticks->cv.notify_all();
    };
  };
  base::Ticker watch = clock().NewTicker(kWatchPeriod, tick(&Run::WatchWake::watch));
  base::Ticker reproof = clock().NewTicker(proof_interval_, tick(&Run::WatchWake::reproof));
  base::ScopeGuard stop([&] {
    watch.Stop();
    reproof.Stop();
  });

  while (!run->ctx.Done()) {
    const EngineSnapshot s = owner_->Snapshot();
    // Engine and route are looked at before the refresh time, so a connection that is already
    // broken ends as degraded and not as a planned refresh.
    if (s.state != EngineState::kRunningUnverified || s.generation != engine_generation) {
      setFailure(*run, Failure::kNativeState);
      return WatchEnd::kDegraded;
    }
    if (run->route_lost.load()) {
      setFailure(*run, Failure::kRouteUnavailable);
      return WatchEnd::kDegraded;
    }
    // Not a failure: the plan is about to expire and the engine with it.
    if (clock().Now() >= refresh_at) return WatchEnd::kPlanRefresh;
    bool prove = false;
    {
      std::unique_lock lock(ticks->mu);
      ticks->cv.wait(lock, run->ctx.StopToken(), [&] { return ticks->watch || ticks->reproof; });
      // The reproof flag is saved before both are cleared, so a proof that falls due together with
      // a watch tick is not lost. If the run's end woke the wait, both flags may be false.
      prove = ticks->reproof;
      ticks->watch = ticks->reproof = false;
    }
    if (prove && !run->ctx.Done()) {
      auto [ctx, cancel] = base::WithTimeout(cycle_ctx, clock(), kReproofLimit);
      const ProofResult proof = waitProof(ctx, engine_generation);
      cancel();
      if (!proof.ok) {
        // The prefix tells a connection that failed a later check from a candidate that never
        // passed its first proof.
        setFailure(*run, FailureCode::FromText("recheck_" + proof.code.text()));
        return WatchEnd::kDegraded;
      }
    }
  }
  return WatchEnd::kRunEnded;
}

// What the steps of one cycle share: the run, the cycle's own context (a child of the run's,
// ended when the cycle leaves a protected connection), the guard id, and the access monitor.
struct Runtime::CycleScope {
  // The scope only refers to executeCycle's parameters and must not outlive that call; the monitor
  // task therefore gets its own copies.
  const std::shared_ptr<Run>& run;
  const base::Secret& device_token;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string guard_id;
  size_t candidate_count = 0;
  std::shared_ptr<base::Event> monitor_done;  // set when the access monitor has ended
  CycleResult result;
};

// The first cycle asks for a plan once, under the run's context. Later cycles go through
// prepareRecovery, which retries until the run's deadline.
base::Result<Plan> Runtime::planCycle(const Run& run, const base::Secret& device_token,
                                      const autoconnect::Selection& selection, bool first) {
  if (!first) return prepareRecovery(run, device_token, selection);
  if (!run.prepare) return base::Fail(ErrConnectionUnavailable);
  return run.prepare(run.ctx, device_token, selection, run.want_origin);
}

// The error is empty when a plan arrived without documents. An error that carries a stage gets a
// code made from that stage, and one without gets the general preparation code.
void Runtime::failPreparation(Run& run, const base::Error& err) {
  recordPreparationFailure(run, err);
  const std::optional<std::string> stage = PreparationStageOf(err);
  setFailure(run, stage ? FailureCode::FromText(safeFailureCode(*stage, err))
                        : FailureCode(Failure::kPreparation));
  eventWithOrigin(run, EventType::kPreparationFailed, {});
}

std::vector<engine::Document> Runtime::orderCandidates(const Run& run,
                                                       std::vector<engine::Document> documents) {
  // The partition is stable: nodes A, B, C with A avoided become B, C, A. The avoided node stays
  // in the list as a last resort.
  if (!run.avoided_node_id.empty()) {
    // After a recovery the node that was in use goes last.
    std::stable_partition(documents.begin(), documents.end(), [&](const engine::Document& d) {
      return d.Candidate().node_id != run.avoided_node_id;
    });
  }
  return run.orderAfterFailedStartups(std::move(documents));
}

void Runtime::startAccessMonitor(CycleScope& cycle, const engine::Document& document) {
  const std::shared_ptr<Run>& run = cycle.run;
  // With neither checker set, monitor_done stays null and the cycle's end has nothing to wait for.
  if (!run->check_access && !check_access_) return;
  cycle.monitor_done = std::make_shared<base::Event>();
  // The task runs beside the watch, so it captures the run, context, token and document by value.
  if (!tasks_.Go([this, run, cycle_ctx = cycle.ctx, device_token = cycle.device_token,
                  doc = document, done = cycle.monitor_done]() mutable {
        monitorAccess(run, cycle_ctx, std::move(device_token), std::move(doc));
        done->Set();
      })) {
    // The task was not accepted and will never set the event. Without this, the wait at the end of
    // executeCycle would not return.
    cycle.monitor_done->Set();
  }
}

// Takes a started engine through its proof and, if the state accepts the success, watches it until
// it degrades, needs a fresh plan or the run ends. The caller stops the engine afterwards in every
// case.
void Runtime::holdCandidate(CycleScope& cycle, const engine::Document& document,
                            const std::string& engine_generation) {
  const std::shared_ptr<Run>& run = cycle.run;
  auto [candidate_ctx, candidate_cancel] = candidateContext(*run, cycle.candidate_count);
  const ProofResult proof = waitProof(candidate_ctx, engine_generation);
  candidate_cancel();
  if (!proof.ok) {
    run->retry_network.store(true);
    base::WallTime deadline;
    {
      std::lock_guard lock(mu_);
      deadline = run->deadline;
    }
    // Once the run's deadline has passed, the failure is not held against the document.
    if (clock().Now() < deadline) run->rememberFailedStartup(document);
    setFailure(*run,
               owner_->Snapshot().start_failed ? FailureCode(Failure::kNativeStart) : proof.code);
    return;
  }
  const EventResult succeeded =
      eventWithOrigin(*run, EventType::kCandidateSucceeded, {{}, document.Candidate().profile_id});
  bool refresh = false;
  // The event may no longer be valid or may call for another action; then there is no monitor and
  // no watch.
  if (succeeded.valid && succeeded.action == Action::kProtected) {
    startAccessMonitor(cycle, document);
    refresh = watchProtected(run, cycle.ctx, engine_generation,
                             planRefreshAt(document, clock().Now())) == WatchEnd::kPlanRefresh;
  }
  cycle.result.recovery_begun = beginRecovery(run, document, refresh);
  // Ends the access monitor, which runs under this context.
  cycle.cancel();
  // With no recovery the run is over. Cancelling it stops the loop in executeCycle before another
  // candidate starts, even though runCandidate may return true.
  if (!cycle.result.recovery_begun) run->cancel();
}

// Moves the published state out of the protected phase before the engine is stopped, so a snapshot
// does not claim protection during the stop. It does nothing if another run is current or the
// phase has already changed.
void Runtime::leaveProtected(const Run& run) {
  std::lock_guard lock(mu_);
  if (current_.get() != &run || state_.phase != Phase::kProtected) return;
  if (auto d = autoconnect::Reduce(
          state_, {EventType::kDisconnect, state_.generation + 1, nowUnixMilli()})) {
    state_ = std::move(d->state);
  }
  origin_.reset();
}

bool Runtime::candidateRefused(CycleScope& cycle) {
  // The guard says no more than "unavailable" for a name that does not resolve now and for a
  // firewall that failed. The firewall still taking this generation's retire tells them apart:
  // then the refusal was this candidate's alone.
  return !cycle.run->ctx.Done() && !guard_->Retire(cycle.guard_id);
}

// Returns true if the next candidate may be tried. The guard admits the candidate's endpoints
// before the engine starts and is retired only after the engine has stopped; a failed cleanup
// marks the cycle unclean and ends it.
bool Runtime::runCandidate(CycleScope& cycle, const engine::Document& document) {
  const std::shared_ptr<Run>& run = cycle.run;
  if (guard_->SetCandidate(run->ctx, cycle.guard_id, document.TransportEndpoints())) {
    setFailure(*run, Failure::kTrafficProtection);
    if (candidateRefused(cycle)) {
      run->retry_network.store(true);
      return true;  // the next candidate may do
    }
    eventWithOrigin(*run, EventType::kPreparationFailed, {});
    return false;
  }
  base::Result<std::string> engine_generation = owner_->Begin(document);
  if (!engine_generation) {
    setFailure(*run, Failure::kNativeStart);
    if (owner_->Snapshot().state != EngineState::kIdle) {
      // The engine did not come back to rest: nothing more may run.
      cycle.result.clean = false;
      return false;
    }
    // The engine is back at rest, so only this document is marked as failed and the cycle can go
    // on after the retire below.
    run->rememberFailedStartup(document);
    run->retry_network.store(true);
  } else {
    holdCandidate(cycle, document, *engine_generation);
    leaveProtected(*run);
    // The background context lets the stop proceed even when the run has been cancelled.
    if (owner_->Stop(base::Context::Background(), *engine_generation)) {
      setFailure(*run, Failure::kCleanup);
      cycle.result.clean = false;
      return false;
    }
  }
  if (guard_->Retire(cycle.guard_id)) {
    setFailure(*run, Failure::kTrafficProtection);
    cycle.result.clean = false;
    return false;
  }
  // Once a recovery has begun, the remaining candidates of this plan are dropped and the cycle
  // ends.
  return !cycle.result.recovery_begun;
}

Runtime::CycleResult Runtime::executeCycle(const std::shared_ptr<Run>& run,
                                           const base::Secret& device_token,
                                           const autoconnect::Selection& selection, bool first) {
  auto [cycle_ctx, cycle_cancel] = base::WithCancel(run->ctx);
  CycleScope cycle{run, device_token, cycle_ctx, cycle_cancel, {}, 0, nullptr, {}};
  // On every return the context is cancelled first, so that the monitor is told to end, and then
  // waited for. The wait uses the background context because the cycle's own has just ended.
  base::ScopeGuard end([&] {
    cycle.cancel();
    if (cycle.monitor_done) cycle.monitor_done->Wait(base::Context::Background());
  });
  {
    std::lock_guard lock(mu_);
    cycle.guard_id = guard_id_;
  }

  const bool want_origin = first && run->want_origin;
  base::Result<Plan> plan = planCycle(*run, device_token, selection, first);
  if (!plan || plan->documents.empty()) {
    failPreparation(*run, plan ? base::Error() : plan.error());
    return cycle.result;
  }
  const std::vector<engine::Document> documents = orderCandidates(*run, std::move(plan->documents));
  std::vector<autoconnect::Candidate> candidates;
  for (const engine::Document& d : documents) candidates.push_back(d.Candidate());
  cycle.candidate_count = candidates.size();

  EventResult decision =
      eventWithOrigin(*run, EventType::kCandidatesReady,
                      {candidates, "", want_origin ? plan->origin : std::nullopt, true});
  // The reducer behind the events picks each candidate. With documents A and B, a failure reported
  // for A may bring B as the next decision; the loop ends when no candidate comes back.
  while (decision.valid && decision.candidate &&
         (decision.action == Action::kConnect || decision.action == Action::kStopThenConnect)) {
    if (run->ctx.Done()) break;
    const autoconnect::Candidate candidate = *decision.candidate;
    // The whole candidate must match, not just its profile id. A decision that fits no document of
    // this plan ends the loop.
    auto document =
        std::find_if(documents.begin(), documents.end(),
                     [&](const engine::Document& d) { return d.Candidate() == candidate; });
    if (document == documents.end() || !runCandidate(cycle, *document)) break;
    decision = eventWithOrigin(*run, EventType::kCandidateFailed, {{}, candidate.profile_id});
  }
  return cycle.result;
}

}  // namespace quilo::runtime
