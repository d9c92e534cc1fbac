// A window with the real shell for tests under a display: it serves a test page folder, binds a
// small bridge (echo, a failing method, a rendezvous of a full pool of workers and a report
// line), and obeys commands on standard input. Reports each event on standard output.
//
//   quilo_windowshell_pageapp PAGES DATA START_PAGE
//
// Commands: "keep" and "let" set the before-close answer (at first: let), "quit" posts Quit,
// "close" asks as the window manager does (a delete request to the window), "screens" prints the
// screens. Output lines: "ready", "report TEXT", "before-close kept|let", "screens W H current",
// "shutdown", "run-error TEXT".
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/windowshell/gtk_shell.h"

// After our headers: Xlib's macros (Bool, Status) would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace quilo;

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// Sends the window manager's delete request to the toplevel window of this title.
bool SendDelete(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  bool sent = false;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !sent; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        if (title == name) {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = children[i];
          ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
          ev.xclient.data.l[1] = CurrentTime;
          sent = XSendEvent(d, children[i], False, NoEventMask, &ev) != 0;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return sent;
}

windowshell::Bridge TestBridge() {
  using windowshell::ArgType;
  windowshell::Bridge bridge;
  bridge.global = "TestBridge";
  bridge.methods["echo"] = {{ArgType::kAny}, [](const base::Context&, auto args) {
                              return base::Result<json::Value>(args[0]);
                            }};
  bridge.methods["fail"] = {
      {ArgType::kString}, [](const base::Context&, auto args) {
        return base::Result<json::Value>(base::Fail(base::Error::New(args[0].AsString())));
      }};
  bridge.methods["report"] = {{ArgType::kString}, [](const base::Context&, auto args) {
                                Say("report " + args[0].AsString());
                                return base::Result<json::Value>(json::Value());
                              }};
  // Answers only once a whole pool's worth of calls waits here: the calls must run at once.
  static std::barrier rendezvous(static_cast<std::ptrdiff_t>(windowshell::kBridgeWorkers));
  bridge.methods["rendezvous"] = {{ArgType::kNumber}, [](const base::Context&, auto args) {
                                    rendezvous.arrive_and_wait();
                                    return base::Result<json::Value>(args[0]);
                                  }};
  return bridge;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto shell = windowshell::NewGtkShell();
  const std::string title = "windowshell test " + std::to_string(getpid());
  std::atomic<bool> keep{false};

  windowshell::Options options;
  options.title = title;
  options.size = {480, 760};
  options.min_size = {400, 620};
  options.frameless = true;
  options.start_hidden = true;
  options.background = {0x19, 0x1C, 0x20, 0xFF};
  options.assets_folder = argv[1];
  options.web_data_folder = argv[2];
  options.start_page = argv[3];
  options.bridge = TestBridge();

  windowshell::Hooks hooks;
  bool shown = false;
  hooks.page_ready = [&](const base::Context&) {
    Say("ready");
    if (!shown) {
      shown = true;
      shell->Centre();
      shell->Show();
    }
  };
  hooks.before_close = [&](const base::Context&) {
    bool k = keep.load();
    Say(k ? "before-close kept" : "before-close let");
    return k;
  };
  hooks.shutdown = [&](const base::Context&) { Say("shutdown"); };

  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "keep") keep = true;
      if (line == "let") keep = false;
      if (line == "quit") shell->Quit();
      if (line == "close" && !SendDelete(title)) Say("close-failed");
      if (line == "screens") {
        auto screens = shell->Screens(base::Context::Background());
        if (!screens) Say("screens-error " + screens.error().Text());
        for (const auto& s : screens.value_or(std::vector<windowshell::Screen>{})) {
          Say("screens " + std::to_string(s.size.width) + " " + std::to_string(s.size.height) +
              (s.current ? " current" : " other"));
        }
      }
      if (line == "keep" || line == "let") Say("ok " + line);
    }
  });
  commands.detach();

  if (auto err = shell->Run(options, hooks)) {
    Say("run-error " + err.Text());
    return 1;
  }
  // The command task may still read; the process ends here.
  std::cout.flush();
  _exit(0);
}
