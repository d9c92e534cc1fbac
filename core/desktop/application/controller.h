// The desktop shell's one object for the connection: the confirmed mirror of the service's
// state, bound to this user's control pipe, and the shell's 1 s poll of it.
//
// The account session (which supplies the device token and the account origin of a connect)
// sits above this; until it exists, the caller passes them in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/autoconnect/candidates.h"
#include "core/desktop/application/mirror.h"
#include "core/desktop/control/dial.h"

namespace quilo::application {

// The shell's poll: a refresh every second, each with 3 s to finish.
inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kRefreshTimeout{3};

class Controller {
 public:
  // The controller of the current user: its control pipe path from its own token user. A user
  // that cannot be told, or a path that cannot be made, is ErrStateUnconfirmed.
  static base::Result<std::unique_ptr<Controller>> New(const control::DialOptions& dial = {},
                                                       base::Clock& clock = base::RealClock());
  // A controller over any call (tests script the service's replies).
  Controller(CallFunc call, base::Clock& clock);

  ConnectionSnapshot Snapshot() const { return connection_.View(); }

  base::Error RefreshConnection(const base::Context& ctx) { return connection_.Refresh(ctx); }
  base::Error Connect(const base::Context& ctx, const base::Secret& device_token,
                      std::string_view account_origin, const autoconnect::Selection& selection,
                      bool map_origin) {
    return connection_.ConnectAtOrigin(ctx, device_token, account_origin, map_origin, selection);
  }
  // Returns once the service reports the connection down (see ConnectionOwner::StopAndWait).
  base::Error Disconnect(const base::Context& ctx) { return connection_.StopAndWait(ctx); }
  base::Error PinCountry(const base::Context& ctx, std::string_view country_code) {
    return connection_.PinCountry(ctx, country_code);
  }
  base::Error ChangeSelection(const base::Context& ctx, const autoconnect::Selection& selection) {
    return connection_.ChangeSelection(ctx, selection);
  }
  void RequestOriginWithdrawal() { connection_.RequestOriginWithdrawal(); }
  // Resumes a connection that a service restart left blocked; success without a call when no
  // resume is due (among others after the user's own disconnect, until the next connect).
  base::Error ResumeProtectedConnection(const base::Context& ctx, const base::Secret& device_token,
                                        std::string_view account_origin,
                                        const autoconnect::Selection& selection);

  // The shell's poll, until ctx ends (its error is returned): every kPollInterval a refresh with
  // kRefreshTimeout, and after each one that succeeded, refreshed() (where the shell offers the
  // resume with the selection of its preferences).
  base::Error Poll(const base::Context& ctx, const std::function<void()>& refreshed);

 private:
  base::Clock& clock_;
  ConnectionOwner connection_;
};

}  // namespace quilo::application
