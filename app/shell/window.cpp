/*
 * Prepares the web view's options, picks the first window size, and turns close requests into
 * either a kept window or an exit. The shell drives it through Hooks, while the page and tray call
 * the other methods. An exit goes through LeaveRunning, which sets the desktop's quit mark and
 * then calls Quit; the resulting beforeClose sees the mark and lets the window go. StopAndExit
 * reaches the same point only after a successful disconnect.
 */
#include "app/shell/window.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "platform/paths/user.h"

namespace quilo::shell {

using desktop::UICode;

base::Error configurePlatformOptionsIn(std::string_view user_data_folder,
                                       windowshell::Options& options) {
  const std::string folder =
      base::JoinPath(base::JoinPath(user_data_folder, kAppFolder), kWebViewFolder);
  if (base::Error err = base::CheckPath(folder)) return err;
  base::Result<base::UniqueFd> made = base::EnsurePrivateFolder(folder);
  if (!made) return made.error();
  // Assigned only once the folder exists, so a failure above leaves both options untouched.
  options.web_data_folder = folder;
  options.application_id = std::string(kApplicationId);
  return {};
}

base::Error configurePlatformOptions(windowshell::Options& options) {
  base::Result<std::string> data = paths::UserDataFolder();
  if (!data) return data.error();
  return configurePlatformOptionsIn(*data, options);
}

Sizing initialSizing(const base::Result<std::vector<windowshell::Screen>>& screens) {
  windowshell::Size size = kDefaultSize;
  if (screens) {
    const auto current = std::find_if(screens->begin(), screens->end(),
                                      [](const windowshell::Screen& s) { return s.current; });
    if (current != screens->end() && current->size.width > 0 && current->size.height > 0) {
      // A 1366x768 screen gives width min(1318, 480) = 480 and height 672. On a 10x20 screen both
      // differences are negative and the lower bound makes the size 1x1.
      size.width = std::clamp(current->size.width - kScreenMargin.width, 1, kDefaultSize.width);
      size.height = std::clamp(current->size.height - kScreenMargin.height, 1, kDefaultSize.height);
    }
  }
  // The minimum must not exceed the size itself: a 400x600 screen gives 352x504 for both.
  return {size,
          {std::min(size.width, kMinimumBound.width), std::min(size.height, kMinimumBound.height)}};
}

// ---- The close-explanation marker ----

CloseExplanation CloseExplanation::ForUser() {
  base::Result<std::string> config = paths::UserConfigFolder();
  if (!config) return CloseExplanation("");
  return CloseExplanation(base::JoinPath(base::JoinPath(*config, kAppFolder), kMarkerName));
}

bool CloseExplanation::Shown() const {
  if (path_.empty()) return false;
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as shown. A failed lookup reads as
  // not shown, and the explanation is then repeated.
  return std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
}

void CloseExplanation::Mark() const {
  if (path_.empty()) return;
  if (!base::MakeFolders(base::ParentPath(path_), 0700)) return;
  (void)base::CreateExclusive(path_);
}

// ---- The window ----

Window::Window(desktop::Desktop& desktop, windowshell::Window& window, CloseExplanation marker)
    : desktop_(desktop), window_(window), marker_(std::move(marker)) {
  desktop_.BindRaise([this] { raise(); });
  desktop_.BindQuit([this] {
    if (live()) window_.Quit();
  });
}

Window::~Window() {
  // The bound callbacks capture this object, so they are removed before it goes. A running
  // disconnect task uses it too, hence the wait.
  desktop_.BindRaise({});
  desktop_.BindQuit({});
  tasks_.Close();
  (void)tasks_.Wait();
}

windowshell::Hooks Window::Hooks() {
  return {
      .start = [this](const base::Context& app) { desktop_.startup(app); },
      .page_ready = [this](const base::Context& app) { showInitialWindow(app); },
      .before_close = [this](const base::Context& app) { return beforeClose(app); },
      .shutdown = [this](const base::Context&) { desktop_.shutdown(); },
  };
}

bool Window::live() const {
  const std::optional<base::Context> app = desktop_.AppContext();
  return app && !app->Done();
}

void Window::showInitialWindow(const base::Context& ctx) {
  // Size and position are settled before Show, so the window does not appear and then jump.
  std::call_once(shown_, [&] {
    const Sizing s = initialSizing(window_.Screens(ctx));
    window_.SetMinSize(s.min_size);
    window_.SetSize(s.size);
    window_.Centre();
    window_.Show();
  });
}

void Window::raise() {
  if (!live()) return;
  window_.Show();
  window_.Unminimise();
}

bool Window::beforeClose(const base::Context&) {
  bool keep = true;
  bool disconnect = false;
  // The lambda runs under the desktop's lock, so it only records that a disconnect is wanted;
  // StopAndExit calls back into the desktop and must start after the lock is released.
  desktop_.decideUnderLock([&](desktop::Desktop::CloseState& s) {
    if (s.quit) {
      keep = false;
      return;
    }
    bool quit_on_close = false;
    if (s.preferences) {
      const preferences::Store::View saved = s.preferences->Snapshot();
      // Preferences that are absent or not ready count as keep running, so the VPN is not stopped
      // on a guess.
      quit_on_close =
          saved.ready && saved.values.close_action == preferences::CloseAction::kDisconnectAndQuit;
    }
    if (quit_on_close) {
      s.message = UICode::kClosingDisconnect;
      disconnect = true;
    } else if (marker_.Shown()) {
      s.message = UICode::kChooseExit;
    } else {
      s.message = UICode::kChooseExitExplain;
      marker_.Mark();
    }
  });
  // A task, because StopAndExit waits for the stop to end and would hold up this hook. The closing
  // message is already set, so a refused stop can clear it.
  if (disconnect) tasks_.Go([this] { (void)StopAndExit(); });
  return keep;
}

void Window::RequestWindowClose() {
  if (live()) window_.Quit();
}

void Window::MinimiseWindow() {
  if (live()) window_.Minimise();
}

desktop::UICode Window::StopAndExit() {
  const desktop::Desktop::Outcome out = desktop_.disconnect();
  switch (out.ending) {
    case desktop::Desktop::Ending::kFinished:
      // Only a stop that ran to its own successful end quits; a failure stays shown.
      if (!out.failed) LeaveRunning();
      return out.code;
    case desktop::Desktop::Ending::kSuperseded:
      // Another operation (a cancel-type one, or the quit path) took over: the tunnel may still
      // be up, so the window stays unless the app is quitting anyway.
      return UICode::kNone;
    case desktop::Desktop::Ending::kRefused:
      // Whatever refused it (another operation, no controller, the quit mark), a close waiting
      // for this stop is abandoned.
      desktop_.ClearCode({UICode::kClosingDisconnect});
      return UICode::kUnavailable;
  }
  return out.code;
}

void Window::LeaveRunning() {
  // The mark comes before Quit, since beforeClose would otherwise keep the window open. A second
  // call finds it set and does nothing.
  if (!desktop_.SetQuitMark()) return;
  if (live()) window_.Quit();
}

// Only the listed codes are cleared; another message stays.
void Window::CancelExit() { desktop_.ClearCode({UICode::kChooseExit, UICode::kChooseExitExplain}); }

void Window::OpenSettings() {
  raise();
  // A code already showing, such as the exit choice, wins, and the settings request is then
  // dropped.
  desktop_.ShowCodeIfNone(UICode::kOpenSettings);
}

void Window::AcknowledgeOpenSettings() { desktop_.ClearCode({UICode::kOpenSettings}); }

}  // namespace quilo::shell
