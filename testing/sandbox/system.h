// The installed system in the sandbox, brought up once for a whole program (a benchmark): the
// process enters the sandbox's namespaces, the world starts, the installation is laid out, and the
// filter daemon, the service manager and the service run until Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/scm/client.h"
#include "platform/scm/scm.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {

struct RunningSystem {
  std::string setup_error;  // set by the caller when Start failed
  std::optional<TestUsers> users;
  std::unique_ptr<World> world;
  std::optional<FilterDaemonProcess> filterd;
  std::optional<ManagerProcess> manager;
  std::optional<scm::Manager> client;
  std::optional<scm::Service> service;

  base::Error Start(const BuildTree& build);
  // The service's process id, 0 when the manager cannot tell.
  uint32_t ServicePid() const;
  // Stops the service, the manager, the filter daemon and the world, in that order.
  void Stop();
};

}  // namespace quilo::sandbox
