#include "app/desktop/startup.h"

#include "core/windowsinstall/layout.h"

namespace quilo::desktop {

// Until the launcher's verification is built, no process may register it.
base::Result<std::string> verifiedStartupLauncher() {
  return base::Fail(windowsinstall::ErrInstallationLayout);
}

base::Result<StartupRollback> writeLaunchAtLogin(bool) {
  base::Result<std::string> launcher = verifiedStartupLauncher();
  if (!launcher) return base::Fail(launcher.error());
  return base::Fail(windowsinstall::ErrInstallationLayout);
}

}  // namespace quilo::desktop
