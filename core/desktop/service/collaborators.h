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

#include "core/autoconnect/candidates.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/uuid.h"

namespace quilo::engine {
class Document;  // a runnable plan document of the engine
}  // namespace quilo::engine
namespace quilo::trafficguard {
struct Endpoint;  // a transport endpoint the guard permits
}  // namespace quilo::trafficguard
namespace quilo::account {
struct Bootstrap;
struct Capabilities;
}  // namespace quilo::account

namespace quilo::service {

// The coarse location of the user as the account API sees it; shown in snapshots only while
// connecting or protected.
struct MapOrigin {
  std::string country_code;  // two letters 'A'..'Z'
  int latitude = 0;          // -90..90
  int longitude = 0;         // -180..180
  std::string accuracy;      // "coarse_ip" or "country"
  friend bool operator==(const MapOrigin&, const MapOrigin&) = default;
};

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

// The engine owner: runs at most one engine at a time.
class NativeOwner {
 public:
  virtual ~NativeOwner() = default;
  // Starts a run of the document; returns the engine generation that names it.
  virtual base::Result<std::string> Begin(const engine::Document& document) = 0;
  virtual EngineSnapshot Snapshot() = 0;
  virtual base::Error Stop(const base::Context& ctx, std::string_view engine_generation) = 0;
};

// The traffic guard. Every call that acts for an intent names the intent's guard id (runtime
// epoch, "-", generation of the intent's begin); the guard refuses superseded ids.
class SystemGuard {
 public:
  virtual ~SystemGuard() = default;
  virtual base::Error Admit(std::string_view guard_id) = 0;
  virtual base::Error AllowControl(const base::Context& ctx, std::string_view host) = 0;
  virtual bool Blocked() = 0;
  virtual base::Error Close() = 0;
  virtual base::Error RequestStop(std::string_view guard_id) = 0;
  virtual bool ResumeAllowed() = 0;
  virtual base::Error Retire(std::string_view guard_id) = 0;
  virtual base::Error SetCandidate(const base::Context& ctx, std::string_view guard_id,
                                   const std::vector<trafficguard::Endpoint>& endpoints) = 0;
  virtual base::Error Start(const base::Context& ctx, std::string_view guard_id,
                            const std::vector<std::string>& control_hosts) = 0;
  virtual base::Error Stop(std::string_view guard_id) = 0;
  virtual base::Error Tunnel(std::string_view guard_id, uint64_t interface_luid) = 0;
};

// Connection leases of the account API.
class ConnectionLeaseAPI {
 public:
  virtual ~ConnectionLeaseAPI() = default;
  virtual base::Result<ConnectionLease> AcquireConnection(const base::Context& ctx,
                                                          const base::Secret& device_token,
                                                          const base::Uuid& attempt_id) = 0;
  virtual base::Error CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                                      const base::Uuid& connection_id) = 0;
  virtual base::Result<bool> ConnectionLeasesEnabled(const base::Context& ctx) = 0;
  virtual base::Result<ConnectionLease> RenewConnection(const base::Context& ctx,
                                                        const base::Secret& device_token,
                                                        const base::Uuid& connection_id) = 0;
};

// The documents of one plan, in the order to try them, and the map origin when it was asked for.
struct Plan {
  std::vector<engine::Document> documents;
  std::optional<MapOrigin> origin;
};

using Planner = std::function<base::Result<Plan>(
    const base::Context& ctx, const base::Secret& device_token,
    const autoconnect::Selection& selection, bool want_map_origin)>;
using AccessVerifier = std::function<base::Error(
    const base::Context& ctx, const base::Secret& device_token, const engine::Document& document)>;
using Verifier =
    std::function<base::Error(const base::Context& ctx, std::string_view engine_generation)>;
using BootstrapLoader = std::function<base::Result<account::Bootstrap>(
    const base::Context& ctx, const base::Secret& device_token)>;
// Catalog trust of an account origin that is not built in.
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

using OriginFactoryFunc =
    std::function<base::Result<OriginServiceBinding>(std::string_view origin)>;

}  // namespace quilo::service
