/*
 * Turns a method name and a JSON argument array into a call on the desktop or a window callback,
 * and the outcome back into JSON. One static table pairs each method's signature with its handler.
 * Dispatch looks the name up, checks the arguments against the signature and only then runs the
 * handler, so handlers read arguments by index without checking them again. Arguments that do not
 * fit are answered from the signature's result shape alone. PageMethods copies its list from the
 * same table, so the published signatures are the ones enforced. The arguments are wiped once the
 * answer is built.
 */
#include "app/desktop/dispatch.h"

#include <utility>

#include "app/desktop/notices.h"

namespace quilo::desktop {
namespace {

using Args = std::span<const json::Value>;
using S = ArgKind;

// What a handler may act on. It holds references only and is built on the stack for one dispatch,
// so a handler must not keep it.
struct Target {
  Desktop& desktop;
  const WindowActions& window;
};
using Handler = std::function<Answer(Target&, Args)>;

// One table row. The argument kinds in info must cover each index that run reads, since fits
// checks nothing beyond them.
struct Entry {
  MethodInfo info;
  Handler run;
};

// Wraps a result that is not a rejection; the page tells the two apart by whether the second
// member is set.
Answer value(json::Value v) { return {std::move(v), std::nullopt}; }
// A UI code travels as its enum text: kNone becomes the empty string, which the page reads as
// success, and kUnavailable becomes "unavailable".
Answer code(UICode c) { return value(json::Value(json::EnumName(c))); }
Answer none() { return value(json::Value()); }
// The reference points into the argument array, so it is good only until Dispatch wipes that array
// after the handler returns.
const std::string& text(Args a, size_t i) { return a[i].AsString(); }
bool flag(Args a, size_t i) { return a[i].AsBool(); }
// A password or code, as the session takes it.
base::Secret secret(Args a, size_t i) { return base::Secret(a[i].AsString()); }

// A list as the page reads it: null when there is none or it is empty.
template <class T>
json::Value listOf(const std::optional<std::vector<T>>& items) {
  if (!items || items->empty()) return json::Value();
  json::Value out = json::Value::MakeArray();
  for (const T& item : *items) {
    // Strings are pushed as they are; other item types need their JSON conversion, which can fail.
    if constexpr (std::is_same_v<T, std::string>) {
      out.Push(json::Value(item));
    } else {
      base::Result<json::Value> v = json::ToValue(item);
      // One item that cannot be converted turns the whole list into null, so the page never gets a
      // list with entries silently left out.
      if (!v) return json::Value();
      out.Push(std::move(*v));
    }
  }
  return out;
}

// One of the window's actions; nothing when the window has not bound it.
Handler windowAction(std::function<void()> WindowActions::*field) {
  // Only the pointer to the member is captured. The callback itself is looked up in the target at
  // each call, which lets one static table serve any dispatcher. The answer is null whether or not
  // the callback is set.
  return [field](Target& t, Args) {
    if (const std::function<void()>& act = t.window.*field) act();
    return none();
  };
}

// A record as the page reads it: its JSON text parsed back (null when it cannot be written).
template <class T>
Answer record(const T& r) {
  base::Result<std::string> encoded = json::Encode(r);
  if (!encoded) return none();
  base::Result<json::Value> v = json::Parse(*encoded, encoded->size() + 1);
  return v ? value(std::move(*v)) : none();
}

// Builds the table on first use and keeps it unchanged for the life of the process, so pointers to
// its rows stay valid. Names must be unique because find stops at the first match; their
// alphabetical order is for the reader and nothing depends on it.
const std::vector<Entry>& entries() {
  using K = MethodKind;
  using R = ResultShape;
  static const std::vector<Entry> table = {
      {{"AcknowledgeOpenSettings", {}, K::kDirect, R::kNone},
       windowAction(&WindowActions::acknowledge_open_settings)},
      {{"AppVersion", {}, K::kDirect, R::kText},
       [](Target& t, Args) { return value(json::Value(t.desktop.AppVersion())); }},
      {{"BrowserProviderOptions", {}, K::kDirect, R::kList},
       [](Target& t, Args) { return value(listOf(t.desktop.BrowserProviderOptions())); }},
      {{"CancelExit", {}, K::kDirect, R::kNone}, windowAction(&WindowActions::cancel_exit)},
      {{"CheckForUpdates", {}, K::kDirect, R::kCode},
       [](Target& t, Args) { return code(t.desktop.CheckForUpdates()); }},
      {{"Connect", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.Connect(text(a, 0))); }},
      {{"CreateAccount", {S::kString, S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.CreateAccount(text(a, 0), secret(a, 1))); }},
      {{"Devices", {}, K::kOperation, R::kRejectingList},
       [](Target& t, Args) -> Answer {
         DeviceList got = t.desktop.Devices();
         // A failure leaves the value null and carries its code as the rejection text. This is the
         // one handler that can reject.
         if (got.code != UICode::kNone) return {{}, std::string(json::EnumName(got.code))};
         // A successful call with no devices answers null, not an empty array, because listOf
         // folds the two together.
         return value(listOf(std::optional(std::move(got.devices))));
       }},
      {{"Diagnostics", {S::kString}, K::kDirect, R::kText},
       [](Target& t, Args a) { return value(json::Value(t.desktop.Diagnostics(text(a, 0)))); }},
      {{"Disconnect", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.Disconnect()); }},
      {{"InstallUpdate", {S::kString, S::kString}, K::kDirect, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.InstallUpdate(text(a, 0), text(a, 1))); }},
      {{"LeaveRunning", {}, K::kDirect, R::kNone}, windowAction(&WindowActions::leave_running)},
      {{"LoadCountries", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.LoadCountries()); }},
      {{"LoginRequestCancel", {}, K::kPreempting, R::kCode},
       [](Target& t, Args) { return code(t.desktop.LoginRequestCancel()); }},
      {{"LoginRequestOrigins", {}, K::kDirect, R::kList},
       [](Target& t, Args) { return value(listOf(t.desktop.LoginRequestOrigins())); }},
      {{"LoginRequestPoll", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.LoginRequestPoll()); }},
      {{"LoginRequestProviderStart", {S::kString, S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) {
         return code(t.desktop.LoginRequestProviderStart(text(a, 0), text(a, 1)));
       }},
      {{"LoginRequestStart", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.LoginRequestStart(text(a, 0))); }},
      {{"Logout", {}, K::kPreempting, R::kCode},
       [](Target& t, Args) { return code(t.desktop.Logout()); }},
      {{"MinimiseWindow", {}, K::kDirect, R::kNone}, windowAction(&WindowActions::minimise)},
      {{"Notices", {}, K::kDirect, R::kText},
       [](Target&, Args) { return value(json::Value(Notices())); }},
      {{"OpenAccountDeletion", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.OpenAccountDeletion(text(a, 0))); }},
      {{"OpenLegalURL", {S::kString, S::kString}, K::kDirect, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.OpenLegalURL(text(a, 0), text(a, 1))); }},
      {{"OpenLoginRequestBrowser", {}, K::kDirect, R::kCode},
       [](Target& t, Args) { return code(t.desktop.OpenLoginRequestBrowser()); }},
      {{"OpenSettings", {}, K::kDirect, R::kNone}, windowAction(&WindowActions::open_settings)},
      {{"QuickAuthAvailable", {}, K::kDirect, R::kFlag},
       [](Target& t, Args) { return value(json::Value(t.desktop.QuickEmailAvailable())); }},
      {{"QuickCancel", {}, K::kPreempting, R::kCode},
       [](Target& t, Args) { return code(t.desktop.QuickCancel()); }},
      {{"QuickComplete", {S::kString, S::kBool, S::kBool}, K::kOperation, R::kCode},
       [](Target& t, Args a) {
         return code(t.desktop.QuickComplete(text(a, 0), flag(a, 1), flag(a, 2)));
       }},
      {{"QuickDeviceProof", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.QuickDeviceProof()); }},
      {{"QuickEmail", {S::kString, S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.QuickEmail(text(a, 0), text(a, 1))); }},
      {{"QuickEmailAvailability", {}, K::kDirect, R::kText},
       [](Target& t, Args) {
         // Asks the same question as QuickAuthAvailable but answers in words. "unavailable" is
         // also the refusal text for this shape, so a call that does not fit reads the same to the
         // page.
         return value(json::Value(t.desktop.QuickEmailAvailable() ? "ready" : "unavailable"));
       }},
      {{"QuickMutation", {S::kString, S::kString, S::kBool}, K::kOperation, R::kCode},
       [](Target& t, Args a) {
         return code(t.desktop.QuickMutation(text(a, 0), text(a, 1), flag(a, 2)));
       }},
      {{"QuickPassword", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.QuickPassword(secret(a, 0))); }},
      {{"QuickResend", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.QuickResend()); }},
      {{"QuickRetry", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.QuickRetry()); }},
      {{"QuickSetupPassword", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.QuickSetupPassword(secret(a, 0))); }},
      {{"Reauthenticate", {S::kString, S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.Reauthenticate(text(a, 0), secret(a, 1))); }},
      {{"RefreshAccount", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.RefreshAccount()); }},
      {{"RegisterDevice", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.RegisterDevice()); }},
      {{"RegistrationAvailable", {}, K::kDirect, R::kFlag},
       [](Target& t, Args) { return value(json::Value(t.desktop.RegistrationAvailable())); }},
      {{"RequestPasswordReset", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.RequestPasswordReset(text(a, 0))); }},
      {{"RequestWindowClose", {}, K::kDirect, R::kNone},
       windowAction(&WindowActions::request_close)},
      {{"ResendVerification", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.ResendVerification()); }},
      {{"RetryStorage", {}, K::kOperation, R::kCode},
       [](Target& t, Args) { return code(t.desktop.RetryStorage()); }},
      {{"RevokeDevice", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.RevokeDevice(text(a, 0))); }},
      {{"SaveSettings", {S::kString, S::kBool, S::kBool, S::kBool}, K::kDirect, R::kCode},
       [](Target& t, Args a) {
         return code(t.desktop.SaveSettings(text(a, 0), flag(a, 1), flag(a, 2), flag(a, 3)));
       }},
      {{"SetPreferences", {S::kString, S::kString}, K::kDirect, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.SetPreferences(text(a, 0), text(a, 1))); }},
      {{"SignIn", {S::kString, S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.SignIn(text(a, 0), secret(a, 1))); }},
      {{"StopAndExit", {}, K::kDirect, R::kCode},
       [](Target& t, Args) {
         // This callback returns a code, so windowAction cannot wrap it. The test for an unset
         // callback is needed because calling an empty std::function throws.
         return code(t.window.stop_and_exit ? t.window.stop_and_exit() : UICode::kUnavailable);
       }},
      {{"StopConnection", {}, K::kPreempting, R::kCode},
       [](Target& t, Args) { return code(t.desktop.StopConnection()); }},
      {{"SubmitProblemReport", {S::kString}, K::kDirect, R::kRecord},
       [](Target&, Args) {
         return value(json::Value::MakeObject({{"error", json::Value("unavailable")}}));
       }},
      {{"SwitchCountry", {S::kString}, K::kOperation, R::kCode},
       [](Target& t, Args a) { return code(t.desktop.SwitchCountry(text(a, 0))); }},
      {{"UpdateStatus", {}, K::kDirect, R::kRecord},
       [](Target& t, Args) { return record(t.desktop.UpdateStatus()); }},
      {{"View", {}, K::kDirect, R::kRecord},
       [](Target& t, Args) {
         // Follows the same path through text as record, but with the view's own encoder. A
         // failure to encode or to parse answers null.
         base::Result<std::string> encoded = EncodeView(t.desktop.View());
         if (!encoded) return none();
         base::Result<json::Value> v = json::Parse(*encoded, encoded->size() + 1);
         return v ? value(std::move(*v)) : none();
       }},
  };
  return table;
}

// Compares names exactly, case included, one row after another. Returns null for a name that is
// not in the table.
const Entry* find(std::string_view name) {
  for (const Entry& e : entries()) {
    if (e.info.name == name) return &e;
  }
  return nullptr;
}

// Decides whether a handler may run. A method without arguments still needs an empty array: null
// or a bare string does not fit.
bool fits(const MethodInfo& info, const json::Value& args) {
  // The array test comes first because the size is read from the items of an array.
  if (!args.is_array() || args.Items().size() != info.args.size()) return false;
  for (size_t i = 0; i < info.args.size(); ++i) {
    const json::Value& v = args.Items()[i];
    // Anything other than kString is checked as a boolean, so a further argument kind would need
    // its own branch here. Numbers and null fit neither kind.
    if (info.args[i] == ArgKind::kString ? !v.is_string() : !v.is_bool()) return false;
  }
  return true;
}

// The answer of a call whose arguments do not fit: the method's own refusal.
Answer refusal(const MethodInfo& info) {
  switch (info.result) {
    case ResultShape::kCode:
    case ResultShape::kText:
      return code(UICode::kUnavailable);
    case ResultShape::kFlag:
      return value(json::Value(false));
    case ResultShape::kRejectingList:
      return {{}, std::string(json::EnumName(UICode::kUnavailable))};
    case ResultShape::kRecord:
      // Records are refused with null except here, where the page gets an object with an error.
      // The exception goes by name because the shape alone does not tell the records apart.
      if (info.name == "SubmitProblemReport") {
        return value(json::Value::MakeObject({{"error", json::Value("invalid_report")}}));
      }
      return none();
    case ResultShape::kNone:
    case ResultShape::kList:
      return none();
  }
  // The switch names every shape and has no default, which lets a compiler warn when a new one is
  // left out. This line only serves a value outside the enumeration.
  return none();
}

}  // namespace

const std::vector<MethodInfo>& PageMethods() {
  // Copies the signatures once, in table order. The names are views of string literals, so the
  // copies do not depend on the table's storage.
  static const std::vector<MethodInfo> infos = [] {
    std::vector<MethodInfo> out;
    for (const Entry& e : entries()) out.push_back(e.info);
    return out;
  }();
  return infos;
}

Dispatcher::Dispatcher(Desktop& desktop, WindowActions window)
    : desktop_(desktop), window_(std::move(window)) {}

Answer Dispatcher::Dispatch(std::string_view method, json::Value& args) {
  Answer answer;
  const Entry* e = find(method);
  if (!e) {
    // An unknown name has no result shape to refuse in, so it is a rejection whatever its
    // arguments are.
    answer.rejection = std::string(json::EnumName(UICode::kUnavailable));
  } else if (!fits(e->info, args)) {
    answer = refusal(e->info);
  } else {
    Target t{desktop_, window_};
    // The handler sees the items in place, not a copy, so they have to stay intact until it
    // returns.
    answer = e->run(t, args.Items());
  }
  // Runs after all three branches, so refused and unknown calls are wiped as well. It must follow
  // the handler, which still reads the arguments.
  json::Wipe(args);
  return answer;
}

}  // namespace quilo::desktop
