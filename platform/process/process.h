// Processes held by a handle that cannot be confused with a later process of the same id.
//
// A Process owns a pidfd and, once a query needs it, a descriptor of the process's /proc folder,
// opened while the pidfd shows the process alive: both keep naming that very process after it
// ends, so a reused id is never read by mistake. Queries of an ended process fail (its /proc
// entries are gone). Where the kernel answers questions about a pidfd directly, the ids are read
// that way, without touching /proc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace quilo::process {

// The process does not exist (or has ended and been reaped).
inline const base::Error ErrNoProcess = base::Error::New("no such process");
// The process has ended; what was asked cannot be answered about it any more.
inline const base::Error ErrProcessEnded = base::Error::New("process has ended");
// The machine (or the process) has no cgroup v2 hierarchy.
inline const base::Error ErrNoCgroupV2 = base::Error::New("no cgroup v2 hierarchy");
// Waiting was given up at the deadline.
inline const base::Error ErrWaitTimeout = base::Error::New("wait timed out");

// A child process ended unsuccessfully: the error of a caller that ran it and wants to say how it
// ended. The exit code is what the system reported (a status code on some systems can exceed
// 16 bits); none when it is not known.
class ExitError : public base::ErrorDetail {
 public:
  explicit ExitError(std::optional<int64_t> code) : code_(code) {}
  const std::optional<int64_t>& code() const { return code_; }
  // "process exited with code N" or "process exited".
  std::string Text() const override;

 private:
  std::optional<int64_t> code_;
};

// A new error carrying an ExitError.
base::Error ExitErr(std::optional<int64_t> code);

// The credentials of a process as the kernel shows them now.
struct Credentials {
  uint32_t real_uid = 0, effective_uid = 0, saved_uid = 0;
  uint32_t real_gid = 0, effective_gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
};

class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  // Pins the process with this id. Fails with ErrNoProcess when there is none (id 0 included).
  static base::Result<Process> Open(uint32_t pid);
  // Takes over a pidfd (for instance the one a socket gives for its peer).
  static base::Result<Process> FromPidfd(base::UniqueFd pidfd);

  bool valid() const { return pidfd_.valid(); }
  uint32_t Pid() const { return pid_; }
  int Pidfd() const { return pidfd_.get(); }

  // Still running (not yet ended). False for a closed handle.
  bool Alive() const;

  // The executable's full path (from /proc/PID/exe).
  base::Result<std::string> ImagePath() const;
  // The process's cgroup in the unified (v2) hierarchy, relative to its root and without the
  // leading "/" ("" for the root itself), from /proc/PID/cgroup; ErrNoCgroupV2 when the kernel
  // shows none.
  base::Result<std::string> CgroupV2Path() const;
  // The start time in clock ticks after boot; together with the id it names one process.
  base::Result<uint64_t> StartTime() const;
  base::Result<uint32_t> ParentPid() const;
  // The session id (the id of the session leader).
  base::Result<uint32_t> SessionId() const;
  base::Result<Credentials> ReadCredentials() const;
  // The real, effective and saved ids as the kernel shows them now, without the supplementary
  // groups (left empty). One query of the pidfd where the kernel has it, so this is the cheap way
  // to ask who a process is.
  base::Result<Credentials> ReadIds() const;

  // An independent handle to the same process.
  base::Result<Process> Retain() const;

  // Waits until the process ends or the timeout passes (ErrWaitTimeout); no timeout waits without
  // limit. For a child of this process the exit code is returned (128 + signal number when a
  // signal ended it) and the child is reaped; for any other process -1.
  base::Result<int> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The same, until the context ends (its error is returned then).
  base::Result<int> Wait(const base::Context& ctx);

  // Sends a signal (pidfd_send_signal, so only to this very process).
  base::Error Signal(int signal) const;
  // Ends the process at once (a signal it cannot catch or ignore); fails as Signal does.
  base::Error Kill() const;

  void Close();

 private:
  friend base::Result<Process> Spawn(int image_fd, const struct SpawnOptions& options);
  // The /proc folder has not been opened yet; kProcDirGone: it cannot be any more.
  static constexpr int kProcDirUnopened = -2;
  static constexpr int kProcDirGone = -1;

  Process(base::UniqueFd pidfd, uint32_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}
  // The descriptor of the process's /proc folder, opened on first use; ErrProcessEnded once the
  // process has ended.
  base::Result<int> ProcDir() const;
  void DropProcDir();
  base::Result<std::string> ReadProcFile(const char* name) const;
  base::Result<std::vector<std::string>> StatFields() const;
  base::Result<int> Reap();

  base::UniqueFd pidfd_;
  // Set once (from kProcDirUnopened) by whichever query comes first; queries may run on several
  // threads at once.
  mutable std::atomic<int> procdir_{kProcDirUnopened};
  uint32_t pid_ = 0;
  bool reaped_ = false;
  int exit_code_ = -1;
};

struct SpawnOptions {
  // argv[0] first.
  std::vector<std::string> args;
  // The working folder of the new process; empty keeps this process's.
  std::string working_dir;
  // Starts the process as the leader of a new session, detached from any terminal.
  bool new_session = false;
  // Connects standard input, output and error to /dev/null.
  bool null_stdio = false;
  // When not -1, the descriptor that becomes the new process's standard output (after
  // null_stdio).
  int stdout_fd = -1;
  // When set, the new process runs as this user: its supplementary groups, then real, effective
  // and saved group, then real, effective and saved user are set before the program starts (the
  // caller must be allowed to; a refusal is Spawn's error).
  struct User {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
  };
  std::optional<User> run_as;
  // When set, the new process's whole environment ("NAME=value" each); otherwise it inherits
  // this process's.
  std::optional<std::vector<std::string>> environment;
};

// Starts the executable open at image_fd (execveat on the descriptor, so the file checked is the
// file run). The environment is inherited unless options give one; no other descriptor is (beyond 0, 1 and 2). Failures
// of the child before exec are reported here as OsError.
base::Result<Process> Spawn(int image_fd, const SpawnOptions& options);

// Runs the executable open at image_fd as Spawn does until it exits: success for exit code 0,
// ExitErr(code) for another. When ctx ends first the program is killed and waited for, and ctx's
// error returned. Spawn's errors as they are.
base::Error RunToExit(const base::Context& ctx, int image_fd, const SpawnOptions& options);

// Takes the output of a program as it comes; an error stops the run.
using OutputSink = std::function<base::Error(std::string_view chunk)>;

// Runs the executable open at image_fd as Spawn does, with standard input and error on /dev/null
// and standard output handed to sink, until the program exits: its exit code (128 + signal number
// when a signal ended it). Output still buffered when it exits is handed over first; output of
// programs it left running is not waited for. When ctx ends, or sink fails, the program is killed
// and waited for, and ctx's or sink's error returned. Spawn's errors as they are.
base::Result<int> RunWithOutput(const base::Context& ctx, int image_fd, SpawnOptions options,
                                const OutputSink& sink);

// Where the unified (v2) cgroup hierarchy is mounted: /sys/fs/cgroup, or /sys/fs/cgroup/unified
// on machines that mount the v1 controllers beside it; ErrNoCgroupV2 when neither is one.
base::Result<std::string> CgroupV2Root();

// The id of this process.
uint32_t CurrentPid();

}  // namespace quilo::process
