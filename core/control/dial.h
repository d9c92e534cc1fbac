// Opening the service's control pipe and proving who serves it.
//
// Before anything is written to the pipe, the client makes sure that it is its own user's pipe
// (the path computed from its own token user, compared byte for byte) and that the process at the
// other end is the running "QuiloVPN" service: the server end's process id must be the one the
// service manager reports for the running service, and that process's token user must be
// LocalSystem. A process that got hold of the name some other way (a squatter) is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

namespace quilo::control {

inline constexpr std::string_view kServiceName = "QuiloVPN";

// The process id of the running service as the service manager reports it; any fault, a service
// that is not in the running state or an id of 0 is an error.
using ServicePidFunc = std::function<base::Result<uint32_t>(const base::Context& ctx)>;

struct DialOptions {
  // Where the machine's pipes and its service manager are (a sandbox or test passes its own).
  paths::MachinePaths paths = paths::MachinePaths::Default();
  // Empty: ask the service manager serving paths.run about kServiceName (RunningServicePid).
  ServicePidFunc service_pid;
};

// Asks the service manager serving run_folder for the status of kServiceName: the process id
// when it is in the running state with a non-zero id, localipc::ErrPeerIdentityRejected
// otherwise.
base::Result<uint32_t> RunningServicePid(const base::Context& ctx, std::string_view run_folder);

// Opens the control pipe at path (the pipe name "\\.\pipe\quilo-vpn-..." as localipc::Endpoint
// gives it) and proves that the running service serves it.
// localipc::ErrPeerIdentityRejected: the caller's own user cannot be told, the server's process
// cannot be told, is not the running service or not LocalSystem (the connection is closed then);
// localipc::ErrEndpointRejected: path is not this user's control pipe (nothing is opened);
// localipc::ErrTransportUnavailable: the pipe cannot be opened; the context's error when it
// ended first. While the listener's queue is full the open is retried every 10 ms.
base::Result<pipe::Connection> Dial(const base::Context& ctx, std::string_view path,
                                    const DialOptions& options = {});

}  // namespace quilo::control
