// The service program's side of the service manager.
//
// The manager starts a service's program with its channel on descriptor 3. The program checks
// that it was started that way (StartedByServiceManager), connects under its service name, reports
// its status as it goes (start pending with check points and wait hints, running with the
// controls it accepts, stop pending, stopped with its exit codes) and takes the control requests
// the manager sends (Stop, Shutdown, Interrogate) from a queue that closes when the manager goes
// away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/queue.h"
#include "platform/scm/scm.h"

namespace quilo::scm {

// True when this process was started by the service manager: descriptor 3 is a Unix packet
// socket whose other end belongs to this process's parent, and no dispatcher has taken it yet.
bool StartedByServiceManager();

struct ControlRequest {
  uint32_t control = 0;  // kControlStop, kControlShutdown or kControlInterrogate
};

class Dispatcher {
 public:
  // Takes the channel (it is not inherited by programs this one starts) and names the service.
  // ErrNotStartedByManager when the process was not started by the manager (or the channel is
  // taken), ErrServiceNotInProgram when the manager started it for another service.
  static base::Result<std::unique_ptr<Dispatcher>> Connect(const base::Context& ctx,
                                                           std::string_view service_name);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Closes the channel; the request queue closes.
  ~Dispatcher();

  // Reports the status and waits for the manager to take it. ErrInvalidParameter for a report
  // the manager refuses, ErrInvalidHandle after "stopped" was reported, ErrManagerUnavailable
  // when the channel is gone.
  base::Error Report(const base::Context& ctx, const StatusReport& report);
  // The last report the manager took (start pending, check point 0 before any).
  StatusReport LastReport() const;

  // Control requests in the order they came. Closed when the manager closes the channel.
  base::Queue<ControlRequest>& Requests() { return requests_; }

 private:
  explicit Dispatcher(base::UniqueFd channel);
  void readLoop();

  base::UniqueFd channel_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Queue<ControlRequest> requests_;

  mutable std::mutex mu_;
  std::condition_variable_any acked_;
  uint64_t next_seq_ = 1;
  std::map<uint64_t, uint32_t> acks_;  // seq -> error code, until Report takes it
  bool closed_ = false;
  StatusReport last_;
  std::thread reader_;  // last: starts once the members above exist
};

}  // namespace quilo::scm
