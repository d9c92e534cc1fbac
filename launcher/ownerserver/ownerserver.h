// The launcher's end of the owner bridge: for one operation, the owner's own unprivileged
// launcher listens on the operation's bridge pipe (core/ownerbridge) in the owner's pipe folder,
// admits exactly one client (the privileged, authentic maintenance program of that operation)
// and then performs, on request and one at a time, the three actions only the owner's session
// can: start the launcher again ("reopen"), stop the owner's tunnel and close the owner's app
// ("disconnect"), and erase the owner's per-user data during an uninstall ("erase").
//
//   auto bridge = ownerserver::BeginOwnerBridge(ctx, operation_id, layout);
//   if (!bridge) return 1;
//   base::Error err = ownerserver::WaitOwnerBridge(ctx, bridge->get());
//   (*bridge)->Close();
//
// A client that fails the handshake or the identity checks is dropped without a byte and the
// bridge keeps listening. A failed action is never reported in words: the connection is closed
// instead of an answer, and the bridge is done. Every exchange is bounded by
// ownerbridge::kExchangeLimit on the bridge's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "core/control/control.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "core/winidentity/winidentity.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"

namespace quilo::ownerserver {

// How often a stopping tunnel is asked again whether it has settled.
inline constexpr std::chrono::milliseconds kSettlePoll{100};
// The Run value that starts the launcher at sign-in, under registry::kRunKey.
inline constexpr std::string_view kAutostartValue = "Quilo VPN";

// One action of the bridge, run under the action's own context.
using ActionFunc = std::function<base::Error(const base::Context& ctx)>;
struct Actions {
  ActionFunc reopen;      // "reopen": launchCurrentLauncher
  ActionFunc disconnect;  // "disconnect": disconnectForUninstall
  ActionFunc erase;       // "erase": eraseOrdinaryUserData for the bridge's operation
};

// Where the owner's per-user data lies and how its credential record goes.
struct UserData {
  std::string roaming;  // the roaming application-data folder (paths::UserConfigFolder)
  std::string local;    // the local application-data folder (paths::UserDataFolder)
  // The user's hive, whose Run key holds the autostart value.
  std::function<base::Result<registry::Hive>()> hive;
  // Deletes the credential record (vault::kTarget) through the credential vault.
  std::function<base::Error(const base::Context& ctx)> delete_credentials;
};

// What a bridge runs against. Unset members take their production form.
struct Options {
  // The machine folders: pipe folders, inspection grants, the app's exit event.
  paths::MachinePaths paths = paths::MachinePaths::Default();
  // Times the exchange limits and the settle poll; base::RealClock() when null.
  base::Clock* clock = nullptr;
  // The update trust policy for the image checks; update::BuildTrust() when unset.
  std::function<base::Result<update::TrustPolicy>()> trust;
  // The control client's dial (the owner's tunnel).
  control::DialOptions control;
  // The process judged as the owner; 0: this one.
  uint32_t pid = 0;
  // The owner's data; the folders and hive of this process's user and its vault when unset.
  std::function<base::Result<UserData>()> user_data;
  // Actions that replace the real ones (a member left empty keeps the real one).
  Actions actions;
};

// An open bridge: listening until a client is admitted, then serving it, then done. Destroying
// it ends the serving task (an admitted client is cut off) and waits for it.
class OwnerBridge {
 public:
  virtual ~OwnerBridge() = default;
  // Closes the listener the first time (a bridge that is serving finishes its client); always
  // succeeds. Safe from any thread.
  virtual base::Error Close() = 0;
  // Raised once the serving task has ended.
  virtual const base::Event& Done() const = 0;
};

// Opens the bridge of operation_id and starts its serving task: the layout's Validate error; this
// process must be an acceptable owner (alive, not privileged, not LocalSystem, in a session other
// than 0, a valid owner SID) and its own image the authentic "Quilo.exe" of the operation's stage
// or the active release (ownerbridge::BridgeImage), "installation_layout" or the check's error
// otherwise; the pipe (ownerbridge::OwnerEndpoint, ServerSddl, kBufferSize) is made in this
// user's pipe folder only while its name is free: any entry of that name, a stale socket
// included, is pipe::ErrNameInUse and is left alone.
base::Result<std::unique_ptr<OwnerBridge>> BeginOwnerBridge(const base::Context& ctx,
                                                            std::string_view operation_id,
                                                            const windowsinstall::Layout& layout,
                                                            const Options& options = {});

// Waits until the bridge is done (success) or ctx ends (its error); "installation_layout" for no
// bridge.
base::Error WaitOwnerBridge(const base::Context& ctx, const OwnerBridge* bridge);

// ---- The pieces behind the bridge ---------------------------------------------------------

// Whether an accepted client may be admitted: its process, pinned by the connection, is alive and
// privileged, and its image path comes from its inspection grant to this process's real user
// (identity::GrantedImagePath: root's own record for that very process by id and start time).
// The identity is held by the caller until the bridge ends; "installation_layout" otherwise.
base::Result<winidentity::IdentityRef> identifyClient(const paths::MachinePaths& paths,
                                                      const pipe::Connection& connection);

// How a serving task judges a client and acts. BeginOwnerBridge fills in the real ones.
struct Serving {
  // After a correct handshake: the client's identity (held while it is served), or any error to
  // drop it.
  std::function<base::Result<winidentity::IdentityRef>(const base::Context& ctx,
                                                       const pipe::Connection& connection)>
      admit;
  Actions actions;
  base::Clock* clock = nullptr;
};
// Starts the serving task of an operation on a listener already made: serial admission, then the
// action loop with the one admitted client. The listener is closed when ctx ends, when Close is
// called before a client was admitted, and when the task ends. "installation_layout" for an
// invalid operation id or a serving without admit.
base::Result<std::unique_ptr<OwnerBridge>> serveOwnerBridge(const base::Context& ctx,
                                                            std::string_view operation_id,
                                                            pipe::Listener listener,
                                                            Serving serving);

// The owner's installation record for the process pid (0: this one): the record must read (its
// error), the identity open (its error), the process not privileged, of the record's owner and
// in a session other than 0 ("installation_layout" otherwise).
base::Result<windowsinstall::Installation> actualOrdinaryOwner(const windowsinstall::Layout& layout,
                                                               uint32_t pid = 0);

// "reopen": the owner's launcher at <Root>/Quilo.exe, authenticated as "Quilo.exe" of the active
// release, run without arguments in <Root> from the descriptor checked, and waited for; killed
// when ctx ends (the context's error then). Its failure to start as it is; a non-zero exit is a
// process::ExitError.
base::Error launchCurrentLauncher(const base::Context& ctx, const windowsinstall::Layout& layout,
                                  const Options& options = {});

// A tunnel state that needs no "stop": not busy, no failed cleanup, phase "idle" or "failed".
bool settled(const control::Snapshot& state);
// The control client's call (control::Call).
using ControlCall = std::function<base::Result<control::Response>(
    const base::Context& ctx, std::string_view path, const control::Request& request)>;
// Stops the owner's tunnel: "snapshot"; a settled state is done; else "stop" with its epoch and
// generation, then "snapshot" every kSettlePoll on clock until the state settles. A failed
// "snapshot" is "installation_recovery_required", a failed "stop" "installation_busy"; the
// context's error when it ends first.
base::Error disconnectOwnedTunnel(const base::Context& ctx, std::string_view path,
                                  const ControlCall& call, base::Clock& clock = base::RealClock());
// disconnectOwnedTunnel, then signal_exit (the app's exit event), then wait_retired (the UI gate
// free); the first error.
base::Error disconnectAndRetireUI(
    const base::Context& ctx, std::string_view path, const ControlCall& call,
    const std::function<base::Error()>& signal_exit,
    const std::function<base::Error(const base::Context&)>& wait_retired,
    base::Clock& clock = base::RealClock());
// "disconnect": actualOrdinaryOwner, the owner's control pipe, then disconnectAndRetireUI with
// control::Call, desktopinstance::SignalExit and windowsinstall::WaitUIRetired.
base::Error disconnectForUninstall(const base::Context& ctx, const windowsinstall::Layout& layout,
                                   const Options& options = {});

// "erase": only for the pending journal of this operation, kind "uninstall", phase
// "uninstall_ready" and this owner ("installation_recovery_required" otherwise, nothing touched):
// both "Quilo VPN" trees (roaming first) must pass validateOrdinaryTree, then the autostart value
// goes (removeOrdinaryAutostart), then the credential record, then both trees; the first error,
// with the later steps left undone.
base::Error eraseOrdinaryUserData(const base::Context& ctx, std::string_view operation_id,
                                  const windowsinstall::Layout& layout,
                                  const Options& options = {});

// Whether root may be erased without touching anything outside it (the deletion-tree rule: no
// link or irregular entry anywhere; a missing root, or an entry that vanishes during the walk,
// passes). "installation_layout" otherwise.
base::Error validateOrdinaryTree(std::string_view root);

// Deletes the Run value kAutostartValue of hive (and with it its autostart entry) only when it is
// exactly the quoted "<Root>/Quilo.exe"; any other value, a missing value or a missing Run key is
// left alone with success. The registry's other errors as they are.
base::Error removeOrdinaryAutostart(const registry::Hive& hive,
                                    const windowsinstall::Layout& layout);

}  // namespace quilo::ownerserver
