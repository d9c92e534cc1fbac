// The app's start-up checks and the UI lease: what decides whether this process may become the
// user's desktop window, before anything is shown.
//
// An installed app first holds the installation's admission gate (shared; a maintenance run
// holding it excludes every start), then the UI gate, and checks that it is the release's own
// app ("QuiloApp.exe" of the active release, the same release identity as the installation
// record) started by the installation's owner without elevation; only then does it talk to the
// service: "status" (the service must be of the same release) and "register_ui", which grants
// the lease the app holds while it runs. A development build (channel "development", revision
// "unpackaged") skips all of it and holds nothing.
//
//   auto admission = shell::registerUIStartup(ctx, env);       // the admission gate
//   auto ui = shell::registerInstalledUI(ctx, env, args);      // gate, checks, lease
//   ...
//   ui->Close();           // "release_ui" once, then the gate
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/management/client.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/gates.h"
#include "platform/paths/paths.h"
#include "platform/windowshell/assets.h"

namespace quilo::shell {

// The front end lacks a required file, one is not a sane regular file, or the page does not
// name its script and style sheet.
inline const base::Error ErrUIResourcesIncomplete = base::Error::New("ui_resources_incomplete");

// The files the front end cannot work without, in the order they are checked.
inline constexpr std::array<std::string_view, 33> kRequiredFiles = {
    "index.html",
    "app.js",
    "style.css",
    "camera.mjs",
    "map-motion.mjs",
    "presentation.mjs",
    "route.mjs",
    "map.mjs",
    "world-countries.json",
    "globe.mjs",
    "globe-land.json",
    "holographic-world.json",
    "appearance.mjs",
    "window-chrome.mjs",
    "quick-auth.mjs",
    "compact-entry.mjs",
    "login-request.mjs",
    "home-traffic.mjs",
    "site-select.mjs",
    "updates.mjs",
    "vendor/qr-encoder.mjs",
    "auth-telegram.svg",
    "auth-google.svg",
    "auth-apple.svg",
    "auth-lock.svg",
    "signal.generated.css",
    "signal-mark.svg",
    "InterVariable.ttf",
    "power.svg",
    "globe.svg",
    "mobile-settings.svg",
    "mobile-person.svg",
    "mobile-chevron-right.svg",
};
// The size a required file may have, inclusive.
inline constexpr int64_t kMinResourceBytes = 1;
inline constexpr int64_t kMaxResourceBytes = 16777216;

// Every required file, in order, is a regular file of 1 to 16 MiB, and "index.html" holds the
// bytes "app.js" and "style.css"; ErrUIResourcesIncomplete at the first that fails.
base::Error checkEmbeddedResources(const windowshell::AssetTree& tree);

// A development build: channel "development" with revision "unpackaged".
bool DevelopmentBuild(const releaseinfo::Info& info);

// What the start-up checks run against; the defaults are this machine and this process.
struct StartupEnv {
  paths::MachinePaths machine = paths::MachinePaths::Default();
  management::DialOptions dial;  // its paths should be machine's
  releaseinfo::Info info = releaseinfo::Current();
  uint32_t pid = 0;  // 0: this process
};

// A hold that start-up takes and main gives back. Close acts the first time only; it may be
// called from several places and threads.
class Closer {
 public:
  virtual ~Closer() = default;
  // Releases what is held; the failure of the first release, success every later time.
  virtual base::Error Close() = 0;
};

// A development build's hold: nothing.
class NopInstalledUI : public Closer {
 public:
  base::Error Close() override { return {}; }
};

// The installation's admission gate, held shared while the app starts.
class AdmissionHold : public Closer {
 public:
  explicit AdmissionHold(windowsinstall::GateHandle gate) : gate_(std::move(gate)) {}
  base::Error Close() override { return gate_.Close(); }

 private:
  windowsinstall::GateHandle gate_;
};

// The registration held while the app runs: the UI gate and the service's lease.
class InstalledUI : public Closer {
 public:
  InstalledUI(windowsinstall::GateHandle gate, std::string owner, std::string epoch,
              std::string lease, management::DialOptions dial);
  ~InstalledUI() override;

  // The first time: dials the management pipe afresh and sends "release_ui" with the epoch and
  // lease (the reply and any failure ignored), then closes the gate. Always succeeds.
  base::Error Close() override;

  const std::string& owner() const { return owner_; }
  const std::string& epoch() const { return epoch_; }
  const std::string& lease() const { return lease_; }

 private:
  windowsinstall::GateHandle gate_;
  const std::string owner_;
  const std::string epoch_;
  const std::string lease_;
  const management::DialOptions dial_;
  std::once_flag once_;
};

// Takes the installation's admission gate, shared (waiting while a maintenance run holds it,
// until ctx ends). A development build: a NopInstalledUI. The layout's or the gate's failure.
base::Result<std::unique_ptr<Closer>> registerUIStartup(const base::Context& ctx,
                                                        const StartupEnv& env);

// Takes the UI gate, checks the installation and this process, and registers the UI lease with
// the service; args are the command line after the program name. A development build: a
// NopInstalledUI with nothing checked. Refusals: "installation_layout" (this is not the active
// release's app of the owner, it runs elevated or as the system, or args are not empty nor
// "--launcher-lease" and one value), "installation_recovery_required" (a pending journal, or
// the service's status or registration failed or was refused), or the failure of reading the
// layout, the record, this process or dialling the service. The gate is closed on every refusal.
base::Result<std::unique_ptr<Closer>> registerInstalledUI(const base::Context& ctx,
                                                          const StartupEnv& env,
                                                          std::span<const std::string> args);

// The lease a command line carries: none gives "", "--launcher-lease" and one value gives it;
// anything else "installation_layout".
base::Result<std::string> LauncherLease(std::span<const std::string> args);

// The temporary-folder probe: the folder the session gives must take a new file. On failure the
// start-up error message is shown (once) and the failure is returned.
base::Error prepareRuntime();
// The probe of a given folder and the message it shows.
base::Error prepareRuntimeTemp(std::string_view folder);
// The title and text of that message for a failure.
inline constexpr std::string_view kStartupErrorTitle = "Quilo — startup error";
std::string StartupErrorText(const base::Error& err);

}  // namespace quilo::shell
