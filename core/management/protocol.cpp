#include "core/management/protocol.h"

#include "base/encoding.h"
#include "base/ids.h"

namespace quilo::management {

namespace {}  // namespace

const json::Table<Request>& JsonFields(json::Tag<Request>) {
  static const json::Table<Request> table{
      json::Field("version", &Request::version),
      json::Field("command", &Request::command),
      json::Field("epoch", &Request::epoch),
      json::Field("operation_id", &Request::operation_id),
      json::Field("release_id", &Request::release_id),
      json::Field("lease_id", &Request::lease_id),
  };
  return table;
}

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

base::Result<std::string> ReadFrame(base::ByteReader& reader) {
  return base::ReadFrame(reader, kMaxFrame, ErrRequest);
}

base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload) {
  base::Error err = base::WriteFrame(writer, payload, kMaxFrame, ErrRequest, ErrRequest);
  return err ? ErrRequest : base::Error{};
}

bool exact(std::string_view payload, std::initializer_list<std::string_view> keys) {
  if (payload.empty() || payload.size() > kMaxFrame) return false;
  base::Result<json::Value> doc =
      json::Parse(payload, json::ParseOptions{.max_bytes = kMaxFrame, .unique_keys = true});
  if (!doc || !doc->is_object() || doc->Members().size() != keys.size()) return false;
  for (std::string_view k : keys) {
    const json::Value* v = doc->Find(k);
    if (!v || v->is_null()) return false;
  }
  return true;
}

bool ownerCommand(std::string_view c) {
  return c == "check" || c == "status" || c == "release_ui" || c == "register_ui" ||
         c == "install_verified_release";
}

bool privilegedCommand(std::string_view c) {
  return c == "recover" || c == "begin_maintenance" || c == "finish_maintenance";
}

base::Result<Request> DecodeRequest(std::string_view payload) {
  if (!exact(payload, {"version", "command", "epoch", "operation_id", "release_id", "lease_id"})) {
    return base::Fail(ErrRequest);
  }
  base::Result<Request> req = json::DecodeStrict<Request>(payload, kMaxFrame);
  if (!req || req->version != 1) return base::Fail(ErrRequest);
  if (!ownerCommand(req->command) && !privilegedCommand(req->command)) {
    return base::Fail(ErrRequest);
  }
  if (req->command != "status" && !base::IsLowerHex(req->epoch, 32)) return base::Fail(ErrRequest);
  for (const std::string* id : {&req->operation_id, &req->release_id, &req->lease_id}) {
    if (!id->empty() && !base::IsFileSafeId(*id)) return base::Fail(ErrRequest);
  }
  return req;
}

base::Error Authorize(const Peer& peer, std::string_view owner_sid, const Verifier& verifier,
                      const Request& request) {
  if (!peer.has_identity() || !peer.Alive()) return ErrIdentity;
  if (ownerCommand(request.command)) {
    if (peer.SID() != owner_sid) return ErrIdentity;
    if ((request.command == "register_ui" || request.command == "release_ui") &&
        peer.Privileged()) {
      return ErrIdentity;
    }
    return {};
  }
  if (privilegedCommand(request.command) && peer.Privileged() && verifier &&
      base::IsFileSafeId(request.operation_id) && !verifier(peer, request)) {
    return {};
  }
  return ErrIdentity;
}

}  // namespace quilo::management
