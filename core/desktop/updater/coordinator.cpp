/*
 * Answers management requests about updates and holds the maintenance reservation of the service
 * runtime. Handle authorises a request, checks its epoch and dispatches on the command.
 * begin_maintenance reserves an idle runtime for one operation, and finish_maintenance gives it
 * back once that operation is verified as ended. The reservation, its token, the operation id and
 * the snapshot are shared state guarded by mu_. A coordinator created with an initial operation
 * starts out reserved.
 */
#include "core/desktop/updater/coordinator.h"

#include <utility>

#include "base/encoding.h"
#include "base/ids.h"
#include "core/desktop/windowsinstall/images.h"
#include "core/desktop/windowsinstall/records.h"

namespace quilo::updater {

namespace {

// A "recover" may name the runtime it was started for by this epoch instead of the current one.
constexpr std::string_view kAnyEpoch = "00000000000000000000000000000000";

// The runtime may be reserved for maintenance: a live epoch, no run and no recovery, no failed
// cleanup, and resting.
bool confirmedIdle(const service::Snapshot& s) {
  // A failed phase counts as resting; it is cleanup_failed that bars a runtime whose cleanup did
  // not succeed.
  return base::IsLowerHex(s.epoch, 32) && !s.busy && !s.cleanup_failed &&
         (s.phase == autoconnect::Phase::kIdle || s.phase == autoconnect::Phase::kFailed);
}

}  // namespace

const json::Table<Snapshot>& JsonFields(json::Tag<Snapshot>) {
  static const json::Table<Snapshot> table{
      json::Field("state", &Snapshot::State),
      json::Field("installed_version", &Snapshot::InstalledVersion),
      json::Field("available_version", &Snapshot::AvailableVersion),
      json::Field("release_id", &Snapshot::ReleaseID),
      json::Field("error_code", &Snapshot::ErrorCode),
      json::Field("notes_ru", &Snapshot::NotesRU),
      json::Field("notes_en", &Snapshot::NotesEN),
      json::Field("downloaded_bytes", &Snapshot::DownloadedBytes),
      json::Field("total_bytes", &Snapshot::TotalBytes),
      json::Field("ready", &Snapshot::Ready),
  };
  return table;
}

base::Result<std::unique_ptr<Coordinator>> Coordinator::New(Options o) {
  // VerifyPeer, VerifyUI and VerifyTerminal are not required here; when one is absent, the
  // requests that depend on it are refused.
  if (o.Layout.Validate() || !o.VPNSnapshot || !o.Reserve || !o.Release || !o.Spawn) {
    return base::Fail(windowsinstall::ErrInstallationLayout);
  }
  // The initial operation names folders and records of the install.
  if (!o.InitialOperation.empty() && !base::IsFileSafeId(o.InitialOperation)) {
    return base::Fail(windowsinstall::ErrInstallationLayout);
  }
  // The record is read only if one of the two values is missing, and a value that was given is
  // kept.
  if (o.Info.Version.empty() || o.OwnerSID.empty()) {
    base::Result<windowsinstall::Installation> inst = windowsinstall::ReadInstallation(o.Layout);
    if (!inst) return base::Fail(inst.error());
    if (o.Info.Version.empty()) o.Info = inst->Info;
    if (o.OwnerSID.empty()) o.OwnerSID = inst->OwnerSID;
  }
  if (!o.UI) o.UI = std::make_shared<management::UIRegistry>();
  // Has to follow the default for UI, because the lambda copies that pointer and would otherwise
  // capture a null one.
  if (!o.AnyUI) o.AnyUI = [ui = o.UI] { return ui->AnyLive(); };
  if (!o.Now) o.Now = [] { return base::RealClock().Now(); };
  if (!o.After) {
    o.After = [](std::chrono::nanoseconds d, std::move_only_function<void()> fn) {
      return base::RealClock().AfterFunc(d, std::move(fn));
    };
  }
  if (!o.VerifyFile) o.VerifyFile = windowsinstall::VerifyExecutable;
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(o)));
}

Coordinator::Coordinator(Options options) : options_(std::move(options)) {
  snapshot_.State = kUpToDate;
  snapshot_.InstalledVersion = options_.Info.Version;
  // The operation was begun before this object existed, so the reservation is taken over with the
  // given token and Reserve is not called again.
  if (!options_.InitialOperation.empty()) {
    op_ = options_.InitialOperation;
    token_ = options_.InitialToken;
    reserved_ = true;
    snapshot_.State = kApplying;
  }
}

// There is no background work; the call blocks until the context ends.
base::Error Coordinator::Run(const base::Context& ctx) {
  ctx.Wait();
  return {};
}

updater::Snapshot Coordinator::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

// The caller holds mu_. The reservation is cleared only after Release succeeded; on failure the
// token and operation id stay, so a finish with the same id can be tried again.
base::Error Coordinator::releaseLocked() {
  if (base::Error err = options_.Release(token_)) {
    snapshot_.State = kFailed;
    snapshot_.ErrorCode = kRecoveryRequiredCode;
    return err;
  }
  reserved_ = false;
  token_ = {};
  return {};
}

// The caller holds mu_. The id is checked before VerifyTerminal gets it, and a pending journal
// means the operation has not ended. VerifyTerminal returns an error for a refusal, so a true
// value there gives false here.
bool Coordinator::finishMaintenanceLocked(std::string_view operation) {
  if (!base::IsFileSafeId(operation) || windowsinstall::HasPendingJournal(options_.Layout) ||
      !options_.VerifyTerminal || options_.VerifyTerminal(operation)) {
    return false;
  }
  // Lets a finish be repeated: after "op-1" is finished, "op-1" again gives true, while "op-2"
  // gives false.
  if (!reserved_) return operation == finished_operation_;
  if (operation != op_) return false;
  // The result is dropped on purpose: a display version that cannot be updated must not keep the
  // runtime reserved.
  if (options_.ReconcileDisplayVersion) (void)options_.ReconcileDisplayVersion(options_.Layout);
  if (releaseLocked()) return false;
  // Replaces the whole snapshot, which also clears an error code left by an earlier failed
  // release.
  snapshot_ =
      updater::Snapshot{.State = std::string(kUpToDate), .InstalledVersion = options_.Info.Version};
  finished_operation_ = std::string(operation);
  op_.clear();
  return true;
}

management::Response Coordinator::Handle(const management::Peer& peer,
                                         const management::Request& req) {
  // Taken once, so that the reported epoch, the stale check, the idle check and the reservation
  // all refer to the same state.
  const service::Snapshot vpn = options_.VPNSnapshot();
  management::Response resp;
  resp.Version = 1;
  resp.Code = management::kOK;
  resp.Epoch = vpn.epoch;
  resp.Info = options_.Info;
  if (base::Result<json::Value> update = json::ToValue(Snapshot())) {
    resp.Update = std::move(*update);
  }
  const auto code = [&resp](std::string_view c) -> management::Response {
    resp.Code = std::string(c);
    return std::move(resp);
  };

  // The maintenance program's verifier builds paths from the operation id, so an id that could
  // name a folder's parent or itself is refused before it gets there.
  const management::Verifier verifier = [this](const management::Peer& p,
                                               const management::Request& r) -> base::Error {
    if (!base::IsFileSafeId(r.OperationID) || !options_.VerifyPeer) {
      return management::ErrIdentity;
    }
    return options_.VerifyPeer(p, r);
  };
  // An error means refusal. This comes before the epoch check, so a wrong identity with a stale
  // epoch gets kIdentityRejected, not kStale.
  if (management::Authorize(peer, options_.OwnerSID, verifier, req)) {
    return code(management::kIdentityRejected);
  }
  // "status" is exempt because a client can learn the current epoch from its response.
  if (req.Command != "status" && req.Epoch != vpn.epoch &&
      !(req.Command == "recover" && req.Epoch == kAnyEpoch)) {
    return code(management::kStale);
  }

  const std::string& cmd = req.Command;
  if (cmd == "check") {
    // Nothing to check: there is no feed to wake.
    return code(management::kOK);
  }
  if (cmd == "status") {
    if (!req.LeaseID.empty()) resp.LeaseID = options_.UI->Acknowledged(peer, req.LeaseID);
    return code(management::kOK);
  }
  // Only echoes the operation id; no state changes.
  if (cmd == "recover") {
    resp.OperationID = req.OperationID;
    return code(management::kOK);
  }
  if (cmd == "release_ui") {
    if (options_.UI->Release(peer, req.LeaseID)) return code(management::kIdentityRejected);
    return code(management::kOK);
  }
  if (cmd == "register_ui") {
    // Held over both the check and the registration, so that begin_maintenance cannot reserve the
    // runtime in between.
    std::lock_guard lock(mu_);
    if (reserved_ || windowsinstall::HasPendingJournal(options_.Layout)) {
      return code(management::kBusy);
    }
    if (!options_.VerifyUI || options_.VerifyUI(peer)) return code(management::kIdentityRejected);
    base::Result<std::string> lease = req.LeaseID.empty()
                                          ? options_.UI->Register(peer)
                                          : options_.UI->RegisterHandoff(peer, req.LeaseID);
    if (!lease) return code(management::kIdentityRejected);
    resp.LeaseID = std::move(*lease);
    return code(management::kOK);
  }
  if (cmd == "begin_maintenance") {
    std::lock_guard lock(mu_);
    // Repeating a begin for the held operation succeeds without a second reservation; another
    // operation gets busy.
    if (reserved_) return code(req.OperationID == op_ ? management::kOK : management::kBusy);
    if (!confirmedIdle(vpn)) return code(management::kBusy);
    base::Result<service::MaintenanceToken> token = options_.Reserve(vpn.epoch, req.OperationID);
    if (!token) return code(management::kBusy);
    // Changed only after Reserve succeeded, so a refused begin leaves the coordinator as it was.
    token_ = std::move(*token);
    reserved_ = true;
    op_ = req.OperationID;
    snapshot_.State = kApplying;
    return code(management::kOK);
  }
  if (cmd == "finish_maintenance") {
    std::lock_guard lock(mu_);
    if (!finishMaintenanceLocked(req.OperationID)) return code(management::kRecoveryRequired);
    return code(management::kOK);
  }
  if (cmd == "install_verified_release") {
    // No release is ever staged here, so an install cannot start.
    return code(management::kBusy);
  }
  return code(management::kRequestRejected);
}

}  // namespace quilo::updater
