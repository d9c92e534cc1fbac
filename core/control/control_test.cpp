#include "core/control/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/fake_clock.h"
#include "core/localipc/localipc.h"
#include "platform/identity/identity.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::control {
namespace {

using namespace std::chrono_literals;
using pipe::testing::ErrOf;

constexpr std::string_view kEpoch = "0123456789abcdef0123456789abcdef";

// A reply the way the service writes one, with the state's members given as text.
std::string reply(std::string_view state_members,
                  std::string_view top = R"("version":1,"code":"ok")") {
  return "{" + std::string(top) + R"(,"state":{)" + std::string(state_members) + "}}";
}
constexpr std::string_view kState =
    R"("epoch":"0123456789abcdef0123456789abcdef","generation":4,"phase":"protected",)"
    R"("busy":false,"selection":{"mode":"best"},"cleanup_failed":false)";

TEST(CallTimeoutTest, ThreeSecondsOrLessWhenTheContextEndsSooner) {
  base::FakeClock clock;
  EXPECT_EQ(CallTimeout(base::Context::Background(), clock), 3s);
  auto [soon, cancel_soon] = base::WithTimeout(base::Context::Background(), clock, 500ms);
  EXPECT_EQ(CallTimeout(soon, clock), 500ms);
  auto [late, cancel_late] = base::WithTimeout(base::Context::Background(), clock, 10s);
  EXPECT_EQ(CallTimeout(late, clock), 3s);
  clock.Advance(600ms);
  EXPECT_EQ(CallTimeout(soon, clock), 0ns);
  cancel_soon();
  cancel_late();
}

// A control pipe served by this test process (root, so LocalSystem) at the path computed for
// this user: one connection at a time, each answered by `answer` after the request was read.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto token = identity::Token::OfCurrentProcess();
    auto info =
        token ? token->Query() : base::Result<identity::TokenInfo>(base::Fail(token.error()));
    ASSERT_TRUE(info.has_value());
    if (info->effective_uid != 0 || info->real_uid != 0) GTEST_SKIP() << "needs root";
    own_pid_ = token->Pid();
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    path_ = *localipc::Endpoint("", info->user_sid);
    auto l = localipc::Listen(paths_, path_, info->user_sid);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    listener_.emplace(std::move(*l));
    options_ = {.paths = paths_, .service_pid = [this](const base::Context&) {
                  return base::Result<uint32_t>(service_pid_.load());
                }};
    service_pid_ = own_pid_;
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
  }

  // Serves one connection: reads everything the client writes until the reply is due (one frame)
  // or the client closes; then `answer` decides what goes back (nothing when it returns empty).
  void serveOnce(std::function<std::string(const std::string& request)> answer,
                 bool read_frame = true) {
    server_ = std::thread([this, answer = std::move(answer), read_frame] {
      auto conn = listener_->Accept();
      if (!conn) return;
      pipe::ConnectionStream stream(*conn);
      std::string got;
      if (read_frame) {
        auto frame = ReadFrame(stream);
        if (frame) got = *frame;
      }
      if (!got.empty()) {
        received_.set_value(got);
        std::string out = answer(got);
        if (!out.empty()) WriteFrame(stream, out);
        // Waits for the client to hang up.
        char c;
        while (conn->Read(&c, 1).value_or(0) > 0) {
        }
        return;
      }
      // Nothing came as a frame: count the bytes that came at all until the client hung up.
      size_t bytes = 0;
      char buffer[256];
      while (true) {
        auto n = conn->Read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
        bytes += *n;
      }
      received_.set_value("bytes:" + std::to_string(bytes));
    });
  }

  pipe::testing::TempRoot root_;
  paths::MachinePaths paths_;
  std::string path_;
  std::optional<localipc::Listener> listener_;
  std::thread server_;
  std::promise<std::string> received_;
  uint32_t own_pid_ = 0;
  std::atomic<uint32_t> service_pid_{0};
  DialOptions options_;
  base::Context ctx_;
};

TEST_F(CallTest, SendsTheRequestAndReturnsTheCheckedReply) {
  serveOnce([](const std::string&) { return reply(kState, R"("version":1,"code":"stale")"); });
  Request req{.command = Command::kStop, .epoch = std::string(kEpoch), .generation = 4};
  base::Result<Response> r = Call(ctx_, path_, req, options_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->code, Code::kStale);
  EXPECT_EQ(r->state.generation, 4);
  EXPECT_EQ(received_.get_future().get(), *EncodeRequest(req));
}

TEST_F(CallTest, AReplyThatFailsACheckOrNeverComesIsUnavailable) {
  serveOnce(
      [](const std::string&) { return reply(kState, R"("version":1,"code":"ok","Code":"ok")"); });
  EXPECT_EQ(ErrOf(Call(ctx_, path_, {.command = Command::kSnapshot}, options_)),
            ErrConnectionUnavailable);
  server_.join();

  // Closed without a reply, as the service does with a request it refuses.
  received_ = {};
  serveOnce([](const std::string&) { return std::string(); });
  EXPECT_EQ(ErrOf(Call(ctx_, path_, {.command = Command::kSnapshot}, options_)),
            ErrConnectionUnavailable);
}

TEST_F(CallTest, TheContextsEndClosesAPendingCall) {
  std::promise<void> release;
  auto released = release.get_future().share();
  serveOnce([released](const std::string&) {
    released.wait();
    return std::string();
  });
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return Call(ctx, path_, {.command = Command::kSnapshot}, options_);
  });
  // The request has arrived; the reply will never come before the context ends.
  received_.get_future().get();
  cancel();
  EXPECT_EQ(ErrOf(call.get()), ErrConnectionUnavailable);
  release.set_value();
}

TEST_F(CallTest, AReplyAfterTheDeadlineIsRefused) {
  std::promise<void> release;
  auto released = release.get_future().share();
  serveOnce([released](const std::string&) {
    released.wait();
    return reply(kState);
  });
  auto [ctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), 100ms);
  EXPECT_EQ(ErrOf(Call(ctx, path_, {.command = Command::kSnapshot}, options_)),
            ErrConnectionUnavailable);
  release.set_value();
  cancel();
}

// A pipe whose server is not the running service gets no byte of the request: not the device
// token, not even the frame header.
TEST_F(CallTest, AServerThatIsNotTheRunningServiceGetsNoByte) {
  Request connect{.command = Command::kConnect,
                  .device_token = base::Secret("device-token"),
                  .selection = autoconnect::Selection{.mode = "best"}};
  struct Case {
    std::string name;
    ServicePidFunc service_pid;
  } cases[] = {
      {"another process runs the service",
       [this](const base::Context&) { return base::Result<uint32_t>(own_pid_ + 1); }},
      {"the service is stopped",
       [](const base::Context&) -> base::Result<uint32_t> {
         return base::Fail(localipc::ErrPeerIdentityRejected);
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    received_ = {};
    serveOnce([](const std::string&) { return reply(kState); }, false);
    DialOptions options{.paths = paths_, .service_pid = c.service_pid};
    EXPECT_EQ(ErrOf(Dial(ctx_, path_, options)), localipc::ErrPeerIdentityRejected);
    EXPECT_EQ(received_.get_future().get(), "bytes:0");
    server_.join();

    received_ = {};
    serveOnce([](const std::string&) { return reply(kState); }, false);
    EXPECT_EQ(ErrOf(Call(ctx_, path_, connect, options)), ErrConnectionUnavailable);
    EXPECT_EQ(received_.get_future().get(), "bytes:0");
    server_.join();
  }
}

TEST_F(CallTest, OnlyThisUsersControlPipeIsDialled) {
  // Nothing serves these; the refusal comes before any open.
  const std::string other = *localipc::Endpoint("", *identity::SidForUid(4242));
  for (const std::string& path : {other, path_ + "x", std::string("quilo-vpn-management"),
                                  path_.substr(std::string_view("\\\\.\\pipe\\").size())}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrOf(Dial(ctx_, path, options_)), localipc::ErrEndpointRejected);
    EXPECT_EQ(ErrOf(Call(ctx_, path, {.command = Command::kSnapshot}, options_)),
              ErrConnectionUnavailable);
  }
  listener_->Close();
  EXPECT_EQ(ErrOf(Dial(ctx_, path_, options_)), localipc::ErrTransportUnavailable);
}

TEST_F(CallTest, ARequestTooLargeForAFrameIsNotSent) {
  received_ = {};
  serveOnce([](const std::string&) { return reply(kState); }, false);
  Request big{.account_origin = std::string(5000, 'a'), .command = Command::kConnect};
  EXPECT_EQ(ErrOf(Call(ctx_, path_, big, options_)), ErrCommandRejected);
  EXPECT_EQ(received_.get_future().get(), "bytes:0");
}

}  // namespace
}  // namespace quilo::control
