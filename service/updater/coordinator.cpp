#include "service/updater/coordinator.h"

#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"

namespace quilo::updater {

namespace {

// A "recover" may name the runtime it was started for by this epoch instead of the current one.
constexpr std::string_view kAnyEpoch = "00000000000000000000000000000000";

// The runtime may be reserved for maintenance: a live epoch, no run and no recovery, no failed
// cleanup, and resting.
bool confirmedIdle(const runtime::Snapshot& s) {
  return base::IsLowerHex(s.epoch, 32) && !s.busy && !s.cleanup_failed &&
         (s.phase == autoconnect::Phase::kIdle || s.phase == autoconnect::Phase::kFailed);
}

}  // namespace

base::Result<std::unique_ptr<Coordinator>> Coordinator::New(Options o) {
  if (o.layout.Validate() || !o.vpn_snapshot || !o.reserve || !o.release || !o.spawn) {
    return base::Fail(windowsinstall::ErrInstallationLayout);
  }
  // The initial operation names folders and records of the install.
  if (!o.initial_operation.empty() && !base::IsFileSafeId(o.initial_operation)) {
    return base::Fail(windowsinstall::ErrInstallationLayout);
  }
  if (o.info.version.empty() || o.owner_sid.empty()) {
    base::Result<windowsinstall::Installation> inst = windowsinstall::ReadInstallation(o.layout);
    if (!inst) return base::Fail(inst.error());
    if (o.info.version.empty()) o.info = inst->info;
    if (o.owner_sid.empty()) o.owner_sid = inst->owner_sid;
  }
  if (!o.ui) o.ui = std::make_shared<management::UIRegistry>();
  if (!o.any_ui) o.any_ui = [ui = o.ui] { return ui->AnyLive(); };
  if (!o.now) o.now = [] { return base::RealClock().Now(); };
  if (!o.after) {
    o.after = [](std::chrono::nanoseconds d, std::move_only_function<void()> fn) {
      return base::RealClock().AfterFunc(d, std::move(fn));
    };
  }
  if (!o.verify_file) o.verify_file = windowsinstall::VerifyExecutable;
  if (!o.client) o.client = update::HTTPClient(o.policy);
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(o)));
}

Coordinator::Coordinator(Options options) : options_(std::move(options)) {
  snapshot_.state = UpdateState::kUpToDate;
  snapshot_.installed_version = options_.info.version;
  if (!options_.initial_operation.empty()) {
    op_ = options_.initial_operation;
    token_ = options_.initial_token;
    reserved_ = true;
    snapshot_.state = UpdateState::kApplying;
  }
}

base::Error Coordinator::Run(const base::Context& ctx) {
  ctx.Wait();
  return {};
}

updater::Snapshot Coordinator::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

base::Error Coordinator::releaseLocked() {
  if (base::Error err = options_.release(token_)) {
    snapshot_.state = UpdateState::kFailed;
    snapshot_.error_code = kRecoveryRequiredCode;
    return err;
  }
  reserved_ = false;
  token_ = {};
  return {};
}

bool Coordinator::finishMaintenanceLocked(std::string_view operation) {
  if (!base::IsFileSafeId(operation) || windowsinstall::HasPendingJournal(options_.layout) ||
      !options_.verify_terminal || options_.verify_terminal(operation)) {
    return false;
  }
  if (!reserved_) return operation == finished_operation_;
  if (operation != op_) return false;
  if (options_.reconcile_display_version) (void)options_.reconcile_display_version(options_.layout);
  if (releaseLocked()) return false;
  snapshot_ =
      updater::Snapshot{.state = UpdateState::kUpToDate, .installed_version = options_.info.version};
  finished_operation_ = std::string(operation);
  op_.clear();
  return true;
}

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
    if (!base::IsFileSafeId(r.operation_id) || !options_.verify_peer) {
      return management::ErrIdentity;
    }
    return options_.verify_peer(p, r);
  };
  if (management::Authorize(peer, options_.owner_sid, verifier, req)) {
    return management::ReplyCode::kIdentityRejected;
  }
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
  switch (req.command) {
    case Command::kCheck:
      // Nothing to check: there is no feed to wake.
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
    case Command::kInstallVerifiedRelease:
      // No release is ever staged here, so an install cannot start.
      return ReplyCode::kBusy;
    case Command::kUnknown:
      break;
  }
  return ReplyCode::kRequestRejected;
}

management::ReplyCode Coordinator::registerUI(const management::Peer& peer,
                                              const management::Request& req,
                                              management::Response& resp) {
  using management::ReplyCode;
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
  if (reserved_) return req.operation_id == op_ ? ReplyCode::kOK : ReplyCode::kBusy;
  if (!confirmedIdle(vpn)) return ReplyCode::kBusy;
  base::Result<runtime::MaintenanceToken> token = options_.reserve(vpn.epoch, req.operation_id);
  if (!token) return ReplyCode::kBusy;
  token_ = std::move(*token);
  reserved_ = true;
  op_ = req.operation_id;
  snapshot_.state = UpdateState::kApplying;
  return ReplyCode::kOK;
}

std::string ReadyPath(const windowsinstall::Layout& layout) {
  return base::JoinPath(base::JoinPath(layout.data, "updates"), "ready.json");
}

std::string DownloadFolder(const windowsinstall::Layout& layout, std::string_view release_id) {
  return base::JoinPath(base::JoinPath(base::JoinPath(layout.data, "updates"), "downloads"),
                        release_id);
}

}  // namespace quilo::updater
