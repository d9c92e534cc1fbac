#include "core/localipc/frame_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <type_traits>

#include "core/localipc/localipc.h"
#include "platform/identity/identity.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::localipc {
namespace {

using namespace std::chrono_literals;
using pipe::testing::ErrOf;
using pipe::testing::TempRoot;

constexpr size_t kCap = 64;

// Every server names its protocol's frame cap: options without one do not compile.
static_assert(!std::is_default_constructible_v<FrameServerOptions>);
static_assert(!std::is_default_constructible_v<FrameCap>);
const base::Error kRefused = base::Error::New("refused");

bool runningAsRoot() {
  auto self = identity::Token::OfCurrentProcess();
  auto info = self ? self->Query() : base::Result<identity::TokenInfo>(base::Fail(self.error()));
  return info && info->effective_uid == 0;
}

// What the sessions of a test saw. A request "slow..." waits until released; "fail" is refused;
// anything else is answered at once with "re:" and the request.
struct Recorder {
  std::atomic<int> opened{0};
  base::Queue<std::string> started;
  base::Event release;
  bool refuse_open = false;
};

class RecordingSession final : public Session {
 public:
  explicit RecordingSession(Recorder& r) : r_(r) {}
  base::Result<std::string> Answer(std::string& request) override {
    (void)r_.started.Push(request);
    if (request == "fail") return base::Fail(kRefused);
    if (request.starts_with("slow")) (void)r_.release.Wait(base::Context::Background());
    return "re:" + request;
  }

 private:
  Recorder& r_;
};

OpenSession recordingOpen(Recorder& r) {
  return [&r](const pipe::Connection&) -> base::Result<std::unique_ptr<Session>> {
    ++r.opened;
    if (r.refuse_open) return base::Fail(kRefused);
    return std::make_unique<RecordingSession>(r);
  };
}

std::string frame(std::string_view payload) {
  const size_t n = payload.size();
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         std::string(payload);
}

// A real pipe of this process (root), served by a frame server under test.
class FrameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "creating a pipe needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
  }
  void TearDown() override {
    recorder_.release.Set();
    server_.reset();
  }

  void start(bool several, std::chrono::milliseconds deadline = 30s) {
    auto l = pipe::Listener::Listen(paths_, kName, {.sddl = "D:P(A;;GA;;;SY)"});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    auto s = FrameServer::Start(std::make_unique<PipeAcceptor>(std::move(*l)),
                                recordingOpen(recorder_),
                                {.frame_cap = kCap, .exchange_deadline = deadline,
                                 .several_exchanges = several});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }

  // A client that has sent the bytes (usually whole frames). A client the server may close at
  // once need not get its bytes out.
  pipe::Connection send(const std::string& bytes, bool may_be_closed = false) {
    auto c = pipe::Dial(paths_, kName, std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return {};
    c->SetDeadline(std::chrono::steady_clock::now() + 20s);
    base::Error written = c->Write(bytes);
    if (!may_be_closed) {
      EXPECT_FALSE(written) << written.Text();
    }
    return std::move(*c);
  }
  // The next reply, or "closed" when the server ended the connection without one.
  static std::string reply(pipe::Connection& c) {
    pipe::ConnectionStream stream(c);
    auto r = base::ReadFrame(stream, kCap, kRefused);
    return r ? *r : "closed";
  }
  // Waits for the session of one more request to start; that request.
  std::string nextStarted() { return recorder_.started.Pop(base::Context::Background()).value(); }

  static constexpr std::string_view kName = "frame-server-test";
  TempRoot root_;
  paths::MachinePaths paths_;
  Recorder recorder_;
  std::unique_ptr<FrameServer> server_;
};

// A slow command holds only its own connection: later clients are accepted and answered while it
// runs, the ninth connection is closed unread while eight are slow, and Close lets the slow ones
// finish with their replies.
TEST_F(FrameServerTest, SlowCommandsHoldOnlyTheirOwnConnections) {
  start(/*several=*/false);
  std::vector<pipe::Connection> slow;
  slow.push_back(send(frame("slow-0")));
  EXPECT_EQ(nextStarted(), "slow-0");

  for (int i = 0; i < 3; ++i) {
    pipe::Connection quick = send(frame("quick"));
    EXPECT_EQ(reply(quick), "re:quick") << i;
    EXPECT_EQ(reply(quick), "closed") << i;  // one request per connection
    EXPECT_EQ(nextStarted(), "quick");
  }

  std::set<std::string> expected, started;
  for (size_t i = 1; i < kMaxConnections; ++i) {
    const std::string name = "slow-" + std::to_string(i);
    slow.push_back(send(frame(name)));
    expected.insert(name);
  }
  while (started.size() < expected.size()) started.insert(nextStarted());
  EXPECT_EQ(started, expected);

  // Eight are being served: the ninth is closed at once, its request never read.
  pipe::Connection ninth = send(frame("quick"), /*may_be_closed=*/true);
  EXPECT_EQ(reply(ninth), "closed");
  EXPECT_EQ(recorder_.opened.load(), 11);
  EXPECT_FALSE(recorder_.started.TryPop().has_value());

  // Closing stops accepting; the slow ones are still answered.
  server_->Close();
  EXPECT_EQ(ErrOf(pipe::Dial(paths_, kName)), pipe::ErrNotFound);
  EXPECT_FALSE(server_->Done().IsSet());
  recorder_.release.Set();
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(reply(slow[i]), "re:slow-" + std::to_string(i));
  }
  EXPECT_FALSE(server_->Done().Wait(base::Context::Background()));
  EXPECT_FALSE(server_->AcceptError());
}

TEST_F(FrameServerTest, OneRequestOrSeveralPerConnection) {
  struct Case {
    const char* name;
    bool several;
    bool refuse_open;
    std::string sent;
    std::vector<std::string> replies;
    bool server_closes;  // after the replies; otherwise it waits for the next request
    int opened;
  };
  const Case cases[] = {
      {"one request: what follows is never read", false, false, frame("a") + frame("b"),
       {"re:a"}, true, 1},
      {"several: the session is opened once", true, false, frame("a") + frame("b") + frame("c"),
       {"re:a", "re:b", "re:c"}, false, 1},
      {"a refused request ends the exchanges", true, false,
       frame("a") + frame("fail") + frame("b"), {"re:a"}, true, 1},
      {"a frame over the cap", true, false, frame("a") + frame(std::string(kCap + 1, 'x')),
       {"re:a"}, true, 1},
      {"an empty frame, before any session", true, false, frame(""), {}, true, 0},
      {"a refused peer", true, true, frame("a"), {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.opened = 0;
    recorder_.refuse_open = c.refuse_open;
    start(c.several);
    pipe::Connection conn = send(c.sent);
    for (const std::string& r : c.replies) EXPECT_EQ(reply(conn), r);
    if (c.server_closes) {
      EXPECT_EQ(reply(conn), "closed");
    }
    conn.Close();  // the client ends its exchanges
    server_.reset();
    EXPECT_EQ(recorder_.opened.load(), c.opened);
    while (recorder_.started.TryPop()) {
    }
  }
}

TEST_F(FrameServerTest, ARequestThatDoesNotArriveInTimeIsClosed) {
  start(/*several=*/false, 500ms);
  pipe::Connection silent = send(std::string("\0\0", 2));  // half a header, then nothing
  EXPECT_EQ(reply(silent), "closed");
  EXPECT_EQ(recorder_.opened.load(), 0);
  pipe::Connection next = send(frame("a"));
  EXPECT_EQ(reply(next), "re:a");
}

TEST_F(FrameServerTest, InterruptBreaksOffEveryConnection) {
  start(/*several=*/true);
  pipe::Connection idle = send(frame("a"));
  EXPECT_EQ(reply(idle), "re:a");  // now waiting for its next request
  pipe::Connection silent = send("");
  server_->Interrupt();
  EXPECT_EQ(reply(idle), "closed");
  EXPECT_EQ(reply(silent), "closed");
  EXPECT_FALSE(server_->Done().Wait(base::Context::Background()));
  EXPECT_FALSE(server_->AcceptError());
  EXPECT_EQ(ErrOf(pipe::Dial(paths_, kName)), pipe::ErrNotFound);
}

// A listener that hands out the results it is given, then blocks until closed.
class ScriptedAcceptor final : public Acceptor {
 public:
  base::Queue<base::Result<pipe::Connection>> results;
  base::Result<pipe::Connection> Accept() override {
    auto r = results.Pop(base::Context::Background());
    if (!r) return base::Fail(pipe::ErrClosed);
    return std::move(*r);
  }
  void Close() override { results.Close(); }
};

TEST(FrameServerAcceptTest, RefusedClientsAreSkippedAndAFailedListenerEndsTheServer) {
  auto acceptor = std::make_unique<ScriptedAcceptor>();
  ScriptedAcceptor& script = *acceptor;
  const base::Error broken = base::Error::New("listener broke");
  (void)script.results.Push(base::Result<pipe::Connection>(base::Fail(ErrPeerIdentityRejected)));
  std::atomic<int> ended{0};
  Recorder recorder;
  auto server = FrameServer::Start(std::move(acceptor), recordingOpen(recorder),
                                   {.frame_cap = kCap, .accepting_ended = [&ended] { ++ended; }});
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE((*server)->Done().IsSet());
  (void)script.results.Push(base::Result<pipe::Connection>(base::Fail(broken)));
  EXPECT_FALSE((*server)->Done().Wait(base::Context::Background()));
  EXPECT_EQ((*server)->AcceptError(), broken);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(recorder.opened.load(), 0);

  // Ended by Close: no error.
  auto closed = FrameServer::Start(std::make_unique<ScriptedAcceptor>(), recordingOpen(recorder),
                                   {.frame_cap = kCap, .accepting_ended = [&ended] { ++ended; }});
  ASSERT_TRUE(closed.has_value());
  (*closed)->Close();
  EXPECT_FALSE((*closed)->Done().Wait(base::Context::Background()));
  EXPECT_FALSE((*closed)->AcceptError());
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace quilo::localipc
