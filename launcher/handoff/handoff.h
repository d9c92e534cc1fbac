// The launcher's start of the desktop app and the hand-over of its UI lease.
//
// The launcher never starts the app on its own authority. It waits until no maintenance
// transaction is pending (holding the admission gate and the UI gate, shared, while it works),
// proves the installation, the active release and its own file at the installation root, asks
// the owner's service for a UI lease, starts the active release's "QuiloApp.exe" from the very
// descriptor it authenticated, with "--launcher-lease" and that lease, and stays until the
// service reports that the app has taken the lease over (or the app exits first). The lease is
// what keeps the update coordinator from replacing the release under an open window; the
// launcher never releases it: it passes to the app.
//
//   base::Error err = handoff::LaunchUI(ctx, layout);   // the app runs, or why not
//
// Refusals are windowsinstall's codes: "installation_layout" (a privileged launcher, a record
// that is not this user's installation), "installation_recovery_required" (the service is of
// another release, does not answer "ok" or refuses the lease); the errors of reading and
// verifying the installation as they are; the context's error when it ends first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/management/client.h"
#include "core/management/protocol.h"
#include "core/update/release.h"
#include "core/windowsinstall/gates.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"

namespace quilo::handoff {

// How long the launcher waits before it looks at the gates again while a journal is pending.
inline constexpr std::chrono::milliseconds kLaunchGateRetry{100};
// How often the launcher asks the service whether the app has taken its lease over.
inline constexpr std::chrono::milliseconds kHandoffPoll{100};
// The argument that hands the lease to the app.
inline constexpr std::string_view kLeaseOption = "--launcher-lease";

// One request to the owner's management pipe: Dial, one Call, Close. The dial's or the call's
// failure as it is; the reply's code is the caller's to judge.
using ManagementCall = std::function<base::Result<management::Response>(
    const base::Context& ctx, std::string_view owner_sid, const management::Request& request)>;
base::Result<management::Response> managementCall(const base::Context& ctx,
                                                  std::string_view owner_sid,
                                                  const management::Request& request,
                                                  const management::DialOptions& dial = {});

// What a launch runs against. Unset members take their production form.
struct Options {
  // The management pipe's machine folders and service (managementCall's dial).
  management::DialOptions dial;
  // Replaces managementCall (tests answer for the service).
  ManagementCall call;
  // The update trust policy; update::BuildTrust() when unset.
  std::function<base::Result<update::TrustPolicy>()> trust;
  // Times the gate retries and the hand-off poll; base::RealClock() when null.
  base::Clock* clock = nullptr;
  // The process whose identity is checked and whose user owns the installation; 0: this one.
  uint32_t pid = 0;
};

// The two shared holds a launch keeps until it returns. Close (and the destructor) releases the
// UI gate hold first and the admission hold second.
struct LaunchGate {
  windowsinstall::GateHandle admission;
  windowsinstall::GateHandle ui;
  void Close();
  ~LaunchGate() { Close(); }
  LaunchGate() = default;
  LaunchGate(LaunchGate&&) = default;
  LaunchGate& operator=(LaunchGate&&) = default;
};

// Takes the admission gate, then the UI gate, both shared. While a journal is pending
// ("installation_recovery_required" from AcquireUI) the admission hold is released, and after
// kLaunchGateRetry on clock the pair is tried again; the context's error when it ends meanwhile.
// Any other error of either gate is returned (the admission hold released).
base::Result<LaunchGate> waitLaunchGate(const base::Context& ctx,
                                        const windowsinstall::Layout& layout,
                                        base::Clock& clock = base::RealClock());

// The app image of the active release, <release>/QuiloApp.exe, for user_sid: the layout's
// Validate error; "installation_layout" unless the record passes its Validate and names
// user_sid as its owner byte for byte; ReleasePath's error as it is.
base::Result<std::string> activeUIPath(std::string_view user_sid,
                                       const windowsinstall::Layout& layout,
                                       const windowsinstall::Installation& record);

// The whole launch, described above: returns once the app has taken the lease over (success),
// or with the app's outcome when it exits first (success only for exit code 0), or with the
// first failure before the app was started (then nothing was started).
base::Error LaunchUI(const base::Context& ctx, const windowsinstall::Layout& layout,
                     const Options& options = {});

// The launch after a repair: the installation's root launcher, proven the active release's
// launcher and started from the descriptor that was checked, run without arguments (a plain
// launch) until it exits. A repair moves the running launcher's own file aside and writes the
// root launcher anew, so this process no longer runs from the file the service recognises; and
// when the launcher itself was the damaged file, only the repaired one may ask for the lease.
// Success for exit code 0, process::ExitErr otherwise; the image check's error as it is (nothing
// started); the context's error when it ends first (the launcher stopped).
base::Error LaunchFromRoot(const base::Context& ctx, const windowsinstall::Layout& layout,
                           const Options& options = {});

}  // namespace quilo::handoff
