#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/decimal.h"
#include "base/files.h"
#include "platform/identity/identity.h"
#include "platform/identity/permissions.h"
#include "platform/identity/sddl.h"
#include "platform/pipe/pipe.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quilo::pipe {

namespace {

constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
constexpr size_t kMaxName = 100;
constexpr int kBacklog = 64;
// Blocked calls wake at least this often to see new deadlines.
constexpr std::chrono::milliseconds kSlice{100};

int64_t ToNanos(std::optional<Deadline> d) {
  if (!d) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count();
}

// Milliseconds to wait in poll before looking at the deadline again; -1 when it has passed.
int PollTimeout(int64_t deadline_ns) {
  if (deadline_ns == INT64_MAX) return static_cast<int>(kSlice.count());
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  if (now >= deadline_ns) return -1;
  int64_t ms = (deadline_ns - now + 999'999) / 1'000'000;
  return static_cast<int>(std::min<int64_t>(ms, kSlice.count()));
}

// The pipe's buffer size. A Unix stream socket's receive buffer bounds nothing (what is in flight
// is charged to the sender's send buffer), so only the send buffer is set, on each end.
base::Error SetBuffers(int fd, size_t size) {
  int v = static_cast<int>(std::min<size_t>(size, INT_MAX));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) < 0) {
    return base::OsErr("setsockopt", "", errno);
  }
  return {};
}

std::string_view BareName(std::string_view name) {
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return name;
}

bool ValidBareName(std::string_view n) {
  if (n.empty() || n.size() > kMaxName || n[0] == '.') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail(ErrBadName);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Serialises creating and removing names in a pipe folder. The lock file is the folder owner's
// and 0600, so no other user can open it to hold the lock.
base::Result<base::UniqueFd> LockFolder(int dirfd, uint32_t owner = 0) {
  base::UniqueFd fd(openat(dirfd, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Fail(base::OsErr("open", ".lock", errno));
  struct stat st {};
  if (fstat(fd.get(), &st) < 0) return base::Fail(base::OsErr("fstat", ".lock", errno));
  if (st.st_uid != owner || (st.st_mode & 077) != 0) return base::Fail(ErrUnsafeFolder);
  while (flock(fd.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return base::Fail(base::OsErr("flock", ".lock", errno));
  }
  return fd;
}

// One socket shared by the calls on it and by Close from other threads: the descriptor is closed
// only when no call is using it, so its number cannot be reused under a blocked call.
class SharedSocket {
 public:
  explicit SharedSocket(int fd) : fd_(fd) {}
  ~SharedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Acquire() {
    std::lock_guard lock(mu_);
    if (closing_ || fd_ < 0) return -1;
    ++users_;
    return fd_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    if (--users_ == 0 && closing_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool shut() const { return shut_.load(); }
  void Shutdown() {
    shut_ = true;
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void Close() {
    shut_ = true;
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    if (fd_ < 0) return;
    if (users_ > 0) {
      ::shutdown(fd_, SHUT_RDWR);  // wakes the calls; the last one closes
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  int users_ = 0;
  bool closing_ = false;
  std::atomic<bool> shut_{false};
};

class Use {
 public:
  explicit Use(SharedSocket& s) : s_(s), fd_(s.Acquire()) {}
  ~Use() {
    if (fd_ >= 0) s_.Release();
  }
  int fd() const { return fd_; }

 private:
  SharedSocket& s_;
  int fd_;
};

// Whether the kernel hands out a pidfd for a socket's peer: unknown until the first connection.
enum class PeerPidfd { kUnknown, kSupported, kUnsupported };
std::atomic<PeerPidfd> g_peer_pidfd{PeerPidfd::kUnknown};

// Pins the process at the other end of a connected socket. The socket holds on to the peer that
// connected (or listened), so the pidfd it gives names that very process whenever it is asked
// for; invalid once that process has ended. Only kernels without such pidfds fall back to
// pinning by id, checked against the peer's credentials.
process::Process PinPeer(int fd, const PeerCredentials& peer) {
  if (g_peer_pidfd.load(std::memory_order_relaxed) != PeerPidfd::kUnsupported) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) {
      g_peer_pidfd.store(PeerPidfd::kSupported, std::memory_order_relaxed);
      auto p = process::Process::FromPidfd(base::UniqueFd(pidfd));
      return p ? std::move(*p) : process::Process();
    }
    if (errno != ENOPROTOOPT) {
      // The option is known: the peer has ended (or there is none).
      g_peer_pidfd.store(PeerPidfd::kSupported, std::memory_order_relaxed);
      return process::Process();
    }
    g_peer_pidfd.store(PeerPidfd::kUnsupported, std::memory_order_relaxed);
  }
  auto p = PinPeerByPid(peer);
  return p ? std::move(*p) : process::Process();
}

base::Result<PeerCredentials> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    return base::Fail(base::OsErr("getsockopt", "SO_PEERCRED", errno));
  }
  return PeerCredentials{static_cast<uint32_t>(cred.pid), cred.uid, cred.gid};
}

}  // namespace

base::Result<std::string> PipePath(const paths::MachinePaths& paths, std::string_view name) {
  std::string_view bare = BareName(name);
  if (!ValidBareName(bare)) return base::Fail(ErrBadName);
  std::string path = paths.PipeFolder() + "/" + std::string(bare);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return base::Fail(ErrBadName);
  return path;
}

std::string UserPipeFolder(const paths::MachinePaths& paths, uint32_t uid) {
  return paths.PipeFolder() + "/user/" + std::to_string(uid);
}

base::Result<std::string> UserPipePath(const paths::MachinePaths& paths, uint32_t uid,
                                       std::string_view name) {
  std::string_view bare = BareName(name);
  if (!ValidBareName(bare)) return base::Fail(ErrBadName);
  return UserPipeFolder(paths, uid) + "/" + std::string(bare);
}

base::Result<SocketPeer> PeerOfSocket(int fd) {
  auto peer = PeerOf(fd);
  if (!peer) return base::Fail(peer.error());
  return SocketPeer{*peer, PinPeer(fd, *peer)};
}

base::Result<process::Process> PinPeerByPid(const PeerCredentials& peer) {
  auto p = process::Process::Open(peer.pid);
  if (!p) return base::Fail(p.error());
  auto creds = p->ReadCredentials();
  if (!creds) return base::Fail(creds.error());
  if (creds->effective_uid != peer.uid || creds->effective_gid != peer.gid || !p->Alive()) {
    return base::Fail(process::ErrNoProcess);
  }
  return std::move(*p);
}

// ---------------------------------------------------------------------------------------------
// Connection

struct Connection::State {
  SharedSocket socket;
  bool server_end = false;
  PeerCredentials peer;
  // Pinned when first asked for (most connections never ask), or at connect time where the
  // kernel cannot pin a socket's peer later. Set once under pin_mu; read freely once pinned is
  // true.
  std::mutex pin_mu;
  std::atomic<bool> pinned{false};
  process::Process peer_process;
  std::atomic<int64_t> read_deadline{INT64_MAX};
  std::atomic<int64_t> write_deadline{INT64_MAX};

  explicit State(int fd) : socket(fd) {}

  // fd: the socket, or -1 once it has been closed (nothing can be pinned then).
  void Pin(int fd) {
    std::lock_guard lock(pin_mu);
    if (pinned.load(std::memory_order_relaxed)) return;
    if (fd >= 0) peer_process = PinPeer(fd, peer);
    pinned.store(true, std::memory_order_release);
  }
};

Connection::Connection() = default;
Connection::~Connection() {
  if (state_) state_->socket.Close();
}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (state_) state_->socket.Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool Connection::valid() const { return state_ != nullptr; }
bool Connection::IsServerEnd() const { return state_ && state_->server_end; }

const PeerCredentials& Connection::Peer() const {
  static const PeerCredentials kNone;
  return state_ ? state_->peer : kNone;
}
const process::Process& Connection::PeerProcess() const {
  static const process::Process kNone;
  if (!state_) return kNone;
  State& s = *state_;
  if (!s.pinned.load(std::memory_order_acquire)) {
    Use use(s.socket);
    s.Pin(use.fd());
  }
  return s.peer_process;
}
uint32_t Connection::ClientPid() const {
  if (!state_) return 0;
  return state_->server_end ? state_->peer.pid : static_cast<uint32_t>(getpid());
}
uint32_t Connection::ServerPid() const {
  if (!state_) return 0;
  return state_->server_end ? static_cast<uint32_t>(getpid()) : state_->peer.pid;
}

base::Result<size_t> Connection::Read(void* data, size_t size) {
  if (!state_) return base::Fail(ErrClosed);
  if (size == 0) return size_t{0};
  Use use(state_->socket);
  if (use.fd() < 0 || state_->socket.shut()) return base::Fail(ErrClosed);
  while (true) {
    ssize_t n = recv(use.fd(), data, size, MSG_DONTWAIT);
    if (state_->socket.shut()) return base::Fail(ErrClosed);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::OsErr("recv", "", errno));
    int timeout = PollTimeout(state_->read_deadline.load());
    if (timeout < 0) return base::Fail(ErrTimeout);
    pollfd p{use.fd(), POLLIN, 0};
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) {
      return base::Fail(base::OsErr("poll", "", errno));
    }
  }
}

base::Error Connection::ReadFull(void* data, size_t size) {
  auto* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    auto n = Read(out + done, size - done);
    if (!n) return n.error();
    if (*n == 0) return ErrEndOfStream;
    done += *n;
  }
  return {};
}

base::Error Connection::Write(std::string_view data) {
  if (!state_) return ErrClosed;
  Use use(state_->socket);
  if (use.fd() < 0 || state_->socket.shut()) return ErrClosed;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(use.fd(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // Bytes that went out are sent, even when Close comes right after: only a write that
      // cannot finish reports the close.
      done += static_cast<size_t>(n);
      continue;
    }
    if (state_->socket.shut()) return ErrClosed;
    if (n == 0) return base::OsErr("send", "", EPIPE);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::OsErr("send", "", errno);
    int timeout = PollTimeout(state_->write_deadline.load());
    if (timeout < 0) return ErrTimeout;
    pollfd p{use.fd(), POLLOUT, 0};
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) return base::OsErr("poll", "", errno);
  }
  return {};
}

void Connection::SetReadDeadline(std::optional<Deadline> d) {
  if (state_) state_->read_deadline = ToNanos(d);
}
void Connection::SetWriteDeadline(std::optional<Deadline> d) {
  if (state_) state_->write_deadline = ToNanos(d);
}
void Connection::SetDeadline(std::optional<Deadline> d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}
void Connection::Shutdown() {
  if (state_) state_->socket.Shutdown();
}
void Connection::Close() {
  if (state_) state_->socket.Close();
}

namespace {
base::Result<std::shared_ptr<Connection::State>> NewState(int fd, bool server_end) {
  auto peer = PeerOf(fd);
  if (!peer) {
    ::close(fd);
    return base::Fail(peer.error());
  }
  auto s = std::make_shared<Connection::State>(fd);
  s->server_end = server_end;
  s->peer = *peer;
  if (g_peer_pidfd.load(std::memory_order_relaxed) != PeerPidfd::kSupported) s->Pin(fd);
  return s;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

struct Listener::State {
  std::string name;  // bare name
  std::string path;
  size_t buffer_size = kDefaultBufferSize;
  // The folder the name lives in, held open so that the name is removed from that very folder,
  // and the owner of its lock file.
  base::UniqueFd dir;
  uint32_t folder_owner = 0;
  // Blocking: Close shuts it down, which ends a blocked accept.
  SharedSocket socket;
  dev_t dev = 0;
  ino_t ino = 0;
  std::once_flag closed_once;
  std::atomic<bool> closed{false};

  explicit State(int fd) : socket(fd) {}
  ~State() { Close(); }

  void Close() {
    std::call_once(closed_once, [this] {
      closed = true;
      // Remove the name only while it is still this listener's socket.
      if (dir.valid()) {
        auto lock = LockFolder(dir.get(), folder_owner);
        struct stat st {};
        if (lock && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == dev && st.st_ino == ino) {
          unlinkat(dir.get(), name.c_str(), 0);
        }
      }
      socket.Close();
    });
  }
};

Listener::Listener() = default;
Listener::~Listener() {
  if (state_) state_->Close();
}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& Listener::Name() const {
  static const std::string kEmpty;
  return state_ ? state_->name : kEmpty;
}
const std::string& Listener::Path() const {
  static const std::string kEmpty;
  return state_ ? state_->path : kEmpty;
}
void Listener::Close() {
  if (state_) state_->Close();
}

namespace {

// The modes and ACL that the descriptor asks for, for a name created by this process's user.
base::Result<identity::FilePermissions> permissionsOf(std::string_view sddl, uint32_t creator) {
  auto sd = identity::ParseSddl(sddl);
  if (!sd) return base::Fail(sd.error());
  auto domain = identity::LocalDomain();
  if (!domain) return base::Fail(domain.error());
  return identity::PermissionsFor(*sd, creator, *domain);
}

// The pipe folder, opened after it and the run folder are made root's and writable by root only:
// nobody else can create, replace or remove a name.
base::Result<base::UniqueFd> openPipeFolder(const paths::MachinePaths& paths) {
  for (const std::string& folder : {paths.run, paths.PipeFolder()}) {
    auto made = base::EnsurePrivateFolder(folder, 0755, 0);
    if (!made) {
      return base::Fail(base::Is(made.error(), base::ErrUnsafeFolder) ? ErrUnsafeFolder
                                                                      : made.error());
    }
  }
  base::UniqueFd dir(open(paths.PipeFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(base::OsErr("open", paths.PipeFolder(), errno));
  return dir;
}

// The path of the folder open at fd as socket calls can reach it.
std::string FdFolder(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

base::Error mapFolderError(const base::Error& err) {
  if (base::Is(err, base::ErrUnsafePath) || base::Is(err, base::ErrUnsafeFolder)) {
    return ErrUnsafeFolder;
  }
  if (base::ErrnoOf(err) == ENOENT) return ErrNotFound;
  if (base::ErrnoOf(err) == ENOTDIR) return ErrUnsafeFolder;
  return err;
}

// A folder of the pipe tree above the user folders: root's, writable by root only, no link.
base::Result<base::UniqueFd> openRootFolder(const std::string& path) {
  auto fd = base::OpenFolder(path);
  if (!fd) return base::Fail(mapFolderError(fd.error()));
  if (base::Error err = base::CheckOwnerAndMode(*fd, 022, 0)) {
    return base::Fail(mapFolderError(err));
  }
  return fd;
}

// The folder user/<uid> open below the user folders' parent: exactly uid's and 0700.
base::Result<base::UniqueFd> openOwnFolder(const base::UniqueFd& users, uint32_t uid) {
  const std::string name = std::to_string(uid);
  auto fd = base::OpenFolderBeneath(users, name);
  if (!fd) return base::Fail(mapFolderError(fd.error()));
  struct stat st {};
  if (fstat(fd->get(), &st) < 0) return base::Fail(base::OsErr("fstat", name, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700) {
    return base::Fail(ErrUnsafeFolder);
  }
  return fd;
}

std::string UsersFolder(const paths::MachinePaths& paths) { return paths.PipeFolder() + "/user"; }

// The pipe folder of a user, checked from the run folder down; ErrNotFound when any of it is
// missing.
base::Result<base::UniqueFd> openUserFolder(const paths::MachinePaths& paths, uint32_t uid) {
  if (uid == 0) return base::Fail(ErrUnsafeFolder);
  for (const std::string& folder : {paths.run, paths.PipeFolder()}) {
    if (auto fd = openRootFolder(folder); !fd) return base::Fail(fd.error());
  }
  auto users = openRootFolder(UsersFolder(paths));
  if (!users) return base::Fail(users.error());
  return openOwnFolder(*users, uid);
}

// A name left by a listener that ended (nobody accepts on it) may be taken over; a live one, or
// anything but a socket, is ErrNameInUse.
base::Error checkNameFree(int dir, const std::string& bare, const std::string& path) {
  struct stat st {};
  if (fstatat(dir, bare.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? base::Error() : base::OsErr("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return ErrNameInUse;
  base::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto addr = Address(path);
  if (!probe.valid() || !addr) return base::OsErr("socket", path, errno);
  if (connect(probe.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0 ||
      errno == EAGAIN) {
    return ErrNameInUse;
  }
  if (errno != ECONNREFUSED) return base::OsErr("connect", path, errno);
  return {};
}

// Gives the bound temporary name tmp (in dir, shown as tmp_path) its mode and ACL.
base::Error applyPermissions(int dir, const std::string& tmp, const std::string& tmp_path,
                             const identity::FilePermissions& perms, uint32_t creator) {
  if (fchmodat(dir, tmp.c_str(), perms.Mode(), 0) < 0) return base::OsErr("chmod", tmp_path, errno);
  if (perms.users.empty()) return {};
  std::string acl = identity::PosixAclXattr(perms);
  if (lsetxattr(tmp_path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) {
    return {};
  }
  // Without ACL support one named user can still be admitted alone by owning the file. The
  // owner could widen the mode, but not rename or remove the name (the folder is root's), and
  // servers check every client's identity anyway. Root needs no entry.
  if ((errno != EOPNOTSUPP && errno != ENOTSUP) || perms.users.size() != 1 || creator != 0) {
    return errno == EOPNOTSUPP || errno == ENOTSUP ? identity::ErrUnsupportedDescriptor
                                                   : base::OsErr("setxattr", tmp_path, errno);
  }
  auto [uid, bits] = *perms.users.begin();
  if (fchownat(dir, tmp.c_str(), uid, 0, AT_SYMLINK_NOFOLLOW) < 0 ||
      fchmodat(dir, tmp.c_str(), (bits << 6) | perms.other, 0) < 0) {
    return base::OsErr("chown", tmp_path, errno);
  }
  return {};
}

}  // namespace

base::Result<Listener> Listener::Listen(const paths::MachinePaths& paths, std::string_view name,
                                        const ListenOptions& options) {
  auto path = options.user ? UserPipePath(paths, *options.user, name) : PipePath(paths, name);
  if (!path) return base::Fail(path.error());
  std::string bare(BareName(name));
  const uint32_t creator = geteuid();
  auto perms = permissionsOf(options.sddl, creator);
  if (!perms) return base::Fail(perms.error());
  // Only a user's own processes create names in that user's folder.
  if (options.user && *options.user != creator) {
    return base::Fail(base::OsErr("listen", *path, EACCES));
  }
  auto dir = options.user ? openUserFolder(paths, *options.user) : openPipeFolder(paths);
  if (!dir) return base::Fail(dir.error());
  // Socket calls reach the folder through its descriptor: the folder checked is the folder used,
  // and a user folder's deep path need not fit a socket address.
  const std::string folder = options.user ? FdFolder(dir->get()) : paths.PipeFolder();
  const std::string socket_path = base::JoinPath(folder, bare);
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) return base::Fail(ErrBadName);
  const uint32_t owner = options.user.value_or(0);
  auto lock = LockFolder(dir->get(), owner);
  if (!lock) return base::Fail(lock.error());
  if (options.fresh_name) {
    struct stat existing {};
    if (fstatat(dir->get(), bare.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      return base::Fail(ErrNameInUse);
    }
    if (errno != ENOENT) return base::Fail(base::OsErr("lstat", *path, errno));
  } else if (base::Error err = checkNameFree(dir->get(), bare, socket_path)) {
    return base::Fail(err);
  }

  // Bind under a temporary name, give it its mode and ACL, then rename it into place: the name
  // never exists with other permissions than those asked for.
  static std::atomic<uint64_t> counter{0};
  std::string tmp = ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  std::string tmp_path = base::JoinPath(folder, tmp);
  unlinkat(dir->get(), tmp.c_str(), 0);
  auto tmp_addr = Address(tmp_path);
  if (!tmp_addr) return base::Fail(tmp_addr.error());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OsErr("socket", *path, errno));
  auto state = std::make_shared<State>(fd);
  state->name = bare;
  state->path = *path;
  state->buffer_size = options.buffer_size;
  state->folder_owner = owner;
  auto fail = [&](base::Error err) {
    unlinkat(dir->get(), tmp.c_str(), 0);
    state->closed = true;
    std::call_once(state->closed_once, [] {});
    return base::Fail(err);
  };
  if (bind(fd, reinterpret_cast<sockaddr*>(&*tmp_addr), sizeof *tmp_addr) < 0) {
    return fail(base::OsErr("bind", tmp_path, errno));
  }
  if (auto err = applyPermissions(dir->get(), tmp, tmp_path, *perms, creator)) return fail(err);
  if (auto err = SetBuffers(fd, options.buffer_size)) return fail(err);
  if (listen(fd, kBacklog) < 0) return fail(base::OsErr("listen", tmp_path, errno));
  struct stat st {};
  if (fstatat(dir->get(), tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    return fail(base::OsErr("lstat", tmp_path, errno));
  }
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  const unsigned rename_flags = options.fresh_name ? RENAME_NOREPLACE : 0;
  if (renameat2(dir->get(), tmp.c_str(), dir->get(), bare.c_str(), rename_flags) < 0) {
    return fail(errno == EEXIST ? ErrNameInUse : base::OsErr("rename", *path, errno));
  }
  state->dir = std::move(*dir);
  Listener l;
  l.state_ = std::move(state);
  return l;
}

base::Result<Connection> Listener::Accept() {
  if (!state_) return base::Fail(ErrClosed);
  Use use(state_->socket);
  if (use.fd() < 0 || state_->closed) return base::Fail(ErrClosed);
  while (true) {
    int fd = accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (state_->closed) {
      if (fd >= 0) ::close(fd);
      return base::Fail(ErrClosed);
    }
    if (fd >= 0) {
      if (auto err = SetBuffers(fd, state_->buffer_size)) {
        ::close(fd);
        return base::Fail(err);
      }
      auto s = NewState(fd, true);
      if (!s) return base::Fail(s.error());
      Connection c;
      c.state_ = std::move(*s);
      return c;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return base::Fail(base::OsErr("accept", state_->path, errno));
  }
}

// ---------------------------------------------------------------------------------------------
// Dial

// One connect attempt; busy tells that every slot of the listener's queue was taken.
base::Result<Connection> DialOnce(const std::string& path, bool& busy) {
  busy = false;
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(base::OsErr("socket", path, errno));
  if (auto err = SetBuffers(fd.get(), kDefaultBufferSize)) return base::Fail(err);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
    auto s = NewState(fd.release(), false);
    if (!s) return base::Fail(s.error());
    Connection c;
    c.state_ = std::move(*s);
    return c;
  }
  if (errno == ENOENT || errno == ECONNREFUSED) return base::Fail(ErrNotFound);
  if (errno != EAGAIN && errno != EINTR) return base::Fail(base::OsErr("connect", path, errno));
  busy = true;
  return base::Fail(ErrTimeout);
}

base::Result<Connection> Dial(const paths::MachinePaths& paths, std::string_view name,
                              std::optional<Deadline> deadline) {
  auto path = PipePath(paths, name);
  if (!path) return base::Fail(path.error());
  while (true) {
    bool busy = false;
    auto c = DialOnce(*path, busy);
    if (c || !busy) return c;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return base::Fail(ErrTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<Connection> Dial(const base::Context& ctx, const paths::MachinePaths& paths,
                              std::string_view name) {
  auto path = PipePath(paths, name);
  if (!path) return base::Fail(path.error());
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    bool busy = false;
    auto c = DialOnce(*path, busy);
    if (c || !busy) return c;
    auto done = ctx.DoneFd();
    if (!done) return base::Fail(done.error());
    pollfd p{*done, POLLIN, 0};
    poll(&p, 1, 10);
  }
}

// ---------------------------------------------------------------------------------------------
// User folders

namespace {

// The primary group of uid, or root's group for a uid without an account entry (the folder is
// 0700, so its group gets nothing either way).
gid_t PrimaryGroup(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_gid;
  return 0;
}

// A user id as a folder name spells it: canonical decimal, not root's.
std::optional<uint32_t> FolderUid(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  auto uid = base::ParseUint<uint32_t>(name);
  if (!uid || *uid == 0) return std::nullopt;
  return *uid;
}

}  // namespace

base::Error EnsureUserFolder(const paths::MachinePaths& paths, uint32_t uid) {
  if (geteuid() != 0) return base::OsErr("mkdir", UserPipeFolder(paths, uid), EPERM);
  if (uid == 0) return ErrUnsafeFolder;
  auto pipes = openPipeFolder(paths);
  if (!pipes) return pipes.error();
  // Under the machine folder's lock, so that a second maker never sees a folder half made.
  auto lock = LockFolder(pipes->get());
  if (!lock) return lock.error();
  auto made = base::EnsurePrivateFolder(UsersFolder(paths), 0755, 0);
  if (!made) return base::Is(made.error(), base::ErrUnsafeFolder) ? ErrUnsafeFolder : made.error();
  const std::string name = std::to_string(uid);
  if (mkdirat(made->get(), name.c_str(), 0700) == 0) {
    // Made root's and closed to everyone, then given to the user: nobody else ever holds it.
    if (fchownat(made->get(), name.c_str(), uid, PrimaryGroup(uid), AT_SYMLINK_NOFOLLOW) < 0 ||
        fchmodat(made->get(), name.c_str(), 0700, 0) < 0) {
      int e = errno;
      unlinkat(made->get(), name.c_str(), AT_REMOVEDIR);
      return base::OsErr("chown", UserPipeFolder(paths, uid), e);
    }
  } else if (errno != EEXIST) {
    return base::OsErr("mkdir", UserPipeFolder(paths, uid), errno);
  }
  auto own = openOwnFolder(*made, uid);
  if (!own) return base::Is(own.error(), ErrNotFound) ? ErrUnsafeFolder : own.error();
  return {};
}

base::Result<std::vector<uint32_t>> UsersServing(const paths::MachinePaths& paths,
                                                 std::string_view name) {
  std::string_view bare = BareName(name);
  if (!ValidBareName(bare)) return base::Fail(ErrBadName);
  std::vector<uint32_t> found;
  auto users = openRootFolder(UsersFolder(paths));
  if (!users) {
    if (base::Is(users.error(), ErrNotFound)) return found;
    return base::Fail(users.error());
  }
  // A second descriptor for the listing, so that the checks below keep their own.
  int listing = openat(users->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return base::Fail(base::OsErr("open", UsersFolder(paths), errno));
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    int e = errno;
    ::close(listing);
    return base::Fail(base::OsErr("opendir", UsersFolder(paths), e));
  }
  std::vector<uint32_t> uids;
  while (dirent* e = readdir(d)) {
    if (auto uid = FolderUid(e->d_name)) uids.push_back(*uid);
  }
  closedir(d);
  std::sort(uids.begin(), uids.end());
  const std::string bare_name(bare);
  for (uint32_t uid : uids) {
    auto own = openOwnFolder(*users, uid);
    if (!own) continue;
    struct stat st {};
    if (fstatat(own->get(), bare_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode)) {
      found.push_back(uid);
    }
  }
  return found;
}

base::Result<Connection> DialUser(const base::Context& ctx, const paths::MachinePaths& paths,
                                  uint32_t uid, std::string_view name) {
  std::string_view bare = BareName(name);
  if (!ValidBareName(bare)) return base::Fail(ErrBadName);
  auto folder = openUserFolder(paths, uid);
  if (!folder) return base::Fail(folder.error());
  const std::string path = base::JoinPath(FdFolder(folder->get()), bare);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return base::Fail(ErrBadName);
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    bool busy = false;
    auto c = DialOnce(path, busy);
    if (c) {
      // The listener's credentials as of its listen(): only uid's own processes may serve here.
      if (c->Peer().uid != uid) {
        c->Close();
        return base::Fail(ErrWrongServer);
      }
      return c;
    }
    if (!busy) return c;
    auto done = ctx.DoneFd();
    if (!done) return base::Fail(done.error());
    pollfd p{*done, POLLIN, 0};
    poll(&p, 1, 10);
  }
}

}  // namespace quilo::pipe
