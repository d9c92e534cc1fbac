/*
 * Wires the update coordinator into the service host. NewCoordinator packs the host's facts into
 * one shared HostCallbacks, fills an updater::Options whose functions forward to those callbacks
 * or to the control server, and passes the options to updater::Coordinator::New. The result is
 * wrapped so that the host sees only the CoordinatorPart interface, with requests entering through
 * Handle and the long-running part through Run. The server is captured as a plain pointer, so it
 * has to outlive the returned coordinator.
 */
#include "core/desktop/servicehost/coordinator.h"

#include "core/desktop/servicehost/callbacks.h"
#include "core/desktop/servicehost/jitter.h"
#include "core/desktop/updater/coordinator.h"
#include "core/desktop/updater/trust.h"

namespace quilo::servicehost {

namespace {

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

base::Result<update::TrustPolicy> BuildTrust() { return updater::BuildTrust(); }

base::Result<std::unique_ptr<CoordinatorPart>> NewCoordinator(const CoordinatorInputs& in) {
  // Each lambda below that uses the callbacks copies this shared pointer, so they stay alive as
  // long as one of those functions does, also after this function has returned.
  auto callbacks = std::make_shared<const HostCallbacks>(
      HostCallbacks::Inputs{.principal = in.principal,
                            .info = in.info,
                            .layout = in.layout,
                            .policy = in.policy,
                            .self = in.self,
                            .spawns = in.spawns,
                            .service_manager = in.service_manager});
  // Copied out of the inputs so that the lambdas hold the pointer itself and not a reference to
  // `in`, which may be gone when they run.
  service::Server* server = in.server;

  updater::Options o;
  o.Policy = in.policy;
  o.Layout = in.layout;
  o.UI = in.ui;
  o.VPNSnapshot = [server] { return server->Snapshot(); };
  o.Reserve = [server](std::string_view epoch, std::string_view operation) {
    return server->ReserveMaintenance(epoch, operation);
  };
  o.Release = [server](const service::MaintenanceToken& token) {
    return server->ReleaseMaintenance(token);
  };
  // The context of a spawn is not used: the program outlives the request that started it.
  o.Spawn = [callbacks](const base::Context&, std::string_view operation) {
    return callbacks->Spawn(operation);
  };
  o.RecoverSpawn = [callbacks](const base::Context&, std::string_view operation) {
    return callbacks->RecoverSpawn(operation);
  };
  o.SpawnAlive = [callbacks](std::string_view operation) {
    return callbacks->SpawnAlive(operation);
  };
  o.CanCancel = [callbacks] { return callbacks->CanCancel(); };
  o.VerifyTerminal = [callbacks](std::string_view operation) {
    return callbacks->VerifyTerminal(operation);
  };
  o.VerifyPeer = [callbacks](const management::Peer& peer, const management::Request& request) {
    return callbacks->VerifyPeer(peer, request);
  };
  o.VerifyUI = [callbacks](const management::Peer& peer) { return callbacks->VerifyUI(peer); };
  o.ReconcileDisplayVersion = in.reconcile_display_version;
  o.Jitter = Jitter;
  o.OwnerSID = in.principal;
  o.Info = in.info;
  o.InitialOperation = in.initial_operation;
  o.InitialToken = in.initial_token;

  // A failure of New is passed on unchanged, and no wrapper is made for it.
  base::Result<std::unique_ptr<updater::Coordinator>> c = updater::Coordinator::New(std::move(o));
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<CoordinatorPart>(new UpdateCoordinator(std::move(*c)));
}

}  // namespace quilo::servicehost
