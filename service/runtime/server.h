// The control pipe server of the service: serves one principal user, owns the connection runtime,
// answers one request per connection and shuts everything down in order.
//
// One server per process at a time (a process-wide start flag), and one per machine (the machine
// admission). The pipe is served by a localipc::FrameServer: at most 8 connections are handled at
// once and a ninth is closed at once without being read; each handled connection gets 3 s to
// deliver one frame and take its reply; every request runs on a handler task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "core/localipc/frame_server.h"
#include "core/localipc/localipc.h"
#include "platform/paths/paths.h"
#include "service/admission/admission.h"
#include "service/runtime/runtime.h"
#include "service/runtime/control.h"

namespace quilo::runtime {

inline constexpr std::chrono::milliseconds kHandlerDeadline = std::chrono::seconds(3);

struct ServerOptions {
  paths::MachinePaths paths = paths::MachinePaths::Default();
  // The runtime's collaborators; without them (the default) the server does not start.
  RuntimeOptions runtime;
  // How long one connection may take to deliver its request and take its reply.
  std::chrono::milliseconds handler_deadline = kHandlerDeadline;
};

class Server {
 public:
  // A server dropped without Shutdown still stops serving and lets go of the machine.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the runtime (within ctx), then the listener, waits for the accept loop and every
  // handler, and releases the machine admission. When the runtime cannot be closed its error comes
  // back and the server keeps serving; ctx's error when it ends while waiting. Shutdown may be
  // called again.
  base::Error Shutdown(const base::Context& ctx);

  // Set once the accept loop has ended (by Shutdown, or by itself when the listener fails) and
  // every handler has finished.
  const base::Event& Done() const { return frames_->Done(); }

  // The control pipe's name.
  const std::string& Address() const { return address_; }

  // The runtime's current snapshot.
  runtime::Snapshot Snapshot() const { return runtime_->Snapshot(); }
  // Reserves the runtime for a maintenance operation, as Runtime::ReserveMaintenance does (its
  // errors come back unchanged).
  base::Result<MaintenanceToken> ReserveMaintenance(std::string_view epoch,
                                                    std::string_view operation) {
    return runtime_->ReserveMaintenance(epoch, operation);
  }
  // Ends the reservation, as Runtime::ReleaseMaintenance does.
  base::Error ReleaseMaintenance(const MaintenanceToken& token) {
    return runtime_->ReleaseMaintenance(token);
  }

 private:
  friend struct ServerStart;
  Server() = default;

  base::Error releaseAdmission();

  std::unique_ptr<Runtime> runtime_;
  std::string address_;
  std::unique_ptr<localipc::FrameServer> frames_;
  std::once_flag admission_once_;
  bool owns_start_flag_ = false;
  std::shared_ptr<admission::MachineAdmission> admission_;
  base::Error release_error_;
};

struct RestrictedServer {
  std::unique_ptr<Server> server;
  MaintenanceToken token;
};

// Starts an unrestricted server for the principal (a SID in standard form). Fails with ErrBusy
// while another server of this process or another process holds the machine, with
// ErrConnectionUnavailable when the pipe cannot be served, or with the runtime's error.
base::Result<std::unique_ptr<Server>> Start(std::string_view principal_sid,
                                            ServerOptions options = {});

// Starts a server whose runtime is reserved at once for the maintenance operation. An empty
// operation id is ErrCommandRejected and starts nothing; otherwise fails as Start does, or with
// the reservation's error.
base::Result<RestrictedServer> StartRestricted(std::string_view principal_sid,
                                               std::string_view operation_id,
                                               ServerOptions options = {});

}  // namespace quilo::runtime
