/*
 * Runs the pool against a real HTTP peer on loopback and checks reuse, retry and shutdown. The
 * fixture's dial counts its calls and wraps each connection in a FlakyStream whose flag lets a
 * test break writes on that connection alone. postOnce gives each post its own stream and ends it
 * before returning, so checks on Sockets and Idle see the settled state. mu_ guards the scripted
 * answer and the flags, which the peer's script and the dials also use.
 */
#include "proxyengine/second/xhttp_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/event.h"
#include "proxyengine/lifetime/cleanup.h"
#include "testing/httppeer/httppeer.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;

const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");
const base::Error kWriteFailed = base::Error::New("test write failed");

// A raw connection whose writes fail while fail_writes is set (a socket the server has dropped).
class FlakyStream final : public datapath::Stream {
 public:
  FlakyStream(std::unique_ptr<datapath::Stream> inner, std::shared_ptr<std::atomic<bool>> fail)
      : inner_(std::move(inner)), fail_(std::move(fail)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    // The failure comes before the inner stream is touched, so the peer sees nothing of the lost
    // write and its list of requests stays exact.
    if (fail_->load()) return kWriteFailed;
    return inner_->Write(data);
  }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<datapath::Stream> inner_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httppeer::Peer::Options o;
    o.address = kLoopback;
    o.script = [this](const httppeer::Request& r) {
      std::lock_guard lock(mu_);
      httppeer::Answer a = answer_;
      // Echoing the request gives the answer a body, so the pool has to drain it before the socket
      // can serve another post.
      a.body = "answer to " + r.body;
      return a;
    };
    auto peer = httppeer::Peer::Start(std::move(o));
    ASSERT_TRUE(peer.has_value());
    peer_ = std::move(*peer);
  }

  void setAnswer(httppeer::Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  // Dials the peer; the sockets it makes fail their writes once marked (all marked ones share
  // one flag per dial).
  httpwire::RawDialFunc dial() {
    return [this](const base::Context& ctx) -> base::Result<std::unique_ptr<datapath::Stream>> {
      // Counted before connecting, so even a dial that fails shows in dials_.
      dials_.fetch_add(1);
      auto conn = socket::DialTcp(ctx, kLoopback, peer_->port());
      if (!conn) return base::Fail(conn.error());
      auto flag = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard lock(mu_);
        flags_.push_back(flag);
      }
      return std::make_unique<FlakyStream>(
          std::make_unique<datapath::SocketStream>(std::move(*conn)), flag);
    };
  }

  httpwire::Request post(std::string data, httpwire::Headers headers = {}) {
    httpwire::Request r;
    r.method = "POST";
    r.authority = "peer.test";
    r.path = "/up/sid/0";
    r.headers = std::move(headers);
    r.body = std::make_shared<httpwire::BytesBody>(std::move(data));
    return r;
  }

  // One post on its own stream, which then ends (as the packet post's stream would).
  base::Error postOnce(PacketH1Pool& pool, httpwire::Request r,
                       const httpwire::RawDialFunc& d = {}) {
    auto stream = HttpStream::New(tasks_).stream;
    base::Error err = PostH1Packet(&pool, d ? d : dial(), stream, base::Context::Background(), r);
    stream->ProducerDone();
    // Ending the stream closes its lease. A socket that was not put back to idle is therefore gone
    // before the caller looks at the pool.
    EXPECT_TRUE(stream->Close().ok());
    return err;
  }

  base::Error waitPeer(const std::function<bool(const httppeer::Peer::Counts&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 60s);
    base::Error err = peer_->WaitFor(ctx, pred);
    cancel();
    return err;
  }

  std::mutex mu_;
  httppeer::Answer answer_;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags_;
  std::atomic<int> dials_{0};
  std::unique_ptr<httppeer::Peer> peer_;
  base::TaskGroup tasks_;
};

// The first post leaves its socket idle and the second borrows it, hence one dial and one
// connection for two requests.
TEST_F(PoolTest, ReusesASocketAfterACleanAnswer) {
  PacketH1Pool pool;
  EXPECT_TRUE(postOnce(pool, post("one")).ok());
  EXPECT_TRUE(postOnce(pool, post("two")).ok());
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(peer_->Connections(), 1);
  EXPECT_EQ(pool.Idle(), 1u);
  ASSERT_EQ(peer_->Seen().size(), 2u);
  EXPECT_EQ(peer_->Seen()[1].body, "two");
  EXPECT_TRUE(pool.Close().ok());
  EXPECT_EQ(pool.Sockets(), 0u);
  ASSERT_TRUE(waitPeer([](const auto& c) { return c.open == 0; }).ok());
}

// Either side can end the reuse: first the answer asks for the close, then the request's own
// header does. The third post asks for nothing but finds no idle socket, which makes three dials.
TEST_F(PoolTest, ConnectionCloseIsNotReused) {
  PacketH1Pool pool;
  setAnswer({.close = true});
  EXPECT_TRUE(postOnce(pool, post("one")).ok());
  EXPECT_EQ(pool.Sockets(), 0u);  // closed when the post's stream ended
  setAnswer({});
  EXPECT_TRUE(postOnce(pool, post("two", {{"Connection", "close"}})).ok());
  EXPECT_EQ(pool.Sockets(), 0u);
  EXPECT_TRUE(postOnce(pool, post("three")).ok());
  EXPECT_EQ(dials_.load(), 3);
  EXPECT_TRUE(pool.Close().ok());
}

// readAnswers reads at most 17 heads. With 16 interim answers the 200 is the 17th and still
// counts; with 17 the loop ends before the 200 is read. A 101 ends the exchange as a final answer
// whose status is not 200.
TEST_F(PoolTest, Answers) {
  struct Case {
    const char* name;
    httppeer::Answer answer;
    base::Error want;
  };
  const Case cases[] = {
      {"100 then 200", {.informational = 1}, {}},
      {"16 interim answers", {.informational = 16}, {}},
      {"17 interim answers", {.informational = 17}, ErrPacketTooManyInformational},
      {"101 is final", {.status = 101}, ErrPacketStatusNot200},
      {"404", {.status = 404}, ErrPacketStatusNot200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool for each case keeps an idle socket of one case from serving the next, so Idle is
    // 1 or 0 for this case alone.
    PacketH1Pool pool;
    setAnswer(c.answer);
    base::Error err = postOnce(pool, post("x"));
    if (c.want) {
      // The wanted error may be joined with others from reading or closing, so it is looked for
      // inside the result rather than compared with it.
      EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
      EXPECT_EQ(pool.Idle(), 0u);
    } else {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(pool.Idle(), 1u);
    }
    EXPECT_TRUE(pool.Close().ok());
  }
}

TEST_F(PoolTest, WriteFailureOnAReusedSocketIsTriedOnAFreshOne) {
  PacketH1Pool pool;
  EXPECT_TRUE(postOnce(pool, post("one")).ok());
  {
    std::lock_guard lock(mu_);
    // Flags are stored in dial order, so index 0 belongs to the socket the first post left idle.
    // The second post fails on it, closes it and dials once more, giving two dials but still two
    // requests at the peer.
    flags_[0]->store(true);  // the idle socket is gone from under us
  }
  EXPECT_TRUE(postOnce(pool, post("two")).ok());
  EXPECT_EQ(dials_.load(), 2);
  ASSERT_EQ(peer_->Seen().size(), 2u);
  EXPECT_EQ(peer_->Seen()[1].body, "two");
  // A write failure on a fresh socket is returned.
  auto failing = [this](const base::Context& ctx) {
    auto s = dial()(ctx);
    // The lock is taken only after dial has returned, because dial locks the same non-recursive
    // mutex to store its flag.
    std::lock_guard lock(mu_);
    flags_.back()->store(true);
    return s;
  };
  PacketH1Pool fresh;
  EXPECT_EQ(postOnce(fresh, post("three"), failing), kWriteFailed);
  EXPECT_EQ(fresh.Sockets(), 0u);
  EXPECT_TRUE(fresh.Close().ok());
  EXPECT_TRUE(pool.Close().ok());
}

// The post runs on a second thread and stops inside its dial until the pool's Close cancels it.
// Close then has to wait for the late connection to be closed, which is why Sockets is 0 right
// after it returns.
TEST_F(PoolTest, CloseDuringADialClosesTheLateSocket) {
  auto pool = std::make_shared<PacketH1Pool>();
  base::Event dialling;
  auto slow = [&](const base::Context& ctx) {
    dialling.Set();
    // The post's own context is the background one, so only the pool's cancel can end this wait.
    ctx.Wait();
    return dial()(base::Context::Background());  // a socket that arrives too late
  };
  base::Error post_err;
  std::thread poster([&] { post_err = postOnce(*pool, post("x"), slow); });
  ASSERT_TRUE(dialling.Wait(base::Context::Background()).ok());
  EXPECT_TRUE(pool->Close().ok());
  EXPECT_EQ(pool->Sockets(), 0u);
  poster.join();
  // The cancellation of the dial's context is what the post reports, although the dial itself
  // delivered a connection; nothing was written on it, so the peer counts no request.
  EXPECT_TRUE(base::Is(post_err, base::ErrCanceled)) << post_err.Text();
  EXPECT_EQ(peer_->Requests(), 0);
  // A borrow after the close dials nothing.
  const int dials = dials_.load();
  EXPECT_EQ(postOnce(*pool, post("y")), httpwire::ErrClosedPipe);
  EXPECT_EQ(dials_.load(), dials);
}

TEST_F(PoolTest, CloseWaitsForTheStreamsThatHoldLeases) {
  PacketH1Pool pool;
  auto stream = HttpStream::New(tasks_).stream;
  // PostH1Packet is called directly because postOnce would end the stream. The answer is clean and
  // the socket goes back to idle, yet the stream still counts as a holder in lease_streams_.
  ASSERT_TRUE(PostH1Packet(&pool, dial(), stream, base::Context::Background(), post("held")).ok());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(pool.Close().ok());
    closed.store(true);
  });
  // Close cannot finish while the post's stream is still open.
  EXPECT_FALSE(stream->Done());
  stream->ProducerDone();
  EXPECT_TRUE(stream->Close().ok());
  closer.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace quilo::second
