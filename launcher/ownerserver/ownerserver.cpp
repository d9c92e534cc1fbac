/*
 * Lets the ordinary owner's process do work for a privileged program during an uninstall.
 * BeginOwnerBridge checks its own process and image, listens on the operation's endpoint and hands
 * over to serveOwnerBridge, which starts a Bridge with its own thread. That thread accepts until
 * one client is admitted, closes the listener, answers reopen, disconnect and erase requests in
 * turn, and raises the done event. The built-in actions check the recorded owner again before
 * acting. Ending a context closes the listener or connection through a hook, which ends a blocked
 * call.
 */
#include "launcher/ownerserver/ownerserver.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "core/desktopinstance/desktopinstance.h"
#include "core/localipc/localipc.h"
#include "core/ownerbridge/ownerbridge.h"
#include "core/update/trust.h"
#include "core/vault/vault.h"
#include "core/windowsinstall/deletion_tree.h"
#include "core/windowsinstall/gates.h"
#include "core/windowsinstall/images.h"
#include "platform/identity/identity.h"
#include "platform/identity/inspect_grant.h"
#include "platform/paths/user.h"
#include "platform/pipe/stream.h"
#include "platform/process/process.h"
#include "platform/registry/autostart.h"

namespace quilo::ownerserver {

using windowsinstall::ErrInstallationBusy;
using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;

namespace {

// The clock is borrowed, not owned: one given through the options must outlive the bridge that
// uses it.
base::Clock& clockOf(base::Clock* clock) { return clock != nullptr ? *clock : base::RealClock(); }

// A trust function in the options replaces the built-in policy. It is asked again on each call,
// and its error goes to the caller.
base::Result<update::TrustPolicy> trustOf(const Options& options) {
  return options.trust ? options.trust() : update::BuildTrust();
}

// The bridge: its listener, closed once, and the serving task, which raises done last. Going
// away ends the task (an admitted client is cut off) and waits for it.
class Bridge final : public OwnerBridge {
 public:
  // run_ is a child of the caller's context, so serving ends when the caller cancels as well as
  // when the bridge is destroyed.
  Bridge(const base::Context& ctx, pipe::Listener listener)
      : run_(base::WithCancel(ctx)), listener_(std::move(listener)) {}
  ~Bridge() override {
    // Cancel and Close must come before the join: the first cuts a connection in use, the second
    // ends a waiting Accept. Without them the join could wait for a client for ever.
    run_.cancel();
    (void)Close();
    // Not joinable when Start was never called. A thread that is still joinable when destroyed
    // would terminate the program.
    if (task_.joinable()) task_.join();
  }
  base::Error Close() override {
    // Close can come from the owner, the serving thread and the context hook, even at the same
    // time; call_once lets one of them close the listener and makes the others wait until that is
    // done.
    std::call_once(once_, [this] { listener_.Close(); });
    return {};
  }
  const base::Event& Done() const override { return done_; }

  // Call it once only, as assigning over a running thread terminates the program. The id and
  // callbacks move into the thread, so the caller's copies may go; the bridge itself is captured
  // by address and must stay where it is until the destructor has joined.
  void Start(std::string operation_id, Serving serving) {
    task_ =
        std::thread([this, op = std::move(operation_id), s = std::move(serving)] { serve(op, s); });
  }

 private:
  void serve(const std::string& op, const Serving& serving);
  std::optional<winidentity::IdentityRef> admitOne(pipe::Connection& conn,
                                                   const std::string& handshake,
                                                   const Serving& serving);
  void act(pipe::Connection& conn, const std::string& op, const Serving& serving);

  base::WithCancelResult run_;
  pipe::Listener listener_;
  std::once_flag once_;
  base::Event done_;
  std::thread task_;
};

// One accepted connection within its own kExchangeLimit: the handshake byte for byte, the
// client's identity, the echo. The identity of an admitted client, or none (the connection is
// closed then, and nothing was written to it before the checks passed).
std::optional<winidentity::IdentityRef> Bridge::admitOne(pipe::Connection& conn,
                                                         const std::string& handshake,
                                                         const Serving& serving) {
  // Derived from run_.ctx, so this exchange ends at its own limit or with the bridge, whichever
  // comes first. A silent client thus holds up the next one for no longer than the limit.
  auto [ctx, cancel] =
      base::WithTimeout(run_.ctx, clockOf(serving.clock), ownerbridge::kExchangeLimit);
  // Reads and writes on the stream can block; closing the connection from the hook is what ends
  // them when the context does.
  base::AfterHook cut = base::AfterFunc(ctx, [&conn] { conn.Close(); });
  pipe::ConnectionStream stream(conn);
  std::optional<winidentity::IdentityRef> admitted;
  base::Result<std::string> frame = ownerbridge::ReadMessage(stream);
  // The identity is looked at only after the whole frame matched, so a client with another
  // operation's handshake gets no further.
  if (frame && *frame == handshake) {
    base::Result<winidentity::IdentityRef> client = serving.admit(ctx, conn);
    // WriteMessage returns an error, so the negation means that the echo was written.
    if (client && !ownerbridge::WriteMessage(stream, handshake)) {
      admitted = std::move(*client);
    } else if (client) {
      (*client)->Close();
    }
  }
  // The hook uses conn by reference, so it must be stopped, or have finished, before conn is
  // judged or handed on.
  cut.StopAndWait();
  // The limit may have cut the connection after the echo was written.
  if (admitted && ctx.Done()) {
    (*admitted)->Close();
    admitted.reset();
  }
  // Comes after the hook is stopped and the context checked: cancelling earlier could close an
  // admitted connection, and would make the check above turn every client away.
  cancel();
  if (!admitted) conn.Close();
  return admitted;
}

// The actions with the admitted client, one at a time, until it closes, an action fails, a
// request matches none, a write fails or the bridge's context ends.
void Bridge::act(pipe::Connection& conn, const std::string& op, const Serving& serving) {
  // Waiting for a request has no limit of its own; only the end of the bridge's context cuts an
  // idle client off.
  base::AfterHook cut = base::AfterFunc(run_.ctx, [&conn] { conn.Close(); });
  pipe::ConnectionStream stream(conn);
  const ownerbridge::Action kinds[] = {
      ownerbridge::Action::kReopen, ownerbridge::Action::kDisconnect, ownerbridge::Action::kErase};
  while (true) {
    base::Result<std::string> frame = ownerbridge::ReadMessage(stream);
    if (!frame) break;
    std::optional<ownerbridge::Action> asked;
    for (ownerbridge::Action a : kinds) {
      // The expected request is built for this operation and compared as a whole, so a request
      // that carries another operation's id matches none of the three.
      base::Result<std::string> request = ownerbridge::ActionRequest(op, a);
      if (request && *request == *frame) {
        asked = a;
        break;
      }
    }
    if (!asked) break;
    const ActionFunc& run = *asked == ownerbridge::Action::kReopen ? serving.actions.reopen
                            : *asked == ownerbridge::Action::kDisconnect
                                ? serving.actions.disconnect
                                : serving.actions.erase;
    // Each action gets a fresh limit, so time spent on an earlier action or between requests does
    // not count against it.
    auto [ctx, cancel] =
        base::WithTimeout(run_.ctx, clockOf(serving.clock), ownerbridge::kExchangeLimit);
    // An action may be unset, since serveOwnerBridge insists only on admit. Such a request fails
    // like a failing action.
    const base::Error err = run ? run(ctx) : ErrInstallationLayout;
    cancel();
    // No error text is sent: the client sees a closed connection in place of the acknowledgement.
    if (err) break;
    base::Result<std::string> ack = ownerbridge::Acknowledgement(op, *asked);
    if (!ack || ownerbridge::WriteMessage(stream, *ack)) break;
  }
  // The hook refers to the caller's connection and must be finished before serve closes and
  // destroys it.
  cut.StopAndWait();
}

void Bridge::serve(const std::string& op, const Serving& serving) {
  // Accept does not watch the context. Closing the listener from here is what makes it fail and
  // lets the loop below end.
  base::AfterHook close_on_end = base::AfterFunc(run_.ctx, [this] { (void)Close(); });
  // Read without a check because serveOwnerBridge has already refused ids for which no handshake
  // can be made.
  const std::string handshake = *ownerbridge::Handshake(op);
  std::optional<winidentity::IdentityRef> client;
  std::optional<pipe::Connection> conn;
  // A refused client does not end the bridge; the next one is accepted until one passes or the
  // listener is closed.
  while (!client) {
    base::Result<pipe::Connection> next = listener_.Accept();
    if (!next) break;
    // Kept outside the loop because act needs the admitted connection afterwards. A refused one,
    // already closed by admitOne, is replaced here.
    conn.emplace(std::move(*next));
    client = admitOne(*conn, handshake, serving);
  }
  if (client) {
    // One client only: nobody else is accepted from here on.
    (void)Close();
    act(*conn, op, serving);
    conn->Close();
    (*client)->Close();
  }
  // The hook holds this, so it must be over before done is raised.
  close_on_end.StopAndWait();
  (void)Close();
  // Whoever waits for this finds the listener closed and the client's connection and identity
  // released.
  done_.Set();
}

// The process as the owner rule judges a bridge's server: alive, not privileged, not LocalSystem,
// in a session other than 0, a valid owner SID.
base::Result<winidentity::IdentityRef> acceptableOwner(uint32_t pid) {
  // A pid of 0 stands for the calling process.
  base::Result<winidentity::IdentityRef> self =
      winidentity::Open(pid != 0 ? pid : process::CurrentPid());
  if (!self) return self;
  winidentity::Identity& s = **self;
  if (!s.Alive() || s.Privileged() || s.system || s.session_id == 0 ||
      !winidentity::ValidOwnerSID(s.sid)) {
    // Only an accepted identity is returned open, and then the caller has to close it.
    s.Close();
    return base::Fail(ErrInstallationLayout);
  }
  return self;
}

// This user's data where the options name none: the roaming and local folders from the passwd
// entry, the user's hive and the credential vault.
base::Result<UserData> userDataOf(const Options& options) {
  // A function in the options replaces all four values together, not single ones.
  if (options.user_data) return options.user_data();
  base::Result<std::string> roaming = paths::UserConfigFolder();
  if (!roaming) return base::Fail(roaming.error());
  base::Result<std::string> local = paths::UserDataFolder();
  if (!local) return base::Fail(local.error());
  // The hive and the vault are reached only when their functions are called, so an erase refused
  // at the tree checks touches neither.
  return UserData{
      .roaming = *roaming,
      .local = *local,
      .hive = [] { return registry::Hive::User(identity::RealUid()); },
      .delete_credentials =
          [](const base::Context& ctx) {
            return vault::Vault::New(std::string(vault::kTarget))->Delete(ctx);
          },
  };
}

// The pending journal is this operation's uninstall, ready, for this owner.
bool uninstallReady(const windowsinstall::Layout& layout, std::string_view operation_id,
                    std::string_view owner_sid) {
  base::Result<windowsinstall::Journal> j = windowsinstall::ReadJournal(layout);
  // An unreadable journal counts as not ready. All four fields must agree, so a journal of another
  // operation, kind, phase or owner does not permit an erase.
  return j && j->operation_id == operation_id &&
         j->kind == windowsinstall::JournalKind::kUninstall &&
         j->phase == windowsinstall::JournalPhase::kUninstallReady &&
         j->target_owner_sid == owner_sid;
}

base::Error removeTree(const std::string& root) {
  std::error_code ec;
  // The error_code form reports instead of throwing. A tree that is not there is no error, and a
  // symbolic link is removed without following it. After a failure part of the tree may already be
  // gone.
  std::filesystem::remove_all(root, ec);
  return ec ? base::OsErr("remove", root, ec.value()) : base::Error();
}

// The bridge's real admission (identifyClient, then the operation's authentic maintenance
// program) and its actions, each one the options do not replace.
Serving bridgeServing(std::string_view operation_id, const windowsinstall::Layout& layout,
                      const Options& options, const update::TrustPolicy& trust) {
  // The callbacks run later on the bridge's thread, so they capture the layout, policy and options
  // by value. The id is copied into a string first, because the view may not outlive this call.
  Serving serving;
  serving.clock = options.clock;
  const std::string op(operation_id);
  serving.admit = [paths = options.paths, op, layout, policy = trust](
                      const base::Context& c,
                      const pipe::Connection& conn) -> base::Result<winidentity::IdentityRef> {
    base::Result<winidentity::IdentityRef> client = identifyClient(paths, conn);
    if (!client) return client;
    // A privileged client is not enough: its image must also pass as the maintenance program of
    // this very operation. On failure the identity opened above is closed before the error goes
    // back.
    if (base::Error err = ownerbridge::BridgeImage(
            c, (*client)->image_path, windowsinstall::kMaintenanceImage, op, layout, policy)) {
      (*client)->Close();
      return base::Fail(err);
    }
    return client;
  };
  serving.actions = options.actions;
  // Each action is filled in on its own, so options may replace one and keep the built-in others.
  if (!serving.actions.reopen) {
    serving.actions.reopen = [layout, options](const base::Context& c) {
      return launchCurrentLauncher(c, layout, options);
    };
  }
  if (!serving.actions.disconnect) {
    serving.actions.disconnect = [layout, options](const base::Context& c) {
      return disconnectForUninstall(c, layout, options);
    };
  }
  if (!serving.actions.erase) {
    serving.actions.erase = [op, layout, options](const base::Context& c) {
      return eraseOrdinaryUserData(c, op, layout, options);
    };
  }
  return serving;
}

}  // namespace

base::Error WaitOwnerBridge(const base::Context& ctx, const OwnerBridge* bridge) {
  // Waiting does not close the bridge; that stays with the caller, also when the context ends
  // first.
  if (bridge == nullptr) return ErrInstallationLayout;
  return bridge->Done().Wait(ctx);
}

base::Result<winidentity::IdentityRef> identifyClient(const paths::MachinePaths& paths,
                                                      const pipe::Connection& connection) {
  const process::Process& peer = connection.PeerProcess();
  const uint32_t pid = connection.ClientPid();
  // The process behind the connection and the pid it reports must be the same one, or the token
  // read below could belong to somebody else.
  if (!peer.valid() || pid == 0 || peer.Pid() != pid) return base::Fail(ErrInstallationLayout);
  base::Result<identity::Token> token = identity::Token::OfProcess(peer);
  if (!token) return base::Fail(ErrInstallationLayout);
  base::Result<identity::TokenInfo> info = token->Query();
  // Either LocalSystem, or elevated with the administrators group enabled. One of those last two
  // alone is refused.
  if (!info || !(info->system || (info->elevated && info->admin_enabled))) {
    return base::Fail(ErrInstallationLayout);
  }
  // An unprivileged server cannot read a root process's image; the client's grant names it.
  base::Result<std::string> image = identity::GrantedImagePath(paths, peer, identity::RealUid());
  if (!image) return base::Fail(ErrInstallationLayout);
  // peer belongs to the connection, so the identity gets a process object of its own that it can
  // keep.
  base::Result<process::Process> pinned = peer.Retain();
  if (!pinned) return base::Fail(ErrInstallationLayout);
  auto client = std::make_shared<winidentity::Identity>(
      pid, info->session_id, info->user_sid, *image, info->elevated && info->admin_enabled,
      info->system, std::move(*pinned), std::move(*token));
  // Asked last, after token and image were read, so a client that has ended in the meantime is
  // refused.
  if (!client->Alive() || !client->Privileged()) {
    client->Close();
    return base::Fail(ErrInstallationLayout);
  }
  return base::Result<winidentity::IdentityRef>(std::move(client));
}

base::Result<std::unique_ptr<OwnerBridge>> serveOwnerBridge(const base::Context& ctx,
                                                            std::string_view operation_id,
                                                            pipe::Listener listener,
                                                            Serving serving) {
  // Both are needed later without a check: serve reads the handshake directly and admitOne calls
  // admit. The listener was handed over to this function, so it is closed on refusal.
  if (!ownerbridge::Handshake(operation_id) || !serving.admit) {
    listener.Close();
    return base::Fail(ErrInstallationLayout);
  }
  auto bridge = std::make_unique<Bridge>(ctx, std::move(listener));
  bridge->Start(std::string(operation_id), std::move(serving));
  return base::Result<std::unique_ptr<OwnerBridge>>(std::move(bridge));
}

base::Result<std::unique_ptr<OwnerBridge>> BeginOwnerBridge(const base::Context& ctx,
                                                            std::string_view operation_id,
                                                            const windowsinstall::Layout& layout,
                                                            const Options& options) {
  // All checks of layout, process, policy and image come before the listener, so a refused start
  // leaves no endpoint behind.
  if (base::Error err = layout.Validate()) return base::Fail(err);
  base::Result<winidentity::IdentityRef> self = acceptableOwner(0);
  if (!self) return base::Fail(self.error());
  // Copied out because the identity is closed right after; the SID goes into the endpoint's access
  // rule and the image path into the check below.
  const std::string sid = (*self)->sid;
  const std::string image = (*self)->image_path;
  (*self)->Close();
  base::Result<update::TrustPolicy> policy = trustOf(options);
  if (!policy) return base::Fail(policy.error());
  // The server's own image is checked as the launcher here, whereas a client's is checked as the
  // maintenance program.
  if (base::Error err = ownerbridge::BridgeImage(ctx, image, windowsinstall::kLauncherImage,
                                                 operation_id, layout, *policy)) {
    return base::Fail(err);
  }
  base::Result<std::string> name = ownerbridge::OwnerEndpoint(operation_id);
  if (!name) return base::Fail(name.error());
  base::Result<pipe::Listener> listener =
      pipe::Listener::Listen(options.paths, *name,
                             {.sddl = ownerbridge::ServerSddl(sid),
                              .buffer_size = ownerbridge::kBufferSize,
                              .user = identity::EffectiveUid(),
                              .fresh_name = true});
  if (!listener) return base::Fail(listener.error());

  return serveOwnerBridge(ctx, operation_id, std::move(*listener),
                          bridgeServing(operation_id, layout, options, *policy));
}

base::Result<windowsinstall::Installation> actualOrdinaryOwner(const windowsinstall::Layout& layout,
                                                               uint32_t pid) {
  base::Result<windowsinstall::Installation> record = windowsinstall::ReadInstallation(layout);
  if (!record) return record;
  base::Result<winidentity::IdentityRef> self =
      winidentity::Open(pid != 0 ? pid : process::CurrentPid());
  if (!self) return base::Fail(self.error());
  // Worked out into a bool first, so that the identity is closed on both paths. The caller must be
  // unprivileged, have the recorded owner's SID and be in a session other than 0.
  const bool refused =
      (*self)->Privileged() || (*self)->sid != record->owner_sid || (*self)->session_id == 0;
  (*self)->Close();
  if (refused) return base::Fail(ErrInstallationLayout);
  return record;
}

base::Error launchCurrentLauncher(const base::Context& ctx, const windowsinstall::Layout& layout,
                                  const Options& options) {
  base::Result<windowsinstall::Installation> record = actualOrdinaryOwner(layout, options.pid);
  if (!record) return record.error();
  base::Result<update::TrustPolicy> policy = trustOf(options);
  if (!policy) return policy.error();
  const std::string launcher = base::JoinPath(layout.root, windowsinstall::kLauncherImage);
  // The opened descriptor is what gets run below, not the path again, so the file that was
  // authenticated is the file that starts even if the path is replaced in between.
  base::Result<base::UniqueFd> fd = windowsinstall::OpenAuthenticatedImage(
      launcher, windowsinstall::kLauncherImage, "", layout, *policy);
  if (!fd) return fd.error();
  process::SpawnOptions spawn;
  // Just the program name and no option, which the launcher reads as a plain launch.
  spawn.args = {launcher};
  spawn.working_dir = layout.root;
  return process::RunToExit(ctx, fd->get(), spawn);
}

// A failed phase counts as settled too, as no tunnel work goes on in it. Failed cleanup does not,
// even when the phase is idle.
bool settled(const control::Snapshot& state) {
  return !state.busy && !state.cleanup_failed &&
         (state.phase == autoconnect::Phase::kIdle || state.phase == autoconnect::Phase::kFailed);
}

base::Error disconnectOwnedTunnel(const base::Context& ctx, std::string_view path,
                                  const ControlCall& call, base::Clock& clock) {
  const control::Request snapshot{.version = 1, .command = control::Command::kSnapshot};
  base::Result<control::Response> reply = call(ctx, path, snapshot);
  // A tunnel whose state cannot be read is not taken for a stopped one, so the disconnect fails
  // here.
  if (!reply || reply->code != control::Code::kOK) return ErrInstallationRecoveryRequired;
  // Already at rest: no stop is sent.
  if (settled(reply->state)) return {};
  // The stop carries the epoch and generation of the snapshot just read, which ties it to the
  // state that was judged.
  const control::Request stop{.version = 1,
                              .command = control::Command::kStop,
                              .epoch = reply->state.epoch,
                              .generation = reply->state.generation};
  reply = call(ctx, path, stop);
  // An unanswered or refused stop is reported as busy, unlike a failed snapshot, which asks for
  // recovery.
  if (!reply || reply->code != control::Code::kOK) return ErrInstallationBusy;
  // The answer to the stop is judged first, so a tunnel at rest by then costs no wait. If it is
  // still busy and the next snapshot is idle, the whole disconnect takes three calls and one
  // sleep. A state that never settles is polled until the context ends.
  while (!settled(reply->state)) {
    if (base::Error err = clock.Sleep(ctx, kSettlePoll)) return err;
    reply = call(ctx, path, snapshot);
    if (!reply || reply->code != control::Code::kOK) return ErrInstallationRecoveryRequired;
  }
  return {};
}

base::Error disconnectAndRetireUI(
    const base::Context& ctx, std::string_view path, const ControlCall& call,
    const std::function<base::Error()>& signal_exit,
    const std::function<base::Error(const base::Context&)>& wait_retired, base::Clock& clock) {
  // The order matters: the UI is told to exit only once the tunnel has settled, so a failed
  // disconnect leaves it running. The wait comes last because it needs the exit signal to have
  // been sent.
  if (base::Error err = disconnectOwnedTunnel(ctx, path, call, clock)) return err;
  if (base::Error err = signal_exit()) return err;
  return wait_retired(ctx);
}

base::Error disconnectForUninstall(const base::Context& ctx, const windowsinstall::Layout& layout,
                                   const Options& options) {
  base::Result<windowsinstall::Installation> record = actualOrdinaryOwner(layout, options.pid);
  if (!record) return record.error();
  // The endpoint is derived from the recorded owner's SID, which the check above has found equal
  // to this process's own.
  base::Result<std::string> path = localipc::Endpoint("", record->owner_sid);
  if (!path) return path.error();
  base::Clock& clock = clockOf(options.clock);
  const ControlCall call = [dial = options.control](const base::Context& c, std::string_view p,
                                                    const control::Request& r) {
    return control::Call(c, p, r, dial);
  };
  // The lambdas may capture locals by reference because they are called before this function
  // returns.
  return disconnectAndRetireUI(
      ctx, *path, call,
      [&] { return desktopinstance::SignalExit(options.paths, record->owner_sid); },
      [&](const base::Context& c) { return windowsinstall::WaitUIRetired(c, layout, clock); },
      clock);
}

base::Error validateOrdinaryTree(std::string_view root) {
  return windowsinstall::ValidateDeletionTree(root);
}

base::Error removeOrdinaryAutostart(const registry::Hive& hive,
                                    const windowsinstall::Layout& layout) {
  // The value must be the launcher's path in double quotes and nothing more; an entry with added
  // arguments or another path is not ours and stays.
  const std::string ours =
      "\"" + base::JoinPath(layout.root, windowsinstall::kLauncherImage) + "\"";
  auto isOurs = [&](const std::optional<registry::Value>& v) {
    return v && v->type == registry::Type::kString && v->text == ours;
  };
  base::Result<registry::Value> current = hive.Get(registry::kRunKey, kAutostartValue);
  // No entry at all is success, so the removal can be repeated. Other read errors are passed on.
  if (!current)
    return base::Is(current.error(), registry::ErrNotFound) ? base::Error() : current.error();
  if (!isOurs(*current)) return {};
  // Decided again under the hive's lock: a value changed meanwhile is kept as it now is.
  base::Error err = hive.Change(
      registry::kRunKey, kAutostartValue,
      [&](const std::optional<registry::Value>& v) -> base::Result<std::optional<registry::Value>> {
        // An empty optional deletes the value; returning v keeps it as it was found.
        if (isOurs(v)) return std::optional<registry::Value>();
        return v;
      });
  // The entry may have vanished since the first look, which is the wanted end state.
  return base::Is(err, registry::ErrNotFound) ? base::Error() : err;
}

base::Error eraseOrdinaryUserData(const base::Context& ctx, std::string_view operation_id,
                                  const windowsinstall::Layout& layout, const Options& options) {
  base::Result<windowsinstall::Installation> record = actualOrdinaryOwner(layout, options.pid);
  if (!record) return record.error();
  // The owner alone is not enough: user data goes only while this operation's own uninstall stands
  // ready in the journal.
  if (!uninstallReady(layout, operation_id, record->owner_sid)) {
    return ErrInstallationRecoveryRequired;
  }
  base::Result<UserData> data = userDataOf(options);
  if (!data) return data.error();
  const std::string trees[] = {base::JoinPath(data->roaming, windowsinstall::kProductFolder),
                               base::JoinPath(data->local, windowsinstall::kProductFolder)};
  // Both trees are checked before the first deletion, so a bad local tree also keeps the roaming
  // one, the autostart entry and the credentials.
  for (const std::string& tree : trees) {
    if (base::Error err = validateOrdinaryTree(tree)) return err;
  }
  base::Result<registry::Hive> hive = data->hive();
  if (!hive) return hive.error();
  // From here on things are removed for good, and the first failure stops the rest: if the
  // credentials cannot be deleted, the autostart entry is gone but both trees remain.
  if (base::Error err = removeOrdinaryAutostart(*hive, layout)) return err;
  if (base::Error err = data->delete_credentials(ctx)) return err;
  for (const std::string& tree : trees) {
    if (base::Error err = removeTree(tree)) return err;
  }
  return {};
}

}  // namespace quilo::ownerserver
