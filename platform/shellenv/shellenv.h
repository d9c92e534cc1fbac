// What the desktop app asks of the user's desktop session beyond its window: the temporary
// folder, a message box for failures that happen before any window exists, and opening an
// address in the user's default browser.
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

// An address the app may hand to the browser: an https URL with a host, no user information, and
// no blank or control character anywhere. ErrUnsafeURL otherwise.
inline const base::Error ErrUnsafeURL = base::Error::New("address refused for the browser");
base::Error CheckURL(std::string_view url);

// The desktop's default handler, started with the address as its one argument.
inline constexpr std::string_view kURLOpener = "/usr/bin/xdg-open";

// Opens url in the user's default browser: CheckURL first (nothing is started for a refused
// address), then kURLOpener with url as its only argument, no shell, standard input from
// /dev/null. Returns once the handler has started (it is reaped in the background); a failed
// start is returned.
base::Error OpenURL(std::string_view url);
// The same with another handler program (tests).
base::Error OpenURLWith(std::string_view program, std::string_view url);

}  // namespace quilo::shellenv
