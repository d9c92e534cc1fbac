// The local pipes of the service: their names and the control pipe of one principal user (the
// frame server that serves them is in frame_server.h).
//
// A pipe name is derived from a user's SID; the control pipe's listener admits only LocalSystem
// and the principal, and every accepted client is checked against the principal before a byte is
// read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/localipc/frame_server.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

namespace quilo::localipc {

inline const base::Error ErrEndpointRejected =
    base::Error::New("desktop service endpoint rejected");
inline const base::Error ErrPeerIdentityRejected =
    base::Error::New("desktop service peer identity rejected");
inline const base::Error ErrEndpointAlreadyOwned =
    base::Error::New("desktop service endpoint already owned");
inline const base::Error ErrTransportUnavailable =
    base::Error::New("desktop service transport unavailable");

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\quilo-vpn-";
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";

// Empty when text is exactly the standard form of the SID it spells; ErrPeerIdentityRejected
// otherwise (a lower-case "s", a leading zero, surrounding spaces, anything unparsable).
base::Error canonicalSID(std::string_view text);

// The name of a user's pipe: the prefix and the lower-case hex SHA-256 of the SID text. The SID
// is not checked here; callers check it first, by the rules of their pipe.
std::string PipeName(std::string_view prefix, std::string_view sid);

// The control pipe name of the principal: PipeName with kPipePrefix. A non-empty override: ErrEndpointRejected; a non-canonical principal:
// ErrPeerIdentityRejected.
base::Result<std::string> Endpoint(std::string_view override_name, std::string_view principal);

// A listening control pipe that admits only clients whose token user is the principal.
class Listener final : public Acceptor {
 public:
  Listener() = default;

  // Waits for the next client of the principal. A client of anyone else is closed before anything
  // is read and reported as ErrPeerIdentityRejected (the caller goes on accepting); errors of the
  // underlying accept (pipe::ErrClosed after Close) come back unchanged.
  base::Result<pipe::Connection> Accept() override;
  // The pipe's name, as clients dial it.
  const std::string& Address() const { return pipe_.Name(); }
  // Removes the name and ends blocked and later Accept calls. From any thread; runs once.
  void Close() override { pipe_.Close(); }

 private:
  friend base::Result<Listener> Listen(const paths::MachinePaths&, std::string_view,
                                       std::string_view);
  pipe::Listener pipe_;
  std::string expected_;
};

// Listens on the principal's control pipe. The name must be the one Endpoint derives
// (ErrEndpointRejected); the caller must be LocalSystem (ErrPeerIdentityRejected); a pipe that
// cannot be created is ErrTransportUnavailable.
base::Result<Listener> Listen(const paths::MachinePaths& paths, std::string_view pipe_name,
                              std::string_view principal);

// Whether the token user of the current process is LocalSystem.
bool RunningAsSystem();

// The token user of the process with this id; ErrPeerIdentityRejected when there is none.
base::Result<std::string> processSID(uint32_t pid);
// The id of the client (server_side false) or the server (true) of the connection;
// ErrPeerIdentityRejected for a closed connection or an unknown id.
base::Result<uint32_t> pipePID(const pipe::Connection& connection, bool server_side);
// The token user of that process (ErrPeerIdentityRejected when it cannot be told). The other
// end's process is the one pinned at connect time, so a process that reused its id is never taken
// for it.
base::Result<std::string> pipePeer(const pipe::Connection& connection, bool server_side);

}  // namespace quilo::localipc
