#include "core/controlproto/protocol.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>

#include "base/encoding.h"

namespace quilo::controlproto {
namespace {

// The keys a reply and its state must carry, present and not null, by their exact names.
constexpr std::string_view kResponseKeys[] = {"version", "code", "state"};
constexpr std::string_view kStateKeys[] = {"epoch", "generation",     "phase",
                                           "busy",  "cleanup_failed", "selection"};
constexpr std::array<std::string_view, 1> kVersionKey = {"version"};

// The prefixes of the failure code families, in the order they are tried.
struct FamilyPrefix {
  std::string_view stem;  // the code itself, or the part before "_"
  Failure value;
};
constexpr FamilyPrefix kFamilies[] = {
    {"traffic", Failure::kTraffic},
    {"recheck", Failure::kRecheck},
    {"bootstrap", Failure::kPreparationStage},
    {"recommendations", Failure::kPreparationStage},
    {"plan", Failure::kPreparationStage},
};

bool hasKeys(const json::Value& object, std::span<const std::string_view> keys) {
  if (!object.is_object()) return false;
  for (std::string_view key : keys) {
    const json::Value* v = object.Find(key);
    if (v == nullptr || v->is_null()) return false;
  }
  return true;
}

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

// A command text the table does not know reads as kUnknown, so that the service can answer it
// with "rejected" instead of closing the connection.
json::FieldDef<Request> commandField() {
  return json::FieldDef<Request>{
      "command", json::kOptional,
      [](json::Value& v, Request& r, json::Mode) -> base::Error {
        if (!v.is_string()) return json::ErrType;
        r.command = json::EnumValue<Command>(v.AsString()).value_or(Command::kUnknown);
        return {};
      },
      [](const Request& r, json::Writer& w) { json::Codec<Command>::Write(r.command, w); },
      [](const Request&) { return false; }};
}

// Whether a request object names its version (matched as the record reading matches keys).
bool namesVersion(const json::Value& doc) {
  if (!doc.is_object()) return false;
  return std::ranges::any_of(doc.Members(), [](const json::Member& m) {
    return json::detail::MatchField(kVersionKey, m.key, 0) == 0;
  });
}

base::Result<Response> unavailable() { return base::Fail(ErrConnectionUnavailable); }

}  // namespace

base::Result<std::string> ReadFrame(base::ByteReader& reader) {
  return base::ReadFrame(reader, kFrameCap, ErrCommandRejected);
}

base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload) {
  return base::WriteFrame(writer, payload, kFrameCap, ErrCommandRejected, ErrConnectionUnavailable);
}

FailureCode::FailureCode(Failure value) : text_(json::EnumName(value)) {
  value_ = text_.empty() ? Failure::kNone : value;
}

FailureCode FailureCode::FromText(std::string_view text) {
  FailureCode code;
  code.text_ = std::string(text);
  if (std::optional<Failure> known = json::EnumValue<Failure>(text)) {
    code.value_ = *known;
    return code;
  }
  code.value_ = Failure::kUnknown;
  for (const FamilyPrefix& f : kFamilies) {
    if (!text.starts_with(f.stem)) continue;
    if (text.size() == f.stem.size()) {
      // A bare stem; "recheck" alone names no failed re-proof.
      if (f.value != Failure::kRecheck) code.value_ = f.value;
      break;
    }
    if (text[f.stem.size()] != '_') continue;
    // A re-proof failure names the traffic code of the failed proof.
    if (f.value == Failure::kRecheck &&
        FromText(text.substr(f.stem.size() + 1)) != Failure::kTraffic) {
      break;
    }
    code.value_ = f.value;
    break;
  }
  return code;
}

std::ostream& operator<<(std::ostream& os, const FailureCode& code) {
  return os << '"' << code.text() << '"';
}

const json::Table<MapOrigin>& JsonFields(json::Tag<MapOrigin>) {
  static const json::Table<MapOrigin> table{
      json::Field("country_code", &MapOrigin::country_code),
      json::Field("latitude", &MapOrigin::latitude),
      json::Field("longitude", &MapOrigin::longitude),
      json::Field("accuracy", &MapOrigin::accuracy),
  };
  return table;
}

const json::Table<Request>& JsonFields(json::Tag<Request>) {
  static const json::Table<Request> table{
      json::Field("account_origin", &Request::account_origin, json::kOmitEmpty),
      json::Field("version", &Request::version, json::kOptional),
      commandField(),
      json::Field("epoch", &Request::epoch, json::kOmitEmpty),
      json::Field("generation", &Request::generation, json::kOmitEmpty),
      deviceTokenField(),
      json::Field("selection", &Request::selection, json::kNullable | json::kOmitEmpty),
      json::Field("map_origin", &Request::map_origin, json::kOmitEmpty),
  };
  return table;
}

const json::Table<Snapshot>& JsonFields(json::Tag<Snapshot>) {
  static const json::Table<Snapshot> table{
      json::Field("resume_required", &Snapshot::resume_required, json::kOmitEmpty),
      json::Field("traffic_blocked", &Snapshot::traffic_blocked, json::kOmitEmpty),
      json::Field("epoch", &Snapshot::epoch),
      json::Field("generation", &Snapshot::generation),
      json::Field("phase", &Snapshot::phase),
      json::Field("busy", &Snapshot::busy),
      json::Field("selection", &Snapshot::selection),
      json::Field("candidate", &Snapshot::candidate, json::kOmitEmpty),
      json::Field("cleanup_failed", &Snapshot::cleanup_failed),
      json::Field("failure_code", &Snapshot::failure_code, json::kOmitEmpty),
      json::Field("origin", &Snapshot::origin, json::kOmitEmpty),
  };
  return table;
}

const json::Table<Response>& JsonFields(json::Tag<Response>) {
  static const json::Table<Response> table{
      json::Field("version", &Response::version),
      json::Field("code", &Response::code),
      json::Field("state", &Response::state),
  };
  return table;
}

base::Result<std::string> EncodeRequest(const Request& request) { return json::Encode(request); }

base::Result<Request> DecodeRequest(std::string_view payload) {
  // The parse makes the duplicate-key check (UniqueKeys) in the same pass. The request may hold
  // the device token: every buffer of the parse and the document itself are wiped, whether the
  // request is accepted or not.
  base::Result<json::Value> doc = json::Parse(
      payload, json::ParseOptions{.max_bytes = kFrameCap, .unique_keys = true, .wipe = true});
  if (!doc) return base::Fail(doc.error());
  // The record's default version is the client's; a request that names none has none.
  const bool has_version = namesVersion(*doc);
  base::Result<Request> request =
      json::FromValue<Request>(std::move(*doc), json::Mode::kStrict, {.wipe = true});
  if (request && !has_version) request->version = 0;
  return request;
}

base::Result<std::string> EncodeResponse(const Response& response) {
  base::Result<std::string> text = json::Encode(response);
  if (!text) return text;
  if (text->size() > kFrameCap) return base::Fail(json::ErrTooLarge);
  return text;
}

base::Result<Response> DecodeResponse(std::string_view payload) {
  if (payload.size() > kFrameCap || !json::UniqueKeys(payload)) return unavailable();
  base::Result<json::Value> doc = json::Parse(payload, kFrameCap);
  if (!doc) return unavailable();
  // The exact keys first: the decoding below also matches keys in another letter case.
  if (!hasKeys(*doc, kResponseKeys)) return unavailable();
  if (!hasKeys(*doc->Find("state"), kStateKeys)) return unavailable();
  base::Result<Response> r = json::FromValue<Response>(std::move(*doc), json::Mode::kLenient);
  if (!r || r->version != kProtocolVersion) return unavailable();
  base::Result<std::string> epoch =
      r->state.epoch.size() == 32 ? base::HexDecode(r->state.epoch)
                                  : base::Result<std::string>(base::Fail(ErrConnectionUnavailable));
  if (!epoch || epoch->size() != 16) return unavailable();
  if (r->state.generation < 0) return unavailable();
  // An empty text decodes to the unset values; neither is in the closed sets.
  if (r->code == Code::kUnset || r->state.phase == autoconnect::Phase::kUnset) {
    return unavailable();
  }
  return r;
}

}  // namespace quilo::controlproto
