/*
 * Ties the account session and the connection mirror together in both directions. Connect and
 * resume enter through the session, which calls back into the mirror with the device token and
 * account origin, while the session's stop hook leads to the mirror's stop. Poll runs on its
 * caller's thread and refreshes the mirror until its context ends.
 */
#include "app/application/controller.h"

#include <string>

#include "core/control/control.h"
#include "core/localipc/localipc.h"
#include "platform/identity/identity.h"

namespace quilo::application {

base::Result<std::unique_ptr<Controller>> Controller::New(const control::DialOptions& dial,
                                                          base::Clock& clock) {
  auto token = identity::Token::OfCurrentProcess();
  if (!token) return base::Fail(ErrStateUnconfirmed);
  auto info = token->Query();
  if (!info) return base::Fail(ErrStateUnconfirmed);
  base::Result<std::string> path = localipc::Endpoint("", info->user_sid);
  if (!path) return base::Fail(ErrStateUnconfirmed);
  // Path and dial options are captured by value, because the call outlives this function and the
  // caller's dial argument.
  CallFunc call = [path = *path, dial](const base::Context& ctx, const control::Request& req) {
    return control::Call(ctx, path, req, dial);
  };
  return std::make_unique<Controller>(std::move(call), session::DefaultOptions(), clock);
}

Controller::Controller(CallFunc call, session::Options account, base::Clock& clock)
    : clock_(clock), connection_(std::move(call), clock) {
  // The hook holds this controller's address and uses connection_, which is declared before
  // account_ and so is built before the session and destroyed after it.
  account.stop = [this](const base::Context& ctx) { return connection_.StopAndWait(ctx); };
  account_ = std::make_unique<session::Owner>(std::move(account));
}

base::Error Controller::Connect(const base::Context& ctx, const autoconnect::Selection& selection,
                                bool map_origin) {
  return account_->ValidateAndDispatchDeviceOrigin(
      ctx, [&](const base::Context& c, const base::Secret& device_token,
               std::string_view account_origin) {
        return connection_.ConnectAtOrigin(c, device_token, account_origin, map_origin, selection);
      });
}

base::Error Controller::ResumeProtectedConnection(const base::Context& ctx,
                                                  const autoconnect::Selection& selection) {
  // Asked before the session is entered, so that a poll with nothing to resume costs no session
  // work. Resume asks again under its own lock, as the answer may change in between.
  if (!connection_.CanResume()) return {};
  return account_->DispatchForServiceRecovery(
      ctx, [&](const base::Context& c, const base::Secret& device_token,
               std::string_view account_origin) {
        return connection_.Resume(c, device_token, account_origin, selection);
      });
}

base::Error Controller::Poll(const base::Context& ctx, const std::function<void()>& refreshed) {
  base::Ticker ticker = clock_.NewTicker(kPollInterval);
  while (true) {
    if (base::Error err = ticker.Wait(ctx)) {
      ticker.Stop();
      return ctx.Done() ? ctx.Err() : err;
    }
    // The timeout covers this one refresh. A refresh that fails or runs out of time does not end
    // the loop; the next tick tries again.
    auto [refresh_ctx, cancel] = base::WithTimeout(ctx, clock_, kRefreshTimeout);
    const base::Error err = RefreshConnection(refresh_ctx);
    cancel();
    if (!err && refreshed) refreshed();
  }
}

}  // namespace quilo::application
