// The app's web front end (the folder app/frontend), embedded in the program by the build.
#pragma once

#include <span>

#include "platform/windowshell/assets.h"

namespace quilo::shell {

// Every file of the front end, its path beginning with "frontend/".
std::span<const windowshell::EmbeddedFile> FrontendFiles();

}  // namespace quilo::shell
