// The flags of an uninstall, as the uninstaller passes them to the launcher and the launcher to
// the maintenance program.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace quilo::windowsinstall {

struct UninstallOptions {
  bool with_owner = false;        // "--with-owner": the owner's bridge takes part
  bool stop_vpn = false;          // "--stop-vpn": the owner's tunnel is stopped first
  bool remove_user_data = false;  // "--remove-user-data": the owner's data is erased
  friend bool operator==(const UninstallOptions&, const UninstallOptions&) = default;
};

// Each flag at most once, in any order, matched exactly; "--stop-vpn" and "--remove-user-data"
// only with "--with-owner". "installation_layout" otherwise.
base::Result<UninstallOptions> ParseUninstallOptions(std::span<const std::string> flags);

}  // namespace quilo::windowsinstall
