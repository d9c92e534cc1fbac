/*
 * Answers the update coordinator's questions about peers and installation state, and starts the
 * maintenance program, by passing the host's stored inputs to the image, release, spawn and
 * service manager helpers. The methods are const and work from the same inputs. An empty error
 * means success throughout.
 */
#include "service/servicehost/callbacks.h"

#include "core/windowsinstall/images.h"

namespace quilo::servicehost {

namespace wi = windowsinstall;

base::Error HostCallbacks::VerifyPeer(const management::Peer& peer,
                                      const management::Request& request) const {
  return wi::AuthenticateImage(peer.ImagePath(), wi::kMaintenanceImage, request.operation_id,
                               in_.layout, in_.policy);
}

base::Error HostCallbacks::VerifyUI(const management::Peer& peer) const {
  // The negation is true when authentication succeeds, as an empty error tests false. Both errors
  // of the two attempts are dropped in favour of one fixed error.
  const std::string image = peer.ImagePath();
  if (!wi::AuthenticateImage(image, wi::kLauncherImage, "", in_.layout, in_.policy)) return {};
  if (!wi::AuthenticateImage(image, wi::kAppImage, "", in_.layout, in_.policy)) return {};
  return wi::ErrInstallationSignature;
}

base::Error HostCallbacks::CanCancel() const {
  return servicehost::CanCancel(in_.principal, in_.self.exe_path, in_.layout, in_.policy, in_.info);
}

base::Error HostCallbacks::VerifyTerminal(std::string_view operation) const {
  base::Result<update::VerifiedRelease> terminal =
      VerifyTerminalInstallation(operation, in_.layout, in_.policy, in_.info);
  if (!terminal) return terminal.error();
  // The service manager is opened only once the installation has passed its check, so a failed
  // check leaves the service's registration untouched.
  base::Result<scm::Manager> manager = in_.service_manager();
  if (!manager) return manager.error();
  return ReconcileServiceCrashRecovery(base::Context::Background(), in_.principal, false,
                                       in_.layout, in_.policy, in_.info, in_.self, *manager);
}

bool HostCallbacks::SpawnAlive(std::string_view operation) const {
  return in_.spawns->Alive(operation);
}

base::Error HostCallbacks::Spawn(std::string_view operation) const {
  return SpawnMaintenance({in_.self.exe_path, in_.layout, in_.policy}, *in_.spawns,
                          MaintenanceMode::kUpdate, operation);
}

// Differs from Spawn only in the mode; both use the same registry, which SpawnAlive then asks
// about the operation.
base::Error HostCallbacks::RecoverSpawn(std::string_view operation) const {
  return SpawnMaintenance({in_.self.exe_path, in_.layout, in_.policy}, *in_.spawns,
                          MaintenanceMode::kRecover, operation);
}

}  // namespace quilo::servicehost
