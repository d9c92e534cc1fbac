// Operating-system operations that only tests need and the product has no interface for: giving
// a file to another user, FIFOs, acting as another user toward the file system, and watching
// another thread of the test block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::testos {

// Gives the entry at path (not following a link) to uid and gid; an OsError on failure.
base::Error SetOwner(const std::string& path, uint32_t uid, uint32_t gid);
// The owner of the entry at path (not following a link); an OsError on failure.
base::Result<uint32_t> OwnerOf(const std::string& path);

// Makes a FIFO at path with exactly mode; an OsError on failure.
base::Error MakeFifo(const std::string& path, uint32_t mode = 0600);
// Opens the FIFO at path for writing without waiting: fails (an OsError, ENXIO) until a reader
// has it open, so a test can poll for the moment its program waits on the FIFO.
base::Result<base::UniqueFd> OpenFifoWriter(const std::string& path);

// For the life of the object, the calling thread meets file permission checks as uid (its
// file-system user), while everything else still sees its own user.
class FileSystemUidScope {
 public:
  explicit FileSystemUidScope(uint32_t uid);
  ~FileSystemUidScope();
  FileSystemUidScope(const FileSystemUidScope&) = delete;
  FileSystemUidScope& operator=(const FileSystemUidScope&) = delete;

 private:
  uint32_t previous_;
};

// Runs fn on a thread of its own (and waits for it) whose mount namespace is private and has an
// empty tmpfs over the existing folder (mode 0700, owned by the process's user), so a test can
// watch what the product keeps in a real folder such as the user's home without touching it.
// Threads that fn starts share the view; the rest of the process never sees the tmpfs, and it
// goes when the last of those threads ends. An OsError (EPERM without CAP_SYS_ADMIN) when the
// namespace or the mount cannot be made; fn is then not run.
base::Error RunWithPrivateFolder(const std::string& folder, const std::function<void()>& fn);

// The calling thread's kernel thread id.
int64_t ThreadId();
// Waits until thread tid of this process is asleep in the kernel (a blocking read, poll, accept
// or lock wait), for a test that must act only once another thread is inside the call it is to
// end. False when the thread has not gone to sleep within limit or has ended.
bool WaitUntilAsleep(int64_t tid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls pred in real time, every few milliseconds, until it holds; for a change that announces
// itself nowhere (another process's state, a file it writes). False when it still does not hold
// after patience, a generous limit that only a fault reaches.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds patience = std::chrono::minutes(1));

// The kernel thread ids of the process's threads now.
std::set<int64_t> ThreadIds();
// Waits until every thread of this process that is not in before has ended and is gone from the
// process (the kernel reports each one's end on a thread descriptor: nothing is polled), threads
// those threads start meanwhile included. False when one still runs after limit: a thread the
// code under test kept.
bool WaitForThreadsGone(const std::set<int64_t>& before,
                        std::chrono::milliseconds limit = std::chrono::minutes(1));

// The process's threads and descriptors, for a test that shows something leaves none behind.
// The real clock's timer thread, started on first use and kept for the process's life, is
// started first so that it is not counted as the code's under test.
struct Footprint {
  Footprint();
  size_t threads = 0;
  size_t fds = 0;
};

// A child process that takes uid as its real, effective and saved user and group (its groups
// dropped) in a new session of its own, then waits until the object goes away; for tests that
// look at another user's process. Needs root. running() is false when the child could not be
// made or could not take the ids.
class ProcessAsUser {
 public:
  explicit ProcessAsUser(uint32_t uid);
  ~ProcessAsUser();
  ProcessAsUser(const ProcessAsUser&) = delete;
  ProcessAsUser& operator=(const ProcessAsUser&) = delete;

  bool running() const { return running_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  int pid_ = -1;
  int hold_ = -1;  // the child waits until this end of its pipe closes
  bool running_ = false;
};

// How a child process ended.
struct ChildEnd {
  bool exited = false;  // it returned or called exit: code holds the status
  int code = 0;
  int signal = 0;  // otherwise the signal that ended it
};
// Runs fn in a forked child whose files may not grow beyond max_file_bytes (RLIMIT_FSIZE): a
// write past it ends the child with SIGXFSZ on the spot, as a crash would, in the middle of
// whatever it was doing. The child exits with 0 when fn returns. Waits for the child. Call it
// only while the test has no other thread.
base::Result<ChildEnd> RunInChildWithFileSizeLimit(const std::function<void()>& fn,
                                                   uint64_t max_file_bytes);

}  // namespace quilo::testos
