// A tray with the real backend for tests under a display and a session bus: it shows an icon
// with the menu "Connect", "Disconnect", a separator and "Open", reports each event on standard
// output and obeys commands on standard input (given from a thread of its own, as the app's
// refresh does).
//
//   quilo_tray_trayapp ICON_FOLDER
//
// Commands: "title N TEXT", "enable N", "disable N" (then shown), "status TEXT", "quit" (the loop
// ends, then the tray). Output lines: "ready", "click N", "ended", "exit"; "unavailable" (exit 3)
// when Start fails.
#include <gtk/gtk.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray/appindicator.h"

namespace {

using namespace quilo;

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// A 1 x 1 PNG inside a single-image ICO file.
std::string Icon() {
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
      "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63"
      "\xd0\xaa\xbf\xf2\x1f\x00\x04\xd1\x02\x7d\x3d\x64\xa1\x6a\x00\x00\x00\x00\x49\x45\x4e\x44"
      "\xae\x42\x60\x82",
      70);
  std::string ico("\x00\x00\x01\x00\x01\x00\x20\x20\x00\x00\x01\x00\x20\x00", 14);
  ico += std::string("\x46\x00\x00\x00\x16\x00\x00\x00", 8);  // 70 bytes at offset 22
  return ico + png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!gtk_init_check(nullptr, nullptr)) return 4;
  auto tray = tray::NewAppIndicatorTray({.id = "quilo-trayapp", .icon_folder = argv[1]});
  std::mutex mu;
  std::vector<std::shared_ptr<tray::Item>> items;
  std::vector<std::thread> watchers;
  tray->OnReady([&] {
    if (base::Error err = tray->SetIcon(Icon())) Say("icon-error " + err.Text());
    std::lock_guard lock(mu);
    for (const char* title : {"Connect", "Disconnect", "", "Open"}) {
      if (!*title) {
        tray->AddSeparator();
        continue;
      }
      auto item = tray->AddItem(title, "");
      const size_t n = items.size();
      items.push_back(item);
      watchers.emplace_back([item, n] {
        while (item->Clicks().Pop(base::Context::Background())) Say("click " + std::to_string(n));
      });
    }
    tray->SetTooltip("Starting");
    Say("ready");
  });
  tray->OnExit([] { Say("ended"); });
  auto end = tray->Start();
  if (!end) {
    Say("unavailable");
    return 3;
  }
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "quit") break;
      if (word == "status") {
        tray->SetTooltip(line.substr(std::min(line.size(), size_t{7})));
        continue;
      }
      size_t n = 0;
      in >> n;
      std::shared_ptr<tray::Item> item;
      {
        std::lock_guard lock(mu);
        if (n < items.size()) item = items[n];
      }
      if (!item) continue;
      if (word == "title") {
        std::string rest;
        std::getline(in >> std::ws, rest);
        item->SetTitle(rest);
      } else if (word == "enable" || word == "disable") {
        item->SetEnabled(word == "enable");
      }
      item->Update();
    }
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  commands.join();
  (*end)();
  {
    std::lock_guard lock(mu);
    for (std::thread& t : watchers) t.join();
  }
  Say("exit");
  return 0;
}
