// The service's management pipe server: the pipe of the one owner user, the identity of the
// process at the other end, at most eight connections at once, and the exchanges of one
// connection (each within 10 s, one request and one reply at a time). The pipe is served by a
// localipc::FrameServer, so every command runs on a handler task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "core/management/authorize.h"
#include "core/management/protocol.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

namespace quilo::management {

inline constexpr std::chrono::milliseconds kExchangeDeadline = std::chrono::seconds(10);
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\quilo-management-";

// Gives each command its meaning; always returns a complete response.
using Handler = std::function<Response(const Peer&, const Request&)>;

// The pipe name of the owner; ErrIdentity for a SID that is not an owner SID in standard form.
base::Result<std::string> Endpoint(std::string_view owner_sid);

// The identity of the process at the other end of a connection, checked against the process
// the connection is pinned to. ErrIdentity (wrapped with the step) on any failure.
base::Result<Peer> CapturePeer(const pipe::Connection& connection);

struct ServeOptions {
  paths::MachinePaths paths = paths::MachinePaths::Default();
  std::chrono::milliseconds exchange_deadline = kExchangeDeadline;
};

// Serves the owner's management pipe until ctx ends (then success: the listener closes and the
// connections still open are broken off). The listen result goes to ready first, when given; a
// pipe that cannot be listened on (the caller is not LocalSystem: ErrIdentity) comes back as the
// error, as does a listener that fails while serving. Faulty requests, failed owner checks and
// timeouts close the connection without a reply; a ninth connection is closed at once.
base::Error ServeReady(const base::Context& ctx, std::string_view owner_sid, const Handler& handler,
                       base::Queue<base::Error>* ready, const ServeOptions& options = {});

}  // namespace quilo::management
