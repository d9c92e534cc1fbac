/*
 * Decides whether one request may go ahead for the peer that sent it. Two switches sort a command
 * as the owner's, privileged or neither, and Authorize chooses its checks by that answer once it
 * knows the peer has an identity and is still running. An empty error means allowed.
 */
#include "core/management/authorize.h"

#include "base/ids.h"

namespace quilo::management {

bool ownerCommand(Command c) {
  switch (c) {
    case Command::kCheck:
    case Command::kStatus:
    case Command::kReleaseUI:
    case Command::kRegisterUI:
    case Command::kInstallVerifiedRelease:
      return true;
    case Command::kUnknown:
    case Command::kRecover:
    case Command::kBeginMaintenance:
    case Command::kFinishMaintenance:
      return false;
  }
  // Reached only by a value that is none of the enumerators; false keeps it out of the set.
  return false;
}

bool privilegedCommand(Command c) {
  switch (c) {
    case Command::kRecover:
    case Command::kBeginMaintenance:
    case Command::kFinishMaintenance:
      return true;
    case Command::kUnknown:
    case Command::kCheck:
    case Command::kStatus:
    case Command::kReleaseUI:
    case Command::kRegisterUI:
    case Command::kInstallVerifiedRelease:
      return false;
  }
  return false;
}

base::Error Authorize(const Peer& peer, std::string_view owner_sid, const Verifier& verifier,
                      const Request& request) {
  if (!peer.has_identity() || !peer.Alive()) return ErrIdentity;
  if (ownerCommand(request.command)) {
    if (peer.SID() != owner_sid) return ErrIdentity;
    if ((request.command == Command::kRegisterUI || request.command == Command::kReleaseUI) &&
        peer.Privileged()) {
      return ErrIdentity;
    }
    return {};
  }
  // An empty verifier refuses. The verifier runs last, and its own error is replaced by
  // ErrIdentity.
  if (privilegedCommand(request.command) && peer.Privileged() && verifier &&
      base::IsFileSafeId(request.operation_id) && !verifier(peer, request)) {
    return {};
  }
  return ErrIdentity;
}

}  // namespace quilo::management
