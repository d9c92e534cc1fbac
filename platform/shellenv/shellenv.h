// What the desktop app asks of the user's desktop session beyond its window: the temporary
// folder and a message box for failures that happen before any window exists.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::shellenv {

// The temporary folder as the session gives it: TMP, else TEMP (the first that is set and not
// empty, as written), else the system's "/tmp".
std::string TempFolder();

// Checks that files can be made in folder: makes it and any missing parents (new folders 0700),
// creates a new file of a unique name "quilo-startup-*" there, closes it and deletes it (a
// failed deletion is ignored). The first failure is returned (a folder path that is not
// absolute and clean: base::ErrUnsafePath).
base::Error ProbeTempFolder(std::string_view folder);

// An error message with no owner window, an error icon and an OK button, shown until the user
// dismisses it; without a display, the title and text on standard error instead.
void ShowErrorMessage(std::string_view title, std::string_view text);

}  // namespace quilo::shellenv
