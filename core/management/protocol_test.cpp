/*
 * Checks the protocol from both ends: frames over in-memory streams, and records passed from one
 * side's encoder to the other side's decoder. Hand-written payloads cover the rules a request must
 * keep. The wire texts are spelled out as literals here and not taken from the tables, so renaming
 * one in a table fails a test. The helpers build input that is valid by default, and the cases
 * then break it in one place.
 */
#include "core/management/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/testing/streams.h"
#include "core/update/status.h"

namespace quilo::management {
namespace {

// Builds a frame with a big-endian length and a body of 'x'. The two sizes are separate so that
// they can disagree: frame(5, 3) gives the bytes 0, 0, 0, 5 and then only three of the promised
// five.
std::string frame(uint32_t len, size_t body) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  s.append(body, 'x');
  return s;
}

TEST(FrameTest, ReadsOnlyLengthsOneToSixtyFourKiB) {
  base::StringReader max(frame(65536, 65536));
  EXPECT_EQ(ReadFrame(max)->size(), 65536u);
  // In order: one byte over the cap, an empty payload, a body that ends early, and a header cut
  // off after two of its four bytes.
  for (const std::string& bad :
       {frame(65537, 65537), frame(0, 0), frame(5, 3), std::string("\0\0", 2)}) {
    base::StringReader r(bad);
    EXPECT_EQ(ReadFrame(r).error(), ErrRequest);
  }
  base::StringWriter w;
  EXPECT_FALSE(WriteFrame(w, "{}"));
  // The length 6 is given explicitly because the literal starts with zero bytes, at which a plain
  // C string would end. It is four bytes of length, holding 2, and the two of the payload.
  EXPECT_EQ(w.data(), std::string("\0\0\0\x02{}", 6));
  EXPECT_EQ(WriteFrame(w, ""), ErrRequest);
  EXPECT_EQ(WriteFrame(w, std::string(65537, 'x')), ErrRequest);
}

// The extra text lands after the last pair and before the closing brace, so it has to bring its
// own leading comma.
std::string request(const std::string& command, const std::string& epoch = std::string(32, 'a'),
                    const std::string& extra = "") {
  return R"({"version":1,"command":")" + command + R"(","epoch":")" + epoch +
         R"(","operation_id":"","release_id":"","lease_id":"")" + extra + "}";
}

TEST(DecodeRequestTest, AcceptsWellFormedRequests) {
  auto r = DecodeRequest(request("check"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->command, Command::kCheck);
  EXPECT_EQ(CommandText(*r), "check");
  // Status is the one command accepted with an empty epoch; the same epoch on "check" is among the
  // refused cases below.
  EXPECT_TRUE(DecodeRequest(request("status", "")).has_value());
  auto op = DecodeRequest(
      R"({"version":1,"command":"recover","epoch":"00000000000000000000000000000000","operation_id":"op-1.2","release_id":"","lease_id":""})");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->operation_id, "op-1.2");
}

TEST(DecodeRequestTest, RefusesEveryBrokenRule) {
  // The cases cover the key set (one extra, one missing, one repeated in another case, one null),
  // then the version, the command and the epoch, then identifiers that are too long or have a
  // refused form, and last text after the object and a document that is not an object.
  const std::string cases[] = {
      request("check", std::string(32, 'a'), R"(,"x":1)"),
      R"({"version":1,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"","release_id":""})",
      R"({"version":1,"COMMAND":"check","command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"","release_id":"","lease_id":""})",
      R"({"version":1,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"","release_id":"","lease_id":null})",
      R"({"version":2,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"","release_id":"","lease_id":""})",
      request("reboot"),
      request("check", std::string(32, 'A')),
      request("check", ""),
      R"({"version":1,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":")" + std::string(81, 'a') + R"(","release_id":"","lease_id":""})",
      R"({"version":1,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"a_b","release_id":"","lease_id":""})",
      R"({"version":1,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"a/b","release_id":"","lease_id":""})",
      R"({"version":1,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"..","release_id":"","lease_id":""})",
      R"({"version":1,"command":"check","epoch":")" + std::string(32, 'a') +
          R"(","operation_id":"","release_id":".","lease_id":""})",
      request("check") + "{}",
      "[]",
  };
  for (const std::string& c : cases) EXPECT_EQ(DecodeRequest(c).error(), ErrRequest) << c;
}

// 32 lowercase hex digits, the form that both decoders demand of an epoch.
const std::string kEpoch = "0123456789abcdef0123456789abcdef";

// The client's request encoder into the server's request decoder: every command arrives as it
// was sent, under its wire text; a command outside the protocol goes out as its own text and is
// refused.
TEST(EncodeRequestTest, EveryCommandDecodesAsSent) {
  const std::string_view wire[] = {"check",
                                   "status",
                                   "release_ui",
                                   "register_ui",
                                   "install_verified_release",
                                   "recover",
                                   "begin_maintenance",
                                   "finish_maintenance"};
  // The loop pairs the two arrays by index, so they must agree in length and order. A command
  // added to the table without a text here stops the test at this line.
  ASSERT_EQ(std::size(kCommandTexts), std::size(wire));
  for (size_t i = 0; i < std::size(wire); ++i) {
    // The kept command text stays empty here, as SetCommand leaves it for a known command; the
    // comparison of whole records below depends on that.
    const Request sent{.version = 1,
                       .command = kCommandTexts[i].value,
                       .epoch = kEpoch,
                       .operation_id = "op-1",
                       .release_id = "rel-2",
                       .lease_id = "lease-3"};
    base::Result<std::string> payload = EncodeRequest(sent);
    ASSERT_TRUE(payload.has_value()) << wire[i];
    // Comparing the full text pins the order of the keys and the absence of spaces as well as the
    // values.
    EXPECT_EQ(*payload,
              R"({"version":1,"command":")" + std::string(wire[i]) + R"(","epoch":")" + kEpoch +
                  R"(","operation_id":"op-1","release_id":"rel-2","lease_id":"lease-3"})");
    base::Result<Request> got = DecodeRequest(*payload);
    ASSERT_TRUE(got.has_value()) << wire[i];
    EXPECT_EQ(*got, sent) << wire[i];
    EXPECT_EQ(CommandOf(wire[i]), sent.command);
  }

  // No command is named, so the default kUnknown stands until SetCommand stores the text.
  Request odd{.version = 1, .epoch = kEpoch};
  SetCommand(odd, "reboot");
  EXPECT_EQ(odd.command, Command::kUnknown);
  EXPECT_EQ(CommandText(odd), "reboot");
  base::Result<std::string> payload = EncodeRequest(odd);
  ASSERT_TRUE(payload.has_value());
  EXPECT_NE(payload->find(R"("command":"reboot")"), std::string::npos) << *payload;
  // Encoding lets the unknown command through; the refusal comes from the decoder.
  EXPECT_EQ(DecodeRequest(*payload).error(), ErrRequest);
  // A known text clears what an earlier unknown one left.
  SetCommand(odd, "status");
  EXPECT_EQ(odd, (Request{.version = 1, .command = Command::kStatus, .epoch = kEpoch}));
}

// The server's reply encoder into the client's reply decoder, for every code: the code arrives
// under its wire text and the record comes back whole.
TEST(EncodeResponseTest, EveryCodeDecodesAsSent) {
  const std::string_view wire[] = {"ok",
                                   "stale",
                                   "busy",
                                   "unavailable",
                                   "identity_rejected",
                                   "recovery_required",
                                   "request_rejected"};
  // As with the commands, a code added to the table needs its wire text here at the same index.
  ASSERT_EQ(std::size(kReplyCodeTexts), std::size(wire));
  // This record also goes out under "ok", so it has to pass update::Validate and not just the
  // strict reading.
  const json::Value update =
      *json::ToValue(update::Snapshot{.state = update::UpdateState::kUpToDate});
  for (size_t i = 0; i < std::size(wire); ++i) {
    Response sent;
    sent.code = kReplyCodeTexts[i].value;
    sent.epoch = kEpoch;
    sent.operation_id = "op-1";
    sent.lease_id = "lease-3";
    sent.update = update;
    sent.info = releaseinfo::Current();
    base::Result<std::string> payload = EncodeResponse(sent);
    ASSERT_TRUE(payload.has_value()) << wire[i];
    // Only the start is compared with a literal, which is enough to pin the version, the code and
    // their order.
    EXPECT_TRUE(payload->starts_with(R"({"version":1,"code":")" + std::string(wire[i]) + "\","))
        << *payload;
    base::Result<Response> got = DecodeResponse(*payload);
    ASSERT_TRUE(got.has_value()) << wire[i] << ": " << *payload;
    EXPECT_EQ(got->code, sent.code) << wire[i];
    EXPECT_EQ(got->epoch, sent.epoch);
    EXPECT_EQ(got->operation_id, sent.operation_id);
    EXPECT_EQ(got->lease_id, sent.lease_id);
    EXPECT_EQ(got->info, sent.info);
    // Response has no equality operator, so encoding the decoded record again stands in for one.
    // It also covers the update, which is not compared above.
    EXPECT_EQ(*json::Encode(*got), *payload);
  }
}

}  // namespace
}  // namespace quilo::management
