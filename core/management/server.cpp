/*
 * Serves management requests on a named pipe that belongs to one owner SID. ServeReady opens the
 * pipe, reports the outcome through the ready queue and hands the listener to a frame server, then
 * blocks until that server is done. For a new connection the callback captures the peer's
 * identity, and the resulting session decodes requests, authorizes owner commands and passes them
 * to the handler. The owner text and the handler are shared by reference between sessions, so both
 * must outlive the frame server.
 */
#include "core/management/server.h"

#include <memory>
#include <utility>

#include "core/localipc/frame_server.h"
#include "core/localipc/localipc.h"
#include "platform/identity/identity.h"
#include "platform/identity/sid.h"

namespace quilo::management {

namespace {

base::Result<pipe::Listener> listen(const paths::MachinePaths& paths, std::string_view owner) {
  // Endpoint also validates the owner, which has to happen before that text is joined into the
  // security descriptor below.
  base::Result<std::string> name = Endpoint(owner);
  if (!name) return base::Fail(name.error());
  base::Result<identity::Token> self = identity::Token::OfCurrentProcess();
  if (!self) return base::Fail(self.error());
  base::Result<identity::TokenInfo> info = self->Query();
  if (!info) return base::Fail(info.error());
  // A process that does not run as the system account stops here, before a pipe is created.
  if (!info->system) return base::Fail(ErrIdentity);
  pipe::ListenOptions options;
  // The access list is protected from inherited entries. The system account gets full access;
  // administrators and the owner share a narrower mask.
  options.sddl = "D:P(A;;GA;;;SY)(A;;0x0012019b;;;BA)(A;;0x0012019b;;;" + std::string(owner) + ")";
  return pipe::Listener::Listen(paths, *name, options);
}

// The exchanges of one connection, with the peer captured when its first request arrived. Owner
// commands are authorized here; the privileged ones are the handler's to verify.
class PeerSession final : public localipc::Session {
 public:
  // The session takes over the peer and closes it in its destructor, but merely borrows the owner
  // and the handler.
  PeerSession(Peer peer, std::string_view owner, const Handler& handler)
      : peer_(std::move(peer)), owner_(owner), handler_(handler) {}
  ~PeerSession() override { peer_.Close(); }
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  base::Result<std::string> Answer(std::string& payload) override {
    base::Result<Request> req = DecodeRequest(payload);
    if (!req) return base::Fail(req.error());
    if (ownerCommand(req->command)) {
      // An owner command that fails authorization returns here, so the handler never sees it.
      if (base::Error err = Authorize(peer_, owner_, {}, *req)) return base::Fail(err);
    }
    // A reply over the frame cap is not sent: the frame server closes the connection.
    return EncodeResponse(handler_(peer_, *req));
  }

 private:
  Peer peer_;
  std::string_view owner_;
  const Handler& handler_;
};

}  // namespace

base::Result<std::string> Endpoint(std::string_view owner_sid) {
  if (!winidentity::ValidOwnerSID(owner_sid) || !identity::IsCanonicalSid(owner_sid)) {
    return base::Fail(ErrIdentity);
  }
  return localipc::PipeName(kPipePrefix, owner_sid);
}

base::Result<Peer> CapturePeer(const pipe::Connection& connection) {
  if (!connection.valid()) return base::Fail(ErrIdentity);
  const uint32_t pid = connection.ClientPid();
  // The pid reported for the client must be nonzero and agree with the process the connection is
  // pinned to.
  if (pid == 0 || connection.PeerProcess().Pid() != pid) {
    return base::Fail(base::Wrap(ErrIdentity, "%w: pipe_identification"));
  }
  // The token of the very process the connection is pinned to stands for the client's
  // impersonation token.
  base::Result<identity::Token> token = identity::Token::OfProcess(connection.PeerProcess());
  if (!token) return base::Fail(base::Wrap(ErrIdentity, "%w: pipe_token_query"));
  base::Result<winidentity::IdentityRef> id = winidentity::Open(pid);
  // When opening by pid alone fails, a second attempt also supplies the token taken from the
  // pinned process.
  if (!id) id = winidentity::OpenWithPeerToken(pid, *token);
  if (!id) return base::Fail(ErrIdentity);
  // The identity was opened by pid, so it is compared with the pinned process's token before it
  // becomes a Peer. On a mismatch it is closed here, as no Peer will own it.
  if (!(*id)->MatchesToken(*token)) {
    (*id)->Close();
    return base::Fail(ErrIdentity);
  }
  return Peer(*id);
}

base::Error ServeReady(const base::Context& ctx, std::string_view owner_sid, const Handler& handler,
                       base::Queue<base::Error>* ready, const ServeOptions& options) {
  base::Result<pipe::Listener> listener = listen(options.paths, owner_sid);
  // The queue gets one value, an empty error once the pipe is listening, so a waiting caller
  // learns of success and failure alike.
  if (ready) (void)ready->Push(listener ? base::Error{} : listener.error());
  if (!listener) return listener.error();

  // Sessions keep a view of this string. It is declared before the frame server and therefore
  // destroyed after it.
  const std::string owner(owner_sid);
  base::Result<std::unique_ptr<localipc::FrameServer>> frames = localipc::FrameServer::Start(
      std::make_unique<localipc::PipeAcceptor>(std::move(*listener)),
      [&owner, &handler](
          const pipe::Connection& conn) -> base::Result<std::unique_ptr<localipc::Session>> {
        base::Result<Peer> peer = CapturePeer(conn);
        if (!peer) return base::Fail(peer.error());
        return std::make_unique<PeerSession>(std::move(*peer), owner, handler);
      },
      {.frame_cap = kMaxFrame,
       .exchange_deadline = options.exchange_deadline,
       .several_exchanges = true});
  if (!frames) return frames.error();
  localipc::FrameServer& server = **frames;
  // Cancelling the context interrupts the server, which ends the wait below.
  base::AfterHook interrupter = base::AfterFunc(ctx, [&server] { server.Interrupt(); });
  (void)server.Done().Wait(base::Context::Background());
  // The hook holds a reference to the server, so it must have finished or been stopped before this
  // function returns and destroys it.
  interrupter.StopAndWait();
  return server.AcceptError();
}

}  // namespace quilo::management
