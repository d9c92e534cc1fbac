// The packet upload with fake dialer clients: post sizes while the batcher is held back, cut
// buffers, slots, the interval on a fake clock, a close before the start, a failed post, the
// close with posts in flight, and the move to a new client when one is used up.
#include "proxyengine/second/xhttp_upload.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"
#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;

// A dialer client that records its posts: it reports each request written at once, then does
// what behave says (success by default; a test may hold it until the post's context ends).
class FakeClient final : public XmuxConnection, public PacketPoster {
 public:
  using Behave = std::function<base::Error(const base::Context&, const std::string& seq)>;
  struct Post {
    std::string seq;
    size_t bytes = 0;
  };
  explicit FakeClient(Behave behave = {}) : behave_(std::move(behave)) {}

  base::Error PostPacket(const base::Context& ctx, const StreamTarget&, const std::string&,
                         const std::string& seq, MultiBuffer buffers) override {
    size_t n = 0;
    for (auto& b : buffers) n += b->Len();
    buffers.clear();
    {
      std::lock_guard lock(mu_);
      posts_.push_back({seq, n});
      cv_.notify_all();
    }
    auto trace = ctx.Value(httpwire::kClientTraceKey);
    if (trace && trace->wrote_request) trace->wrote_request({});
    base::Error err = behave_ ? behave_(ctx, seq) : base::Error();
    std::lock_guard lock(mu_);
    ++returned_;
    cv_.notify_all();
    return err;
  }
  bool IsClosed() const override { return false; }
  base::Error Close() override {
    closes_.fetch_add(1);
    return {};
  }

  // Waits (bounded, so that a broken test fails instead of hanging) for n posts.
  bool WaitPosts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return posts_.size() >= n; });
  }
  std::vector<Post> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  int Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }
  int Closes() const { return closes_.load(); }

 private:
  Behave behave_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  int returned_ = 0;
  std::atomic<int> closes_{0};
};

base::Error holdUntilEnded(const base::Context& ctx, const std::string&) {
  ctx.Wait();
  return ctx.Err();
}

XhttpTransportConfig noInterval() {
  XhttpTransportConfig c;
  c.min_posts_interval_ms = {0, 1};
  return c;
}

std::shared_ptr<PacketUpload> upload(std::shared_ptr<FakeClient> client,
                                     XhttpTransportConfig config, base::Clock* clock = nullptr) {
  PacketUpload::Options o;
  o.config = std::move(config);
  o.url = {"https", "peer.test", "/x"};
  o.session = "sid";
  o.client = std::move(client);
  if (clock) o.clock = clock;
  return PacketUpload::New(std::move(o));
}

std::vector<size_t> sizes(const std::vector<FakeClient::Post>& posts) {
  std::vector<size_t> out;
  for (const auto& p : posts) out.push_back(p.bytes);
  return out;
}

TEST(PacketUpload, HeldBackPostsCarryAPipeFullThe30msIntervalApart) {
  base::FakeClock clock;
  auto client = std::make_shared<FakeClient>();
  auto up = upload(client, {}, &clock);
  EXPECT_EQ(up->MaxUpload(), 1000000u);
  // Before the start the batcher is held back: the pipe takes 122 buffers (999,424 bytes, the
  // last one accepted at 991,232 held) and then refuses the next until it is read.
  const std::string full(999424, 'a');
  ASSERT_TRUE(up->Write(full).ok());
  std::thread more([&] { EXPECT_TRUE(up->Write(std::string(8192, 'b')).ok()); });
  up->Start([] {});
  ASSERT_TRUE(client->WaitPosts(1));  // the first post never waits for the interval
  // The second is formed only after the interval on the fake clock.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(client->Posts().size(), 1u);
  clock.Advance(29ms);
  EXPECT_EQ(client->Posts().size(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(client->WaitPosts(2));
  more.join();
  EXPECT_EQ(sizes(client->Posts()), (std::vector<size_t>{999424, 8192}));
  EXPECT_EQ(client->Posts()[0].seq, "0");
  EXPECT_EQ(client->Posts()[1].seq, "1");
  EXPECT_TRUE(up->Close().ok());
}

TEST(PacketUpload, ABufferLargerThanAPostIsCut) {
  auto client = std::make_shared<FakeClient>();
  XhttpTransportConfig c = noInterval();
  c.max_each_post_bytes = {5000, 5000};
  auto up = upload(client, c);
  EXPECT_EQ(up->MaxUpload(), 5000u);
  up->Start([] {});
  // The pipe's limit is 0: it takes one buffer at a time.
  ASSERT_TRUE(up->Write(std::string(2 * 8192, 'x')).ok());
  ASSERT_TRUE(client->WaitPosts(4));
  EXPECT_EQ(sizes(client->Posts()), (std::vector<size_t>{5000, 3192, 5000, 3192}));
  EXPECT_TRUE(up->Close().ok());
}

TEST(PacketUpload, SlotsAreOneToThirty) {
  for (const auto& [configured, slots] : {std::pair{0, 30}, {-4, 1}, {100, 30}, {7, 7}}) {
    XhttpTransportConfig c;
    c.max_buffered_posts = configured;
    EXPECT_EQ(upload(std::make_shared<FakeClient>(), c)->Slots(), slots) << configured;
  }
}

TEST(PacketUpload, AtMostSlotsPostsAreUnanswered) {
  auto client = std::make_shared<FakeClient>(holdUntilEnded);
  XhttpTransportConfig c = noInterval();
  c.max_buffered_posts = 2;
  auto up = upload(client, c);
  up->Start([] {});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(up->Write("p").ok());
    ASSERT_TRUE(client->WaitPosts(i + 1));
  }
  // A third post waits for a slot; the close ends the two that hold them.
  ASSERT_TRUE(up->Write("p").ok());
  EXPECT_TRUE(up->Close().ok());
  EXPECT_EQ(client->Posts().size(), 2u);
  EXPECT_EQ(client->Returned(), 2);
}

TEST(PacketUpload, WithoutAnIntervalPostsFollowAtOnce) {
  base::FakeClock clock;  // never advanced
  auto client = std::make_shared<FakeClient>();
  auto up = upload(client, noInterval(), &clock);
  up->Start([] {});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(up->Write("p").ok());
    ASSERT_TRUE(client->WaitPosts(i + 1));
  }
  EXPECT_TRUE(up->Close().ok());
}

TEST(PacketUpload, ACloseBeforeTheStartEndsAtOnceAndTheStartDoesNothing) {
  auto client = std::make_shared<FakeClient>();
  auto up = upload(client, noInterval());
  EXPECT_TRUE(up->Close().ok());
  bool failed = false;
  up->Start([&] { failed = true; });
  EXPECT_EQ(up->Write("late"), httpwire::ErrClosedPipe);
  EXPECT_TRUE(up->Close().ok());
  EXPECT_TRUE(client->Posts().empty());
  EXPECT_FALSE(failed);
}

TEST(PacketUpload, AFailedPostRetiresTheUploadAndTellsTheConnectionOnce) {
  auto client = std::make_shared<FakeClient>(
      [](const base::Context&, const std::string&) { return ErrPacketStatusNot200; });
  auto up = upload(client, noInterval());
  std::atomic<int> failures{0};
  base::Event failed;
  up->Start([&] {
    failures.fetch_add(1);
    failed.Set();
  });
  ASSERT_TRUE(up->Write("p").ok());
  ASSERT_TRUE(failed.Wait(base::Context::Background()).ok());
  EXPECT_EQ(up->Write("q"), httpwire::ErrClosedPipe);
  // The status is no cleanup failure: the close reports none.
  EXPECT_TRUE(up->Close().ok());
  EXPECT_EQ(failures.load(), 1);
}

TEST(PacketUpload, CloseWaitsForEveryPostInFlight) {
  auto client = std::make_shared<FakeClient>(holdUntilEnded);
  auto up = upload(client, noInterval());
  up->Start([] {});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(up->Write("p").ok());
    ASSERT_TRUE(client->WaitPosts(i + 1));
  }
  const base::Error first = up->Close();
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(client->Returned(), 10);
  EXPECT_EQ(up->Close(), first);
}

// The XMUX counting: a client allows two requests; the post that uses it up already goes through
// the next client, and a replaced client's lease is given back after its last post.
TEST(PacketUpload, AUsedUpClientPassesTheVeryPostToANewOne) {
  XmuxSettings s;
  s.request_times = {2, 2};
  std::vector<std::shared_ptr<FakeClient>> made;
  std::mutex made_mu;
  XmuxManager manager(s, [&] {
    auto c = std::make_shared<FakeClient>();
    std::lock_guard lock(made_mu);
    made.push_back(c);
    return c;
  });
  auto borrow = [&](const base::Context& ctx) -> base::Result<UploadClient> {
    auto b = manager.BorrowSelected(ctx);
    (void)manager.SettleRetirements(b.dropped);
    if (b.err) return base::Fail(b.err);
    return UploadClient{std::static_pointer_cast<FakeClient>(b.lease->Client().SharedConnection()),
                        b.lease};
  };
  auto first = borrow(base::Context::Background());
  ASSERT_TRUE(first);
  PacketUpload::Options o;
  o.config = noInterval();
  o.session = "sid";
  o.client = first->client;
  o.xmux = first->lease->Client().shared_from_this();
  o.lookup = borrow;
  auto up = PacketUpload::New(std::move(o));
  up->Start([] {});
  auto postsOf = [&](size_t i) {
    std::lock_guard lock(made_mu);
    return i < made.size() ? made[i]->Posts().size() : 0u;
  };
  const size_t expected[][3] = {{1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 2, 1}};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(up->Write("p").ok());
    // Each post is counted by the client it went to; wait for this one to be counted.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (postsOf(0) + postsOf(1) + postsOf(2) < i + 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
      std::this_thread::yield();
    }
    SCOPED_TRACE(i);
    EXPECT_EQ(postsOf(0), expected[i][0]);
    EXPECT_EQ(postsOf(1), expected[i][1]);
    EXPECT_EQ(postsOf(2), expected[i][2]);
  }
  EXPECT_TRUE(up->Close().ok());
  // The second client's lease went back with its last post: dropped and idle, it was closed.
  std::lock_guard lock(made_mu);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[1]->Closes(), 1);
  EXPECT_EQ(made[0]->Closes(), 0);  // its lease is the connection's, still held here
  EXPECT_TRUE(first->lease->Close().ok());
  EXPECT_EQ(made[0]->Closes(), 1);
}

}  // namespace
}  // namespace quilo::second
