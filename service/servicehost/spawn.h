// Starting the maintenance program for an update or recovery operation, and keeping track of the
// programs started until they end. The programs are not tied to the service: they run in a session
// of their own and outlive it (the maintenance program is what stops and replaces the service).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "platform/process/process.h"

namespace quilo::servicehost {

// Operation id -> process id of the maintenance program started for it, while it runs.
class SpawnRegistry {
 public:
  SpawnRegistry();
  SpawnRegistry(const SpawnRegistry&) = delete;
  SpawnRegistry& operator=(const SpawnRegistry&) = delete;
  // Stops watching; the programs go on running.
  ~SpawnRegistry();

  // Records the program under the operation and waits for it on a task of its own, which removes
  // the entry when the program ends (if the entry still names that program).
  void Track(std::string_view operation, process::Process program);
  // True while the entry of the operation names a running program.
  bool Alive(std::string_view operation) const;
  // The recorded process id; 0 when none.
  uint32_t Pid(std::string_view operation) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint32_t, std::less<>> pids_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup waiters_;
};

enum class MaintenanceMode { kUpdate, kRecover };

// Where the maintenance program may be found and how it is checked.
struct MaintenanceSource {
  std::string service_exe;  // the running service's executable
  windowsinstall::Layout layout;
  update::TrustPolicy policy;
};

// The candidate images of the operation, in order: beside the service, then in the operation's
// staging folder. Empty for an id that is not a valid operation id.
std::vector<std::string> MaintenanceCandidates(const MaintenanceSource& source,
                                               std::string_view operation);

// The program's arguments (without the program name): "--update" or "--recover", "--operation"
// and the id; in update mode "--reopen" when the operation's hand-off file holds exactly "manual".
std::vector<std::string> MaintenanceArguments(const windowsinstall::Layout& layout,
                                              MaintenanceMode mode, std::string_view operation);

// Starts the first candidate that authenticates as the maintenance program of the operation, from
// the very file that was checked, with its own folder as working folder, in a new session, and
// records it. "installation_layout" for an invalid operation id (before any path is built),
// "installation_signature" when no candidate authenticates; a start error as it is.
base::Error SpawnMaintenance(const MaintenanceSource& source, SpawnRegistry& registry,
                             MaintenanceMode mode, std::string_view operation);

}  // namespace quilo::servicehost
