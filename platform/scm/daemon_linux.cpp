#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/files.h"
#include "base/task_group.h"
#include "platform/scm/daemon.h"
#include "platform/scm/database.h"
#include "platform/scm/protocol.h"
#include "platform/process/process.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quilo::scm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxClients = 64;
// Other users may only look services up and read their status (as every signed-in user may ask
// which process runs a service); they get a share of the client slots of their own, so that they
// can never crowd out the manager's own user.
constexpr size_t kMaxQueryClients = 16;
// Environment of service programs: a fixed system path, nothing inherited from the manager.
constexpr const char* kServicePath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string foldName(std::string_view name) { return base::AsciiLowered(name); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfdKill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// The child's side of a start: runs between fork and exec, so only async-signal-safe calls. A
// failure is reported as its errno, negated when it was the move into the cgroup.
[[noreturn]] void execChild(int image, int channel, int devnull, int report, int cgroup_procs,
                            char* const* argv, char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  ::setsid();
  if (cgroup_procs >= 0 && ::write(cgroup_procs, "0", 1) != 1) {
    const int err = -errno;
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // Move what we keep above the standard numbers first, so dup2 below cannot clobber it.
  image = ::fcntl(image, F_DUPFD_CLOEXEC, 10);
  channel = ::fcntl(channel, F_DUPFD_CLOEXEC, 10);
  devnull = ::fcntl(devnull, F_DUPFD_CLOEXEC, 10);
  report = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
  int err = 0;
  if (image < 0 || channel < 0 || devnull < 0 || report < 0) err = errno;
  if (err == 0 && (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0 ||
                   ::dup2(channel, protocol::kChannelFd) < 0)) {
    err = errno;
  }
  if (err == 0) {
    // Nothing else of the manager reaches the service.
    ::syscall(SYS_close_range, protocol::kChannelFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir("/") != 0) err = errno;
  }
  if (err == 0) {
    ::syscall(SYS_execveat, image, "", argv, envp, AT_EMPTY_PATH);
    err = errno;
  }
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Where a service's cgroups go: "<root>/<folder>"; empty when the manager gives none.
std::string cgroupParent(const std::string& folder) {
  if (folder.empty()) return "";
  auto root = process::CgroupV2Root();
  return root ? *root + "/" + folder : "";
}

base::Error startErrorOf(int err) {
  if (err == EACCES || err == EPERM) return ErrAccessDenied;
  return base::Wrap(ErrFileNotFound, "%w: " + std::string(std::strerror(err)));
}

// A service program opened for its start: the file checked is the file run, opened without
// following links and then executed by its descriptor.
struct Program {
  std::vector<std::string> args;
  base::UniqueFd image;
};

base::Error openErrorOf(const base::Error& err, const std::string& program) {
  return base::ErrnoOf(err) == EACCES ? ErrAccessDenied
                                      : base::Wrap(ErrFileNotFound, "%w: " + program);
}

base::Result<Program> openProgram(std::string_view command_line) {
  base::Result<std::vector<std::string>> args = SplitCommandLine(command_line);
  if (!args) return base::Fail(args.error());
  const std::string& program = args->front();
  if (base::CheckPathSyntax(program)) return base::Fail(ErrFileNotFound);
  base::Result<base::UniqueFd> folder = base::OpenFolder(std::string(base::ParentPath(program)));
  if (!folder) return base::Fail(openErrorOf(folder.error(), program));
  base::Result<base::UniqueFd> image =
      base::OpenFileBeneath(*folder, std::string(base::BaseName(program)));
  if (!image) return base::Fail(openErrorOf(image.error(), program));
  return Program{std::move(*args), std::move(*image)};
}

// What a child starts with besides its program: the two ends of its channel, /dev/null for its
// standard streams and the pipe on which it reports a failure before it becomes the program.
struct ChildFds {
  base::UniqueFd ours, theirs;
  base::UniqueFd report_read, report_write;
  base::UniqueFd devnull;
};

base::Result<ChildFds> openChildFds() {
  ChildFds fds;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Fail(base::OsErr("socketpair", "", errno));
  }
  fds.ours.reset(pair[0]);
  fds.theirs.reset(pair[1]);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::OsErr("pipe2", "", errno));
  fds.report_read.reset(report[0]);
  fds.report_write.reset(report[1]);
  fds.devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fds.devnull) return base::Fail(base::OsErr("open", "/dev/null", errno));
  return fds;
}

// A service's own cgroup as made for one start: its folder and its open cgroup.procs, which the
// child writes itself into before it becomes the program.
struct StartCgroup {
  std::string path;
  base::UniqueFd procs;
};

// One try at the cgroup: every missing level of parent, the service's folder below it, then its
// cgroup.procs, each opened below the one before.
base::Result<StartCgroup> makeCgroupOnce(const std::string& parent, const std::string& name) {
  base::Result<base::UniqueFd> folder = base::MakeFolders(parent, 0755);
  if (!folder) return base::Fail(folder.error());
  StartCgroup cgroup{.path = parent + "/" + name};
  if (::mkdirat(folder->get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::OsErr("mkdir", cgroup.path, errno));
  }
  const std::string procs = name + "/cgroup.procs";
  cgroup.procs.reset(::openat(folder->get(), procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!cgroup.procs) return base::Fail(base::OsErr("open", parent + "/" + procs, errno));
  return cgroup;
}

// The levels above a service's cgroup are shared with other managers and with tests, and an
// empty one may be removed by them at any moment (so may the service's own before its program
// entered it, by another manager whose program of that name ended): a folder that vanished while
// the path was being made or entered is made again. An attempt that loses the race costs a few
// system calls (the fork comes only once the folder is open), so the bound is generous: a busy
// remover may win many times in a row on a loaded machine.
constexpr int kCgroupAttempts = 64;

// A removed cgroup folder: gone from its parent (ENOENT), or still open but dead (ENODEV).
bool cgroupVanished(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENODEV;
}

base::Result<StartCgroup> makeStartCgroup(const std::string& parent, const std::string& name) {
  base::Result<StartCgroup> made = makeCgroupOnce(parent, name);
  for (int attempt = 1; attempt < kCgroupAttempts && !made && cgroupVanished(made.error());
       ++attempt) {
    made = makeCgroupOnce(parent, name);
  }
  return made;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A started program: its process and the pidfd it is watched by.
struct Child {
  pid_t pid = 0;
  base::UniqueFd pidfd;
};

// Forks the child, which enters the cgroup (when given) and becomes the program. A child that
// failed before it became the program is reaped and its failure returned (its cgroup removed);
// so is one whose pidfd cannot be opened, after it was killed.
base::Result<Child> forkProgram(Program& program, ChildFds& fds, const StartCgroup* cgroup) {
  std::vector<char*> argv;
  for (std::string& a : program.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_env = kServicePath;
  char* envp[] = {path_env.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::OsErr("fork", "", errno));
  if (pid == 0) {
    execChild(program.image.get(), fds.theirs.get(), fds.devnull.get(), fds.report_write.get(),
              cgroup ? cgroup->procs.get() : -1, argv.data(), envp);
  }
  fds.theirs.reset();
  fds.report_write.reset();
  // The report pipe closes empty once the exec succeeded.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(fds.report_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    reap(pid);
    if (cgroup) ::rmdir(cgroup->path.c_str());
    if (child_err < 0) {
      return base::Fail(base::OsErr("enter cgroup", cgroup ? cgroup->path : "", -child_err));
    }
    return base::Fail(startErrorOf(child_err));
  }
  base::UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    reap(pid);
    return base::Fail(base::OsErr("pidfd_open", "", err));
  }
  return Child{pid, std::move(pidfd)};
}

}  // namespace

std::string ServiceCgroup(std::string_view cgroup_folder, std::string_view service_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char c : base::AsciiLowered(service_name)) {
    const auto u = static_cast<unsigned char>(c);
    if (base::IsAsciiLower(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      name += c;
    } else {
      name += '%';
      name += kHex[u >> 4];
      name += kHex[u & 15];
    }
  }
  // "." and ".." are no folder names of their own.
  if (name == "." || name == "..") name = "%2E" + name.substr(1);
  return cgroup_folder.empty() ? name : std::string(cgroup_folder) + "/" + name;
}

class Daemon::Impl {
 public:
  explicit Impl(DaemonOptions options)
      : options_(std::move(options)),
        cgroup_parent_(cgroupParent(options_.cgroup_folder)),
        clock_(options_.clock ? *options_.clock : base::RealClock()) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  base::Error Init();
  base::Error Shutdown(const base::Context& ctx);
  std::string SocketPath() const { return protocol::SocketPath(options_.run_folder); }
  bool shut() {
    std::lock_guard lock(mu_);
    return shut_;
  }

 private:
  struct Instance {
    uint64_t id = 0;
    pid_t pid = 0;
    base::UniqueFd pidfd;
    base::UniqueFd channel;
    bool connected = false;
    bool stopped_reported = false;
    bool timed_out = false;
    bool exited = false;
    base::Timer connect_timer;
    base::Timer grace_timer;
    std::string cgroup;  // its own cgroup's folder, when it has one
  };

  struct Entry {
    std::string name;
    ServiceConfig config;
    FailureActions actions;
    ServiceStatus status;
    bool marked_for_delete = false;
    std::shared_ptr<Instance> instance;
    uint32_t failures = 0;
    std::optional<base::MonoTime> last_failure;
    base::Timer restart_timer;
    uint64_t restart_gen = 0;
  };

  // Every member below is guarded by mu_ unless noted.
  std::shared_ptr<Entry> findLocked(std::string_view name) {
    auto it = entries_.find(foldName(name));
    return it == entries_.end() ? nullptr : it->second;
  }
  Database snapshotLocked() const;
  base::Error saveLocked(const Database& db) {
    return SaveDatabase(DatabasePath(options_.data_folder), db);
  }
  // Starts the entry's program in its own cgroup (when the manager gives them) and makes it the
  // entry's instance; the error of the first step that failed otherwise.
  base::Error spawnLocked(const std::shared_ptr<Entry>& e);
  // Makes a started program the entry's instance, arms its connect timeout and starts its
  // monitor; when shutting down the program is killed at once (ErrServiceRequestTimeout).
  base::Error adoptLocked(const std::shared_ptr<Entry>& e, Child child, base::UniqueFd channel,
                          std::string cgroup);
  base::Error dependenciesLocked(const Entry& e);
  void applyFailureActionsLocked(const std::shared_ptr<Entry>& e);

  void acceptLoop();
  void serveClient(base::UniqueFd fd, bool query_only);
  protocol::Reply handle(const protocol::Request& req);
  protocol::Reply start(const std::string& name);
  protocol::Reply control(const std::string& name, uint32_t code);

  void monitor(std::shared_ptr<Entry> e, std::shared_ptr<Instance> inst);
  void onChannel(const std::shared_ptr<Entry>& e, const std::shared_ptr<Instance>& inst,
                 const protocol::ChannelMessage& msg);
  void onExit(const std::shared_ptr<Entry>& e, const std::shared_ptr<Instance>& inst,
              const siginfo_t& info);
  size_t liveInstancesLocked() const;

  DaemonOptions options_;
  const std::string cgroup_parent_;  // where the services' cgroups go; empty: none
  base::Clock& clock_;
  base::Context ctx_;  // ends at shutdown; set before any task starts
  base::CancelFunc cancel_;
  base::UniqueFd listener_;  // owned by Init and Shutdown
  base::UniqueFd lock_file_;
  bool bound_ = false;  // the socket file is ours to remove
  base::TaskGroup tasks_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // an instance connected, reported or ended
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by folded name
  uint64_t next_instance_ = 1;
  size_t clients_ = 0;
  size_t query_clients_ = 0;  // the clients of other users, counted apart
  bool shutting_down_ = false;
  bool shut_ = false;
};

Database Daemon::Impl::snapshotLocked() const {
  Database db;
  for (const auto& [key, e] : entries_) {
    db.services.push_back(StoredService{e->name, e->config, e->actions, e->marked_for_delete});
  }
  return db;
}

size_t Daemon::Impl::liveInstancesLocked() const {
  size_t n = 0;
  for (const auto& [key, e] : entries_) n += e->instance ? 1 : 0;
  return n;
}

base::Error Daemon::Impl::Init() {
  if (base::Error err = base::CheckPathSyntax(options_.data_folder)) return err;
  if (base::Error err = base::CheckPathSyntax(options_.run_folder)) return err;
  if (auto f = base::EnsurePrivateFolder(options_.data_folder + "/scm", 0700); !f) {
    return f.error();
  }
  // The socket folder may be entered by everyone (the socket itself decides who may connect);
  // only root writes in it.
  const std::string socket_folder = protocol::SocketFolder(options_.run_folder);
  {
    auto f = base::EnsurePrivateFolder(socket_folder, 0755);
    if (!f) return f.error();
    if (::fchmod(f->get(), 0755) != 0) return base::OsErr("chmod", socket_folder, errno);
  }

  const std::string lock_path = socket_folder + "/scm.lock";
  lock_file_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_file_) return base::OsErr("open", lock_path, errno);
  if (::flock(lock_file_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ErrManagerRunning;
    return base::OsErr("flock", lock_path, errno);
  }

  base::Result<Database> db = LoadDatabase(DatabasePath(options_.data_folder));
  if (!db) return db.error();
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    for (StoredService& s : db->services) {
      // No program of the last run survives it: a service marked for deletion goes now.
      if (s.marked_for_delete) {
        dropped = true;
        continue;
      }
      auto e = std::make_shared<Entry>();
      e->name = s.name;
      e->config = std::move(s.config);
      e->actions = std::move(s.failure_actions);
      entries_[foldName(e->name)] = e;
    }
    if (dropped) {
      if (base::Error err = saveLocked(snapshotLocked())) return err;
    }
  }

  const std::string path = SocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return ErrInvalidParameter;
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket left by a manager that did not shut down; we hold the lock, so it is stale.
    if (!S_ISSOCK(st.st_mode)) return base::Wrap(base::ErrUnsafePath, "%w: " + path);
    if (::unlink(path.c_str()) != 0) return base::OsErr("unlink", path, errno);
  } else if (errno != ENOENT) {
    return base::OsErr("lstat", path, errno);
  }
  listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) return base::OsErr("socket", "", errno);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::OsErr("bind", path, errno);
  }
  bound_ = true;
  // Everyone may connect; the peer's uid decides what it may ask (acceptLoop).
  if (::chmod(path.c_str(), 0666) != 0) return base::OsErr("chmod", path, errno);
  if (::listen(listener_.get(), 64) != 0) return base::OsErr("listen", path, errno);
  tasks_.Go([this] { acceptLoop(); });

  if (options_.start_auto_services) {
    std::lock_guard lock(mu_);
    for (auto& [key, e] : entries_) {
      if (e->config.start_type != kAutoStart || e->instance) continue;
      if (base::Error err = spawnLocked(e)) e->status.win32_exit_code = Win32Code(err);
    }
  }
  return {};
}

base::Error Daemon::Impl::dependenciesLocked(const Entry& e) {
  for (const std::string& dep : e.config.dependencies) {
    std::shared_ptr<Entry> d = findLocked(dep);
    if (!d || !d->instance || d->instance->stopped_reported) return ErrServiceDependencyFail;
  }
  return {};
}

base::Error Daemon::Impl::spawnLocked(const std::shared_ptr<Entry>& e) {
  base::Result<Program> program = openProgram(e->config.binary_path_name);
  if (!program) return program.error();
  for (int attempt = 1;; ++attempt) {
    base::Result<ChildFds> fds = openChildFds();
    if (!fds) return fds.error();
    // The service's own cgroup, which the child enters before it becomes the program.
    std::optional<StartCgroup> cgroup;
    if (!cgroup_parent_.empty()) {
      base::Result<StartCgroup> made =
          makeStartCgroup(cgroup_parent_, ServiceCgroup("", e->name));
      if (!made) return made.error();
      cgroup = std::move(*made);
    }
    base::Result<Child> child = forkProgram(*program, *fds, cgroup ? &*cgroup : nullptr);
    if (child) {
      return adoptLocked(e, std::move(*child), std::move(fds->ours), cgroup ? cgroup->path : "");
    }
    // Removed by another after it was made and before the child entered it: made again.
    if (!cgroup || attempt == kCgroupAttempts || !cgroupVanished(child.error())) {
      return child.error();
    }
  }
}

base::Error Daemon::Impl::adoptLocked(const std::shared_ptr<Entry>& e, Child child,
                                      base::UniqueFd channel, std::string cgroup) {
  auto inst = std::make_shared<Instance>();
  inst->id = next_instance_++;
  inst->pid = child.pid;
  inst->pidfd = std::move(child.pidfd);
  inst->channel = std::move(channel);
  inst->cgroup = std::move(cgroup);
  e->instance = inst;
  e->status = ServiceStatus{};
  e->status.current_state = kStartPending;
  e->status.process_id = static_cast<uint32_t>(child.pid);

  std::weak_ptr<Instance> weak = inst;
  inst->connect_timer = clock_.AfterFunc(options_.connect_timeout, [this, weak] {
    std::lock_guard lock(mu_);
    std::shared_ptr<Instance> i = weak.lock();
    if (!i || i->connected || i->exited) return;
    i->timed_out = true;
    pidfdKill(i->pidfd.get());
  });
  if (!tasks_.Go([this, e, inst] { monitor(e, inst); })) {
    // Shutting down: the program may not outlive the manager.
    inst->connect_timer.Stop();
    pidfdKill(inst->pidfd.get());
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(inst->pidfd.get()), &info, WEXITED);
    e->instance.reset();
    e->status = ServiceStatus{};
    return ErrServiceRequestTimeout;
  }
  return {};
}

void Daemon::Impl::monitor(std::shared_ptr<Entry> e, std::shared_ptr<Instance> inst) {
  const int pidfd = inst->pidfd.get();
  const int channel = inst->channel.get();
  bool open = true;
  std::vector<char> buffer(protocol::kMaxMessage + 1);
  auto readOne = [&]() -> bool {
    const ssize_t n = ::recv(channel, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0 || static_cast<size_t>(n) > protocol::kMaxMessage) {
      // Closed by the program, or a message no dispatcher sends: stop listening to it.
      open = false;
      return false;
    }
    base::Result<protocol::ChannelMessage> msg = json::DecodeStrict<protocol::ChannelMessage>(
        std::string_view(buffer.data(), static_cast<size_t>(n)), protocol::kMaxMessage);
    if (msg) onChannel(e, inst, *msg);
    return true;
  };
  while (true) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {open ? channel : -1, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) readOne();
    if (fds[0].revents != 0) break;
  }
  // Reports sent just before the end still count.
  while (open && readOne()) {
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
  onExit(e, inst, info);
}

void Daemon::Impl::onChannel(const std::shared_ptr<Entry>& e, const std::shared_ptr<Instance>& inst,
                             const protocol::ChannelMessage& msg) {
  std::lock_guard lock(mu_);
  if (e->instance != inst) return;
  if (msg.type == "connect") {
    if (inst->connected) return;
    protocol::ChannelMessage reply{.type = "connected"};
    if (!SameServiceName(msg.name, e->name)) {
      reply.error = Win32Code(ErrServiceNotInProgram);
      (void)protocol::Send(inst->channel.get(), reply);
      return;
    }
    inst->connected = true;
    inst->connect_timer.Stop();
    (void)protocol::Send(inst->channel.get(), reply);
    changed_.notify_all();
    return;
  }
  if (msg.type != "status") return;
  protocol::ChannelMessage ack{.type = "ack", .seq = msg.seq};
  const StatusReport& r = msg.status ? *msg.status : StatusReport{};
  if (!inst->connected) {
    ack.error = Win32Code(ErrInvalidHandle);
  } else if (inst->stopped_reported) {
    ack.error = Win32Code(ErrInvalidHandle);
  } else if (!msg.status || r.current_state < kStopped || r.current_state > kPaused ||
             (r.controls_accepted & ~(kAcceptStop | kAcceptPauseContinue | kAcceptShutdown))) {
    ack.error = Win32Code(ErrInvalidParameter);
  } else {
    ServiceStatus& s = e->status;
    s.current_state = r.current_state;
    s.controls_accepted = r.controls_accepted;
    s.win32_exit_code = r.win32_exit_code;
    s.service_exit_code = r.service_exit_code;
    s.check_point = r.check_point;
    s.wait_hint_ms = r.wait_hint_ms;
    if (r.current_state == kStopped) {
      inst->stopped_reported = true;
      s.controls_accepted = 0;
      s.process_id = 0;
      if (!shutting_down_) {
        std::weak_ptr<Instance> weak = inst;
        inst->grace_timer = clock_.AfterFunc(options_.exit_grace, [this, weak] {
          std::lock_guard lock(mu_);
          std::shared_ptr<Instance> i = weak.lock();
          if (i && !i->exited) pidfdKill(i->pidfd.get());
        });
      }
    }
    changed_.notify_all();
  }
  (void)protocol::Send(inst->channel.get(), ack);
}

void Daemon::Impl::onExit(const std::shared_ptr<Entry>& e, const std::shared_ptr<Instance>& inst,
                          const siginfo_t&) {
  std::lock_guard lock(mu_);
  inst->exited = true;
  inst->connect_timer.Stop();
  inst->grace_timer.Stop();
  if (e->instance != inst) return;
  e->instance.reset();
  // Fails while processes the program left behind are still in it; the next start reuses it.
  if (!inst->cgroup.empty()) ::rmdir(inst->cgroup.c_str());
  const bool crashed = !inst->stopped_reported;
  if (crashed) {
    e->status = ServiceStatus{};
    e->status.win32_exit_code =
        inst->timed_out ? Win32Code(ErrServiceRequestTimeout) : kErrorProcessAborted;
  }
  e->status.process_id = 0;
  changed_.notify_all();

  if (e->marked_for_delete) {
    auto it = entries_.find(foldName(e->name));
    if (it != entries_.end() && it->second == e) {
      entries_.erase(it);
      Database db = snapshotLocked();
      // On a failed write the entry returns as marked when the manager next starts, and is
      // dropped then.
      (void)saveLocked(db);
    }
    return;
  }
  const bool failed =
      crashed || (e->actions.non_crash_failures && e->status.win32_exit_code != kNoError);
  if (failed && !shutting_down_) applyFailureActionsLocked(e);
}

void Daemon::Impl::applyFailureActionsLocked(const std::shared_ptr<Entry>& e) {
  const base::MonoTime now = clock_.Monotonic();
  const uint32_t reset = e->actions.reset_period_s;
  if (e->last_failure && reset != kInfinite &&
      now - *e->last_failure >= std::chrono::seconds(reset)) {
    e->failures = 0;
  }
  if (e->failures < UINT32_MAX) ++e->failures;
  e->last_failure = now;
  const auto& actions = e->actions.actions;
  if (actions.empty()) return;
  const FailureAction& a = actions[std::min<size_t>(e->failures, actions.size()) - 1];
  if (a.type != kActionRestart) return;
  const uint64_t gen = ++e->restart_gen;
  std::weak_ptr<Entry> weak = e;
  e->restart_timer = clock_.AfterFunc(std::chrono::milliseconds(a.delay_ms), [this, weak, gen] {
    std::lock_guard lock(mu_);
    std::shared_ptr<Entry> entry = weak.lock();
    if (!entry || entry->restart_gen != gen || shutting_down_ || entry->instance ||
        entry->marked_for_delete || entry->config.start_type == kDisabled) {
      return;
    }
    auto it = entries_.find(foldName(entry->name));
    if (it == entries_.end() || it->second != entry) return;
    if (base::Error err = spawnLocked(entry)) entry->status.win32_exit_code = Win32Code(err);
  });
}

void Daemon::Impl::acceptLoop() {
  base::Result<int> done = ctx_.DoneFd();
  if (!done) return;
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {*done, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // Only the manager's own user (root) manages services; everyone else may only query.
    base::Result<protocol::PeerCredentials> peer = protocol::PeerOf(conn.get());
    if (!peer) continue;
    const bool query_only = peer->uid != ::geteuid();
    size_t& count = query_only ? query_clients_ : clients_;
    {
      std::lock_guard lock(mu_);
      if (count >= (query_only ? kMaxQueryClients : kMaxClients)) continue;
      ++count;
    }
    auto holder = std::make_shared<base::UniqueFd>(std::move(conn));
    if (!tasks_.Go([this, holder, query_only, &count] {
          serveClient(std::move(*holder), query_only);
          std::lock_guard lock(mu_);
          --count;
        })) {
      std::lock_guard lock(mu_);
      --count;
    }
  }
}

void Daemon::Impl::serveClient(base::UniqueFd fd, bool query_only) {
  while (true) {
    base::Result<protocol::Request> req = protocol::Receive<protocol::Request>(fd.get(), ctx_);
    if (!req) return;
    protocol::Reply reply = query_only && req->op != "open" && req->op != "query_status"
                                ? protocol::Reply{.error = Win32Code(ErrAccessDenied)}
                                : handle(*req);
    if (protocol::Send(fd.get(), reply)) return;
  }
}

protocol::Reply Daemon::Impl::handle(const protocol::Request& req) {
  auto fail = [](const base::Error& err) { return protocol::Reply{.error = Win32Code(err)}; };
  if (base::Error err = ValidateServiceName(req.name)) return fail(err);
  if (req.op == "start") return start(req.name);
  if (req.op == "control") return control(req.name, req.control);

  std::lock_guard lock(mu_);
  if (shutting_down_) return fail(ErrManagerUnavailable);
  std::shared_ptr<Entry> e = findLocked(req.name);

  if (req.op == "create") {
    if (!req.config) return fail(ErrInvalidParameter);
    ServiceConfig config = *req.config;
    if (base::Error err = ValidateConfig(config)) return fail(err);
    if (config.service_start_name.empty()) config.service_start_name = std::string(kLocalSystem);
    if (e) return fail(e->marked_for_delete ? ErrServiceMarkedForDelete : ErrServiceExists);
    Database db = snapshotLocked();
    db.services.push_back(StoredService{req.name, config, {}, false});
    if (base::Error err = saveLocked(db)) return fail(err);
    auto entry = std::make_shared<Entry>();
    entry->name = req.name;
    entry->config = std::move(config);
    entries_[foldName(req.name)] = entry;
    return {};
  }

  if (!e) return fail(ErrServiceDoesNotExist);
  if (req.op == "open") return {};
  if (req.op == "query_config") return {.config = e->config};
  if (req.op == "query_failure_actions") return {.failure_actions = e->actions};
  if (req.op == "query_status") return {.status = e->status};

  if (e->marked_for_delete) return fail(ErrServiceMarkedForDelete);
  const std::string key = foldName(e->name);
  if (req.op == "change_config") {
    if (!req.config) return fail(ErrInvalidParameter);
    ServiceConfig config = *req.config;
    if (base::Error err = ValidateConfig(config)) return fail(err);
    if (config.service_start_name.empty()) config.service_start_name = std::string(kLocalSystem);
    Database db = snapshotLocked();
    for (StoredService& s : db.services) {
      if (foldName(s.name) == key) s.config = config;
    }
    if (base::Error err = saveLocked(db)) return fail(err);
    e->config = std::move(config);
    return {};
  }
  if (req.op == "set_failure_actions") {
    if (!req.failure_actions) return fail(ErrInvalidParameter);
    if (base::Error err = ValidateFailureActions(*req.failure_actions)) return fail(err);
    Database db = snapshotLocked();
    for (StoredService& s : db.services) {
      if (foldName(s.name) == key) s.failure_actions = *req.failure_actions;
    }
    if (base::Error err = saveLocked(db)) return fail(err);
    e->actions = *req.failure_actions;
    return {};
  }
  if (req.op == "delete") {
    Database db = snapshotLocked();
    if (e->instance) {
      for (StoredService& s : db.services) {
        if (foldName(s.name) == key) s.marked_for_delete = true;
      }
    } else {
      std::erase_if(db.services, [&](const StoredService& s) { return foldName(s.name) == key; });
    }
    if (base::Error err = saveLocked(db)) return fail(err);
    e->restart_timer.Stop();
    ++e->restart_gen;
    if (e->instance) {
      e->marked_for_delete = true;
    } else {
      entries_.erase(key);
    }
    return {};
  }
  return fail(ErrInvalidParameter);
}

protocol::Reply Daemon::Impl::start(const std::string& name) {
  auto fail = [](const base::Error& err) { return protocol::Reply{.error = Win32Code(err)}; };
  std::unique_lock lock(mu_);
  if (shutting_down_) return fail(ErrManagerUnavailable);
  std::shared_ptr<Entry> e = findLocked(name);
  if (!e) return fail(ErrServiceDoesNotExist);
  if (e->marked_for_delete) return fail(ErrServiceMarkedForDelete);
  if (e->config.start_type == kDisabled) return fail(ErrServiceDisabled);
  if (e->instance && e->instance->stopped_reported) {
    // The program reported that it stopped and is on its way out (or is killed at the end of
    // its grace period): the new start follows its end.
    std::shared_ptr<Instance> old = e->instance;
    changed_.wait(lock, ctx_.StopToken(), [&] { return old->exited; });
    if (shutting_down_ || !old->exited) return fail(ErrManagerUnavailable);
    if (findLocked(name) != e) return fail(ErrServiceDoesNotExist);
    if (e->marked_for_delete) return fail(ErrServiceMarkedForDelete);
  }
  if (e->instance) return fail(ErrServiceAlreadyRunning);
  if (base::Error err = dependenciesLocked(*e)) return fail(err);
  // A start by request takes the place of a restart still waiting for its delay.
  e->restart_timer.Stop();
  ++e->restart_gen;
  if (base::Error err = spawnLocked(e)) {
    e->status.win32_exit_code = Win32Code(err);
    return fail(err);
  }
  std::shared_ptr<Instance> inst = e->instance;
  // Answer once the program has connected its dispatcher, as the system's manager does.
  changed_.wait(lock, ctx_.StopToken(), [&] { return inst->connected || inst->exited; });
  if (inst->connected) return {};
  if (inst->exited) return fail(ErrServiceRequestTimeout);
  return fail(ErrManagerUnavailable);
}

protocol::Reply Daemon::Impl::control(const std::string& name, uint32_t code) {
  auto fail = [](const base::Error& err) { return protocol::Reply{.error = Win32Code(err)}; };
  std::lock_guard lock(mu_);
  if (shutting_down_) return fail(ErrManagerUnavailable);
  std::shared_ptr<Entry> e = findLocked(name);
  if (!e) return fail(ErrServiceDoesNotExist);
  if (code != kControlStop && code != kControlInterrogate) return fail(ErrInvalidParameter);
  const std::shared_ptr<Instance>& inst = e->instance;
  if (!inst || inst->stopped_reported) return fail(ErrServiceNotActive);
  if (!inst->connected) return fail(ErrServiceCannotAcceptControl);
  if (code == kControlStop) {
    const uint32_t state = e->status.current_state;
    if (state == kStartPending || state == kStopPending) {
      return fail(ErrServiceCannotAcceptControl);
    }
    if (!(e->status.controls_accepted & kAcceptStop)) return fail(ErrInvalidServiceControl);
  }
  protocol::ChannelMessage msg{.type = "control", .control = code};
  if (protocol::Send(inst->channel.get(), msg)) return fail(ErrServiceRequestTimeout);
  return {.status = e->status};
}

base::Error Daemon::Impl::Shutdown(const base::Context& ctx) {
  std::vector<base::Timer> timers;
  {
    std::lock_guard lock(mu_);
    if (shut_ || shutting_down_) return {};
    shutting_down_ = true;
    for (auto& [key, e] : entries_) {
      ++e->restart_gen;
      timers.push_back(e->restart_timer);
      if (e->instance) {
        timers.push_back(e->instance->connect_timer);
        timers.push_back(e->instance->grace_timer);
      }
    }
  }
  // No timer of ours runs from here on (their functions check shutting_down_ under mu_).
  for (base::Timer& t : timers) t.StopAndWait();
  cancel_();
  {
    std::unique_lock lock(mu_);
    for (auto& [key, e] : entries_) {
      const std::shared_ptr<Instance>& inst = e->instance;
      if (inst && inst->connected && !inst->stopped_reported &&
          (e->status.controls_accepted & kAcceptShutdown)) {
        (void)protocol::Send(
            inst->channel.get(),
            protocol::ChannelMessage{.type = "control", .control = kControlShutdown});
      }
    }
    changed_.wait(lock, ctx.StopToken(), [&] { return liveInstancesLocked() == 0; });
    for (auto& [key, e] : entries_) {
      if (e->instance) pidfdKill(e->instance->pidfd.get());
    }
    changed_.wait(lock, [&] { return liveInstancesLocked() == 0; });
  }
  tasks_.Close();
  tasks_.Wait();
  listener_.reset();
  if (bound_) ::unlink(SocketPath().c_str());
  std::lock_guard lock(mu_);
  shut_ = true;
  return {};
}

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Daemon::~Daemon() {
  if (!impl_ || impl_->shut()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 30s);
  (void)impl_->Shutdown(ctx);
  cancel();
}

base::Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  std::unique_ptr<Daemon> daemon(new Daemon(std::move(impl)));
  if (base::Error err = daemon->impl_->Init()) {
    (void)daemon->impl_->Shutdown(base::Context::Background());
    return base::Fail(err);
  }
  return daemon;
}

base::Error Daemon::Shutdown(const base::Context& ctx) { return impl_->Shutdown(ctx); }

std::string Daemon::SocketPath() const { return impl_->SocketPath(); }

}  // namespace quilo::scm
