/*
 * Implements process handles on Linux on top of pidfds, and starts programs with clone3 and
 * execveat. Queries about ids ask the pidfd first and fall back to /proc; the others read files
 * below a folder descriptor that ProcDir opens once and shares between threads through an atomic.
 * Both forms of Wait poll the pidfd and leave it to Reap to collect and store the exit code, after
 * which the folder is dropped. Spawn prepares all memory before the clone, and the child reports a
 * failure through a pipe that a successful exec closes. RunWithOutput combines these parts in one
 * poll loop over the process, the context and the output pipe.
 */
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "platform/process/process.h"
#include "platform/process/testing/proc_files.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace quilo::process {

namespace {

constexpr std::string_view kDigits = "0123456789";

// Returns -1 with errno set on failure; the kernel makes the descriptor close-on-exec by itself.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True when the pidfd reports that its process has ended.
bool Exited(int pidfd) {
  // A pidfd becomes readable when its process ends, even before it is reaped. The zero timeout
  // makes this a check that does not block.
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A poll that fails counts as still running.
  return n > 0;
}

// What the kernel tells about the process behind a pidfd (its struct pidfd_info as first
// published; newer kernels accept the short form).
struct PidfdInfo {
  // On the way in, the fields asked for; on the way out, the fields the kernel filled.
  uint64_t mask = 0;
  uint64_t cgroup_id = 0;
  uint32_t pid = 0, tgid = 0, ppid = 0;
  uint32_t ruid = 0, rgid = 0, euid = 0, egid = 0, suid = 0, sgid = 0, fsuid = 0, fsgid = 0;
  int32_t exit_code = 0;
};
// The size is part of the ioctl number built below, so a changed layout would ask a different
// question: 16 bytes of 64-bit fields, 12 of process ids, 32 of user and group ids and 4 of exit
// code make 64.
static_assert(sizeof(PidfdInfo) == 64);
constexpr uint64_t kInfoPid = 1u << 0;
constexpr uint64_t kInfoCreds = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// Cleared for good once the kernel turns out not to know the query.
std::atomic<bool> g_pidfd_info{true};
std::atomic<bool> g_proc_files_only{false};

enum class InfoResult { kOk, kGone, kUnavailable };

// Asks the kernel about the process behind pidfd. kGone once the process has been reaped;
// kUnavailable when this kernel cannot answer (the caller reads /proc instead).
InfoResult QueryPidfd(int pidfd, uint64_t mask, PidfdInfo& info) {
  // Relaxed order is enough: the flags guard no other data, and a thread that sees an old value at
  // worst makes one more query.
  if (g_proc_files_only.load(std::memory_order_relaxed) ||
      !g_pidfd_info.load(std::memory_order_relaxed)) {
    return InfoResult::kUnavailable;
  }
  info = PidfdInfo{};
  info.mask = mask;
  int r;
  do {
    r = ioctl(pidfd, kPidfdGetInfo, &info);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    // ENOTTY is the answer to an unknown ioctl, so later queries in this process skip the call.
    // Other errors concern just this one query.
    if (err == ENOTTY) g_pidfd_info.store(false, std::memory_order_relaxed);
    // Some kernels also refuse a live process whose parent they cannot show: only a pidfd that
    // reports the end means the process is gone.
    if (err == ESRCH && Exited(pidfd)) return InfoResult::kGone;
    return InfoResult::kUnavailable;
  }
  // The call can succeed and still leave fields out, so the bits asked for must all have come back
  // before info is used.
  return (info.mask & mask) == mask ? InfoResult::kOk : InfoResult::kUnavailable;
}

// For reads below the pinned /proc folder: ESRCH and ENOENT there mean that the process behind it
// is gone. Other errors keep their errno.
base::Error EndedOr(int err, const char* op) {
  if (err == ESRCH || err == ENOENT) return ErrProcessEnded;
  return base::OsErr(op, "", err);
}

// The digits that open s (a field of a proc file); 0 when there are none or too many.
uint64_t ParseU64(const std::string& s) {
  // The number must start at the first character: "77 x" gives 77, while " 77" gives 0.
  return base::ParseUint<uint64_t>(std::string_view(s).substr(0, s.find_first_not_of(kDigits)))
      .value_or(0);
}

// Reads ids separated by blanks and stops at the first other character: "\t1000\t50\n" gives
// {1000, 50} and "\t-1" gives an empty list. A number too large for 32 bits empties the whole
// list, so callers see a failed parse and not a shortened one.
std::vector<uint32_t> ParseIds(std::string_view text) {
  std::vector<uint32_t> ids;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::string_view digits = text.substr(i, text.find_first_not_of(kDigits, i) - i);
    if (digits.empty()) break;
    const std::optional<uint32_t> id = base::ParseUint<uint32_t>(digits);
    if (!id) return {};
    ids.push_back(*id);
    i += digits.size();
  }
  return ids;
}

}  // namespace

// Makes QueryPidfd report kUnavailable, so that callers take their /proc path. What was learned
// about the kernel is kept apart in g_pidfd_info, so turning this off brings the direct query back
// where it exists.
void ReadProcFilesOnlyForTesting(bool on) { g_proc_files_only.store(on); }

uint32_t CurrentPid() { return static_cast<uint32_t>(::getpid()); }

// The exchange moves ownership of the folder descriptor: the source is left with kProcDirGone and
// its destructor closes nothing.
Process::Process(Process&& other) noexcept
    : pidfd_(std::move(other.pidfd_)),
      procdir_(other.procdir_.exchange(kProcDirGone)),
      pid_(other.pid_),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The folder held so far must be closed here, since the store below would overwrite its number
    // and leak it.
    DropProcDir();
    pidfd_ = std::move(other.pidfd_);
    procdir_.store(other.procdir_.exchange(kProcDirGone));
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Process::~Process() { DropProcDir(); }

void Process::DropProcDir() {
  // Taking the value out and marking the folder gone is one step, so a descriptor is closed by one
  // caller only. ProcDir does not reopen it afterwards.
  int fd = procdir_.exchange(kProcDirGone);
  if (fd >= 0) ::close(fd);
}

// The descriptor returned stays owned by this object; callers must not close it. Threads may race
// through here, and the first to store its descriptor wins.
base::Result<int> Process::ProcDir() const {
  int fd = procdir_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  if (fd == kProcDirGone || !pidfd_.valid() || reaped_) return base::Fail(ErrProcessEnded);
  // Opened while the pidfd shows the process alive: a live process keeps its id, so the folder
  // is that process's.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u", pid_);
  base::UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Saved now because the poll inside Exited may overwrite errno.
  const int open_errno = errno;
  // The check must follow the open. A process alive now was alive during the open too, so its id
  // could not have been reused; a check made before would leave a gap between the two.
  if (Exited(pidfd_.get())) {
    int expected = kProcDirUnopened;
    procdir_.compare_exchange_strong(expected, kProcDirGone, std::memory_order_acq_rel);
    return base::Fail(ErrProcessEnded);
  }
  if (!dir.valid()) return base::Fail(base::OsErr("open", path, open_errno));
  int expected = kProcDirUnopened;
  // On success the member owns the descriptor, hence the release. On failure expected receives the
  // value stored by the other thread, and dir closes the surplus descriptor.
  if (procdir_.compare_exchange_strong(expected, dir.get(), std::memory_order_acq_rel)) {
    return dir.release();
  }
  // Another query opened it first, or the handle was closed meanwhile.
  if (expected >= 0) return expected;
  return base::Fail(ErrProcessEnded);
}

base::Result<Process> Process::Open(uint32_t pid) {
  // An id above INT_MAX would turn negative in the cast to pid_t.
  if (pid == 0 || pid > INT_MAX) return base::Fail(ErrNoProcess);
  base::UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(pid)));
  if (!pidfd.valid()) {
    if (errno == ESRCH) return base::Fail(ErrNoProcess);
    return base::Fail(base::OsErr("pidfd_open", "", errno));
  }
  return Process(std::move(pidfd), pid);
}

base::Result<Process> Process::FromPidfd(base::UniqueFd pidfd) {
  if (!pidfd.valid()) return base::Fail(ErrNoProcess);
  PidfdInfo info;
  // Asks the kernel for the id directly; the code after the switch is reached only when it cannot
  // answer.
  switch (QueryPidfd(pidfd.get(), kInfoPid, info)) {
    case InfoResult::kOk:
      // 0: the process is not visible in this process's pid namespace.
      if (info.pid == 0) return base::Fail(ErrNoProcess);
      return Process(std::move(pidfd), info.pid);
    case InfoResult::kGone:
      return base::Fail(ErrNoProcess);
    case InfoResult::kUnavailable:
      break;
  }
  // The kernel shows the id behind a pidfd in its fdinfo ("Pid:\t-1" once the process is gone).
  std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd.get());
  base::UniqueFd info_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info_fd.valid()) return base::Fail(base::OsErr("open", path, errno));
  char buf[1024];
  ssize_t n = read(info_fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return base::Fail(base::OsErr("read", path, n < 0 ? errno : EIO));
  std::string_view text(buf, static_cast<size_t>(n));
  // The line feed in the pattern ties the match to the start of a line; its 5 characters are
  // skipped below.
  size_t at = text.find("\nPid:");
  if (at == std::string_view::npos) return base::Fail(base::OsErr("read", path, EINVAL));
  auto ids = ParseIds(text.substr(at + 5));
  // "-1" holds no leading digits and yields an empty list; 0 stands for a process outside this pid
  // namespace, as above.
  if (ids.empty() || ids[0] == 0) return base::Fail(ErrNoProcess);
  return Process(std::move(pidfd), ids[0]);
}

// A process that has ended but is not yet reaped already counts as not alive.
bool Process::Alive() const { return pidfd_.valid() && !reaped_ && !Exited(pidfd_.get()); }

// Opens name relative to the pinned folder, not by a path with the id, so the file belongs to the
// process this handle names.
base::Result<std::string> Process::ReadProcFile(const char* name) const {
  auto dir = ProcDir();
  if (!dir) return base::Fail(dir.error());
  base::UniqueFd fd(openat(*dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(EndedOr(errno, "open"));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(EndedOr(errno, "read"));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Stops a file that keeps growing: reading is given up past 1 MiB.
    if (out.size() > (1 << 20)) return base::Fail(base::OsErr("read", name, EFBIG));
  }
  // An empty file is taken as a sign that the process has ended, so callers get text with at least
  // one byte.
  if (out.empty()) return base::Fail(ErrProcessEnded);
  return out;
}

// The fields of /proc/PID/stat after the command name, starting with the state (field 3).
base::Result<std::vector<std::string>> Process::StatFields() const {
  auto text = ReadProcFile("stat");
  if (!text) return base::Fail(text.error());
  // The command name is in parentheses and may itself hold ')' and spaces.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return base::Fail(base::OsErr("parse", "stat", EINVAL));
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.emplace_back(rest.substr(start, i - start));
  }
  // Field N of the file is at index N - 3 here. The highest one used is the start time, field 22
  // at index 19, which needs 20 entries.
  if (fields.size() < 20) return base::Fail(base::OsErr("parse", "stat", EINVAL));
  return fields;
}

base::Result<std::string> Process::ImagePath() const {
  auto dir = ProcDir();
  if (!dir) return base::Fail(dir.error());
  std::string buf(4096, '\0');
  while (true) {
    ssize_t n = readlinkat(*dir, "exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(EndedOr(errno, "readlink"));
    // readlinkat cuts a long path without an error and adds no terminator. Only a result shorter
    // than the buffer is known to be complete; a full one is read again with twice the room, from
    // 4096 up to 65536 bytes.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return base::Fail(base::OsErr("readlink", "exe", ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> Process::CgroupV2Path() const {
  auto text = ReadProcFile("cgroup");
  if (!text) return base::Fail(text.error());
  // One line per hierarchy; the unified one is "0::/path".
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("0::/")) continue;
    // Drops "0::/": "0::/user.slice/a" becomes "user.slice/a", and the root "0::/" becomes the
    // empty string.
    line.remove_prefix(4);
    // A cgroup removed while the process is in it shows " (deleted)".
    if (line.ends_with(" (deleted)")) return base::Fail(ErrNoCgroupV2);
    return std::string(line);
  }
  return base::Fail(ErrNoCgroupV2);
}

base::Result<std::string> CgroupV2Root() {
  constexpr long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC
  for (const char* path : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs st {};
    // The folder may exist with another file system on it, as where v1 controllers are mounted
    // below it, so the file system type decides and not the path.
    if (::statfs(path, &st) == 0 && static_cast<long>(st.f_type) == kCgroup2Magic) return path;
  }
  return base::Fail(ErrNoCgroupV2);
}

base::Result<uint64_t> Process::StartTime() const {
  auto f = StatFields();
  if (!f) return base::Fail(f.error());
  return ParseU64((*f)[19]);
}

base::Result<uint32_t> Process::ParentPid() const {
  auto f = StatFields();
  if (!f) return base::Fail(f.error());
  // The parent is field 4 of the file, hence index 1.
  return static_cast<uint32_t>(ParseU64((*f)[1]));
}

base::Result<uint32_t> Process::SessionId() const {
  auto f = StatFields();
  if (!f) return base::Fail(f.error());
  // The session is field 6 of the file, hence index 3.
  return static_cast<uint32_t>(ParseU64((*f)[3]));
}

base::Result<Credentials> Process::ReadCredentials() const {
  auto text = ReadProcFile("status");
  if (!text) return base::Fail(text.error());
  // Returns what follows "key:" up to the end of the line, or nothing when the key is missing. The
  // leading line feed keeps a key from matching inside another line. The views point into text,
  // which must stay alive while they are used.
  auto line = [&](std::string_view key) -> std::string_view {
    std::string needle = "\n" + std::string(key) + ":";
    size_t at = text->find(needle);
    if (at == std::string::npos) return {};
    size_t start = at + needle.size();
    size_t end = text->find('\n', start);
    return std::string_view(*text).substr(start, end == std::string::npos ? end : end - start);
  };
  auto uids = ParseIds(line("Uid"));
  auto gids = ParseIds(line("Gid"));
  // The kernel lists four ids per line: real, effective, saved and file system. Another count
  // means that the line was missing or not understood.
  if (uids.size() != 4 || gids.size() != 4) {
    return base::Fail(base::OsErr("parse", "status", EINVAL));
  }
  Credentials c;
  c.real_uid = uids[0];
  c.effective_uid = uids[1];
  c.saved_uid = uids[2];
  c.real_gid = gids[0];
  c.effective_gid = gids[1];
  c.groups = ParseIds(line("Groups"));
  return c;
}

base::Result<Credentials> Process::ReadIds() const {
  // The fallback would notice this in ProcDir, but the pidfd query would not look at reaped_, so
  // it is checked up front.
  if (!pidfd_.valid() || reaped_) return base::Fail(ErrProcessEnded);
  PidfdInfo info;
  switch (QueryPidfd(pidfd_.get(), kInfoCreds, info)) {
    case InfoResult::kOk: {
      Credentials c;
      c.real_uid = info.ruid;
      c.effective_uid = info.euid;
      c.saved_uid = info.suid;
      c.real_gid = info.rgid;
      c.effective_gid = info.egid;
      return c;
    }
    case InfoResult::kGone:
      return base::Fail(ErrProcessEnded);
    case InfoResult::kUnavailable:
      break;
  }
  auto c = ReadCredentials();
  // Keeps both ways alike: the pidfd query gives no supplementary groups, so the /proc way must
  // not either.
  if (c) c->groups.clear();
  return c;
}

base::Result<Process> Process::Retain() const {
  if (!pidfd_.valid()) return base::Fail(ErrNoProcess);
  base::UniqueFd pidfd(fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!pidfd.valid()) return base::Fail(base::OsErr("dup", "", errno));
  Process copy(std::move(pidfd), pid_);
  const int dir = procdir_.load(std::memory_order_acquire);
  if (dir >= 0) {
    // Each handle closes its own folder descriptor, so the copy needs a duplicate; sharing the
    // number would close it twice.
    int dup = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return base::Fail(base::OsErr("dup", "", errno));
    copy.procdir_.store(dup);
  } else {
    // Carries the state over: a folder not yet opened can still be opened by the copy, one that is
    // gone stays gone.
    copy.procdir_.store(dir);
  }
  // A copy made after the reaping returns the stored code from Wait. A copy made before it finds
  // no child left to collect later and gets -1.
  copy.reaped_ = reaped_;
  copy.exit_code_ = exit_code_;
  return copy;
}

base::Result<int> Process::Wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!pidfd_.valid()) return base::Fail(ErrNoProcess);
  if (reaped_) return exit_code_;
  int ms = -1;
  // poll takes an int, so longer timeouts are cut to INT_MAX milliseconds; the initial -1 means no
  // limit.
  if (timeout) ms = static_cast<int>(std::min<int64_t>(timeout->count(), INT_MAX));
  pollfd p{pidfd_.get(), POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::OsErr("poll", "", errno));
  if (n == 0) return base::Fail(ErrWaitTimeout);
  return Reap();
}

base::Result<int> Process::Wait(const base::Context& ctx) {
  if (!pidfd_.valid()) return base::Fail(ErrNoProcess);
  if (reaped_) return exit_code_;
  auto done = ctx.DoneFd();
  if (!done) return base::Fail(done.error());
  while (true) {
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {*done, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsErr("poll", "", errno));
    }
    // Looked at before the context, so when both have ended the exit code is returned and not the
    // context's error.
    if (p[0].revents != 0) return Reap();
    // Asks the context itself and not the descriptor's events; if it has not ended, the loop polls
    // again.
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
}

// Collects the exit status once the pidfd shows the process has ended.
base::Result<int> Process::Reap() {
  siginfo_t info{};
  int r;
  do {
    // The pidfd selects the child, so no other child's status is taken by mistake. The casts are
    // needed because P_PIDFD may be the plain number defined above.
    r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // reaped_ stays false on this path, so a later Wait asks again.
    if (errno == ECHILD) return -1;  // not our child: it ended, its code is not ours to read
    return base::Fail(base::OsErr("waitid", "", errno));
  }
  reaped_ = true;
  // For a normal exit si_status is the exit code, otherwise the signal: SIGTERM (15) gives 128 +
  // 15 = 143.
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  // From here on the id may be reused; queries through ProcDir answer ErrProcessEnded.
  DropProcDir();
  return exit_code_;
}

base::Error Process::Signal(int signal) const {
  if (!pidfd_.valid()) return ErrNoProcess;
  if (syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) < 0) {
    if (errno == ESRCH) return ErrProcessEnded;
    return base::OsErr("pidfd_send_signal", "", errno);
  }
  return {};
}

base::Error Process::Kill() const { return Signal(SIGKILL); }

// Lets go of the handle without signalling or reaping the process.
void Process::Close() {
  pidfd_.reset();
  DropProcDir();
}

namespace {

// The kernel's sigaction layout on x86-64 and arm64, for resetting dispositions in the child
// without going through the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Runs in the child between clone and exec: raw system calls only, no allocation, no locks.
[[noreturn]] void ChildExec(int image_fd, int error_fd, const SpawnOptions& o, char** argv,
                            char** envp) {
  // Holds the first failure. Later steps run only while it is 0, so the parent learns of the step
  // that went wrong first.
  int err = 0;
  uint64_t empty_mask = 0;
  // The signal mask passes through exec, so signals blocked in the calling thread would stay
  // blocked in the new program.
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);
  // Exec resets caught signals by itself but keeps ignored ones ignored, so the dispositions of
  // signals 1 to 31 are set to the default here.
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < 32; ++sig) {
    // The kernel refuses to change these two.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  if (o.new_session && syscall(SYS_setsid) < 0) err = errno;
  // Groups before ids: once the user is dropped, the groups can no longer be changed.
  if (!err && o.run_as) {
    const SpawnOptions::User& u = *o.run_as;
    if (syscall(SYS_setgroups, u.groups.size(), u.groups.data()) < 0 ||
        syscall(SYS_setresgid, u.gid, u.gid, u.gid) < 0 ||
        syscall(SYS_setresuid, u.uid, u.uid, u.uid) < 0) {
      err = errno;
    }
  }
  // Comes after the switch of user, so the new user's own rights decide whether the folder can be
  // entered.
  if (!err && !o.working_dir.empty() && syscall(SYS_chdir, o.working_dir.c_str()) < 0) {
    err = errno;
  }
  if (!err && o.null_stdio) {
    long null_fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
    if (null_fd < 0) {
      err = errno;
    } else {
      // The open may itself have returned 0, 1 or 2 when that number was free. dup3 refuses equal
      // numbers, so that one is skipped, and the descriptor is closed only when it lies above the
      // three.
      for (int fd = 0; fd < 3; ++fd) {
        if (null_fd != fd) syscall(SYS_dup3, null_fd, fd, 0);
      }
      if (null_fd > 2) syscall(SYS_close, null_fd);
    }
  }
  if (!err && o.stdout_fd >= 0) {
    // dup3 yields a descriptor without close-on-exec. It fails when both numbers are equal, so for
    // 1 the flag is cleared instead.
    const long r =
        o.stdout_fd == 1 ? syscall(SYS_fcntl, 1, F_SETFD, 0) : syscall(SYS_dup3, o.stdout_fd, 1, 0);
    if (r < 0) err = errno;
  }
  // The range is marked close-on-exec and not closed at once, because image_fd is needed for the
  // exec and error_fd to report its failure.
  if (!err) {
    // Nothing of this process's beyond standard I/O reaches the new program.
    syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The empty path with AT_EMPTY_PATH runs the file behind image_fd itself. The call returns
    // only when it fails.
    syscall(SYS_execveat, image_fd, "", argv, envp, AT_EMPTY_PATH);
    err = errno;
  }
  syscall(SYS_write, error_fd, &err, sizeof err);
  // Leaves without exit handlers or flushing of buffers, both of which are copies of the parent's.
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

}  // namespace

base::Result<Process> Spawn(int image_fd, const SpawnOptions& options) {
  if (image_fd < 0 || options.args.empty()) return base::Fail(base::OsErr("spawn", "", EINVAL));
  // Built before the clone because the child must not allocate. The pointers lead into options,
  // which the child sees in its own copy of the memory.
  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A list that is set but empty gives an empty environment; only a missing one falls back to
  // environ.
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return base::Fail(base::OsErr("pipe", "", errno));
  base::UniqueFd err_read(fds[0]), err_write(fds[1]);

  int pidfd = -1;
  clone_args args{};
  // The pidfd is created together with the child, so there is no moment in which the id could come
  // to mean another process.
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
  // Makes it an ordinary child, which waitid finds without special flags.
  args.exit_signal = SIGCHLD;
  long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return base::Fail(base::OsErr("clone3", "", errno));
  if (pid == 0) {
    ChildExec(image_fd, err_write.get(), options, argv.data(),
              options.environment ? envp.data() : environ);
  }

  base::UniqueFd pidfd_owned(pidfd);
  // The read below ends only when no write end is left open, so this process's own must go first.
  err_write.reset();
  int child_err = 0;
  ssize_t n;
  do {
    // Blocks until the child has either started the program, which closes the pipe and gives 0
    // bytes, or written its errno.
    n = read(err_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  Process proc(std::move(pidfd_owned), static_cast<uint32_t>(pid));
  // The child exits right after its report, so this wait is short and leaves no zombie behind.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    (void)proc.Wait();
    return base::Fail(base::OsErr("execveat", "", child_err));
  }
  return proc;
}

namespace {

// Hands what the pipe holds now to sink: false once the pipe has ended (or failed).
base::Result<bool> drainPipe(int fd, const OutputSink& sink) {
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (base::Error err = sink(std::string_view(buffer, static_cast<size_t>(n)))) {
        return base::Fail(err);
      }
      continue;
    }
    // No process holds the write end any more.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return base::Fail(base::OsErr("read", "", errno));
  }
}

// Returns err whatever becomes of the kill and the wait, so the cause of the stop is what the
// caller sees.
base::Error stopRun(Process& proc, base::Error err) {
  (void)proc.Kill();
  (void)proc.Wait();
  return err;
}

}  // namespace

base::Result<int> RunWithOutput(const base::Context& ctx, int image_fd, SpawnOptions options,
                                const OutputSink& sink) {
  // A context that has already ended is reported before anything is started.
  auto done = ctx.Done() ? base::Result<int>(base::Fail(ctx.Err())) : ctx.DoneFd();
  if (!done) return base::Fail(done.error());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return base::Fail(base::OsErr("pipe", "", errno));
  base::UniqueFd out_read(fds[0]), out_write(fds[1]);
  // Affects the read end alone; the program's writes still block when the pipe is full.
  if (fcntl(out_read.get(), F_SETFL, O_NONBLOCK) < 0) {
    return base::Fail(base::OsErr("fcntl", "", errno));
  }
  options.null_stdio = true;
  options.stdout_fd = out_write.get();
  base::Result<Process> proc = Spawn(image_fd, options);
  // Otherwise this process's own write end would keep the pipe from ever reporting its end.
  out_write.reset();
  if (!proc) return base::Fail(proc.error());
  bool open = true;
  while (true) {
    pollfd p[3] = {{proc->Pidfd(), POLLIN, 0}, {*done, POLLIN, 0}, {out_read.get(), POLLIN, 0}};
    // An ended pipe is ready at every poll and would make the loop spin, so it is left out once
    // open is false.
    if (poll(p, open ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(stopRun(*proc, base::OsErr("poll", "", errno)));
    }
    if (ctx.Done()) return base::Fail(stopRun(*proc, ctx.Err()));
    // An exit also triggers a drain, even if the pipe was not reported ready: the program may have
    // written between the two checks. What it wrote before its end is in the pipe by now.
    if (open && (p[2].revents != 0 || p[0].revents != 0)) {
      base::Result<bool> still = drainPipe(out_read.get(), sink);
      if (!still) return base::Fail(stopRun(*proc, still.error()));
      open = *still;
    }
    // Uses the same poll result as the drain above, so the last output has been handed over. If
    // the program leaves a background process that holds the pipe, the drain stops at EAGAIN and
    // the exit code is returned anyway.
    if (p[0].revents != 0) return proc->Wait();
  }
}

}  // namespace quilo::process
