/*
 * Starts a user's desktop session on Linux, runs programs in it and observes them through /proc
 * and inotify. Start brings up the X server and then the session bus, learning the display number
 * and the bus address from the first line each writes to a pipe; environment() hands both on to
 * what Run spawns, so Run needs a Start that succeeded. Stop ends the bus's process group and then
 * the X server. The process lists and CreationWatch are independent of Desktop and look at the
 * system directly.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/files.h"
#include "bench/launcher/session.h"

namespace quilo::launcherbench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kXServer = "/usr/bin/Xvfb";
constexpr std::string_view kBus = "/usr/bin/dbus-daemon";
// Applies to each program separately, so Start can wait up to 40 seconds for its two first lines.
constexpr auto kStartPatience = 20s;
constexpr auto kStopPatience = 10s;

// Reads the first line the program writes on fd (without its newline), waiting at most until
// deadline or until program ends; empty when there is none.
std::string firstLine(int fd, const process::Process& program, Clock::time_point deadline) {
  std::string line;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A pidfd polls readable once its process has ended, so one poll waits for output, for the end
    // of the program and for the deadline.
    pollfd p[2] = {{fd, POLLIN, 0}, {program.Pidfd(), POLLIN, 0}};
    // At least 1 ms: a remainder under a millisecond truncates to 0, which would make poll return
    // at once.
    const int n = ::poll(p, 2, static_cast<int>(std::max<int64_t>(left, 1)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output is looked at before the program's end, so a line written just before exit is still
    // read. A closed pipe also sets revents; the read then returns 0 and ends the loop.
    if (p[0].revents != 0) {
      char buf[256];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      line.append(buf, static_cast<size_t>(got));
      if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    } else if (p[1].revents != 0) {
      break;
    }
  }
  // A line cut off before its newline counts as none, so a caller never takes half a display
  // number or address for a whole one.
  return "";
}

// Starts image with args, its standard output a pipe; the program and the first line it wrote.
base::Result<std::pair<process::Process, std::string>> startAndReadLine(
    std::string_view image, process::SpawnOptions options) {
  base::Result<base::UniqueFd> fd = base::OpenForReading(image);
  if (!fd) return base::Fail(fd.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return base::Fail(base::OsErr("pipe2", "", errno));
  base::UniqueFd out_read(fds[0]), out_write(fds[1]);
  options.null_stdio = true;
  options.stdout_fd = out_write.get();
  base::Result<process::Process> program = process::Spawn(fd->get(), options);
  // While this process held the write end open, the pipe would never report end of file after the
  // program closed its own.
  out_write.reset();
  if (!program) return base::Fail(program.error());
  // A missing line is not an error here: the pair carries an empty string, and the caller must
  // check it after taking over the process.
  std::string line = firstLine(out_read.get(), *program, Clock::now() + kStartPatience);
  return std::pair{std::move(*program), std::move(line)};
}

// SIGTERM to the process (to its whole group when group is set), then waits; killed when it does
// not end in time.
void endProcess(process::Process& p, bool group) {
  // Covers a process that was never started, as when Start fails before the bus runs.
  if (!p.valid()) return;
  // A negative id signals a whole process group. That works only for a process that leads its
  // group, as the bus does through new_session; the X server is signalled alone.
  if (group) {
    (void)::kill(-static_cast<pid_t>(p.Pid()), SIGTERM);
  } else {
    (void)p.Signal(SIGTERM);
  }
  if (!p.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopPatience))) {
    if (group) (void)::kill(-static_cast<pid_t>(p.Pid()), SIGKILL);
    (void)p.Kill();
    (void)p.Wait();
  }
  p.Close();
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis.
std::vector<std::string> statFields(const std::filesystem::path& proc) {
  base::Result<std::string> stat = base::ReadFileCapped((proc / "stat").string(), 4096);
  std::vector<std::string> out;
  if (!stat) return out;
  // The last parenthesis is the one to find, because a command name may itself hold spaces and
  // parentheses: "42 (a) b) S 1 40" gives the fields S, 1 and 40.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return out;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return out;
}

// Each live process of uid: its id, with the fields of its stat line (state first).
template <typename Fn>
void forEachLive(uint32_t uid, Fn&& fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    uint32_t pid = 0;
    // Skips the entries of /proc that are not processes, such as "self" and "meminfo".
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    struct stat st {};
    // The owner of a /proc/<pid> folder tells whose process it is. A process that ended since the
    // listing fails the stat and is skipped.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    const std::vector<std::string> fields = statFields(entry.path());
    // Three fields are the least that callers index (state, parent, group). Z is a zombie not yet
    // reaped, X a dead process.
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") continue;
    fn(pid, entry.path(), fields);
  }
}

}  // namespace

base::Result<std::unique_ptr<Desktop>> Desktop::Start(SessionUser user, std::string temp) {
  // Held by the unique_ptr from the start, so each early return below runs the destructor, and
  // with it Stop, on whatever has already started.
  std::unique_ptr<Desktop> d(new Desktop(std::move(user), std::move(temp)));
  base::Result<base::UniqueFd> folder = base::MakeFolders(d->temp_, 0700);
  if (!folder) return base::Fail(folder.error());
  if (::fchown(folder->get(), d->user_.uid, d->user_.gid) != 0) {
    return base::Fail(base::OsErr("fchown", d->temp_, errno));
  }
  if (::access(std::string(kXServer).c_str(), X_OK) != 0) {
    return base::Fail(
        base::Wrap(ErrNoXServer, "%w: " + std::string(kXServer) + " is not installed"));
  }
  // The server writes its display number once it takes connections.
  auto x = startAndReadLine(kXServer, {.args = {std::string(kXServer), "-displayfd", "1", "-screen",
                                                "0", "1366x768x24", "-nolisten", "tcp", "-ac"}});
  if (!x) return base::Fail(base::Wrap(ErrNoXServer, "%w: " + x.error().Text()));
  // Stored before the line is checked, so that a server which gave no display is ended too.
  d->xserver_ = std::move(x->first);
  if (x->second.empty() || x->second.find_first_not_of("0123456789") != std::string::npos) {
    return base::Fail(base::Wrap(ErrNoXServer, "%w: the X server gave no display"));
  }
  // The server writes only the number: "99" becomes ":99".
  d->display_ = ":" + x->second;

  process::SpawnOptions bus;
  // With --nofork the spawned process is the bus itself, which keeps its handle and group id
  // valid; --print-address=1 sends the address to standard output, the pipe read below.
  bus.args = {std::string(kBus),   "--session",
              "--nofork",          "--nopidfile",
              "--print-address=1", "--address=unix:path=" + d->user_.home + "/bus"};
  bus.new_session = true;
  bus.working_dir = d->user_.home;
  bus.run_as = process::SpawnOptions::User{d->user_.uid, d->user_.gid, {d->user_.gid}};
  bus.environment = std::vector<std::string>{
      "HOME=" + d->user_.home, "USER=" + d->user_.name, "LOGNAME=" + d->user_.name,
      "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + d->user_.home};
  auto b = startAndReadLine(kBus, std::move(bus));
  if (!b) return base::Fail(b.error());
  d->bus_ = std::move(b->first);
  if (b->second.empty()) return base::Fail(base::Error::New("the session bus gave no address"));
  d->bus_address_ = b->second;
  return d;
}

Desktop::~Desktop() { Stop(); }

void Desktop::Stop() {
  // Programs started by Run are not ended here: they are in sessions of their own, and their
  // handles belong to the callers.
  endProcess(bus_, true);
  endProcess(xserver_, false);
}

std::vector<std::string> Desktop::environment() const {
  return {"HOME=" + user_.home, "USER=" + user_.name, "LOGNAME=" + user_.name,
          "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + user_.home,
          "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
          // The accessibility bus is no part of what is measured.
          "NO_AT_BRIDGE=1", "TMP=" + temp_,
          // GTK and WebKit keep allocations for the app's life: a sanitizer build reports no
          // leaks of the programs started here.
          "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
}

base::Result<process::Process> Desktop::Run(const std::string& path,
                                            const std::vector<std::string>& args,
                                            const std::string& folder) const {
  base::Result<base::UniqueFd> fd = base::OpenForReading(path);
  if (!fd) return base::Fail(fd.error());
  process::SpawnOptions o;
  o.args = {path};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.working_dir = folder;
  o.new_session = true;
  o.null_stdio = true;
  o.run_as = process::SpawnOptions::User{user_.uid, user_.gid, {user_.gid}};
  o.environment = environment();
  return process::Spawn(fd->get(), o);
}

std::vector<uint32_t> ProcessesRunning(uint32_t uid, std::string_view image) {
  std::vector<uint32_t> out;
  forEachLive(uid, [&](uint32_t pid, const std::filesystem::path& proc, const auto&) {
    std::error_code ec;
    // The link holds the resolved path, so image must be absolute and free of symbolic links. A
    // link that cannot be read gives an empty path, and a binary deleted while running reads with
    // " (deleted)" appended; neither equals the image's path.
    if (std::filesystem::read_symlink(proc / "exe", ec).string() == image) out.push_back(pid);
  });
  return out;
}

std::vector<uint32_t> ProcessesOutsideGroup(uint32_t uid, uint32_t group) {
  std::vector<uint32_t> out;
  forEachLive(
      uid, [&](uint32_t pid, const std::filesystem::path&, const std::vector<std::string>& fields) {
        // After the state: the parent, then the process group.
        if (fields[2] != std::to_string(group)) out.push_back(pid);
      });
  return out;
}

base::Result<CreationWatch> CreationWatch::Start(const std::string& folder, std::string prefix) {
  base::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return base::Fail(base::OsErr("inotify_init1", "", errno));
  // Entries made from here on are queued until WaitFor reads them, so the watch must start before
  // the program that makes them. IN_CREATE does not report files renamed into the folder.
  if (::inotify_add_watch(fd.get(), folder.c_str(), IN_CREATE) < 0) {
    return base::Fail(base::OsErr("inotify_add_watch", folder, errno));
  }
  return CreationWatch(std::move(fd), std::move(prefix));
}

base::Result<bool> CreationWatch::WaitFor(const process::Process& process,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  alignas(inotify_event) std::array<char, 4096> buf;
  // Whether the got bytes of events in buf name an entry with the prefix.
  auto matches = [&](ssize_t got) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
      if (e->len > 0 && std::string_view(e->name).starts_with(prefix_)) return true;
      // Events vary in size: len counts the name with its padding of zero bytes, and is 0 when
      // there is no name. A got of 0 or -1 never enters the loop and so matches nothing.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return false;
  };
  while (true) {
    // Reading comes before the deadline and the process are checked, so an entry already queued is
    // found even with a timeout of zero.
    const ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      return base::Fail(base::OsErr("read", "inotify", errno));
    }
    if (matches(got)) return true;
    if (got > 0) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(process::ErrWaitTimeout);
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {process.Pidfd(), POLLIN, 0}};
    // An interrupted poll falls through to the loop's top, where the time left is computed afresh.
    const int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return base::Fail(base::OsErr("poll", "", errno));
    // The entry may have been made just before the process ended: read once more first.
    if (n > 0 && p[0].revents == 0 && p[1].revents != 0) {
      return matches(::read(fd_.get(), buf.data(), buf.size()));
    }
  }
}

}  // namespace quilo::launcherbench
