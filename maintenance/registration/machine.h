// The machine operations of the maintenance program over the service manager and the running
// service: registering, reconfiguring, starting, stopping and deleting the service "QuiloVPN",
// reserving the running service for maintenance over the owner's management pipe, and the
// system's transaction manager built on them.
//
// Each operation connects to the service manager and opens the service afresh, and closes both
// when it returns. The only waits are the 50 ms status polls, which end with success, a definite
// failure or the caller's context. Failures: "installation_layout" (a configuration that is not the
// system's own, no owner), installation_busy (a transitional state, a management answer other
// than "ok", deleting a service that is not stopped), "installation_recovery_required" (the
// service stopped with a failure code, or stopped while it should be starting); the service
// manager's errors as they are; failed management requests as windowsinstall::ManagementFailed
// with their step.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/management/client.h"
#include "core/management/protocol.h"
#include "core/update/release.h"
#include "core/update/stage.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "maintenance/transactions/boot_order.h"
#include "maintenance/transactions/manager.h"
#include "platform/paths/paths.h"

namespace quilo::registration {

// The service the system registers.
inline constexpr std::string_view kServiceName = "QuiloVPN";
// The epoch a request sends before the running service's epoch is known.
inline constexpr std::string_view kZeroEpoch = "00000000000000000000000000000000";
// How often a wait for the service asks for its status.
inline constexpr std::chrono::milliseconds kStatusPoll{50};

struct MachineOptions {
  // Where the service manager and the pipes are (the sandbox and tests pass their own).
  paths::MachinePaths paths = paths::MachinePaths::Default();
  // The status polls run on this clock; the real clock when null.
  base::Clock* clock = nullptr;
  // The limit of one management call.
  std::chrono::milliseconds call_limit = management::kCallLimit;
  // Where a first install writes the machine's start order. Unset hooks: systemd runs the machine
  // when /run/systemd/system exists, and commands run as root-owned programs, each within 30 s.
  transactions::BootOrder boot_order;
  // A fresh inspection of the earlier installer's layout, for configuring its service back while
  // a migration is undone; unset, no such configuration is accepted.
  std::function<base::Result<windowsinstall::LegacyProof>(const windowsinstall::Layout&,
                                                          const windowsinstall::SCMConfig&)>
      legacy_inspect;
};

// One transaction's machine operations; not shared between tasks.
class ScmMachine : public transactions::MachineOps {
 public:
  explicit ScmMachine(windowsinstall::Layout layout, MachineOptions options = {});

  // No service: success. A stopped service must have exited with both codes 0
  // ("installation_recovery_required"); a running one is asked "recover" (its epoch is learnt)
  // and then "begin_maintenance"; any other state is installation_busy.
  base::Error Reserve(const base::Context& ctx, std::string_view operation_id,
                      std::string_view release_id) override;
  // No service: success. Suspends crash restart (a foreign setting blocks), sends the stop control
  // unless the service is stopped or stopping (again on every poll while a starting service
  // cannot take it yet), and waits until it is stopped and the very process that ran has exited.
  // A stop with a non-zero exit code: "installation_recovery_required".
  base::Error StopAndJoin(const base::Context& ctx) override;
  // The same, a stop with a non-zero exit code included (the rollback's stop).
  base::Error StopAndJoinAfterFailure(const base::Context& ctx) override;
  // The registration and its crash restart; `exists` false when there is no service.
  base::Result<windowsinstall::SCMConfig> ReadConfig() override;
  // Creates or replaces the registration with config, when config is the system's own:
  // own-process type, LocalSystem, no load order group and tag, a command line of exactly
  // "<Releases>/<id>/quilo-service.exe" "--principal" <owner SID> (or, while a migration is undone,
  // the earlier installer's own service); "installation_layout" and nothing changed otherwise.
  // Then sets crash restart as config asks, reads the registration back and compares it:
  // any difference is "installation_layout".
  base::Error Configure(const windowsinstall::SCMConfig& config) override;
  // Starts the service (already running counts) and asks it "recover" every 50 ms until it
  // answers; its epoch is learnt. Stopped meanwhile: "installation_recovery_required".
  base::Error StartMaintenance(const base::Context& ctx, std::string_view operation_id) override;
  // The release health check (maintenance/health) against this service.
  base::Error Health(const base::Context& ctx, std::string_view release_id) override;
  // "finish_maintenance" for the operation with the learnt epoch.
  base::Error Finish(const base::Context& ctx, std::string_view operation_id) override;
  // No service: success. Not stopped, or no status: installation_busy.
  base::Error Delete() override;
  // The start order of options.boot_order written, and removed again.
  base::Error InstallBootOrder() override;
  base::Error RemoveBootOrder() override;

  // One management request: the owner looked up, the pipe dialled, one call, an "ok" answer
  // (installation_busy otherwise); each failure a ManagementFailed of its step.
  base::Result<management::Response> Request(const base::Context& ctx, management::Command command,
                                             std::string_view operation_id,
                                             std::string_view release_id, std::string_view epoch);
  // The installation owner's SID, looked up once (transactions::InstallationOwner) unless
  // Configure set it.
  base::Result<std::string> OwnerSID();

  // The running service's epoch learnt by Reserve or StartMaintenance.
  const std::string& Epoch() const { return epoch_; }
  const std::string& Operation() const { return operation_; }

 private:
  class HealthView;
  base::Error stopAndJoin(const base::Context& ctx, bool failed_exit_stops);
  base::Error validateConfig(const windowsinstall::SCMConfig& config,
                             std::vector<std::string>& parts);
  bool legacyException(const windowsinstall::SCMConfig& config);
  base::Clock& clock() const;

  windowsinstall::Layout layout_;
  MachineOptions options_;
  std::string epoch_;
  std::string operation_;
  std::string owner_;
};

struct NativeOptions {
  MachineOptions machine;
  // The build's trust policy; update::BuildTrust when unset.
  std::function<base::Result<update::TrustPolicy>()> build_trust;
};

// The system's transaction manager for layout: the build's trust policy, an ScmMachine, the
// whole-release probe and the display-version reconciliation. The layout's error; the calling
// process must be LocalSystem or an elevated administrator ("installation_layout"); the trust
// policy's error.
base::Result<transactions::Manager> NativeManager(const windowsinstall::Layout& layout,
                                                  NativeOptions options = {});

// The maintenance program's transactions on the system's manager for layout; a manager that
// cannot be built is that error with an empty result.
// An update of the installed release to the staged one.
transactions::Outcome Apply(const base::Context& ctx, std::string_view operation_id,
                            const windowsinstall::Layout& layout,
                            const update::StagedRelease& staged, NativeOptions options = {});
// A repair of the installed release from its staged copy.
transactions::Outcome Repair(const base::Context& ctx, const windowsinstall::Layout& layout,
                             const update::StagedRelease& staged, NativeOptions options = {});
// The recovery of a pending journal.
transactions::Outcome Recover(const base::Context& ctx, const windowsinstall::Layout& layout,
                              NativeOptions options = {});

}  // namespace quilo::registration
