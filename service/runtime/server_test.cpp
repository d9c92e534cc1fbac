// The control server through the real pipe: the test process is the service (root) and the
// clients are processes of the principal user.
#include "service/runtime/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "core/controlproto/protocol.h"
#include "platform/identity/identity.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"
#include "service/runtime/control.h"
#include "service/runtime/testing/fakes.h"

namespace quilo::runtime {
namespace {

using pipe::testing::ErrOf;
using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

constexpr uint32_t kPrincipalUid = 4242;
constexpr uint32_t kStrangerUid = 4343;

// Whether the test runs with root's rights (effective uid 0).
bool runningAsRoot() {
  auto self = identity::Token::OfCurrentProcess();
  auto info = self ? self->Query() : base::Result<identity::TokenInfo>(base::Fail(self.error()));
  return info && info->effective_uid == 0;
}

std::string frameHex(size_t length, std::string_view payload = {}) {
  std::string header{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
  return base::HexEncode(header + std::string(payload));
}

class ServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "serving the control pipe needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    principal_ = *identity::SidForUid(kPrincipalUid);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
    }
  }

  ServerOptions options(std::chrono::milliseconds deadline = kHandlerDeadline) {
    ServerOptions o;
    o.paths = paths_;
    o.runtime = testing::FakeRuntimeOptions(guard_);
    o.handler_deadline = deadline;
    return o;
  }
  void start(std::chrono::milliseconds deadline = kHandlerDeadline) {
    auto s = Start(principal_, options(deadline));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }

  // One helper run as the given user; its report lines.
  std::vector<std::string> peer(std::vector<std::string> args, int lines = 1,
                                uint32_t uid = kPrincipalUid) {
    args.insert(args.begin(), {"--uid", std::to_string(uid)});
    PeerProcess p(QUILO_CONTROL_PEER, args);
    std::vector<std::string> out;
    for (int i = 0; i < lines; ++i) out.push_back(p.ReadLine());
    EXPECT_EQ(p.Wait(), 0);
    return out;
  }
  std::string request(const std::string& json, uint32_t uid = kPrincipalUid) {
    return peer({"request", root_.path(), server_->Address(), json}, 1, uid)[0];
  }
  std::string raw(const std::string& hex) {
    return peer({"raw", root_.path(), server_->Address(), hex})[0];
  }
  // The reply a helper printed, decoded.
  static Response reply(const std::string& line) {
    EXPECT_TRUE(line.starts_with("reply ")) << line;
    if (!line.starts_with("reply ")) return {};
    auto r = json::DecodeStrict<Response>(line.substr(6), controlproto::kFrameCap);
    EXPECT_TRUE(r.has_value()) << line;
    return r ? *r : Response{};
  }

  TempRoot root_;
  paths::MachinePaths paths_;
  std::string principal_;
  std::shared_ptr<testing::FakeGuard> guard_ = std::make_shared<testing::FakeGuard>();
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersThePrincipalsClients) {
  start();
  Response idle = reply(request(R"({"version":1,"command":"snapshot"})"));
  EXPECT_EQ(idle.version, 1);
  EXPECT_EQ(idle.code, Code::kOK);
  EXPECT_EQ(idle.state.phase, autoconnect::Phase::kIdle);
  EXPECT_EQ(idle.state.generation, 0);
  EXPECT_FALSE(idle.state.busy);
  ASSERT_EQ(idle.state.epoch.size(), 32u);
  EXPECT_EQ(idle.state.epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(idle.state, server_->Snapshot());

  // A snapshot request carrying a generation is rejected, with the full snapshot all the same.
  Response rejected = reply(request(R"({"version":1,"command":"snapshot","generation":5})"));
  EXPECT_EQ(rejected.code, Code::kRejected);
  EXPECT_EQ(rejected.state, idle.state);

  // A stop prepared against another service run is stale; the current epoch stops.
  EXPECT_EQ(
      reply(request(R"({"version":1,"command":"stop","epoch":"0123456789abcdef0123456789abcdef"})"))
          .code,
      Code::kStale);
  Response stopped =
      reply(request(R"({"version":1,"command":"stop","epoch":")" + idle.state.epoch + "\"}"));
  EXPECT_EQ(stopped.code, Code::kOK);
  EXPECT_EQ(stopped.state.generation, 1);

  // A client of another user gets nowhere (the pipe's descriptor already refuses its connect),
  // and the server goes on serving.
  EXPECT_TRUE(
      request(R"({"version":1,"command":"snapshot"})", kStrangerUid).starts_with("dial-error"));
  EXPECT_EQ(reply(request(R"({"version":1,"command":"snapshot"})")).code, Code::kOK);
}

// "connect" from the principal runs the whole attempt against fakes: the reply comes at once and
// a later snapshot shows the protected candidate.
TEST_F(ServerTest, ConnectReachesProtected) {
  testing::FakeCollaborators fakes(nullptr);
  const auto docs = testing::FixtureDocuments({"us-ss", "jp-tuic"}, base::RealClock().Now());
  ASSERT_EQ(docs.size(), 2u);
  fakes.planner->Answer(Plan{docs, std::nullopt});
  ServerOptions o = options();
  o.runtime = testing::FakeRuntimeOptions(fakes, nullptr);
  auto s = Start(principal_, std::move(o));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  server_ = std::move(*s);

  const std::string epoch = server_->Snapshot().epoch;
  Response connected = reply(request(R"({"version":1,"command":"connect","epoch":")" + epoch +
                                     R"(","device_token":"device-token-1","selection":{"mode":"best"}})"));
  EXPECT_EQ(connected.code, Code::kOK);
  EXPECT_EQ(connected.state.generation, 1);
  EXPECT_TRUE(connected.state.busy);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_->Snapshot().phase != autoconnect::Phase::kProtected &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Response now = reply(request(R"({"version":1,"command":"snapshot"})"));
  EXPECT_EQ(now.state.phase, autoconnect::Phase::kProtected);
  EXPECT_EQ(now.state.candidate, docs[0].Candidate());
  EXPECT_TRUE(now.state.traffic_blocked);

  Response stopped = reply(request(R"({"version":1,"command":"stop","epoch":")" + epoch +
                                   R"(","generation":1})"));
  EXPECT_EQ(stopped.code, Code::kOK);
  // The fakes go with this test: the server goes first.
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  server_.reset();
  EXPECT_EQ(fakes.guard->CountOf("Stop"), 1);
}

// A client of another user that gets past the pipe's descriptor (its effective user is root) and
// sends its whole request at once is closed unanswered: the request never reaches the runtime.
TEST_F(ServerTest, AnotherUsersRequestIsNeverRun) {
  start();
  const std::string epoch = server_->Snapshot().epoch;
  const std::string stop = R"({"version":1,"command":"stop","epoch":")" + epoch + "\"}";
  {
    PeerProcess stranger(QUILO_CONTROL_PEER, {"--uid", std::to_string(kStrangerUid) + ":0",
                                              "request", root_.path(), server_->Address(), stop});
    // Closed before or after its request went out, never answered.
    const std::string line = stranger.ReadLine();
    EXPECT_TRUE(line == "closed" || line.starts_with("write-error")) << line;
    EXPECT_EQ(stranger.Wait(), 0);
  }
  EXPECT_EQ(server_->Snapshot().generation, 0);
  // The principal's own stop goes through.
  EXPECT_EQ(reply(request(stop)).state.generation, 1);
}

TEST_F(ServerTest, RefusesMalformedRequestsWithoutReply) {
  start(std::chrono::milliseconds(500));  // the truncated payload waits for this deadline
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case closed[] = {
      {"length 0", frameHex(0)},
      {"length 4097", frameHex(4097)},
      {"a frame over 4096 bytes", frameHex(4097, std::string(4097, ' '))},
      {"truncated payload", frameHex(40, R"({"version":1)")},
      {"key twice in different case",
       frameHex(52, R"({"version":1,"command":"snapshot","COMMAND":"stop"})")},
      {"unknown key", frameHex(47, R"({"version":1,"command":"snapshot","extra":true})")},
      {"trailing bytes", frameHex(35, R"({"version":1,"command":"snapshot"}x)")},
      {"generation past int64",
       frameHex(60, R"({"version":1,"command":"stop","generation":9223372036854775808})")},
  };
  for (const Case& c : closed) {
    EXPECT_EQ(raw(c.hex), "closed") << c.name;
  }
  // Version 2 is a valid request with a refused value: it gets a reply.
  Response v2 = reply(request(R"({"version":2,"command":"snapshot"})"));
  EXPECT_EQ(v2.code, Code::kRejected);
  EXPECT_EQ(v2.state.epoch, server_->Snapshot().epoch);
}

TEST_F(ServerTest, NinthConnectionIsClosedAtOnce) {
  start(std::chrono::seconds(30));  // the eight held connections must outlast the ninth
  auto lines = peer({"flood", root_.path(), server_->Address(), "8"}, 3);
  EXPECT_EQ(lines[0], "held 8");
  EXPECT_EQ(lines[1], "extra closed");
  ASSERT_TRUE(lines[2].starts_with("held reply ")) << lines[2];
  EXPECT_EQ(reply(lines[2].substr(5)).code, Code::kOK);
}

TEST_F(ServerTest, OneServerPerProcessAndMachine) {
  start();
  EXPECT_EQ(ErrOf(Start(principal_, options())), ErrBusy);
  EXPECT_EQ(ErrOf(StartRestricted(principal_, "update-1", options())), ErrBusy);
  ASSERT_FALSE(server_->Shutdown(base::Context::Background()));
  server_.reset();

  // Another holder of the machine admission makes a start busy, and leaves nothing held.
  {
    auto held = admission::AcquireMachine(paths_);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(ErrOf(Start(principal_, options())), ErrBusy);
    ASSERT_FALSE((*held)->Close());
  }
  start();
}

TEST_F(ServerTest, FailedStartsReleaseEverything) {
  EXPECT_EQ(ErrOf(StartRestricted(principal_, "", options())), ErrCommandRejected);
  EXPECT_EQ(ErrOf(StartRestricted(principal_, "a/b", options())), ErrCommandRejected);
  EXPECT_EQ(ErrOf(Start("s-1-5-21-1-2-3-4", options())), ErrConnectionUnavailable);

  ServerOptions broken = options();
  const base::Error cause = base::Error::New("engine owner unavailable");
  broken.runtime.factories.engine = [&]() -> base::Result<EngineCollaborators> {
    return base::Fail(cause);
  };
  EXPECT_EQ(ErrOf(Start(principal_, std::move(broken))), cause);
  start();  // flag, admission and pipe name are free again
}

TEST_F(ServerTest, RestrictedStartReservesTheRuntime) {
  auto s = StartRestricted(principal_, "cold-recovery", options());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  server_ = std::move(s->server);
  const MaintenanceToken token = s->token;
  EXPECT_EQ(token.operation, "cold-recovery");
  EXPECT_EQ(token.epoch, server_->Snapshot().epoch);

  const std::string connect = R"({"version":1,"command":"connect","device_token":"tok",)"
                              R"("selection":{"mode":"best"},"epoch":")" +
                              token.epoch + "\"}";
  EXPECT_EQ(reply(request(connect)).code, Code::kBusy);
  EXPECT_EQ(reply(request(R"({"version":1,"command":"snapshot"})")).code, Code::kOK);
  EXPECT_FALSE(server_->ReleaseMaintenance(token));
  EXPECT_EQ(server_->ReleaseMaintenance(token), ErrRetiredState);
}

TEST_F(ServerTest, ShutdownInOrder) {
  start();
  guard_->FailWith("Close", base::Error::New("firewall busy"));
  // The runtime does not close: the server keeps serving and Shutdown may be tried again.
  EXPECT_EQ(server_->Shutdown(base::Context::Background()).Text(), "firewall busy");
  EXPECT_FALSE(server_->Done().IsSet());
  EXPECT_EQ(reply(request(R"({"version":1,"command":"snapshot"})")).code, Code::kOK);

  guard_->FailWith("Close", {});
  const std::string address = server_->Address();
  ASSERT_FALSE(server_->Shutdown(base::Context::Background()));
  EXPECT_TRUE(server_->Done().IsSet());
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));  // once is enough, twice is fine
  EXPECT_TRUE(peer({"request", root_.path(), address, R"({"version":1,"command":"snapshot"})"})[0]
                  .starts_with("dial-error"));
  server_.reset();
  start();
}

// The developer tool, as the service's own user (root is its own principal here).
TEST_F(ServerTest, PipectlPrintsTheReply) {
  principal_ = std::string(identity::kLocalSystemSid);
  start();
  // Run through a shell that reports the exit status on a line of its own: the reply must be one
  // whole line.
  PeerProcess pipectl("/bin/sh", {"-c", "\"$0\" \"$@\"; echo \"exit $?\"", QUILO_PIPECTL, "--root",
                                  root_.path(), "--principal", principal_,
                                  R"({"version":1,"command":"snapshot"})"});
  const std::string text = pipectl.ReadLine();
  EXPECT_EQ(pipectl.ReadLine(), "exit 0");
  EXPECT_EQ(pipectl.Wait(), 0);
  EXPECT_EQ(reply("reply " + text).state, server_->Snapshot());
}

}  // namespace
}  // namespace quilo::runtime
