// The service manager itself: it keeps the service database, serves clients on a Unix socket in a
// root-only folder, starts service programs with their channel on descriptor 3, tracks their
// status reports and applies the failure actions when a program ends without having reported
// that it stopped. The program quilo-scmd runs one; tests run one in-process on a fake clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quilo::scm {

// Another manager already serves this run folder.
inline const base::Error ErrManagerRunning = base::Error::New("service manager already running");

struct DaemonOptions {
  // The database is kept at <data_folder>/scm/services.json.
  std::string data_folder;
  // The socket is <run_folder>/scm/scm.sock, in a folder only the manager's user can enter.
  std::string run_folder;
  // Restart delays, start and exit timeouts run on this clock; the real clock when null.
  base::Clock* clock = nullptr;
  // A started program that has not connected its dispatcher by then is killed.
  std::chrono::milliseconds connect_timeout{30000};
  // A program that reported "stopped" and is still running after this is killed.
  std::chrono::milliseconds exit_grace{30000};
  // Services with start type auto are started once the manager serves.
  bool start_auto_services = true;
  // When set, each service runs in a cgroup of its own, "<v2 root>/<cgroup_folder>/<name>" (the
  // name in lower case, bytes other than letters, digits, ".", "_" and "-" as %XX), made at its
  // start and removed once its program has ended; that cgroup is what the filtering engine knows
  // the service's sockets by. The levels of cgroup_folder are made as a start needs them and
  // never removed, as other managers and tests share them. A start that cannot put the program
  // there fails. On a machine without cgroup v2 the services run in the manager's.
  std::string cgroup_folder;
};

// The cgroup folder the manager program gives its services ("quilo").
inline constexpr char kServicesCgroupFolder[] = "quilo";
// A service's cgroup below the v2 root, as DaemonOptions::cgroup_folder says.
std::string ServiceCgroup(std::string_view cgroup_folder, std::string_view service_name);

class Daemon {
 public:
  // Loads the database (a malformed one is refused: ErrBadDatabase), takes the run folder's lock
  // (ErrManagerRunning when another manager holds it), starts serving and starts the auto-start
  // services.
  static base::Result<std::unique_ptr<Daemon>> Start(DaemonOptions options);

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Shuts down (as Shutdown, with exit_grace on the real clock) unless that was done.
  ~Daemon();

  // Stops serving clients and restarting services, sends Shutdown to each running service that
  // accepts it, waits for the programs until ctx ends, then kills those still running and waits
  // for them. Later calls do nothing.
  base::Error Shutdown(const base::Context& ctx);

  // The socket clients connect to.
  std::string SocketPath() const;

  class Impl;

 private:
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilo::scm
