/*
 * Runs the GTK window, its web view and the calls the page makes into the program. Run prepares
 * the asset tree and the secret, builds the window, starts the workers and enters the GTK loop;
 * when the loop ends it undoes these in a fixed order. A page call enters through receive, which
 * checks it and queues a Job; a worker runs the method and sends an Answer back to the main
 * context, where answer replies to the page. Window methods called from other threads go through
 * post. The mutex mu_ guards the job queue and the live_ flag that decides whether posts are
 * accepted.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/secret.h"
#include "platform/windowshell/gtk_shell.h"

namespace quilo::windowshell {

namespace {

// The name of the page's message handler; only the injected script uses it.
constexpr const char* kHandlerName = "quiloBridge";
// The bridge's own call that starts a window move; not a method of the app.
constexpr std::string_view kDragCall = "window.drag";

std::string pagePrefix() { return std::string(kPageOrigin) + "/"; }

// The script injected at document start: it keeps the handler and the run's secret to itself and
// places a frozen object with one function per method under the global name.
std::string bridgeScript(const Bridge& bridge, const std::string& secret) {
  // Names go through the JSON writer so that quotes and backslashes in them become valid
  // JavaScript literals. Methods "load" and "save" end up in the script as ["load","save"]. If
  // writing fails, the empty list leaves the object without functions, and an empty global name
  // leaves the object undefined.
  json::Value names = json::Value::MakeArray();
  for (const auto& [name, method] : bridge.methods) names.Push(json::Value(name));
  json::Writer w;
  w.Write(names);
  std::string names_text = w.Finish().value_or("[]");
  json::Writer g;
  g.String(bridge.global);
  std::string global_text = g.Finish().value_or("\"\"");
  // The secret is spliced in between plain quotes without escaping, which works because Run makes
  // it of hex digits only. Handler and secret are constants inside the arrow function, so scripts
  // of the page cannot reach them by name. The mousedown listener runs in the capture phase,
  // before a handler on the element could stop the event.
  std::string script = R"JS((() => {
  const handler = window.webkit.messageHandlers.quiloBridge;
  const secret = ")JS" +
                       secret + R"JS(";
  const send = (method, args) =>
    handler.postMessage([secret, JSON.stringify({ method: method, args: args })]);
  const global = )JS" + global_text +
                       R"JS(;
  if (global !== "") {
    const api = {};
    for (const name of )JS" +
                       names_text + R"JS() {
      api[name] = (...args) => send(name, args);
    }
    Object.defineProperty(window, global, {
      value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
  }
  window.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest("[data-window-drag]");
    if (!region || region.getAttribute("data-window-drag") === "no") return;
    if (event.target.closest("[data-window-drag='no'], button, input, select, textarea, a, label"))
      return;
    send(")JS" + std::string(kDragCall) +
                       R"JS(", []).catch(() => {});
  }, true);
})();)JS";
  return script;
}

// Differences are gathered over the whole length instead of returning at the first one, so the
// time taken does not tell how many leading characters matched. "ab" against "ac" leaves diff at
// 1. Only a wrong length returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A string that JSC handed out, wiped and freed when it goes.
struct JscText {
  char* text = nullptr;
  ~JscText() {
    if (text) {
      base::Wipe(text, std::strlen(text));
      g_free(text);
    }
  }
  std::string_view view() const { return text ? std::string_view(text) : std::string_view(); }
};

class GtkShell : public Shell {
 public:
  GtkShell() = default;
  ~GtkShell() override { stopWorkers(); }

  base::Result<std::vector<Screen>> Screens(const base::Context& ctx) override;
  // Like the other window methods, this only posts the work and returns, so the change may happen
  // later. Before the window is open or after the loop has ended it has no effect.
  void SetMinSize(Size size) override {
    post([size](GtkShell& s) {
      GdkGeometry hints{};
      hints.min_width = size.width;
      hints.min_height = size.height;
      gtk_window_set_geometry_hints(s.window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    });
  }
  void SetSize(Size size) override {
    post([size](GtkShell& s) {
      // The default size counts only for the first showing, so a window already on screen needs
      // the resize as well.
      gtk_window_set_default_size(s.window_, size.width, size.height);
      gtk_window_resize(s.window_, size.width, size.height);
    });
  }
  void Centre() override {
    post([](GtkShell& s) { s.centre(); });
  }
  void Show() override {
    post([](GtkShell& s) { gtk_widget_show(GTK_WIDGET(s.window_)); });
  }
  void Unminimise() override {
    post([](GtkShell& s) {
      gtk_window_deiconify(s.window_);
      gtk_window_present(s.window_);
    });
  }
  void Minimise() override {
    post([](GtkShell& s) { gtk_window_iconify(s.window_); });
  }
  void Quit() override {
    // Quitting takes the same way as the window's close button, so the before_close hook can still
    // refuse it.
    post([](GtkShell& s) { s.askClose(); });
  }
  base::Error Run(const Options& options, const Hooks& hooks) override;

 private:
  // One page call on its way from receive to a worker. It carries one reference each to reply and
  // js, which pass on to the Answer and are released in answer.
  struct Job {
    const Method* method = nullptr;
    Call call;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
  };
  // The outcome of a Job, allocated by a worker and deleted by answer. The shell pointer is not a
  // reference, so the shell must outlive every Answer still pending.
  struct Answer {
    GtkShell* shell = nullptr;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    bool ok = false;
    std::string text;  // the result as JSON, or the rejection's message
  };

  // Runs fn on the window's thread while the loop runs; dropped otherwise, and then dropped
  // (when given) is called instead, on whichever thread finds it so.
  void post(std::function<void(GtkShell&)> fn, std::function<void()> dropped = {});
  bool onWindowThread() const { return std::this_thread::get_id() == ui_thread_; }
  std::vector<Screen> readScreens();
  GdkMonitor* currentMonitor();
  void centre();
  void askClose();

  base::Error openWindow(const Options& options);
  WebKitWebContext* makeContext(const Options& options);
  WebKitUserContentManager* makeContent(const Options& options);
  void serve(WebKitURISchemeRequest* request);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void startDrag();

  void startWorkers();
  void stopWorkers();
  void work();
  static void answer(Answer* a);

  // Options and hooks of the running loop (set before the loop starts, read on its thread and,
  // for the bridge, by the workers).
  Options options_;
  Hooks hooks_;
  std::shared_ptr<const AssetTree> tree_;
  // Hex text of this run's random bytes. It must be set before makeContent builds the script,
  // because receive compares each message with this same value.
  std::string secret_;
  std::thread::id ui_thread_;
  // The context handed to hooks and bridge methods. It is empty until Run creates it, and Run
  // cancels it through end_app_ once the loop has ended.
  std::optional<base::Context> app_;
  base::CancelFunc end_app_;

  // Window objects, touched on the window's thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GApplication* unique_ = nullptr;
  // Set once the close is decided. From then on posts are dropped, page calls are refused and
  // askClose does nothing, though the window still exists until Run destroys it.
  bool closing_ = false;
  // The latest mouse press on the view. A window move needs its root coordinates and event time,
  // which the page's own drag message does not carry.
  struct Press {
    int button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;

  // live_ says whether posts reach the loop; mu_ guards it and the job queue.
  std::mutex mu_;
  std::condition_variable work_ready_;
  bool live_ = false;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
  // Answers delivered from now on are dropped (the loop has ended).
  std::atomic<bool> answers_closed_{false};
};

// ---- Posting to the window's thread ---------------------------------------------------------

struct Posted {
  GtkShell* shell;
  std::function<void(GtkShell&)> fn;
  std::function<void()> dropped;
  bool ran = false;
};

void GtkShell::post(std::function<void(GtkShell&)> fn, std::function<void()> dropped) {
  {
    std::lock_guard lock(mu_);
    if (live_) {
      auto* p = new Posted{this, std::move(fn), std::move(dropped)};
      // Called on the window's own thread, this runs fn before post returns; from another thread
      // while the loop runs, fn is queued. The last callback is the source's destroy notice, so it
      // frees Posted in either case and calls dropped if fn did not run.
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* p = static_cast<Posted*>(data);
            // Checked again at run time, because the window may have begun to close between
            // posting and running.
            if (p->shell->window_ && !p->shell->closing_) {
              p->ran = true;
              p->fn(*p->shell);
            }
            return G_SOURCE_REMOVE;
          },
          p,
          [](gpointer data) {
            auto* p = static_cast<Posted*>(data);
            if (!p->ran && p->dropped) p->dropped();
            delete p;
          });
      return;
    }
  }
  // Reached only when live_ was false, and after the lock is released. Here dropped runs on the
  // caller's thread, before post returns.
  if (dropped) dropped();
}

// ---- Screens and placement ------------------------------------------------------------------

GdkMonitor* GtkShell::currentMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (window_) {
    // A native window exists once the widget is realised, which openWindow does even for a hidden
    // start. Before that the primary monitor stands in, then the first one, since a display may
    // name no primary.
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    if (native) return gdk_display_get_monitor_at_window(display, native);
  }
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

std::vector<Screen> GtkShell::readScreens() {
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* current = currentMonitor();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(m, &area);  // in logical pixels
    // Sizes are the whole monitor including panels, unlike centre, which uses the work area. If no
    // current monitor was found, no entry is marked as current.
    out.push_back({{area.width, area.height}, m == current});
  }
  return out;
}

base::Result<std::vector<Screen>> GtkShell::Screens(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  // The window's thread must read directly: waiting here would block the very loop that has to
  // deliver the answer.
  if (onWindowThread()) {
    if (!window_) return base::Fail(ErrScreensUnavailable);
    auto screens = readScreens();
    if (screens.empty()) return base::Fail(ErrScreensUnavailable);
    return screens;
  }
  struct Reply {
    std::mutex mu;
    std::condition_variable_any done;
    std::optional<std::vector<Screen>> screens;
  };
  // The reply is shared because a cancelled caller returns while the posted function may still be
  // pending; that function then writes into memory it keeps alive itself.
  auto reply = std::make_shared<Reply>();
  auto answer = [reply](std::vector<Screen> screens) {
    std::lock_guard lock(reply->mu);
    reply->screens = std::move(screens);
    reply->done.notify_all();
  };
  // A window that is not there (yet, or any more) answers with no screens.
  post([answer](GtkShell& s) { answer(s.readScreens()); }, [answer] { answer({}); });
  std::unique_lock lock(reply->mu);
  // The wait ends with false only when the context was stopped and no answer had come. An answer
  // that is already there wins over a cancellation.
  if (!reply->done.wait(lock, ctx.StopToken(), [&] { return reply->screens.has_value(); })) {
    return base::Fail(ctx.Err());
  }
  if (reply->screens->empty()) return base::Fail(ErrScreensUnavailable);
  return std::move(*reply->screens);
}

void GtkShell::centre() {
  GdkMonitor* monitor = currentMonitor();
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // Half the space left over goes before the window on each axis. An 800 by 600 window in a 1920
  // by 1040 work area at 0,0 lands at 560,220. The area's own origin is added because monitors
  // share one coordinate space.
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// ---- Closing --------------------------------------------------------------------------------

void GtkShell::askClose() {
  if (closing_ || !window_) return;
  // A true result from the hook keeps the window open, and a later request asks again. With no
  // hook the window closes. closing_ is set only after the hook has agreed.
  bool keep = hooks_.before_close ? hooks_.before_close(*app_) : false;
  if (keep) return;
  closing_ = true;
  gtk_main_quit();
}

// ---- The page's origin: assets, navigation, new windows, downloads -------------------------

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = pagePrefix();
  std::string path = uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string();
  // Exact paths only: nothing is decoded, no query or fragment is read past.
  std::optional<std::string> bytes;
  // A name such as "index.html?x=1" is turned down here rather than cut at the question mark.
  // Without a tree every request ends as not found.
  if (!path.empty() && path.find_first_of("?#%\\") == std::string::npos && tree_) {
    auto content = tree_->Open(path);
    if (content) bytes = std::move(*content);
  }
  if (!bytes) {
    // The page's side gets the same error whether the path was malformed, absent, too large or
    // unreadable.
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // g_bytes_new copies the content, so the stream can go on reading after bytes is destroyed at
  // the end of this method.
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(MimeType(path)).c_str());
  // The response takes over these headers, which is why they are not released below with the other
  // objects. With nosniff the view relies on the stated type, so an ending unknown to MimeType can
  // keep a script from loading.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(MimeType(path)).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Each path settles the decision itself and returns true, so WebKit's default handling does not
// run after it.
bool GtkShell::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
      // Form submissions are refused even when they aim at the page's own origin; data is meant to
      // leave the page through the bridge.
      bool form = kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                  kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
      // Everything but the page's origin is ignored, including about:blank and a missing URI.
      bool own = uri && std::string_view(uri).starts_with(pagePrefix());
      if (form || !own) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // What the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return true;
    }
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

// ---- The bridge -----------------------------------------------------------------------------

void GtkShell::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto refuse = [&] { webkit_script_message_reply_return_error_message(reply, "call refused"); };
  const char* page = webkit_web_view_get_uri(view_);
  // The address is read from the view at the time of the call, so a message arriving after the
  // view has left the page's origin is refused.
  if (closing_ || !page || !std::string_view(page).starts_with(pagePrefix()) ||
      !jsc_value_is_array(message)) {
    refuse();
    return;
  }
  // The script sends a pair, the secret and the call as JSON text. Both values are checked to be
  // strings before conversion, since converting an object could run code of the page. The
  // conversions make their own copies, so the two values can be released before the copies are
  // used.
  JSCValue* first = jsc_value_object_get_property_at_index(message, 0);
  JSCValue* second = jsc_value_object_get_property_at_index(message, 1);
  JscText secret, text;
  if (jsc_value_is_string(first)) secret.text = jsc_value_to_string(first);
  if (jsc_value_is_string(second)) text.text = jsc_value_to_string(second);
  g_object_unref(first);
  g_object_unref(second);
  if (!secret.text || !text.text || !constantTimeEqual(secret.view(), secret_)) {
    refuse();
    return;
  }
  auto call = ParseCall(text.view());
  if (!call) {
    refuse();
    return;
  }
  // The drag call is handled before Resolve, so it needs no entry in the bridge, and a bridge
  // method of that name would not be reached. It is answered with null at once, without a worker.
  if (call->method == kDragCall) {
    startDrag();
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return;
  }
  auto method = Resolve(options_.bridge, *call);
  if (!method) {
    json::Wipe(call->args);
    refuse();
    return;
  }
  // The worker finishes after this handler has returned, so the job takes its own references to
  // the reply and the context. The page's promise stays open until answer uses them.
  Job job{*method, std::move(*call), webkit_script_message_reply_ref(reply),
          JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

void GtkShell::startDrag() {
  // The move is tied to a real primary-button press seen by GTK; the page's message alone does not
  // start one.
  if (!last_press_ || last_press_->button != 1) return;
  gtk_window_begin_move_drag(window_, 1, static_cast<gint>(last_press_->x_root),
                             static_cast<gint>(last_press_->y_root), last_press_->time);
}

void GtkShell::startWorkers() {
  std::lock_guard lock(mu_);
  // Cleared so that a new run's workers do not exit at once because of the previous stop.
  stopping_ = false;
  for (size_t i = 0; i < kBridgeWorkers; ++i) workers_.emplace_back([this] { work(); });
}

// Used by Run and again by the destructor; the second time there are no threads left and nothing
// happens. The flag is set under mu_ so that a worker about to wait cannot miss it, and the lock
// is released before joining because the workers need it to leave.
void GtkShell::stopWorkers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void GtkShell::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end a worker while jobs remain: the queue is emptied first, and
      // those calls run with the cancelled app context.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The references move from the job to the Answer here, so from this point the job must not
    // release them.
    auto* a = new Answer{this, job.reply, job.js};
    std::span<const json::Value> args(job.call.args.Items());
    auto result = job.method->call(*app_, args);
    // The arguments may hold private values, so they are wiped as soon as the method has returned
    // and before the result is written out.
    json::Wipe(job.call.args);
    if (result) {
      json::Writer w;
      w.Write(*result);
      auto text = w.Finish();
      // A result that cannot be written as JSON rejects the page's promise with a fixed message
      // instead of leaving it unanswered.
      a->ok = text.has_value();
      a->text = text ? std::move(*text) : std::string("result not representable");
    } else {
      a->text = result.error().Text();
    }
    // While the loop runs, the window's thread owns the default context, so the answer is queued
    // there and the worker goes straight on to its next job.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          answer(static_cast<Answer*>(data));
          return G_SOURCE_REMOVE;
        },
        a, nullptr);
  }
}

void GtkShell::answer(Answer* a) {
  // Once the loop has ended nothing is sent to the page, but the text is still wiped and both
  // references are still released.
  if (!a->shell->answers_closed_) {
    if (a->ok) {
      JSCValue* value = jsc_value_new_from_json(a->js, a->text.c_str());
      webkit_script_message_reply_return_value(a->reply, value);
      if (value) g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
    }
  }
  base::Wipe(a->text);
  webkit_script_message_reply_unref(a->reply);
  g_object_unref(a->js);
  delete a;
}

// ---- Opening and running --------------------------------------------------------------------

WebKitWebContext* GtkShell::makeContext(const Options& options) {
  WebKitWebsiteDataManager* data = nullptr;
  // With a folder, website data outlives the run and the cache goes into its "cache" subfolder.
  // With an empty name the data stays in memory and is gone when the program ends.
  if (!options.web_data_folder.empty()) {
    std::string cache = options.web_data_folder + "/cache";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    data = webkit_website_data_manager_new("base-data-directory", options.web_data_folder.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  // The scheme must be registered before the view loads its first page. The callback gets the bare
  // shell pointer, so the shell has to outlive the context.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkShell*>(self)->serve(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context, "download-started",
                   G_CALLBACK((+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     // Cancelled as soon as it starts, which also covers downloads that do not
                     // pass through decide.
                     webkit_download_cancel(download);
                   })),
                   nullptr);
  return context;
}

WebKitUserContentManager* GtkShell::makeContent(const Options& options) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  // The handler name is spelled out here, in kHandlerName and in the injected script. All three
  // must agree, or the page's messages arrive nowhere.
  g_signal_connect(content, "script-message-with-reply-received::quiloBridge",
                   G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->receive(message, reply);
                     // TRUE tells WebKit that the reply is taken care of, even though a worker may
                     // supply it later.
                     return TRUE;
                   })),
                   this);
  // The secret is baked into the script text, so Run must have drawn it before this point. This
  // copy of the text is wiped below once WebKit has its own.
  std::string script = bridgeScript(options.bridge, secret_);
  const std::string allowed = pagePrefix() + "*";
  const char* allow[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  base::Wipe(script);
  return content;
}

base::Error GtkShell::openWindow(const Options& options) {
  WebKitWebContext* context = makeContext(options);
  WebKitUserContentManager* content = makeContent(options);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  if (!options.user_agent.empty()) {
    webkit_settings_set_user_agent(settings, options.user_agent.c_str());
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // WebKit takes colour parts from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
  GdkRGBA background{options.background.red / 255.0, options.background.green / 255.0,
                     options.background.blue / 255.0, options.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->decide(decision, type);
                   })),
                   this);
  g_signal_connect(view_, "create",
                   G_CALLBACK((+[](WebKitWebView*, WebKitNavigationAction*,
                                   gpointer) -> GtkWidget* { return nullptr; })),
                   nullptr);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     // Each finished load calls the hook, so a reload calls it again.
                     if (event == WEBKIT_LOAD_FINISHED && !s->closing_ && s->hooks_.page_ready) {
                       s->hooks_.page_ready(*s->app_);
                     }
                   })),
                   this);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK((+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer self) -> gboolean {
                     // Returning TRUE suppresses the menu, so it appears only when the developer
                     // tools are enabled.
                     return !static_cast<GtkShell*>(self)->options_.developer_tools;
                   })),
                   this);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->last_press_ =
                         Press{static_cast<int>(event->button), event->x_root, event->y_root,
                               event->time};
                     // The press is only noted; FALSE lets it travel on to the view, so the page
                     // still receives its click.
                     return FALSE;
                   })),
                   this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_decorated(window_, !options.frameless);
  // Both sides must be positive, otherwise the size is left to GTK.
  if (options.size.width > 0 && options.size.height > 0) {
    gtk_window_set_default_size(window_, options.size.width, options.size.height);
  }
  if (options.min_size.width > 0 && options.min_size.height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_size.width;
    hints.min_height = options.min_size.height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  char colour[32];
  // Two hex digits for each part: 26, 27 and 38 give "#1A1B26". Alpha is left out, so the window
  // behind the view is painted opaque in the same colour.
  std::snprintf(colour, sizeof colour, "#%02X%02X%02X", options.background.red,
                options.background.green, options.background.blue);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->askClose();
                     return TRUE;  // the window goes when the loop has ended
                   })),
                   this);
  // The window takes ownership of the view here, so destroying the window in Run also ends the
  // view.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Realising creates the native window without showing it, so a hidden start can already be
  // placed on the right monitor.
  gtk_widget_realize(GTK_WIDGET(window_));
  if (!options.start_hidden) gtk_widget_show(GTK_WIDGET(window_));
  const std::string start = pagePrefix() + options.start_page;
  // Loading comes last, after the signals are connected, so that the first navigation and its
  // finish are seen by decide and the page_ready hook.
  webkit_web_view_load_uri(view_, start.c_str());
  return {};
}

// Blocks until the window is closed and returns an error only if opening failed. The calling
// thread becomes the window's thread. The shutdown hook runs only after a loop that was really
// prepared, not after an early error return.
base::Error GtkShell::Run(const Options& options, const Hooks& hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return ErrWindowUnavailable;
  ui_thread_ = std::this_thread::get_id();
  options_ = options;
  hooks_ = hooks;
  tree_ = options.assets;
  // A tree given in the options wins over a folder name. With neither, the window still opens but
  // each asset request is answered as not found.
  if (!tree_ && !options.assets_folder.empty()) {
    auto folder = FolderTree::At(options.assets_folder);
    if (!folder) return base::Wrap(ErrWindowUnavailable, "%w: " + folder.error().Text());
    tree_ = std::move(*folder);
  }
  // 32 random bytes become 64 hex digits. The raw bytes are wiped, and the text stays in secret_
  // for comparing.
  auto secret = base::RandomBytes(32);
  if (!secret) return base::Wrap(ErrWindowUnavailable, "%w: " + secret.error().Text());
  secret_ = base::HexEncode(*secret);
  base::Wipe(*secret);

  // An empty or malformed id skips the check, so such a program can open several windows at once.
  if (!options.unique_id.empty() && g_application_id_is_valid(options.unique_id.c_str())) {
    unique_ = g_application_new(options.unique_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* err = nullptr;
    // Without a session bus there is no lock to take; the window opens all the same.
    if (g_application_register(unique_, nullptr, &err)) {
      if (g_application_get_is_remote(unique_)) {
        // Being remote means another process already holds the id. Activating it triggers that
        // process's activate handler, and this one leaves before any window is built.
        g_application_activate(unique_);
        g_clear_object(&unique_);
        return ErrAlreadyRunning;
      }
      g_signal_connect(unique_, "activate", G_CALLBACK((+[](GApplication*, gpointer self) {
                         auto* s = static_cast<GtkShell*>(self);
                         if (s->options_.on_second_launch && !s->closing_) {
                           s->options_.on_second_launch();
                         }
                       })),
                       this);
    } else {
      g_clear_error(&err);
      g_clear_object(&unique_);
    }
  }

  auto [app, end_app] = base::WithCancel(base::Context::Background());
  app_ = app;
  end_app_ = end_app;
  closing_ = false;
  answers_closed_ = false;
  if (base::Error err = openWindow(options)) return err;
  startWorkers();
  {
    std::lock_guard lock(mu_);
    // Posts are accepted only now that the window exists, and before the start hook, so the hook
    // can already size, place and show the window.
    live_ = true;
  }
  if (hooks_.start) hooks_.start(*app_);
  // A quit asked for by the start hook has already been decided.
  if (!closing_) gtk_main();

  {
    std::lock_guard lock(mu_);
    // Posts are shut off first, so a worker asking for screens is told there are none instead of
    // waiting on a loop that has stopped.
    live_ = false;
  }
  closing_ = true;
  // The context is cancelled before the workers are joined, because a method that waits on it
  // would otherwise hold up the join.
  end_app_();
  // Calls still running end with the app context; their answers are dropped.
  answers_closed_ = true;
  stopWorkers();
  {
    std::lock_guard lock(mu_);
    for (Job& job : jobs_) {
      json::Wipe(job.call.args);
      webkit_script_message_reply_unref(job.reply);
      g_object_unref(job.js);
    }
    jobs_.clear();
  }
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  // Let the web view hand its last writes (local storage among them) to its processes.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (unique_) g_clear_object(&unique_);
  // The hook comes last, when the workers and the window are gone, and it receives a context that
  // is already cancelled.
  if (hooks_.shutdown) hooks_.shutdown(*app_);
  return {};
}

}  // namespace

std::unique_ptr<Shell> NewGtkShell() { return std::make_unique<GtkShell>(); }

}  // namespace quilo::windowshell
