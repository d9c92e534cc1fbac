// Reaches into a Runtime to set up states that only connection runs produce, so that the
// snapshot's overlays and the gates of commands can be tested without running an engine.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/autoconnect/reducer.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime::testing {

class RuntimePeer {
 public:
  struct RunSetup {
    bool intent_protected = false;
    bool retry_network = false;
    bool route_lost = false;
  };

  static void SetState(Runtime& rt, autoconnect::State state);
  static autoconnect::State State(Runtime& rt);
  static void SetSelection(Runtime& rt, autoconnect::Selection selection);
  static void SetFailureCode(Runtime& rt, controlproto::FailureCode code);
  static void SetOrigin(Runtime& rt, std::optional<MapOrigin> origin);
  static void SetCleanupFailed(Runtime& rt);
  static void SetGuardID(Runtime& rt, std::string id);
  static std::string GuardID(Runtime& rt);
  static std::string Epoch(Runtime& rt);
  static bool Closed(Runtime& rt);

  // A current run with its intent (its guard id taken from the state's generation).
  static std::shared_ptr<Run> InstallRun(Runtime& rt, RunSetup setup);
  // An intent waiting for a reconnect, with no run.
  static std::shared_ptr<ConnectionIntent> InstallWaitingIntent(Runtime& rt, bool intent_protected);
  // The run in progress, or null.
  static std::shared_ptr<Run> CurrentRun(Runtime& rt);
  // The "protected" signal of the current run's attempt window, or null without a run.
  static std::shared_ptr<base::Event> ProtectedSignal(Runtime& rt);
  // The lease steps of a run, alone: startLease, and closeLeaseWithAPI over the runtime's clock.
  static base::Result<std::optional<ConnectionLease>> StartLease(Runtime& rt,
                                                                 const std::shared_ptr<Run>& run,
                                                                 const base::Secret& token);
  // The re-proof period of protected connections, for tests that move the clock far.
  static void SetProofInterval(Runtime& rt, std::chrono::nanoseconds interval);
  // Gives intent a lease that an earlier run could not close, as its run end does.
  static void SetPendingLease(Runtime& rt, ConnectionIntent& intent, base::Uuid id);
  // Waits for every task the runtime started (workers, deadlines, leases, monitors, reconnects).
  static void JoinTasks(Runtime& rt);
  // Ends the current run as its worker would after a clean stop: no current run, the intent gone.
  static void FinishRun(Runtime& rt);
};

}  // namespace quilo::runtime::testing
