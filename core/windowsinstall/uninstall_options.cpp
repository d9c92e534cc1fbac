/*
 * Turns uninstall flags into options, refusing the whole list at the first flag it cannot accept.
 */
#include "core/windowsinstall/uninstall_options.h"

#include "core/windowsinstall/layout.h"

namespace quilo::windowsinstall {

base::Result<UninstallOptions> ParseUninstallOptions(std::span<const std::string> flags) {
  UninstallOptions o;
  for (const std::string& f : flags) {
    bool* slot = f == "--with-owner"         ? &o.with_owner
                 : f == "--stop-vpn"         ? &o.stop_vpn
                 : f == "--remove-user-data" ? &o.remove_user_data
                                             : nullptr;
    // A slot already true means a repeated flag.
    if (slot == nullptr || *slot) return base::Fail(ErrInstallationLayout);
    *slot = true;
  }
  // Checked after the loop so that "--stop-vpn" may come before "--with-owner".
  if (!o.with_owner && (o.stop_vpn || o.remove_user_data)) return base::Fail(ErrInstallationLayout);
  return o;
}

}  // namespace quilo::windowsinstall
