#include "service/runtime/control.h"

#include <gtest/gtest.h>

#include <sstream>

#include "service/runtime/runtime.h"
#include "service/runtime/testing/fakes.h"
#include "service/runtime/testing/runtime_peer.h"

namespace quilo::runtime {
namespace {

using autoconnect::Phase;
using testing::RuntimePeer;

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
  full.generation = 9223372036854775805;
  full.phase = Phase::kProtected;
  full.busy = true;
  full.selection = {"country", "DE"};
  full.candidate =
      autoconnect::Candidate{"p<1>", "5d3c9a8e-2b1f-4c6d-8e7f-0a1b2c3d4e5f", "DE", "trojan-tls"};
  full.cleanup_failed = true;
  full.failure_code = "route_unavailable";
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

  Response reply{1, "busy", idle};
  EXPECT_EQ(json::Encode(reply)->substr(0, 37), R"({"version":1,"code":"busy","state":{")");
}

TEST(ControlRequest, StrictReading) {
  struct Case {
    const char* name;
    std::string payload;
    bool accepted;
  };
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
  std::ostringstream printed;
  printed << req->device_token;
  EXPECT_EQ(printed.str(), "[redacted]");
}

TEST(ControlRequest, DeviceTokenTextIsWipedFromTheParsedDocument) {
  // Short tokens live inside the string object itself, where a move leaves them behind.
  for (std::string token : {std::string("short"), std::string(300, 'k')}) {
    json::Value text(token);
    Request r;
    const auto& fields = JsonFields(json::Tag<Request>{}).fields();
    auto field = std::find_if(fields.begin(), fields.end(),
                              [](const auto& f) { return f.name == "device_token"; });
    ASSERT_NE(field, fields.end());
    ASSERT_FALSE(field->read(text, r, json::Mode::kStrict));
    EXPECT_EQ(r.device_token.Reveal(), token);
    EXPECT_TRUE(text.AsString().empty());
  }
}

class DispatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto rt = Runtime::New(testing::FakeRuntimeOptions(guard_));
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    epoch_ = rt_->Snapshot().epoch;
  }

  // "@E" in a payload stands for the runtime's epoch.
  Response dispatch(std::string payload) {
    if (size_t at = payload.find("@E"); at != std::string::npos) payload.replace(at, 2, epoch_);
    auto req = DecodeRequest(payload);
    EXPECT_TRUE(req.has_value()) << payload;
    return req ? Dispatch(*rt_, *req) : Response{};
  }
  std::string withEpoch(const std::string& body) {
    return R"({"version":1,"epoch":"@E",)" + body + "}";
  }

  std::shared_ptr<testing::FakeGuard> guard_ = std::make_shared<testing::FakeGuard>();
  std::unique_ptr<Runtime> rt_;
  std::string epoch_;
};

TEST_F(DispatchTest, PresenceTable) {
  struct Case {
    const char* name;
    std::string payload;
    std::string_view code;
  };
  const std::string stale = R"("epoch":"0123456789abcdef0123456789abcdef")";
  const Case cases[] = {
      {"snapshot", R"({"version":1,"command":"snapshot"})", kCodeOK},
      {"snapshot with null selection", R"({"version":1,"command":"snapshot","selection":null})",
       kCodeOK},
      {"snapshot with a generation", R"({"version":1,"command":"snapshot","generation":5})",
       kCodeRejected},
      {"snapshot with an epoch", withEpoch(R"("command":"snapshot")"), kCodeRejected},
      {"snapshot with a token", R"({"version":1,"command":"snapshot","device_token":"t"})",
       kCodeRejected},
      {"snapshot with map origin", R"({"version":1,"command":"snapshot","map_origin":true})",
       kCodeRejected},
      {"snapshot with an account origin",
       R"({"version":1,"command":"snapshot","account_origin":"https://a.test"})", kCodeRejected},
      {"snapshot with a selection",
       R"({"version":1,"command":"snapshot","selection":{"mode":"best"}})", kCodeRejected},
      {"version 2", R"({"version":2,"command":"snapshot"})", kCodeRejected},
      {"no version", R"({"command":"snapshot"})", kCodeRejected},
      {"command compared byte for byte", R"({"version":1,"command":"Snapshot"})", kCodeRejected},
      {"unknown command", R"({"version":1,"command":"reboot"})", kCodeRejected},
      {"no command", R"({"version":1})", kCodeRejected},
      {"stop", withEpoch(R"("command":"stop")"), kCodeOK},
      {"stop of an earlier service", R"({"version":1,"command":"stop",)" + stale + "}", kCodeStale},
      {"stop with a token", withEpoch(R"("command":"stop","device_token":"t")"), kCodeRejected},
      {"connect without selection", withEpoch(R"("command":"connect","device_token":"t")"),
       kCodeRejected},
      {"connect with a null selection",
       withEpoch(R"("command":"connect","device_token":"t","selection":null)"), kCodeRejected},
      {"connect reaches the runtime's gate",
       R"({"version":1,"command":"connect","device_token":"t","selection":{"mode":"best"},)" +
           stale + "}",
       kCodeStale},
      {"forget_origin", withEpoch(R"("command":"forget_origin")"), kCodeOK},
      {"forget_origin with a selection",
       withEpoch(R"("command":"forget_origin","selection":{"mode":"best"})"), kCodeRejected},
      {"change_selection without selection", withEpoch(R"("command":"change_selection")"),
       kCodeRejected},
      {"change_selection while idle is busy",
       withEpoch(R"("command":"change_selection","selection":{"mode":"best"})"), kCodeBusy},
      {"change_selection with map origin",
       withEpoch(R"("command":"change_selection","selection":{"mode":"best"},"map_origin":true)"),
       kCodeRejected},
      // A "best" pin never reaches the runtime, which would have answered "stale" here.
      {"pin_country with mode best",
       R"({"version":1,"command":"pin_country","selection":{"mode":"best","country_code":"DE"},)" +
           stale + "}",
       kCodeRejected},
      {"pin_country reaches the runtime's gate",
       R"({"version":1,"command":"pin_country","selection":{"mode":"country","country_code":"DE"},)" +
           stale + "}",
       kCodeStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh runtime each time
    Response reply = dispatch(c.payload);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.version, 1);
    // Every valid request is answered with the full current snapshot.
    EXPECT_EQ(reply.state, rt_->Snapshot());
    EXPECT_EQ(reply.state.epoch, epoch_);
  }
}

TEST_F(DispatchTest, SnapshotIsTakenAfterTheCommand) {
  guard_->SetPersistentBlock(true);
  Response reply = dispatch(withEpoch(R"("command":"stop")"));
  EXPECT_EQ(reply.code, kCodeOK);
  EXPECT_EQ(reply.state.generation, 1);
  EXPECT_FALSE(reply.state.traffic_blocked);
  EXPECT_EQ(reply.state.phase, Phase::kIdle);
}

TEST(ReplyCode, ExactIdentityOnly) {
  EXPECT_EQ(ReplyCode({}), kCodeOK);
  EXPECT_EQ(ReplyCode(ErrRetiredState), kCodeStale);
  EXPECT_EQ(ReplyCode(ErrBusy), kCodeBusy);
  EXPECT_EQ(ReplyCode(ErrCommandRejected), kCodeRejected);
  EXPECT_EQ(ReplyCode(ErrConnectionUnavailable), kCodeRejected);
  EXPECT_EQ(ReplyCode(base::Wrap(ErrBusy, "%w: admission")), kCodeRejected);
  EXPECT_EQ(ReplyCode(base::Error::New(ErrRetiredState.Text())), kCodeRejected);
  EXPECT_EQ(ReplyCode(base::Error::New("origin admission failed")), kCodeRejected);
}

TEST(ControlReply, NothingOverOneFrame) {
  Response reply;
  reply.code = "ok";
  reply.state.epoch = "e";
  reply.state.failure_code = std::string(4096, 'x');
  EXPECT_FALSE(EncodeResponse(reply).has_value());
  reply.state.failure_code.clear();
  const size_t base_size = EncodeResponse(reply)->size();
  reply.state.failure_code = std::string(kControlFrameLimit - base_size - 18, 'x');
  ASSERT_TRUE(EncodeResponse(reply).has_value());
  EXPECT_EQ(EncodeResponse(reply)->size(), kControlFrameLimit);
  reply.state.failure_code.push_back('x');
  EXPECT_FALSE(EncodeResponse(reply).has_value());
}

}  // namespace
}  // namespace quilo::runtime
