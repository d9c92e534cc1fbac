/*
 * Derives a pipe name from a user's SID, listens under that name and decides for each accepted
 * client whether it is the principal. Listen recomputes the name through Endpoint and stores the
 * principal in the Listener; Accept compares that stored SID with what pipePeer reports. pipePeer
 * takes an id from pipePID and ends in UserOf, either with the pinned peer or, through processSID,
 * with a process opened by id. Failures to identify a process all become ErrPeerIdentityRejected,
 * so callers cannot tell the causes apart.
 */
#include "core/localipc/localipc.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/identity/identity.h"
#include "platform/identity/sid.h"

namespace quilo::localipc {

bool RunningAsSystem() {
  auto token = identity::Token::OfCurrentProcess();
  if (!token) return false;
  auto info = token->Query();
  return info && info->user_sid == kLocalSystemSID;
}

namespace {

// The token user of a pinned process: its real uid as the kernel shows it now.
base::Result<std::string> UserOf(const process::Process& p) {
  if (!p.valid() || !p.Alive()) return base::Fail(ErrPeerIdentityRejected);
  auto creds = p.ReadIds();
  if (!creds) return base::Fail(ErrPeerIdentityRejected);
  // The real uid decides, not the effective one: a client with real uid 4343 and effective uid 0
  // counts as 4343.
  auto sid = identity::SidForUid(creds->real_uid);
  if (!sid) return base::Fail(ErrPeerIdentityRejected);
  return *sid;
}

}  // namespace

base::Error canonicalSID(std::string_view text) {
  if (!identity::IsCanonicalSid(text)) return ErrPeerIdentityRejected;
  return {};
}

std::string PipeName(std::string_view prefix, std::string_view sid) {
  return std::string(prefix) + base::Sha256Hex(sid);
}

base::Result<std::string> Endpoint(std::string_view override_name, std::string_view principal) {
  if (!override_name.empty()) return base::Fail(ErrEndpointRejected);
  if (auto err = canonicalSID(principal)) return base::Fail(err);
  return PipeName(kPipePrefix, principal);
}

base::Result<Listener> Listen(const paths::MachinePaths& paths, std::string_view pipe_name,
                              std::string_view principal) {
  auto expected = Endpoint("", principal);
  // A principal that is not canonical fails inside Endpoint and so is also reported as
  // ErrEndpointRejected. Passing here means that the text put into the SDDL below is a single
  // canonical SID.
  if (!expected || *expected != pipe_name) return base::Fail(ErrEndpointRejected);
  if (!RunningAsSystem()) return base::Fail(ErrPeerIdentityRejected);
  pipe::ListenOptions options;
  options.sddl = "D:P(A;;GA;;;SY)(A;;0x0012019b;;;" + std::string(principal) + ")";
  options.buffer_size = 65536;
  auto l = pipe::Listener::Listen(paths, pipe_name, options);
  if (!l) return base::Fail(ErrTransportUnavailable);
  Listener out;
  out.pipe_ = std::move(*l);
  out.expected_ = std::string(principal);
  return out;
}

base::Result<pipe::Connection> Listener::Accept() {
  auto conn = pipe_.Accept();
  if (!conn) return base::Fail(conn.error());
  // The client's id and its token user, from the process pinned through the socket; nothing of
  // the connection is read before this passes.
  auto sid = pipePeer(*conn, false);
  if (!sid || *sid != expected_) {
    conn->Close();
    return base::Fail(ErrPeerIdentityRejected);
  }
  return std::move(*conn);
}

base::Result<std::string> processSID(uint32_t pid) {
  auto p = process::Process::Open(pid);
  if (!p) return base::Fail(ErrPeerIdentityRejected);
  return UserOf(*p);
}

base::Result<uint32_t> pipePID(const pipe::Connection& connection, bool server_side) {
  if (!connection.valid()) return base::Fail(ErrPeerIdentityRejected);
  uint32_t pid = server_side ? connection.ServerPid() : connection.ClientPid();
  // Id 0 stands for an unknown process and is never looked up.
  if (pid == 0) return base::Fail(ErrPeerIdentityRejected);
  return pid;
}

base::Result<std::string> pipePeer(const pipe::Connection& connection, bool server_side) {
  auto pid = pipePID(connection, server_side);
  // On the server's end, asking for the client gives false != true and uses the pinned process;
  // asking for the server gives true != true and looks up the id.
  if (!pid) return base::Fail(pid.error());
  // The other end: its pinned process. This end: the current process.
  if (server_side != connection.IsServerEnd()) {
    if (connection.PeerProcess().Pid() != *pid) return base::Fail(ErrPeerIdentityRejected);
    return UserOf(connection.PeerProcess());
  }
  return processSID(*pid);
}

}  // namespace quilo::localipc
