// The desktop app's whole run, from the command line to its exit code: the probe options, the
// start-up checks and the UI lease, the single instance and its exit listeners, then the window
// until it closes, and the releases in reverse order.
//
//   int main(int argc, char** argv) {
//     base::BlockStopSignals();
//     return shell::RunApp(std::vector<std::string>(argv + 1, argv + argc), {});
//   }
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/desktop/desktop.h"
#include "app/shell/startup.h"
#include "platform/tray/tray.h"
#include "platform/windowshell/windowshell.h"

namespace quilo::shell {

// The messages of a start that cannot claim the instance and of a window that cannot open.
inline constexpr std::string_view kInstanceMessage =
    "Quilo could not reach or claim its desktop instance.";
inline constexpr std::string_view kWindowMessage = "Quilo could not open its window.";

// The bridge object's name in the page.
inline constexpr std::string_view kBridgeGlobal = "QuiloDesktop";
// The user agent the page sees: it names the desktop platform the app stands for ("windows", as
// the app tells the account API), so that the page draws that platform's branches.
inline constexpr std::string_view kPageUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "QuiloDesktop";

struct AppEnv {
  StartupEnv startup;
  // Makes the window shell; none: the GTK shell.
  std::function<std::unique_ptr<windowshell::Shell>()> new_shell;
  // Makes the notification-area icon; none: the status-notifier tray of the desktop session.
  std::function<std::unique_ptr<tray::Tray>()> new_tray;
  desktop::Options desktop;
  // The user data folder the web view's profile goes in; empty: the user's own.
  std::string user_data_folder;
  // The close-explanation marker; none: the user's own.
  std::optional<std::string> marker_path;
  // Called on the window's thread after each page load (after the app's own handling).
  std::function<void()> on_page_ready;
};

// Runs the app with args (the command line after the program name); the process's exit code.
// Exit 1 for every refusal of the start-up (before the window; nothing is given back then, the
// process's end releases it) and when the window could not open (after the releases); 0 after a
// normal end and when another instance runs and was asked to raise its window.
int RunApp(std::span<const std::string> args, AppEnv env);

// The methods the page calls, bound to the desktop and its window.
windowshell::Bridge DesktopBridge(desktop::Desktop& desktop, class Window& window);

}  // namespace quilo::shell
