#include "service/runtime/control.h"

#include "service/runtime/errors.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime {
namespace {

// The device token is copied into its Secret and the parsed text wiped in place, so that no copy
// of it stays behind in the parsed document (a moved-from short string keeps its bytes).
json::FieldDef<Request> deviceTokenField() {
  return json::FieldDef<Request>{
      "device_token", json::kOmitEmpty,
      [](json::Value& v, Request& r, json::Mode) -> base::Error {
        if (!v.is_string()) return json::ErrType;
        std::string& text = v.MutableString();
        r.device_token = base::Secret(text);
        base::Wipe(text);
        return {};
      },
      [](const Request& r, json::Writer& w) { w.String(r.device_token.Reveal()); },
      [](const Request& r) { return r.device_token.empty(); }};
}

base::Error runCommand(Runtime& runtime, const Request& req) {
  if (req.version != kProtocolVersion) return ErrCommandRejected;
  // Absent means: no device token, no selection (or null), map origin false, no account origin.
  const bool has_token = !req.device_token.empty();
  const bool has_selection = req.selection.has_value();
  const bool has_connect_only = has_token || req.map_origin || !req.account_origin.empty();

  if (req.command == "snapshot") {
    if (!req.epoch.empty() || req.generation != 0 || has_selection || has_connect_only) {
      return ErrCommandRejected;
    }
    return {};
  }
  if (req.command == "connect") {
    if (!has_selection) return ErrCommandRejected;
    return runtime.ConnectAtOrigin(req.epoch, req.generation, req.device_token, req.account_origin,
                                   *req.selection, req.map_origin);
  }
  if (req.command == "forget_origin") {
    if (has_selection || has_connect_only) return ErrCommandRejected;
    return runtime.ForgetOrigin(req.epoch, req.generation);
  }
  if (req.command == "change_selection") {
    if (!has_selection || has_connect_only) return ErrCommandRejected;
    return runtime.ChangeSelection(req.epoch, req.generation, *req.selection);
  }
  if (req.command == "pin_country") {
    if (!has_selection || req.selection->mode != autoconnect::kModeCountry || has_connect_only) {
      return ErrCommandRejected;
    }
    return runtime.PinCountry(req.epoch, req.generation, req.selection->country_code);
  }
  if (req.command == "stop") {
    if (has_selection || has_connect_only) return ErrCommandRejected;
    return runtime.Stop(req.epoch, req.generation);
  }
  return ErrCommandRejected;
}

}  // namespace

const json::Table<Request>& JsonFields(json::Tag<Request>) {
  static const json::Table<Request> table{
      json::Field("account_origin", &Request::account_origin, json::kOmitEmpty),
      json::Field("version", &Request::version, json::kOptional),
      json::Field("command", &Request::command, json::kOptional),
      json::Field("epoch", &Request::epoch, json::kOmitEmpty),
      json::Field("generation", &Request::generation, json::kOmitEmpty),
      deviceTokenField(),
      json::Field("selection", &Request::selection, json::kNullable | json::kOmitEmpty),
      json::Field("map_origin", &Request::map_origin, json::kOmitEmpty),
  };
  return table;
}

std::string_view ReplyCode(const base::Error& err) {
  if (!err) return kCodeOK;
  if (err == ErrRetiredState) return kCodeStale;
  if (err == ErrBusy) return kCodeBusy;
  return kCodeRejected;
}

base::Result<Request> DecodeRequest(std::string_view payload) {
  // The strict reading makes the duplicate-key check (UniqueKeys) in the same pass.
  return json::DecodeStrict<Request>(payload, kControlFrameLimit);
}

Response Dispatch(Runtime& runtime, const Request& request) {
  Response reply;
  reply.code = std::string(ReplyCode(runCommand(runtime, request)));
  reply.state = runtime.Snapshot();
  return reply;
}

base::Result<std::string> EncodeResponse(const Response& response) {
  base::Result<std::string> text = json::Encode(response);
  if (!text) return text;
  if (text->size() > kControlFrameLimit) return base::Fail(json::ErrTooLarge);
  return text;
}

}  // namespace quilo::runtime
