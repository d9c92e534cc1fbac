// The window shell on GTK 3 and WebKitGTK: a toplevel window holding one web view.
//
// The page is served from the options' asset tree under the shell's own origin over a scheme
// registered secure (so the page is a secure context: modules, crypto.randomUUID) and
// CORS-enabled (fetch of the tree's JSON files); only exact paths of the tree are served. The
// web view keeps its website data (local storage among it) in the options' web data folder.
// The bridge object is defined by a script injected at document start into the top frame of the
// shell's origin only; each call carries a secret of this run that only that script knows, so a
// message from any other frame or origin is refused. Elements marked with the attribute
// data-window-drag (and not inside one marked data-window-drag="no", nor a control) move the
// frameless window when dragged with the primary button.
//
// One shell per process, run on the thread that first uses GTK. Run needs a display (DISPLAY);
// without one it fails with ErrWindowUnavailable.
#pragma once

#include <memory>
#include <string_view>

#include "platform/windowshell/windowshell.h"

namespace quilo::windowshell {

// The scheme and origin the page is served under.
inline constexpr std::string_view kPageScheme = "quilo";
inline constexpr std::string_view kPageOrigin = "quilo://app";

// A second start of a program whose options carry the same unique id while the first runs: the
// first has been told (on_second_launch) and this Run opened nothing.
inline const base::Error ErrAlreadyRunning = base::Error::New("window already open elsewhere");

std::unique_ptr<Shell> NewGtkShell();

}  // namespace quilo::windowshell
