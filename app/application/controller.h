// The desktop shell's one object: the account session joined with the confirmed mirror of the
// service's state, bound to this user's control pipe, and the shell's 1 s poll of the mirror.
//
// Connecting goes through the session: it validates the account and hands the device token and
// a trusted account origin to the mirror while holding its lock, so a connect is never sent for a
// session that may not connect. The session's sign-out stops the VPN through the mirror first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/application/mirror.h"
#include "app/session/owner.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/autoconnect/candidates.h"
#include "core/control/dial.h"

namespace quilo::application {

// The shell's poll: a refresh every second, each with 3 s to finish.
inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kRefreshTimeout{3};

// What the shell shows: the session, then the connection (read one after the other).
struct Snapshot {
  session::Snapshot account;
  ConnectionSnapshot connection;
};

class Controller {
 public:
  // The controller of the current user: its control pipe path from its own token user, and the
  // app's session. A user that cannot be told, or a path that cannot be made, is
  // ErrStateUnconfirmed.
  static base::Result<std::unique_ptr<Controller>> New(const control::DialOptions& dial = {},
                                                       base::Clock& clock = base::RealClock());
  // A controller over any call and a session made from account, whose stop hook is this
  // controller's Disconnect.
  Controller(CallFunc call, session::Options account, base::Clock& clock);

  session::Owner& Account() { return *account_; }
  application::Snapshot Snapshot() const { return {account_->Snapshot(), connection_.View()}; }

  base::Error RefreshConnection(const base::Context& ctx) { return connection_.Refresh(ctx); }
  // Connects once the session has validated the account and may connect.
  base::Error Connect(const base::Context& ctx, const autoconnect::Selection& selection,
                      bool map_origin);
  // Returns once the service reports the connection down (see ConnectionOwner::StopAndWait).
  base::Error Disconnect(const base::Context& ctx) { return connection_.StopAndWait(ctx); }
  base::Error PinCountry(const base::Context& ctx, std::string_view country_code) {
    return connection_.PinCountry(ctx, country_code);
  }
  base::Error ChangeSelection(const base::Context& ctx, const autoconnect::Selection& selection) {
    return connection_.ChangeSelection(ctx, selection);
  }
  void RequestOriginWithdrawal() { connection_.RequestOriginWithdrawal(); }
  // Resumes a connection that a service restart left blocked, without validating the account
  // (whose server may be out of reach); success without a call when no resume is due (among
  // others after the user's own disconnect, until the next connect).
  base::Error ResumeProtectedConnection(const base::Context& ctx,
                                        const autoconnect::Selection& selection);
  base::Result<std::vector<account::Device>> Devices(const base::Context& ctx) {
    return account_->Devices(ctx);
  }
  base::Error RevokeDevice(const base::Context& ctx, std::string_view device_id) {
    return account_->RevokeDevice(ctx, device_id);
  }

  // The shell's poll, until ctx ends (its error is returned): every kPollInterval a refresh with
  // kRefreshTimeout, and after each one that succeeded, refreshed() (where the shell offers the
  // resume with the selection of its preferences).
  base::Error Poll(const base::Context& ctx, const std::function<void()>& refreshed);

 private:
  base::Clock& clock_;
  ConnectionOwner connection_;
  std::unique_ptr<session::Owner> account_;
};

}  // namespace quilo::application
