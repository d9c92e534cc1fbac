// The machine-wide admission of the engine host: a named mutex that exactly one service process
// on the machine may hold, so that two services never run tunnel engines side by side.
//
// Failures use the local pipes' errors (core/localipc), as the control server reports them.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "platform/namedobj/namedobj.h"
#include "platform/paths/paths.h"

namespace quilo::admission {

inline constexpr std::string_view kMachineMutexName = "Global\\QuiloVPN.NativeEngine.v1";

// Holds the machine-wide mutex.
class MachineAdmission {
 public:
  explicit MachineAdmission(namedobj::Mutex mutex) : mutex_(std::move(mutex)) {}
  // Releases the mutex once and returns that release's error on every call; it may be called
  // from several threads.
  base::Error Close();

 private:
  std::once_flag once_;
  namedobj::Mutex mutex_;
  base::Error release_error_;
};

// Takes the machine admission. The caller must be LocalSystem (ErrPeerIdentityRejected);
// ErrEndpointAlreadyOwned while another holder (in any process, this one included) has it;
// ErrTransportUnavailable for any other failure.
base::Result<std::shared_ptr<MachineAdmission>> AcquireMachine(const paths::MachinePaths& paths);

}  // namespace quilo::admission
