#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/identity/identity.h"
#include "platform/identity/permissions.h"
#include "platform/identity/sddl.h"
#include "platform/namedobj/namedobj.h"

namespace quilo::namedobj {

namespace {

bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 200 || n[0] == '.') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

base::Result<std::string> BareName(std::string_view name) {
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (!ValidName(name)) return base::Fail(ErrBadName);
  return std::string(name);
}

// A real folder with the expected owner and no write access for others.
base::Error CheckFolder(const std::string& path, uint32_t owner, mode_t forbidden) {
  struct stat st{};
  if (lstat(path.c_str(), &st) < 0) return base::OsErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & forbidden) != 0) {
    return ErrUnsafeFolder;
  }
  return {};
}

base::Error EnsureFolder(const std::string& path, uint32_t mode, uint32_t owner) {
  auto made = base::EnsurePrivateFolder(path, mode, owner);
  if (made) return {};
  return base::Is(made.error(), base::ErrUnsafeFolder) ? ErrUnsafeFolder : made.error();
}

// The folder of the scope, created when missing and checked: the machine folder is root's and
// writable by root only; a user's folder is that user's and closed to everyone else.
base::Result<std::string> ScopeFolder(const paths::MachinePaths& paths, const Scope& scope,
                                      bool create) {
  if (!scope.user) {
    if (create) {
      if (auto err = EnsureFolder(paths.run, 0755, 0)) return base::Fail(err);
      if (auto err = EnsureFolder(paths.ObjectFolder(), 0755, 0)) return base::Fail(err);
    } else if (auto err = CheckFolder(paths.ObjectFolder(), 0, 022)) {
      return base::Fail(err);
    }
    return paths.ObjectFolder();
  }
  uint32_t uid = *scope.user;
  std::string folder = paths.UserObjectFolder(uid);
  if (auto err = CheckFolder(paths.user_run + "/" + std::to_string(uid), uid, 022)) {
    return base::Fail(err);
  }
  if (auto err = create ? EnsureFolder(folder, 0700, uid) : CheckFolder(folder, uid, 077)) {
    return base::Fail(err);
  }
  return folder;
}

// The descriptor of a mutex may admit only its creator: nobody else needs to open the lock file,
// and a file others can open is a file others can lock.
base::Error CheckCreatorOnly(std::string_view sddl, uint32_t creator) {
  auto sd = identity::ParseSddl(sddl);
  if (!sd) return sd.error();
  auto domain = identity::LocalDomain();
  if (!domain) return domain.error();
  auto perms = identity::PermissionsFor(*sd, creator, *domain);
  if (!perms) return perms.error();
  if (!perms->users.empty() || perms->other != 0) return identity::ErrUnsupportedDescriptor;
  return {};
}

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail(ErrBadName);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The files of an event in its folder. The socket is "<name>.event" where that fits in a socket
// address; a longer one (a long name in a deep user folder) is "~<hash>.event", the hash the first
// 32 hexadecimal digits of SHA-256 of the name ("~" never begins a valid name, so the two forms
// cannot meet). A hashed event keeps its full name in a "~<hash>.event-name" file beside it, which
// an opener compares before it connects.
struct EventFiles {
  std::string socket;
  std::string lock;  // serialises creators
  std::string name;  // the full name; empty for an unhashed event
};

EventFiles EventFilesFor(const std::string& folder, const std::string& bare) {
  std::string stem = folder + "/" + bare;
  if (stem.size() + 6 < sizeof(sockaddr_un::sun_path)) {
    return {stem + ".event", stem + ".event-lock", ""};
  }
  stem = folder + "/~" + base::Sha256Hex(bare).substr(0, 32);
  return {stem + ".event", stem + ".event-lock", stem + ".event-name"};
}

// The name file of a hashed event names bare, and only its owner can have written it.
base::Error CheckEventName(const EventFiles& files, const std::string& bare, uint32_t owner) {
  if (files.name.empty()) return {};
  auto fd = base::OpenForReading(files.name);
  if (!fd) return base::IsNotExist(fd.error()) ? ErrNotFound : fd.error();
  if (auto err = base::CheckOwnerAndMode(*fd, 022, owner)) return err;
  auto text = base::ReadFdCapped(fd->get(), 256);
  if (!text) return text.error();
  return *text == bare ? base::Error() : ErrNotFound;
}

}  // namespace

Scope Scope::Own() {
  uid_t uid = geteuid();
  return uid == 0 ? Machine() : User(uid);
}

// ---------------------------------------------------------------------------------------------
// Mutex

base::Result<Mutex> Mutex::Create(const paths::MachinePaths& paths, std::string_view name,
                                  std::string_view sddl) {
  auto bare = BareName(name);
  if (!bare) return base::Fail(bare.error());
  uint32_t creator = geteuid();
  if (auto err = CheckCreatorOnly(sddl, creator)) return base::Fail(err);
  auto folder = ScopeFolder(paths, Scope::Own(), true);
  if (!folder) return base::Fail(folder.error());
  std::string path = *folder + "/" + *bare + ".mutex";
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Fail(base::OsErr("open", path, errno));
  struct stat st{};
  if (fstat(fd.get(), &st) < 0) return base::Fail(base::OsErr("fstat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != creator || (st.st_mode & 077) != 0) {
    return base::Fail(ErrUnsafeFolder);
  }
  // Each open makes its own open file description, so a second holder conflicts even inside this
  // process; the kernel drops the lock when the last descriptor of the holder goes away.
  while (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::Fail(ErrAlreadyExists);
    return base::Fail(base::OsErr("flock", path, errno));
  }
  return Mutex(std::move(fd));
}

base::Error Mutex::Close() { return fd_.Close(); }

// ---------------------------------------------------------------------------------------------
// Event

struct Event::State {
  base::UniqueFd fd;
  bool creator = false;
  bool manual_reset = false;
  std::string path;
  std::set<uint32_t> senders;  // uids admitted besides root and the creator
  uint32_t creator_uid = 0;
  dev_t dev = 0;  // the bound name's file, to remove only our own
  ino_t ino = 0;
  std::mutex mu;  // guards signalled and the close of fd against waits
  bool signalled = false;
  std::atomic<bool> closed{false};
  int users = 0;

  ~State() { Unlink(); }

  // Removes the name while it is still this creator's socket.
  void Unlink() {
    struct stat st{};
    if (creator && ino != 0 && lstat(path.c_str(), &st) == 0 && st.st_ino == ino &&
        st.st_dev == dev) {
      unlink(path.c_str());
    }
  }
};

Event::Event() = default;
Event::~Event() { Close(); }
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

base::Result<Event> Event::Create(const paths::MachinePaths& paths, std::string_view name,
                                  std::string_view sddl, bool manual_reset, bool initial_state) {
  auto bare = BareName(name);
  if (!bare) return base::Fail(bare.error());
  uint32_t creator = geteuid();
  auto sd = identity::ParseSddl(sddl);
  if (!sd) return base::Fail(sd.error());
  auto domain = identity::LocalDomain();
  if (!domain) return base::Fail(domain.error());
  auto perms = identity::PermissionsFor(*sd, creator, *domain);
  if (!perms) return base::Fail(perms.error());
  if (perms->other != 0) return base::Fail(identity::ErrUnsupportedDescriptor);
  auto folder = ScopeFolder(paths, Scope::Own(), true);
  if (!folder) return base::Fail(folder.error());

  auto state = std::make_shared<State>();
  state->creator = true;
  state->manual_reset = manual_reset;
  state->signalled = initial_state;
  state->creator_uid = creator;
  for (const auto& [uid, bits] : perms->users) {
    if (bits & 2) state->senders.insert(uid);
  }
  const EventFiles files = EventFilesFor(*folder, *bare);
  const std::string& path = files.socket;
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  // The lock file serialises creators, so that a stale socket is replaced by one of them only.
  const std::string& lock_path = files.lock;
  base::UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return base::Fail(base::OsErr("open", lock_path, errno));
  while (flock(lock.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return base::Fail(base::OsErr("flock", lock_path, errno));
  }
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(ErrAlreadyExists);
    base::UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.valid() &&
        connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      return base::Fail(ErrAlreadyExists);
    }
    unlink(path.c_str());
  }
  // Openers read the name file, so it is readable (the name is no secret) and writable by its
  // owner only; it is written before the socket exists, so an opener never sees a new socket with
  // an old name.
  if (!files.name.empty()) {
    if (auto err = base::AtomicWrite(files.name, *bare, 0644)) return base::Fail(err);
  }
  state->fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->fd.valid()) return base::Fail(base::OsErr("socket", path, errno));
  int on = 1;
  if (setsockopt(state->fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    return base::Fail(base::OsErr("setsockopt", path, errno));
  }
  mode_t old_mask = umask(0177);
  int r = bind(state->fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  umask(old_mask);
  if (r < 0) return base::Fail(base::OsErr("bind", path, errno));
  state->path = path;
  if (lstat(path.c_str(), &st) == 0) {
    state->dev = st.st_dev;
    state->ino = st.st_ino;
  }
  if (!perms->users.empty()) {
    // Admitted senders need write access to the socket to send; the folder must let them reach
    // it, which only the machine folder does.
    std::string acl = identity::PosixAclXattr(*perms);
    if (lsetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) < 0) {
      return base::Fail(identity::ErrUnsupportedDescriptor);
    }
  }
  Event e;
  e.state_ = std::move(state);
  return e;
}

base::Result<Event> Event::Open(const paths::MachinePaths& paths, std::string_view name,
                                Scope scope) {
  auto bare = BareName(name);
  if (!bare) return base::Fail(bare.error());
  auto folder = ScopeFolder(paths, scope, false);
  // A user with no object folder (never logged in, or no object made yet) holds no event.
  if (!folder && base::IsNotExist(folder.error())) return base::Fail(ErrNotFound);
  if (!folder) return base::Fail(folder.error());
  const EventFiles files = EventFilesFor(*folder, *bare);
  if (auto err = CheckEventName(files, *bare, scope.user.value_or(0))) return base::Fail(err);
  auto state = std::make_shared<State>();
  state->path = files.socket;
  auto addr = Address(state->path);
  if (!addr) return base::Fail(addr.error());
  state->fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->fd.valid()) return base::Fail(base::OsErr("socket", state->path, errno));
  if (connect(state->fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return base::Fail(ErrNotFound);
    return base::Fail(base::OsErr("connect", state->path, errno));
  }
  Event e;
  e.state_ = std::move(state);
  return e;
}

base::Error Event::Set() {
  if (!state_ || state_->closed) return ErrClosed;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.fd.valid()) return ErrClosed;
  // The creator marks itself and sends to its own socket as well, to wake a wait in another
  // thread.
  if (s.creator) s.signalled = true;
  char byte = 1;
  ssize_t n;
  if (s.creator) {
    auto addr = Address(s.path);
    if (!addr) return addr.error();
    n = sendto(s.fd.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    if (n < 0 && errno == EAGAIN) return {};  // the queue already holds a wake-up
  } else {
    n = send(s.fd.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) return {};
    if (n < 0 && errno == ECONNREFUSED) return ErrNotFound;
  }
  if (n < 0) return base::OsErr("send", s.path, errno);
  return {};
}

base::Error Event::Reset() {
  if (!state_ || state_->closed) return ErrClosed;
  if (!state_->creator) return ErrClosed;
  std::lock_guard lock(state_->mu);
  state_->signalled = false;
  return {};
}

base::Result<bool> Event::Wait(std::chrono::milliseconds timeout) {
  if (!state_ || state_->closed || !state_->creator) return base::Fail(ErrClosed);
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd;
  {
    std::lock_guard lock(s.mu);
    if (!s.fd.valid()) return base::Fail(ErrClosed);
    fd = s.fd.get();
    ++s.users;
  }
  auto done = [&](base::Result<bool> r) {
    std::lock_guard lock(s.mu);
    if (--s.users == 0 && s.closed) s.fd.reset();
    return r;
  };
  while (true) {
    // Take every queued datagram; only admitted senders count.
    while (true) {
      char byte;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{&byte, 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        if (cred.uid == 0 || cred.uid == s.creator_uid || s.senders.count(cred.uid) != 0) {
          std::lock_guard lock(s.mu);
          s.signalled = true;
        }
      }
    }
    if (s.closed) return done(base::Fail(ErrClosed));
    bool seen = false;
    {
      std::lock_guard lock(s.mu);
      if (s.signalled) {
        seen = true;
        if (!s.manual_reset) s.signalled = false;
      }
    }
    if (seen) return done(true);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done(false);
    pollfd p{fd, POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 100));
    if (poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
      return done(base::Fail(base::OsErr("poll", s.path, errno)));
    }
  }
}

void Event::Close() {
  if (!state_) return;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed.exchange(true)) return;
  s.Unlink();
  if (s.users == 0) s.fd.reset();
}

}  // namespace quilo::namedobj
