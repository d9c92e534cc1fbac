// The updates panel's side in the app: the update view the page polls (Desktop::UpdateStatus),
// the rule that decides whether the page may offer to install now, and the management calls
// behind "check now" and "install" (Desktop::CheckForUpdates, Desktop::InstallUpdate).
//
// All update work happens in the service; the app only sends "status", "check" and
// "install_verified_release" over the owner's management pipe, each call on a fresh connection
// and limited to 5 s. Nothing here fails outward: a missing service, installation record or pipe,
// a failed call or a status record that fails its validation shows as the fallback view (state
// "failed", "update_unavailable", this build's version, no install), and the two actions answer
// UI codes ("update_unavailable", "update_check_failed", "update_busy", "update_bridge_failed").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/desktop/codes.h"
#include "app/desktop/view.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/management/protocol.h"
#include "core/update/status.h"

namespace quilo::desktop {

// The limit of one management call of the panel.
inline constexpr std::chrono::seconds kUpdateCallLimit{5};

// What the page reads: the service's update status record (its keys at the top level), then the
// service epoch of the reply ("" without a valid one), whether the page may offer to install now,
// whether launch at login can be switched on, and this run's launch-at-login failure.
struct UpdateView {
  update::Snapshot status;
  std::string epoch;
  bool can_install = false;
  bool launch_at_login_available = false;
  UICode startup_error = UICode::kNone;

  // The embedded status record's validation.
  base::Error Validate() const { return update::Validate(status); }
};
const json::Table<UpdateView>& JsonFields(json::Tag<UpdateView>);

// The view shown whenever the service gives no valid status: "failed" with "update_unavailable"
// and this build's version, every other status field empty, no epoch, no install.
UpdateView FallbackUpdateView(std::string_view app_version);

// The page may offer to install now: the status is ready ("ready" or "waiting_for_idle" with
// ready set), the reply's epoch is the one the connection mirror last saw, and the app's view is
// confirmed, not busy in any way, with no recovery pending and the connection "idle" or "failed".
bool CanInstall(const update::Snapshot& status, std::string_view reply_epoch, const View& view);

// A management request of the panel: version 1, the command, and the epoch and release id it
// carries ("" for the others).
management::Request UpdateRequest(management::Command command, std::string epoch = "",
                                  std::string release_id = "");

// The default call path: the machine's layout and installation record, a fresh connection to the
// record owner's management pipe, one call, the connection closed again. The first error as it is.
base::Result<management::Response> callUpdateManagement(const base::Context& ctx,
                                                        const management::Request& request);

}  // namespace quilo::desktop
