// The app's notification-area icon and its menu.
//
// The tray keeps no state of its own: every 700 ms it reads the Desktop's View, builds the menu
// model from it (BuildMenuModel), compares it with what the tray shows (diffMenuModel) and sends
// only the differences, so a steady state costs one View and one comparison. The first pass, and
// the first after a change of language, sends every title, state and the status line. Clicks go
// to the same Desktop and window methods the page calls. A pass that fails is caught: it writes
// one line to standard error and the next pass sends everything again.
//
//   auto stop = shell::startTray(tray, desktop, window, clock);
//   ... the window shell runs ...
//   stop();   // the refresh and click tasks end, the icon goes
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/desktop.h"
#include "app/desktop/view.h"
#include "base/clock.h"
#include "base/json/json.h"
#include "platform/tray/tray.h"

namespace quilo::shell {

class Window;

// How often the tray reads the view.
inline constexpr std::chrono::milliseconds kTrayRefresh{700};
// The line a failed pass writes, followed by what was caught.
inline constexpr std::string_view kTrayPanicLine = "Quilo: tray refresh skipped after a panic: ";

// What an item does; its identifier is its role's text.
enum class MenuItemRole {
  kConnect,
  kDisconnect,
  kOpenWindow,
  kSettings,
  kDisconnectAndQuit,
  kQuit
};
inline constexpr json::EnumText<MenuItemRole> kMenuItemRoleTexts[] = {
    {MenuItemRole::kConnect, "connect"},
    {MenuItemRole::kDisconnect, "disconnect"},
    {MenuItemRole::kOpenWindow, "open_window"},
    {MenuItemRole::kSettings, "settings"},
    {MenuItemRole::kDisconnectAndQuit, "disconnect_and_quit"},
    {MenuItemRole::kQuit, "quit"},
};
inline std::span<const json::EnumText<MenuItemRole>> JsonEnum(json::Tag<MenuItemRole>) {
  return kMenuItemRoleTexts;
}

struct MenuItem {
  std::string id;
  std::string title_ru;
  std::string title_en;
  bool enabled = false;
  MenuItemRole role = MenuItemRole::kConnect;
  bool operator==(const MenuItem&) const = default;
};

// What the tray should show: the status line in both languages and the six items, always in menu
// order (a separator follows "disconnect" and another "settings").
struct MenuModel {
  std::string status_line_ru;
  std::string status_line_en;
  std::vector<MenuItem> items;
  bool operator==(const MenuModel&) const = default;
};

// The model for the view, with selected_country the country a connect would use ("" for the
// best).
MenuModel BuildMenuModel(std::string_view selected_country, const desktop::View& view);

// What the tray shows now; valid is false until a pass has been applied.
struct AppliedTray {
  std::string lang;
  MenuModel model;
  bool valid = false;
};

// One change to send.
enum class MutationKind { kStatus, kItemTitle, kItemEnable, kItemDisable };
inline constexpr json::EnumText<MutationKind> kMutationKindTexts[] = {
    {MutationKind::kStatus, "status"},
    {MutationKind::kItemTitle, "item_title"},
    {MutationKind::kItemEnable, "item_enable"},
    {MutationKind::kItemDisable, "item_disable"},
};
inline std::span<const json::EnumText<MutationKind>> JsonEnum(json::Tag<MutationKind>) {
  return kMutationKindTexts;
}
struct TrayMutation {
  MutationKind kind = MutationKind::kStatus;
  std::string id;    // empty for the status line
  std::string text;  // the title or status line; empty for enable and disable
  bool operator==(const TrayMutation&) const = default;
};

// The changes that bring applied to model in lang ("en", else Russian): everything when applied
// is not valid or in another language, else the titles, states and status line that differ, in
// item order with the status line last. The applied state after them.
struct TrayDiff {
  std::vector<TrayMutation> mutations;
  AppliedTray applied;
};
TrayDiff diffMenuModel(std::string_view lang, const AppliedTray& applied, const MenuModel& model);

// The tray's icon: a 32 x 32 PNG with alpha, compiled in.
std::string_view TrayIconPNG();
// png wrapped as a single-image 32 x 32 ICO file (22 bytes of header, then png); empty for an
// empty png.
std::string trayIconICO(std::string_view png);

// What the clicks reach; the window side as shell::Window gives it.
struct TrayActions {
  std::function<desktop::UICode(std::string_view country)> connect;
  std::function<desktop::UICode()> disconnect;
  std::function<desktop::UICode()> stop_and_exit;
  std::function<void()> leave_running;
  std::function<void()> open_settings;
  std::function<void()> raise;
  // The View the passes and the connect click read.
  std::function<desktop::View()> view;
};
TrayActions DesktopTrayActions(desktop::Desktop& desktop, Window& window);

// Runs the click of role: "connect" connects with the view's selected country, "disconnect" and
// "disconnect_and_quit" raise the window when they answer a code, "open_window" raises it,
// "settings" opens the settings, "quit" leaves the VPN running and quits.
void handleTrayClick(const TrayActions& actions, MenuItemRole role);

// Starts tray with icon (ICO bytes) and status (what shows the status line; none: the tray's
// tooltip): the menu is made once the tray is ready, a refresh pass runs at once and then every
// kTrayRefresh on clock, and each item's clicks are handled in order. The function that stops it
// all, once (later calls do nothing): the refresh and the click tasks end (waited for), then the
// tray. A tray that cannot start gives a stop that does nothing.
std::function<void()> startTrayCommon(tray::Tray& tray, TrayActions actions, base::Clock& clock,
                                      std::string icon,
                                      std::function<void(std::string_view)> status = {});
// startTrayCommon with the compiled-in icon and the tray's tooltip.
std::function<void()> startTray(tray::Tray& tray, desktop::Desktop& desktop, Window& window,
                                base::Clock& clock);

}  // namespace quilo::shell
