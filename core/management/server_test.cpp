#include "core/management/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "core/localipc/frame_server.h"
#include "platform/identity/identity.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::management {
namespace {

// Whether the test runs with root's rights (effective uid 0).
bool runningAsRoot() {
  auto self = identity::Token::OfCurrentProcess();
  auto info = self ? self->Query() : base::Result<identity::TokenInfo>(base::Fail(self.error()));
  return info && info->effective_uid == 0;
}

using namespace std::chrono_literals;
using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

TEST(EndpointTest, NamesTheOwnersPipe) {
  const std::string sid = "S-1-5-21-1-2-3-1000";
  EXPECT_EQ(*Endpoint(sid), std::string(kPipePrefix) + base::Sha256Hex(sid));
  EXPECT_EQ(Endpoint(sid).value().size(), kPipePrefix.size() + 64);
  for (std::string_view bad : {"S-1-5-21-1-2-3-01000", "S-1-5-18", "s-1-5-21-1-2-3-1000", ""}) {
    EXPECT_EQ(Endpoint(bad).error(), ErrIdentity) << bad;
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) {
      GTEST_SKIP() << "the management pipe is served by LocalSystem";
    }
    owner_ = *identity::SidForUid(kOwnerUid);
    // The run folder is the temporary root itself: the management pipe's long name must still
    // fit a socket address.
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    paths_.run = root_.path();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    server_ = std::jthread([this] {
      result_ = ServeReady(
          ctx_, owner_,
          [this](const Peer& peer, const Request& req) {
            ++calls_;
            Response r;
            r.code = ReplyCode::kOK;
            r.epoch = "epoch";
            r.lease_id = peer.SID() == owner_ ? "owner" : "";
            r.operation_id = std::string(CommandText(req));
            return r;
          },
          &ready_, ServeOptions{.paths = paths_, .exchange_deadline = 3s});
    });
    auto ready = ready_.Pop(base::Context::Background());
    ASSERT_TRUE(ready.has_value());
    ASSERT_FALSE(*ready) << ready->Text();
    name_ = *Endpoint(owner_);
  }
  void TearDown() override {
    if (!server_.joinable()) return;
    cancel_();
    server_.join();
    EXPECT_FALSE(result_) << result_.Text();
  }

  static constexpr uint32_t kOwnerUid = 4242;
  static std::string statusRequest() {
    return R"({"version":1,"command":"status","epoch":"","operation_id":"","release_id":"","lease_id":""})";
  }

  TempRoot root_;
  paths::MachinePaths paths_;
  std::string owner_, name_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Queue<base::Error> ready_;
  base::Error result_;
  std::atomic<int> calls_{0};
  std::jthread server_;
};

TEST_F(ServerTest, TheOwnerIsAnsweredAndNobodyElse) {
  PeerProcess client(QUILO_MANAGEMENT_PEER,
                     {"--uid", std::to_string(kOwnerUid), root_.path(), name_, statusRequest()});
  const std::string line = client.ReadLine();
  EXPECT_NE(line.find("\"code\":\"ok\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"lease_id\":\"owner\""), std::string::npos) << line;
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(calls_.load(), 1);

  // Another user is not even admitted by the pipe.
  PeerProcess stranger(QUILO_MANAGEMENT_PEER,
                       {"--uid", "4343", root_.path(), name_, statusRequest()});
  EXPECT_NE(stranger.ReadLine(), line);
  stranger.Wait();
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ServerTest, AnotherAccountIsNotAnswered) {
  // This process is LocalSystem: admitted by the pipe, but not the owner.
  auto conn = pipe::Dial(paths_, name_, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  pipe::ConnectionStream stream(*conn);
  ASSERT_FALSE(WriteFrame(stream, statusRequest()));
  conn->SetDeadline(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(ReadFrame(stream).error(), ErrRequest);  // closed without a reply
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, ANinthClientIsClosedAtOnce) {
  // Eight connections, each answered once (a privileged command goes to the handler, which
  // verifies it) and then held open for their next exchange.
  const std::string recover =
      R"({"version":1,"command":"recover","epoch":"0123456789abcdef0123456789abcdef",)"
      R"("operation_id":"op-1","release_id":"","lease_id":""})";
  std::vector<pipe::Connection> busy;
  for (size_t i = 0; i < localipc::kMaxConnections; ++i) {
    auto c = pipe::Dial(paths_, name_, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(c.has_value());
    c->SetDeadline(std::chrono::steady_clock::now() + 5s);
    pipe::ConnectionStream stream(*c);
    ASSERT_FALSE(WriteFrame(stream, recover));
    auto answered = ReadFrame(stream);
    ASSERT_TRUE(answered.has_value()) << i;
    EXPECT_NE(answered->find("\"operation_id\":\"recover\""), std::string::npos) << *answered;
    busy.push_back(std::move(*c));
  }
  EXPECT_EQ(calls_.load(), 8);
  auto ninth = pipe::Dial(paths_, name_, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(ninth.has_value());
  ninth->SetDeadline(std::chrono::steady_clock::now() + 2s);
  char c;
  auto n = ninth->Read(&c, 1);
  // Closed, not answered and not left waiting until the deadline.
  if (n) {
    EXPECT_EQ(*n, 0u);
  } else {
    EXPECT_FALSE(base::Is(n.error(), pipe::ErrTimeout)) << n.error().Text();
  }
  // Cancelling closes the idle connections and ends the server with success (TearDown).
}

}  // namespace
}  // namespace quilo::management
