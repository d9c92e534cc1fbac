/*
 * Connects the account client, the engine and the traffic guard to the interfaces the runtime
 * works with. ServiceRuntimeOptions is where the parts meet: it hands the runtime three factories,
 * for account access, engine and guard, which build their objects when called. The engine and
 * guard factories share one EngineOwners registry, so an engine has to be made first for the
 * guard's verifier to find it. The adapters translate account and engine values into runtime
 * types, and the Unavailable classes fill the same roles with fixed answers.
 */
#include "service/servicehost/runtime_wiring.h"

#include "base/resolver.h"
#include "base/url.h"
#include "core/account/bootstrap.h"
#include "core/account/capabilities.h"
#include "core/account/origins.h"
#include "core/http/http.h"
#include "platform/wfp/filterd.h"
#include "platform/wfp/wfp.h"
#include "service/engine/document.h"
#include "service/engine/errors.h"
#include "service/resolver/resolver.h"
#include "service/runtime/errors.h"
#include "service/runtime/plan.h"

namespace quilo::servicehost {

// Derived from the data folder, unlike the filter daemon's socket in guardConfig, which is derived
// from the run folder.
std::string FilteringStatePath(const paths::MachinePaths& machine) {
  return wfp::FilteringStatePath(machine.data);
}

// Each call builds a new client over a transport of its own. Callers that want to share one keep
// it in a shared_ptr.
account::Client serviceAccountClient() {
  // Our HTTPS transport never reads proxy settings; its names go to the fixed resolvers. The
  // service keeps no origin catalog cache: each of its runs starts from the built-in origins.
  http::Transport::Options options;
  options.resolver = resolver::DNSResolver();
  return account::NewClientWithTransport(http::Transport::Make(std::move(options)), "");
}

namespace {

// The values are matched by position, so their order must follow the field order of
// runtime::ConnectionLease. A changed order there can still compile and put values in the wrong
// fields.
runtime::ConnectionLease leaseOf(const account::ConnectionLease& l) {
  return {l.id, l.expires_at, l.credential_version, l.renew_after_seconds};
}

// Filled by position as well; latitude and longitude are easy to swap without the compiler
// noticing.
runtime::MapOrigin mapOriginOf(const account::MapOrigin& o) {
  return {o.country_code, o.latitude, o.longitude, o.accuracy};
}

}  // namespace

base::Result<bool> AccountLeases::ConnectionLeasesEnabled(const base::Context& ctx) {
  return client_->ConnectionLeasesEnabled(ctx);
}

// The id here names the attempt, whereas renewing and closing take the id of the connection. Both
// are base::Uuid, so the compiler does not catch a mix-up.
base::Result<runtime::ConnectionLease> AccountLeases::AcquireConnection(
    const base::Context& ctx, const base::Secret& device_token, const base::Uuid& attempt_id) {
  base::Result<account::ConnectionLease> l =
      client_->AcquireConnection(ctx, device_token, attempt_id);
  if (!l) return base::Fail(l.error());
  return leaseOf(*l);
}

base::Result<runtime::ConnectionLease> AccountLeases::RenewConnection(
    const base::Context& ctx, const base::Secret& device_token, const base::Uuid& connection_id) {
  base::Result<account::ConnectionLease> l =
      client_->RenewConnection(ctx, device_token, connection_id);
  // The client's error goes on unchanged, so the runtime sees the account layer's own codes.
  if (!l) return base::Fail(l.error());
  return leaseOf(*l);
}

base::Error AccountLeases::CloseConnection(const base::Context& ctx,
                                           const base::Secret& device_token,
                                           const base::Uuid& connection_id) {
  return client_->CloseConnection(ctx, device_token, connection_id);
}

// The returned planner owns its profile kinds and a share of the client, so it can outlive the
// caller that made it. Its steps build on each other: the bootstrap feeds the recommendations, and
// both feed the plan. The first failure ends the run and is wrapped with the stage it happened in.
runtime::Planner AccountPlanner(std::shared_ptr<const account::Client> client,
                                std::vector<std::string> profile_kinds) {
  return [client = std::move(client), kinds = std::move(profile_kinds)](
             const base::Context& ctx, const base::Secret& device_token,
             const autoconnect::Selection& selection,
             bool want_map_origin) -> base::Result<runtime::Plan> {
    // Preparation runs before the bootstrap request and reports its failures under the same stage,
    // so the stage alone does not tell the two apart.
    if (base::Error err = client->PrepareVPNConnection(ctx)) {
      return base::Fail(runtime::PreparationFailed(runtime::kStageBootstrap, err));
    }
    base::Result<account::Bootstrap> bootstrap = client->Bootstrap(ctx, device_token);
    if (!bootstrap) {
      return base::Fail(runtime::PreparationFailed(runtime::kStageBootstrap, bootstrap.error()));
    }
    base::Result<account::RecommendedCandidates> recommended = client->Recommendations(
        ctx, device_token, *bootstrap, selection, kinds, want_map_origin);
    if (!recommended) {
      return base::Fail(
          runtime::PreparationFailed(runtime::kStageRecommendations, recommended.error()));
    }
    // The selection and profile kinds must be the same ones the recommendations were asked with,
    // otherwise the plan would be built for a different request.
    base::Result<std::vector<engine::Document>> documents =
        engine::BuildPlan(*bootstrap, recommended->recommendations, selection, kinds);
    if (!documents) {
      return base::Fail(runtime::PreparationFailed(runtime::kStagePlan, documents.error()));
    }
    runtime::Plan plan;
    plan.documents = std::move(*documents);
    // The map origin is optional: without a validated one the plan is still returned, just with no
    // origin set.
    if (std::optional<account::MapOrigin> origin =
            recommended->recommendations.ValidatedOrigin(want_map_origin)) {
      plan.origin = mapOriginOf(*origin);
    }
    return plan;
  };
}

namespace {

// The access check of an account origin over its client's bootstrap.
runtime::AccessVerifier bootstrapAccessCheck(std::shared_ptr<const account::Client> client) {
  // Asks for the bootstrap directly, without the PrepareVPNConnection step that the planner runs
  // first.
  return runtime::accessCheck(
      [client = std::move(client)](const base::Context& ctx, const base::Secret& device_token) {
        return client->Bootstrap(ctx, device_token);
      },
      base::RealClock());
}

}  // namespace

// Builds everything the runtime needs for one account origin. An origin that the client refuses
// ends the call before any part of the binding exists.
base::Result<runtime::OriginServiceBinding> desktopOriginBinding(
    std::string_view origin, const std::vector<std::string>& profile_kinds) {
  base::Result<account::Client> bound = serviceAccountClient().ForOrdinaryAccountOrigin(origin);
  if (!bound) return base::Fail(bound.error());
  // The planner, access check, leases and capabilities all hold this one client, which lives until
  // the last of them is gone. It is therefore copied, not moved, into each of them.
  auto client = std::make_shared<const account::Client>(std::move(*bound));
  runtime::OriginServiceBinding binding;
  binding.origin = std::string(origin);
  binding.prepare = runtime::readyPlanner(AccountPlanner(client, profile_kinds),
                                          runtime::kPreparationRetry, base::RealClock());
  binding.access = bootstrapAccessCheck(client);
  binding.leases = std::make_shared<AccountLeases>(client);
  // Capabilities can be asked for before any plan was made, so this call does its own preparation
  // instead of relying on the planner's.
  binding.capabilities =
      [client](const base::Context& ctx) -> base::Result<account::Capabilities> {
    if (base::Error err = client->PrepareVPNConnection(ctx)) return base::Fail(err);
    return client->PublicAccountCapabilities(ctx);
  };
  return binding;
}

// The names are handed to the traffic guard. An origin that yields no host is skipped, so the
// guard does not receive an empty name; order and duplicates stay as configured.
std::vector<std::string> ControlHosts() {
  std::vector<std::string> hosts;
  for (const std::string& origin : account::ConfiguredAccountOrigins()) {
    std::string host = account::AccountOriginHost(origin);
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

runtime::EngineSnapshot EngineOwnerAdapter::Snapshot() {
  // One snapshot is taken and used for all three values, so generation, state and failure flag
  // belong together. Asking the owner again for each could mix two moments.
  const engine::Snapshot s = owner_->Snapshot();
  runtime::EngineState state = runtime::EngineState::kIdle;
  // There is no default branch, so a compiler that warns about unhandled enumerators can point out
  // a newly added state. Until it is mapped, such a state would be reported as idle.
  switch (s.state) {
    case engine::State::kIdle:
      state = runtime::EngineState::kIdle;
      break;
    case engine::State::kStarting:
      state = runtime::EngineState::kStarting;
      break;
    case engine::State::kRunningUnverified:
      state = runtime::EngineState::kRunningUnverified;
      break;
    case engine::State::kStopping:
      state = runtime::EngineState::kStopping;
      break;
    case engine::State::kCleanupFailed:
      state = runtime::EngineState::kCleanupFailed;
      break;
  }
  return {s.generation, state, s.start_failed};
}

// This adapter is not entered in any EngineOwners registry, so EngineOwners::Find does not return
// its engine.
runtime::EngineCollaborators EngineCollaboratorsOver(std::shared_ptr<engine::Owner> owner) {
  return {std::make_shared<EngineOwnerAdapter>(std::move(owner))};
}

runtime::EngineCollaborators EngineOwners::Make() {
  auto adapter = std::make_shared<EngineOwnerAdapter>(std::make_shared<engine::Owner>());
  std::lock_guard lock(mu_);
  // The registry holds weak pointers and so does not keep an engine alive. Entries whose adapter
  // is gone are dropped at each call, which keeps the list from growing with every engine ever
  // made.
  std::erase_if(made_, [](const std::weak_ptr<EngineOwnerAdapter>& w) { return w.expired(); });
  made_.push_back(adapter);
  return {std::move(adapter)};
}

// Goes back from the runtime's interface pointer to the engine behind it by comparing object
// addresses. An owner made elsewhere gives null, as does a null argument, and GuardedVerifier
// turns that null into a failed proof.
std::shared_ptr<engine::Owner> EngineOwners::Find(
    const std::shared_ptr<runtime::NativeOwner>& owner) {
  if (!owner) return nullptr;
  std::lock_guard lock(mu_);
  for (const std::weak_ptr<EngineOwnerAdapter>& w : made_) {
    // Locking holds the adapter alive while it is compared and its engine is fetched, even if
    // another thread lets go of it meanwhile.
    std::shared_ptr<EngineOwnerAdapter> adapter = w.lock();
    if (adapter && adapter.get() == owner.get()) return adapter->owner();
  }
  return nullptr;
}

runtime::Verifier GuardedVerifier(std::shared_ptr<engine::Owner> owner,
                                  std::shared_ptr<runtime::SystemGuard> guard) {
  return [engine_owner = std::move(owner), guard = std::move(guard)](const base::Context& ctx,
                                                  std::string_view generation) -> base::Error {
    // A missing engine or guard makes every proof fail; it does not let traffic pass as verified.
    if (!engine_owner || !guard) return engine::ErrTrafficNotVerified;
    // The guard id is taken from the context of each call, not when the verifier is made, so one
    // verifier can serve several proofs. The callback below refers to this local, so it must not
    // be kept after the call returns.
    const std::string guard_id = runtime::ProofGuardID(ctx);
    return engine_owner->VerifyGuardedTraffic(
        ctx, generation, [&](uint64_t luid) { return guard->Tunnel(guard_id, luid); });
  };
}

// Starting always fails, so this owner never has anything running. That is why its snapshot is
// idle and its Stop can report success without doing work.
base::Result<std::string> UnavailableOwner::Begin(const engine::Document&) {
  return base::Fail(ErrEngineUnavailable);
}

runtime::EngineSnapshot UnavailableOwner::Snapshot() { return {"", runtime::EngineState::kIdle, false}; }

base::Error UnavailableOwner::Stop(const base::Context&, std::string_view) { return {}; }

base::Result<runtime::ConnectionLease> UnavailableLeases::AcquireConnection(const base::Context&,
                                                                            const base::Secret&,
                                                                            const base::Uuid&) {
  return base::Fail(runtime::ErrConnectionUnavailable);
}

// Closing reports an error here, unlike UnavailableOwner::Stop, so a caller cannot take the
// connection for closed.
base::Error UnavailableLeases::CloseConnection(const base::Context&, const base::Secret&,
                                               const base::Uuid&) {
  return runtime::ErrConnectionUnavailable;
}

// An error, not false: false would say that leases are switched off, while here the answer is not
// known.
base::Result<bool> UnavailableLeases::ConnectionLeasesEnabled(const base::Context&) {
  return base::Fail(runtime::ErrConnectionUnavailable);
}

base::Result<runtime::ConnectionLease> UnavailableLeases::RenewConnection(const base::Context&,
                                                                          const base::Secret&,
                                                                          const base::Uuid&) {
  return base::Fail(runtime::ErrConnectionUnavailable);
}

namespace {

// The firewall backend of the service: a client of the machine's filter daemon, which owns the
// filtering state and the kernel's table and knows the service's sockets by its cgroup.
base::Result<trafficguard::GuardConfig> guardConfig(const paths::MachinePaths& machine) {
  trafficguard::GuardConfig config;
  config.backend.machine.filterd_socket = wfp::FilterdSocketPath(machine.run);
  return config;
}

}  // namespace

// Nothing is connected while the options are built; clients, engines and guards come into being
// when the factories run. The closures own what they use, so the options may outlive this call and
// its argument.
runtime::RuntimeOptions ServiceRuntimeOptions(const paths::MachinePaths& machine) {
  runtime::RuntimeOptions options;
  options.web_origin = account::webOrigin();
  options.canonical_origin = [](std::string_view origin) {
    return account::CanonicalAccountOrigin(origin);
  };
  options.factories.account = []() -> base::Result<runtime::AccountCollaborators> {
    auto client = std::make_shared<const account::Client>(serviceAccountClient());
    // Catalog trust asks through a client of its own, so that its probes never hold up the
    // web origin's requests.
    auto trust_client = std::make_shared<const account::Client>(serviceAccountClient());
    // Read once per account factory call, so the main planner and the bindings for other origins
    // work with the same kinds.
    const std::vector<std::string> kinds = account::SupportedProfileKinds();
    runtime::AccountCollaborators a;
    a.prepare = runtime::readyPlanner(AccountPlanner(client, kinds), runtime::kPreparationRetry,
                                      base::RealClock());
    a.check_access = bootstrapAccessCheck(client);
    a.leases = std::make_shared<AccountLeases>(client);
    a.origin_trust = [trust_client](const base::Context& ctx,
                                    std::string_view origin) -> base::Result<bool> {
      return trust_client->AdmitCatalogOrigin(ctx, origin);
    };
    // Each binding gets a client of its own inside desktopOriginBinding, apart from the web
    // origin's client and the trust client.
    a.origin_factory = [kinds](std::string_view origin) {
      return desktopOriginBinding(origin, kinds);
    };
    return a;
  };
  // The guarded proof goes through the engine owner that the engine factory made.
  auto owners = std::make_shared<EngineOwners>();
  // Both this closure and the guard's hold the registry by shared_ptr, so copies of the options
  // still reach the same list.
  options.factories.engine = [owners]() -> base::Result<runtime::EngineCollaborators> {
    return owners->Make();
  };
  // The machine paths are captured by value because the parameter is a reference that may be gone
  // when the factory runs.
  options.factories.guard = [machine, owners](const std::shared_ptr<runtime::NativeOwner>& owner)
      -> base::Result<runtime::GuardCollaborators> {
    base::Result<trafficguard::GuardConfig> config = guardConfig(machine);
    if (!config) return base::Fail(runtime::ErrConnectionUnavailable);
    base::Result<std::unique_ptr<trafficguard::Guard>> guard =
        trafficguard::New(ControlHosts(), std::move(*config));
    // The cause is reduced to one general error. Leaving here also keeps the process's default
    // resolver as it was, since it is replaced only once a guard exists.
    if (!guard) return base::Fail(runtime::ErrConnectionUnavailable);
    // Every lookup of the service process goes to the resolvers the guard permits.
    base::SetDefaultResolver(resolver::DNSResolver());
    auto adapter = std::make_shared<GuardAdapter>(std::move(*guard));
    // The same adapter serves as the runtime's guard and inside the verifier, so a proof is asked
    // of the guard that is in force. If the owner is unknown to the registry, the guard is still
    // returned, but its verifier refuses every proof.
    return runtime::GuardCollaborators{adapter, GuardedVerifier(owners->Find(owner), adapter)};
  };
  return options;
}

}  // namespace quilo::servicehost
