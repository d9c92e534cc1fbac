// The service host: what runs inside the service between start and stop. An installed start
// proves the running program is the installed release's, then serves the control pipe, runs the
// update coordinator and serves the management pipe; Shutdown stops them in that order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/management/server.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "platform/scm/client.h"
#include "service/runtime/server.h"
#include "service/servicehost/handler.h"
#include "service/servicehost/release_checks.h"

namespace quilo::servicehost {

// Where the host finds what it checks and acts on. Every unset collaborator takes its production
// form; tests set them to fixture trees and their own service manager.
struct HostOptions {
  // The control server's options. Their machine folders are the host's for every part: the
  // layout, the service manager, the control and management pipes.
  runtime::ServerOptions server;
  // How long one management exchange may take.
  std::chrono::milliseconds management_deadline = management::kExchangeDeadline;
  // The running release identity; releaseinfo::Current() when unset.
  std::optional<releaseinfo::Info> info;
  // The install layout; that of the machine folders when unset.
  std::function<base::Result<windowsinstall::Layout>()> layout;
  // The running executable; ExecutablePath() when unset.
  std::function<base::Result<std::string>()> executable_path;
  // The update trust policy; the build's when unset.
  std::function<base::Result<update::TrustPolicy>()> trust;
  // The connection to the service manager; the one serving the machine's run folder when unset.
  std::function<base::Result<scm::Manager>()> service_manager;
  // Who this process is (exe_path is filled in by the host); CurrentProcessFacts when unset.
  std::function<base::Result<ProcessFacts>()> process_facts;
  // Whether the service manager started this process (the handler's start runs only then).
  bool started_by_service_manager = false;
  // The uninstall entry's display version; windowsinstall::ReconcileDisplayVersion when unset.
  std::function<base::Error(const windowsinstall::Layout&)> reconcile_display_version;
};

// Starts the host for the principal. A development build run outside an installation (channel
// "development", revision "unpackaged") serves only the unrestricted control pipe. Any failed
// step's error comes back as it is, with nothing left running.
base::Result<std::unique_ptr<ManagedService>> StartManagedWindows(std::string_view principal,
                                                                  const HostOptions& options);

// The options of the installed service on this machine, for a process the service manager
// started: the machine folders, the runtime with the machine's traffic guard, and every other
// collaborator in its production form.
HostOptions ProductionHostOptions();

// The running program's own path.
base::Result<std::string> ExecutablePath();

// The current process's id and whether it runs as LocalSystem.
base::Result<ProcessFacts> CurrentProcessFacts(bool as_service);

}  // namespace quilo::servicehost
