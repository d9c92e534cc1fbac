// The page's way into the app: one dispatcher that takes a method name and its argument array as
// JSON and answers JSON, over the Desktop and the window's actions. The window shell binds every
// method of PageMethods to it; tests call it without a window.
//
// Arguments must match the method's list in number and JSON type. A call that does not is
// answered as a refusal of that method's shape, never run and never a crash: a code answers
// "unavailable", a list or record null, a flag false, Devices rejects with "unavailable", the
// problem report answers {"error":"invalid_report"}. Passwords and codes are handed on as
// secrets; every dispatch wipes its argument array before it returns.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/desktop.h"
#include "base/json/json.h"

namespace quilo::desktop {

// How a method runs: an operation through the runner, one that takes over from a running
// operation, or on the caller's thread.
enum class MethodKind { kOperation, kPreempting, kDirect };
inline constexpr json::EnumText<MethodKind> kMethodKindTexts[] = {
    {MethodKind::kOperation, "operation"},
    {MethodKind::kPreempting, "preempting"},
    {MethodKind::kDirect, "direct"},
};
inline std::span<const json::EnumText<MethodKind>> JsonEnum(json::Tag<MethodKind>) {
  return kMethodKindTexts;
}

// The JSON type of one argument.
enum class ArgKind { kString, kBool };

// What a method answers: nothing (null), a UI code, a text, a flag, a list (null when missing or
// empty), a record, or Devices' list that rejects with a UI code.
enum class ResultShape { kNone, kCode, kText, kFlag, kList, kRecord, kRejectingList };

struct MethodInfo {
  std::string_view name;
  std::vector<ArgKind> args;
  MethodKind kind;
  ResultShape result;
};
// The page's methods, by name.
const std::vector<MethodInfo>& PageMethods();

// The window's side of the page's methods (shell::Window binds them); an unset action does
// nothing, an unset stop answers "unavailable".
struct WindowActions {
  std::function<void()> acknowledge_open_settings;
  std::function<void()> cancel_exit;
  std::function<void()> leave_running;
  std::function<void()> minimise;
  std::function<void()> open_settings;
  std::function<void()> request_close;
  std::function<UICode()> stop_and_exit;
};

// A dispatch's answer: the result, or a rejection with its text.
struct Answer {
  json::Value value;
  std::optional<std::string> rejection;
};

class Dispatcher {
 public:
  // Both must outlive the dispatcher.
  Dispatcher(Desktop& desktop, WindowActions window);

  // Runs method with args (a JSON array). Unknown methods reject with "unavailable". Wipes args.
  Answer Dispatch(std::string_view method, json::Value& args);

 private:
  Desktop& desktop_;
  const WindowActions window_;
};

}  // namespace quilo::desktop
