/*
 * Checks error joining, close-once behaviour, unwrapping and byte counting against a fake
 * connection. The fake sits at the bottom of each wrapper stack and counts the calls that reach
 * it, so a test compares what the caller was told with what really arrived. Its close result, its
 * half-close support and a throwing close can be set for each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/lifetime/connection.h"

namespace quilo::lifetime {
namespace {

const base::Error kResult = base::Error::New("read failed");
const base::Error kCleanup = base::Error::New("close failed");

TEST(WithCleanup, JoinsTheResultWithAFailureThatWrapsTheCleanup) {
  EXPECT_FALSE(WithCleanup({}, {}));
  // The optional cleanup error is empty here, so WithCleanup returns before it builds a failure.
  EXPECT_EQ(WithCleanup(kResult, {}), kResult);  // the same value, no join

  base::Error only = WithCleanup({}, kCleanup);
  // The empty result adds no line of its own to the text; compare the two lines expected below
  // when both errors are present.
  EXPECT_EQ(only.Text(), "native cleanup incomplete");
  EXPECT_TRUE(base::Is(only, kCleanup));
  EXPECT_EQ(CleanupCause(only), kCleanup);

  base::Error both = WithCleanup(kResult, kCleanup);
  EXPECT_EQ(both.Text(), "read failed\nnative cleanup incomplete");
  EXPECT_TRUE(base::Is(both, kResult));
  EXPECT_TRUE(base::Is(both, kCleanup));
  EXPECT_EQ(CleanupCause(both), kCleanup);
}

TEST(CleanupCause, FindsTheFirstFailureThroughWrapsAndJoins) {
  const base::Error first = base::Error::New("first cleanup");
  const base::Error second = base::Error::New("second cleanup");
  const base::Error other = base::Error::New("other");
  // A join that already holds a failure with cause second. The last case passes it in as a cleanup
  // error itself, to see which of the two nested causes is reported.
  const base::Error inner = WithCleanup(kResult, second);
  struct Case {
    const char* what;
    base::Error err;
    base::Error cause;
  };
  // In the fourth case first lies under a join, a wrap and another join, while second is nearer
  // the top; first still wins because its branch is searched to the bottom before the next member.
  // In the last case the search stops at the outer failure, so the cause is the whole of inner and
  // not second.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no failure anywhere", base::Wrap(base::Join({kResult, other}), "dial: %w"), {}},
      {"a wrap of a join holding one",
       base::Wrap(base::Join({other, WithCleanup({}, first)}), "copy: %w"), first},
      {"nested both ways: the earlier, deeper one first",
       base::Join({base::Wrap(WithCleanup(kResult, first), "write: %w"), WithCleanup({}, second)}),
       first},
      {"a failure of a failure: the outer one's cause", WithCleanup({}, inner), inner},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanupCause(c.err), c.cause) << c.what;
  }
}

// A connection that records what reached it.
class FakeConnection : public Connection {
 public:
  // By default Close succeeds with an empty error and CloseRead is refused, like a connection
  // without half-close.
  explicit FakeConnection(base::Error close_result = {}, bool half_close = false)
      : close_result_(std::move(close_result)), half_close_(half_close) {}

  // Claims to have filled buf without touching it, so the byte count a wrapper sees equals the
  // buffer's size.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    reads.fetch_add(1);
    return buf.size();
  }
  base::Error Write(std::span<const uint8_t>) override {
    writes.fetch_add(1);
    return {};
  }
  using Stream::Write;
  void CloseWrite() override {}
  void Abort() override {}
  base::Error CloseRead() override {
    if (!half_close_) return ErrUnsupportedOperation;
    read_closes.fetch_add(1);
    return {};
  }
  base::Error Close() override {
    // Counted before the throw, so that a close that ends in an exception still shows up in the
    // counter.
    closes.fetch_add(1);
    if (throw_on_close) throw std::runtime_error("close blew up");
    return close_result_;
  }

  // Atomic because the concurrent test may reach the fake from several threads; a second close
  // would then be counted and not lost.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> closes{0};
  std::atomic<int> read_closes{0};
  bool throw_on_close = false;

 private:
  base::Error close_result_;
  bool half_close_;
};

// A wrapper that changes what it carries (a security layer): not looked through.
class OpaqueConnection : public FakeConnection {
 public:
  // Keeps inner but does not override Wrapped, so the null from Connection is what ends Unwrap
  // here.
  explicit OpaqueConnection(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Connection> inner_;
};

TEST(CloseOnceConnection, ClosesTheWrappedConnectionOnceWithOneStoredResult) {
  // The fake's close gives an error on purpose: a second caller that got an empty result instead
  // of the stored one would be noticed.
  auto fake = std::make_shared<FakeConnection>(kCleanup);
  auto conn = NewCloseOnceConnection(fake);
  EXPECT_EQ(conn->Close(), kCleanup);
  EXPECT_EQ(conn->Close(), kCleanup);
  EXPECT_EQ(fake->closes.load(), 1);

  // Reads and writes still reach the wrapped connection after the close.
  uint8_t buf[4];
  // The two checks point opposite ways: a Result is true when it holds a value, an Error is true
  // when something failed.
  EXPECT_TRUE(conn->Read(buf));
  EXPECT_FALSE(conn->Write(std::string_view("x")));
  EXPECT_EQ(fake->reads.load(), 1);
  EXPECT_EQ(fake->writes.load(), 1);
}

TEST(CloseOnceConnection, ConcurrentClosesShareOneClose) {
  const base::Error refused = base::Error::New("close refused");
  auto fake = std::make_shared<FakeConnection>(refused);
  auto conn = NewCloseOnceConnection(fake);
  constexpr int kThreads = 8;
  // Holds each thread until all eight have started, which makes it likely that their closes
  // overlap.
  std::latch start(kThreads);
  std::vector<base::Error> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = conn->Close();
    });
  }
  // The joins must come before the checks: they end the writes to results and make them visible
  // here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake->closes.load(), 1);
  for (const base::Error& r : results) EXPECT_EQ(r, refused);
}

TEST(CloseOnceConnection, AThrowingCloseIsContainedAndReportedToEveryCaller) {
  auto fake = std::make_shared<FakeConnection>();
  fake->throw_on_close = true;
  auto conn = NewCloseOnceConnection(fake);
  EXPECT_EQ(conn->Close(), ErrConnectionCloseIncomplete);
  // The exception is swallowed by the first call and its fallback result is stored, so this call
  // gets the same error without closing again, as the count of 1 shows.
  EXPECT_EQ(conn->Close(), ErrConnectionCloseIncomplete);
  EXPECT_EQ(fake->closes.load(), 1);
}

TEST(CloseOnceConnection, NeverWrapsTwice) {
  auto conn = NewCloseOnceConnection(std::make_shared<FakeConnection>());
  // Held as the base type, so the wrapper can be recognised only through the virtual AsCloseOnce.
  std::shared_ptr<Connection> as_connection = conn;
  auto again = NewCloseOnceConnection(as_connection);
  EXPECT_EQ(again.get(), conn.get());
  EXPECT_EQ(NewCloseOnceConnection(nullptr), nullptr);
}

TEST(CloseOnceConnection, HalfClosesAreForwardedAndAreNotTheClose) {
  auto plain = std::make_shared<FakeConnection>();
  auto conn = NewCloseOnceConnection(plain);
  EXPECT_EQ(conn->CloseRead(), ErrUnsupportedOperation);
  // The refused half-close before this must not use up the single close: this call still reaches
  // the fake, which returns its empty result.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(plain->closes.load(), 1);

  auto halving = std::make_shared<FakeConnection>(kCleanup, /*half_close=*/true);
  auto conn2 = NewCloseOnceConnection(halving);
  EXPECT_FALSE(conn2->CloseRead());
  EXPECT_EQ(halving->read_closes.load(), 1);
  EXPECT_EQ(halving->closes.load(), 0);
  EXPECT_EQ(conn2->Close(), kCleanup);  // the half-close stored nothing
  EXPECT_EQ(halving->closes.load(), 1);
}

TEST(Unwrap, PassesThroughBothWrappersInEitherNesting) {
  auto transport = std::make_shared<FakeConnection>();
  // The two wrappers are stacked in both orders, then four deep, over the same transport, so each
  // Unwrap below has to end at the same pointer.
  auto counted_once = std::make_shared<CountingConnection>(NewCloseOnceConnection(transport));
  auto once_counted = NewCloseOnceConnection(std::make_shared<CountingConnection>(transport));
  auto deep = NewCloseOnceConnection(std::make_shared<CountingConnection>(
      NewCloseOnceConnection(std::make_shared<CountingConnection>(transport))));
  auto opaque = std::make_shared<OpaqueConnection>(transport);
  auto around_opaque = std::make_shared<CountingConnection>(NewCloseOnceConnection(opaque));

  EXPECT_EQ(Unwrap(counted_once.get()), transport.get());
  EXPECT_EQ(Unwrap(once_counted.get()), transport.get());
  EXPECT_EQ(Unwrap(deep.get()), transport.get());
  EXPECT_EQ(Unwrap(transport.get()), transport.get());
  // Two wrappers are passed, then the opaque layer is returned although it carries transport.
  EXPECT_EQ(Unwrap(around_opaque.get()), opaque.get());  // stops at what it cannot see through
  EXPECT_EQ(Unwrap(nullptr), nullptr);
}

TEST(CountingConnection, CountsWhatPassesAndClosesThrough) {
  auto transport = std::make_shared<FakeConnection>(kCleanup);
  // Built directly on the transport with no close-once layer between, so the close at the end is
  // forwarded straight to the fake.
  CountingConnection counted(transport);
  uint8_t buf[16];
  ASSERT_TRUE(counted.Read(buf));
  EXPECT_FALSE(counted.Write(std::string_view("hello")));
  // The fake reports the full buffer, 16 bytes; the write adds the 5 bytes of "hello" to the other
  // counter.
  EXPECT_EQ(counted.BytesRead(), sizeof(buf));
  EXPECT_EQ(counted.BytesWritten(), 5u);
  EXPECT_EQ(counted.Socket(), nullptr);  // a relay copies through it, so every byte is counted
  EXPECT_EQ(counted.Close(), kCleanup);
  EXPECT_EQ(transport->closes.load(), 1);
}

}  // namespace
}  // namespace quilo::lifetime
