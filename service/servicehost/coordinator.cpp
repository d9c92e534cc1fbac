/*
 * Wires the updater's coordinator to the host. NewCoordinator turns the host's inputs into a set
 * of callbacks, some going to the runtime server and others to a shared HostCallbacks object, and
 * hands them to the updater together with plain settings. The result is wrapped so that the host
 * sees only the CoordinatorPart interface.
 */
#include "service/servicehost/coordinator.h"

#include "core/update/trust.h"
#include "service/servicehost/callbacks.h"
#include "service/servicehost/jitter.h"
#include "service/updater/coordinator.h"

namespace quilo::servicehost {

namespace {

// Owns the updater's coordinator and forwards both calls unchanged; it adds no locking of its own,
// so concurrent Handle calls reach the wrapped object directly.
class UpdateCoordinator final : public CoordinatorPart {
 public:
  explicit UpdateCoordinator(std::unique_ptr<updater::Coordinator> c) : c_(std::move(c)) {}
  management::Response Handle(const management::Peer& peer,
                              const management::Request& request) override {
    return c_->Handle(peer, request);
  }
  base::Error Run(const base::Context& ctx) override { return c_->Run(ctx); }

 private:
  std::unique_ptr<updater::Coordinator> c_;
};

}  // namespace

base::Result<update::TrustPolicy> BuildTrust() { return update::BuildTrust(); }

base::Result<std::unique_ptr<CoordinatorPart>> NewCoordinator(const CoordinatorInputs& in) {
  // Shared because several callbacks below hold it by value: it lives as long as the last of them,
  // beyond the return of this function.
  auto callbacks = std::make_shared<const HostCallbacks>(
      HostCallbacks::Inputs{.principal = in.principal,
                            .info = in.info,
                            .layout = in.layout,
                            .policy = in.policy,
                            .self = in.self,
                            .spawns = in.spawns,
                            .service_manager = in.service_manager});
  // Copied out of the inputs so that the callbacks capture the pointer and not a reference to in,
  // which may be gone when they run. They do not own the server, and it must not be null when they
  // are called.
  runtime::Server* server = in.server;

  updater::Options o;
  o.policy = in.policy;
  o.layout = in.layout;
  o.ui = in.ui;
  o.vpn_snapshot = [server] { return server->Snapshot(); };
  o.reserve = [server](std::string_view epoch, std::string_view operation) {
    return server->ReserveMaintenance(epoch, operation);
  };
  o.release = [server](const runtime::MaintenanceToken& token) {
    return server->ReleaseMaintenance(token);
  };
  // The context of a spawn is not used: the program outlives the request that started it.
  o.spawn = [callbacks](const base::Context&, std::string_view operation) {
    return callbacks->Spawn(operation);
  };
  o.recover_spawn = [callbacks](const base::Context&, std::string_view operation) {
    return callbacks->RecoverSpawn(operation);
  };
  o.spawn_alive = [callbacks](std::string_view operation) {
    return callbacks->SpawnAlive(operation);
  };
  o.can_cancel = [callbacks] { return callbacks->CanCancel(); };
  o.verify_terminal = [callbacks](std::string_view operation) {
    return callbacks->VerifyTerminal(operation);
  };
  o.verify_peer = [callbacks](const management::Peer& peer, const management::Request& request) {
    return callbacks->VerifyPeer(peer, request);
  };
  o.verify_ui = [callbacks](const management::Peer& peer) { return callbacks->VerifyUI(peer); };
  o.reconcile_display_version = in.reconcile_display_version;
  o.jitter = Jitter;
  o.owner_sid = in.principal;
  o.info = in.info;
  o.initial_operation = in.initial_operation;
  o.initial_token = in.initial_token;

  // The options are moved in, so o must not be used after this call.
  base::Result<std::unique_ptr<updater::Coordinator>> c = updater::Coordinator::New(std::move(o));
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<CoordinatorPart>(new UpdateCoordinator(std::move(*c)));
}

}  // namespace quilo::servicehost
