/*
 * Reads and writes a runtime's private state, so tests can put it in a given situation without
 * making a real connection. The accessors take the runtime's own mutex, as its threads may be
 * running. A test typically sets the state, installs a run or a waiting intent, exercises the
 * runtime, and retires the run with FinishRun.
 */
#include "service/runtime/testing/runtime_peer.h"

namespace quilo::runtime::testing {

void RuntimePeer::SetState(Runtime& rt, autoconnect::State state) {
  std::lock_guard lock(rt.mu_);
  rt.state_ = std::move(state);
}

autoconnect::State RuntimePeer::State(Runtime& rt) {
  std::lock_guard lock(rt.mu_);
  return rt.state_;
}

void RuntimePeer::SetSelection(Runtime& rt, autoconnect::Selection selection) {
  std::lock_guard lock(rt.mu_);
  rt.selection_ = std::move(selection);
}

void RuntimePeer::SetFailureCode(Runtime& rt, controlproto::FailureCode code) {
  std::lock_guard lock(rt.mu_);
  rt.failure_code_ = std::move(code);
}

void RuntimePeer::SetOrigin(Runtime& rt, std::optional<MapOrigin> origin) {
  std::lock_guard lock(rt.mu_);
  rt.origin_ = std::move(origin);
}

void RuntimePeer::SetCleanupFailed(Runtime& rt) {
  std::lock_guard lock(rt.mu_);
  rt.cleanup_failed_ = true;
}

void RuntimePeer::SetGuardID(Runtime& rt, std::string id) {
  std::lock_guard lock(rt.mu_);
  rt.guard_id_ = std::move(id);
}

std::string RuntimePeer::GuardID(Runtime& rt) {
  std::lock_guard lock(rt.mu_);
  return rt.guard_id_;
}

std::string RuntimePeer::Epoch(Runtime& rt) {
  std::lock_guard lock(rt.mu_);
  return rt.epoch_;
}

bool RuntimePeer::Closed(Runtime& rt) {
  std::lock_guard lock(rt.mu_);
  return rt.closed_;
}

namespace {
// The context descends from the background one, so it ends only through the intent's own cancel.
std::shared_ptr<ConnectionIntent> newIntent(bool intent_protected) {
  auto intent = std::make_shared<ConnectionIntent>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  intent->ctx = ctx;
  intent->cancel = cancel;
  intent->is_protected = intent_protected;
  return intent;
}
}  // namespace

std::shared_ptr<Run> RuntimePeer::InstallRun(Runtime& rt, RunSetup setup) {
  std::lock_guard lock(rt.mu_);
  auto intent = newIntent(setup.intent_protected);
  auto r = std::make_shared<Run>();
  r->intent = intent;
  // The run's context is a child of the intent's: cancelling the intent ends the run too, while
  // cancelling the run leaves the intent alive.
  auto [ctx, cancel] = base::WithCancel(intent->ctx);
  r->ctx = ctx;
  r->cancel = cancel;
  r->retry_network.store(setup.retry_network);
  r->route_lost.store(setup.route_lost);
  rt.intent_ = intent;
  rt.current_ = r;
  // The guard id is derived from the generation held at this moment, so call SetState before
  // installing; a generation changed later does not update it.
  rt.guard_id_ = rt.guardIDLocked(rt.state_.generation);
  return r;
}

std::shared_ptr<ConnectionIntent> RuntimePeer::InstallWaitingIntent(Runtime& rt,
                                                                    bool intent_protected) {
  std::lock_guard lock(rt.mu_);
  auto intent = newIntent(intent_protected);
  // Only the intent is installed; the current run, if there is one, is left alone.
  intent->waiting = true;
  rt.intent_ = intent;
  rt.guard_id_ = rt.guardIDLocked(rt.state_.generation);
  return intent;
}

std::shared_ptr<Run> RuntimePeer::CurrentRun(Runtime& rt) {
  std::lock_guard lock(rt.mu_);
  return rt.current_;
}

std::shared_ptr<base::Event> RuntimePeer::ProtectedSignal(Runtime& rt) {
  std::lock_guard lock(rt.mu_);
  // Null when no run is installed, so check before waiting on it.
  return rt.current_ ? rt.current_->proven : nullptr;
}

base::Result<std::optional<ConnectionLease>> RuntimePeer::StartLease(
    Runtime& rt, const std::shared_ptr<Run>& run, const base::Secret& token) {
  // Runs without rt.mu_ held here. Success with an empty optional means no lease was taken, as
  // distinct from an error.
  base::Result<Runtime::LeaseHold> hold = rt.startLease(run, token);
  if (!hold) return base::Fail(hold.error());
  return hold->lease;
}

void RuntimePeer::SetProofInterval(Runtime& rt, std::chrono::nanoseconds interval) {
  std::lock_guard lock(rt.mu_);
  rt.proof_interval_ = interval;
}

void RuntimePeer::SetPendingLease(Runtime& rt, ConnectionIntent& intent, base::Uuid id) {
  // The intent's field is written under the runtime's mutex, since the intent has none of its own
  // here.
  std::lock_guard lock(rt.mu_);
  intent.pending_lease = id;
}

// Blocks until the tasks have ended, without holding rt.mu_, so tasks that need the mutex can
// still finish.
void RuntimePeer::JoinTasks(Runtime& rt) { rt.tasks_.Wait(); }

void RuntimePeer::FinishRun(Runtime& rt) {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(rt.mu_);
    // The move leaves the runtime with no current run. The intent is dropped only if it belongs to
    // this run, so one installed since then survives.
    r = std::move(rt.current_);
    if (rt.intent_ && r && rt.intent_ == r->intent) rt.intent_.reset();
  }
  // Signalled after unlocking, so a woken waiter can take the mutex at once and finds the run
  // already gone. Without a run, nothing happens.
  if (r) r->done->Set();
}

}  // namespace quilo::runtime::testing
