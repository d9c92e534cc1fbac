// The management pipe protocol, for its server and its client: frames, the commands and reply
// codes, the request and response records with their JSON tables, and their encoding and strict
// decoding. Who may send which command is in authorize.h. Every fault of a frame or a record is
// ErrRequest.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "core/releaseinfo/releaseinfo.h"

namespace quilo::management {

// The package's error values; their texts are the codes.
inline const base::Error ErrRequest = base::Error::New("management_request");
inline const base::Error ErrIdentity = base::Error::New("management_identity");
inline const base::Error ErrUnavailable = base::Error::New("management_unavailable");

// The largest payload of a frame, request or reply.
inline constexpr size_t kMaxFrame = 65536;

// The commands of the protocol. kUnknown stands for any other text, which the request keeps as
// it came (Request::unknown_command) so that it can be refused as that text.
enum class Command : uint8_t {
  kUnknown,
  kCheck,
  kStatus,
  kReleaseUI,
  kRegisterUI,
  kInstallVerifiedRelease,
  kRecover,
  kBeginMaintenance,
  kFinishMaintenance,
};
inline constexpr json::EnumText<Command> kCommandTexts[] = {
    {Command::kCheck, "check"},
    {Command::kStatus, "status"},
    {Command::kReleaseUI, "release_ui"},
    {Command::kRegisterUI, "register_ui"},
    {Command::kInstallVerifiedRelease, "install_verified_release"},
    {Command::kRecover, "recover"},
    {Command::kBeginMaintenance, "begin_maintenance"},
    {Command::kFinishMaintenance, "finish_maintenance"},
};
inline std::span<const json::EnumText<Command>> JsonEnum(json::Tag<Command>) {
  return kCommandTexts;
}

// The codes of a reply.
enum class ReplyCode : uint8_t {
  kOK,
  kStale,
  kBusy,
  kUnavailable,
  kIdentityRejected,
  kRecoveryRequired,
  kRequestRejected,
};
inline constexpr json::EnumText<ReplyCode> kReplyCodeTexts[] = {
    {ReplyCode::kOK, "ok"},
    {ReplyCode::kStale, "stale"},
    {ReplyCode::kBusy, "busy"},
    {ReplyCode::kUnavailable, "unavailable"},
    {ReplyCode::kIdentityRejected, "identity_rejected"},
    {ReplyCode::kRecoveryRequired, "recovery_required"},
    {ReplyCode::kRequestRejected, "request_rejected"},
};
inline std::span<const json::EnumText<ReplyCode>> JsonEnum(json::Tag<ReplyCode>) {
  return kReplyCodeTexts;
}

struct Request {
  int64_t version = 0;
  Command command = Command::kUnknown;
  std::string unknown_command;  // the command's text when it is kUnknown
  std::string epoch;
  std::string operation_id;
  std::string release_id;
  std::string lease_id;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  int64_t version = 1;
  ReplyCode code = ReplyCode::kOK;
  std::string epoch;
  std::string operation_id;
  std::string lease_id;
  json::Value update;  // the update status record, carried as it is
  releaseinfo::Info info;
};

const json::Table<Request>& JsonFields(json::Tag<Request>);
const json::Table<Response>& JsonFields(json::Tag<Response>);

// The command a text names; kUnknown for any text outside the protocol.
Command CommandOf(std::string_view text);
// The request's command as it goes on the wire (the kept text for kUnknown).
std::string_view CommandText(const Request& request);
// Sets the request's command from its text, keeping a text outside the protocol.
void SetCommand(Request& request, std::string_view text);

// Frames: a 4-byte big-endian length of 1 to 65536, then the payload. Every fault: ErrRequest.
base::Result<std::string> ReadFrame(base::ByteReader& reader);
base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload);

// The payload is one JSON object (no key twice under case folding, at any depth) with exactly
// these keys, none of them null.
bool exact(std::string_view payload, std::initializer_list<std::string_view> keys);

// The request's payload as the client sends it; the encoder's error when it cannot be written.
base::Result<std::string> EncodeRequest(const Request& request);
// A request that passes every rule of the protocol; ErrRequest and an empty record otherwise.
base::Result<Request> DecodeRequest(std::string_view payload);

// The reply's payload as the server sends it; the encoder's error when it cannot be written.
base::Result<std::string> EncodeResponse(const Response& response);
// The reply in a frame, checked strictly for every code: exactly the seven keys, none null,
// version 1, a known code, an info and an update record each with exactly its own keys and
// types, identifiers that match the id pattern; on "ok" also a 32-hex epoch, a valid release
// identity and an update record a client may show. ErrRequest otherwise.
base::Result<Response> DecodeResponse(std::string_view payload);

}  // namespace quilo::management
