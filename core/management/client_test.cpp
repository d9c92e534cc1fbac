#include "core/management/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/management/server.h"
#include "core/management/testing/fake_server.h"
#include "core/update/status.h"
#include "platform/identity/identity.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"

namespace quilo::management {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

bool runningAsRoot() {
  // Any failure to read the token counts as not root, which skips the pipe tests.
  auto self = identity::Token::OfCurrentProcess();
  auto info = self ? self->Query() : base::Result<identity::TokenInfo>(base::Fail(self.error()));
  return info && info->effective_uid == 0;
}

std::string infoJson() { return *json::Encode(releaseinfo::Current()); }
std::string updateJson() {
  // The state is set because a zero Snapshot would not do as a default: the decoder takes it on a
  // busy reply but refuses it on an ok one.
  return *json::Encode(update::Snapshot{.state = update::UpdateState::kUpToDate});
}

// A reply with the given code, epoch, update record and extra text spliced in before the closing
// brace (an empty info or update: a valid one).
std::string reply(std::string_view code, std::string_view epoch, std::string_view info = "",
                  std::string_view extra = "", std::string_view update = "") {
  // Put together as text, not with the encoder, so that a test can produce replies the encoder
  // would never write. Nothing is escaped, and extra must bring its own leading comma: ,"extra":1
  // turns the end of the reply into ,"extra":1}.
  return std::string(R"({"version":1,"code":")") + std::string(code) + R"(","epoch":")" +
         std::string(epoch) + R"(","operation_id":"","lease_id":"","update":)" +
         (update.empty() ? updateJson() : std::string(update)) + R"(,"info":)" +
         (info.empty() ? infoJson() : std::string(info)) + std::string(extra) + "}";
}

// 32 lower-case hex digits, the form an ok reply must carry; the same digits in upper case are
// refused there.
const std::string kEpoch = "0123456789abcdef0123456789abcdef";

// text with its one occurrence of from replaced by to.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Replaces only the first match. If from is missing, the test fails and the text comes back
  // unchanged, so a renamed field cannot quietly turn a broken payload into a valid one.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A JSON object with one more member before its closing brace.
std::string withMember(std::string object, std::string_view member) {
  // The object must end with its brace and already have a member: {"a":1} with "b":2 becomes
  // {"a":1,"b":2}, but {} would become {,"b":2}.
  object.insert(object.size() - 1, "," + std::string(member));
  return object;
}

std::string codeOf(const base::Error& err) {
  // An error without a CallFailure gives a text in parentheses that equals no fault name, so a
  // failed comparison prints the error that really came.
  const CallFailure* f = base::As<CallFailure>(err);
  return f ? std::string(json::EnumName(f->fault()))
           : std::string("(no call failure: ") + err.Text() + ")";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so nothing below it is prepared and the test body does not
    // run.
    if (!runningAsRoot()) GTEST_SKIP() << "pipe names are made by root";
    owner_ = *identity::SidForUid(4243);
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    paths_.run = root_.path();
    options_.paths = paths_;
    // This process serves the pipe; the test stands in for the service manager.
    options_.service_pid = [this](const base::Context&) -> base::Result<uint32_t> {
      // Zero plays a service that is not running. The id is read at each dial, so a test can
      // change service_pid_ between two dials.
      if (service_pid_ == 0) return base::Fail(ErrIdentity);
      return service_pid_;
    };
  }

  void serve(FakeServer::Script script) { server_.emplace(paths_, owner_, std::move(script)); }
  base::Result<Client> dial(const base::Context& ctx = base::Context::Background()) {
    // A client takes its call limit from options_ when it is dialled; a later change affects only
    // clients dialled after it.
    return Dial(ctx, owner_, options_);
  }
  // Status is the request that needs no epoch, which lets a test call before it knows one.
  static Request status() { return Request{.version = 1, .command = Command::kStatus}; }

  pipe::testing::TempRoot root_;
  paths::MachinePaths paths_;
  std::string owner_;
  DialOptions options_;
  // Matches the process that serves the pipe, so Dial accepts the server unless a test changes it.
  uint32_t service_pid_ = process::CurrentPid();
  // Declared last and so destroyed first, while the root and paths it was built from still exist.
  std::optional<FakeServer> server_;
};

TEST_F(ClientTest, CallsTheServiceOneExchangeAfterAnother) {
  serve([](const std::string&) { return reply("ok", kEpoch); });
  auto client = dial();
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto first = client->Call(base::Context::Background(), status());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->code, ReplyCode::kOK);
  EXPECT_EQ(first->epoch, kEpoch);
  EXPECT_EQ(first->info, releaseinfo::Current());
  auto second =
      client->Call(base::Context::Background(),
                   Request{.version = 1, .command = Command::kRegisterUI, .epoch = kEpoch});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(client->Close());
  // Both calls travelled over the one connection made by dial().
  EXPECT_EQ(server_->Connections(), 1);
  // Compares the exact text on the wire: a fixed order of keys, no spaces, and unused fields
  // written as empty strings instead of being left out.
  EXPECT_EQ(
      server_->Requests(),
      (std::vector<std::string>{
          R"({"version":1,"command":"status","epoch":"","operation_id":"","release_id":"","lease_id":""})",
          R"({"version":1,"command":"register_ui","epoch":")" + kEpoch +
              R"(","operation_id":"","release_id":"","lease_id":""})"}));
}

TEST_F(ClientTest, DialsOnlyTheRunningServicesPipe) {
  // Nobody serves the name.
  auto missing = dial();
  ASSERT_FALSE(missing.has_value());
  // The pipe could not be opened and the context had not ended, so Dial reports ErrUnavailable
  // before it compares any process ids.
  EXPECT_EQ(missing.error(), ErrUnavailable);

  serve([](const std::string&) { return reply("ok", kEpoch); });
  // The name is served by another process than the service's (a squatter), or the service is
  // not running: the connection is closed before a byte is written.
  for (uint32_t pid : {process::CurrentPid() + 1, 0u}) {
    service_pid_ = pid;
    auto refused = dial();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ErrIdentity);
  }
  // Both refused connections must have ended on the server's side first; otherwise the empty list
  // of requests could just mean that the server had not read them yet.
  server_->WaitForEnded(2);
  EXPECT_TRUE(server_->Requests().empty());

  // The system account's SID, a SID whose last number has a leading zero, and an empty text: none
  // is an owner SID, so Dial stops before it tries a pipe.
  for (std::string_view sid : {"S-1-5-18", "S-1-5-21-1-2-3-01000", ""}) {
    auto bad = Dial(base::Context::Background(), sid, options_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), ErrIdentity) << sid;
  }
}

TEST_F(ClientTest, RefusesABadRequestBeforeSendingIt) {
  serve([](const std::string&) { return reply("ok", kEpoch); });
  auto client = dial();
  ASSERT_TRUE(client.has_value());
  // Each request breaks one rule: register_ui without an epoch, a wrong version, a command outside
  // the protocol, and a lease id with a slash.
  for (const Request& r :
       {Request{.version = 1, .command = Command::kRegisterUI},
        Request{.version = 2, .command = Command::kStatus},
        Request{.version = 1, .command = Command::kUnknown, .unknown_command = "launch"},
        Request{.version = 1, .command = Command::kStatus, .lease_id = "a/b"}}) {
    auto got = client->Call(base::Context::Background(), r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrRequest) << CommandText(r);
    // Call decodes its own payload before it writes and returns that error as it is, so no
    // CallFailure is wrapped around it.
    EXPECT_EQ(base::As<CallFailure>(got.error()), nullptr);
  }
  // The connection is still fine: nothing was sent.
  ASSERT_TRUE(client->Call(base::Context::Background(), status()).has_value());
  // Only the valid status request arrived; the four bad ones left no trace on the server.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(ClientTest, AnInvalidReplyIsACallFailure) {
  std::string next;
  // The script holds next by reference, so each reply is whatever the test stored before the call.
  serve([&](const std::string&) { return next; });
  auto client = dial();
  ASSERT_TRUE(client.has_value());
  next = "{not json";
  auto got = client->Call(base::Context::Background(), status());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), "response_invalid");
  // The fault is laid over the decoder's error, so Is still finds ErrRequest while the text stays
  // the general one.
  EXPECT_TRUE(base::Is(got.error(), ErrRequest));
  EXPECT_EQ(got.error().Text(), "management call failed");
}

TEST(DecodeResponseTest, AcceptsOnlyStrictReplies) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  // Records with nothing filled in. They have the right shape, which is enough for a busy reply,
  // but an ok reply needs a real update state.
  const std::string zeroUpdate = *json::Encode(update::Snapshot{});
  const std::string zeroInfo = *json::Encode(releaseinfo::Info{});
  // An ok reply is held to more than the others: it needs a lower-case epoch, a valid identity, a
  // known update state and byte counts that agree, so 2 bytes downloaded out of 1 is refused.
  // Version, keys, value types and the lease id are checked on a busy reply too.
  const Case cases[] = {
      {"ok", reply("ok", kEpoch), true},
      {"busy with empty records", reply("busy", ""), true},
      {"ok without epoch", reply("ok", ""), false},
      {"upper-case epoch on busy", reply("busy", "0123456789ABCDEF0123456789ABCDEF"), true},
      {"upper-case epoch on ok", reply("ok", "0123456789ABCDEF0123456789ABCDEF"), false},
      {"eighth key", reply("busy", "", "", R"(,"extra":1)"), false},
      {"info null", reply("busy", "", "null"), false},
      {"unknown code", reply("maybe", kEpoch), false},
      {"invalid identity on ok",
       reply(
           "ok", kEpoch,
           R"({"version":"x","file_version":"","release_seq":0,"revision":"","architecture":"","channel":"","product":"","publisher":""})"),
       false},
      {"duplicate key", reply("busy", "", "", R"(,"CODE":"ok")"), false},
      {"busy with the zero update record", reply("busy", "", "", "", zeroUpdate), true},
      {"ok with the zero update record", reply("ok", kEpoch, "", "", zeroUpdate), false},
      {"busy with the zero release identity", reply("busy", "", zeroInfo), true},
      // Whatever the code, the update and info records have exactly their own shape.
      {"busy with an update that is a number", reply("busy", "", "", "", "5"), false},
      {"busy with an update that is a text", reply("busy", "", "", "", R"("ready")"), false},
      {"busy with an update that is a list", reply("busy", "", "", "", "[]"), false},
      {"busy with an update record without keys", reply("busy", "", "", "", "{}"), false},
      {"stale with an update record missing a key",
       reply("stale", kEpoch, "", "", R"({"state":"up_to_date"})"), false},
      {"busy with an update record with an extra key",
       reply("busy", "", "", "", withMember(updateJson(), R"("reboot":true)")), false},
      {"identity_rejected with an update count that is a text",
       reply("identity_rejected", "", "", "",
             replaced(updateJson(), R"("total_bytes":0)", R"("total_bytes":"0")")),
       false},
      {"recovery_required with an update record of no known state",
       reply("recovery_required", "", "", "",
             replaced(updateJson(), R"("state":"up_to_date")", R"("state":"sleeping")")),
       false},
      {"busy with an info record with an extra key",
       reply("busy", "", withMember(infoJson(), R"("signed":true)")), false},
      {"busy with an info record without keys", reply("busy", "", "{}"), false},
      {"ok with an empty update record", reply("ok", kEpoch, "", "", "{}"), false},
      {"ok with an update record of no known state",
       reply("ok", kEpoch, "", "", R"({"state":"sleeping"})"), false},
      {"ok with more downloaded than the package holds",
       reply(
           "ok", kEpoch, "", "",
           R"({"state":"downloading","installed_version":"","available_version":"","release_id":"",)"
           R"("error_code":"","notes_ru":"","notes_en":"","downloaded_bytes":2,"total_bytes":1,)"
           R"("ready":false})"),
       false},
      {"bad lease id",
       R"({"version":1,"code":"busy","epoch":"","operation_id":"","lease_id":"../x","update":)" +
           updateJson() + R"(,"info":)" + infoJson() + "}",
       false},
      {"version 2",
       R"({"version":2,"code":"busy","epoch":"","operation_id":"","lease_id":"","update":)" +
           updateJson() + R"(,"info":)" + infoJson() + "}",
       false},
  };
  for (const Case& c : cases) {
    auto got = DecodeResponse(c.payload);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      // Called directly, the decoder returns plain ErrRequest; the CallFailure around it is added
      // by Client::Call.
      EXPECT_EQ(got.error(), ErrRequest) << c.name;
    }
  }
}

TEST_F(ClientTest, ClassifiesAnUnansweredCall) {
  // Returning nullopt leaves the request unanswered, so the client's write succeeds and its read
  // blocks until something ends it.
  serve([](const std::string&) { return std::nullopt; });
  // The call's own limit.
  {
    // Shortened from five seconds to keep the test quick. The read fails once this limit has
    // passed, and transportFailure turns the read step into read_deadline.
    options_.call_limit = 100ms;
    auto client = dial();
    ASSERT_TRUE(client.has_value());
    auto got = client->Call(base::Context::Background(), status());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), "read_deadline");
    EXPECT_TRUE(base::Is(got.error(), ErrUnavailable));
    client->Close();
  }
  // A context whose deadline comes before the call's limit.
  {
    // Back to five seconds, so that the context's 100 ms run out first. Call takes the earlier of
    // the two deadlines, and transportFailure looks at the context before the call's own limit.
    options_.call_limit = kCallLimit;
    auto client = dial();
    ASSERT_TRUE(client.has_value());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 100ms);
    auto got = client->Call(ctx, status());
    // Comes after the call has returned, so it cannot be what ended it.
    cancel();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), "context_deadline");
    client->Close();
  }
  // A cancelled context breaks the blocked read at once.
  {
    auto client = dial();
    ASSERT_TRUE(client.has_value());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The capture names cancel explicitly because not every compiler lets a lambda capture a
    // structured binding by default.
    std::thread canceller([&, &cancel = cancel] {
      // The two blocks above sent one request each, so the third is this call's. Waiting for it
      // means that the cancellation meets a client whose request has already reached the server.
      server_->WaitForRequests(3);
      cancel();
    });
    auto got = client->Call(ctx, status());
    // Joined before the first ASSERT: a failed ASSERT leaves the function, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), "context_canceled");
    // The call closed the connection; a further call fails without waiting.
    auto after = client->Call(base::Context::Background(), status());
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(base::Is(after.error(), ErrUnavailable));
  }
}

}  // namespace
}  // namespace quilo::management
