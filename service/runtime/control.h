// The control pipe protocol: one request and one reply per connection, each a JSON object in one
// frame of at most 4096 bytes.
//
// A request names a command and, for state-changing commands, the epoch and generation of the last
// snapshot the client saw; the reply carries a code and the snapshot taken after the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "core/autoconnect/candidates.h"
#include "service/runtime/snapshot.h"

namespace quilo::runtime {

class Runtime;

inline constexpr int64_t kProtocolVersion = 1;
inline constexpr size_t kControlFrameLimit = 4096;

inline constexpr std::string_view kCodeOK = "ok";
inline constexpr std::string_view kCodeStale = "stale";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeRejected = "rejected";

struct Request {
  std::string account_origin;  // "connect" only
  int64_t version = 0;         // must be 1
  std::string command;
  std::string epoch;
  int64_t generation = 0;
  base::Secret device_token;  // "connect" only
  std::optional<autoconnect::Selection> selection;
  bool map_origin = false;  // "connect" only
};

struct Response {
  int64_t version = kProtocolVersion;
  std::string code;
  Snapshot state;
};

const json::Table<Request>& JsonFields(json::Tag<Request>);

inline const json::Table<Response>& JsonFields(json::Tag<Response>) {
  static const json::Table<Response> table{
      json::Field("version", &Response::version),
      json::Field("code", &Response::code),
      json::Field("state", &Response::state),
  };
  return table;
}

// The reply code of a runtime operation's error, by exact identity: no unwrapping.
std::string_view ReplyCode(const base::Error& err);

// Reads one request payload strictly: exactly one object, no key twice under simple case folding
// at any depth, no unknown keys, exact types and integer ranges. Any fault is an error, and the
// connection is then closed without a reply. The device token goes straight into its Secret, and
// the parsed copy of it is wiped.
base::Result<Request> DecodeRequest(std::string_view payload);

// Runs the request's command against the runtime and builds the reply from a snapshot taken after
// it. The presence of fields is checked here; their values are the runtime's to check.
Response Dispatch(Runtime& runtime, const Request& request);

// The reply as JSON text; an error when it cannot be written or exceeds one frame.
base::Result<std::string> EncodeResponse(const Response& response);

}  // namespace quilo::runtime
