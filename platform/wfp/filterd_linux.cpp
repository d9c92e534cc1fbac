/*
 * Runs the filtering engine behind a Unix stream socket, with one reply frame for a request frame.
 * Init locks the state file, puts the stored filters in force and only then binds the socket. One
 * task accepts connections and hands a connection to a task of its own, where serve checks the
 * peer, opens a Session, loops over next and handle, and cleans up. The tasks share the session
 * count and the connected programs under one mutex, and a wake pipe that ends their polls.
 * Shutdown undoes Init's work and releases the state file's lock last.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/files.h"
#include "base/task_group.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/wfp/engine.h"
#include "platform/wfp/filterd.h"
#include "platform/wfp/state.h"
#include "platform/wfp/wire.h"

namespace quilo::wfp {
namespace {

// A client that stops in the middle of a frame is given up after this.
constexpr int kFrameReadSeconds = 5;
// How long a closed connection's process is given to show that it ended.
constexpr int kEndingMs = 100;

// Wraps ErrEngineFailure, so a caller can test for that error whatever system call failed.
base::Error osFailure(std::string_view what, int err) {
  return base::Wrap(ErrEngineFailure,
                    "filter daemon: " + std::string(what) + ": " + std::strerror(err) + ": %w");
}

// Leaves out untouched when the text does not parse.
template <typename T>
bool number(std::string_view text, T& out) {
  const std::optional<T> v = base::ParseUint<T>(text);
  if (v) out = *v;
  return v.has_value();
}

wire::Message ok(std::vector<std::string> lines = {}) { return {"ok", std::move(lines)}; }

wire::Message replyOf(const base::Error& err) { return err ? wire::ErrorReply(err) : ok(); }

// Sends back the object the session returned, not the one in the request, so the client sees
// values the engine filled in, such as a filter's id.
template <typename T>
wire::Message objectReply(const base::Result<T>& r) {
  if (!r) return wire::ErrorReply(r.error());
  return ok({ObjectLine(*r)});
}

// An empty page is a plain ok without lines, which is how a client learns that the enumeration is
// at its end.
template <typename T>
wire::Message pageReply(const base::Result<std::vector<T>>& r) {
  if (!r) return wire::ErrorReply(r.error());
  std::vector<std::string> lines;
  for (const T& item : *r) lines.push_back(ObjectLine(item));
  return ok(std::move(lines));
}

wire::Message handleReply(const base::Result<EnumHandle>& r) {
  if (!r) return wire::ErrorReply(r.error());
  return ok({std::to_string(*r)});
}

// The outer optional tells whether the text was valid, the inner one whether it names a key: "-"
// gives a present but empty inner value, a malformed key gives nullopt.
std::optional<std::optional<Guid>> optionalKey(std::string_view text) {
  if (text == "-") return std::optional<Guid>();
  auto g = base::ParseUuid(text);
  if (!g) return std::nullopt;
  return std::optional<Guid>(*g);
}

}  // namespace

std::string FilterdSocketPath(std::string_view run_folder) {
  return std::string(run_folder) + "/filterd/filterd.sock";
}

std::string FilteringStatePath(std::string_view data_folder) {
  return std::string(data_folder) + "/filtering/state";
}

// Lives on the caller's thread, the accept task and the session tasks at once. What Init sets up
// before it starts the accept task is read by the tasks without a lock; the members below mu_ need
// it. The destructor runs Shutdown, which also cleans up after an Init that stopped halfway.
class Daemon::Impl {
 public:
  explicit Impl(DaemonOptions options) : o_(std::move(options)) {}
  ~Impl() { Shutdown(); }

  base::Error Init();
  void Shutdown();
  const std::string& socketPath() const { return o_.socket_path; }
  size_t sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  // How waiting for a client's next request ended.
  enum class Wake { kRequest, kClosed, kProcessEnded, kShutdown };

  void acceptLoop();
  void serve(base::UniqueFd fd);
  Wake next(int fd, const process::Process& peer, wire::SocketStream& stream, wire::Message& out);
  wire::Message handle(Session& s, const wire::Message& req);
  std::optional<AppIdentity> identityOf(const process::Process& peer) const;
  // Counts a connected program in or out; true when the set of programs changed.
  bool addApp(const AppIdentity& app);
  bool removeApp(const AppIdentity& app);
  // Call with mu_ held.
  void pushAppsLocked();

  DaemonOptions o_;
  // Names the state and the enforcer directly, not a socket; serve opens the clients' sessions on
  // it.
  Machine machine_;
  // Held from Init until the end of Shutdown.
  base::UniqueFd lock_fd_;
  base::UniqueFd listener_;
  base::UniqueFd wake_read_, wake_write_;  // written once at shutdown: every poll wakes
  bool bound_ = false;
  // Held open for the daemon's own re-applications.
  std::unique_ptr<Session> machine_session_;
  base::TaskGroup tasks_;

  mutable std::mutex mu_;  // guards what follows
  size_t sessions_ = 0;
  std::vector<std::pair<AppIdentity, int>> apps_;  // connected programs, in order of arrival
  bool shut_ = false;
};

base::Error Daemon::Impl::Init() {
  if (base::Error err = base::CheckPathSyntax(o_.state_path))
    return base::Wrap(ErrEngineFailure, "filter daemon: state path: " + err.Text() + ": %w");
  if (base::Error err = base::CheckPathSyntax(o_.socket_path))
    return base::Wrap(ErrEngineFailure, "filter daemon: socket path: " + err.Text() + ": %w");

  // One daemon per state file.
  const std::string lock_path = o_.state_path + ".filterd";
  lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd_) return osFailure("open " + lock_path, errno);
  // The kernel drops this lock when the process dies, so a killed daemon does not keep the next
  // one out. Because of LOCK_NB a second daemon fails at once instead of waiting.
  if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ErrDaemonRunning;
    return osFailure("flock " + lock_path, errno);
  }

  // Before anything else: the stored objects in force (the first session of this process
  // applies them even when nothing changed; sessions of an earlier run are gone with it).
  machine_ = {o_.state_path, o_.enforcer, o_.clock, ""};
  auto machine = Session::Open(machine_, {"quilo-filterd", 0, 0});
  if (!machine) return machine.error();
  machine_session_ = std::move(*machine);

  // Made before any task starts, since the accept task and the sessions all poll its read end.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return osFailure("pipe", errno);
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);

  const std::string folder(base::ParentPath(o_.socket_path));
  if (auto f = base::EnsurePrivateFolder(folder, 0700); !f) {
    return base::Wrap(ErrEngineFailure,
                      "filter daemon: socket folder: " + f.error().Text() + ": %w");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the final zero byte, which the zeroed addr already holds: with Linux's
  // 108-byte sun_path the longest path accepted is 107 bytes.
  if (o_.socket_path.size() >= sizeof addr.sun_path) return osFailure("socket path", ENAMETOOLONG);
  std::memcpy(addr.sun_path, o_.socket_path.data(), o_.socket_path.size());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is refused like any other file
  // that is not a socket.
  if (::lstat(o_.socket_path.c_str(), &st) == 0) {
    // Left by a daemon that did not shut down; we hold the lock, so it is stale.
    if (!S_ISSOCK(st.st_mode)) return osFailure("socket path " + o_.socket_path, EEXIST);
    if (::unlink(o_.socket_path.c_str()) != 0) return osFailure("unlink", errno);
  } else if (errno != ENOENT) {
    return osFailure("lstat " + o_.socket_path, errno);
  }
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) return osFailure("socket", errno);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return osFailure("bind " + o_.socket_path, errno);
  }
  // From here on Shutdown removes the socket file. An Init that fails earlier, for example with
  // ErrDaemonRunning, leaves the path alone, as it may belong to the running daemon.
  bound_ = true;
  // Clients cannot connect before listen below, so the mode is already narrowed when the first one
  // can.
  if (::chmod(o_.socket_path.c_str(), 0600) != 0) return osFailure("chmod", errno);
  if (::listen(listener_.get(), 64) != 0) return osFailure("listen", errno);
  // Last, because the task uses the listener, the wake pipe and machine_ at once.
  if (!tasks_.Go([this] { acceptLoop(); })) return osFailure("thread", EAGAIN);
  return {};
}

void Daemon::Impl::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    shut_ = true;
  }
  // Nobody reads this byte, so the pipe stays readable and wakes every poll on it, including one
  // that starts later. The pipe is missing when Init failed before making it.
  if (wake_write_) {
    const char byte = 1;
    ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
    (void)ignored;
  }
  // The session tasks still use machine_session_ and machine_, so the tasks are waited for before
  // anything below is torn down.
  tasks_.Close();
  (void)tasks_.Wait();
  listener_.reset();
  if (bound_) ::unlink(o_.socket_path.c_str());
  bound_ = false;
  if (machine_session_) (void)machine_session_->Close();
  machine_session_.reset();
  // After the unlink above: were the lock free earlier, a new daemon could bind the same path and
  // then lose its socket file to that unlink.
  lock_fd_.reset();
}

// Runs until the wake pipe becomes readable or poll fails for a reason other than a signal.
void Daemon::Impl::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    // The listener is non-blocking, so a client that left between poll and accept4 cannot hold the
    // loop here. The accepted socket is a blocking one, which the timeouts set in serve rely on.
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    // The shared fd moves into the task; a closed group drops the connection.
    auto shared = std::make_shared<base::UniqueFd>(std::move(fd));
    (void)tasks_.Go([this, shared] { serve(std::move(*shared)); });
  }
}

// Gives nothing when the image or cgroup cannot be read, the process has ended, or its cgroup is
// the root or lies outside the configured parent. Such a client is still served; its program just
// gets no mark.
std::optional<AppIdentity> Daemon::Impl::identityOf(const process::Process& peer) const {
  auto image = peer.ImagePath();
  auto cgroup = peer.CgroupV2Path();
  // Read while the process is still the one pinned: what was read is its own.
  if (!image || !cgroup || !peer.Alive() || cgroup->empty()) return std::nullopt;
  // The added slash makes this a test for a folder below the parent: with "quilo", "quilo/dns"
  // passes, while "quilo2/dns" and "quilo" itself do not.
  if (!o_.app_cgroup_parent.empty() && !cgroup->starts_with(o_.app_cgroup_parent + "/")) {
    return std::nullopt;
  }
  auto app = AppIdOfFile(*image);
  if (!app) return std::nullopt;
  return AppIdentity{*app, *cgroup};
}

// Hands over the whole set without the counts. It runs under mu_, so the enforcer receives the
// sets in the order in which they changed.
void Daemon::Impl::pushAppsLocked() {
  if (!o_.enforcer) return;
  std::vector<AppIdentity> apps;
  for (const auto& [app, n] : apps_) apps.push_back(app);
  o_.enforcer->SetApps(std::move(apps));
}

// Counts connections per program, so two connections of one program give true and then false here,
// and false and then true from removeApp. The enforcer hears of the first and the last only.
bool Daemon::Impl::addApp(const AppIdentity& app) {
  std::lock_guard lock(mu_);
  for (auto& [known, n] : apps_) {
    if (known == app) {
      ++n;
      return false;
    }
  }
  apps_.emplace_back(app, 1);
  pushAppsLocked();
  return true;
}

bool Daemon::Impl::removeApp(const AppIdentity& app) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < apps_.size(); ++i) {
    // Compares image and cgroup together: the same program in two cgroups has two entries.
    if (apps_[i].first != app) continue;
    if (--apps_[i].second > 0) return false;
    apps_.erase(apps_.begin() + static_cast<ptrdiff_t>(i));
    pushAppsLocked();
    return true;
  }
  return false;
}

// Waits without a time limit, so an idle client keeps its session; the socket's timeouts matter
// only once bytes have arrived. When several descriptors are ready at once, shutdown goes before
// the end of the process, and that before a request.
Daemon::Impl::Wake Daemon::Impl::next(int fd, const process::Process& peer,
                                      wire::SocketStream& stream, wire::Message& out) {
  while (true) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {peer.Pidfd(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Wake::kClosed;
    }
    if (fds[2].revents) return Wake::kShutdown;
    // A process that ended cannot be asked anything more: its session goes, whatever is queued.
    if (fds[1].revents) return Wake::kProcessEnded;
    if (!fds[0].revents) continue;
    auto text = base::ReadFrame(stream, wire::kFrameCap, ErrInvalidParameter);
    // The frame was broken off, timed out or was too large. The process tells which end it was: a
    // dead client counts as ended, a living one as having closed.
    if (!text) return peer.Alive() ? Wake::kClosed : Wake::kProcessEnded;
    out = wire::Decode(*text);
    return Wake::kRequest;
  }
}

// One connection from start to end: check the peer, take its "open" request, serve requests, then
// undo in a fixed order. Returning before the session is open leaves nothing behind but the
// program's count, which the failure path takes back.
void Daemon::Impl::serve(base::UniqueFd fd) {
  // Only the daemon's own user (root) may change the machine's filtering.
  auto peer = pipe::PeerOfSocket(fd.get());
  if (!peer || peer->credentials.uid != ::geteuid() || !peer->process.valid()) return;
  const process::Process& proc = peer->process;
  // Bounds a blocking read or write, so a client that stalls in a frame cannot hold this task, and
  // with it Shutdown, for good.
  timeval limit{kFrameReadSeconds, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  wire::SocketStream stream(fd.get());
  // Returns an error that is true on failure, so "if (send(...)) break" below leaves the loop when
  // the reply could not be written.
  auto send = [&](const wire::Message& m) {
    return base::WriteFrame(stream, wire::Encode(m), wire::kFrameCap, ErrInvalidParameter,
                            ErrEngineFailure);
  };

  wire::Message req;
  if (next(fd.get(), proc, stream, req) != Wake::kRequest) return;
  SessionOptions options;
  // The first frame must be "open" with exactly three lines: name, flags and transaction wait.
  if (req.head != "open" || req.lines.size() != 3 || !number(req.lines[1], options.flags) ||
      !number(req.lines[2], options.txn_wait_ms)) {
    (void)send(wire::ErrorReply(ErrInvalidParameter));
    return;
  }
  options.name = req.lines[0];
  const std::optional<AppIdentity> app = identityOf(proc);
  // Before the session opens, so the enforcer knows the program by the time the client can add
  // filters naming it.
  bool apps_changed = app && addApp(*app);
  auto opened = Session::Open(machine_, options);
  if (!opened) {
    (void)send(wire::ErrorReply(opened.error()));
    // There is no session to re-apply through, so the daemon's own one takes the program's mark
    // out again.
    if (app && removeApp(*app) && machine_session_) (void)machine_session_->Reapply();
    return;
  }
  std::unique_ptr<Session> session = std::move(*opened);
  // A program that has just become known may already be named by stored filters.
  if (apps_changed) (void)session->Reapply();
  {
    std::lock_guard lock(mu_);
    ++sessions_;
  }

  Wake why = Wake::kClosed;
  bool closed_by_request = false;
  // Entered when the ok went out; if it did not, the session is cleaned up straight away as
  // closed.
  if (!send(ok())) {
    while (true) {
      why = next(fd.get(), proc, stream, req);
      if (why != Wake::kRequest) break;
      if (req.head == "close") {
        base::Error err = session->Close();
        // A failed close leaves the session open: the client gets the error and may go on or try
        // again.
        if (err) {
          if (send(wire::ErrorReply(err))) break;
          continue;
        }
        closed_by_request = true;
        (void)send(ok());
        break;
      }
      if (send(handle(*session, req))) break;
    }
  }
  fd.reset();

  // After a "close" request why is still kRequest, so the process does not count as ended here.
  SessionEnd end{options.name, proc.Pid(), why == Wake::kProcessEnded, {}};
  // Before Close, so a table applied by Close is already built without the program's mark.
  if (app) apps_changed = removeApp(*app);
  // A session closed on request is not closed a second time, and its end.error stays empty.
  if (!closed_by_request) end.error = session->Close();
  session.reset();
  // A process that is killed closes its connection a moment before its pidfd tells that it
  // ended: once its objects are gone, give it that moment to tell.
  if (!end.process_ended && !closed_by_request) {
    pollfd pfd{proc.Pidfd(), POLLIN, 0};
    // A signal starts the wait over; a time-out or a ready pidfd ends it.
    while (::poll(&pfd, 1, kEndingMs) < 0 && errno == EINTR) {
    }
  }
  if (!end.process_ended) end.process_ended = !proc.Alive();
  {
    // Before the callback, so Sessions() no longer counts this session when on_session_end runs.
    std::lock_guard lock(mu_);
    --sessions_;
  }
  if (o_.on_session_end) o_.on_session_end(end);
  // The program's mark goes with its last connection.
  if (app && apps_changed && machine_session_) (void)machine_session_->Reapply();
}

// Picks the operation by its name and its number of lines together; a known name with the wrong
// count ends at bad() like an unknown one. Errors of the session travel back as replies and do not
// end the connection.
wire::Message Daemon::Impl::handle(Session& s, const wire::Message& req) {
  const auto& a = req.lines;
  const std::string& op = req.head;
  auto bad = [] { return wire::ErrorReply(ErrInvalidParameter); };
  if (op == "begin" && a.empty()) return replyOf(s.TransactionBegin());
  if (op == "commit" && a.empty()) return replyOf(s.TransactionCommit());
  if (op == "abort" && a.empty()) return replyOf(s.TransactionAbort());
  if (op == "reapply" && a.empty()) return replyOf(s.Reapply());
  if (op == "policy" && a.empty()) {
    auto p = s.EffectivePolicy();
    if (!p) return wire::ErrorReply(p.error());
    return ok(wire::PolicyLines(*p));
  }
  if (a.size() == 1) {
    if (op == "add-provider" || op == "add-sublayer" || op == "add-filter") {
      if (op == "add-provider") {
        auto p = ParseProviderLine(a[0]);
        return p ? objectReply(s.AddProvider(*p)) : bad();
      }
      if (op == "add-sublayer") {
        auto x = ParseSublayerLine(a[0]);
        return x ? objectReply(s.AddSublayer(*x)) : bad();
      }
      auto f = ParseFilterLine(a[0]);
      return f ? objectReply(s.AddFilter(*f)) : bad();
    }
    // This and destroy-enum come before the key is parsed below, because "-" and a handle number
    // are not keys.
    if (op == "enum-sublayers") {
      auto key = optionalKey(a[0]);
      return key ? handleReply(s.CreateSublayerEnumHandle({*key})) : bad();
    }
    if (op == "destroy-enum") {
      EnumHandle h = 0;
      return number(a[0], h) ? replyOf(s.DestroyEnumHandle(h)) : bad();
    }
    // The remaining one-line operations take a key, so a malformed key is refused before the name
    // is looked at.
    auto key = base::ParseUuid(a[0]);
    if (!key) return bad();
    if (op == "get-provider") return objectReply(s.GetProviderByKey(*key));
    if (op == "get-sublayer") return objectReply(s.GetSublayerByKey(*key));
    if (op == "get-filter") return objectReply(s.GetFilterByKey(*key));
    if (op == "delete-filter") return replyOf(s.DeleteFilterByKey(*key));
    return bad();
  }
  if (op == "enum-providers" && a.empty()) return handleReply(s.CreateProviderEnumHandle());
  if (op == "enum-filters" && a.size() == 2) {
    FilterTemplate t;
    // "-" leaves the layer unset, so the enumeration is not narrowed by layer. An unknown name is
    // refused rather than treated like "-".
    if (a[0] != "-") {
      t.layer = LayerFromName(a[0]);
      if (!t.layer) return bad();
    }
    auto key = optionalKey(a[1]);
    if (!key) return bad();
    t.provider_key = *key;
    return handleReply(s.CreateFilterEnumHandle(t));
  }
  // An unknown "page-" name falls through to bad() at the end. A count of 0 parses here and is
  // left to the session to judge.
  if (a.size() == 2 && op.starts_with("page-")) {
    EnumHandle h = 0;
    uint32_t n = 0;
    if (!number(a[0], h) || !number(a[1], n)) return bad();
    if (op == "page-providers") return pageReply(s.EnumProviders(h, n));
    if (op == "page-sublayers") return pageReply(s.EnumSublayers(h, n));
    if (op == "page-filters") return pageReply(s.EnumFilters(h, n));
  }
  return bad();
}

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs; ~Impl does the shutting
// down.
Daemon::~Daemon() = default;

// When Init fails, impl goes out of scope and its destructor releases whatever Init had already
// taken. Plain new is used because make_unique cannot reach the private constructor.
base::Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (base::Error err = impl->Init()) return base::Fail(err);
  return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

void Daemon::Shutdown() { impl_->Shutdown(); }
const std::string& Daemon::SocketPath() const { return impl_->socketPath(); }
size_t Daemon::Sessions() const { return impl_->sessions(); }

}  // namespace quilo::wfp
