/*
 * Puts the launcher's quoted path into the user's Run key, or takes it out, and returns a closure
 * that undoes the change. writeLaunchAtLogin has the launcher verified before it asks for the
 * hive, so a process that fails a check does not get as far as the registry. The change itself
 * goes through writeStartupValue, whose answer on whether the value was there before becomes the
 * state the undo restores. The overloads without an environment run the same code over
 * LaunchAtLoginEnv::System().
 */
#include "app/desktop/startup.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/scope_guard.h"
#include "core/update/trust.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace quilo::desktop {

namespace {

// The Run key as the rollback opens it: it must still be there.
base::Error openRunKey(const registry::Hive& hive) {
  // The names are dropped and only the error counts: listing them shows whether the key opens,
  // without making it as CreateKey would.
  base::Result<std::vector<std::string>> names = hive.ValueNames(registry::kRunKey);
  return names ? base::Error{} : names.error();
}

}  // namespace

LaunchAtLoginEnv LaunchAtLoginEnv::System() {
  return LaunchAtLoginEnv{
      .layout = [] { return windowsinstall::SystemLayout(); },
      .identity = [] { return winidentity::Open(process::CurrentPid()); },
      .trust = [] { return update::BuildTrust(); },
      .hive = [] { return registry::Hive::User(identity::RealUid()); },
  };
}

// A default StartupProcess is refused, because its session is 0.
bool StartupProcessAllowed(const StartupProcess& process, std::string_view owner_sid) {
  return !process.privileged && !process.system && !process.elevated && process.sid == owner_sid &&
         process.session_id != 0;
}

base::Result<std::string> verifiedStartupLauncher() {
  return verifiedStartupLauncher(LaunchAtLoginEnv::System());
}

base::Result<std::string> verifiedStartupLauncher(const LaunchAtLoginEnv& env) {
  base::Result<windowsinstall::Layout> layout = env.layout();
  if (!layout) return base::Fail(layout.error());
  // Read before the identity is judged, because the owner's SID to compare with comes from this
  // record.
  base::Result<windowsinstall::Installation> record = windowsinstall::ReadInstallation(*layout);
  if (!record) return base::Fail(record.error());
  base::Result<winidentity::IdentityRef> identity = env.identity();
  if (!identity) return base::Fail(identity.error());
  winidentity::Identity& self = **identity;
  // Closes the identity on each return below, the refusals included. self refers into identity,
  // which is declared earlier and so outlives the guard.
  base::ScopeGuard close([&] { self.Close(); });
  const StartupProcess process{.privileged = self.Privileged(),
                               .system = self.system,
                               .elevated = self.elevated,
                               .sid = self.sid,
                               .session_id = self.session_id};
  if (!StartupProcessAllowed(process, record->owner_sid)) {
    return base::Fail(windowsinstall::ErrInstallationLayout);
  }
  base::Result<update::TrustPolicy> policy = env.trust();
  if (!policy) return base::Fail(policy.error());
  std::string candidate = base::JoinPath(layout->root, windowsinstall::kLauncherImage);
  if (base::Error err = windowsinstall::AuthenticateImage(candidate, windowsinstall::kLauncherImage,
                                                          "", *layout, *policy)) {
    return base::Fail(err);
  }
  return candidate;
}

// The quotes keep a path with a space in one piece: /opt/Quilo VPN/Quilo.exe becomes "/opt/Quilo
// VPN/Quilo.exe" with the quotes as part of the data.
std::string QuotedLauncher(std::string_view launcher) {
  return "\"" + std::string(launcher) + "\"";
}

base::Result<bool> writeStartupValue(const registry::Hive& hive, std::string_view quoted,
                                     bool enable) {
  bool existed = false;
  base::Error err = hive.Change(
      registry::kRunKey, kStartupValueName,
      [&](const std::optional<registry::Value>& current)
          -> base::Result<std::optional<registry::Value>> {
        existed = current.has_value();
        if (current && (current->type != registry::Type::kString || current->text != quoted)) {
          return base::Fail(windowsinstall::ErrInstallationLayout);
        }
        // An empty optional tells Change to delete the value, and is also the answer when there
        // was none.
        if (!enable) return std::optional<registry::Value>();
        return std::optional(registry::Value::String(std::string(quoted)));
      });
  if (err) return base::Fail(err);
  return existed;
}

base::Result<StartupRollback> writeLaunchAtLogin(bool enable) {
  return writeLaunchAtLogin(LaunchAtLoginEnv::System(), enable);
}

base::Result<StartupRollback> writeLaunchAtLogin(const LaunchAtLoginEnv& env, bool enable) {
  base::Result<std::string> launcher = verifiedStartupLauncher(env);
  if (!launcher) return base::Fail(launcher.error());
  base::Result<registry::Hive> hive = env.hive();
  if (!hive) return base::Fail(hive.error());
  std::string quoted = QuotedLauncher(*launcher);
  // Stays false when the value is to be removed and there is no Run key, as neither branch below
  // then sets it.
  base::Result<bool> existed = false;
  if (enable) {
    if (base::Error err = hive->CreateKey(registry::kRunKey)) return base::Fail(err);
    existed = writeStartupValue(*hive, quoted, true);
  } else if (base::Error err = openRunKey(*hive); err != registry::ErrNotFound) {
    // Without a Run key there is nothing to delete, and nothing is made to find that out.
    existed = err ? base::Result<bool>(base::Fail(err)) : writeStartupValue(*hive, quoted, false);
  }
  if (!existed) return base::Fail(existed.error());
  // The undo owns the hive and the quoted path, so it works on the same data even if the
  // installation has changed since.
  return StartupRollback(
      [hive = std::move(*hive), quoted = std::move(quoted), existed = *existed]() -> base::Error {
        if (base::Error err = openRunKey(hive)) {
          // Deleting a value whose key is gone leaves nothing to undo.
          return !existed && err == registry::ErrNotFound ? base::Error{} : err;
        }
        // existed serves as enable here. "On" over nothing gives false, so the undo deletes; "off"
        // over our value gives true, so the undo writes it again. The check for a foreign value
        // applies once more, so one put there in between makes the undo fail instead of being
        // overwritten.
        base::Result<bool> undone = writeStartupValue(hive, quoted, existed);
        return undone ? base::Error{} : undone.error();
      });
}

}  // namespace quilo::desktop
