// The control pipe protocol between the desktop app and the service: one request and one reply
// per connection, each a JSON object in one frame of at most kFrameCap bytes.
//
// A request names a command and, for state-changing commands, the epoch and generation of the
// last snapshot the client saw; the reply carries a code and the snapshot taken after the
// command. The service reads requests strictly (DecodeRequest; any fault closes the connection
// without a reply) and the app reads replies with its own checks (DecodeResponse). Both sides use
// the records, tables and frames here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "core/autoconnect/candidates.h"
#include "core/autoconnect/reducer.h"

namespace quilo::controlproto {

inline constexpr int64_t kProtocolVersion = 1;
// The largest payload of one control frame.
inline constexpr size_t kFrameCap = 4096;

// A request that is invalid or cannot be sent; every fault of ReadFrame; a payload of bad size
// for WriteFrame. The service replies "rejected" for it.
inline const base::Error ErrCommandRejected = base::Error::New("desktop command rejected");
// The other end cannot be reached or answered badly; a transport fault of WriteFrame.
inline const base::Error ErrConnectionUnavailable =
    base::Error::New("desktop connection unavailable");

// ---- Frames ------------------------------------------------------------------------------------

// One control frame: a payload of 1 to kFrameCap bytes. Every fault (end of stream, transport
// error, bad length) is ErrCommandRejected and no payload; bytes after the frame stay unread.
base::Result<std::string> ReadFrame(base::ByteReader& reader);
// Writes one control frame. An empty or oversized payload is ErrCommandRejected before any byte
// is written; a transport fault is ErrConnectionUnavailable (part of the frame may be out).
base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload);

// ---- Closed sets -------------------------------------------------------------------------------

// kUnset is an empty or absent command; kUnknown a text the table does not know (read by the
// service, which rejects it; never written).
enum class Command {
  kUnset,
  kUnknown,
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

// The reply code. kUnset (the empty text) is never a valid reply.
enum class Code { kUnset, kOK, kBusy, kStale, kRejected };
inline constexpr json::EnumText<Code> kCodeTexts[] = {
    {Code::kUnset, ""},
    {Code::kOK, "ok"},
    {Code::kBusy, "busy"},
    {Code::kStale, "stale"},
    {Code::kRejected, "rejected"},
};
inline std::span<const json::EnumText<Code>> JsonEnum(json::Tag<Code>) { return kCodeTexts; }

// Why the last connection run failed, as the snapshot reports it. The fixed codes have one text
// each; three families carry their detail in the text: kTraffic ("traffic" or "traffic_" and the
// proof stage), kRecheck ("recheck_" and a traffic code, when a protected connection's re-proof
// failed) and kPreparationStage (a preparation stage, "bootstrap", "recommendations" or "plan",
// with an optional "_" suffix naming the cause). kUnknown is any other text read from the wire.
enum class Failure {
  kNone,
  kUnknown,
  kTrafficBlocked,
  kTrafficProtection,
  kDeadline,
  kNativeState,
  kNativeStart,
  kRouteUnavailable,
  kCleanup,
  kNetworkWait,
  kAccessDenied,
  kLease,
  kLeaseRejected,
  kLeaseExpired,
  kPreparation,
  kTraffic,
  kRecheck,
  kPreparationStage,
};
// The texts of the fixed codes, and of the traffic family's bare code.
inline constexpr json::EnumText<Failure> kFailureTexts[] = {
    {Failure::kNone, ""},
    {Failure::kTrafficBlocked, "traffic_blocked"},
    {Failure::kTrafficProtection, "traffic_protection"},
    {Failure::kDeadline, "deadline"},
    {Failure::kNativeState, "native_state"},
    {Failure::kNativeStart, "native_start"},
    {Failure::kRouteUnavailable, "route_unavailable"},
    {Failure::kCleanup, "cleanup"},
    {Failure::kNetworkWait, "network_wait"},
    {Failure::kAccessDenied, "access_denied"},
    {Failure::kLease, "lease"},
    {Failure::kLeaseRejected, "lease_rejected"},
    {Failure::kLeaseExpired, "lease_expired"},
    {Failure::kPreparation, "preparation"},
    {Failure::kTraffic, "traffic"},
};
inline std::span<const json::EnumText<Failure>> JsonEnum(json::Tag<Failure>) {
  return kFailureTexts;
}

// A failure code: its value and its wire text. A fixed value's text is its table text; a family
// member or an unknown code keeps the text it was made or read from.
class FailureCode {
 public:
  FailureCode() = default;
  // The code of a value with a text in kFailureTexts; any other value (a family without a bare
  // code, kUnknown) has no text of its own and gives the empty code.
  FailureCode(Failure value);
  // The code of a text: a fixed code's value, a family's value, or kUnknown with the text kept.
  static FailureCode FromText(std::string_view text);

  Failure value() const { return value_; }
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const FailureCode&, const FailureCode&) = default;
  friend bool operator==(const FailureCode& code, Failure value) { return code.value_ == value; }
  // Prints the wire text (for test output and logs of tools).
  friend std::ostream& operator<<(std::ostream& os, const FailureCode& code);

 private:
  Failure value_ = Failure::kNone;
  std::string text_;
};

// ---- Records -----------------------------------------------------------------------------------

// A coarse location of the user as the account API sees it; shown in snapshots only while
// connecting or protected.
struct MapOrigin {
  std::string country_code;  // two letters 'A'..'Z'
  int latitude = 0;          // -90..90
  int longitude = 0;         // -180..180
  std::string accuracy;      // "coarse_ip" or "country"
  friend bool operator==(const MapOrigin&, const MapOrigin&) = default;
};
const json::Table<MapOrigin>& JsonFields(json::Tag<MapOrigin>);

// What the client sends. Keys are written in this order; an empty, zero or false value is left
// out (version and command always go). When read, an absent version is 0.
struct Request {
  std::string account_origin;  // "connect": the account API origin; empty for the web origin
  int64_t version = kProtocolVersion;
  Command command = Command::kUnset;
  std::string epoch;                                // the service epoch last seen
  int64_t generation = 0;                           // the generation last seen
  base::Secret device_token;                        // "connect" only; never printed
  std::optional<autoconnect::Selection> selection;  // absent or null: none
  bool map_origin = false;                          // "connect": ask for a coarse map origin
};
const json::Table<Request>& JsonFields(json::Tag<Request>);

// The service's connection state, as every reply carries it. Keys in this order; the flags,
// absent candidate and origin, and an empty failure code are left out.
struct Snapshot {
  // No intent owns the guard and the guard would let a blocked protected connection resume.
  bool resume_required = false;
  // The guard blocks unprotected traffic now.
  bool traffic_blocked = false;
  std::string epoch;  // 32 lower-case hex digits: this service runtime instance
  int64_t generation = 0;
  autoconnect::Phase phase = autoconnect::Phase::kIdle;
  bool busy = false;  // a run exists or a recovery is pending
  autoconnect::Selection selection;
  std::optional<autoconnect::Candidate> candidate;  // only while connecting or protected
  bool cleanup_failed = false;
  FailureCode failure_code;
  std::optional<MapOrigin> origin;  // only while connecting or protected
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
const json::Table<Snapshot>& JsonFields(json::Tag<Snapshot>);

struct Response {
  int64_t version = kProtocolVersion;
  Code code = Code::kUnset;
  Snapshot state;
  friend bool operator==(const Response&, const Response&) = default;
};
const json::Table<Response>& JsonFields(json::Tag<Response>);

// ---- Encoding and decoding ---------------------------------------------------------------------

// The request as compact JSON text; an error for a command that has no text (kUnknown). The
// caller wipes the text (it may hold the device token).
base::Result<std::string> EncodeRequest(const Request& request);

// Reads one request payload strictly: exactly one object, no key twice under simple case folding
// at any depth, no unknown keys, exact types and integer ranges. An unknown command text reads
// as Command::kUnknown and an absent version as 0 (the service rejects both with a reply). The
// device token goes straight into its Secret, and the parsed copy of it is wiped.
base::Result<Request> DecodeRequest(std::string_view payload);

// The reply as JSON text; an error when it cannot be written or exceeds one frame.
base::Result<std::string> EncodeResponse(const Response& response);

// The client's reply checks: the duplicate-key check, types, version 1, the required keys present
// and not null (by their exact lower-case names), an epoch of 32 hexadecimal digits, a generation
// of 0 or more, and the closed sets of codes and phases. Keys it does not know are ignored, and an
// unknown failure code is kept as Failure::kUnknown with its text. Every fault is
// ErrConnectionUnavailable.
base::Result<Response> DecodeResponse(std::string_view payload);

}  // namespace quilo::controlproto

namespace quilo::json {

// A failure code is read and written as its text; reading never refuses a string.
template <>
struct Codec<controlproto::FailureCode> {
  static base::Error Read(Value& v, controlproto::FailureCode& out, Mode) {
    if (!v.is_string()) return ErrType;
    out = controlproto::FailureCode::FromText(v.AsString());
    return {};
  }
  static void Write(const controlproto::FailureCode& code, Writer& w) { w.String(code.text()); }
  static bool Empty(const controlproto::FailureCode& code) { return code.empty(); }
};

}  // namespace quilo::json
