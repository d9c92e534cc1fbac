// The tray on the desktop's status-notifier area, through libayatana-appindicator3: the icon is an
// indicator item on the session bus, its menu a GTK menu that the library exports over D-Bus, and
// the status text the indicator's title (which such areas show where a tooltip would be).
//
// Everything runs on the default GLib main context, the one the window shell's GTK loop runs:
// Start only queues the indicator's creation there, so the ready callback runs once that loop
// does. The icon's PNG is taken out of the ICO bytes and written, owner-only (0600), into a
// private folder (0700) of the user's runtime folder, from which the area reads it by name.
// Without a session bus Start fails with ErrTrayUnavailable and nothing is made; when the bus has
// no status-notifier area yet, the item is registered once one appears.
#pragma once

#include <memory>
#include <string>

#include "platform/tray/tray.h"

namespace quilo::tray {

struct AppIndicatorOptions {
  // The indicator's id on the bus (the area groups and remembers items by it).
  std::string id = "quilo-vpn";
  // The folder the icon's image is written to; empty: "quilo-tray" in the user's runtime folder
  // ("<user_run>/<uid>").
  std::string icon_folder;
  // The parent of the per-user runtime folders; empty: the machine's (paths::MachinePaths).
  std::string user_run;
};

std::unique_ptr<Tray> NewAppIndicatorTray(AppIndicatorOptions options = {});

}  // namespace quilo::tray
