// Recorded descriptors, executable verification and image authentication: is this file the
// listed file of a verified release, and is the image at this path the authentic program of the
// installed release (or of the release the current operation installs)?
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "core/update/release.h"
#include "core/update/stage.h"
#include "core/windowsinstall/layout.h"

namespace quilo::windowsinstall {

// The images AuthenticateImage knows.
inline constexpr std::string_view kMaintenanceImage = "QuiloMaintenance.exe";
inline constexpr std::string_view kLauncherImage = "Quilo.exe";
inline constexpr std::string_view kAppImage = "QuiloApp.exe";
inline constexpr std::string_view kServiceImage = "quilo-service.exe";

// Re-verifies an installed release: its receipt, its stored descriptor and signature (whose
// digests must be the receipt's: "installation_recovery_required"), verified as of the
// receipt's time with no sequence floor ("installation_signature" on failure or when it names
// another release). Read errors as they are.
base::Result<update::VerifiedRelease> RecordedDescriptor(std::string_view release_id,
                                                         const Layout& layout,
                                                         const update::TrustPolicy& policy);

// An installed release proven in full: RecordedDescriptor, then its release folder holds exactly
// that release (update::VerifyStage), every listed file passing VerifyExecutable. Errors of
// either as they are.
base::Result<update::StagedRelease> LoadRecordedRelease(const base::Context& ctx,
                                                        std::string_view release_id,
                                                        const Layout& layout,
                                                        const update::TrustPolicy& policy);

// Writes the receipt of a verified release as of now ("installation_signature" when now lies
// outside the descriptor's window or the release is not valid).
base::Error RecordReceipt(base::Time now, const Layout& layout,
                          const update::VerifiedRelease& verified);

// The file at path, held open, is `file` of `verified`: same name, size and SHA-256 and, for
// programs (".exe"), a code signature by the release's pinned publisher certificate (an
// unsigned program passes only in a development release). "installation_signature" otherwise,
// "installation_layout" for an unsafe path or for a file or folder that anyone but root may
// change (OpenProgramFile, checked before the file is hashed). Returns the descriptor that was
// checked, so that the caller uses that very file (to start or load it, say).
base::Result<base::UniqueFd> OpenVerifiedExecutable(std::string_view path, const update::File& file,
                                                    const update::VerifiedRelease& verified);
base::Error VerifyExecutable(std::string_view path, const update::File& file,
                             const update::VerifiedRelease& verified);

// The file at path (held open as for VerifyExecutable) carries a valid code signature whose
// signer chains to roots (the machine's code-signing roots in the first form) and names
// "Microsoft Corporation" among its subject's organisations; returns the lowercase hex SHA-256
// of the signer certificate. "installation_signature" otherwise; the path and open errors as
// for VerifyExecutable. For installers that come from the platform's vendor rather than from a
// release of ours.
base::Result<std::string> VerifyMicrosoftExecutable(std::string_view path);
base::Result<std::string> VerifyMicrosoftExecutable(std::string_view path,
                                                    const base::RootPool& roots);

// A descriptor beside a setup package: verified as of time above the installation's highest
// sequence, or, failing that, as the installed release's own descriptor by its receipt.
base::Result<update::VerifiedRelease> VerifyInstallerDescriptor(std::string_view descriptor,
                                                                std::string_view signature,
                                                                base::Time time,
                                                                const Layout& layout,
                                                                const update::TrustPolicy& policy);

// The stage of an operation, <Staging>/<operation_id>, proven to be a release that may be
// installed now: for a first install (no installation record) its descriptor verifies now; for an
// update now and above the highest committed sequence; a repair stage must be the active
// release's own descriptor and signature by its receipt ("installation_signature" otherwise) and
// verifies at the receipt's time. Then the folder must hold exactly that release, every listed
// file passing VerifyExecutable. policy is the build's (update::BuildTrust; tests pass their
// own). "installation_layout" for a bad operation id or layout; errors of reading,
// update::Verify and update::VerifyStage as they are.
base::Result<update::StagedRelease> VerifiedOperationStage(const base::Context& ctx,
                                                           std::string_view operation_id,
                                                           bool repair_stage, const Layout& layout,
                                                           const update::TrustPolicy& policy);

// The image at path is the program `name` of the active release or, with a valid operation id,
// of that operation's previous or target release or its stage. "installation_signature"
// otherwise ("installation_layout" for a bad layout). The open form returns the checked file.
base::Result<base::UniqueFd> OpenAuthenticatedImage(std::string_view path, std::string_view name,
                                                    std::string_view operation_id,
                                                    const Layout& layout,
                                                    const update::TrustPolicy& policy);
base::Error AuthenticateImage(std::string_view path, std::string_view name,
                              std::string_view operation_id, const Layout& layout,
                              const update::TrustPolicy& policy);

}  // namespace quilo::windowsinstall
