// The connection runtime: the connection core of the service program.
//
// One Runtime per control server. It keeps what the user wants (the connection intent and the
// server selection), the reducer's state, the one current connection run, the last failure code
// and the coarse map origin, together with the handles it acts through: the engine owner, the
// traffic guard, the planner, the access check and the lease API (collaborators.h). Every
// operation takes the one runtime lock, so a snapshot taken after an operation shows its effect.
//
// Lock order: mu_, then the guard's own lock. mu_ is held while the reducer runs and while the
// guard's Admit, ResumeAllowed, Blocked, RequestStop, Stop and Close run; never across account
// requests, engine start and stop, the guard's Start, SetCandidate, Retire, AllowControl and
// Tunnel, or a traffic proof.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <vector>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/secret.h"
#include "base/task_group.h"
#include "base/uuid.h"
#include "core/account/bootstrap.h"
#include "core/autoconnect/candidates.h"
#include "core/autoconnect/reducer.h"
#include "service/engine/document.h"
#include "service/runtime/collaborators.h"
#include "service/runtime/errors.h"
#include "service/runtime/control.h"

namespace quilo::runtime {

namespace testing {
class RuntimePeer;
}  // namespace testing

class Runtime;

// The runtime generation may go no higher, so that a "begin" and a later "disconnect" cannot
// overflow.
inline constexpr int64_t kGenerationCeiling = INT64_MAX - 2;

// A reservation of the runtime for a maintenance or update operation. Only the exact token
// releases it. The zero token stands for none.
struct MaintenanceToken {
  const Runtime* runtime = nullptr;
  std::string epoch;
  std::string operation;
  std::array<uint8_t, 16> nonce{};
  bool zero() const { return runtime == nullptr && epoch.empty() && operation.empty(); }
  friend bool operator==(const MaintenanceToken&, const MaintenanceToken&) = default;
};

// The user's wish to stay connected; outlives its runs.
struct ConnectionIntent {
  bool explicit_stop = false;
  base::Context ctx;  // not derived from any request
  base::CancelFunc cancel;
  // Reached "protected" at least once, or resumed a protected connection of an earlier service
  // process; only such intents reconnect after network failures.
  bool is_protected = false;
  bool waiting = false;  // a reconnect is pending
  // Planner, access check and lease API of the intent's account origin.
  OriginServiceBinding binding;
  int failures = 0;  // reconnects since the last "protected", 0..5
  // A lease whose close failed at a run end; closed before the next connect.
  std::optional<base::Uuid> pending_lease;
  // While a reconnect waits: the failure code the lost run ended with, which the snapshot shows
  // again when the reconnect comes to nothing.
  controlproto::FailureCode lost_code;
};

// One connection attempt, with its recoveries.
struct Run {
  std::shared_ptr<ConnectionIntent> intent;
  std::atomic<bool> retry_network{false};  // read and written without the lock
  std::atomic<bool> route_lost{false};     // read and written without the lock
  base::Context ctx;  // child of the intent's context
  base::CancelFunc cancel;
  // Signal: set when the run has fully ended.
  std::shared_ptr<base::Event> done = std::make_shared<base::Event>();
  bool origin_revoked = false;

  // From the binding of the intent's account origin; fixed when the run is made.
  std::string account_origin;
  Planner prepare;
  AccessVerifier check_access;
  std::shared_ptr<ConnectionLeaseAPI> leases;
  bool want_origin = false;  // the connect asked for the map origin

  // Guarded by the runtime lock: the current attempt window and its "protected" signal (a new
  // one per recovery), and the node that was in use before the last recovery.
  base::WallTime deadline;
  std::shared_ptr<base::Event> proven = std::make_shared<base::Event>();
  // Ends the current window's deadline timer; called with "protected", so the timer is gone by
  // the time the signal is seen.
  base::CancelFunc window_cancel;
  std::string avoided_node_id;

  // Wakes the protected watch: its tickers, and a lost route (which need not wait for a tick).
  struct WatchWake {
    std::mutex mu;
    std::condition_variable_any cv;
    bool watch = false;
    bool reproof = false;
  };
  std::shared_ptr<WatchWake> wake = std::make_shared<WatchWake>();
  // Marks the route of the protected candidate lost and wakes the watch.
  void LoseRoute() {
    route_lost.store(true);
    {
      std::lock_guard lock(wake->mu);
      wake->watch = true;
    }
    wake->cv.notify_all();
  }

  // Used by the worker task alone: start keys of documents that failed to start in this run,
  // as a set and in the order they were added (at most kMaxFailedStartups).
  std::set<std::array<uint8_t, 32>> failed_startups;
  std::deque<std::array<uint8_t, 32>> failed_startup_order;

  // Forgets the oldest beyond this many.
  static constexpr size_t kMaxFailedStartups = 64;
  // Remembers a document that failed to start, unless the run has ended or it has no key.
  void rememberFailedStartup(const engine::Document& document);
  // The documents that failed to start in this run after the others, each group in its order.
  std::vector<engine::Document> orderAfterFailedStartups(std::vector<engine::Document> documents) const;
};

// What the service account client of the web origin gives the runtime.
struct AccountCollaborators {
  Planner prepare;                             // the planner of the web origin
  AccessVerifier check_access;                 // the access check over the client's bootstrap
  std::shared_ptr<ConnectionLeaseAPI> leases;  // the client itself
  OriginTrustFunc origin_trust;                // catalog admission of a second client
  OriginFactoryFunc origin_factory;            // binding of an admitted origin
};

struct EngineCollaborators {
  std::shared_ptr<NativeOwner> owner;
};

struct GuardCollaborators {
  std::shared_ptr<SystemGuard> guard;
  Verifier verify;  // the guarded traffic proof that replaces the plain one
};

// How New makes its collaborators. Each factory runs once, in this order; the guard's is given
// the engine owner so that it can build the guarded proof over it.
struct RuntimeFactories {
  std::function<base::Result<AccountCollaborators>()> account;
  std::function<base::Result<EngineCollaborators>()> engine;
  std::function<base::Result<GuardCollaborators>(const std::shared_ptr<NativeOwner>& owner)> guard;
};

struct RuntimeOptions {
  RuntimeFactories factories;
  // The account origin of a request that names none.
  std::string web_origin;
  // Whether an account origin is in canonical form; an origin it refuses is rejected.
  std::function<bool(std::string_view origin)> canonical_origin;
  // Whether an account origin is one of the built-in ones, which need no catalog trust; the
  // account package's list when null.
  std::function<bool(std::string_view origin)> configured_origin;
  // Every time reading and timer of the runtime; the real clock when null.
  base::Clock* clock = nullptr;
};

// The fixed quantities of a connection run.
inline constexpr std::chrono::seconds kAttemptBudget{75};     // one attempt window
inline constexpr std::chrono::seconds kCandidateBudget{12};   // one candidate while others remain
inline constexpr std::chrono::seconds kProofInterval{10};     // re-proof of a protected connection
inline constexpr std::chrono::seconds kReproofLimit{8};       // bound of one re-proof
// A protected connection moves to a fresh plan this long before its document expires (at most
// half the document's remaining life), so that the engine never reaches the expiry.
inline constexpr std::chrono::seconds kPlanRefreshLead{120};
inline constexpr std::chrono::milliseconds kWatchPeriod{20};  // engine watch while protected
inline constexpr std::chrono::milliseconds kProofPoll{10};    // proof wait's engine poll
inline constexpr std::chrono::milliseconds kUnverifiedPause{200};
inline constexpr std::chrono::seconds kPreparationRetry{2};  // recovery preparation retry
inline constexpr std::chrono::seconds kAccessInterval{30};   // access check while protected
inline constexpr std::chrono::seconds kAccessCheckLimit{3};  // one access check
inline constexpr std::chrono::seconds kReconnectDelay{2};    // the first reconnect's wait
inline constexpr std::chrono::seconds kReconnectCap{30};     // no reconnect waits longer
inline constexpr int kReconnectSteps = 5;                    // doublings counted at most
inline constexpr std::chrono::seconds kPendingLeaseClose{8};  // closing a leftover lease

// Loads the device's bootstrap from the account service; the account client's Bootstrap.
using BootstrapLoader = std::function<base::Result<account::Bootstrap>(
    const base::Context& ctx, const base::Secret& device_token)>;
// The access check over a bootstrap loader: ErrAccessDenied when the account lost automatic
// connection, its entitlement or its data quota (also for a 401 or 403 answer);
// ErrRouteUnavailable when the document's server profile is no longer offered; the loader's or
// the bootstrap's own error otherwise (those never end a connection).
AccessVerifier accessCheck(BootstrapLoader load, base::Clock& clock);

class Runtime {
 public:
  // Builds the collaborators, draws the epoch and installs the traffic guard. Fails with
  // ErrConnectionUnavailable when a factory is missing (as in options without collaborators),
  // the random source or the guard fails, else with the error of the factory that failed. The
  // service host passes the installed service's collaborators (servicehost::ServiceRuntimeOptions);
  // tests pass fakes (testing/fakes.h).
  static base::Result<std::unique_ptr<Runtime>> New(RuntimeOptions options);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The state every control reply carries, with the overlays that explain pending work.
  runtime::Snapshot Snapshot() const;

  // Asks for a protected connection. An empty account origin means the web origin.
  base::Error ConnectAtOrigin(std::string_view epoch, int64_t generation,
                              const base::Secret& device_token, std::string_view account_origin,
                              const autoconnect::Selection& selection, bool map_origin);
  base::Error Connect(std::string_view epoch, int64_t generation, const base::Secret& device_token,
                      const autoconnect::Selection& selection, bool map_origin) {
    return ConnectAtOrigin(epoch, generation, device_token, "", selection, map_origin);
  }
  // Withdraws the map origin; works in every phase.
  base::Error ForgetOrigin(std::string_view epoch, int64_t generation);
  // Ends the intent and its run.
  base::Error Stop(std::string_view epoch, int64_t generation);
  // Closes the runtime for good (every later connect is busy), waits for its tasks within ctx, then
  // closes the guard. May be called again after ctx ended early.
  base::Error Close(const base::Context& ctx);
  // While protected: replaces the selection and moves the run to it through a recovery.
  base::Error ChangeSelection(std::string_view epoch, int64_t generation,
                              const autoconnect::Selection& selection);
  // While protected: pins the selection to the country of the server in use.
  base::Error PinCountry(std::string_view epoch, int64_t generation, std::string_view country_code);

  // Reserves the runtime for a maintenance operation while nothing runs.
  base::Result<MaintenanceToken> ReserveMaintenance(std::string_view epoch,
                                                    std::string_view operation);
  base::Error ReleaseMaintenance(const MaintenanceToken& token);

 private:
  friend class testing::RuntimePeer;

  Runtime() = default;

  base::Clock& clock() const { return *clock_; }
  int64_t nowUnixMilli() const;
  bool currentLocked(std::string_view epoch, int64_t generation) const;
  // Whether a connect may begin now; intent is the waiting intent of a reconnect, or null.
  bool canConnectLocked(const ConnectionIntent* intent) const;
  // The shared gate of selection changes and country pins.
  bool selectionGateLocked() const;
  std::string guardIDLocked(int64_t generation) const;

  // The connect routine; intent is the waiting intent of a reconnect, or null.
  base::Error connectAtOrigin(std::string_view epoch, int64_t generation,
                              const base::Secret& device_token, std::string_view account_origin,
                              const autoconnect::Selection& selection, bool map_origin,
                              const std::shared_ptr<ConnectionIntent>& intent);
  // The steps of a connect. The binding of the origin: the waiting intent's, the web origin's, or
  // one admitted now (without the lock); ErrRetiredState or ErrBusy when no connect may begin.
  base::Result<OriginServiceBinding> connectBinding(
      std::string_view epoch, int64_t generation, const std::string& origin,
      const std::shared_ptr<ConnectionIntent>& waiting);
  // A new intent whose begin has this generation, admitted into the guard
  // (ErrConnectionUnavailable when the guard refuses).
  base::Result<std::shared_ptr<ConnectionIntent>> newIntentLocked(
      int64_t generation, const OriginServiceBinding& binding);
  // A run of intent over the origin's binding, with its attempt window ending at deadline.
  static std::shared_ptr<Run> newRun(const std::shared_ptr<ConnectionIntent>& intent,
                                     const OriginServiceBinding& binding, std::string origin,
                                     base::WallTime deadline, bool map_origin);
  // Makes run current in state and starts its worker; when no worker can start, everything is
  // left as it was and the result is ErrConnectionUnavailable.
  base::Error startRunLocked(const std::shared_ptr<Run>& run, autoconnect::State state,
                             bool new_intent, const base::Secret& device_token);
  OriginServiceBinding defaultBindingLocked() const;
  // Admits an account origin other than the web origin and builds its binding (origin.cpp).
  base::Result<OriginServiceBinding> admitServiceOrigin(std::string_view origin);

  // The tasks of a run (attempt.cpp).
  void execute(const std::shared_ptr<Run>& run, base::Secret device_token);
  void deadline(const std::shared_ptr<Run>& run, const base::Context& window,
                std::shared_ptr<base::Event> proven, int64_t generation);
  bool startDeadlineLocked(const std::shared_ptr<Run>& run);
  struct EventResult {
    autoconnect::Action action = autoconnect::Action::kUnset;
    int64_t generation = 0;
    std::optional<autoconnect::Candidate> candidate;
    bool valid = false;
  };
  struct EventArgs {
    std::vector<autoconnect::Candidate> candidates;
    std::string profile_id;
    std::optional<MapOrigin> origin;
    bool with_origin = false;
  };
  // One reducer event for run while it is current and live; not valid otherwise.
  EventResult eventWithOrigin(const Run& run, autoconnect::EventType type, EventArgs args);
  // Records code while run is current and live and the phase is not "failed".
  void setFailure(const Run& run, controlproto::FailureCode code);
  // Whether the last preparation failure of run is one a reconnect may cure.
  void recordPreparationFailure(Run& run, const base::Error& err);
  // The worker's way out: lease and guard first, then the state.
  struct LeaseHold {
    std::optional<ConnectionLease> lease;
    std::shared_ptr<base::Event> renewal_done;  // set when the renewal task has ended
  };
  void endRun(const std::shared_ptr<Run>& run, const base::Secret& device_token,
              const LeaseHold& hold, bool clean);
  // At the end of a clean run: keeps the intent and starts a reconnect task after the back-off
  // delay when the run's failure may be cured by a retry; false when no reconnect follows.
  bool scheduleReconnectLocked(const std::shared_ptr<Run>& run, const base::Secret& device_token,
                               const autoconnect::Selection& selection);
  // The reconnect task: waits, closes a pending lease, connects the waiting intent again; drops
  // the intent when nothing came of it.
  void reconnect(const std::shared_ptr<ConnectionIntent>& intent, std::string account_origin,
                 autoconnect::Selection selection, base::Secret device_token,
                 std::chrono::nanoseconds delay, int64_t generation);
  // Closes the intent's pending lease, if any: done (or none), worth another try after a longer
  // wait, or hopeless (the reconnect ends).
  enum class PendingClose { kDone, kRetry, kGiveUp };
  PendingClose closePendingLease(ConnectionIntent& intent, const base::Secret& device_token);
  // The reconnect task's end: drops the intent when nothing came of it, and finishes a stop that
  // came while it waited. A dropped intent's "network_wait" gives way to ended_by.
  void finishReconnect(const std::shared_ptr<ConnectionIntent>& intent, int64_t generation,
                       const controlproto::FailureCode& ended_by);
  // Moves a protected run that degraded, or whose plan is due for renewal (refresh), into a new
  // attempt window that plans afresh; false when the run may not go on. A refresh does not move
  // away from the node in use.
  bool beginRecovery(const std::shared_ptr<Run>& run, const engine::Document& document,
                     bool refresh);

  // Lease keeping (lease.cpp).
  base::Result<LeaseHold> startLease(const std::shared_ptr<Run>& run,
                                     const base::Secret& device_token);
  void renewLease(const std::shared_ptr<Run>& run, base::Secret device_token,
                  ConnectionLease lease);
  std::shared_ptr<ConnectionLeaseAPI> runLeaseAPI(const Run& run) const;

  // One preparation and candidate cycle (cycle.cpp): whether a recovery began, and whether
  // everything the cycle started was cleaned up.
  struct CycleResult {
    bool recovery_begun = false;
    bool clean = true;
  };
  CycleResult executeCycle(const std::shared_ptr<Run>& run, const base::Secret& device_token,
                           const autoconnect::Selection& selection, bool first);
  // The steps of a cycle, in the order it takes them; CycleScope is what they share.
  struct CycleScope;
  // The plan of the cycle: the first asks the run's planner (with the map origin when the connect
  // asked for it), a recovery prepares with retries.
  base::Result<Plan> planCycle(const Run& run, const base::Secret& device_token,
                               const autoconnect::Selection& selection, bool first);
  // Records a plan that failed or is empty (err empty) and tells the reducer.
  void failPreparation(Run& run, const base::Error& err);
  // The documents in the order to try them: the node of the last recovery and the documents
  // that failed to start go last.
  static std::vector<engine::Document> orderCandidates(const Run& run,
                                                       std::vector<engine::Document> documents);
  // After the guard refused a candidate's exceptions: whether the refusal was that candidate's
  // alone (the firewall itself still works), so that the next candidate may be tried.
  bool candidateRefused(CycleScope& cycle);
  // One candidate: guard exceptions, engine start, proof and hold, engine stop, guard retire.
  // False when the cycle ends with it (a recovery began, or a step failed).
  bool runCandidate(CycleScope& cycle, const engine::Document& document);
  // Proves a started engine run and, once protected, watches it until it degrades or the run
  // ends; then begins a recovery if one may follow, else ends the run.
  void holdCandidate(CycleScope& cycle, const engine::Document& document,
                     const std::string& engine_generation);
  // Starts the access monitor of a protected cycle when the run has an access check.
  void startAccessMonitor(CycleScope& cycle, const engine::Document& document);
  // Moves a run that is still current out of "protected" before its engine stops.
  void leaveProtected(const Run& run);
  base::Result<Plan> prepareRecovery(const Run& run, const base::Secret& device_token,
                                     const autoconnect::Selection& selection);
  // A child of the run's context ending at this candidate's share of the attempt window.
  base::WithCancelResult candidateContext(const Run& run, size_t count);
  struct ProofResult {
    bool ok = false;
    controlproto::FailureCode code;
  };
  ProofResult waitProof(const base::Context& ctx, const std::string& engine_generation);
  // Watches a protected connection until it degrades, its plan is due for renewal (refresh_at)
  // or the run ends; a degradation records the failure code that tells why.
  enum class WatchEnd { kRunEnded, kDegraded, kPlanRefresh };
  WatchEnd watchProtected(const std::shared_ptr<Run>& run, const base::Context& cycle_ctx,
                          const std::string& engine_generation, base::WallTime refresh_at);
  // The access monitor of a protected cycle (access.cpp): every accessInterval, the access check
  // of the document; a withdrawn route starts a recovery, a denial disconnects.
  void monitorAccess(const std::shared_ptr<Run>& run, const base::Context& cycle_ctx,
                     base::Secret device_token, engine::Document document);
  // Whether a monitor's result may still act: run current and live, cycle live, "protected".
  bool monitorMayActLocked(const Run& run, const base::Context& cycle_ctx) const;

  // Fixed at construction.
  base::Clock* clock_ = nullptr;
  std::string web_origin_;
  std::function<bool(std::string_view)> canonical_origin_;
  std::function<bool(std::string_view)> configured_origin_;
  std::shared_ptr<SystemGuard> guard_;
  std::chrono::nanoseconds reconnect_delay_ = kReconnectDelay;
  OriginTrustFunc origin_trust_;
  OriginFactoryFunc origin_factory_;
  std::chrono::nanoseconds budget_ = kAttemptBudget;
  std::chrono::nanoseconds candidate_budget_ = kCandidateBudget;
  std::chrono::nanoseconds proof_interval_ = kProofInterval;
  std::chrono::nanoseconds access_interval_ = kAccessInterval;
  // Serialises origin admissions; never taken while mu_ is held.
  std::mutex origin_admission_mu_;
  // The workers, deadline, lease, access and reconnect tasks; waited for by Close and the
  // destructor.
  base::TaskGroup tasks_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::string guard_id_;  // guard id of the intent that owns the guard; empty when none
  std::shared_ptr<ConnectionIntent> intent_;
  std::string epoch_;
  autoconnect::State state_;
  autoconnect::Selection selection_;
  std::shared_ptr<Run> current_;
  bool closed_ = false;
  bool cleanup_failed_ = false;
  std::optional<MaintenanceToken> maintenance_;
  controlproto::FailureCode failure_code_;
  std::shared_ptr<NativeOwner> owner_;
  Planner prepare_;
  Verifier verify_;
  AccessVerifier check_access_;
  std::shared_ptr<ConnectionLeaseAPI> leases_;
  std::optional<MapOrigin> origin_;
};

}  // namespace quilo::runtime
