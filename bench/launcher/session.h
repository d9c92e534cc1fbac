// The principal's desktop session for the launcher benchmark, and what the benchmark watches in
// it.
//
// The session is what a desktop login gives the user: an X server of its own (Xvfb, picking a
// free display itself) and the user's session bus, in a process group of its own so that what the
// bus starts on demand ends with it. Programs start in it as the user, each the leader of a
// session of its own (a login session, not the sandbox's), with the session's environment.
// Nothing outlives Stop: each process is ended by its own handle and waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "platform/process/process.h"

namespace quilo::launcherbench {

// No X server could be started (none installed, or it gave no display): the benchmark skips.
inline const base::Error ErrNoXServer = base::Error::New("no X server");

// The user the session is for.
struct SessionUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;  // also the user's runtime folder
};

class Desktop {
 public:
  // Starts the X server (ErrNoXServer when it cannot) and the user's session bus; temp, made
  // for the user when missing, becomes the programs' temporary folder (TMP).
  static base::Result<std::unique_ptr<Desktop>> Start(SessionUser user, std::string temp);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  // Stop().
  ~Desktop();

  // Starts the program at path as the user, in a session of its own, in folder, with argv
  // {path, args...}, the session's environment and standard streams on /dev/null.
  base::Result<process::Process> Run(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& folder) const;
  // The process group of the session bus (what it started on demand runs in it).
  uint32_t BusGroup() const { return bus_.Pid(); }
  const std::string& Display() const { return display_; }
  // Ends the bus's group and the X server, and waits for both. Idempotent.
  void Stop();

 private:
  Desktop(SessionUser user, std::string temp) : user_(std::move(user)), temp_(std::move(temp)) {}
  std::vector<std::string> environment() const;

  SessionUser user_;
  std::string temp_;
  std::string display_;
  std::string bus_address_;
  process::Process xserver_;
  process::Process bus_;
};

// The live processes (ended ones not yet reaped excluded) of uid running the executable image.
std::vector<uint32_t> ProcessesRunning(uint32_t uid, std::string_view image);
// The live processes of uid outside the process group group.
std::vector<uint32_t> ProcessesOutsideGroup(uint32_t uid, uint32_t group);

// A watch on a folder for new entries whose names start with a prefix.
class CreationWatch {
 public:
  static base::Result<CreationWatch> Start(const std::string& folder, std::string prefix);

  // Waits until such an entry is made (true), process ends first (false), or timeout passes
  // (process::ErrWaitTimeout).
  base::Result<bool> WaitFor(const process::Process& process, std::chrono::milliseconds timeout);

 private:
  CreationWatch(base::UniqueFd fd, std::string prefix)
      : fd_(std::move(fd)), prefix_(std::move(prefix)) {}
  base::UniqueFd fd_;
  std::string prefix_;
};

}  // namespace quilo::launcherbench
