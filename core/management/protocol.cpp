/*
 * Turns management requests and replies into JSON payloads and back, and moves payloads as
 * length-prefixed frames. Encoding writes a record straight through its field table without
 * testing it against the protocol's rules. Decoding applies them in stages: exact settles the set
 * of keys, the strict table decoding settles the types, and the values are checked last. Whichever
 * stage refuses a payload, the caller gets ErrRequest.
 */
#include "core/management/protocol.h"

#include "base/encoding.h"
#include "base/ids.h"
#include "core/update/status.h"

namespace quilo::management {

namespace {

// The "update" of a reply: whatever the code, the update status record read strictly (every key,
// no other, each of its type); on "ok" also one a client may show.
bool validUpdateRecord(const json::Value& value, bool shown) {
  if (!value.is_object()) return false;
  json::Value copy = value;
  update::Snapshot record;
  // Read and Validate both return an error that is true on failure, so a true result from Read
  // refuses the record at once, and one from Validate refuses it when shown is set.
  if (json::Codec<update::Snapshot>::Read(copy, record, json::Mode::kStrict)) return false;
  return !shown || !update::Validate(record);
}

}  // namespace

// The order of the entries is the order of the keys on the wire. The command goes through an
// accessor so that an unrecognised text is kept in the record; DecodeRequest refuses it
// afterwards.
const json::Table<Request>& JsonFields(json::Tag<Request>) {
  static const json::Table<Request> table{
      json::Field("version", &Request::version),
      json::Accessor<Request>(
          "command", [](const Request& r) { return std::string(CommandText(r)); },
          [](Request& r, std::string text) { SetCommand(r, text); }),
      json::Field("epoch", &Request::epoch),
      json::Field("operation_id", &Request::operation_id),
      json::Field("release_id", &Request::release_id),
      json::Field("lease_id", &Request::lease_id),
  };
  return table;
}

// The table lets the update be null, but DecodeResponse still refuses a null one, through exact.
const json::Table<Response>& JsonFields(json::Tag<Response>) {
  static const json::Table<Response> table{
      json::Field("version", &Response::version),
      json::Field("code", &Response::code),
      json::Field("epoch", &Response::epoch),
      json::Field("operation_id", &Response::operation_id),
      json::Field("lease_id", &Response::lease_id),
      json::Field("update", &Response::update, json::kNullable),
      json::Field("info", &Response::info),
  };
  return table;
}

Command CommandOf(std::string_view text) {
  return json::EnumValue<Command>(text).value_or(Command::kUnknown);
}

std::string_view CommandText(const Request& request) {
  // This view points into the request, so it must not be used after the request is gone or its
  // command is set again.
  if (request.command == Command::kUnknown) return request.unknown_command;
  return json::EnumName(request.command);
}

void SetCommand(Request& request, std::string_view text) {
  request.command = CommandOf(text);
  if (request.command == Command::kUnknown) {
    request.unknown_command = std::string(text);
  } else {
    // The kept text takes part in operator==, so a leftover one would make two requests with the
    // same known command unequal.
    request.unknown_command.clear();
  }
}

base::Result<std::string> ReadFrame(base::ByteReader& reader) {
  return base::ReadFrame(reader, kMaxFrame, ErrRequest);
}

base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload) {
  base::Error err = base::WriteFrame(writer, payload, kMaxFrame, ErrRequest, ErrRequest);
  // Whatever error the write gave, the caller sees ErrRequest.
  return err ? ErrRequest : base::Error{};
}

bool exact(std::string_view payload, std::initializer_list<std::string_view> keys) {
  if (payload.empty() || payload.size() > kMaxFrame) return false;
  base::Result<json::Value> doc =
      json::Parse(payload, json::ParseOptions{.max_bytes = kMaxFrame, .unique_keys = true});
  // Equal counts plus a hit for each expected key leave no room for an extra one. If a request has
  // "x" in place of "lease_id", the count is still six but the lookup of "lease_id" fails.
  if (!doc || !doc->is_object() || doc->Members().size() != keys.size()) return false;
  for (std::string_view k : keys) {
    const json::Value* v = doc->Find(k);
    if (!v || v->is_null()) return false;
  }
  return true;
}

base::Result<std::string> EncodeRequest(const Request& request) { return json::Encode(request); }

base::Result<Request> DecodeRequest(std::string_view payload) {
  if (!exact(payload, {"version", "command", "epoch", "operation_id", "release_id", "lease_id"})) {
    return base::Fail(ErrRequest);
  }
  base::Result<Request> req = json::DecodeStrict<Request>(payload, kMaxFrame);
  if (!req || req->version != 1 || req->command == Command::kUnknown) {
    return base::Fail(ErrRequest);
  }
  // A status request may carry an empty epoch, or one of another form; the other commands need 32
  // lowercase hex digits.
  if (req->command != Command::kStatus && !base::IsLowerHex(req->epoch, 32)) {
    return base::Fail(ErrRequest);
  }
  // An empty identifier passes. Otherwise "op-1.2" is accepted, while "a_b" and ".." are refused.
  for (const std::string* id : {&req->operation_id, &req->release_id, &req->lease_id}) {
    if (!id->empty() && !base::IsFileSafeId(*id)) return base::Fail(ErrRequest);
  }
  return req;
}

base::Result<std::string> EncodeResponse(const Response& response) {
  return json::Encode(response);
}

base::Result<Response> DecodeResponse(std::string_view payload) {
  if (!exact(payload, {"version", "code", "epoch", "operation_id", "lease_id", "update", "info"})) {
    return base::Fail(ErrRequest);
  }
  // A code outside the protocol fails the strict decoding.
  auto r = json::DecodeStrict<Response>(payload, kMaxFrame);
  if (!r || r->version != 1) return base::Fail(ErrRequest);
  const bool ok = r->code == ReplyCode::kOK;
  // The update must be readable under every code. Whether a client may show it, like the epoch and
  // info checks below, matters on "ok" alone, so a "busy" reply may have an empty epoch.
  if (!validUpdateRecord(r->update, ok)) return base::Fail(ErrRequest);
  if (ok && (!base::IsLowerHex(r->epoch, 32) || releaseinfo::Validate(r->info))) {
    return base::Fail(ErrRequest);
  }
  for (const std::string* id : {&r->operation_id, &r->lease_id}) {
    if (!id->empty() && !base::IsFileSafeId(*id)) return base::Fail(ErrRequest);
  }
  return r;
}

}  // namespace quilo::management
