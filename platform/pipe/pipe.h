// Local pipes: named, access-controlled byte streams between processes of this machine.
//
// A pipe name ("\\.\pipe\NAME" or just NAME) is a Unix stream socket at "<run>/pipe/NAME". The
// pipe folder is root-owned and writable by root only, so only root can create a name and nobody
// can squat one. The listener's security descriptor (SDDL, allow entries only) becomes the socket
// file's mode and POSIX ACL: a user the descriptor grants write access may connect, nobody else.
// Each end learns the other's process id and credentials from the kernel (SO_PEERCRED) and can
// hold the other process pinned by a pidfd: the socket keeps naming the process that connected
// (or listened), so the pin is taken when first asked for and still names that very process.
//
// A pipe that a user's own process serves (the owner bridge) lives in that user's folder,
// "<run>/pipe/user/<uid>", instead: root alone makes it, owned by that user and mode 0700, so
// only that user can create names there and only that user and root can reach them. Such a pipe
// is dialled with the uid the caller expects: the folder's owner and mode and the server's user
// (SO_PEERCRED) are checked before the connection is handed over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"

namespace quilo::pipe {

using Deadline = std::chrono::steady_clock::time_point;

inline const base::Error ErrBadName = base::Error::New("invalid pipe name");
// No listener serves the name.
inline const base::Error ErrNotFound = base::Error::New("pipe not found");
// A live listener already serves the name.
inline const base::Error ErrNameInUse = base::Error::New("pipe name in use");
// The pipe folder is not root-owned or is writable by others.
inline const base::Error ErrUnsafeFolder = base::Error::New("pipe folder not safe");
// This end was closed or shut down (also from another thread during a blocked call).
inline const base::Error ErrClosed = base::Error::New("pipe closed");
inline const base::Error ErrTimeout = base::Error::New("pipe deadline exceeded");
// The other end ended the stream before all bytes asked for had come.
inline const base::Error ErrEndOfStream = base::Error::New("pipe stream ended");
// The server of a pipe in a user's folder is not that user.
inline const base::Error ErrWrongServer = base::Error::New("pipe server is not the folder's user");

inline constexpr size_t kDefaultBufferSize = 65536;

// The socket path for a pipe name. The name (after an optional "\\.\pipe\" prefix) must be 1 to
// 100 bytes of [A-Za-z0-9._-], not starting with "." and fitting a socket address.
base::Result<std::string> PipePath(const paths::MachinePaths& paths, std::string_view name);

// The folder of the pipes that the processes of user uid serve: "<run>/pipe/user/<uid>".
std::string UserPipeFolder(const paths::MachinePaths& paths, uint32_t uid);
// The socket path of a pipe name (as PipePath checks it) in that folder.
base::Result<std::string> UserPipePath(const paths::MachinePaths& paths, uint32_t uid,
                                       std::string_view name);

// Makes the pipe folder of user uid (a user other than root), with the root-owned folders above
// it: owned by uid, mode 0700. Only root may call it (an OsError EPERM otherwise). An existing
// folder is kept when it is exactly that: another owner, other mode bits, a link or anything but
// a folder is ErrUnsafeFolder and nothing is changed.
base::Error EnsureUserFolder(const paths::MachinePaths& paths, uint32_t uid);

// The users whose pipe folder holds a socket named name, in ascending order (folders that are
// not a user's own 0700 folder are skipped). Meant for root, the only user who can look into
// every user's folder. ErrBadName for a bad name; an OsError when the folders cannot be read
// (none made yet: an empty list).
base::Result<std::vector<uint32_t>> UsersServing(const paths::MachinePaths& paths,
                                                 std::string_view name);

struct PeerCredentials {
  uint32_t pid = 0;
  uint32_t uid = 0;  // effective ids at connect (client) or listen (server) time
  uint32_t gid = 0;
};

// Pins the process behind peer credentials when the kernel cannot give a pidfd for the peer: opens
// the id, then checks that the pinned process is alive with the peer's effective ids, so a process
// that took over a reused id is not taken for the peer.
base::Result<process::Process> PinPeerByPid(const PeerCredentials& peer);

// The other end of a connected Unix socket of any type (stream or packet): its credentials at
// connect time and its pinned process (invalid when it has ended already).
struct SocketPeer {
  PeerCredentials credentials;
  process::Process process;
};
base::Result<SocketPeer> PeerOfSocket(int fd);

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  bool valid() const;
  bool IsServerEnd() const;

  // The other end's credentials and its pinned process (invalid when it could not be pinned: the
  // process has ended, or this end was closed before anyone asked). The process is pinned on the
  // first call; kernels that cannot pin a socket's peer later get it pinned at connect time.
  const PeerCredentials& Peer() const;
  const process::Process& PeerProcess() const;
  // The ids of the client and the server process of this connection, from either end.
  uint32_t ClientPid() const;
  uint32_t ServerPid() const;

  // Up to size bytes, at least 1; 0 at the end of the stream. ErrTimeout when the read deadline
  // passes, ErrClosed after Shutdown or Close.
  base::Result<size_t> Read(void* data, size_t size);
  // Exactly size bytes, or an error (ErrEndOfStream when the stream ends first).
  base::Error ReadFull(void* data, size_t size);
  // All of data, or an error.
  base::Error Write(std::string_view data);

  // No deadline when empty. Applies to calls already blocked, too.
  void SetReadDeadline(std::optional<Deadline> deadline);
  void SetWriteDeadline(std::optional<Deadline> deadline);
  void SetDeadline(std::optional<Deadline> deadline);

  // Ends blocked and later reads and writes on this end (safe from any thread) and tells the
  // other end that the stream is over.
  void Shutdown();
  // Shutdown, then releases the socket as soon as no call is using it. Safe from any thread.
  void Close();

  struct State;

 private:
  friend class Listener;
  friend base::Result<Connection> DialOnce(const std::string& path, bool& busy);
  std::shared_ptr<State> state_;
};

struct ListenOptions {
  // Who may connect, as SDDL.
  std::string sddl;
  size_t buffer_size = kDefaultBufferSize;
  // Create the name in this user's pipe folder (UserPipeFolder) instead of the machine's; the
  // caller's effective user must be that user, and the folder must exist as EnsureUserFolder
  // makes it.
  std::optional<uint32_t> user;
  // Create the name only while it is free: any entry of that name, a socket left behind by a
  // listener that ended included, is ErrNameInUse and is left as it is, and the new socket
  // never replaces one that appears meanwhile.
  bool fresh_name = false;
};

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  // Creates the name. Fails with ErrNameInUse when a live listener serves it (a name left behind
  // by a listener that ended is taken over, unless options.fresh_name asks for a free name), ErrUnsafeFolder, identity::ErrUnsupportedDescriptor,
  // identity::ErrBadDescriptor, ErrBadName, or an OsError (for instance EACCES for a caller that
  // is not root). In a user's folder: ErrUnsafeFolder for a folder that is not exactly that
  // user's (or a caller of another effective user: EACCES), ErrNotFound when it does not exist.
  static base::Result<Listener> Listen(const paths::MachinePaths& paths, std::string_view name,
                                       const ListenOptions& options);

  // The next connection. ErrClosed once Close was called (from any thread).
  base::Result<Connection> Accept();

  // The pipe name and the socket path.
  const std::string& Name() const;
  const std::string& Path() const;

  // Removes the name and ends blocked and later Accept calls. Safe from any thread; runs once.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Connects to a listening pipe. ErrNotFound when nobody serves the name; while the listener's
// queue is full the connect is retried every 10 ms until the deadline (ErrTimeout).
base::Result<Connection> Dial(const paths::MachinePaths& paths, std::string_view name,
                              std::optional<Deadline> deadline = std::nullopt);
// The same, retrying until the context ends (its error is returned then).
base::Result<Connection> Dial(const base::Context& ctx, const paths::MachinePaths& paths,
                              std::string_view name);
// Connects to a pipe in the folder of user uid, retrying while the listener's queue is full until
// the context ends (its error then). The folders above it must be root's and writable by root
// only and the user's folder exactly as EnsureUserFolder makes it (ErrUnsafeFolder otherwise);
// ErrNotFound when the folder or the name does not exist or nobody serves it; an OsError EACCES
// for a caller who may not enter the folder; ErrWrongServer (connection closed) when the
// listening process was not of user uid when it began to listen.
base::Result<Connection> DialUser(const base::Context& ctx, const paths::MachinePaths& paths,
                                  uint32_t uid, std::string_view name);

}  // namespace quilo::pipe
