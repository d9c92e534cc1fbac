// The service host: what runs inside the service between start and stop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/desktop/service/server.h"
#include "core/desktop/servicehost/handler.h"

namespace quilo::servicehost {

// The host refuses to start as an installed release: the release checks, the update
// coordinator and the management pipe that such a start needs are not part of this build.
inline const base::Error ErrInstalledStartUnavailable =
    base::Error::New("installed service start is not available in this build");

struct HostOptions {
  service::ServerOptions server;
};

// Starts the host for the principal. A development build run outside an installation (channel
// "development", revision "unpackaged") serves only the unrestricted control pipe.
base::Result<std::unique_ptr<ManagedService>> StartManagedWindows(std::string_view principal,
                                                                  const HostOptions& options);

// The running program's own path.
base::Result<std::string> ExecutablePath();

}  // namespace quilo::servicehost
