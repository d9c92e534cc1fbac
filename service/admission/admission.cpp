/*
 * Lets one holder at a time own the machine-wide mutex, only when running as the system account,
 * and reports failures as localipc errors.
 */
#include "service/admission/admission.h"

#include "core/localipc/localipc.h"

namespace quilo::admission {

using localipc::ErrEndpointAlreadyOwned;
using localipc::ErrPeerIdentityRejected;
using localipc::ErrTransportUnavailable;

base::Error MachineAdmission::Close() {
  // Releases once; later or concurrent calls wait for that release and return its result.
  std::call_once(once_, [this] { release_error_ = mutex_.Close(); });
  return release_error_;
}

base::Result<std::shared_ptr<MachineAdmission>> AcquireMachine(const paths::MachinePaths& paths) {
  if (!localipc::RunningAsSystem()) return base::Fail(ErrPeerIdentityRejected);
  // The descriptor grants full access to the system account alone and blocks inherited entries.
  auto mutex = namedobj::Mutex::Create(paths, kMachineMutexName, "D:P(A;;GA;;;SY)");
  if (!mutex) {
    if (base::Is(mutex.error(), namedobj::ErrAlreadyExists)) {
      return base::Fail(ErrEndpointAlreadyOwned);
    }
    return base::Fail(ErrTransportUnavailable);
  }
  return std::make_shared<MachineAdmission>(std::move(*mutex));
}

}  // namespace quilo::admission
