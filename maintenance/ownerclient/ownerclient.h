// The maintenance program's end of the owner bridge: finding and proving the owner's launcher,
// the handshake, the action exchanges, and waiting for the launcher to end.
//
// The maintenance program runs elevated, perhaps as another administrator, yet some of its work
// belongs in the owner's session (reopening the app after an update, closing it before an
// uninstall, erasing the owner's data). The owner's unprivileged launcher serves the operation's
// bridge pipe in the owner's pipe folder; ReceiveOwnerReceipt dials it, proves the server (alive,
// unprivileged, in a session, of the folder's user, the authentic launcher) before a byte is sent,
// lets the owner identify this process, and exchanges the handshake. The receipt it returns is the
// proven owner: its SID names a first installation's owner, and its actions run over its
// connection. Failures before and during the handshake are "installation_layout" (or the image
// check's own error); failures of an action exchange are "installation_recovery_required".
//
//   auto owner = ownerclient::ReceiveOwnerReceipt(ctx, operation_id, layout, {});
//   if (!owner) return rejection(32);
//   ... owner->SID() ...
//   owner->ownerAction(ctx, ownerbridge::Action::kDisconnect, layout);
//   owner->CloseAndJoin(ctx);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/ownerbridge/ownerbridge.h"
#include "core/update/trust.h"
#include "core/windowsinstall/deletion_tree.h"
#include "core/windowsinstall/layout.h"
#include "core/winidentity/winidentity.h"
#include "platform/identity/inspect_grant.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

namespace quilo::ownerclient {

// Where the client looks and what it trusts. Unset members take their production form.
struct Options {
  // The machine folders: the pipe folders and the inspection grants live below run.
  paths::MachinePaths paths = paths::MachinePaths::Default();
  // Times the wait for the pipe to appear; base::RealClock() when null.
  base::Clock* clock = nullptr;
  // The update trust policy for the image checks; update::BuildTrust() when unset.
  std::function<base::Result<update::TrustPolicy>()> trust;
};

class OwnerReceipt;

// Dials the bridge pipe pipe_name in the pipe folder of owner_uid or, without one (a first
// installation, which has no owner yet), in whichever user's folder serves it: exactly one folder
// may, two or more are ErrInstallationLayout. Waits up to ownerbridge::kDialLimit (and no longer
// than ctx) for the pipe to appear, looking every ownerbridge::kDialRetry on options.clock; the
// context's error when it ends first (base::ErrDeadlineExceeded at the limit). Any other outcome
// of pipe::DialUser (ErrUnsafeFolder, ErrWrongServer, an OsError) is returned as it is.
base::Result<pipe::Connection> dialOwnerEndpoint(const base::Context& ctx,
                                                 std::string_view pipe_name,
                                                 std::optional<uint32_t> owner_uid,
                                                 const Options& options);

// Opens the bridge for operation_id and proves its server: the layout must validate (its error);
// the pipe is looked for in the folder of the installation's owner when the installation record
// reads, in every user's folder when there is none (another read error: ErrInstallationLayout);
// the server must pass newOwnerReceipt and BridgeImage as "Quilo.exe" (its error); the owner is
// then granted the view of this process (AllowOwnerInspectCurrentProcess, its error), the
// handshake written and its echo compared byte for byte, within ownerbridge::kExchangeLimit
// (ErrInstallationLayout). Everything opened is closed on every failure, and when ctx ends during
// the exchange.
base::Result<OwnerReceipt> ReceiveOwnerReceipt(const base::Context& ctx,
                                               std::string_view operation_id,
                                               const windowsinstall::Layout& layout,
                                               const Options& options);

// Who the server at the other end of a bridge is, as newOwnerReceipt judges it.
struct ServerFacts {
  bool alive = false;
  bool privileged = false;  // LocalSystem or an elevated administrator
  bool system = false;
  uint32_t session_id = 0;
  std::string sid;         // the token user
  std::string folder_sid;  // the user whose pipe folder the server listens in
};
// Whether a server may act as the owner: alive, not privileged, not LocalSystem, in a session
// other than 0, a valid owner SID (winidentity::ValidOwnerSID) and the folder's user.
bool acceptableOwnerServer(const ServerFacts& facts);

// A receipt over a proven connection: the identity (of the connection's server, held) must be
// acceptable (acceptableOwnerServer with the connection's folder user); ErrInstallationLayout
// otherwise, the identity and the connection closed. The receipt owns both from here on.
base::Result<OwnerReceipt> newOwnerReceipt(winidentity::IdentityRef identity,
                                           pipe::Connection connection);

// One action exchange: operation_id must be valid (ErrInstallationLayout); the request is written
// and the reply must be the action's acknowledgement byte for byte, within
// ownerbridge::kExchangeLimit; a write or read failure, an end of the stream (the server closes
// without answering when the action failed) or any other reply is
// ErrInstallationRecoveryRequired. When ctx ends meanwhile the connection is closed.
base::Error requestOwnerAction(const base::Context& ctx, pipe::Connection& connection,
                               std::string_view operation_id, ownerbridge::Action action);

// Lets the owner's launcher identify this process: the owner SID must be a valid owner SID of
// this machine and this process privileged (winidentity::ErrWindowsIdentity otherwise); then the
// inspection grant for the owner's user (identity::GrantInspection, its error), held until the
// grant is revoked or dropped.
base::Result<identity::InspectGrant> AllowOwnerInspectCurrentProcess(
    const paths::MachinePaths& paths, std::string_view owner_sid);

// The proven owner process at the other end of a bridge. Copies refer to the same receipt; a
// default-constructed one is no receipt (SID empty, CloseAndJoin succeeds). Every method is safe
// from any thread; an exchange holds the receipt's lock until its reply has been read, so Close
// waits for it.
class OwnerReceipt {
 public:
  OwnerReceipt() = default;

  bool valid() const { return state_ != nullptr; }
  // The owner's SID while the receipt is open and the owner's process alive; "" otherwise.
  std::string SID() const;
  // The receipt is open and was received for operation_id.
  bool ServesOperation(std::string_view operation_id) const;
  // Sends action and waits for its acknowledgement: the installation record must read and name
  // SID() as its owner, the receipt be open with a valid operation (ErrInstallationLayout
  // otherwise); then requestOwnerAction's outcome.
  base::Error ownerAction(const base::Context& ctx, ownerbridge::Action action,
                          const windowsinstall::Layout& layout) const;
  // Asks the owner to reopen the app after a committed update: ctx not ended (its error); SID()
  // non-empty, the owner's session active and the record's owner SID() (ErrInstallationLayout,
  // nothing sent); the root launcher authentic as "Quilo.exe" of the active release (its error);
  // then the "reopen" exchange.
  base::Error Relaunch(const base::Context& ctx, const windowsinstall::Layout& layout) const;
  // Closes the connection, the identity and the inspection grant, the first time only (later
  // calls succeed). Ends the server's exchange loop, and with it the launcher in bridge mode.
  base::Error Close() const;
  // Close, then waits until the owner's launcher process has ended: success then, or ctx's error
  // when it ends first. A missing or already closed receipt succeeds at once.
  base::Error CloseAndJoin(const base::Context& ctx) const;

  struct State;

 private:
  friend base::Result<OwnerReceipt> newOwnerReceipt(winidentity::IdentityRef, pipe::Connection);
  friend base::Result<OwnerReceipt> ReceiveOwnerReceipt(const base::Context&, std::string_view,
                                                        const windowsinstall::Layout&,
                                                        const Options&);
  std::shared_ptr<State> state_;
};

// Whether the session is active: session 0 never is; otherwise while its leader (the process
// whose id is the session id) lives and still leads it.
bool sessionActive(uint32_t session_id);

// The deletion-tree rule (core/windowsinstall/deletion_tree.h), which the owner's launcher
// shares.
using windowsinstall::ValidateDeletionTree;

}  // namespace quilo::ownerclient
