/*
 * Sends JSON payloads through the decoder and Dispatch to a runtime built on fakes, and checks the
 * reply code and the state that comes back. The table separates requests refused for their fields
 * from those that the runtime itself answers. The fixture keeps the guard, so a test can change it
 * directly, and the epoch, so a payload can address the runtime just built. The mapping from
 * errors to codes is tested on its own, without a runtime.
 */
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

class DispatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto rt = Runtime::New(testing::FakeRuntimeOptions(guard_));
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    // Read again on each SetUp, so that it belongs to the runtime now in rt_.
    epoch_ = rt_->Snapshot().epoch;
  }

  // "@E" in a payload stands for the runtime's epoch.
  Response dispatch(std::string payload) {
    // Only the first marker is replaced. A payload without one passes unchanged, which lets the
    // stale rows keep their foreign epoch.
    if (size_t at = payload.find("@E"); at != std::string::npos) payload.replace(at, 2, epoch_);
    auto req = DecodeRequest(payload);
    EXPECT_TRUE(req.has_value()) << payload;
    // A payload that does not decode has already failed the expectation above; the default reply
    // avoids dereferencing an empty result.
    return req ? Dispatch(*rt_, *req) : Response{};
  }
  std::string withEpoch(const std::string& body) {
    // The body is a list of members without braces: "command":"stop" becomes
    // {"version":1,"epoch":"@E","command":"stop"}.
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
    Code code;
  };
  // An epoch that is not this runtime's. kStale in answer to it proves that the request passed the
  // field checks, since runCommand's own refusals map to kRejected.
  const std::string stale = R"("epoch":"0123456789abcdef0123456789abcdef")";
  // The presence checks themselves yield only kOK or kRejected, so a row that expects kStale or
  // kBusy shows that the runtime was reached.
  const Case cases[] = {
      {"snapshot", R"({"version":1,"command":"snapshot"})", Code::kOK},
      {"snapshot with null selection", R"({"version":1,"command":"snapshot","selection":null})",
       Code::kOK},
      {"snapshot with a generation", R"({"version":1,"command":"snapshot","generation":5})",
       Code::kRejected},
      {"snapshot with an epoch", withEpoch(R"("command":"snapshot")"), Code::kRejected},
      {"snapshot with a token", R"({"version":1,"command":"snapshot","device_token":"t"})",
       Code::kRejected},
      {"snapshot with map origin", R"({"version":1,"command":"snapshot","map_origin":true})",
       Code::kRejected},
      {"snapshot with an account origin",
       R"({"version":1,"command":"snapshot","account_origin":"https://a.test"})", Code::kRejected},
      {"snapshot with a selection",
       R"({"version":1,"command":"snapshot","selection":{"mode":"best"}})", Code::kRejected},
      {"version 2", R"({"version":2,"command":"snapshot"})", Code::kRejected},
      {"no version", R"({"command":"snapshot"})", Code::kRejected},
      {"command compared byte for byte", R"({"version":1,"command":"Snapshot"})", Code::kRejected},
      {"unknown command", R"({"version":1,"command":"reboot"})", Code::kRejected},
      {"no command", R"({"version":1})", Code::kRejected},
      {"stop", withEpoch(R"("command":"stop")"), Code::kOK},
      {"stop of an earlier service", R"({"version":1,"command":"stop",)" + stale + "}",
       Code::kStale},
      {"stop with a token", withEpoch(R"("command":"stop","device_token":"t")"), Code::kRejected},
      {"connect without selection", withEpoch(R"("command":"connect","device_token":"t")"),
       Code::kRejected},
      {"connect with a null selection",
       withEpoch(R"("command":"connect","device_token":"t","selection":null)"), Code::kRejected},
      {"connect reaches the runtime's gate",
       R"({"version":1,"command":"connect","device_token":"t","selection":{"mode":"best"},)" +
           stale + "}",
       Code::kStale},
      {"forget_origin", withEpoch(R"("command":"forget_origin")"), Code::kOK},
      {"forget_origin with a selection",
       withEpoch(R"("command":"forget_origin","selection":{"mode":"best"})"), Code::kRejected},
      {"change_selection without selection", withEpoch(R"("command":"change_selection")"),
       Code::kRejected},
      {"change_selection while idle is busy",
       withEpoch(R"("command":"change_selection","selection":{"mode":"best"})"), Code::kBusy},
      {"change_selection with map origin",
       withEpoch(R"("command":"change_selection","selection":{"mode":"best"},"map_origin":true)"),
       Code::kRejected},
      // A "best" pin never reaches the runtime, which would have answered "stale" here.
      {"pin_country with mode best",
       R"({"version":1,"command":"pin_country","selection":{"mode":"best","country_code":"DE"},)" +
           stale + "}",
       Code::kRejected},
      {"pin_country reaches the runtime's gate",
       R"({"version":1,"command":"pin_country","selection":{"mode":"country","country_code":"DE"},)" +
           stale + "}",
       Code::kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already called this once. Calling it again replaces rt_ and epoch_,
    // so a stop or forget_origin in one row does not alter the state the next row starts from. The
    // guard object is shared by all rows.
    SetUp();  // a fresh runtime each time
    Response reply = dispatch(c.payload);
    EXPECT_EQ(reply.code, c.code);
    // Dispatch never sets the version, so this is the default of Response, even when the request
    // asked for version 2.
    EXPECT_EQ(reply.version, 1);
    // Every valid request is answered with the full current snapshot.
    EXPECT_EQ(reply.state, rt_->Snapshot());
    EXPECT_EQ(reply.state.epoch, epoch_);
  }
}

TEST_F(DispatchTest, SnapshotIsTakenAfterTheCommand) {
  // The block is set on the guard directly, before the command. A snapshot taken ahead of the stop
  // would miss the new generation and the lifted block.
  guard_->SetPersistentBlock(true);
  Response reply = dispatch(withEpoch(R"("command":"stop")"));
  EXPECT_EQ(reply.code, Code::kOK);
  EXPECT_EQ(reply.state.generation, 1);
  EXPECT_FALSE(reply.state.traffic_blocked);
  EXPECT_EQ(reply.state.phase, Phase::kIdle);
}

TEST(ReplyCode, ExactIdentityOnly) {
  EXPECT_EQ(ReplyCode({}), Code::kOK);
  EXPECT_EQ(ReplyCode(ErrRetiredState), Code::kStale);
  EXPECT_EQ(ReplyCode(ErrBusy), Code::kBusy);
  EXPECT_EQ(ReplyCode(ErrCommandRejected), Code::kRejected);
  EXPECT_EQ(ReplyCode(ErrConnectionUnavailable), Code::kRejected);
  // Wrapping makes a different error, so the busy code is lost. In the same way, a new error with
  // the text of ErrRetiredState is not that error.
  EXPECT_EQ(ReplyCode(base::Wrap(ErrBusy, "%w: admission")), Code::kRejected);
  EXPECT_EQ(ReplyCode(base::Error::New(ErrRetiredState.Text())), Code::kRejected);
  EXPECT_EQ(ReplyCode(base::Error::New("origin admission failed")), Code::kRejected);
}

}  // namespace
}  // namespace quilo::runtime
