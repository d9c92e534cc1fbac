// The control pipe server of the service: serves one principal user, owns the connection runtime,
// answers one request per connection and shuts everything down in order.
//
// One server per process at a time (a process-wide start flag), and one per machine (the machine
// admission). At most 8 connections are handled at once; a ninth is closed at once without being
// read. Each handled connection gets 3 s to deliver one frame and take its reply.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/frames.h"
#include "base/queue.h"
#include "base/secret.h"
#include "base/task_group.h"
#include "core/desktop/localipc/localipc.h"
#include "core/desktop/service/control.h"
#include "core/desktop/service/runtime.h"
#include "core/desktop/service/snapshot.h"
#include "platform/paths/paths.h"

namespace quilo::service {

inline constexpr size_t kMaxHandlers = 8;
inline constexpr std::chrono::milliseconds kHandlerDeadline = std::chrono::seconds(3);

struct ServerOptions {
  paths::MachinePaths paths = paths::MachinePaths::Default();
  RuntimeOptions runtime = DefaultRuntimeOptions();
  // How long one connection may take to deliver its request and take its reply.
  std::chrono::milliseconds handler_deadline = kHandlerDeadline;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the runtime (within ctx), then the listener, waits for the accept loop and every
  // handler, and releases the machine admission. When the runtime cannot be closed its error comes
  // back and the server keeps serving; Shutdown may be called again.
  base::Error Shutdown(const base::Context& ctx);

  // Closed once the accept loop has ended and every handler has finished.
  base::Queue<int>& Done() { return stopped_; }

  // The control pipe's name.
  const std::string& Address() const { return listener_.Address(); }

  service::Snapshot Snapshot() const { return runtime_->Snapshot(); }
  base::Result<MaintenanceToken> ReserveMaintenance(std::string_view epoch,
                                                    std::string_view operation) {
    return runtime_->ReserveMaintenance(epoch, operation);
  }
  base::Error ReleaseMaintenance(const MaintenanceToken& token) {
    return runtime_->ReleaseMaintenance(token);
  }

 private:
  friend struct serverStart;
  Server() = default;

  // One request frame's worth of bytes: the header and the largest payload.
  using requestBytes = std::array<char, base::kFrameHeaderSize + kControlFrameLimit>;
  // A connection whose request had not fully arrived when it was accepted, with what had.
  struct pendingRequest {
    pipe::Connection conn;
    requestBytes bytes;
    size_t filled = 0;
    ~pendingRequest() { base::Wipe(bytes.data(), filled); }
  };

  void acceptLoop();
  void handlerLoop();
  // Reads the request (buffer holds its first filled bytes), runs it and writes the reply.
  void answer(pipe::Connection& conn, std::span<char> buffer, size_t filled);
  void closeListener();
  base::Error releaseAdmission();

  std::unique_ptr<Runtime> runtime_;
  localipc::Listener listener_;
  std::chrono::milliseconds handler_deadline_ = kHandlerDeadline;
  base::Queue<int> stopped_;
  base::Queue<int> slots_{kMaxHandlers};  // one token per connection being handled
  // Accepted connections on their way to a handler. The handlers are started with the server, so
  // that a connection costs no thread start.
  base::Queue<std::unique_ptr<pendingRequest>> work_;
  // The accept loop's own buffer for the bytes that came with a connection.
  requestBytes first_bytes_{};
  std::once_flag listener_once_;
  std::once_flag admission_once_;
  bool owns_start_flag_ = false;
  std::shared_ptr<localipc::MachineAdmission> admission_;
  base::Error release_error_;
  base::TaskGroup handlers_;
  base::TaskGroup loop_;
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
// operation id is ErrCommandRejected and starts nothing.
base::Result<RestrictedServer> StartRestricted(std::string_view principal_sid,
                                               std::string_view operation_id,
                                               ServerOptions options = {});

}  // namespace quilo::service
