// The Desktop's settings: the two saves the page makes, and launch at login kept in line with
// the saved preference. Both saves hold the Desktop lock for their whole run, the registry write
// included, so they exclude each other, the close decision and the runner's bookkeeping.
#include "app/desktop/desktop.h"

namespace quilo::desktop {

base::Result<std::string> Desktop::launcher() const {
  return options_.startup_launcher ? options_.startup_launcher() : verifiedStartupLauncher();
}

base::Result<StartupRollback> Desktop::writeLaunch(bool enable) const {
  return options_.write_launch_at_login ? options_.write_launch_at_login(enable)
                                        : writeLaunchAtLogin(enable);
}

UICode Desktop::StartupError() const {
  std::lock_guard lock(mu_);
  return startup_error_;
}

void Desktop::reconcileStartup() {
  // Only the installed app of this user registers its launcher; elsewhere this is silent.
  if (!launcher()) return;
  preferences::Store* store = preferencesStore();
  if (!store) return;
  const preferences::Store::View saved = store->Snapshot();
  if (!saved.ready) return;
  if (!writeLaunch(saved.values.launch_at_login)) {
    std::lock_guard lock(mu_);
    startup_error_ = UICode::kAutostartFailed;
  }
}

UICode Desktop::SetPreferences(std::string_view language, std::string_view country_code) {
  std::lock_guard lock(mu_);
  if (!preferences_ || running_) return UICode::kUnavailable;
  const std::optional<preferences::Language> lang =
      json::EnumValue<preferences::Language>(language);
  if (!lang) return UICode::kPreferencesFailed;
  preferences::Values next = preferences_->Snapshot().values;
  next.language = *lang;
  next.country = std::string(country_code);
  return preferences_->Save(next) ? UICode::kPreferencesFailed : UICode::kNone;
}

UICode Desktop::SaveSettings(std::string_view close_action, bool launch_at_login,
                             bool connect_at_launch, bool map_origin) {
  std::lock_guard lock(mu_);
  if (!preferences_ || running_) return UICode::kUnavailable;
  const std::optional<preferences::CloseAction> close =
      json::EnumValue<preferences::CloseAction>(close_action);
  if (!close) return UICode::kPreferencesFailed;
  const preferences::Values saved = preferences_->Snapshot().values;
  preferences::Values next = saved;
  next.close_action = *close;
  next.launch_at_login = launch_at_login;
  next.connect_at_launch = connect_at_launch;
  next.coarse_map_origin = map_origin;
  // The registry first: a preference that says "on" with no value behind it would mislead.
  std::optional<StartupRollback> undo;
  if (launch_at_login != saved.launch_at_login) {
    base::Result<StartupRollback> wrote = writeLaunch(launch_at_login);
    if (!wrote) {
      startup_error_ = UICode::kAutostartFailed;
      return UICode::kAutostartFailed;
    }
    undo = std::move(*wrote);
  }
  if (!preferences_->Save(next)) {
    startup_error_ = UICode::kNone;
    if (!map_origin && controller_) controller_->RequestOriginWithdrawal();
    return UICode::kNone;
  }
  // A write that gave no undo cannot be taken back: the registry and the preference disagree.
  if (undo && (!*undo || (*undo)())) {
    startup_error_ = UICode::kAutostartRollbackFailed;
    return UICode::kAutostartRollbackFailed;
  }
  return UICode::kPreferencesFailed;
}

}  // namespace quilo::desktop
