// Release health checks: before a transaction commits a release it proves that the release folder
// is whole (its four programs report one valid identity) and that the service it started from that
// folder really runs it, as LocalSystem, from that folder's program, for this operation.
//
// A failed check is a windowsinstall::HealthFailed error naming the step that failed over its
// cause; the causes are the system's errors as they are, a child's exit (process::ExitErr), or
// "installation_signature" / "installation_recovery_required" / "installation_layout". Nothing
// here changes the machine: a failed check leaves the service running.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/management/protocol.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "platform/scm/scm.h"

namespace quilo::health {

// The most a program may print for "--build-info".
inline constexpr size_t kBuildInfoLimit = 4096;

// The release's four programs, in the order they are probed.
inline constexpr std::array<std::string_view, 4> kReleasePrograms = {
    "Quilo.exe", "QuiloApp.exe", "quilo-service.exe", "QuiloMaintenance.exe"};

// An in-memory buffer with a limit: a write that would make the content exceed it writes nothing
// and fails with "installation_layout".
class BoundedOutput {
 public:
  explicit BoundedOutput(size_t limit) : limit_(limit) {}
  base::Error Write(std::string_view bytes);
  const std::string& Data() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
};

// Runs the program at path (a program file: no link on its path, root's, in root's folders;
// "installation_layout" otherwise) with "--build-info" until it exits or ctx ends, and reads the
// one identity it prints: at most kBuildInfoLimit bytes ("installation_layout" beyond), exit code
// 0 (process::ExitErr otherwise), then exactly one JSON identity object with no other key, only
// white space after it, and valid ("installation_signature" otherwise).
base::Result<releaseinfo::Info> QueryBuildInfo(const base::Context& ctx, const std::string& path);

// The identity of the release in folder: every program of kReleasePrograms must report the same
// identity in all eight fields as the first ("installation_signature"); QueryBuildInfo's errors as
// they are.
base::Result<releaseinfo::Info> ProbeWholeRelease(const base::Context& ctx,
                                                  const std::string& folder);

// Runs the program at path (checked as for QueryBuildInfo) with "--health-check", its output
// discarded, until it exits or ctx ends; success only for exit code 0 (process::ExitErr).
base::Error RunHealthCheck(const base::Context& ctx, const std::string& path);

// The step reached by InspectServiceProcess and its error (none on success, step "process").
struct ProcessCheck {
  std::string step;
  base::Error error;
};

// The process pid is running as LocalSystem from expected_path: "process_open" when there is no
// such process (pid 0: "installation_recovery_required"), "process_account" when its user cannot
// be read or is not LocalSystem ("installation_signature"), "process_image" when its image cannot
// be read or is another file ("installation_signature"), "process" when its times cannot be read
// or it has ended ("installation_recovery_required").
ProcessCheck InspectServiceProcess(uint32_t pid, std::string_view expected_path);

// What Health asks of the running service and its registration.
class ServiceView {
 public:
  virtual ~ServiceView() = default;
  // Reserves the service for the current operation and release_id ("begin_maintenance" with the
  // epoch learnt when it was started); the management failure as it is.
  virtual base::Result<management::Response> BeginMaintenance(const base::Context& ctx,
                                                              std::string_view release_id) = 0;
  // The service's status now.
  virtual base::Result<scm::ServiceStatus> Status() = 0;
  // The installation owner's SID.
  virtual base::Result<std::string> Owner() = 0;
  // The service's registration now.
  virtual base::Result<windowsinstall::SCMConfig> Config() = 0;
};

// The health of release_id, step by step: "layout" (a safe release folder), "identity"
// (ProbeWholeRelease), "service" and "frontend" (the service's and the app's own health checks),
// "management" (the reservation), "metadata" (the service reports the folder's identity),
// "scm" (running with a process id; the owner found), "process_account" (the registration is the
// system's own for this release and owner), then InspectServiceProcess's steps. The first failure
// is returned as HealthFailed with its step.
base::Error Health(const base::Context& ctx, const windowsinstall::Layout& layout,
                   std::string_view release_id, ServiceView& service);

}  // namespace quilo::health
