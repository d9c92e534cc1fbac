// The desktop side of the service's control pipe: its frames, its request and reply records and
// the one call the app (and the launcher) makes.
//
//   base::Result<std::string> path = localipc::Endpoint("", own_sid);
//   control::Request req{.command = control::Command::kSnapshot};
//   base::Result<control::Response> reply = control::Call(ctx, *path, req);
//   if (!reply) ...;  // ErrConnectionUnavailable or ErrCommandRejected, nothing else
//   if (reply->code != control::Code::kOK) ...;  // busy, stale, rejected: the caller decides
//
// Each call dials a fresh connection, proves that its server is the running service (dial.h),
// sends one request frame, reads one reply frame and checks the reply strictly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/control/dial.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "core/autoconnect/candidates.h"
#include "core/autoconnect/reducer.h"

namespace quilo::control {

// The request could not be encoded or its frame not written; also every fault of ReadFrame and
// a payload of bad size for WriteFrame.
inline const base::Error ErrCommandRejected = base::Error::New("desktop command rejected");
// The dial failed, the reply could not be read or it failed a check; also a transport fault of
// WriteFrame.
inline const base::Error ErrConnectionUnavailable =
    base::Error::New("desktop connection unavailable");

inline constexpr int64_t kVersion = 1;
inline constexpr size_t kFrameCap = 4096;  // bytes
// How long one call may take at most (a context with an earlier deadline shortens it).
inline constexpr std::chrono::seconds kCallTimeout{3};

// ---- Frames ------------------------------------------------------------------------------------

// One control frame: a payload of 1 to 4096 bytes. Every fault is ErrCommandRejected and no
// payload.
base::Result<std::string> ReadFrame(base::ByteReader& reader);
// Writes one control frame. An empty or oversized payload is ErrCommandRejected before any byte
// is written; a transport fault is ErrConnectionUnavailable (part of the frame may be out).
base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload);
// Exactly one JSON value in which no object repeats a key under simple case folding.
inline bool UniqueKeys(std::string_view document) { return json::UniqueKeys(document); }

// ---- Records -----------------------------------------------------------------------------------

enum class Command {
  kUnset,
  kSnapshot,
  kConnect,
  kStop,
  kChangeSelection,
  kPinCountry,
  kForgetOrigin
};
inline constexpr json::EnumText<Command> kCommandTexts[] = {
    {Command::kUnset, ""},
    {Command::kSnapshot, "snapshot"},
    {Command::kConnect, "connect"},
    {Command::kStop, "stop"},
    {Command::kChangeSelection, "change_selection"},
    {Command::kPinCountry, "pin_country"},
    {Command::kForgetOrigin, "forget_origin"},
};
inline std::span<const json::EnumText<Command>> JsonEnum(json::Tag<Command>) {
  return kCommandTexts;
}

enum class Code { kUnset, kOK, kBusy, kStale, kRejected };
inline constexpr json::EnumText<Code> kCodeTexts[] = {
    {Code::kUnset, ""},
    {Code::kOK, "ok"},
    {Code::kBusy, "busy"},
    {Code::kStale, "stale"},
    {Code::kRejected, "rejected"},
};
inline std::span<const json::EnumText<Code>> JsonEnum(json::Tag<Code>) { return kCodeTexts; }

// What the client sends. Keys are written in this order; an empty, zero or false value is left
// out (version and command always go).
struct Request {
  std::string account_origin;  // "connect": the account API origin for this connection
  int64_t version = kVersion;
  Command command = Command::kUnset;
  std::string epoch;          // the service epoch last seen
  int64_t generation = 0;     // the generation last seen
  base::Secret device_token;  // "connect" only; never printed
  std::optional<autoconnect::Selection> selection;
  bool map_origin = false;  // "connect": ask for a coarse map origin
};
const json::Table<Request>& JsonFields(json::Tag<Request>);

// A coarse location of the connection's exit, as the service reports it.
struct MapOrigin {
  std::string country_code;
  int latitude = 0;
  int longitude = 0;
  std::string accuracy;
  friend bool operator==(const MapOrigin&, const MapOrigin&) = default;
};
const json::Table<MapOrigin>& JsonFields(json::Tag<MapOrigin>);

// The service's connection state, as every reply carries it.
struct Snapshot {
  bool resume_required = false;
  bool traffic_blocked = false;
  std::string epoch;  // 32 hexadecimal digits
  int64_t generation = 0;
  autoconnect::Phase phase = autoconnect::Phase::kUnset;
  bool busy = false;
  autoconnect::Selection selection;
  std::optional<autoconnect::Candidate> candidate;
  bool cleanup_failed = false;
  std::string failure_code;
  std::optional<MapOrigin> origin;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
const json::Table<Snapshot>& JsonFields(json::Tag<Snapshot>);

struct Response {
  int64_t version = 0;
  Code code = Code::kUnset;
  Snapshot state;
  friend bool operator==(const Response&, const Response&) = default;
};
const json::Table<Response>& JsonFields(json::Tag<Response>);

// ---- The call ----------------------------------------------------------------------------------

// The reply checks alone: the duplicate-key check, types, version 1, the required keys present
// and not null (by their exact lower-case names), an epoch of 32 hexadecimal digits, a generation
// of 0 or more, and the closed sets of codes and phases. Keys it does not know are ignored. Every
// fault is ErrConnectionUnavailable and an empty Response.
base::Result<Response> DecodeResponse(std::string_view payload);

// The request as compact JSON text. The caller wipes it (it may hold the device token).
base::Result<std::string> EncodeRequest(const Request& request);

// How long the connection of a call started now may take: kCallTimeout, or less when ctx ends
// earlier (never below zero).
std::chrono::nanoseconds CallTimeout(const base::Context& ctx, const base::Clock& clock);

// One request and one reply on a fresh connection to the control pipe at path (which must be
// this user's own). A reply with any code is a success; the caller interprets the code. Any dial
// fault, a reply that is late, cut short or fails a check is ErrConnectionUnavailable; a request
// that cannot be encoded or written is ErrCommandRejected. The context's end closes the
// connection at once. The device token is written only after the server has been proven to be
// the running service.
base::Result<Response> Call(const base::Context& ctx, std::string_view path, const Request& request,
                            const DialOptions& options = {});

}  // namespace quilo::control
