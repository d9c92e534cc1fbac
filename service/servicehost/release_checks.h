// The installed-release checks of the service at start: in which mode it boots, which release's
// signed descriptor it runs, that its native library is the release's, and that its service
// registration and crash-restart actions are the expected ones. Also the checks the update
// coordinator calls later (a finished operation left a consistent installation; a pending
// operation may be cancelled).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "platform/scm/client.h"

namespace quilo::servicehost {

inline constexpr std::string_view kColdRecovery = "cold-recovery";

struct BootMetadata {
  std::string mode;  // "", "cold-recovery" or the pending operation's id
  windowsinstall::Installation booted;
};

// Decides the boot mode from the install records and the running executable's path.
base::Result<BootMetadata> bootMetadata(std::string_view principal, std::string_view exe_path,
                                        const windowsinstall::Layout& layout,
                                        const releaseinfo::Info& running);

// The verified descriptor of the booted release: the recorded descriptor in normal and
// cold-recovery mode and for an operation's previous release; for its target, the release
// folder's descriptor whose digests the journal holds, verified as of the journal's time.
base::Result<update::VerifiedRelease> VerifyBootedRelease(const BootMetadata& boot,
                                                          const windowsinstall::Layout& layout,
                                                          const update::TrustPolicy& policy);

// The native library beside the program is the one the booted descriptor lists. A descriptor
// without a "libcronet.dll" entry proves nothing about the library: "installation_signature".
base::Error VerifyNativeLibraryOfRelease(std::string_view exe_folder,
                                         const update::VerifiedRelease& verified);
// The same, returning the checked file open, for loading that very file
// (windowsinstall::ValidateNativeLibrary).
base::Result<base::UniqueFd> OpenNativeLibraryOfRelease(std::string_view exe_folder,
                                                        const update::VerifiedRelease& verified);

// The facts about the running process the registration check needs.
struct ProcessFacts {
  std::string exe_path;
  uint32_t pid = 0;
  bool system = false;      // runs as LocalSystem
  bool as_service = false;  // was started by the service manager
};

// The registration of "QuiloVPN" is this service's (type, start type, account, command line, its
// process), and its crash-restart actions are in place (added when missing). At service start
// the reported state must be start pending, later running.
base::Error ReconcileServiceCrashRecovery(const base::Context& ctx, std::string_view principal,
                                          bool at_service_start,
                                          const windowsinstall::Layout& layout,
                                          const update::TrustPolicy& policy,
                                          const releaseinfo::Info& running,
                                          const ProcessFacts& self, scm::Manager& manager);

// A finished operation left the installation its terminal record describes.
base::Result<update::VerifiedRelease> VerifyTerminalInstallation(
    std::string_view operation_id, const windowsinstall::Layout& layout,
    const update::TrustPolicy& policy, const releaseinfo::Info& running);

// No journal pending, the record this service's, and its image authentic.
base::Error CanCancel(std::string_view principal, std::string_view exe_path,
                      const windowsinstall::Layout& layout, const update::TrustPolicy& policy,
                      const releaseinfo::Info& running);

}  // namespace quilo::servicehost
