/*
 * Lays out and protects the installation's folders and lock files, checks that the engine library
 * loads, and keeps the service's crash-restart actions and the uninstall entry's version in line.
 * The layout functions check first and write afterwards: the layout itself, then the caller's
 * rights, then the owner's SID resolved to a uid, and after that the disk. Crash recovery goes
 * through one classifier, so a setting that is neither of the two known forms stops a suspension
 * before anything is changed. A base::Error tests true when it holds an error, and an empty one
 * means success.
 */
#include "core/windowsinstall/system.h"

#include "base/fd.h"
#include "base/files.h"
#include "core/windowsinstall/records.h"
#include "platform/dynlib/dynlib.h"
#include "platform/fileinfo/fileinfo.h"
#include "platform/identity/identity.h"

namespace quilo::windowsinstall {

namespace {

// Both the writer (ConfigureCrashRecovery) and the reader (ClassifyCrashRecovery) take the actions
// from here, so what one sets the other recognises. The delays are in milliseconds and their order
// matters to the comparison.
const scm::FailureActions& enabledForm() {
  static const scm::FailureActions form{
      .reset_period_s = 86400,
      .actions = {{scm::kActionRestart, 2000},
                  {scm::kActionRestart, 5000},
                  {scm::kActionRestart, 10000}},
  };
  return form;
}

// A missing value, a failed read and a value of another type all give false, and out then keeps
// its earlier content.
bool readString(const registry::Hive& hive, std::string_view key, std::string_view name,
                std::string& out) {
  base::Result<registry::Value> v = hive.Get(key, name);
  if (!v || v->type != registry::Type::kString) return false;
  out = v->text;
  return true;
}

// Only LocalSystem or an elevated administrator may lay out the installation.
base::Error requireAdministrator() {
  base::Result<identity::Token> token = identity::Token::OfCurrentProcess();
  if (!token) return token.error();
  base::Result<identity::TokenInfo> info = token->Query();
  if (!info) return info.error();
  if (!info->system && !info->elevated) return ErrInstallationLayout;
  return {};
}

// Turns the two path errors into the layout error and passes everything else through, success
// included, so callers can wrap a call's result directly.
base::Error layoutError(const base::Error& err) {
  if (base::Is(err, base::ErrUnsafePath) || base::Is(err, base::ErrNotRegularFile)) {
    return ErrInstallationLayout;
  }
  return err;
}

// The uid of the installation's owner, who alone besides root may open the lock files.
base::Result<uint32_t> ownerUid(std::string_view owner_sid) {
  // The reason for a failed lookup is dropped: a SID without a uid here counts as a wrong
  // installation.
  base::Result<uint32_t> uid = identity::UidForSid(owner_sid);
  if (!uid) return base::Fail(ErrInstallationLayout);
  return uid;
}

// The lock file exists (made exclusively; one another process made meanwhile is reused) and is
// open to root and the owner alone: a hold of either gate by any other account could stop every
// update or keep the owner's programs from starting.
base::Error ensureProtectedGateFile(std::string_view path, uint32_t owner_uid) {
  // The path is checked for links before anything is created or changed on it, and this error is
  // returned unmapped.
  if (base::Error err = NoReparse(path)) return err;
  if (base::Error err = fileinfo::EnsureProtectedFile(path)) return layoutError(err);
  return layoutError(fileinfo::ProtectLockFile(path, owner_uid));
}

}  // namespace

base::Error Protect(std::string_view path, bool users_may_read) {
  if (base::Error err = NoReparse(path)) return err;
  return layoutError(fileinfo::Protect(path, users_may_read));
}

base::Error EnsureLayout(const Layout& layout, std::string_view owner_sid) {
  if (base::Error err = layout.Validate()) return err;
  if (base::Error err = requireAdministrator()) return err;
  base::Result<uint32_t> owner = ownerUid(owner_sid);
  if (!owner) return owner.error();
  // The folder between Data and Staging is listed by itself because MakeFolders would create it as
  // a missing parent, but only folders in the list below go through Protect.
  const std::string updates(base::ParentPath(layout.staging));  // Data/updates
  for (const std::string& folder :
       {layout.root, layout.data, layout.releases, updates, layout.staging}) {
    if (auto made = base::MakeFolders(folder, 0755); !made) return layoutError(made.error());
    if (base::Error err = Protect(folder, true)) return err;
  }
  // The lock files come after the folders, so a failure above leaves them untouched. The rules are
  // set again on existing files too, which is how a repeated call repairs them.
  if (base::Error err = ensureProtectedGateFile(layout.gate, *owner)) return err;
  return ensureProtectedGateFile(layout.admission, *owner);
}

base::Error EnsureAdmission(const Layout& layout, std::string_view owner_sid) {
  if (base::Error err = layout.Validate()) return err;
  if (base::Error err = requireAdministrator()) return err;
  base::Result<uint32_t> owner = ownerUid(owner_sid);
  if (!owner) return owner.error();
  base::Result<bool> exists = fileinfo::EntryExists(layout.admission);
  if (!exists) return exists.error();
  if (!*exists) return ensureProtectedGateFile(layout.admission, *owner);
  // Checked before the rules are set, so a folder or link standing at this path is refused with
  // its own access rules unchanged.
  base::Result<bool> regular = fileinfo::IsRegularEntry(layout.admission);
  if (!regular) return regular.error();
  if (!*regular) return ErrInstallationLayout;
  // An existing file gets the owner's access rules again: one laid out readable by everyone
  // must not stay so.
  return layoutError(fileinfo::ProtectLockFile(layout.admission, *owner));
}

base::Error ValidateNativeLibraries(std::string_view folder) {
  const std::string path = std::string(folder) + "/libcronet.dll";
  // The descriptor stays open through the load, so the file that passed the path check is the one
  // that gets loaded.
  base::Result<base::UniqueFd> library = OpenProgramFile(path);
  if (!library) return library.error();
  return ValidateNativeLibrary(*library);
}

base::Error ValidateNativeLibrary(const base::UniqueFd& library) {
  return dynlib::CheckExport(library, "Cronet_Engine_Create");
}

base::Result<bool> ClassifyCrashRecovery(const scm::FailureActions& a) {
  // These three conditions hold for both known forms; the actions then tell them apart. Three
  // matching actions with a period of 86399, or no actions with a period of 60, pass this line,
  // match neither branch and end as recovery required.
  if (a.command.empty() && a.reboot_message.empty() && !a.non_crash_failures) {
    if (!a.actions.empty()) {
      // The period is repeated here as a number and must change together with enabledForm(), or
      // ConfigureCrashRecovery would write a setting that this function rejects.
      if (a.actions == enabledForm().actions && a.reset_period_s == 86400) return true;
    } else if (a.reset_period_s == 0) {
      return false;
    }
  }
  return base::Fail(ErrInstallationRecoveryRequired);
}

base::Result<bool> ReadCrashRecovery(const base::Context& ctx, const scm::Service& service) {
  base::Result<scm::FailureActions> actions = service.QueryFailureActions(ctx);
  if (!actions) return base::Fail(actions.error());
  return ClassifyCrashRecovery(*actions);
}

base::Error ConfigureCrashRecovery(const base::Context& ctx, const scm::Service& service,
                                   bool restart) {
  // A default FailureActions has no actions and period 0, which is the disabled form. The whole
  // setting is replaced either way, so no foreign field is left over.
  return service.SetFailureActions(ctx, restart ? enabledForm() : scm::FailureActions{});
}

base::Error SuspendCrashRecoveryForMaintenance(const base::Context& ctx,
                                               const scm::Service& service) {
  base::Result<bool> enabled = ReadCrashRecovery(ctx, service);
  if (!enabled) return enabled.error();
  if (!*enabled) return {};
  base::Result<scm::ServiceConfig> config = service.QueryConfig(ctx);
  if (!config) return config.error();
  config->start_type = scm::kDisabled;
  // The start type must change before the actions go. If either call fails, the actions still read
  // as enabled and a repeated call does both steps again. In the other order, a failure in between
  // would read as disabled, and the repeat would return success with the start type unchanged.
  if (base::Error err = service.ChangeConfig(ctx, *config)) return err;
  return ConfigureCrashRecovery(ctx, service, false);
}

base::Error SyncDisplayVersionAt(const registry::Hive& hive, std::string_view key,
                                 std::string_view root, std::string_view version) {
  if (!hive.KeyExists(key)) {
    // The entry is missing, or the hive cannot be read: only the first is a success.
    if (base::Result<std::vector<std::string>> names = hive.SubKeys(""); !names) {
      return names.error();
    }
    return {};
  }
  const std::string r(root);
  // These must match byte for byte. With root "/opt/Quilo VPN" the first command is "/opt/Quilo
  // VPN/Quilo.exe" in quotes, followed by one space and --uninstall.
  const std::pair<std::string_view, std::string> exact[] = {
      {"DisplayName", "Quilo VPN"},
      {"UninstallString", "\"" + r + "/Quilo.exe\" --uninstall"},
      {"QuietUninstallString",
       "\"" + r + "/unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"},
      {"ModifyPath", "\"" + r + "/Quilo.exe\" --repair"},
  };
  std::string text;
  for (const auto& [name, want] : exact) {
    if (!readString(hive, key, name, text) || text != want) return ErrInstallationLayout;
  }
  // The publisher's text is free, but it must be there.
  if (!readString(hive, key, "Publisher", text) || text.empty()) return ErrInstallationLayout;
  // Compared as a path and not as text, so a trailing slash after the root still matches.
  if (!readString(hive, key, "InstallLocation", text) || !SamePath(text, root)) {
    return ErrInstallationLayout;
  }
  if (!readString(hive, key, "DisplayVersion", text) || text.empty() || version.empty()) {
    return ErrInstallationLayout;
  }
  // Here text holds the DisplayVersion read just above; another readString in between would
  // overwrite it. An equal version needs no write.
  if (text == version) return {};
  return hive.Set(key, "DisplayVersion", registry::Value::String(std::string(version)));
}

base::Error ReconcileDisplayVersion(const Layout& layout) {
  // Validated before the machine hive is opened; the overload below validates again because it can
  // be called directly.
  if (base::Error err = layout.Validate()) return err;
  base::Result<registry::Hive> hive = registry::Hive::Machine();
  if (!hive) return hive.error();
  return ReconcileDisplayVersion(layout, *hive);
}

base::Error ReconcileDisplayVersion(const Layout& layout, const registry::Hive& hive) {
  if (base::Error err = layout.Validate()) return err;
  base::Result<Installation> inst = ReadInstallation(layout);
  if (!inst) return inst.error();
  return SyncDisplayVersionAt(hive, kUninstallKey, layout.root, inst->info.version);
}

}  // namespace quilo::windowsinstall
