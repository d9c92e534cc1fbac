// The tray's icon (the folder app/shell/trayicon), embedded in the program by the build.
#pragma once

#include <span>

#include "platform/windowshell/assets.h"

namespace quilo::shell {

// The icon's files, their paths beginning with "trayicon/".
std::span<const windowshell::EmbeddedFile> TrayIconFiles();

}  // namespace quilo::shell
