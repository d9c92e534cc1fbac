// The update coordinator as the host runs it: built from the host's parts and checks, asked to
// answer management requests and run until the host context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/management/authorize.h"
#include "core/management/protocol.h"
#include "core/management/registry.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "platform/scm/client.h"
#include "service/runtime/server.h"
#include "service/servicehost/release_checks.h"
#include "service/servicehost/spawn.h"

namespace quilo::servicehost {

class CoordinatorPart {
 public:
  virtual ~CoordinatorPart() = default;
  // The management pipe's request handler; safe from several connections at once.
  virtual management::Response Handle(const management::Peer& peer,
                                      const management::Request& request) = 0;
  // Until ctx ends.
  virtual base::Error Run(const base::Context& ctx) = 0;
};

// What the host gives the coordinator. The server outlives the coordinator.
struct CoordinatorInputs {
  std::string principal;
  releaseinfo::Info info;
  windowsinstall::Layout layout;
  update::TrustPolicy policy;
  ProcessFacts self;  // with the running executable's path
  std::string initial_operation;
  runtime::MaintenanceToken initial_token;
  runtime::Server* server = nullptr;
  std::shared_ptr<management::UIRegistry> ui;
  std::shared_ptr<SpawnRegistry> spawns;
  std::function<base::Result<scm::Manager>()> service_manager;
  std::function<base::Error(const windowsinstall::Layout&)> reconcile_display_version;
};

// The build's update trust policy.
base::Result<update::TrustPolicy> BuildTrust();

base::Result<std::unique_ptr<CoordinatorPart>> NewCoordinator(const CoordinatorInputs& inputs);

}  // namespace quilo::servicehost
