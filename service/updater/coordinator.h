// The update coordinator of the service: owns the update status every management reply carries,
// the maintenance reservation of the connection runtime while an operation holds the service, and
// the meaning of every management command (Handle is the management server's request handler).
//
// This coordinator checks no feed and applies no release: Run only waits for the end of the
// service. It answers the update commands as a coordinator with nothing staged does.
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
#include "core/update/status.h"
#include "core/windowsinstall/layout.h"
#include "service/runtime/runtime.h"
#include "service/runtime/control.h"

namespace quilo::updater {

// The update status record and its vocabularies live with the release types.
using update::kApplyFailed;
using update::kCheckFailed;
using update::kRecoveryRequiredCode;
using update::kWindowStillOpen;
using update::Snapshot;
using update::UpdateState;

struct Options {
  // Filled by the service host.
  update::TrustPolicy policy;
  windowsinstall::Layout layout;  // must validate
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

  // Runs until ctx ends; returns no error.
  base::Error Run(const base::Context& ctx);

  // The answer to one management request: always complete (version 1, the runtime's epoch, the
  // update status as it was when the request came, the running release). Safe to call from
  // several connection tasks at once.
  management::Response Handle(const management::Peer& peer, const management::Request& request);

  // A copy of the update status.
  updater::Snapshot Snapshot() const;

  // The options after New filled the defaults.
  const Options& options() const { return options_; }

 private:
  explicit Coordinator(Options options);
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

  const Options options_;
  mutable std::mutex mu_;
  updater::Snapshot snapshot_;
  std::string op_;                  // the operation holding the reservation
  std::string finished_operation_;  // the last operation that finished here
  runtime::MaintenanceToken token_;
  bool reserved_ = false;
};

}  // namespace quilo::updater
