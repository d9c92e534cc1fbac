// The service's side of the service manager: reports its way through start pending, running and
// stop pending, and turns Stop, Shutdown, a closed request stream or the host stopping by itself
// into one orderly shutdown at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/queue.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/scm.h"

namespace quilo::servicehost {

inline constexpr std::string_view kServiceName = "QuiloVPN";
inline constexpr uint32_t kWaitHintMs = 10000;
// Service-specific exit codes.
inline constexpr uint32_t kExitStartFailed = 1;
inline constexpr uint32_t kExitCleanupNotProven = 2;

// What the handler needs of a running host.
class ManagedService {
 public:
  virtual ~ManagedService() = default;
  // Set when the host has stopped by itself (or once Shutdown has stopped it).
  virtual const base::Event& Done() const = 0;
  // Stops the host; an error leaves it running for a later attempt.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

using StartFunc =
    std::function<base::Result<std::unique_ptr<ManagedService>>(std::string_view principal)>;

// The manager's channel as the handler uses it (a Dispatcher, or a fake in tests).
class ServiceChannel {
 public:
  virtual ~ServiceChannel() = default;
  virtual base::Error Report(const scm::StatusReport& report) = 0;
  virtual scm::StatusReport LastReport() const = 0;
  virtual base::Queue<scm::ControlRequest>& Requests() = 0;
};

// The channel of a connected dispatcher.
class DispatcherChannel final : public ServiceChannel {
 public:
  explicit DispatcherChannel(scm::Dispatcher& d) : d_(d) {}
  base::Error Report(const scm::StatusReport& report) override {
    return d_.Report(base::Context::Background(), report);
  }
  scm::StatusReport LastReport() const override { return d_.LastReport(); }
  base::Queue<scm::ControlRequest>& Requests() override { return d_.Requests(); }

 private:
  scm::Dispatcher& d_;
};

// An error of a shutdown attempt that no later attempt can cure: the service stops anyway with
// kExitCleanupNotProven. The host is dropped first, which ends its tasks, closes its pipes and
// releases the machine admission; what could not be cleaned up (the traffic block) stays.
using PermanentFailure = std::function<bool(const base::Error&)>;

// Runs the handler to the end and reports "stopped" with its exit codes. Returns the
// service-specific exit code it reported (0 for a clean stop).
uint32_t Execute(ServiceChannel& channel, std::string_view principal, const StartFunc& start,
                 const PermanentFailure& permanent = {});

}  // namespace quilo::servicehost
