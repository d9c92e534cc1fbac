// The update coordinator of the service: owns the update status every management reply carries,
// the maintenance reservation of the connection runtime while an operation holds the service, and
// the meaning of every management command (Handle is the management server's request handler).
//
// Run checks the feed on a schedule (first 120 s after start, then every 6 h with a spread; after
// a failure 60 s doubling up to 1 h) and on "check". A newer release is downloaded into
// Data/updates/downloads/<release id>, staged into Staging/<operation id> and recorded in
// Data/updates/ready.json, so that it stays ready across a restart. Every 500 ms Run tries to
// apply a ready release: once no window is open and the runtime is idle it reserves the runtime,
// writes Data/updates/handoff/<operation id>.txt and starts the maintenance program.
//
// Failures: a failed check leaves "failed"/"check_failed" and nothing else changed; whatever the
// coordinator cannot prove consistent (a journal it cannot read, a reservation it cannot give
// back, a dead maintenance program that may not be abandoned) is "failed"/"recovery_required"
// with the reservation kept. A damaged or foreign ready.json is ignored, never repaired.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/management/authorize.h"
#include "core/management/protocol.h"
#include "core/management/registry.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"
#include "core/update/stage.h"
#include "core/update/status.h"
#include "core/update/transport.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "service/runtime/control.h"
#include "service/runtime/runtime.h"
#include "service/updater/records.h"

namespace quilo::updater {

// The update status record and its vocabularies live with the release types.
using update::kApplyFailed;
using update::kCheckFailed;
using update::kRecoveryRequiredCode;
using update::kWindowStillOpen;
using update::Snapshot;
using update::UpdateState;

struct Options {
  // Filled by the service host. The policy's base_url is the feed: "release.json" and
  // "release.sig" are fetched below it.
  update::TrustPolicy policy;
  windowsinstall::Layout layout;  // must validate
  // The client of every update request (descriptor, signature, package);
  // update::HTTPClient(policy) when unset.
  std::optional<update::UpdateClient> client;
  // The UI lease registry; a new one when absent.
  std::shared_ptr<management::UIRegistry> ui;
  // A random spread in [-d, +d] for the check schedule; none means no spread.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds d)> jitter;
  // Required: the connection runtime's state, its maintenance reservation and its release.
  std::function<runtime::Snapshot()> vpn_snapshot;
  std::function<base::Result<runtime::MaintenanceToken>(std::string_view epoch,
                                                        std::string_view operation)>
      reserve;
  std::function<base::Error(const runtime::MaintenanceToken&)> release;
  // Required: starts the maintenance program for an update operation.
  std::function<base::Error(const base::Context&, std::string_view operation)> spawn;
  // Whether the maintenance program started for the operation still runs.
  std::function<bool(std::string_view operation)> spawn_alive;
  // Whether an update whose program died may be abandoned.
  std::function<base::Error()> can_cancel;
  // Accepts the maintenance program as the sender of a privileged command; when absent every
  // privileged command is refused.
  management::Verifier verify_peer;
  // Accepts a registering window's image; when absent "register_ui" is refused.
  std::function<base::Error(const management::Peer&)> verify_ui;
  // The operation has reached a verified end; when absent no operation ever finishes.
  std::function<base::Error(std::string_view operation)> verify_terminal;
  std::function<base::Error(const windowsinstall::Layout&)> reconcile_display_version;
  // Starts the maintenance program's recovery for an operation.
  std::function<base::Error(const base::Context&, std::string_view operation)> recover_spawn;
  // The owner and the running release; taken from the installation record when empty.
  std::string owner_sid;
  releaseinfo::Info info;
  // The maintenance operation the service was started for, and its reservation.
  std::string initial_operation;
  runtime::MaintenanceToken initial_token;

  // Left to the coordinator's defaults.
  std::function<base::WallTime()> now;  // the system clock
  // Runs fn once, d from now (the system clock's timer).
  std::function<base::Timer(std::chrono::nanoseconds d, std::move_only_function<void()> fn)> after;
  // Whether a window is open; the registry's AnyLive.
  std::function<bool()> any_ui;
  // Checks one file of a staged release; windowsinstall::VerifyExecutable.
  std::function<base::Error(std::string_view path, const update::File&,
                            const update::VerifiedRelease&)>
      verify_file;
  // Takes the maintenance gate for an operation; the function it returns gives it back.
  std::function<base::Result<std::function<void()>>(
      const base::Context&, const windowsinstall::Layout&, std::string_view operation)>
      gate;
};

class Coordinator {
 public:
  // "installation_layout" when the layout does not validate, when vpn_snapshot, reserve, release
  // or spawn is missing, or when the initial operation is not a valid operation id. An empty info
  // version or owner_sid is taken from the installation record (its read error is returned).
  static base::Result<std::unique_ptr<Coordinator>> New(Options options);

  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  ~Coordinator();

  // The check schedule and the apply tick, until ctx ends; a running check is waited for (it
  // ends with ctx). Returns no error.
  base::Error Run(const base::Context& ctx);

  // The answer to one management request: always complete (version 1, the runtime's epoch, the
  // update status as it was when the request came, the running release). Safe to call from
  // several connection tasks at once.
  management::Response Handle(const management::Peer& peer, const management::Request& request);

  // A copy of the update status.
  updater::Snapshot Snapshot() const;
  // "manual" or "automatic" when operation is the current one and its apply has started, else
  // the empty string.
  std::string OperationMode(std::string_view operation) const;

  // The options after New filled the defaults.
  const Options& options() const { return options_; }

 private:
  // Tests drive single checks and apply ticks without Run.
  friend struct TestAccess;
  struct Loop;
  explicit Coordinator(Options options);

  // One check of the feed (see the .cpp for its steps); the error decides the next delay.
  base::Error check(const base::Context& ctx);
  // GET of base_url + name, at most limit bytes, sending etag as If-None-Match when set.
  struct Fetched {
    std::string body;
    std::string etag;
    int status = 0;
  };
  base::Result<Fetched> fetch(const base::Context& ctx, std::string_view name, size_t limit,
                              std::string_view etag) const;
  // The steps of a check once checkMu is held and it is not refused; its failures are marked.
  base::Error checkFeed(const base::Context& ctx, bool& untouched);
  // A newer release: download, stage, record it in ready.json and publish it as ready.
  // untouched is set when a maintenance operation took the coordinator over meanwhile.
  base::Error downloadAndStage(const base::Context& ctx, const update::VerifiedRelease& release,
                               const windowsinstall::Installation& inst, std::string_view etag,
                               bool& untouched);
  // The feed names the installed release (or an older one): up to date only when it is exactly
  // the installed release's descriptor and signature.
  base::Error confirmInstalled(const update::VerifiedRelease& release,
                               const windowsinstall::Installation& inst, std::string_view etag);
  // The ready release of an earlier run, when ready.json and its staging folder still prove it.
  void restoreReady();
  // Takes mu_: "failed" with the code.
  void setFailure(std::string_view code);
  // The file check of staging, bound to the release.
  update::VerifyFileFunc fileCheck(const update::VerifiedRelease& release) const;

  // The apply tick, entirely under mu_; its journal and handing-off cases.
  void tryApply(const base::Context& ctx);
  void recoverLocked(const base::Context& ctx);
  void handOffLocked(const base::Context& ctx);
  // Probes that no maintenance program holds the gate for operation (50 ms).
  bool gateFreeLocked(const base::Context& ctx, std::string_view operation) const;
  // A "check now" request for Run; dropped when one is already waiting.
  void wakeRun();
  // The user's request to install the ready release now: its operation id, or a refusal.
  base::Result<std::string> requestInstall(std::string_view release_id);

  // The steps of Handle: the reply code of a request refused before its command runs (the peer
  // may not send it, or its epoch is stale), else none; then the command's own answer.
  std::optional<management::ReplyCode> refusal(const management::Peer& peer,
                                               const management::Request& req,
                                               const runtime::Snapshot& vpn) const;
  management::ReplyCode answer(const management::Peer& peer, const management::Request& req,
                               const runtime::Snapshot& vpn, management::Response& resp);
  management::ReplyCode registerUI(const management::Peer& peer, const management::Request& req,
                                   management::Response& resp);
  management::ReplyCode beginMaintenance(const management::Request& req,
                                         const runtime::Snapshot& vpn);
  // Under mu_.
  bool finishMaintenanceLocked(std::string_view operation);
  base::Error releaseLocked();
  // The status of an operation that ended here: up to date with the running release.
  void finishedLocked();

  const Options options_;
  // Lock order: check_mu_, then mu_. check_mu_ is held for a whole check (network and disk work
  // included), so that checks never overlap; mu_ only for short state changes, except that the
  // apply tick and the maintenance commands hold it across the host's callbacks.
  std::mutex check_mu_;
  mutable std::mutex mu_;
  updater::Snapshot snapshot_;
  update::StagedRelease ready_;  // the staged release waiting to be applied
  std::string op_;               // the ready release's or a maintenance operation's id
  ApplyMode mode_ = ApplyMode::kNone;
  std::string finished_operation_;  // the last operation that finished here
  runtime::MaintenanceToken token_;
  bool reserved_ = false;
  bool handed_ = false;        // the maintenance program was started for op_
  base::WallTime deadline_{};  // end of a manual install's window; zero when none
  base::WallTime recover_after_{};
  base::WallTime apply_after_{};
  std::string etag_;  // of the last release.json a check processed completely
  // Run's events and the "check now" request (capacity one); shared with timer functions that
  // may fire after Run has returned.
  std::shared_ptr<Loop> loop_;
};

}  // namespace quilo::updater
