/*
 * Reaches the owner's launcher over its pipe and keeps the proven connection in a State that
 * copies of the receipt share. ReceiveOwnerReceipt runs the chain: OwnerFolderUser picks the
 * folder, dialOwnerEndpoint connects, ServerIdentity and newOwnerReceipt judge the process, then
 * come the image check, the inspection grant and the handshake. Later actions check the
 * installation record first, take the State's mutex and go through requestOwnerAction. SID() takes
 * that same mutex, so it has to be called before the lock is held. Once closed, a receipt never
 * opens again.
 */
#include "maintenance/ownerclient/ownerclient.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "platform/identity/identity.h"
#include "platform/pipe/stream.h"
#include "platform/process/process.h"

namespace quilo::ownerclient {

using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;

// Shared by the copies of a receipt, so closing one copy closes them all.
struct OwnerReceipt::State {
  // Over every field below and over every exchange on the connection.
  std::mutex mu;
  winidentity::IdentityRef identity;
  pipe::Connection connection;
  // The server process as the connection pinned it, for waiting on its end.
  process::Process server;
  // Filled in only after the launcher's image has passed; a receipt that fails earlier is closed
  // with the default grant.
  identity::InspectGrant grant;
  bool closed = false;
  std::string operation;
  Options options;
};

namespace {

base::Clock& ClockOf(const Options& options) {
  return options.clock != nullptr ? *options.clock : base::RealClock();
}

// Evaluated anew at each call, so Relaunch asks for the policy again instead of reusing the one
// from the handshake.
base::Result<update::TrustPolicy> TrustOf(const Options& options) {
  return options.trust ? options.trust() : update::BuildTrust();
}

// For one exchange: a deadline on the connection, and the connection closed at once when the
// context ends first. The deadline is cleared and the watch stopped when the exchange is over.
class ExchangeGuard {
 public:
  ExchangeGuard(const base::Context& ctx, pipe::Connection& conn) : conn_(conn) {
    conn_.SetDeadline(std::chrono::steady_clock::now() + ownerbridge::kExchangeLimit);
    pipe::Connection* c = &conn_;
    // The callback holds a plain pointer to the connection, so the guard must end before the
    // connection is moved or destroyed.
    watch_ = base::AfterFunc(ctx, [c] { c->Close(); });
  }
  ~ExchangeGuard() {
    // Waiting comes first: once it returns, no callback can still be closing the connection while
    // the deadline is cleared or after the guard is gone.
    watch_.StopAndWait();
    conn_.SetDeadline(std::nullopt);
  }
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;

 private:
  pipe::Connection& conn_;
  base::AfterHook watch_;
};

// Writes payload and reads one frame that must be expected byte for byte.
bool Exchange(pipe::Connection& conn, std::string_view payload, std::string_view expected) {
  pipe::ConnectionStream stream(conn);
  // WriteMessage returns an error that tests true on failure. A failed write, a failed read and a
  // wrong reply all become false, and the caller chooses the error to report.
  if (ownerbridge::WriteMessage(stream, payload)) return false;
  base::Result<std::string> reply = ownerbridge::ReadMessage(stream);
  return reply && *reply == expected;
}

// The owner's uid from the installation record; none for a machine without one (a first
// installation, which looks in every user's folder).
base::Result<std::optional<uint32_t>> OwnerFolderUser(const windowsinstall::Layout& layout) {
  base::Result<windowsinstall::Installation> inst = windowsinstall::ReadInstallation(layout);
  if (!inst) {
    // Only a missing record counts as a first installation. A record that exists but cannot be
    // read is an error, so it never widens the search to every user's folder.
    if (base::IsNotExist(inst.error())) return std::optional<uint32_t>();
    return base::Fail(ErrInstallationLayout);
  }
  base::Result<uint32_t> uid = identity::UidForSid(inst->owner_sid);
  if (!uid) return base::Fail(ErrInstallationLayout);
  return std::optional<uint32_t>(*uid);
}

// The identity of the connection's server: opened by its id, which names that very process as
// long as the process the connection pinned is still alive.
base::Result<winidentity::IdentityRef> ServerIdentity(pipe::Connection& conn) {
  const uint32_t pid = conn.ServerPid();
  base::Result<winidentity::IdentityRef> ident = winidentity::Open(pid);
  if (!ident) return base::Fail(ErrInstallationLayout);
  const process::Process& peer = conn.PeerProcess();
  // This check must follow Open. A process id cannot be reused while its process lives, so a
  // pinned process still alive now proves that the identity just opened is its own; checked before
  // Open, the process could end in between and another take its id.
  if (!peer.valid() || peer.Pid() != pid || !peer.Alive()) {
    (*ident)->Close();
    return base::Fail(ErrInstallationLayout);
  }
  return ident;
}

// The checks of a live receipt before an exchange, under its lock.
bool ReadyForExchange(const OwnerReceipt::State& s) {
  // Callers look at SID() before they take the lock, and another thread may close the receipt in
  // between, so closed is tested again here.
  return !s.closed && s.connection.valid() && base::IsFileSafeId(s.operation);
}

}  // namespace

base::Result<pipe::Connection> dialOwnerEndpoint(const base::Context& ctx,
                                                 std::string_view pipe_name,
                                                 std::optional<uint32_t> owner_uid,
                                                 const Options& options) {
  base::Clock& clock = ClockOf(options);
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, clock, ownerbridge::kDialLimit);
  // Cancels the timeout on every way out of the loop, including an early return.
  struct CancelAtEnd {
    base::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel};
  while (true) {
    if (dial_ctx.Done()) return base::Fail(dial_ctx.Err());
    // Starts from the caller's value in each round, so without a given owner the folders are
    // searched afresh and a user found earlier is not kept.
    std::optional<uint32_t> uid = owner_uid;
    if (!uid) {
      base::Result<std::vector<uint32_t>> users = pipe::UsersServing(options.paths, pipe_name);
      if (!users) return base::Fail(users.error());
      // Two users serving one operation's bridge: neither can be told to be the owner.
      if (users->size() > 1) return base::Fail(ErrInstallationLayout);
      // With no user serving yet, uid stays empty, the dial is skipped and the loop sleeps before
      // it looks again.
      if (users->size() == 1) uid = users->front();
    }
    if (uid) {
      base::Result<pipe::Connection> conn =
          pipe::DialUser(dial_ctx, options.paths, *uid, pipe_name);
      if (conn) return conn;
      // Tested before the dial's own error, so that running out of time is reported as the
      // context's error whatever the dial returned.
      if (dial_ctx.Done()) return base::Fail(dial_ctx.Err());
      // Only a pipe that is not there yet is worth another round; any other failure goes to the
      // caller at once.
      if (!base::Is(conn.error(), pipe::ErrNotFound)) return conn;
    }
    if (base::Error err = clock.Sleep(dial_ctx, ownerbridge::kDialRetry)) return base::Fail(err);
  }
}

bool acceptableOwnerServer(const ServerFacts& f) {
  return f.alive && !f.privileged && !f.system && f.session_id != 0 &&
         winidentity::ValidOwnerSID(f.sid) && f.sid == f.folder_sid;
}

base::Result<OwnerReceipt> newOwnerReceipt(winidentity::IdentityRef ident,
                                           pipe::Connection connection) {
  // Both arguments were taken over by value, so each refusal has to close them here. ident may be
  // null on the first use.
  auto refuse = [&] {
    if (ident) ident->Close();
    connection.Close();
    return base::Fail(ErrInstallationLayout);
  };
  if (!ident || !connection.valid()) return refuse();
  base::Result<std::string> folder_sid = identity::SidForUid(connection.Peer().uid);
  // A failed SID lookup is passed on as an empty folder_sid, which leaves that case to
  // acceptableOwnerServer too.
  ServerFacts facts{.alive = ident->Alive(),
                    .privileged = ident->Privileged(),
                    .system = ident->system,
                    .session_id = ident->session_id,
                    .sid = ident->sid,
                    .folder_sid = folder_sid ? *folder_sid : ""};
  if (!acceptableOwnerServer(facts)) return refuse();
  // The receipt keeps its own hold on the process, because CloseAndJoin waits for its end after
  // the connection has been closed.
  base::Result<process::Process> server = connection.PeerProcess().Retain();
  if (!server) return refuse();
  OwnerReceipt receipt;
  receipt.state_ = std::make_shared<OwnerReceipt::State>();
  receipt.state_->identity = std::move(ident);
  receipt.state_->connection = std::move(connection);
  receipt.state_->server = std::move(*server);
  return receipt;
}

base::Result<OwnerReceipt> ReceiveOwnerReceipt(const base::Context& ctx,
                                               std::string_view operation_id,
                                               const windowsinstall::Layout& layout,
                                               const Options& options) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  base::Result<std::string> name = ownerbridge::OwnerEndpoint(operation_id);
  if (!name) return base::Fail(name.error());
  base::Result<std::optional<uint32_t>> owner_uid = OwnerFolderUser(layout);
  if (!owner_uid) return base::Fail(owner_uid.error());
  base::Result<pipe::Connection> conn = dialOwnerEndpoint(ctx, *name, *owner_uid, options);
  if (!conn) {
    // A folder or server that is not the owner's own is a failed identity, like the checks below.
    if (base::Is(conn.error(), pipe::ErrWrongServer) ||
        base::Is(conn.error(), pipe::ErrUnsafeFolder)) {
      return base::Fail(ErrInstallationLayout);
    }
    return base::Fail(conn.error());
  }
  base::Result<winidentity::IdentityRef> ident = ServerIdentity(*conn);
  if (!ident) {
    conn->Close();
    return base::Fail(ident.error());
  }
  base::Result<OwnerReceipt> receipt = newOwnerReceipt(std::move(*ident), std::move(*conn));
  if (!receipt) return receipt;
  // The lock is not needed yet: no other thread can have this receipt before it is returned.
  OwnerReceipt::State& s = *receipt->state_;
  s.operation = std::string(operation_id);
  s.options = options;
  // Close takes s.mu, so this helper may be used only until the lock is taken below; after that it
  // would deadlock.
  auto fail = [&](base::Error err) {
    (void)receipt->Close();
    return base::Fail(err);
  };

  // The server must be the authentic launcher before anything is sent to it.
  base::Result<update::TrustPolicy> policy = TrustOf(options);
  if (!policy) return fail(policy.error());
  if (base::Error err =
          ownerbridge::BridgeImage(ctx, s.identity->image_path, windowsinstall::kLauncherImage,
                                   operation_id, layout, *policy)) {
    return fail(err);
  }
  base::Result<identity::InspectGrant> grant =
      AllowOwnerInspectCurrentProcess(options.paths, s.identity->sid);
  if (!grant) return fail(grant.error());
  base::Result<std::string> handshake = ownerbridge::Handshake(operation_id);
  if (!handshake) return fail(handshake.error());

  // Declared after receipt and so released before it, which keeps the mutex from being destroyed
  // while locked when a failure drops the last reference.
  std::lock_guard lock(s.mu);
  s.grant = std::move(*grant);
  bool echoed = false;
  {
    // The inner block ends the guard, and with it the watch and the deadline, before the result is
    // acted on.
    ExchangeGuard guard(ctx, s.connection);
    echoed = Exchange(s.connection, *handshake, *handshake);
  }
  if (!echoed) {
    // The same steps as CloseLocked, done by hand because the lock is already held.
    s.closed = true;
    s.connection.Close();
    s.identity->Close();
    (void)s.grant.Revoke();
    return base::Fail(ErrInstallationLayout);
  }
  return receipt;
}

// Takes no lock itself: a caller with a receipt holds its mutex throughout, so that two exchanges
// cannot mix their messages on one connection.
base::Error requestOwnerAction(const base::Context& ctx, pipe::Connection& connection,
                               std::string_view operation_id, ownerbridge::Action action) {
  if (!base::IsFileSafeId(operation_id)) return ErrInstallationLayout;
  base::Result<std::string> request = ownerbridge::ActionRequest(operation_id, action);
  base::Result<std::string> ack = ownerbridge::Acknowledgement(operation_id, action);
  // Both texts are built before anything is sent, so a failure here leaves the launcher untouched.
  if (!request || !ack) return ErrInstallationLayout;
  ExchangeGuard guard(ctx, connection);
  // A failure does not tell whether the action ran: the request may have arrived and only the
  // acknowledgement been lost.
  return Exchange(connection, *request, *ack) ? base::Error() : ErrInstallationRecoveryRequired;
}

base::Result<identity::InspectGrant> AllowOwnerInspectCurrentProcess(
    const paths::MachinePaths& paths, std::string_view owner_sid) {
  if (!winidentity::ValidOwnerSID(owner_sid)) return base::Fail(winidentity::ErrWindowsIdentity);
  base::Result<uint32_t> uid = identity::UidForSid(owner_sid);
  if (!uid) return base::Fail(winidentity::ErrWindowsIdentity);
  base::Result<winidentity::IdentityRef> self = winidentity::Open(process::CurrentPid());
  if (!self) return base::Fail(self.error());
  // Read before Close and kept in a local, so the identity is released on both outcomes.
  const bool privileged = (*self)->Privileged();
  (*self)->Close();
  if (!privileged) return base::Fail(winidentity::ErrWindowsIdentity);
  return identity::GrantInspection(paths, *uid);
}

std::string OwnerReceipt::SID() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  // A launcher that has ended empties the SID even though the receipt is still open, so two calls
  // in a row can differ.
  if (state_->closed || !state_->identity || !state_->identity->Alive()) return "";
  return state_->identity->sid;
}

bool OwnerReceipt::ServesOperation(std::string_view operation_id) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->closed && state_->operation == operation_id;
}

base::Error OwnerReceipt::ownerAction(const base::Context& ctx, ownerbridge::Action action,
                                      const windowsinstall::Layout& layout) const {
  base::Result<windowsinstall::Installation> inst = windowsinstall::ReadInstallation(layout);
  const std::string sid = SID();
  // A non-empty SID also proves that state_ is set, which the lock on the next line relies on.
  if (!inst || sid.empty() || sid != inst->owner_sid) return ErrInstallationLayout;
  std::lock_guard lock(state_->mu);
  if (!ReadyForExchange(*state_)) return ErrInstallationLayout;
  return requestOwnerAction(ctx, state_->connection, state_->operation, action);
}

base::Error OwnerReceipt::Relaunch(const base::Context& ctx,
                                   const windowsinstall::Layout& layout) const {
  if (base::Error err = ctx.Err()) return err;
  const std::string sid = SID();
  // The empty test comes first because it also covers a missing state_. CloseLocked closes the
  // identity but does not reset the pointer.
  if (sid.empty() || !sessionActive(state_->identity->session_id)) return ErrInstallationLayout;
  base::Result<windowsinstall::Installation> inst = windowsinstall::ReadInstallation(layout);
  if (!inst || inst->owner_sid != sid) return ErrInstallationLayout;
  // options is written before the receipt is handed out and not changed afterwards, so it is read
  // without the lock.
  base::Result<update::TrustPolicy> policy = TrustOf(state_->options);
  if (!policy) return policy.error();
  // The release and the launcher image are checked before the lock is taken, so a Close from
  // another thread need not wait for them.
  base::Result<update::StagedRelease> active =
      windowsinstall::LoadRecordedRelease(ctx, inst->active_release_id, layout, *policy);
  if (!active) return active.error();
  if (base::Error err = windowsinstall::AuthenticateImage(
          base::JoinPath(layout.root, windowsinstall::kLauncherImage),
          windowsinstall::kLauncherImage, "", layout, *policy)) {
    return err;
  }
  std::lock_guard lock(state_->mu);
  if (!ReadyForExchange(*state_)) return ErrInstallationLayout;
  return requestOwnerAction(ctx, state_->connection, state_->operation,
                            ownerbridge::Action::kReopen);
}

namespace {

// Closes what the receipt holds, under its lock; the first time only.
base::Error CloseLocked(OwnerReceipt::State& s) {
  if (s.closed) return {};
  // Set before the closing steps, so the receipt counts as closed even when Revoke returns an
  // error; later calls then succeed without revoking again.
  s.closed = true;
  s.connection.Close();
  if (s.identity) s.identity->Close();
  return s.grant.Revoke();
}

}  // namespace

base::Error OwnerReceipt::Close() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return CloseLocked(*state_);
}

base::Error OwnerReceipt::CloseAndJoin(const base::Context& ctx) const {
  if (!state_) return {};
  process::Process server;
  {
    std::lock_guard lock(state_->mu);
    // A second caller returns here at once, even while the first is still waiting for the
    // launcher.
    if (state_->closed) return {};
    // Moved out so that the wait below runs without the lock and other methods are not held up by
    // it.
    server = std::move(state_->server);
    // A failed revocation is returned without waiting for the launcher.
    if (base::Error err = CloseLocked(*state_)) return err;
  }
  // The launcher in bridge mode ends once its client has gone.
  base::Result<int> ended = server.Wait(ctx);
  // Only the end of the process matters; its exit code is dropped.
  if (!ended) return ended.error();
  return {};
}

bool sessionActive(uint32_t session_id) {
  if (session_id == 0) return false;
  base::Result<process::Process> leader = process::Process::Open(session_id);
  if (!leader) return false;
  base::Result<uint32_t> session = leader->SessionId();
  // Guards against a reused id: for session 4120, if process 4120 now belongs to session 3900, the
  // ids differ and the session is not active.
  return session && *session == session_id && leader->Alive();
}

}  // namespace quilo::ownerclient
