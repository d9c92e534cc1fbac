/*
 * Keeps a notification-area menu in step with the Desktop's View and turns clicks into calls on
 * the Desktop and the window. The tray's ready handler makes the items and publishes them to a
 * shared holder; from then on a single refresh task reads the View, turns it into a model, and
 * sends the difference from the last model it applied. Each item has its own click task. Running
 * holds what these tasks share, so the stop function must cancel them and wait for them before it
 * ends the tray.
 */
#include "app/shell/tray.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <utility>

#include "app/shell/trayicon_files.h"
#include "app/shell/window.h"
#include "base/context.h"
#include "base/task_group.h"

namespace quilo::shell {

namespace {

struct Texts {
  std::string_view key;
  std::string_view ru;
  std::string_view en;
};

// Every key statusKey can return needs a row here; a key without one would leave both status lines
// empty in BuildMenuModel.
constexpr std::array<Texts, 11> kStatusLines = {{
    {"blocked", "Трафик заблокирован", "Traffic is blocked"},
    {"unknown", "Состояние неизвестно", "Status unknown"},
    {"cleanup", "Отключение не завершено", "Disconnection incomplete"},
    {"recovery", "Нужно восстановление", "Recovery required"},
    {"idle", "VPN не подключён", "VPN is disconnected"},
    {"preparing", "Ищем подключение", "Finding a connection"},
    {"connecting", "Подключаемся", "Connecting"},
    {"protected", "Соединение защищено", "Connection protected"},
    {"recovering", "Восстанавливаем связь", "Restoring connection"},
    {"stopping", "Отключаемся", "Disconnecting"},
    {"failed", "Не удалось подключиться. Попробуйте ещё раз.",
     "Could not connect. Please try again."},
}};

struct ItemTexts {
  MenuItemRole role;
  std::string_view ru;
  std::string_view en;
  bool separator_after;
};
// The order here is the menu's order: onReady adds the items by it and BuildMenuModel lists them
// by it.
constexpr std::array<ItemTexts, 6> kItems = {{
    {MenuItemRole::kConnect, "Подключиться", "Connect", false},
    {MenuItemRole::kDisconnect, "Отключиться", "Disconnect", true},
    {MenuItemRole::kOpenWindow, "Открыть Quilo VPN", "Open Quilo VPN", false},
    {MenuItemRole::kSettings, "Настройки", "Settings", true},
    {MenuItemRole::kDisconnectAndQuit, "Отключиться и выйти", "Disconnect and exit", false},
    {MenuItemRole::kQuit, "Закрыть окно, оставив VPN", "Close window, leave VPN running", false},
}};

// A failed attempt counts as connectable, so the user can try again from the menu.
bool connectable(std::string_view phase) { return phase == "idle" || phase == "failed"; }
bool active(std::string_view phase) {
  return phase == "preparing" || phase == "connecting" || phase == "protected" ||
         phase == "recovering" || phase == "stopping";
}

std::string_view statusKey(const desktop::View& v) {
  if (v.recovery) return "recovery";
  if (v.confirmed && v.cleanup_failed) return "cleanup";
  if (v.confirmed && v.traffic_blocked && connectable(v.connection)) return "blocked";
  if (v.confirmed && (connectable(v.connection) || active(v.connection))) return v.connection;
  return "unknown";
}

// An empty country skips the list check. Otherwise the list must be usable and hold the country:
// "SE" against DE and FI is refused even when all else allows a connect.
bool connectAllowed(std::string_view country, const desktop::View& v) {
  if (!country.empty()) {
    const bool listed = v.country_status == "ready" || v.country_status == "cached";
    if (!listed ||
        std::find(v.countries.begin(), v.countries.end(), country) == v.countries.end()) {
      return false;
    }
  }
  return v.settings_ready && !v.busy && !v.connection_busy && !v.cleanup_failed && !v.recovery &&
         v.confirmed && v.account == "session_stored" && v.access == "available" &&
         v.device_registered && connectable(v.connection);
}

// Appends the low width bytes of v, lowest byte first: 22 in four bytes becomes 16 00 00 00 in
// hexadecimal.
void put(std::string& out, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Call it only inside a catch handler: the bare throw rethrows the exception being handled, and
// with none it would end the process.
std::string caughtText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The menu's items once the tray is ready, by identifier; empty until then.
class ItemHolder {
 public:
  // Replaces the map in one step under the lock, so a pass finds either no items or the complete
  // menu.
  void Publish(std::map<std::string, std::shared_ptr<tray::Item>, std::less<>> items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }
  // Hands out a copy, so the lock is not held while a pass talks to the tray; the shared pointers
  // keep the items alive meanwhile.
  std::map<std::string, std::shared_ptr<tray::Item>, std::less<>> Get() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;  // guards items_ alone
  std::map<std::string, std::shared_ptr<tray::Item>, std::less<>> items_;
};

// The refresh task's own state and one pass.
class Refresher {
 public:
  // Keeps references to holder and actions, which must outlive it; both live in Running, and the
  // stop function waits for the task that owns the Refresher.
  Refresher(const ItemHolder& holder, const TrayActions& actions,
            std::function<void(std::string_view)> status)
      : holder_(holder), actions_(actions), status_(std::move(status)) {}

  // One pass; a failure inside it is caught, written as one line, and makes the next pass send
  // everything (what it had sent so far is unknown).
  void Pass() {
    try {
      pass();
    } catch (...) {
      // diffMenuModel takes an invalid applied state as a reason to send everything.
      applied_.valid = false;
      std::cerr << kTrayPanicLine << caughtText() << std::endl;
    }
  }

 private:
  void pass() {
    auto items = holder_.Get();
    // Leaves before reading the view, so passes made before the tray is ready cost nothing and
    // record nothing as applied.
    if (items.empty()) return;
    const desktop::View view = actions_.view();
    // Reduced to two values before the comparison, so that going from one language that is not
    // "en" to another does not resend the menu.
    const std::string lang = view.language == "en" ? "en" : "ru";
    TrayDiff diff = diffMenuModel(lang, applied_, BuildMenuModel(view.selected_country, view));
    for (const TrayMutation& m : diff.mutations) {
      if (m.kind == MutationKind::kStatus) {
        status_(m.text);
        continue;
      }
      auto it = items.find(m.id);
      if (it == items.end()) continue;
      if (m.kind == MutationKind::kItemTitle) {
        it->second->SetTitle(m.text);
      } else {
        it->second->SetEnabled(m.kind == MutationKind::kItemEnable);
      }
      // Runs once per mutation, so an item whose title and state both changed is updated twice.
      it->second->Update();
    }
    // Kept only once everything was sent, so that a failed pass is sent again whole.
    applied_ = std::move(diff.applied);
  }

  const ItemHolder& holder_;
  const TrayActions& actions_;
  const std::function<void(std::string_view)> status_;
  AppliedTray applied_;
};

// What a started tray owns; it goes with the stop function.
struct Running {
  ItemHolder holder;
  TrayActions actions;
  base::Context ctx;
  base::CancelFunc done;
  // Declared last and so destroyed first, before the members its tasks use.
  base::TaskGroup tasks;
};

// The items start with empty titles and get their text from the first pass after Publish.
// Publishing waits until the last item is added, and the click tasks start after that.
void onReady(tray::Tray& tray, Running& run, const std::string& icon) {
  (void)tray.SetIcon(icon);  // without an icon the menu still works
  std::map<std::string, std::shared_ptr<tray::Item>, std::less<>> items;
  // Keeps the role and item pairs for the click tasks, since the map is moved away by Publish.
  std::vector<std::pair<MenuItemRole, std::shared_ptr<tray::Item>>> order;
  for (const ItemTexts& t : kItems) {
    auto item = tray.AddItem("", "");
    items[std::string(json::EnumName(t.role))] = item;
    order.emplace_back(t.role, item);
    if (t.separator_after) tray.AddSeparator();
  }
  run.holder.Publish(std::move(items));
  for (auto& [role, item] : order) {
    // One task per item keeps that item's clicks in order while a slow action on one item does not
    // hold up the others. A task ends when Pop returns false for the cancelled context.
    run.tasks.Go([&run, role, item] {
      while (item->Clicks().Pop(run.ctx)) handleTrayClick(run.actions, role);
    });
  }
}

}  // namespace

// Fills in both languages and leaves the choice to diffMenuModel, so the same model serves either
// one.
MenuModel BuildMenuModel(std::string_view selected_country, const desktop::View& view) {
  MenuModel m;
  const std::string_view key = statusKey(view);
  for (const Texts& t : kStatusLines) {
    if (t.key == key) {
      m.status_line_ru = t.ru;
      m.status_line_en = t.en;
    }
  }
  for (const ItemTexts& t : kItems) {
    bool enabled = true;
    switch (t.role) {
      case MenuItemRole::kConnect:
        enabled = connectAllowed(selected_country, view);
        break;
      case MenuItemRole::kDisconnect:
      case MenuItemRole::kDisconnectAndQuit:
      case MenuItemRole::kQuit:
        // Disconnect does not depend on the phase, so it stays enabled on an idle view; a busy
        // view disables it and both ways of quitting.
        enabled = !view.busy;
        break;
      case MenuItemRole::kOpenWindow:
      case MenuItemRole::kSettings:
        break;
    }
    m.items.push_back({std::string(json::EnumName(t.role)), std::string(t.ru), std::string(t.en),
                       enabled, t.role});
  }
  return m;
}

// Looks up each wanted item in the applied model by identifier. A full send of six items gives 6
// titles, 6 states and the status line, 13 mutations.
TrayDiff diffMenuModel(std::string_view lang, const AppliedTray& applied, const MenuModel& model) {
  const bool en = lang == "en";
  const bool full = !applied.valid || applied.lang != lang;
  std::map<std::string_view, const MenuItem*> before;
  if (!full) {
    // The keys and pointers borrow from applied, which must stay unchanged while the map is in
    // use.
    for (const MenuItem& item : applied.model.items) before[item.id] = &item;
  }
  TrayDiff diff;
  for (const MenuItem& item : model.items) {
    auto it = before.find(item.id);
    const MenuItem* old = it == before.end() ? nullptr : it->second;
    const std::string& title = en ? item.title_en : item.title_ru;
    // The test for old comes before its use, so an item the applied model lacks is sent whole and
    // never read through a null pointer.
    if (full || !old || (en ? old->title_en : old->title_ru) != title) {
      diff.mutations.push_back({MutationKind::kItemTitle, item.id, title});
    }
    if (full || !old || old->enabled != item.enabled) {
      diff.mutations.push_back(
          {item.enabled ? MutationKind::kItemEnable : MutationKind::kItemDisable, item.id, ""});
    }
  }
  const std::string& line = en ? model.status_line_en : model.status_line_ru;
  if (full || line != (en ? applied.model.status_line_en : applied.model.status_line_ru)) {
    diff.mutations.push_back({MutationKind::kStatus, "", line});
  }
  // This is the state after every mutation has been sent; the caller must not keep it before then.
  diff.applied = {std::string(lang), model, true};
  return diff;
}

std::string_view TrayIconPNG() {
  for (const windowshell::EmbeddedFile& f : TrayIconFiles()) {
    if (f.path == "trayicon/tray-icon.png") return f.bytes;
  }
  // An empty view makes trayIconICO return an empty icon as well.
  return {};
}

// The header is 6 bytes and the single directory entry 16, hence the image offset of 22. The size
// of 32 x 32 is written as it stands, not read from png, so the caller must pass an image of that
// size.
std::string trayIconICO(std::string_view png) {
  if (png.empty()) return {};
  std::string out;
  put(out, 0, 2);   // reserved
  put(out, 1, 2);   // an icon
  put(out, 1, 2);   // one image
  put(out, 32, 1);  // width
  put(out, 32, 1);  // height
  put(out, 0, 1);   // no palette
  put(out, 0, 1);   // reserved
  put(out, 1, 2);   // colour planes
  put(out, 32, 2);  // bits per pixel
  put(out, static_cast<uint32_t>(png.size()), 4);
  put(out, 22, 4);  // where the image begins
  out.append(png);
  return out;
}

// The functions hold references, so desktop and window must outlive the tray's stop.
TrayActions DesktopTrayActions(desktop::Desktop& desktop, Window& window) {
  return {
      .connect = [&desktop](std::string_view country) { return desktop.Connect(country); },
      .disconnect = [&desktop] { return desktop.Disconnect(); },
      .stop_and_exit = [&window] { return window.StopAndExit(); },
      .leave_running = [&window] { window.LeaveRunning(); },
      .open_settings = [&window] { window.OpenSettings(); },
      .raise = [&window] { window.raise(); },
      .view = [&desktop] { return desktop.View(); },
  };
}

void handleTrayClick(const TrayActions& a, MenuItemRole role) {
  switch (role) {
    // Reads the view again at the click, so the country is the one selected now, not the one of
    // the last pass.
    case MenuItemRole::kConnect:
      (void)a.connect(a.view().selected_country);
      return;
    case MenuItemRole::kDisconnect:
      if (a.disconnect() != desktop::UICode::kNone) a.raise();
      return;
    case MenuItemRole::kOpenWindow:
      a.raise();
      return;
    case MenuItemRole::kSettings:
      a.open_settings();
      return;
    case MenuItemRole::kDisconnectAndQuit:
      if (a.stop_and_exit() != desktop::UICode::kNone) a.raise();
      return;
    case MenuItemRole::kQuit:
      a.leave_running();
      return;
  }
}

std::function<void()> startTrayCommon(tray::Tray& tray, TrayActions actions, base::Clock& clock,
                                      std::string icon,
                                      std::function<void(std::string_view)> status) {
  // Shared between the ready handler and the stop function, as either may outlast this call.
  auto run = std::make_shared<Running>();
  run->actions = std::move(actions);
  auto [ctx, done] = base::WithCancel(base::Context::Background());
  run->ctx = ctx;
  run->done = done;
  if (!status) status = [&tray](std::string_view text) { tray.SetTooltip(text); };
  // Registered before Start, so that a tray which becomes ready at once still finds its handler.
  tray.OnReady([&tray, run, icon = std::move(icon)] { onReady(tray, *run, icon); });
  tray.OnExit([] {});
  auto end = tray.Start();
  // Nothing has been put in the task group by this function yet, so there is nothing to wait for.
  if (!end) return [] {};
  // The task takes a plain pointer: a shared one would make Running own a task that owns Running.
  // The clock is held by reference and must outlive the stop.
  run->tasks.Go([r = run.get(), &clock, status = std::move(status)] {
    Refresher refresher(r->holder, r->actions, status);
    base::Ticker ticker = clock.NewTicker(kTrayRefresh);
    refresher.Pass();
    while (!ticker.Wait(r->ctx)) refresher.Pass();
    ticker.Stop();
  });
  // A once_flag cannot be copied but a std::function must be, so the copies of the stop function
  // share one flag.
  auto once = std::make_shared<std::once_flag>();
  return [run, once, end = std::move(*end)] {
    std::call_once(*once, [&] {
      // Cancelling comes first so that the ticker and the click queues let their tasks go. The
      // tray ends only after the wait, when no task can still use its items. Calling the stop from
      // one of those tasks would make it wait for itself.
      run->done();
      run->tasks.Close();
      run->tasks.Wait();
      try {
        end();
      } catch (...) {
        // Ending the icon is best effort: the process is on its way out.
      }
    });
  };
}

std::function<void()> startTray(tray::Tray& tray, desktop::Desktop& desktop, Window& window,
                                base::Clock& clock) {
  return startTrayCommon(tray, DesktopTrayActions(desktop, window), clock,
                         trayIconICO(TrayIconPNG()));
}

}  // namespace quilo::shell
