// The short codes the app answers the page with and shows as the view's "error", and the one
// table that turns an operation's failure into such a code.
//
// Every method result and every shown code is one of UICode's texts; kNone ("") is success or
// nothing to show. The page turns the codes into Russian or English texts.
#pragma once

#include <span>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::desktop {

enum class UICode {
  kNone,
  kStarting,
  kServiceUnavailable,
  kServiceOutdated,
  kOperationFailed,
  kUnavailable,
  kInvalidCredentials,
  kSessionRejected,
  kAccountMismatch,
  kEmailTaken,
  kDeviceRegistrationFailed,
  kRateLimited,
  kPreferencesFailed,
  kClosingDisconnect,
  kChooseExit,
  kChooseExitExplain,
  kOpenSettings,
  kUpdateUnavailable,
  kUpdateCheckFailed,
  kUpdateBusy,
  kUpdateBridgeFailed,
  kAutostartFailed,
  kAutostartRollbackFailed,
};
inline constexpr json::EnumText<UICode> kUICodeTexts[] = {
    {UICode::kNone, ""},
    {UICode::kStarting, "starting"},
    {UICode::kServiceUnavailable, "service_unavailable"},
    {UICode::kServiceOutdated, "service_outdated"},
    {UICode::kOperationFailed, "operation_failed"},
    {UICode::kUnavailable, "unavailable"},
    {UICode::kInvalidCredentials, "invalid_credentials"},
    {UICode::kSessionRejected, "session_rejected"},
    {UICode::kAccountMismatch, "account_mismatch"},
    {UICode::kEmailTaken, "email_taken"},
    {UICode::kDeviceRegistrationFailed, "device_registration_failed"},
    {UICode::kRateLimited, "rate_limited"},
    {UICode::kPreferencesFailed, "preferences_failed"},
    {UICode::kClosingDisconnect, "closing_disconnect"},
    {UICode::kChooseExit, "choose_exit"},
    {UICode::kChooseExitExplain, "choose_exit_explain"},
    {UICode::kOpenSettings, "open_settings"},
    {UICode::kUpdateUnavailable, "update_unavailable"},
    {UICode::kUpdateCheckFailed, "update_check_failed"},
    {UICode::kUpdateBusy, "update_busy"},
    {UICode::kUpdateBridgeFailed, "update_bridge_failed"},
    {UICode::kAutostartFailed, "autostart_failed"},
    {UICode::kAutostartRollbackFailed, "autostart_rollback_failed"},
};
inline std::span<const json::EnumText<UICode>> JsonEnum(json::Tag<UICode>) { return kUICodeTexts; }

// The shell's own failure: a connect asked for the map origin and the service could not take
// the request as sent, which an older service does.
inline const base::Error ErrServiceOutdated =
    base::Error::New("service rejected the request; it may predate a newer client feature");

// The code shown for an operation's failure (looking through wraps and joins, first match
// wins): the shell's own outdated-service error, then the session's refusals of a password,
// a saved session, another account, a taken e-mail address and a device registration, then a
// rate limit (the session's, or an account API refusal with HTTP status 429); anything else is
// kOperationFailed. Never kNone: call it only for a failure.
UICode CodeFor(const base::Error& err);

}  // namespace quilo::desktop
