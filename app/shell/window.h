// The app's window and what closing it does.
//
// The window is frameless: the page draws its own caption and asks for minimising and closing.
// Before the window exists the platform options give the web view a profile folder of its own and
// the process its application id. The window opens hidden and is shown once, sized to the current
// screen and centred, when the page is first ready; later reloads do not move it.
//
// Closing the window does not end the VPN by default. Every close request asks beforeClose,
// which keeps the window open until the app has decided to end (the quit mark): with the close
// action "disconnect_and_quit" it stops the VPN and then quits, else the page offers the exit
// choices, with an explanation the first time for this user (a marker file remembers it).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/desktop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "platform/windowshell/windowshell.h"

namespace quilo::shell {

// The process's application id.
inline constexpr std::string_view kApplicationId = "com.quilovpn.vpn.desktop";
// The per-user folder of the app's files, and the web view's profile folder inside it (in the
// user's data folder).
inline constexpr std::string_view kAppFolder = "Quilo VPN";
inline constexpr std::string_view kWebViewFolder = "WebView2";
// The close-explanation marker's name (in the app folder of the user's config folder).
inline constexpr std::string_view kMarkerName = "close-explained-v1";

// The first showing: the default size, and the bounds of the minimum size.
inline constexpr windowshell::Size kDefaultSize{480, 760};
inline constexpr windowshell::Size kMinimumBound{400, 620};
// How much of the current screen's width and height the window leaves free.
inline constexpr windowshell::Size kScreenMargin{48, 96};

// Makes "<user data folder>/Quilo VPN/WebView2" (owner-only, with missing parents) and sets it as
// the web view's profile folder, and sets the application id. A failure (no user folder, the
// folder cannot be made) is returned and ends the start-up.
base::Error configurePlatformOptions(windowshell::Options& options);
// The same under a given user data folder.
base::Error configurePlatformOptionsIn(std::string_view user_data_folder,
                                       windowshell::Options& options);

// The first size and minimum size: from the first screen marked current when the query worked
// and that screen has a positive size (its size less the margin, within 1 and the default),
// else the default; the minimum is the size within kMinimumBound.
struct Sizing {
  windowshell::Size size;
  windowshell::Size min_size;
  bool operator==(const Sizing&) const = default;
};
Sizing initialSizing(const base::Result<std::vector<windowshell::Screen>>& screens);

// The marker that the exit explanation has been shown to this user: any entry of its name
// counts. Best effort: without a path (the config folder is unknown) it is never shown, and a
// failed write leaves it unshown.
class CloseExplanation {
 public:
  // The marker at path; empty: none.
  explicit CloseExplanation(std::string path) : path_(std::move(path)) {}
  // The current user's marker, in "<user config folder>/Quilo VPN".
  static CloseExplanation ForUser();

  bool Shown() const;
  // Creates the folder and an empty file; failures are ignored.
  void Mark() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The window's side of the Desktop object: the hooks the window shell calls and the window and
// exit methods the page and the tray call. Window actions do nothing before the start hook and
// after the app context has ended.
class Window {
 public:
  // Binds the desktop's raise to this window; both must outlive this object.
  Window(desktop::Desktop& desktop, windowshell::Window& window, CloseExplanation marker);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Waits for a close's disconnect task (which the app context's end cuts short).
  ~Window();

  // The window shell's hooks: the desktop's start and shutdown, the first showing on page ready,
  // and the close decision.
  windowshell::Hooks Hooks();

  // First sizing, centring and showing, once per process.
  void showInitialWindow(const base::Context& ctx);
  // Shows the window and brings it back from minimised.
  void raise();
  // The close decision, on every close or quit request: true keeps the window open.
  bool beforeClose(const base::Context& ctx);

  // The page's caption: close (which asks beforeClose) and minimise.
  void RequestWindowClose();
  void MinimiseWindow();
  // Stops the VPN (as Disconnect) and quits once the stop has really finished; the code of the
  // stop. A refused stop abandons a close waiting for it ("closing_disconnect" goes); a stop that
  // another operation took over keeps the window.
  desktop::UICode StopAndExit();
  // Quits the app and leaves the VPN as it is.
  void LeaveRunning();
  // Clears the exit choice.
  void CancelExit();
  // Raises the window and asks the page for the settings; the page acknowledges.
  void OpenSettings();
  void AcknowledgeOpenSettings();

 private:
  // The app context while it is live.
  bool live() const;

  desktop::Desktop& desktop_;
  windowshell::Window& window_;
  const CloseExplanation marker_;
  std::once_flag shown_;
  base::TaskGroup tasks_;  // the disconnects that closes start
};

}  // namespace quilo::shell
