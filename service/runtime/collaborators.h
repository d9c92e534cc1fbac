// What the connection runtime calls: the engine owner, the traffic guard and the lease API of the
// account client, as interfaces, plus the function values for planning, access checks, origin
// trust and traffic proof. The runtime reaches the tunnel engine and the account service only
// through these, so tests run it on fakes (testing/).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/uuid.h"
#include "core/autoconnect/candidates.h"
#include "core/controlproto/protocol.h"

namespace quilo::engine {
class Document;  // a runnable plan document of the engine
}  // namespace quilo::engine
namespace quilo::trafficguard {
struct Endpoint;  // a transport endpoint the guard permits
}  // namespace quilo::trafficguard
namespace quilo::account {
struct Capabilities;
}  // namespace quilo::account

namespace quilo::runtime {

// The coarse location of the user as the account API sees it (the control protocol's record).
using controlproto::MapOrigin;

// The engine owner's states.
enum class EngineState { kIdle, kStarting, kRunningUnverified, kStopping, kCleanupFailed };
inline constexpr json::EnumText<EngineState> kEngineStateTexts[] = {
    {EngineState::kIdle, "idle"},
    {EngineState::kStarting, "starting"},
    {EngineState::kRunningUnverified, "running_unverified"},
    {EngineState::kStopping, "stopping"},
    {EngineState::kCleanupFailed, "cleanup_failed"},
};
inline std::span<const json::EnumText<EngineState>> JsonEnum(json::Tag<EngineState>) {
  return kEngineStateTexts;
}

// The engine owner's state as copied out under its lock.
struct EngineSnapshot {
  std::string generation;  // id of the current or most recent engine run; empty before the first
  EngineState state = EngineState::kIdle;
  bool start_failed = false;
};

// A connection lease the account API granted.
struct ConnectionLease {
  base::Uuid id;
  base::Time expires_at;
  int64_t credential_version = 0;
  int renew_after_seconds = 0;
};

// The engine owner: runs at most one engine at a time. Safe to call from any thread.
class NativeOwner {
 public:
  virtual ~NativeOwner() = default;
  // Starts a run of the document and returns the engine generation that names it; fails with
  // the owner's error when the engine cannot start (ErrEngineUnavailable in a build without
  // the engine).
  virtual base::Result<std::string> Begin(const engine::Document& document) = 0;
  // The current or most recent run and its state; "idle" before the first run.
  virtual EngineSnapshot Snapshot() = 0;
  // Stops the run named by engine_generation within ctx; a generation that is not the current
  // run changes nothing and succeeds.
  virtual base::Error Stop(const base::Context& ctx, std::string_view engine_generation) = 0;
};

// The traffic guard. Every call that acts for an intent names the intent's guard id (runtime
// epoch, "-", generation of the intent's begin); the guard refuses superseded ids with its
// generation error and reports every firewall failure as "protection unavailable"
// (trafficguard::Guard has the full rules). Blocked, ResumeAllowed, Admit, RequestStop, Stop and
// Close may be called under the runtime lock; the others are not (Start, AllowControl and
// SetCandidate wait for name resolution).
class SystemGuard {
 public:
  virtual ~SystemGuard() = default;
  // Whether the persistent block is in force (also one left by an earlier service process).
  virtual bool Blocked() = 0;
  // Whether the block is in force with no stop recorded: a connection may be resumed.
  virtual bool ResumeAllowed() = 0;
  // Makes guard_id the current generation: clears a recorded stop and forgets the exceptions of
  // the earlier one. Start, SetCandidate and Tunnel act only for the admitted generation.
  virtual base::Error Admit(std::string_view guard_id) = 0;
  // Puts the persistent block in force and opens loopback, the resolvers and HTTPS to the
  // built-in and the given control hosts; unresolvable hosts are skipped.
  virtual base::Error Start(const base::Context& ctx, std::string_view guard_id,
                            const std::vector<std::string>& control_hosts) = 0;
  // While blocked, whatever the generation: opens HTTPS to one more control host. Succeeds
  // without doing anything while nothing is blocked.
  virtual base::Error AllowControl(const base::Context& ctx, std::string_view host) = 0;
  // Replaces the candidate server's exceptions with those of 1 to 4 endpoints and drops the
  // tunnel's; a policy error when an endpoint has no public address.
  virtual base::Error SetCandidate(const base::Context& ctx, std::string_view guard_id,
                                   const std::vector<trafficguard::Endpoint>& endpoints) = 0;
  // Opens everything on the tunnel adapter interface_luid (not zero), replacing an earlier one.
  virtual base::Error Tunnel(std::string_view guard_id, uint64_t interface_luid) = 0;
  // Drops the candidate and tunnel exceptions of guard_id's generation, keeping the block and
  // the control hosts (a recovery); allowed after RequestStop.
  virtual base::Error Retire(std::string_view guard_id) = 0;
  // Records the user's stop (a persistent marker while blocked): resuming is no longer allowed
  // and Start, SetCandidate and Tunnel are refused until the next Admit. The block stays.
  virtual base::Error RequestStop(std::string_view guard_id) = 0;
  // Removes the block, the marker and every exception and forgets the generation; an empty id
  // matches while none is admitted (the block of an earlier process). On failure the block stays.
  virtual base::Error Stop(std::string_view guard_id) = 0;
  // The last call: every later change is refused and the persistent block stays in force.
  virtual base::Error Close() = 0;
};

// Connection leases of the account API. Each call is one request within ctx and fails with the
// account client's error (ErrConnectionUnavailable in a build without the account client).
class ConnectionLeaseAPI {
 public:
  virtual ~ConnectionLeaseAPI() = default;
  // Whether the account's connections take leases.
  virtual base::Result<bool> ConnectionLeasesEnabled(const base::Context& ctx) = 0;
  // Asks for a lease for the connection attempt attempt_id.
  virtual base::Result<ConnectionLease> AcquireConnection(const base::Context& ctx,
                                                          const base::Secret& device_token,
                                                          const base::Uuid& attempt_id) = 0;
  // Asks for a renewal of the granted lease connection_id.
  virtual base::Result<ConnectionLease> RenewConnection(const base::Context& ctx,
                                                        const base::Secret& device_token,
                                                        const base::Uuid& connection_id) = 0;
  // Gives the lease connection_id back.
  virtual base::Error CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                                      const base::Uuid& connection_id) = 0;
};

// The documents of one plan, in the order to try them, and the map origin when it was asked for.
struct Plan {
  std::vector<engine::Document> documents;
  std::optional<MapOrigin> origin;
};

// Asks the account for the plan of a selection, with the map origin when want_map_origin is set;
// fails with the account client's error.
using Planner = std::function<base::Result<Plan>(
    const base::Context& ctx, const base::Secret& device_token,
    const autoconnect::Selection& selection, bool want_map_origin)>;
// Whether the device's account may use the document's server: nothing when it may, else the
// refusal or the client's error.
using AccessVerifier = std::function<base::Error(
    const base::Context& ctx, const base::Secret& device_token, const engine::Document& document)>;
// The traffic proof of the engine run engine_generation: nothing when traffic is shown to pass,
// else why not.
using Verifier =
    std::function<base::Error(const base::Context& ctx, std::string_view engine_generation)>;
// The guard id of the intent a traffic proof runs for. The runtime calls its verifier
// (GuardCollaborators::verify) with a context that carries it, so that a guarded proof can admit
// the tunnel into the guard for that id (SystemGuard::Tunnel) just before it proves traffic;
// empty for a context that carries none.
std::string ProofGuardID(const base::Context& ctx);
// ctx with guard_id attached for ProofGuardID.
base::Context WithProofGuardID(const base::Context& ctx, std::string guard_id);

// Catalog trust of an account origin that is not built in: whether it is trusted, or the error
// that kept the catalog from answering.
using OriginTrustFunc =
    std::function<base::Result<bool>(const base::Context& ctx, std::string_view origin)>;

// Planner, access check and lease API of one account origin.
struct OriginServiceBinding {
  std::string origin;
  Planner prepare;
  AccessVerifier access;
  std::shared_ptr<ConnectionLeaseAPI> leases;
  // Absent in the default binding of the web origin.
  std::function<base::Result<account::Capabilities>(const base::Context& ctx)> capabilities;
};

// Builds the binding of an account origin that origin trust admitted; fails when it cannot.
using OriginFactoryFunc =
    std::function<base::Result<OriginServiceBinding>(std::string_view origin)>;

}  // namespace quilo::runtime
