#include "core/desktop/servicehost/runtime_wiring.h"

#include "base/resolver.h"
#include "base/url.h"
#include "core/desktop/account/origins.h"
#include "core/desktop/service/errors.h"
#include "platform/wfp/filterd.h"
#include "platform/wfp/wfp.h"

namespace quilo::servicehost {

std::string FilteringStatePath(const paths::MachinePaths& machine) {
  return wfp::FilteringStatePath(machine.data);
}

// An empty result stands for an origin that does not parse as an HTTPS URL; ControlHosts relies on
// this to skip it.
std::string accountOriginHost(std::string_view origin) {
  base::Result<base::HttpsUrl> url = base::ParseHttpsUrl(origin);
  if (!url) return "";
  return url->hostname;
}

// Keeps the configured order and keeps duplicates: two origins on one host list it twice. An
// origin that does not parse is dropped without an error, so the list can be empty.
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

// Begin refuses every document, so there is never a run to report and a constant idle state is
// correct.
service::EngineSnapshot UnavailableOwner::Snapshot() { return {"", service::EngineState::kIdle, false}; }

// Succeeds because nothing can be running; an error would tell the caller that a stop had failed.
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

// Fails instead of answering false, so that a caller can tell "not known" from "switched off".
base::Result<bool> UnavailableLeases::ConnectionLeasesEnabled(const base::Context&) {
  return base::Fail(service::ErrConnectionUnavailable);
}

base::Result<service::ConnectionLease> UnavailableLeases::RenewConnection(const base::Context&,
                                                                          const base::Secret&,
                                                                          const base::Uuid&) {
  return base::Fail(service::ErrConnectionUnavailable);
}

namespace {

// The firewall backend of the service: a client of the machine's filter daemon, which owns the
// filtering state and the kernel's table and knows the service's sockets by its cgroup.
base::Result<trafficguard::GuardConfig> guardConfig(const paths::MachinePaths& machine) {
  // The socket path comes from the machine's run folder, whereas FilteringStatePath starts from
  // its data folder. The other settings keep their defaults.
  trafficguard::GuardConfig config;
  config.backend.machine.filterd_socket = wfp::FilterdSocketPath(machine.run);
  return config;
}

}  // namespace

// Nothing is started here. The factories are only stored, and their effects, such as the change of
// resolver, happen when they are called.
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
  // `machine` is captured by value because the factory can run after the caller's paths are gone.
  // Errors from the config and from the guard are both reported as ErrConnectionUnavailable.
  options.factories.guard = [machine](const std::shared_ptr<service::NativeOwner>&)
      -> base::Result<service::GuardCollaborators> {
    base::Result<trafficguard::GuardConfig> config = guardConfig(machine);
    if (!config) return base::Fail(service::ErrConnectionUnavailable);
    // The guard has to exist before the resolver is replaced: if its creation fails, the factory
    // returns early and the process keeps its former resolver.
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
