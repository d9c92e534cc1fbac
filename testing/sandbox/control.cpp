/*
 * Builds control requests as JSON text, sends each one through its own run of pipectl under the
 * client's uid, and reads the printed reply back into a ControlReply. Requests other than the
 * snapshot are stamped from an earlier reply, so a caller takes a snapshot first and builds the
 * next request from the newest reply it holds. Tokens and country codes go into the JSON as given,
 * so they must need no escaping.
 */
#include "testing/sandbox/control.h"

#include <net/if.h>

#include <thread>

#include "base/json/json.h"

namespace quilo::sandbox {

using namespace std::chrono_literals;

base::Result<ControlReply> ParseControlReply(std::string_view text) {
  ControlReply out;
  out.text = std::string(text);
  base::Result<json::Value> doc = json::Parse(text, 1 << 16);
  if (!doc || !doc->is_object()) return base::Fail(base::Error::New("no reply: " + out.text));
  // A missing field, or one of the wrong type, reads as empty or false. Only text that is no
  // object, or has no state object, fails the parse.
  auto str = [](const json::Value* v) { return v && v->is_string() ? v->AsString() : ""; };
  auto flag = [](const json::Value* v) { return v && v->is_bool() && v->AsBool(); };
  out.code = str(doc->Find("code"));
  const json::Value* state = doc->Find("state");
  if (!state || !state->is_object()) return base::Fail(base::Error::New("no state: " + out.text));
  out.epoch = str(state->Find("epoch"));
  // Stays -1 when the reply has no usable number here.
  if (const json::Value* g = state->Find("generation"); g && g->is_number()) {
    out.generation = g->AsInt64().value_or(-1);
  }
  out.phase = str(state->Find("phase"));
  out.busy = flag(state->Find("busy"));
  out.traffic_blocked = flag(state->Find("traffic_blocked"));
  out.resume_required = flag(state->Find("resume_required"));
  out.failure_code = controlproto::FailureCode::FromText(str(state->Find("failure_code")));
  if (const json::Value* c = state->Find("candidate"); c && c->is_object()) {
    out.candidate = str(c->Find("profile_id"));
    out.country = str(c->Find("country_code"));
  }
  return out;
}

namespace {

// Gives bare members without braces, to be spliced into an object: epoch a1 and generation 7
// become "epoch":"a1","generation":7.
std::string stamp(const ControlReply& last) {
  return R"("epoch":")" + last.epoch + R"(","generation":)" + std::to_string(last.generation);
}

}  // namespace

std::string SnapshotRequest() { return R"({"version":1,"command":"snapshot"})"; }

std::string ConnectRequest(const ControlReply& last, std::string_view device_token) {
  return R"({"version":1,"command":"connect",)" + stamp(last) + R"(,"device_token":")" +
         std::string(device_token) + R"(","selection":{"mode":"best"}})";
}

std::string ConnectToCountryRequest(const ControlReply& last, std::string_view device_token,
                                    std::string_view country) {
  return R"({"version":1,"command":"connect",)" + stamp(last) + R"(,"device_token":")" +
         std::string(device_token) + R"(","selection":{"mode":"country","country_code":")" +
         std::string(country) + R"("}})";
}

std::string StopRequest(const ControlReply& last) {
  return R"({"version":1,"command":"stop",)" + stamp(last) + "}";
}

std::string ChangeSelectionRequest(const ControlReply& last, std::string_view country) {
  const std::string selection =
      country.empty() ? R"({"mode":"best"})"
                      : R"({"mode":"country","country_code":")" + std::string(country) + R"("})";
  return R"({"version":1,"command":"change_selection",)" + stamp(last) +
         R"(,"selection":)" + selection + "}";
}

// A parsed reply is returned whatever its code, so callers check for "ok" themselves.
base::Result<ControlReply> ControlClient::Send(const std::string& request) const {
  base::Result<RunResult> r =
      RunAs(uid_, {build_.Program("pipectl"), "--timeout", "30", request}, {.capture = true});
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) {
    return base::Fail(
        base::Error::New("pipectl exited with " + std::to_string(r->exit_code) + ": " + r->output));
  }
  return ParseControlReply(r->output);
}

// The first snapshot comes before any look at the clock, so even a patience of zero tests one
// state. A failed snapshot ends the wait at once with its error. Running out of patience is no
// error, so callers must test the reply again.
base::Result<ControlReply> ControlClient::WaitFor(
    const std::function<bool(const ControlReply&)>& pred,
    std::chrono::milliseconds patience, std::chrono::milliseconds pause) const {
  const auto until = std::chrono::steady_clock::now() + patience;
  base::Result<ControlReply> r = Snapshot();
  while (r && !pred(*r) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pause);
    r = Snapshot();
  }
  return r;
}

std::vector<std::string> NetworkInterfaces() {
  std::vector<std::string> out;
  // The array ends at the entry with index 0. Names are copied into strings before it is freed,
  // and a failed call gives an empty list.
  if (struct if_nameindex* all = ::if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) out.emplace_back(i->if_name);
    ::if_freenameindex(all);
  }
  return out;
}

}  // namespace quilo::sandbox
