/*
 * Runs one request and one reply over a fresh pipe connection and turns the reply's bytes into a
 * checked Response. Call dials, sets one deadline for the exchange, encodes the request, writes it
 * as a frame, reads a frame back and hands it to DecodeResponse. The field tables decide each
 * key's name and whether an empty value may be left out. They are built on first use and const,
 * and no state passes from one call to the next.
 */
#include "app/control/control.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "platform/pipe/stream.h"

namespace quilo::control {
namespace {

// The keys a reply and its state must carry, present and not null, by their exact names.
constexpr std::string_view kResponseKeys[] = {"version", "code", "state"};
// These are the Snapshot fields whose table entry lacks kOmitEmpty. A key that may be omitted,
// such as candidate, must stay out, or a reply without it would be refused.
constexpr std::string_view kStateKeys[] = {"epoch", "generation",     "phase",
                                           "busy",  "cleanup_failed", "selection"};

bool hasKeys(const json::Value& object, std::span<const std::string_view> keys) {
  if (!object.is_object()) return false;
  for (std::string_view key : keys) {
    const json::Value* v = object.Find(key);
    if (v == nullptr || v->is_null()) return false;
  }
  return true;
}

base::Result<Response> unavailable() { return base::Fail(ErrConnectionUnavailable); }

}  // namespace

base::Result<std::string> ReadFrame(base::ByteReader& reader) {
  return base::ReadFrame(reader, kFrameCap, ErrCommandRejected);
}

base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload) {
  return base::WriteFrame(writer, payload, kFrameCap, ErrCommandRejected, ErrConnectionUnavailable);
}

// With its defaults and Command::kSnapshot, a Request encodes as version 1 and command "snapshot"
// alone: the other entries are empty, zero or false and carry kOmitEmpty.
const json::Table<Request>& JsonFields(json::Tag<Request>) {
  static const json::Table<Request> table{
      json::Field("account_origin", &Request::account_origin, json::kOmitEmpty),
      json::Field("version", &Request::version),
      json::Field("command", &Request::command),
      json::Field("epoch", &Request::epoch, json::kOmitEmpty),
      json::Field("generation", &Request::generation, json::kOmitEmpty),
      json::Field("device_token", &Request::device_token, json::kOmitEmpty),
      json::Field("selection", &Request::selection, json::kOmitEmpty),
      json::Field("map_origin", &Request::map_origin, json::kOmitEmpty),
  };
  return table;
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

base::Result<Response> DecodeResponse(std::string_view payload) {
  if (payload.size() > kFrameCap || !UniqueKeys(payload)) return unavailable();
  base::Result<json::Value> doc = json::Parse(payload, kFrameCap);
  if (!doc) return unavailable();
  // The exact keys first: the decoding below also matches keys in another letter case.
  if (!hasKeys(*doc, kResponseKeys)) return unavailable();
  if (!hasKeys(*doc->Find("state"), kStateKeys)) return unavailable();
  // The document is moved from here, so checks on the raw keys must come before this line.
  base::Result<Response> r = json::FromValue<Response>(std::move(*doc), json::Mode::kLenient);
  if (!r || r->version != kVersion) return unavailable();
  // The length is tested on the text and again on the decoded bytes: 32 digits give 16 bytes,
  // while 32 characters that are not all hexadecimal fail in HexDecode.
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

base::Result<std::string> EncodeRequest(const Request& request) { return json::Encode(request); }

// With the deadline 1 s away the result is 1 s, with 10 s it is the 3 s of kCallTimeout, and with
// a deadline 2 s past it is 0.
std::chrono::nanoseconds CallTimeout(const base::Context& ctx, const base::Clock& clock) {
  std::chrono::nanoseconds timeout = kCallTimeout;
  if (std::optional<base::WallTime> deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock.Now());
    timeout = std::clamp(left, std::chrono::nanoseconds(0), timeout);
  }
  return timeout;
}

base::Result<Response> Call(const base::Context& ctx, std::string_view path, const Request& request,
                            const DialOptions& options) {
  base::Result<pipe::Connection> conn = Dial(ctx, path, options);
  if (!conn) return unavailable();
  // The context's end closes the connection, which ends a blocked read or write at once. The
  // hook is gone (and done) before the connection is closed and dropped here.
  base::AfterHook hook = base::AfterFunc(ctx, [c = &*conn] { c->Close(); });
  // Declared after hook and conn, so it is destroyed before them on every return below, while both
  // references are still valid.
  struct Closer {
    base::AfterHook& hook;
    pipe::Connection& conn;
    ~Closer() {
      hook.StopAndWait();
      conn.Close();
    }
  } closer{hook, *conn};

  // The remaining time is put on the steady clock, so a change of the wall clock during the
  // exchange does not move it. It is worked out after Dial and covers both write and read.
  conn->SetDeadline(std::chrono::steady_clock::now() + CallTimeout(ctx, base::RealClock()));
  base::Result<std::string> text = EncodeRequest(request);
  if (!text) return base::Fail(ErrCommandRejected);
  pipe::ConnectionStream stream(*conn);
  base::Error sent = WriteFrame(stream, *text);
  // Wiped before the result is looked at, so the token's text is cleared whether or not the write
  // worked.
  base::Wipe(*text);
  if (sent) return base::Fail(ErrCommandRejected);
  base::Result<std::string> payload = ReadFrame(stream);
  // The request is already out here, so this error does not tell whether the service acted on it.
  if (!payload) return unavailable();
  return DecodeResponse(*payload);
}

}  // namespace quilo::control
