/*
 * Wraps Linux system calls and reads of /proc for tests, with most failures returned as an OsErr
 * that names the call. WaitForThreadsGone lists the process's threads and waits for each new one
 * on a thread descriptor, while WaitUntilAsleep and Eventually look again after short sleeps. The
 * two helpers that fork differ in lifetime: ProcessAsUser keeps its child until the destructor
 * closes a pipe and reaps it, and RunInChildWithFileSizeLimit reaps its child before it returns.
 */
#include "testing/testos/testos.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace quilo::testos {

base::Error SetOwner(const std::string& path, uint32_t uid, uint32_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return base::OsErr("chown", path, errno);
  return {};
}

base::Result<uint32_t> OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::OsErr("lstat", path, errno));
  return static_cast<uint32_t>(st.st_uid);
}

base::Error MakeFifo(const std::string& path, uint32_t mode) {
  if (::mkfifo(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return base::OsErr("mkfifo", path, errno);
  }
  // mkfifo takes the umask's bits off mode, so 0666 under umask 022 would give 0644; chmod sets
  // the exact bits. If it fails, the FIFO stays at path.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return base::OsErr("chmod", path, errno);
  }
  return {};
}

base::Result<base::UniqueFd> OpenFifoWriter(const std::string& path) {
  // O_NONBLOCK stays set on the returned descriptor, so a write to a full FIFO fails with EAGAIN
  // rather than blocking.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OsErr("open", path, errno));
  return base::UniqueFd(fd);
}

// setfsuid has no error report: it returns the previous value whether or not it changed it.
FileSystemUidScope::FileSystemUidScope(uint32_t uid)
    : previous_(static_cast<uint32_t>(::syscall(SYS_setfsuid, uid))) {}

// The file-system uid belongs to one thread, so the scope must end on the thread that began it.
FileSystemUidScope::~FileSystemUidScope() { ::syscall(SYS_setfsuid, previous_); }

int64_t ThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

bool WaitUntilAsleep(int64_t tid, std::chrono::milliseconds limit) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;  // the thread has ended
    // "tid (comm) S ...": the state follows the last ')', as comm may hold one.
    size_t close = text.rfind(')');
    // In "71 (a) b) S 1" the last ')' follows b, and the state stands two characters on. S is an
    // interruptible sleep; an uninterruptible wait (D) does not count.
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    // The kernel announces no change of another thread's state; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    // pred gets one last look at the deadline, since it may have come true after the look above.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::set<int64_t> ThreadIds() {
  std::set<int64_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name[0] != '.') out.insert(std::stoll(name));
  }
  return out;
}

namespace {

// A descriptor of one thread rather than of its process (Linux 6.9).
constexpr unsigned kPidfdThread = O_EXCL;

// Waits until thread tid has ended and been reaped: the thread descriptor reports a hang-up once
// the thread is gone from the process. True also when it had gone already.
bool waitGone(int64_t tid, std::chrono::steady_clock::time_point until) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(tid), kPidfdThread));
  // ESRCH means no such thread is left, which is the wanted end; any other error counts as not
  // gone.
  if (fd < 0) return errno == ESRCH;
  base::UniqueFd owned(fd);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // No events asked: poll returns on the hang-up alone, not on the exit before the reaping.
    pollfd p{fd, 0, 0};
    // The cap keeps the timeout within an int. A longer wait, like one cut short by EINTR, goes
    // round again with the time left recomputed.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return true;
  }
}

}  // namespace

bool WaitForThreadsGone(const std::set<int64_t>& before, std::chrono::milliseconds limit) {
  // One deadline covers all threads and passes. Threads started meanwhile show up in the next
  // listing, so only a pass that finds no new one returns true. The calling thread must be in
  // before, or it would wait for its own end.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (int64_t tid : ThreadIds()) {
      if (before.contains(tid)) continue;
      any = true;
      if (!waitGone(tid, until)) return false;
    }
    if (!any) return true;
  }
}

namespace {

size_t countEntries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().filename().string()[0] != '.';
  }
  return n;
}

}  // namespace

Footprint::Footprint() {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), std::chrono::hours(1));
  cancel();
  threads = countEntries("/proc/self/task");
  // The iterator's own descriptor is in this listing and so in every count; comparing two
  // Footprints cancels it out.
  fds = countEntries("/proc/self/fd");
}

base::Error RunWithPrivateFolder(const std::string& folder, const std::function<void()>& fn) {
  base::Error err;
  // unshare moves only the calling thread, hence a thread of its own. The first step that fails
  // sets err and skips the rest, fn included. The chown follows the mount, so it reaches the tmpfs
  // root and not the folder beneath.
  std::thread runner([&] {
    // The new namespace's mounts are made private first, so the tmpfs never propagates back.
    if (::unshare(CLONE_NEWNS) != 0) {
      err = base::OsErr("unshare", "mount namespace", errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      err = base::OsErr("mount --make-rprivate", "/", errno);
    } else if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
      err = base::OsErr("mount tmpfs", folder, errno);
    } else if (::chown(folder.c_str(), ::geteuid(), ::getegid()) != 0) {
      err = base::OsErr("chown", folder, errno);
    } else {
      fn();
    }
  });
  runner.join();
  return err;
}

// The child sends one byte on ready once it holds its new ids, then waits on hold until the
// parent's end closes. Each side closes the ends it does not use, since a read sees the end of a
// pipe only when no writer is left.
ProcessAsUser::ProcessAsUser(uint32_t uid) {
  int ready[2];
  int hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe after fork in a threaded process.
    ::close(ready[0]);
    ::close(hold[1]);
    // Groups go before the user id: after setresuid to an ordinary user the child may no longer
    // change them.
    if (::setsid() < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  char c = 0;
  ssize_t n = -1;
  if (pid_ > 0) {
    do {
      n = ::read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
  }
  // A child that exits early closes ready without a byte, so read returns 0; a failed fork leaves
  // n at -1. Both give false.
  running_ = n == 1;
  ::close(ready[0]);
}

ProcessAsUser::~ProcessAsUser() {
  // This ends the child's read, so it must come before waitpid, which would otherwise wait for a
  // child that never exits.
  if (hold_ >= 0) ::close(hold_);
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

base::Result<ChildEnd> RunInChildWithFileSizeLimit(const std::function<void()>& fn,
                                                   uint64_t max_file_bytes) {
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::OsErr("fork", "", errno));
  if (pid == 0) {
    const rlimit limit{max_file_bytes, max_file_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    // fn works on the child's copy of memory, so its changes there are lost to the parent. _exit
    // skips atexit handlers and the flushing of stdio buffers copied from the parent.
    fn();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::OsErr("waitpid", "", errno));
  }
  ChildEnd end;
  end.exited = WIFEXITED(status);
  // A write past the limit gives exited false, code 0 and signal SIGXFSZ; a normal return of fn
  // gives exited true with both numbers 0.
  end.code = end.exited ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace quilo::testos
