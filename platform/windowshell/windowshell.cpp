/*
 * Turns a message from the page into a method ready to be called, in two steps: ParseCall checks
 * the message's shape, then Resolve checks the name and arguments against the bridge. Each failure
 * gives the same ErrCallRefused, and neither step runs the method.
 */
#include "platform/windowshell/windowshell.h"

#include <utility>

namespace quilo::windowshell {

namespace {

bool fits(ArgType type, const json::Value& value) {
  switch (type) {
    case ArgType::kString:
      return value.is_string();
    case ArgType::kBool:
      return value.is_bool();
    case ArgType::kNumber:
      return value.is_number();
    case ArgType::kAny:
      return true;
  }
  return false;
}

}  // namespace

base::Result<Call> ParseCall(std::string_view message) {
  auto value = json::Parse(
      message, json::ParseOptions{.max_bytes = kMaxCallBytes, .unique_keys = true, .wipe = true});
  if (!value) return base::Fail(ErrCallRefused);
  Call call;
  // Exactly two members, both found by name below, leaves no room for an extra one.
  bool ok = value->is_object() && value->Members().size() == 2;
  const json::Value* method = ok ? value->Find("method") : nullptr;
  const json::Value* args = ok ? value->Find("args") : nullptr;
  ok = method && args && method->is_string() && args->is_array();
  if (ok) {
    call.method = method->AsString();
    // Moved out before the wipe below, which would otherwise clear the arguments being returned.
    call.args = std::move(*args);
  }
  json::Wipe(*value);
  if (!ok) return base::Fail(ErrCallRefused);
  return call;
}

base::Result<const Method*> Resolve(const Bridge& bridge, const Call& call) {
  auto it = bridge.methods.find(call.method);
  if (it == bridge.methods.end() || !it->second.call || !call.args.is_array()) {
    return base::Fail(ErrCallRefused);
  }
  const auto& items = call.args.Items();
  const auto& want = it->second.args;
  // Equal counts keep items[i] in range in the loop.
  if (items.size() != want.size()) return base::Fail(ErrCallRefused);
  for (size_t i = 0; i < want.size(); ++i) {
    if (!fits(want[i], items[i])) return base::Fail(ErrCallRefused);
  }
  // Points into bridge.methods, so it is valid only while that entry exists.
  return &it->second;
}

}  // namespace quilo::windowshell
