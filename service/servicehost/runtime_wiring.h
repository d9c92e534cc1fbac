// The connection runtime as the installed service builds it: the service's own account client
// with the planner, lease API and origin bindings over it, the engine owner and its traffic
// proof, and the firewall traffic guard behind the runtime's guard interface with the guarded
// proof over the owner and the guard.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/client.h"
#include "platform/paths/paths.h"
#include "service/engine/owner.h"
#include "service/runtime/collaborators.h"
#include "service/runtime/runtime.h"
#include "service/trafficguard/guard.h"

namespace quilo::servicehost {

// Where the filter daemon keeps the machine's filtering state below its data folder.
std::string FilteringStatePath(const paths::MachinePaths& machine);

// The account client of the service: the web origin with an origin selector of its own, over a
// transport that never uses proxy settings and resolves every name with the DNS client bound to
// the resolvers the traffic guard permits.
account::Client serviceAccountClient();

// The runtime's lease API over an account client.
class AccountLeases final : public runtime::ConnectionLeaseAPI {
 public:
  explicit AccountLeases(std::shared_ptr<const account::Client> client)
      : client_(std::move(client)) {}
  base::Result<bool> ConnectionLeasesEnabled(const base::Context& ctx) override;
  base::Result<runtime::ConnectionLease> AcquireConnection(const base::Context& ctx,
                                                           const base::Secret& device_token,
                                                           const base::Uuid& attempt_id) override;
  base::Result<runtime::ConnectionLease> RenewConnection(const base::Context& ctx,
                                                         const base::Secret& device_token,
                                                         const base::Uuid& connection_id) override;
  base::Error CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                              const base::Uuid& connection_id) override;

 private:
  std::shared_ptr<const account::Client> client_;
};

// The plan of one account origin: refresh the origin choice, load the bootstrap, ask for the
// recommendations and build the documents for the given profile kinds; every error carries the
// stage that failed (runtime::PreparationFailed). Not yet wrapped in the readiness retry.
runtime::Planner AccountPlanner(std::shared_ptr<const account::Client> client,
                                std::vector<std::string> profile_kinds);

// Planner, lease API and capability query of an admitted account origin, over a fresh service
// account client bound to it; the client's error when it cannot be bound.
base::Result<runtime::OriginServiceBinding> desktopOriginBinding(
    std::string_view origin, const std::vector<std::string>& profile_kinds);
// The control hosts of the guard: the hosts of the five built-in account origins, in order.
std::vector<std::string> ControlHosts();

// The runtime's guard interface over a traffic guard.
class GuardAdapter final : public runtime::SystemGuard {
 public:
  explicit GuardAdapter(std::unique_ptr<trafficguard::Guard> guard) : guard_(std::move(guard)) {}

  base::Error Admit(std::string_view guard_id) override { return guard_->Admit(guard_id); }
  base::Error AllowControl(const base::Context& ctx, std::string_view host) override {
    return guard_->AllowControl(ctx, host);
  }
  bool Blocked() override { return guard_->Blocked(); }
  base::Error Close() override { return guard_->Close(); }
  base::Error RequestStop(std::string_view guard_id) override {
    return guard_->RequestStop(guard_id);
  }
  bool ResumeAllowed() override { return guard_->ResumeAllowed(); }
  base::Error Retire(std::string_view guard_id) override { return guard_->Retire(guard_id); }
  base::Error SetCandidate(const base::Context& ctx, std::string_view guard_id,
                           const std::vector<trafficguard::Endpoint>& endpoints) override {
    return guard_->SetCandidate(ctx, guard_id, endpoints);
  }
  base::Error Start(const base::Context& ctx, std::string_view guard_id,
                    const std::vector<std::string>& control_hosts) override {
    return guard_->Start(ctx, guard_id, control_hosts);
  }
  base::Error Stop(std::string_view guard_id) override { return guard_->Stop(guard_id); }
  base::Error Tunnel(std::string_view guard_id, uint64_t interface_luid) override {
    return guard_->Tunnel(guard_id, interface_luid);
  }

 private:
  std::unique_ptr<trafficguard::Guard> guard_;
};

// The runtime's owner interface over the engine owner.
class EngineOwnerAdapter final : public runtime::NativeOwner {
 public:
  explicit EngineOwnerAdapter(std::shared_ptr<engine::Owner> owner) : owner_(std::move(owner)) {}

  base::Result<std::string> Begin(const engine::Document& document) override {
    return owner_->Begin(document);
  }
  runtime::EngineSnapshot Snapshot() override;
  base::Error Stop(const base::Context& ctx, std::string_view engine_generation) override {
    return owner_->Stop(ctx, engine_generation);
  }

  const std::shared_ptr<engine::Owner>& owner() const { return owner_; }

 private:
  std::shared_ptr<engine::Owner> owner_;
};

// The runtime's engine collaborators: the engine owner behind the runtime's owner interface.
runtime::EngineCollaborators EngineCollaboratorsOver(std::shared_ptr<engine::Owner> owner);

// The engine owners made for runtimes, each remembered (weakly) by the adapter the runtime holds,
// so that the guard's factory finds the engine owner behind the owner interface it is given.
class EngineOwners {
 public:
  // A fresh engine owner's collaborators (EngineCollaboratorsOver); never fails.
  runtime::EngineCollaborators Make();
  // The engine owner behind owner: null when owner is no adapter made here, or is gone.
  std::shared_ptr<engine::Owner> Find(const std::shared_ptr<runtime::NativeOwner>& owner);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<EngineOwnerAdapter>> made_;  // guarded by mu_
};

// The guarded traffic proof: the engine owner's, admitting the tunnel adapter into guard for the
// guard id the runtime attached to the proof's context (runtime::ProofGuardID). Without an engine
// owner or a guard every proof fails.
runtime::Verifier GuardedVerifier(std::shared_ptr<engine::Owner> owner,
                                  std::shared_ptr<runtime::SystemGuard> guard);

// An engine owner that is always idle and refuses to begin a run.
class UnavailableOwner final : public runtime::NativeOwner {
 public:
  base::Result<std::string> Begin(const engine::Document& document) override;
  runtime::EngineSnapshot Snapshot() override;
  base::Error Stop(const base::Context& ctx, std::string_view engine_generation) override;
};

// The lease API of a build without the account client: every call "desktop connection
// unavailable".
class UnavailableLeases final : public runtime::ConnectionLeaseAPI {
 public:
  base::Result<runtime::ConnectionLease> AcquireConnection(const base::Context& ctx,
                                                           const base::Secret& device_token,
                                                           const base::Uuid& attempt_id) override;
  base::Error CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                              const base::Uuid& connection_id) override;
  base::Result<bool> ConnectionLeasesEnabled(const base::Context& ctx) override;
  base::Result<runtime::ConnectionLease> RenewConnection(const base::Context& ctx,
                                                         const base::Secret& device_token,
                                                         const base::Uuid& connection_id) override;
};

// The engine owner refuses with this.
inline const base::Error ErrEngineUnavailable =
    base::Error::New("desktop engine is not available in this build");

// The runtime options of the installed service on this machine. The guard is created only when
// the runtime is built (it acts on the machine's firewall from then on).
runtime::RuntimeOptions ServiceRuntimeOptions(const paths::MachinePaths& machine);

}  // namespace quilo::servicehost
