/*
 * Pins the text that the two ends of the control pipe exchange: frames, the JSON of requests and
 * replies, and the failure codes inside a reply. The encoders are compared with literal JSON, and
 * the decoders run over tables of payloads marked accepted or refused. The round-trip tests then
 * feed each encoder's output to the decoder of the other side, so a change made to one half alone
 * shows up. The tests share only constants and small helpers, with no state carried from one to
 * the next, so they may run in any order.
 */
#include "core/controlproto/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/streams.h"

namespace quilo::controlproto {
namespace {

using autoconnect::Phase;

// An epoch of the form DecodeResponse accepts: 32 hex digits. The same digits are written out in
// kState, and a decoded reply is compared with this constant, so the two must change together.
constexpr std::string_view kEpoch = "0123456789abcdef0123456789abcdef";

// The control pipe's frames carry the protocol's error values: a fault of the peer's frame is
// ErrCommandRejected, a fault of the transport ErrConnectionUnavailable.
TEST(ControlFramesTest, CarryTheServicesErrors) {
  base::StringWriter out;
  // WriteFrame returns an error value, so false means that the frame was written.
  ASSERT_FALSE(WriteFrame(out, "first"));
  ASSERT_FALSE(WriteFrame(out, std::string(kFrameCap, 'x')));
  // The cap is inclusive: a payload of kFrameCap bytes passes and one byte more is refused. An
  // empty payload is refused as well, so a frame has at least one byte.
  EXPECT_EQ(WriteFrame(out, std::string(kFrameCap + 1, 'x')), ErrCommandRejected);
  EXPECT_EQ(WriteFrame(out, ""), ErrCommandRejected);
  base::StringReader in(out.data());
  EXPECT_EQ(ReadFrame(in).value(), "first");
  EXPECT_EQ(ReadFrame(in).value().size(), kFrameCap);
  // Only two frames were accepted above, so the third read has no good frame left. That counts as
  // a fault of the frame, not of the transport.
  EXPECT_EQ(ReadFrame(in).error(), ErrCommandRejected);

  // A writer that fails: the transport's fault.
  struct Broken : base::ByteWriter {
    // Fails on the first write with an error of its own. WriteFrame must replace it with
    // ErrConnectionUnavailable, so callers can compare against a fixed value instead of the
    // writer's error.
    base::Result<size_t> WriteSome(std::span<const char>) override {
      return base::Fail(base::Error::New("broken"));
    }
  } broken;
  EXPECT_EQ(WriteFrame(broken, "x"), ErrConnectionUnavailable);
  EXPECT_EQ(ErrCommandRejected.Text(), "desktop command rejected");
  EXPECT_EQ(ErrConnectionUnavailable.Text(), "desktop connection unavailable");
}

// A reply the way the service writes one, with the state's members given as text.
std::string reply(std::string_view state_members,
                  std::string_view top = R"("version":1,"code":"ok")") {
  // The members are pasted in as they are, without escaping or checks, which lets a case build
  // duplicate or misspelled keys. Commas are the caller's job: text added before kState ends with
  // one, text added after it starts with one. reply(kState) gives
  // {"version":1,"code":"ok","state":{"epoch":...}}.
  return "{" + std::string(top) + R"(,"state":{)" + std::string(state_members) + "}}";
}
constexpr std::string_view kState =
    R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"protected",)"
    R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)";

// A refused payload built with reply() departs in one point from a reply that would pass, so a
// failing case names the check that gave way. Replies are read leniently in one respect, since
// unknown keys are skipped, which lets a later service add members. Required keys must still be
// there in their exact case, and two keys that differ only in case are refused.
TEST(DecodeResponseTest, AcceptsOnlyRepliesThatPassEveryCheck) {
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
  } cases[] = {
      {"the service's reply", reply(kState), true},
      {"every optional member",
       reply(R"("resume_required":true,"traffic_blocked":true,)" + std::string(kState) +
             R"(,"candidate":{"profile_id":"p","node_id":"n","country_code":"DE",)"
             R"("profile_kind":"k"},"failure_code":"x","origin":{"country_code":"DE",)"
             R"("latitude":51,"longitude":10,"accuracy":"country"})"),
       true},
      {"keys it does not know",
       reply(std::string(kState) + R"(,"later":{"a":1})",
             R"("version":1,"code":"busy","extra":[1,2])"),
       true},
      {"an upper-case epoch",
       reply(R"("epoch":"0123456789ABCDEF0123456789ABCDEF","generation":0,"phase":"idle",)"
             R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       true},
      {"no cleanup_failed",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"idle",)"
             R"("busy":false,"selection":{"mode":"best"})"),
       false},
      {"busy null",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"idle",)"
             R"("busy":null,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"a required key only in another case",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"idle",)"
             R"("Busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"no selection",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"idle",)"
             R"("busy":false,"cleanup_failed":false)"),
       false},
      {"version 2", reply(kState, R"("version":2,"code":"ok")"), false},
      {"no version", reply(kState, R"("code":"ok")"), false},
      {"version as text", reply(kState, R"("version":"1","code":"ok")"), false},
      {"a code outside the set", reply(kState, R"("version":1,"code":"fine")"), false},
      {"an empty code", reply(kState, R"("version":1,"code":"")"), false},
      {"a phase outside the set",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"paused",)"
             R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"an empty phase",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"",)"
             R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"a 30-digit epoch",
       reply(R"("epoch":"0123456789abcdef0123456789abcd","generation":4,"phase":"idle",)"
             R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"an epoch that is not hex",
       reply(R"("epoch":"0123456789abcdef0123456789abcdeg","generation":4,"phase":"idle",)"
             R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"generation -1",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":-1,"phase":"idle",)"
             R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"a fractional generation",
       reply(R"("epoch":"0123456789abcdef0123456789abcdef","generation":1.5,"phase":"idle",)"
             R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)"),
       false},
      {"Code and code", reply(kState, R"("version":1,"code":"ok","Code":"ok")"), false},
      {"Epoch and epoch in the state", reply(std::string(kState) + R"(,"Epoch":"x")"), false},
      {"a state that is no object", R"({"version":1,"code":"ok","state":"idle"})", false},
      {"a second value", reply(kState) + " {}", false},
      {"no JSON", "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Response> r = DecodeResponse(c.payload);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // Whatever is wrong with the reply, the app sees this one error. It is not the
      // ErrCommandRejected that ReadFrame gives for a bad frame.
      EXPECT_EQ(r.error(), ErrConnectionUnavailable);
    }
  }
  // The table only asks whether a payload is taken. This decodes the good reply once more to see
  // that its values land in the right members.
  base::Result<Response> r = DecodeResponse(reply(kState));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, Code::kOK);
  EXPECT_EQ(r->state.epoch, kEpoch);
  EXPECT_EQ(r->state.generation, 4);
  EXPECT_EQ(r->state.phase, autoconnect::Phase::kProtected);
}

// The expected texts fix the key order: account_origin, version, command, epoch, generation,
// device_token, selection, map_origin. A member left at its empty value drops out. The last case
// sets no generation, so device_token follows epoch directly. The version is written without the
// caller setting it.
TEST(EncodeRequestTest, WritesTheKeysInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    Request request;
    std::string text;
  } cases[] = {
      {{.command = Command::kSnapshot}, R"({"version":1,"command":"snapshot"})"},
      {{.command = Command::kStop, .epoch = std::string(kEpoch), .generation = 4},
       R"({"version":1,"command":"stop","epoch":"0123456789abcdef0123456789abcdef","generation":4})"},
      {{.account_origin = "https://a.example",
        .command = Command::kConnect,
        .epoch = std::string(kEpoch),
        .device_token = base::Secret("tok"),
        .selection = autoconnect::Selection{.mode = "country", .country_code = "DE"},
        .map_origin = true},
       R"({"account_origin":"https://a.example","version":1,"command":"connect",)"
       R"("epoch":"0123456789abcdef0123456789abcdef","device_token":"tok",)"
       R"("selection":{"mode":"country","country_code":"DE"},"map_origin":true})"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> text = EncodeRequest(c.request);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

// A snapshot leaves out less than a request does. Generation 0, busy false and an empty mode are
// still written, because DecodeResponse refuses a reply that lacks a required key. Only the
// optional members, such as candidate, origin and failure_code, vanish when unset.
TEST(ControlSnapshot, KeysInOrderWithOmissions) {
  Snapshot idle;
  idle.epoch = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(*json::Encode(idle),
            R"({"epoch":"0123456789abcdef0123456789abcdef","generation":0,"phase":"idle",)"
            R"("busy":false,"selection":{"mode":""},"cleanup_failed":false})");

  Snapshot full;
  full.resume_required = true;
  full.traffic_blocked = true;
  full.epoch = "e";
  // Two below the largest int64. A double cannot hold this number and would round it to
  // 9223372036854775808, so the exact digits show that the encoder keeps it an integer throughout.
  full.generation = 9223372036854775805;
  full.phase = Phase::kProtected;
  full.busy = true;
  full.selection = {"country", "DE"};
  full.candidate =
      autoconnect::Candidate{"p<1>", "5d3c9a8e-2b1f-4c6d-8e7f-0a1b2c3d4e5f", "DE", "trojan-tls"};
  full.cleanup_failed = true;
  full.failure_code = Failure::kRouteUnavailable;
  // A longitude of 0 is a real coordinate and has to be written, unlike the empty members that are
  // dropped.
  full.origin = MapOrigin{"DE", -52, 0, "coarse_ip"};
  EXPECT_EQ(
      *json::Encode(full),
      R"({"resume_required":true,"traffic_blocked":true,"epoch":"e",)"
      R"("generation":9223372036854775805,"phase":"protected","busy":true,)"
      R"("selection":{"mode":"country","country_code":"DE"},)"
      R"("candidate":{"profile_id":"p\u003c1\u003e","node_id":"5d3c9a8e-2b1f-4c6d-8e7f-0a1b2c3d4e5f",)"
      R"("country_code":"DE","profile_kind":"trojan-tls"},"cleanup_failed":true,)"
      R"("failure_code":"route_unavailable",)"
      R"("origin":{"country_code":"DE","latitude":-52,"longitude":0,"accuracy":"coarse_ip"}})");

  Response reply{1, Code::kBusy, idle};
  // 37 characters reach just past the quote that opens the state's first key: 13 for the version
  // member with its brace and comma, 14 for the code member with its comma, and 10 for "state":{".
  // The rest of the state was checked above.
  EXPECT_EQ(json::Encode(reply)->substr(0, 37), R"({"version":1,"code":"busy","state":{")");
}

// Requests are read by other rules than replies. An unknown key is refused here, at the top level
// and inside selection, but keys match without regard to case. Because of that matching, "command"
// and "COMMAND" are the same key, and having both is a duplicate.
TEST(ControlRequest, StrictReading) {
  struct Case {
    const char* name;
    std::string payload;
    bool accepted;
  };
  // The generation cases sit on both edges of int64: 9223372036854775807 is taken and
  // 9223372036854775808 refused, -9223372036854775808 is taken and -9223372036854775809 refused.
  // Null counts as absent for selection but is refused for command.
  const Case cases[] = {
      {"plain snapshot", R"({"version":1,"command":"snapshot"})", true},
      {"keys matched without regard to case", R"({"Version":1,"COMMAND":"snapshot"})", true},
      {"null selection is absent", R"({"version":1,"command":"stop","selection":null})", true},
      {"white space around", " \n{\"version\":1,\"command\":\"stop\"}\t ", true},
      {"largest generation", R"({"version":1,"command":"stop","generation":9223372036854775807})",
       true},
      {"smallest generation", R"({"version":1,"command":"stop","generation":-9223372036854775808})",
       true},
      {"unknown key", R"({"version":1,"command":"snapshot","verbose":true})", false},
      {"unknown key inside selection",
       R"({"version":1,"command":"connect","selection":{"mode":"best","extra":1}})", false},
      {"key twice in different case", R"({"version":1,"command":"snapshot","COMMAND":"stop"})",
       false},
      {"key twice inside selection",
       R"({"version":1,"command":"connect","selection":{"mode":"best","Mode":"best"}})", false},
      {"generation past int64",
       R"({"version":1,"command":"stop","generation":9223372036854775808})", false},
      {"generation below int64",
       R"({"version":1,"command":"stop","generation":-9223372036854775809})", false},
      {"fractional generation", R"({"version":1,"command":"stop","generation":1.5})", false},
      {"version as text", R"({"version":"1","command":"snapshot"})", false},
      {"null command", R"({"version":1,"command":null})", false},
      {"token not a string", R"({"version":1,"command":"connect","device_token":5})", false},
      {"trailing bytes", R"({"version":1,"command":"snapshot"}x)", false},
      {"second value", R"({"version":1,"command":"snapshot"}{"version":1})", false},
      {"not an object", R"([{"version":1,"command":"snapshot"}])", false},
      {"truncated", R"({"version":1,"command":"snap)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeRequest(c.payload).has_value(), c.accepted) << c.name;
  }

  // The epoch "e" and the generation -4 pass here, though DecodeResponse would refuse both.
  // DecodeRequest checks the shape of the JSON and hands these values on as sent, so code that
  // uses them cannot assume 32 digits or a generation of at least zero.
  auto req = DecodeRequest(
      R"({"account_origin":"https://a.test","version":1,"command":"connect","epoch":"e",)"
      R"("generation":-4,"device_token":"tok!","selection":{"mode":"country","country_code":"NL"},)"
      R"("map_origin":true})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->account_origin, "https://a.test");
  EXPECT_EQ(req->generation, -4);
  EXPECT_EQ(req->device_token.Reveal(), "tok!");
  EXPECT_EQ(req->selection, (autoconnect::Selection{"country", "NL"}));
  EXPECT_TRUE(req->map_origin);
  // Streaming the token prints a fixed mark in its place. The text comes out only through
  // Reveal().
  std::ostringstream printed;
  printed << req->device_token;
  EXPECT_EQ(printed.str(), "[redacted]");
}

TEST(ControlRequest, DeviceTokenTextIsWipedFromTheParsedDocument) {
  // Short tokens live inside the string object itself, where a move leaves them behind.
  for (std::string token : {std::string("short"), std::string(300, 'k')}) {
    // The test works on a parsed value directly, because a caller of DecodeRequest gets only the
    // finished Request and cannot look at the document it came from. The value holds its own copy,
    // so token stays intact for the comparison below.
    json::Value text(token);
    Request r;
    const auto& fields = JsonFields(json::Tag<Request>{}).fields();
    auto field = std::find_if(fields.begin(), fields.end(),
                              [](const auto& f) { return f.name == "device_token"; });
    ASSERT_NE(field, fields.end());
    // The field's reader returns an error value, false on success. It has to move the token into
    // the request and also empty the string it was read from. The 5-character token covers text
    // kept inside the string object, the 300-character one text on the heap.
    ASSERT_FALSE(field->read(text, r, json::Mode::kStrict));
    EXPECT_EQ(r.device_token.Reveal(), token);
    EXPECT_TRUE(text.AsString().empty());
  }
}

TEST(ControlReply, NothingOverOneFrame) {
  Response reply;
  reply.code = Code::kOK;
  reply.state.epoch = "e";
  reply.state.failure_code = FailureCode::FromText(std::string(4096, 'x'));
  EXPECT_FALSE(EncodeResponse(reply).has_value());
  // The empty code drops the whole failure_code member, so base_size is the size of the reply
  // without it.
  reply.state.failure_code = FailureCode();
  const size_t base_size = EncodeResponse(reply)->size();
  // 18 is what the member costs around its text: a comma, 14 characters for the quoted key, a
  // colon and two quotes. Each x is one byte and needs no escape, so the encoded reply comes to
  // base_size + 18 + fill.size(), which is exactly kFrameCap.
  const std::string fill(controlproto::kFrameCap - base_size - 18, 'x');
  reply.state.failure_code = FailureCode::FromText(fill);
  ASSERT_TRUE(EncodeResponse(reply).has_value());
  EXPECT_EQ(EncodeResponse(reply)->size(), controlproto::kFrameCap);
  // One byte over the cap must fail in the encoder. The limit is the same inclusive one that
  // WriteFrame applies.
  reply.state.failure_code = FailureCode::FromText(fill + 'x');
  EXPECT_FALSE(EncodeResponse(reply).has_value());
}

// ---- Both sides of the pipe -------------------------------------------------------------------

bool sameRequest(const Request& a, const Request& b) {
  // Lists the members one by one and compares the tokens through Reveal(). A member added to
  // Request must be added here too, or the round trip would not notice that it got lost.
  return a.account_origin == b.account_origin && a.version == b.version && a.command == b.command &&
         a.epoch == b.epoch && a.generation == b.generation &&
         a.device_token.Reveal() == b.device_token.Reveal() && a.selection == b.selection &&
         a.map_origin == b.map_origin;
}

// Every enumerator from the first to last, so that a value added without a text shows up here.
template <class E>
std::vector<E> allValues(E last) {
  std::vector<E> out;
  // Counts up from 0, so it relies on enumerators numbered without gaps. The caller names the last
  // one: an enumerator added behind it is covered only once the call is changed as well.
  for (int i = 0; i <= static_cast<int>(last); ++i) out.push_back(static_cast<E>(i));
  return out;
}

// The app's request encoder into the service's request decoder, for every command: plain, and
// with every member a "connect" may carry.
TEST(ProtocolRoundTrip, EveryCommandFromClientToService) {
  for (Command command : allValues(Command::kForgetOrigin)) {
    SCOPED_TRACE(static_cast<int>(command));
    Request plain{.command = command};
    Request full{.account_origin = "https://a.example",
                 .command = command,
                 .epoch = "0123456789abcdef0123456789abcdef",
                 .generation = 7,
                 .device_token = base::Secret("tok!"),
                 .selection = autoconnect::Selection{"country", "DE"},
                 .map_origin = true};
    for (const Request* sent : {&plain, &full}) {
      base::Result<std::string> text = EncodeRequest(*sent);
      // kUnknown is what the decoder makes of a command text it does not recognise, so there is
      // nothing to write for it.
      if (command == Command::kUnknown) {
        // An unknown command has no text: the client cannot send one.
        EXPECT_FALSE(text.has_value());
        continue;
      }
      ASSERT_TRUE(text.has_value());
      base::Result<Request> got = DecodeRequest(*text);
      ASSERT_TRUE(got.has_value()) << *text;
      EXPECT_TRUE(sameRequest(*got, *sent)) << *text;
    }
  }
}

// The service's reply encoder into the app's reply decoder, for every code, every phase and every
// failure code (fixed, of a family, unknown to the app).
TEST(ProtocolRoundTrip, EveryCodePhaseAndFailureFromServiceToClient) {
  // The epoch has its full 32 digits because DecodeResponse checks it. The empty country code is
  // left out of the text and reads back as empty, so the comparison at the end still holds.
  Snapshot base_state;
  base_state.epoch = "0123456789abcdef0123456789abcdef";
  base_state.generation = 3;
  base_state.selection = {"best", ""};

  std::vector<Response> replies;
  for (Code code : allValues(Code::kRejected)) {
    replies.push_back({kProtocolVersion, code, base_state});
  }
  // These replies also fill candidate, origin and the three flags, so that the optional members
  // make the trip along with each phase.
  for (Phase phase : allValues(Phase::kFailed)) {
    Response r{kProtocolVersion, Code::kOK, base_state};
    r.state.phase = phase;
    r.state.candidate = autoconnect::Candidate{"p", "n", "DE", "k"};
    r.state.origin = MapOrigin{"DE", 51, 10, "country"};
    r.state.resume_required = r.state.traffic_blocked = r.state.busy = true;
    replies.push_back(r);
  }
  std::vector<FailureCode> failures;
  for (Failure f : allValues(Failure::kPreparationStage)) {
    // A value without a text of its own cannot be sent: it is the empty code.
    if (json::EnumName(f).empty()) {
      EXPECT_EQ(FailureCode(f), FailureCode()) << static_cast<int>(f);
      continue;
    }
    failures.push_back(f);
  }
  // These codes are made from text because a Failure value alone cannot carry the part after the
  // family name. The last one belongs to no family and still has to arrive unchanged.
  for (const char* text : {"traffic_dns_failed", "recheck_traffic_deadline", "bootstrap_http_503",
                           "plan_no_candidate", "a_code_of_a_later_service"}) {
    failures.push_back(FailureCode::FromText(text));
  }
  for (const FailureCode& failure : failures) {
    Response r{kProtocolVersion, Code::kOK, base_state};
    r.state.failure_code = failure;
    replies.push_back(r);
  }

  for (const Response& sent : replies) {
    base::Result<std::string> text = EncodeResponse(sent);
    ASSERT_TRUE(text.has_value());
    base::Result<Response> got = DecodeResponse(*text);
    // The unset code and phase have the empty text, which no reply may carry.
    if (sent.code == Code::kUnset || sent.state.phase == Phase::kUnset) {
      EXPECT_FALSE(got.has_value()) << *text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << *text;
    EXPECT_EQ(*got, sent) << *text;
  }
}

// A text is looked up among the fixed codes first and among the families after that:
// "traffic_blocked" gives kTrafficBlocked although it begins like the family "traffic". A family
// takes its bare name or the name followed by an underscore, so "plan_http_422" belongs to "plan"
// and "planet" does not. Case counts, so "Deadline" is unknown.
TEST(FailureCodeTest, TextsAndValues) {
  const struct {
    std::string_view text;
    Failure value;
  } cases[] = {
      {"", Failure::kNone},
      {"traffic_blocked", Failure::kTrafficBlocked},
      {"traffic_protection", Failure::kTrafficProtection},
      {"deadline", Failure::kDeadline},
      {"native_state", Failure::kNativeState},
      {"native_start", Failure::kNativeStart},
      {"route_unavailable", Failure::kRouteUnavailable},
      {"cleanup", Failure::kCleanup},
      {"network_wait", Failure::kNetworkWait},
      {"access_denied", Failure::kAccessDenied},
      {"lease", Failure::kLease},
      {"lease_rejected", Failure::kLeaseRejected},
      {"lease_expired", Failure::kLeaseExpired},
      {"preparation", Failure::kPreparation},
      {"traffic", Failure::kTraffic},
      {"traffic_https_failed", Failure::kTraffic},
      {"recheck_traffic", Failure::kRecheck},
      {"recheck_traffic_dns_deadline", Failure::kRecheck},
      {"bootstrap", Failure::kPreparationStage},
      {"recommendations_catalog_changed", Failure::kPreparationStage},
      {"plan_http_422", Failure::kPreparationStage},
      // Near misses of the families are not theirs.
      {"trafficx", Failure::kUnknown},
      {"recheck", Failure::kUnknown},
      {"recheck_lease", Failure::kUnknown},
      {"planet", Failure::kUnknown},
      {"Deadline", Failure::kUnknown},
      {"something_new", Failure::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const FailureCode code = FailureCode::FromText(c.text);
    EXPECT_EQ(code.value(), c.value);
    EXPECT_EQ(code.text(), c.text);  // the wire text is kept, whatever the value
    EXPECT_EQ(code.empty(), c.text.empty());
  }
  // A value with a text of its own is the same code as that text.
  for (const json::EnumText<Failure>& e : kFailureTexts) {
    // Equality must not depend on how a code was made, or a code set by the service from a value
    // would differ from the same code read from a reply.
    EXPECT_EQ(FailureCode(e.value), FailureCode::FromText(e.text)) << e.text;
  }
  std::ostringstream printed;
  printed << FailureCode(Failure::kNetworkWait);
  // The printed form keeps the quotes around the text.
  EXPECT_EQ(printed.str(), R"("network_wait")");
}

// The service decodes a command it does not know, so that it can answer "rejected".
TEST(ControlRequest, UnknownCommandsAndMissingVersions) {
  // Key names ignore case but command texts do not, so "Snapshot" is unknown while "VERSION" is
  // read. A missing or empty command gives kUnset, distinct from kUnknown. A missing version reads
  // as 0, not as the 1 a new Request carries, and version 2 is decoded too, so judging the version
  // is left to the caller.
  const struct {
    std::string payload;
    Command command;
    int64_t version;
  } cases[] = {
      {R"({"version":1,"command":"reboot"})", Command::kUnknown, 1},
      {R"({"version":1,"command":"Snapshot"})", Command::kUnknown, 1},
      {R"({"version":1})", Command::kUnset, 1},
      {R"({"version":1,"command":""})", Command::kUnset, 1},
      {R"({"command":"snapshot"})", Command::kSnapshot, 0},
      {R"({"VERSION":2,"command":"stop"})", Command::kStop, 2},
  };
  for (const auto& c : cases) {
    base::Result<Request> r = DecodeRequest(c.payload);
    ASSERT_TRUE(r.has_value()) << c.payload;
    EXPECT_EQ(r->command, c.command) << c.payload;
    EXPECT_EQ(r->version, c.version) << c.payload;
  }
}

}  // namespace
}  // namespace quilo::controlproto
