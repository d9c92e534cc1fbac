// Applying the ready release through the maintenance program, and the management commands.
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/ids.h"
#include "core/windowsinstall/records.h"
#include "service/updater/coordinator.h"

namespace quilo::updater {

namespace wi = windowsinstall;

namespace {

// A "recover" may name the runtime it was started for by this epoch instead of the current one.
constexpr std::string_view kAnyEpoch = "00000000000000000000000000000000";

// How long a user's install request may wait for the windows to close before its reservation is
// given back.
constexpr std::chrono::seconds kManualWindow{30};
// Delay before a new hand-off once a started program was found dead and its operation could be
// cancelled.
constexpr std::chrono::seconds kApplyRetry{60};
// Counted from the last attempt to start a recovery, whether that start succeeded or not.
constexpr std::chrono::seconds kRecoverRetry{60};
// The probe runs with mu_ held, so its time limit is kept short.
constexpr std::chrono::milliseconds kGateProbe{50};

// requestInstall's refusal; Handle answers every refusal with "busy".
const base::Error ErrInstallRefused = base::Error::New("install refused");

// The runtime may be reserved for maintenance: a live epoch, no run and no recovery, no failed
// cleanup, and resting.
bool confirmedIdle(const runtime::Snapshot& s) {
  // An empty or malformed epoch fails here, so a runtime without one never counts as idle. kFailed
  // counts as resting only because a failed cleanup is ruled out separately.
  return base::IsLowerHex(s.epoch, 32) && !s.busy && !s.cleanup_failed &&
         (s.phase == autoconnect::Phase::kIdle || s.phase == autoconnect::Phase::kFailed);
}

}  // namespace

// Needs mu_ held. Returns an empty error on success, so callers write "if (!releaseLocked())" for
// the good path. The token and reserved_ are cleared only after the runtime took the token back;
// on failure they stay for another try, and callers must leave the kFailed state set here alone.
base::Error Coordinator::releaseLocked() {
  if (base::Error err = options_.release(token_)) {
    snapshot_.state = UpdateState::kFailed;
    snapshot_.error_code = kRecoveryRequiredCode;
    return err;
  }
  reserved_ = false;
  handed_ = false;
  token_ = {};
  deadline_ = {};
  return {};
}

// Call only after releaseLocked succeeded. The snapshot is replaced as a whole, so the ready flag,
// the release id and any error code go with it.
void Coordinator::finishedLocked() {
  snapshot_ = updater::Snapshot{.state = UpdateState::kUpToDate,
                                .installed_version = options_.info.version};
  // Kept so that a finish request repeated for this operation still succeeds after the reservation
  // is gone.
  finished_operation_ = std::move(op_);
  op_.clear();
  ready_ = {};
  mode_ = ApplyMode::kNone;
  // The release it named is installed or abandoned; a later check stages anew.
  (void)RemoveReady(options_.layout);
}

// One tick: it settles a pending journal first, then a verified end, then a program already handed
// off, and only then looks at a ready release. The order matters, because each earlier case means
// the installation is still in use by an operation.
void Coordinator::tryApply(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (ctx.Done()) return;
  if (wi::HasPendingJournal(options_.layout)) {
    recoverLocked(ctx);
    return;
  }
  // verify_terminal returns an error until the operation has a verified end. It is asked before
  // spawn_alive, so a program that finished and exited is not taken for one that died.
  if (reserved_ && options_.verify_terminal && !options_.verify_terminal(op_)) {
    if (options_.reconcile_display_version) {
      (void)options_.reconcile_display_version(options_.layout);
    }
    // If the release fails, reserved_ and op_ are unchanged and the next tick comes back here.
    if (releaseLocked()) return;
    finishedLocked();
    return;
  }
  const base::WallTime now = options_.now();
  // Nothing below may run while a program is handed off, or the same operation would be started
  // twice. Without spawn_alive the program is taken to be running.
  if (handed_) {
    if (options_.spawn_alive && !options_.spawn_alive(op_)) {
      // A missing can_cancel counts as a refusal, like an error from it. The reservation is then
      // kept, so the runtime stays reserved while the installation may be half changed.
      if (!options_.can_cancel || options_.can_cancel()) {
        snapshot_.state = UpdateState::kFailed;
        snapshot_.error_code = kRecoveryRequiredCode;
      } else if (!releaseLocked()) {
        snapshot_.state = UpdateState::kReady;
        snapshot_.error_code = kApplyFailed;
        // op_ and the ready release are kept, so the same operation is handed off again: found
        // dead at 12:00:00, it can start again from 12:01:00.
        apply_after_ = now + kApplyRetry;
      }
    }
    return;
  }
  if (!snapshot_.ready || now < apply_after_) return;
  // A zero deadline means none, as with automatic reservations. For a request made at 12:00:00, a
  // tick at 12:00:29 goes on and one at 12:00:30 gives the reservation back. The test stands
  // before any_ui, since an open window would otherwise return first and hold the reservation for
  // good.
  if (reserved_ && deadline_ != base::WallTime{} && now >= deadline_) {
    // The user's windows did not close in time; later ticks take the automatic path.
    if (!releaseLocked()) {
      snapshot_.state = UpdateState::kReady;
      snapshot_.error_code = kWindowStillOpen;
    }
    return;
  }
  if (options_.any_ui()) {
    snapshot_.state = UpdateState::kWaitingForIdle;
    return;
  }
  // A manual request arrives here already reserved and skips the idle check, which requestInstall
  // made.
  if (!reserved_) {
    const runtime::Snapshot vpn = options_.vpn_snapshot();
    if (!confirmedIdle(vpn)) {
      snapshot_.state = UpdateState::kWaitingForIdle;
      return;
    }
    // Reserves under the same epoch that was just judged idle. A refusal changes nothing, and the
    // next tick starts over.
    base::Result<runtime::MaintenanceToken> token = options_.reserve(vpn.epoch, op_);
    if (!token) return;
    token_ = std::move(*token);
    reserved_ = true;
    mode_ = ApplyMode::kAutomatic;
  }
  handOffLocked(ctx);
}

// An unreadable journal gives no operation id to recover, so the state turns to kFailed and
// nothing is started.
void Coordinator::recoverLocked(const base::Context& ctx) {
  base::Result<wi::Journal> journal = wi::ReadJournal(options_.layout);
  if (!journal) {
    snapshot_.state = UpdateState::kFailed;
    snapshot_.error_code = kRecoveryRequiredCode;
    return;
  }
  const base::WallTime now = options_.now();
  if (!options_.recover_spawn || now < recover_after_) return;
  // Checked before the retry time is set, so a held gate does not cost a minute's wait.
  if (!gateFreeLocked(ctx, journal->operation_id)) return;
  recover_after_ = now + kRecoverRetry;
  if (options_.recover_spawn(ctx, journal->operation_id)) {
    snapshot_.state = UpdateState::kFailed;
    snapshot_.error_code = kRecoveryRequiredCode;
  }
}

// Expects mu_ held and reserved_, op_ and mode_ set.
void Coordinator::handOffLocked(const base::Context& ctx) {
  // A maintenance program holding the gate is busy with something else: the reservation is kept
  // and the next tick tries again.
  if (!gateFreeLocked(ctx, op_)) return;
  // Both calls return an error on failure. The hand-off file is written before the program starts,
  // and a failed write keeps the program from starting at all.
  if (WriteHandoff(options_.layout, op_, mode_) || options_.spawn(ctx, op_)) {
    if (!releaseLocked()) {
      snapshot_.state = UpdateState::kReady;
      snapshot_.error_code = kApplyFailed;
    }
    return;
  }
  handed_ = true;
  // The wait for windows is over; the user's deadline must not apply to a running program.
  deadline_ = {};
  snapshot_.state = UpdateState::kApplying;
}

// Takes the gate and gives it back at once, so true only says that it was free at the moment of
// the probe.
bool Coordinator::gateFreeLocked(const base::Context& ctx, std::string_view operation) const {
  auto [probe, cancel] = base::WithTimeout(ctx, base::RealClock(), kGateProbe);
  base::Result<std::function<void()>> held = options_.gate(probe, options_.layout, operation);
  cancel();
  if (!held) return false;
  // Calling an empty std::function throws, hence the test.
  if (*held) (*held)();
  return true;
}

// Reserves the runtime at once but starts nothing; tryApply hands off later. Each refusal leaves
// the snapshot as it was. The id must match the ready release, so a request for an earlier one
// cannot install a different one.
base::Result<std::string> Coordinator::requestInstall(std::string_view release_id) {
  std::lock_guard lock(mu_);
  if (reserved_ || !snapshot_.ready || release_id != snapshot_.release_id ||
      wi::HasPendingJournal(options_.layout)) {
    return base::Fail(ErrInstallRefused);
  }
  const runtime::Snapshot vpn = options_.vpn_snapshot();
  if (!confirmedIdle(vpn)) return base::Fail(ErrInstallRefused);
  base::Result<runtime::MaintenanceToken> token = options_.reserve(vpn.epoch, op_);
  if (!token) return base::Fail(ErrInstallRefused);
  token_ = std::move(*token);
  reserved_ = true;
  mode_ = ApplyMode::kManual;
  // The app closes its windows meanwhile; the tick hands off once they are gone.
  deadline_ = options_.now() + kManualWindow;
  snapshot_.state = UpdateState::kWaitingForIdle;
  return op_;
}

bool Coordinator::finishMaintenanceLocked(std::string_view operation) {
  // The id is checked before it is passed to verify_terminal. Without that callback no end can be
  // verified, so the request fails.
  if (!base::IsFileSafeId(operation) || wi::HasPendingJournal(options_.layout) ||
      !options_.verify_terminal || options_.verify_terminal(operation)) {
    return false;
  }
  // A tick may have finished the operation first; the program's own finish request then still
  // succeeds, but only for the last finished id.
  if (!reserved_) return operation == finished_operation_;
  if (operation != op_) return false;
  if (options_.reconcile_display_version) (void)options_.reconcile_display_version(options_.layout);
  if (releaseLocked()) return false;
  finishedLocked();
  return true;
}

// One runtime snapshot serves the refusal checks, the command and the reply's epoch, so they agree
// with each other. Refused requests get the epoch, the info and the update state too.
management::Response Coordinator::Handle(const management::Peer& peer,
                                         const management::Request& req) {
  const runtime::Snapshot vpn = options_.vpn_snapshot();
  management::Response resp;
  resp.version = 1;
  resp.code = management::ReplyCode::kOK;
  resp.epoch = vpn.epoch;
  resp.info = options_.info;
  if (base::Result<json::Value> update = json::ToValue(Snapshot())) {
    resp.update = std::move(*update);
  }
  if (std::optional<management::ReplyCode> refused = refusal(peer, req, vpn)) {
    resp.code = *refused;
    return resp;
  }
  resp.code = answer(peer, req, vpn, resp);
  return resp;
}

std::optional<management::ReplyCode> Coordinator::refusal(const management::Peer& peer,
                                                          const management::Request& req,
                                                          const runtime::Snapshot& vpn) const {
  using management::Command;
  // The maintenance program's verifier builds paths from the operation id, so an id that could
  // name a folder's parent or itself is refused before it gets there.
  const management::Verifier verifier = [this](const management::Peer& p,
                                               const management::Request& r) -> base::Error {
    // A missing verify_peer rejects each request that reaches the verifier.
    if (!base::IsFileSafeId(r.operation_id) || !options_.verify_peer) {
      return management::ErrIdentity;
    }
    return options_.verify_peer(p, r);
  };
  if (management::Authorize(peer, options_.owner_sid, verifier, req)) {
    return management::ReplyCode::kIdentityRejected;
  }
  // A command sent for an earlier runtime is stale. Status is exempt, so a client can learn the
  // current epoch with it.
  if (req.command != Command::kStatus && req.epoch != vpn.epoch &&
      !(req.command == Command::kRecover && req.epoch == kAnyEpoch)) {
    return management::ReplyCode::kStale;
  }
  return std::nullopt;
}

management::ReplyCode Coordinator::answer(const management::Peer& peer,
                                          const management::Request& req,
                                          const runtime::Snapshot& vpn,
                                          management::Response& resp) {
  using management::Command;
  using management::ReplyCode;
  // mu_ is not held here: the cases that need it take it themselves or in the method they call.
  switch (req.command) {
    case Command::kCheck:
      wakeRun();
      return ReplyCode::kOK;
    case Command::kStatus:
      if (!req.lease_id.empty()) resp.lease_id = options_.ui->Acknowledged(peer, req.lease_id);
      return ReplyCode::kOK;
    case Command::kRecover:
      resp.operation_id = req.operation_id;
      return ReplyCode::kOK;
    case Command::kReleaseUI:
      if (options_.ui->Release(peer, req.lease_id)) return ReplyCode::kIdentityRejected;
      return ReplyCode::kOK;
    case Command::kRegisterUI:
      return registerUI(peer, req, resp);
    case Command::kBeginMaintenance:
      return beginMaintenance(req, vpn);
    case Command::kFinishMaintenance: {
      std::lock_guard lock(mu_);
      if (!finishMaintenanceLocked(req.operation_id)) return ReplyCode::kRecoveryRequired;
      return ReplyCode::kOK;
    }
    case Command::kInstallVerifiedRelease: {
      base::Result<std::string> op = requestInstall(req.release_id);
      if (!op) return ReplyCode::kBusy;
      resp.operation_id = std::move(*op);
      return ReplyCode::kOK;
    }
    // Named instead of a default label, so compilers can warn about a new command without a case.
    case Command::kUnknown:
      break;
  }
  return ReplyCode::kRequestRejected;
}

management::ReplyCode Coordinator::registerUI(const management::Peer& peer,
                                              const management::Request& req,
                                              management::Response& resp) {
  using management::ReplyCode;
  // Held until the lease is registered, so no reservation can slip in between the check and the
  // new window.
  std::lock_guard lock(mu_);
  if (reserved_ || windowsinstall::HasPendingJournal(options_.layout)) return ReplyCode::kBusy;
  if (!options_.verify_ui || options_.verify_ui(peer)) return ReplyCode::kIdentityRejected;
  base::Result<std::string> lease = req.lease_id.empty()
                                        ? options_.ui->Register(peer)
                                        : options_.ui->RegisterHandoff(peer, req.lease_id);
  if (!lease) return ReplyCode::kIdentityRejected;
  resp.lease_id = std::move(*lease);
  return ReplyCode::kOK;
}

management::ReplyCode Coordinator::beginMaintenance(const management::Request& req,
                                                    const runtime::Snapshot& vpn) {
  using management::ReplyCode;
  std::lock_guard lock(mu_);
  // A repeated request with the same id succeeds without a second reservation. This also covers a
  // program that tryApply started, whose operation is already reserved.
  if (reserved_) return req.operation_id == op_ ? ReplyCode::kOK : ReplyCode::kBusy;
  if (!confirmedIdle(vpn)) return ReplyCode::kBusy;
  base::Result<runtime::MaintenanceToken> token = options_.reserve(vpn.epoch, req.operation_id);
  if (!token) return ReplyCode::kBusy;
  token_ = std::move(*token);
  reserved_ = true;
  op_ = req.operation_id;
  mode_ = ApplyMode::kNone;
  // This program was not started by a hand-off, so tryApply must not judge it by spawn_alive.
  handed_ = false;
  snapshot_.state = UpdateState::kApplying;
  return ReplyCode::kOK;
}

}  // namespace quilo::updater
