// The checks and actions the host lends the update coordinator: who may ask for maintenance, which
// UI may register, whether an operation may be cancelled or has finished consistently, and the
// start of the maintenance program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/management/authorize.h"
#include "core/management/protocol.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "platform/scm/client.h"
#include "service/servicehost/release_checks.h"
#include "service/servicehost/spawn.h"

namespace quilo::servicehost {

class HostCallbacks {
 public:
  struct Inputs {
    std::string principal;
    releaseinfo::Info info;
    windowsinstall::Layout layout;
    update::TrustPolicy policy;
    ProcessFacts self;  // with the running executable's path
    std::shared_ptr<SpawnRegistry> spawns;
    std::function<base::Result<scm::Manager>()> service_manager;
  };
  explicit HostCallbacks(Inputs inputs) : in_(std::move(inputs)) {}

  // The peer's image is the maintenance program of the request's operation.
  base::Error VerifyPeer(const management::Peer& peer, const management::Request& request) const;
  // The peer's image is the launcher or, failing that, the app; "installation_signature" else.
  base::Error VerifyUI(const management::Peer& peer) const;
  // No operation pending and this installation and program are intact.
  base::Error CanCancel() const;
  // The finished operation left a consistent installation and the registration is this service's.
  base::Error VerifyTerminal(std::string_view operation) const;
  bool SpawnAlive(std::string_view operation) const;
  base::Error Spawn(std::string_view operation) const;
  base::Error RecoverSpawn(std::string_view operation) const;

 private:
  Inputs in_;
};

}  // namespace quilo::servicehost
