/*
 * Serves management requests on a named pipe that belongs to one owner SID. ServeReady opens the
 * pipe, reports the outcome and hands each accepted connection to a task. The task reads a frame,
 * identifies the client process once, then answers requests until one step fails. Refusals and
 * errors close the connection without an error reply. Ending the context closes the listener and
 * shuts down the connections.
 */
#include "core/desktop/management/server.h"

#include "base/crypto.h"
#include "base/task_group.h"
#include "platform/identity/identity.h"
#include "platform/identity/sid.h"

namespace quilo::management {

namespace {

pipe::Deadline after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

base::Result<pipe::Listener> listen(const paths::MachinePaths& paths, std::string_view owner) {
  base::Result<std::string> name = Endpoint(owner);
  if (!name) return base::Fail(name.error());
  base::Result<identity::Token> self = identity::Token::OfCurrentProcess();
  if (!self) return base::Fail(self.error());
  base::Result<identity::TokenInfo> info = self->Query();
  if (!info) return base::Fail(info.error());
  // Only a process running as the system account may own the pipe.
  if (!info->system) return base::Fail(ErrIdentity);
  pipe::ListenOptions options;
  // The owner text is pasted into the descriptor, so Endpoint must have checked it as a canonical
  // SID first. SYSTEM gets full access, administrators and the owner a narrower mask.
  options.sddl = "D:P(A;;GA;;;SY)(A;;0x0012019b;;;BA)(A;;0x0012019b;;;" + std::string(owner) + ")";
  return pipe::Listener::Listen(paths, *name, options);
}

void serveConnection(const base::Context& ctx, pipe::Connection& conn, std::string_view owner,
                     const Handler& handler, std::chrono::milliseconds deadline) {
  // Unblocks a pending read or write when the context ends.
  base::AfterHook closer = base::AfterFunc(ctx, [&conn] { conn.Shutdown(); });
  ConnectionStream stream(conn);
  conn.SetDeadline(after(deadline));
  base::Result<std::string> payload = ReadFrame(stream);
  base::Result<Peer> peer =
      payload ? CapturePeer(conn) : base::Result<Peer>(base::Fail(ErrRequest));
  while (payload && peer) {
    // Renewed per request, so one period covers the handler, the reply and the wait for the next
    // frame.
    conn.SetDeadline(after(deadline));
    base::Result<Request> req = DecodeRequest(*payload);
    if (!req) break;
    if (ownerCommand(req->Command) && Authorize(*peer, owner, {}, *req)) break;
    base::Result<std::string> reply = json::Encode(handler(*peer, *req));
    if (!reply || reply->size() > kMaxFrame) break;
    if (WriteFrame(stream, *reply)) break;
    payload = ReadFrame(stream);
  }
  if (peer) peer->Close();
  // The hook refers to conn, so it must be finished before conn is closed and released.
  closer.StopAndWait();
  conn.Close();
}

}  // namespace

// Hashing gives a name of fixed length, and requiring the canonical form gives each SID a single
// name.
base::Result<std::string> Endpoint(std::string_view owner_sid) {
  if (!winidentity::ValidOwnerSID(owner_sid) || !identity::IsCanonicalSid(owner_sid)) {
    return base::Fail(ErrIdentity);
  }
  return std::string(kPipePrefix) + base::Sha256Hex(owner_sid);
}

base::Result<Peer> CapturePeer(const pipe::Connection& connection) {
  if (!connection.valid()) return base::Fail(ErrIdentity);
  // The pipe's client id and the pinned process must agree, otherwise the token read below could
  // belong to another process.
  const uint32_t pid = connection.ClientPid();
  if (pid == 0 || connection.PeerProcess().Pid() != pid) {
    return base::Fail(base::Wrap(ErrIdentity, "%w: pipe_identification"));
  }
  // The token of the very process the connection is pinned to stands for the client's
  // impersonation token.
  base::Result<identity::Token> token = identity::Token::OfProcess(connection.PeerProcess());
  if (!token) return base::Fail(base::Wrap(ErrIdentity, "%w: pipe_token_query"));
  base::Result<winidentity::IdentityRef> id = winidentity::Open(pid);
  if (!id) id = winidentity::OpenWithPeerToken(pid, *token);
  if (!id) return base::Fail(ErrIdentity);
  // Ties the opened identity to that token; on a mismatch the reference is closed here because no
  // Peer takes it over.
  if (!(*id)->MatchesToken(*token)) {
    (*id)->Close();
    return base::Fail(ErrIdentity);
  }
  return Peer(*id);
}

base::Error ServeReady(const base::Context& ctx, std::string_view owner_sid, const Handler& handler,
                       base::Queue<base::Error>* ready, const ServeOptions& options) {
  base::Result<pipe::Listener> listener = listen(options.paths, owner_sid);
  // Pushed once, before the first Accept, so a waiting starter learns of success or failure either
  // way.
  if (ready) (void)ready->Push(listener ? base::Error{} : listener.error());
  if (!listener) return listener.error();
  base::AfterHook closer = base::AfterFunc(ctx, [&] { listener->Close(); });

  // Used as a counter: a push that fails means the limit is reached, and the accept loop never
  // waits for a free slot.
  base::Queue<int> slots(kMaxConnections);
  base::TaskGroup tasks;
  const std::string owner(owner_sid);
  base::Error result;
  while (true) {
    base::Result<pipe::Connection> conn = listener->Accept();
    if (!conn) {
      // A failed Accept after the context ended is the normal stop and returns no error.
      if (!ctx.Done()) result = conn.error();
      break;
    }
    if (slots.Push(1)) {
      conn->Close();  // eight connections are being served
      continue;
    }
    auto shared = std::make_shared<pipe::Connection>(std::move(*conn));
    if (!tasks.Go([&, shared] {
          serveConnection(ctx, *shared, owner, handler, options.exchange_deadline);
          slots.TryPop();
        })) {
      // The task never ran, so its slot and connection are given back here.
      shared->Close();
      slots.TryPop();
    }
  }
  // The tasks hold references to locals such as owner and slots, so they must all end before this
  // function returns.
  tasks.Close();
  (void)tasks.Wait();
  closer.StopAndWait();
  listener->Close();
  return result;
}

}  // namespace quilo::management
