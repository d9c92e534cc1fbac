// The management pipe client: used by every program but the service to reach the owner's
// management pipe. It opens the pipe only when the process serving it is the running service,
// sends one request at a time, and accepts only a reply that passes the strict decoder. The
// reply's code is the caller's to interpret.
//
//   auto client = management::Dial(ctx, owner_sid);
//   auto reply = client->Call(ctx, request);   // a CallFailure on transport or decoding faults
//   client->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/management/call_failure.h"
#include "core/management/protocol.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

namespace quilo::management {

inline constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(5);
inline constexpr std::string_view kServiceName = "QuiloVPN";

struct DialOptions {
  // Where the machine's pipes and its service manager are (a sandbox or test passes its own).
  paths::MachinePaths paths = paths::MachinePaths::Default();
  // The process id of the running service; empty: ask the service manager (scmPID).
  std::function<base::Result<uint32_t>(const base::Context&)> service_pid;
  // The limit of one call (tests shorten it).
  std::chrono::milliseconds call_limit = kCallLimit;
};

class Client {
 public:
  Client(pipe::Connection connection, std::chrono::milliseconds call_limit)
      : conn_(std::make_unique<pipe::Connection>(std::move(connection))),
        call_limit_(call_limit),
        mu_(std::make_unique<std::mutex>()) {}

  // One exchange, at most the call limit long (less when ctx ends sooner). Errors that come
  // before anything is sent (the request breaks the protocol: ErrRequest) are returned as they
  // are; a failed write, read or reply is a CallFailure over ErrUnavailable or ErrRequest. The
  // connection may be closed afterwards: the caller closes the Client and dials again.
  base::Result<Response> Call(const base::Context& ctx, const Request& request);

  // Closes the connection.
  base::Error Close();

 private:
  std::unique_ptr<pipe::Connection> conn_;
  std::chrono::milliseconds call_limit_;
  std::unique_ptr<std::mutex> mu_;  // one exchange at a time
};

// Opens the owner's management pipe when its server is the running service. ErrIdentity for a
// SID that is no owner SID, a server that is not the service or a service not running;
// ErrUnavailable when the pipe cannot be opened; the context's error when it ended first.
base::Result<Client> Dial(const base::Context& ctx, std::string_view owner_sid,
                          const DialOptions& options = {});

// The process id of the running service, from the service manager serving run_folder.
// ErrIdentity when it is not running or cannot be asked.
base::Result<uint32_t> scmPID(const base::Context& ctx, std::string_view run_folder);

// The failure of a write or read of a call (step: CallFault::kWrite or CallFault::kRead).
base::Error transportFailure(const base::Context& ctx,
                             std::chrono::steady_clock::time_point call_deadline, CallFault step);

}  // namespace quilo::management
