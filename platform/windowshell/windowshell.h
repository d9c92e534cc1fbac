// The desktop window that hosts the app's web page: a frameless window with an embedded web view,
// driven by the app through hooks (calls from the window to the app) and actions (posts from the
// app to the window).
//
// Run takes over the calling thread as the window's event loop and returns after the window has
// closed and the shutdown hook has run. Every action is an asynchronous post: it may be called from
// any thread, returns at once and takes effect on the window's thread; actions posted before the
// window exists or after the loop has ended do nothing. Closing is always a question first:
// Quit and a close by the system (the window manager, a keyboard shortcut) both run the
// before-close hook, and the window stays open when it answers true.
//
// Screens is the one query; it waits for the window's thread and may fail (no window yet, no
// display, the context ended), and the caller falls back to its defaults.
//
// The page is served from an asset tree (assets.h) under one origin of the shell's own and may
// reach nothing else: navigation to any other address, new windows, downloads and form
// submissions are refused. The page calls the app through the bridge: one global object whose
// methods the app lists in the options, each answered asynchronously (a promise that resolves
// with the method's JSON result or rejects). A method runs on a worker of a capped pool, so a
// slow one never holds the window; its arguments are checked against the method's list first
// (an unknown method or a wrong argument is refused without a call), are never logged, and are
// wiped once the call has ended. Only the page of the shell's own origin can call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "platform/windowshell/assets.h"

namespace quilo::windowshell {

// The screen list cannot be read.
inline const base::Error ErrScreensUnavailable = base::Error::New("screens unavailable");
// The window could not be opened (no display, the web view failed to start).
inline const base::Error ErrWindowUnavailable = base::Error::New("window unavailable");

// A size in logical (device-independent) pixels.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Screen {
  Size size;             // logical size, not the physical pixel size
  bool current = false;  // the screen the window is on (or will open on)
  bool operator==(const Screen&) const = default;
};

struct Colour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0xFF;
  bool operator==(const Colour&) const = default;
};

// Calls from the window to the app, all on the window's thread. The context they receive is the
// app context: live from the start hook until the event loop has ended, then ended (before the
// shutdown hook runs). Empty hooks are skipped; an empty before-close lets the window close.
struct Hooks {
  // The loop is about to start; the window exists (hidden when the options say so).
  std::function<void(const base::Context& app)> start;
  // The page has loaded (again after each reload).
  std::function<void(const base::Context& app)> page_ready;
  // A close or quit request: true keeps the window open.
  std::function<bool(const base::Context& app)> before_close;
  // The loop has ended and the window is gone; Run returns after this.
  std::function<void(const base::Context& app)> shutdown;
};

// The JSON type of one argument as the page must pass it.
enum class ArgType { kString, kBool, kNumber, kAny };

// A method of the bridge object.
struct Method {
  std::vector<ArgType> args;  // exactly these, in this order
  // Runs on a bridge worker with the app context once the arguments have been checked; the
  // result resolves the page's call, an error rejects it with the error's text. It may block
  // (up to the app's own limits); it must not wait for the window's thread.
  std::function<base::Result<json::Value>(const base::Context& app,
                                          std::span<const json::Value> args)>
      call;
};

// The bound object: its global name in the page and its methods.
struct Bridge {
  std::string global;  // empty: no bridge
  std::map<std::string, Method, std::less<>> methods;
};

// How many bridge calls run at once; later ones wait for a free worker.
inline constexpr size_t kBridgeWorkers = 8;
// The largest call message the bridge reads (method name and arguments as JSON).
inline constexpr size_t kMaxCallBytes = size_t{1} << 20;

// A call is refused: unknown method, wrong arguments, a malformed message or one from elsewhere
// than the page's origin. The page sees a rejection with this text; nothing is called.
inline const base::Error ErrCallRefused = base::Error::New("call refused");

// A call the page made, as the bridge reads it.
struct Call {
  std::string method;
  json::Value args;  // an array
};
// Reads a call message: a JSON object {"method": text, "args": array} and nothing else.
// ErrCallRefused when it is not one; the message may hold secrets and the parser wipes its own
// buffers.
base::Result<Call> ParseCall(std::string_view message);
// The method of bridge that call names, when call's arguments fit its list; ErrCallRefused
// otherwise.
base::Result<const Method*> Resolve(const Bridge& bridge, const Call& call);

struct Options {
  std::string title;
  Size size;
  Size min_size;
  bool frameless = false;
  bool start_hidden = false;
  Colour background;
  // The page's files; when empty, the folder assets_folder on disk (nothing when both are).
  std::shared_ptr<const AssetTree> assets;
  std::string assets_folder;
  std::string start_page = "index.html";  // the first page's path in the tree
  Bridge bridge;
  bool developer_tools = false;  // the web view's inspector (development builds only)
  std::string web_data_folder;   // the web view's profile (cookies, storage); empty: its default
  std::string application_id;    // groups the window in the desktop's task list
  // The window's own single-instance lock: a second start with the same id (empty: no lock) is
  // refused, and this process is told through on_second_launch (on the window's thread).
  std::string unique_id;
  std::function<void()> on_second_launch;
  // The user agent the page sees (which names the platform it draws for); empty: the web view's.
  std::string user_agent;
};

// The actions, in the order a window is usually prepared and shown.
class Window {
 public:
  virtual ~Window() = default;

  // Screens known to the window system. ErrScreensUnavailable when they cannot be read; the
  // context's error when it ends first.
  virtual base::Result<std::vector<Screen>> Screens(const base::Context& ctx) = 0;
  // Sets the smallest size the user may give the window.
  virtual void SetMinSize(Size size) = 0;
  // Sets the window's size.
  virtual void SetSize(Size size) = 0;
  // Centres the window on its screen.
  virtual void Centre() = 0;
  // Shows the window (a hidden one appears; a shown one stays as it is).
  virtual void Show() = 0;
  // Restores a minimised window and brings it to the front.
  virtual void Unminimise() = 0;
  // Minimises the window.
  virtual void Minimise() = 0;
  // Asks the window to close: the before-close hook decides, and when it lets the window close
  // the loop ends.
  virtual void Quit() = 0;
};

class Shell : public Window {
 public:
  // Opens the window and runs its event loop on this thread: start hook, events, then (after the
  // window has closed) the shutdown hook. ErrWindowUnavailable (no hooks run) when it cannot open.
  virtual base::Error Run(const Options& options, const Hooks& hooks) = 0;
};

// The actions as a closed set, for fakes and logs.
enum class Action {
  kScreens,
  kSetMinSize,
  kSetSize,
  kCentre,
  kShow,
  kUnminimise,
  kMinimise,
  kQuit,
};
inline constexpr json::EnumText<Action> kActionTexts[] = {
    {Action::kScreens, "screens"},   {Action::kSetMinSize, "set_min_size"},
    {Action::kSetSize, "set_size"},  {Action::kCentre, "centre"},
    {Action::kShow, "show"},         {Action::kUnminimise, "unminimise"},
    {Action::kMinimise, "minimise"}, {Action::kQuit, "quit"},
};
inline std::span<const json::EnumText<Action>> JsonEnum(json::Tag<Action>) { return kActionTexts; }

}  // namespace quilo::windowshell
