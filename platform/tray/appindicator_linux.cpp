#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/files.h"
#include "platform/paths/paths.h"
#include "platform/tray/appindicator.h"

namespace quilo::tray {

namespace {

constexpr std::string_view kIconFolder = "quilo-tray";
constexpr const char* kIconDescription = "Quilo VPN";

// Runs fn on the default main context: at once when this thread runs that context's loop, else
// queued behind what was queued before. fn is dropped when the loop never runs it.
void onLoop(std::function<void()> fn) {
  if (g_main_context_is_owner(nullptr)) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Whether a session bus is configured; GLib would otherwise try to start one of its own.
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct State;

class IndicatorItem : public Item {
 public:
  IndicatorItem(std::shared_ptr<State> state, std::string title, std::string tooltip)
      : state_(std::move(state)), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

  void SetTitle(std::string_view title) override {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  void SetEnabled(bool enabled) override {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  void Update() override;
  base::Queue<Click>& Clicks() override { return clicks_; }

  // On the loop: makes the widget in menu, or shows the staged title and state on it.
  void create(GtkMenu* menu);
  void apply();
  void forget() { widget_ = nullptr; }

 private:
  std::shared_ptr<State> state_;
  std::mutex mu_;  // guards the staged title and state
  std::string title_;
  std::string tooltip_;
  bool enabled_ = true;
  GtkWidget* widget_ = nullptr;  // the loop's
  base::Queue<Click> clicks_;
};

// What the tray and the work it queued share. The GTK objects are touched on the loop only.
struct State : std::enable_shared_from_this<State> {
  AppIndicatorOptions options;
  std::mutex mu;  // guards the fields up to the GTK objects
  bool started = false;
  bool ended = false;
  std::function<void()> ready;
  std::function<void()> exit;
  std::string status;  // the staged status text
  std::vector<std::shared_ptr<IndicatorItem>> items;

  AppIndicator* indicator = nullptr;
  GtkMenu* menu = nullptr;
  GDBusConnection* bus = nullptr;

  bool live() {
    std::lock_guard lock(mu);
    return !ended;
  }
  // fn on the loop, unless the tray has ended by then.
  void post(std::function<void()> fn) {
    onLoop([self = shared_from_this(), fn = std::move(fn)] {
      if (self->live()) fn();
    });
  }
  void create();
  void teardown();
};

void IndicatorItem::Update() {
  state_->post([this] { apply(); });
}

void IndicatorItem::create(GtkMenu* menu) {
  std::string title, tooltip;
  {
    std::lock_guard lock(mu_);
    title = title_;
    tooltip = tooltip_;
  }
  widget_ = gtk_menu_item_new_with_label(title.c_str());
  if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget_, tooltip.c_str());
  g_signal_connect(widget_, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer self) {
                     (void)static_cast<IndicatorItem*>(self)->clicks_.Push(Click{});
                   })),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget_);
  gtk_widget_show(widget_);
}

void IndicatorItem::apply() {
  if (!widget_) return;
  std::string title;
  bool enabled;
  {
    std::lock_guard lock(mu_);
    title = title_;
    enabled = enabled_;
  }
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), title.c_str());
  gtk_widget_set_sensitive(widget_, enabled);
}

void State::create() {
  if (!gtk_init_check(nullptr, nullptr)) return;
  menu = GTK_MENU(gtk_menu_new());
  g_object_ref_sink(menu);
  // No stand-in icon of the old X11 tray while no status-notifier area runs: the library's own
  // crashes, and the item is registered all the same once an area appears.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  g_type_class_unref(klass);
  indicator = app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(indicator, menu);
  std::function<void()> on_ready;
  {
    std::lock_guard lock(mu);
    on_ready = ready;
  }
  if (on_ready) on_ready();
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void State::teardown() {
  if (indicator) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator = nullptr;
  }
  if (menu) {
    for (auto& item : items) item->forget();
    gtk_widget_destroy(GTK_WIDGET(menu));
    g_object_unref(menu);
    menu = nullptr;
  }
  if (bus) {
    g_object_unref(bus);
    bus = nullptr;
  }
}

class AppIndicatorTray : public Tray {
 public:
  explicit AppIndicatorTray(AppIndicatorOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
  }
  ~AppIndicatorTray() override { end(); }

  void OnReady(std::function<void()> ready) override {
    std::lock_guard lock(state_->mu);
    state_->ready = std::move(ready);
  }
  void OnExit(std::function<void()> exit) override {
    std::lock_guard lock(state_->mu);
    state_->exit = std::move(exit);
  }

  base::Result<EndFunc> Start() override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->started) return base::Fail(ErrTrayUnavailable);
    }
    if (!sessionBusConfigured()) return base::Fail(ErrTrayUnavailable);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return base::Fail(ErrTrayUnavailable);
    }
    {
      std::lock_guard lock(state_->mu);
      state_->started = true;
      state_->bus = bus;
    }
    state_->post([s = state_.get()] { s->create(); });
    return EndFunc([this] { end(); });
  }

  base::Error SetIcon(std::string_view ico) override {
    auto png = PNGFromICO(ico);
    if (!png) return png.error();
    std::string folder = state_->options.icon_folder;
    if (folder.empty()) {
      const std::string& user_run = state_->options.user_run.empty()
                                        ? paths::MachinePaths::Default().user_run
                                        : state_->options.user_run;
      folder = base::JoinPath(base::JoinPath(user_run, std::to_string(::geteuid())), kIconFolder);
    }
    const std::string name = state_->options.id + "-icon";
    if (auto made = base::EnsurePrivateFolder(folder, 0700); !made) {
      return base::Wrap(ErrIconNotStored, "%w: " + made.error().Text());
    }
    if (base::Error err = base::AtomicWrite(base::JoinPath(folder, name + ".png"), *png, 0600)) {
      return base::Wrap(ErrIconNotStored, "%w: " + err.Text());
    }
    state_->post([s = state_.get(), folder, name] {
      if (!s->indicator) return;
      app_indicator_set_icon_theme_path(s->indicator, folder.c_str());
      app_indicator_set_icon_full(s->indicator, name.c_str(), kIconDescription);
    });
    return {};
  }

  std::shared_ptr<Item> AddItem(std::string_view title, std::string_view tooltip) override {
    auto item = std::make_shared<IndicatorItem>(state_, std::string(title), std::string(tooltip));
    {
      std::lock_guard lock(state_->mu);
      if (state_->ended) {
        item->Clicks().Close();
        return item;
      }
      state_->items.push_back(item);
    }
    state_->post([s = state_.get(), item = item.get()] {
      if (s->menu) item->create(s->menu);
    });
    return item;
  }

  void AddSeparator() override {
    state_->post([s = state_.get()] {
      if (!s->menu) return;
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), separator);
      gtk_widget_show(separator);
    });
  }

  void SetTooltip(std::string_view text) override {
    {
      std::lock_guard lock(state_->mu);
      state_->status = text;
    }
    state_->post([s = state_.get()] {
      if (!s->indicator) return;
      std::string status;
      {
        std::lock_guard lock(s->mu);
        status = s->status;
      }
      app_indicator_set_title(s->indicator, status.c_str());
    });
  }

 private:
  // Ends the tray once: no queued work runs from now on, the click queues close, the GTK objects
  // go on the loop (here, when no loop runs any more), then the exit callback.
  void end() {
    std::function<void()> exit;
    std::vector<std::shared_ptr<IndicatorItem>> items;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->started || state_->ended) return;
      state_->ended = true;
      exit = std::move(state_->exit);
      items = state_->items;
    }
    for (auto& item : items) item->Clicks().Close();
    auto teardown = [s = state_] { s->teardown(); };
    if (g_main_context_is_owner(nullptr)) {
      teardown();
    } else if (g_main_context_acquire(nullptr)) {
      teardown();
      g_main_context_release(nullptr);
    } else {
      onLoop(teardown);
    }
    if (exit) exit();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Tray> NewAppIndicatorTray(AppIndicatorOptions options) {
  return std::make_unique<AppIndicatorTray>(std::move(options));
}

}  // namespace quilo::tray
