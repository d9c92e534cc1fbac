// The filtering engine as a daemon of its own (the program quilo-filterd), as the system's
// filtering service is: it owns the machine's state file and the kernel's table, and every
// other program reaches them through it (a Machine naming its socket, engine.h).
//
// At its start, before it serves anyone, it applies the persistent objects of the state file to
// the kernel (the sessions of an earlier run and the objects of an earlier boot are gone by then),
// so after a reboot the block is in force as soon as the daemon runs, whether or not a service
// ever starts. A session is one client connection: the daemon pins the client's process (a
// pidfd) and watches it together with the connection; when either ends, the session's dynamic
// objects are deleted and the table re-applied at once.
//
// A client's program is known to the kernel by its cgroup: while a client whose cgroup lies below
// the services' cgroup folder is connected, the app-id conditions naming its program match the
// sockets of that cgroup. Any other client's program (and every program while no cgroup v2
// exists) matches nothing, so its own-program permits fail closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/wfp/enforcer.h"

namespace quilo::wfp {

// Another daemon already owns this state file.
inline const base::Error ErrDaemonRunning = base::Error::New("filter daemon already running");

// The daemon's socket below a machine run folder ("<run>/filterd/filterd.sock"), and the state
// file below a machine data folder ("<data>/filtering/state").
std::string FilterdSocketPath(std::string_view run_folder);
std::string FilteringStatePath(std::string_view data_folder);

// Why a session ended, told after its objects have left the state and the kernel.
struct SessionEnd {
  std::string name;            // the session's name
  uint32_t pid = 0;            // the client's process
  bool process_ended = false;  // the process ended (rather than only closed its connection)
  base::Error error;           // the deletion failed (the objects stay until the next change)
};

struct DaemonOptions {
  std::string state_path;   // absolute and clean; its folder must exist
  std::string socket_path;  // absolute; its folder is made private (0700) when missing
  std::shared_ptr<Enforcer> enforcer;
  base::Clock* clock = nullptr;  // the sessions' transaction wait; none: the real clock
  // The cgroup folder (relative to the v2 root) below which the service manager runs its
  // services; empty: any cgroup but the root.
  std::string app_cgroup_parent = "quilo";
  // Called on the session's thread once a session has ended.
  std::function<void(const SessionEnd&)> on_session_end;
};

class Daemon {
 public:
  // Takes the state file's daemon lock (ErrDaemonRunning when another holds it), puts the
  // persistent objects in force, then serves. Errors of the state or the enforcer are the
  // engine's (ErrEngineFailure).
  static base::Result<std::unique_ptr<Daemon>> Start(DaemonOptions options);
  // Shutdown, unless done.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Stops serving and ends every session (their dynamic objects go; the persistent ones stay in
  // force). Later calls do nothing.
  void Shutdown();

  const std::string& SocketPath() const;
  // The sessions open now.
  size_t Sessions() const;

  class Impl;

 private:
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilo::wfp
