#include "core/desktop/servicehost/runtime_wiring.h"

#include "base/files.h"
#include "base/resolver.h"
#include "base/url.h"
#include "core/desktop/account/origins.h"
#include "core/desktop/service/errors.h"
#include "platform/identity/identity.h"
#include "platform/wfp/nft_enforcer.h"
#include "platform/wfp/wfp.h"

namespace quilo::servicehost {

std::string FilteringStatePath(const paths::MachinePaths& machine) {
  return machine.data + "/filtering/state";
}

std::string accountOriginHost(std::string_view origin) {
  base::Result<base::HttpsUrl> url = base::ParseHttpsUrl(origin);
  if (!url) return "";
  return url->hostname;
}

std::vector<std::string> ControlHosts() {
  std::vector<std::string> hosts;
  for (const std::string& origin : account::ConfiguredAccountOrigins()) {
    std::string host = accountOriginHost(origin);
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

base::Result<std::string> UnavailableOwner::Begin(const engine::Document&) {
  return base::Fail(ErrEngineUnavailable);
}

service::EngineSnapshot UnavailableOwner::Snapshot() { return {"", service::EngineState::kIdle, false}; }

base::Error UnavailableOwner::Stop(const base::Context&, std::string_view) { return {}; }

base::Result<service::ConnectionLease> UnavailableLeases::AcquireConnection(const base::Context&,
                                                                            const base::Secret&,
                                                                            const base::Uuid&) {
  return base::Fail(service::ErrConnectionUnavailable);
}

base::Error UnavailableLeases::CloseConnection(const base::Context&, const base::Secret&,
                                               const base::Uuid&) {
  return service::ErrConnectionUnavailable;
}

base::Result<bool> UnavailableLeases::ConnectionLeasesEnabled(const base::Context&) {
  return base::Fail(service::ErrConnectionUnavailable);
}

base::Result<service::ConnectionLease> UnavailableLeases::RenewConnection(const base::Context&,
                                                                          const base::Secret&,
                                                                          const base::Uuid&) {
  return base::Fail(service::ErrConnectionUnavailable);
}

namespace {

// The firewall backend of the service: the machine's filtering state, enforced in the service's
// own network namespace, with the service's sockets (root's) as the own program's.
base::Result<trafficguard::GuardConfig> guardConfig(const paths::MachinePaths& machine) {
  const std::string state = FilteringStatePath(machine);
  if (auto made = base::MakeFolders(base::ParentPath(state), 0700); !made) {
    return base::Fail(made.error());
  }
  base::Result<std::string> app_id = wfp::AppIdOfRunningProgram();
  if (!app_id) return base::Fail(app_id.error());
  wfp::NftOptions nft;
  nft.system_namespace = true;
  nft.app = {.app_id = *app_id, .uid = identity::EffectiveUid(), .cgroup = ""};
  base::Result<std::shared_ptr<wfp::NftEnforcer>> enforcer = wfp::NftEnforcer::Create(nft);
  if (!enforcer) return base::Fail(enforcer.error());
  trafficguard::GuardConfig config;
  config.backend.machine = {.state_path = state, .enforcer = *enforcer, .clock = nullptr};
  return config;
}

}  // namespace

service::RuntimeOptions ServiceRuntimeOptions(const paths::MachinePaths& machine) {
  service::RuntimeOptions options;
  options.web_origin = account::webOrigin();
  options.canonical_origin = [](std::string_view origin) {
    return account::CanonicalAccountOrigin(origin);
  };
  options.factories.account = []() -> base::Result<service::AccountCollaborators> {
    service::AccountCollaborators a;
    // No planner: the runtime refuses a connect before it would plan one.
    a.check_access = [](const base::Context&, const base::Secret&, const engine::Document&) {
      return service::ErrConnectionUnavailable;
    };
    a.leases = std::make_shared<UnavailableLeases>();
    a.origin_trust = [](const base::Context&, std::string_view) -> base::Result<bool> {
      return base::Fail(service::ErrConnectionUnavailable);
    };
    a.origin_factory = [](std::string_view) -> base::Result<service::OriginServiceBinding> {
      return base::Fail(service::ErrConnectionUnavailable);
    };
    return a;
  };
  options.factories.engine = []() -> base::Result<service::EngineCollaborators> {
    return service::EngineCollaborators{std::make_shared<UnavailableOwner>(), nullptr};
  };
  options.factories.guard = [machine](const std::shared_ptr<service::NativeOwner>&)
      -> base::Result<service::GuardCollaborators> {
    base::Result<trafficguard::GuardConfig> config = guardConfig(machine);
    if (!config) return base::Fail(service::ErrConnectionUnavailable);
    base::Result<std::unique_ptr<trafficguard::Guard>> guard =
        trafficguard::New(ControlHosts(), std::move(*config));
    if (!guard) return base::Fail(service::ErrConnectionUnavailable);
    // Every lookup of the service process goes to the resolvers the guard permits.
    base::SetDefaultResolver(trafficguard::DNSResolver());
    // Without the engine there is no tunnel to prove: the proof refuses.
    service::Verifier verify = [](const base::Context&, std::string_view) {
      return ErrEngineUnavailable;
    };
    return service::GuardCollaborators{std::make_shared<GuardAdapter>(std::move(*guard)),
                                       std::move(verify)};
  };
  return options;
}

}  // namespace quilo::servicehost
