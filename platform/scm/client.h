// Managing services: a connection to the service manager and the services opened through it.
//
//   auto manager = scm::Manager::Connect(run_folder);
//   auto service = manager->Open("QuiloVPN");
//   auto status = service->QueryStatus(ctx);
//
// Calls of one Manager (and of the Services opened through it) are serialised over its one
// connection and may come from any thread. Every call waits for the manager's answer until ctx
// ends; a start waits until the service's program has connected its dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/scm/scm.h"

namespace quilo::scm {

class Connection;
class Service;

class Manager {
 public:
  // Connects to the manager serving run_folder (its socket is <run_folder>/scm/scm.sock). The
  // manager must run as root or as this process's own user: ErrManagerUnavailable otherwise, and
  // when nothing listens. Any user may connect; a user other than the manager's own may only
  // Open services and QueryStatus (everything else is ErrAccessDenied).
  static base::Result<Manager> Connect(std::string_view run_folder);

  // Registers a service; ErrServiceExists, ErrServiceMarkedForDelete, ErrInvalidName and the
  // errors of ValidateConfig.
  base::Result<Service> Create(const base::Context& ctx, std::string_view name,
                               const ServiceConfig& config);
  // An existing service; ErrServiceDoesNotExist.
  base::Result<Service> Open(const base::Context& ctx, std::string_view name);

 private:
  explicit Manager(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

class Service {
 public:
  const std::string& name() const { return name_; }

  base::Result<ServiceConfig> QueryConfig(const base::Context& ctx) const;
  // Replaces the whole registration; a running program goes on as it was started.
  base::Error ChangeConfig(const base::Context& ctx, const ServiceConfig& config) const;
  base::Result<FailureActions> QueryFailureActions(const base::Context& ctx) const;
  // Replaces the failure actions, the reset period, the command, the reboot message and the
  // non-crash flag at once.
  base::Error SetFailureActions(const base::Context& ctx, const FailureActions& actions) const;
  base::Result<ServiceStatus> QueryStatus(const base::Context& ctx) const;
  // Starts the program; returns once its dispatcher has connected (state start pending or
  // later). ErrServiceAlreadyRunning, ErrServiceDisabled, ErrServiceDependencyFail,
  // ErrFileNotFound, ErrServiceRequestTimeout (the program ended or did not connect in time).
  base::Error Start(const base::Context& ctx) const;
  // Sends kControlStop or kControlInterrogate and returns the status at that moment.
  // ErrServiceNotActive, ErrServiceCannotAcceptControl, ErrInvalidServiceControl.
  base::Result<ServiceStatus> Control(const base::Context& ctx, uint32_t control) const;
  // Removes the registration now, or once its program has ended.
  base::Error Delete(const base::Context& ctx) const;

 private:
  friend class Manager;
  Service(std::shared_ptr<Connection> conn, std::string name)
      : conn_(std::move(conn)), name_(std::move(name)) {}
  std::shared_ptr<Connection> conn_;
  std::string name_;
};

}  // namespace quilo::scm
