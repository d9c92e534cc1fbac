// The UDP side of the second engine on the fake clock: the UDP dispatcher's entry, the SOCKS UDP
// association and the SOCKS inbound's UDP ASSOCIATE, with in-memory sockets and routing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/event.h"
#include "base/fake_clock.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/socks_inbound.h"
#include "proxyengine/second/temp_udp.h"
#include "proxyengine/second/testing/pipe_connection.h"
#include "proxyengine/second/udp_dispatcher.h"
#include "proxyengine/second/udp_flow.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;
using testing::PipeConnection;

// A view, not a copy: the string behind s must outlive the span. A temporary argument is enough
// for a call that uses the bytes before it returns, since it lives to the end of the full
// expression.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Copies s into a fresh buffer and sets end to its length, so s has to fit the buffer's data. The
// target is not set here; a test that needs one sets it on the result, and the flow test leaves it
// out on purpose.
BufferPtr datagram(std::string_view s) {
  BufferPtr b = NewBuffer();
  std::memcpy(b->data.data(), s.data(), s.size());
  b->end = s.size();
  return b;
}

// The parse result is dereferenced unchecked, so ip must be a valid literal. The port is taken as
// given, zero included, which the flow's input check relies on.
Destination udpTo(const char* ip, uint16_t port) {
  Destination d{TargetNetwork::kUdp, {}};
  d.address.ip = *base::IpAddress::Parse(ip);
  d.address.port = port;
  return d;
}

// A receipt whose close is seen by the test and returns what the test set.
class FakeReceipt final : public DispatchReceipt {
 public:
  FakeReceipt(std::shared_ptr<Pipe> up, std::shared_ptr<Pipe> down, base::Error result)
      : up_(std::move(up)), down_(std::move(down)), result_(std::move(result)) {}
  // Interrupts both pipes before anything else, so whoever still reads or writes the link is
  // released. The count goes up before the event is set, so a test woken by Closed() already sees
  // this close in Closes(). Calls are not merged: a second one counts again, which is how a test
  // can tell that the receipt was closed exactly once.
  base::Error CloseAndWait() override {
    up_->Interrupt();
    down_->Interrupt();
    closes_.fetch_add(1);
    closed_.Set();
    return result_;
  }
  // No task feeds the link here, the test itself plays the outbound, so there is nothing to wait
  // for.
  void WaitProducer() override {}
  const base::Event& Closed() const { return closed_; }
  int Closes() const { return closes_.load(); }

 private:
  std::shared_ptr<Pipe> up_, down_;
  base::Error result_;
  std::atomic<int> closes_{0};
  base::Event closed_;
};

// Routing whose outbound is the test: each dispatch's outbound end (the uplink to read, the
// downlink to answer on) and receipt are kept in order.
class FakeRouting final : public RetainedDispatcher {
 public:
  // Holds shared pointers, so the test can still inspect the pipes and the receipt after the
  // dispatcher has let go of the entry.
  struct Run {
    std::shared_ptr<Pipe> up, down;
    std::shared_ptr<FakeReceipt> receipt;
    Destination dest;
  };
  base::Error Close() override { return {}; }
  // Goes through the receipt variant, so this dispatch is recorded as a run too; the receipt is
  // then reachable only through that run.
  base::Result<Link> Dispatch(const base::Context& ctx, const Destination& dest) override {
    Dispatched d = DispatchWithReceipt(ctx, dest);
    return d.link;
  }
  // Records the run before returning, so a test may wait for it from another thread. The receipt
  // is built from the current receipt_result, which therefore has to be set before the dispatch;
  // changing it later does not affect receipts already made.
  Dispatched DispatchWithReceipt(const base::Context&, const Destination& dest) override {
    auto up = std::make_shared<Pipe>();
    auto down = std::make_shared<Pipe>();
    auto receipt = std::make_shared<FakeReceipt>(up, down, receipt_result);
    {
      std::lock_guard lock(mu_);
      runs_.push_back({up, down, receipt, dest});
    }
    cv_.notify_all();
    // The dispatching side reads from down and writes to up, the reverse of the test's view.
    // Without with_receipt the caller gets null, but the run still holds the receipt.
    return {Link{down, up}, with_receipt ? receipt : nullptr, {}};
  }
  base::Error Start() override { return {}; }

  // The n-th dispatch (from 0), waiting for it.
  Run WaitRun(size_t n) {
    // Returns a copy, so the lock is not held while the test uses the run. There is no time limit:
    // a dispatch that never comes hangs the test instead of failing it.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return runs_.size() > n; });
    return runs_[n];
  }
  // A snapshot that does not wait. Use WaitRun when the dispatch may still be under way on another
  // thread.
  size_t Runs() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }

  base::Error receipt_result;
  bool with_receipt = true;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
};

// Responses the UDP dispatcher handed back, waited for one by one.
class Responses {
 public:
  // The callback captures this, so the collector must outlive the dispatcher that holds it. The
  // payload is copied to a string, and the source is kept as text to make the comparison in the
  // test simple.
  UdpDispatcher::Response Callback() {
    return [this](const base::Context&, BufferPtr b, const Destination& source) {
      std::lock_guard lock(mu_);
      got_.emplace_back(text(b->Bytes()), source.address.String());
      cv_.notify_all();
    };
  }
  // Takes the oldest response out of the queue, so successive calls see the responses in the order
  // they were handed back.
  std::pair<std::string, std::string> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !got_.empty(); });
    auto r = got_.front();
    got_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> got_;
};

std::string readDatagram(Pipe& up) {
  auto mb = up.ReadMulti();
  if (!mb || mb->empty()) return "<none>";
  std::string s;
  for (BufferPtr& b : *mb) s += text(b->Bytes());
  return s;
}

// The order of the members matters: udp is declared last and so destroyed first, while the clock,
// the routing and the response collector it points to still exist.
struct UdpFixture {
  explicit UdpFixture(bool strict = true) {
    UdpDispatcher::Options o;
    o.dispatcher = &routing;
    o.response = responses.Callback();
    o.strict = strict;
    o.clock = &clock;
    udp = std::make_unique<UdpDispatcher>(std::move(o));
  }
  base::FakeClock clock;
  FakeRouting routing;
  Responses responses;
  std::unique_ptr<UdpDispatcher> udp;
};

TEST(UdpDispatcher, OneEntryCarriesEveryDestinationAndRetiresOneToTwoPeriodsAfterTheLastRead) {
  UdpFixture f;
  const base::Context ctx = base::Context::Background();
  f.udp->Dispatch(ctx, udpTo("192.0.2.1", 53), datagram("one"));
  FakeRouting::Run run = f.routing.WaitRun(0);
  EXPECT_EQ(run.dest.address.String(), "192.0.2.1:53");
  {
    auto mb = run.up->ReadMulti();
    ASSERT_TRUE(mb);
    ASSERT_EQ(mb->size(), 1u);
    EXPECT_EQ(text((*mb)[0]->Bytes()), "one");
    ASSERT_TRUE((*mb)[0]->target);
    EXPECT_EQ((*mb)[0]->target->String(), "192.0.2.1:53");
  }
  // A second destination goes into the same link, naming its own target.
  f.udp->Dispatch(ctx, udpTo("192.0.2.2", 123), datagram("two"));
  {
    auto mb = run.up->ReadMulti();
    ASSERT_TRUE(mb);
    EXPECT_EQ((*mb)[0]->target->String(), "192.0.2.2:123");
  }
  EXPECT_EQ(f.routing.Runs(), 1u);

  // The timer is armed on the reader's side, so the test waits until the clock has a waiter.
  // Advancing earlier would let the period start at 30 s instead of 0, and all the later times
  // would shift.
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));  // the idle timer of the reader's start
  f.clock.Advance(30s);
  // An answer at 30 s: its own source from then on.
  BufferPtr answer = datagram("back");
  // Names the second destination, although the entry was dispatched to the first. The expected
  // source can therefore come only from the buffer, not from the entry's own destination.
  answer->target = udpTo("192.0.2.2", 123).address;
  MultiBuffer mb;
  mb.push_back(std::move(answer));
  ASSERT_FALSE(run.down->WriteMulti(std::move(mb)));
  // Waiting for the response also fixes the time of the read: it has happened at 30 s, before the
  // clock moves on.
  EXPECT_EQ(f.responses.Next(), std::make_pair(std::string("back"), std::string("192.0.2.2:123")));

  f.clock.Advance(30s);  // the check at 60 s finds the read: the timer is armed again
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  EXPECT_FALSE(run.receipt->Closed().IsSet());
  f.clock.Advance(60s);  // no read since: retired at 120 s, 90 s after the last read
  ASSERT_FALSE(run.receipt->Closed().Wait(base::Context::Background()));
  // The receipt's event is set inside its close, before the entry's cleanup has returned. Waiting
  // for the entry keeps the next datagram from meeting the one that is still retiring.
  f.udp->WaitEntry();

  // The next datagram after the cleanup dispatches a new entry.
  f.udp->Dispatch(ctx, udpTo("192.0.2.1", 53), datagram("three"));
  EXPECT_EQ(readDatagram(*f.routing.WaitRun(1).up), "three");
  EXPECT_FALSE(f.udp->CloseAndWait());
  EXPECT_EQ(f.routing.WaitRun(1).receipt->Closes(), 1);
}

// The lower bound of the idle rule: with no read after the start, the first check at 60 s already
// retires the entry. It is still open at 59 s, and closing the dispatcher afterwards reports no
// error.
TEST(UdpDispatcher, AnEntryWithoutAnswersRetiresOnePeriodAfterItsReaderStarted) {
  UdpFixture f;
  f.udp->Dispatch(base::Context::Background(), udpTo("192.0.2.1", 53), datagram("x"));
  FakeRouting::Run run = f.routing.WaitRun(0);
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  f.clock.Advance(59s);
  EXPECT_FALSE(run.receipt->Closed().IsSet());
  f.clock.Advance(1s);
  ASSERT_FALSE(run.receipt->Closed().Wait(base::Context::Background()));
  EXPECT_FALSE(f.udp->CloseAndWait());
}

TEST(UdpDispatcher, StrictModeRefusesEveryDatagramAfterAFailedCleanup) {
  UdpFixture f;
  const base::Error broken = base::Error::New("receipt could not close");
  // Set before the dispatch, because the receipt takes its copy of the result then.
  f.routing.receipt_result = broken;
  const base::Context ctx = base::Context::Background();
  f.udp->Dispatch(ctx, udpTo("192.0.2.1", 53), datagram("x"));
  FakeRouting::Run run = f.routing.WaitRun(0);
  run.down->Interrupt();  // the answer side fails: the reader ends and the entry retires
  // The refusal depends on the cleanup's failure being recorded, so the entry must be finished
  // before the next datagrams are dispatched.
  f.udp->WaitEntry();
  f.udp->Dispatch(ctx, udpTo("192.0.2.1", 53), datagram("y"));
  // A different destination than before, to show that the refusal covers the dispatcher as a whole
  // and not just the target whose entry failed.
  f.udp->Dispatch(ctx, udpTo("192.0.2.9", 9), datagram("z"));
  EXPECT_EQ(f.routing.Runs(), 1u);
  base::Error err = f.udp->CloseAndWait();
  EXPECT_TRUE(base::Is(err, broken)) << err.Text();
  // A repeated close gives the first one's result again rather than a clean one.
  EXPECT_EQ(f.udp->CloseAndWait(), err);
}

TEST(UdpDispatcher, RefusalsDropTheDatagram) {
  // runs is how many dispatches the routing should see. In the last case it is 1 although the
  // datagram is dropped: the missing receipt shows only once the routing has answered, and from
  // then on the close has a failure to report.
  struct Case {
    const char* name;
    bool strict;
    bool with_receipt;
    bool removed;
    Destination dest;
    size_t runs;
    bool close_fails;
  };
  const Case cases[] = {
      {"unset network", true, true, false, Destination{}, 0, false},
      {"after remove", true, true, true, udpTo("192.0.2.1", 53), 0, false},
      {"strict, routing without receipts", true, false, false, udpTo("192.0.2.1", 53), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since a failed cleanup in strict mode would make the dispatcher
    // refuse the datagrams of the cases after it.
    UdpFixture f(c.strict);
    f.routing.with_receipt = c.with_receipt;
    if (c.removed) f.udp->Remove();
    f.udp->Dispatch(base::Context::Background(), c.dest, datagram("x"));
    EXPECT_EQ(f.routing.Runs(), c.runs);
    if (c.runs == 1) {
      // Nothing was written: the uplink is empty, or already interrupted by the cleanup.
      auto held = f.routing.WaitRun(0).up->TryReadMulti();
      EXPECT_TRUE(!held || held->empty());
    }
    base::Error err = f.udp->CloseAndWait();
    EXPECT_EQ(static_cast<bool>(err), c.close_fails) << err.Text();
    if (c.close_fails) {
      EXPECT_TRUE(base::Is(err, ErrUdpCleanupIncomplete));
    }
  }
  // An ended context is refused too.
  UdpFixture f;
  // Cancelled before the dispatch, so the context has already ended when the dispatcher gets it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  f.udp->Dispatch(ctx, udpTo("192.0.2.1", 53), datagram("x"));
  EXPECT_EQ(f.routing.Runs(), 0u);
}

// The counterpart of the strict case without receipts: with strict off the datagram does go out,
// and the lack of a receipt is reported at the close, under an error of its own.
TEST(UdpDispatcher, EntriesWithoutReceiptsReportThatTheirRoutingIsUnproven) {
  UdpFixture f(false);
  f.udp->Dispatch(base::Context::Background(), udpTo("192.0.2.1", 53), datagram("x"));
  EXPECT_EQ(readDatagram(*f.routing.WaitRun(0).up), "x");
  base::Error err = f.udp->CloseAndWait();
  EXPECT_TRUE(base::Is(err, ErrUdpRoutingUnproven)) << err.Text();
}

// ---- the association ----

// An in-memory datagram socket: the test queues datagrams with their sources and sees what was
// sent and whether it was closed.
class FakePacket final : public PacketSocket {
 public:
  // Shared by the test and the socket, so it can be examined after the association has destroyed
  // the socket. One condition variable serves the readers, WaitDrained and NextOut, which wait for
  // different things; hence notify_all throughout, as notify_one could wake the wrong waiter.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, socket::Address>> in;
    std::vector<std::pair<std::string, socket::Address>> out;
    bool closed = false;
    base::Event closed_event;

    void Push(std::string d, socket::Address from) {
      std::lock_guard lock(mu);
      in.emplace_back(std::move(d), from);
      cv.notify_all();
    }
    // Waits until every queued datagram was taken.
    void WaitDrained() {
      std::unique_lock lock(mu);
      // An empty queue means that ReadFrom took the last datagram, not that it was forwarded. Once
      // the socket is closed nothing is taken any more, so datagrams still queued then would keep
      // this waiting.
      cv.wait(lock, [&] { return in.empty(); });
    }
    // Leaves the entry in place: n is an index from 0 over everything sent so far, and asking
    // twice for the same n gives the same datagram.
    std::pair<std::string, socket::Address> NextOut(size_t n) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return out.size() > n; });
      return out[n];
    }
  };
  explicit FakePacket(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Close wins over queued datagrams: after it, reads fail even if some are left. A datagram
  // longer than buf is cut to fit and its rest is lost, as on a real datagram socket. The
  // notification after the pop is for WaitDrained.
  base::Result<std::pair<size_t, socket::Address>> ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed || !s_->in.empty(); });
    if (s_->closed) return base::Fail(lifetime::ErrConnectionClosed);
    auto [d, from] = s_->in.front();
    s_->in.pop_front();
    s_->cv.notify_all();
    size_t n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), n);
    return std::make_pair(n, from);
  }
  base::Error WriteTo(std::span<const uint8_t> data, const socket::Address& to) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return lifetime::ErrConnectionClosed;
    s_->out.emplace_back(text(data), to);
    s_->cv.notify_all();
    return {};
  }
  // A fixed address, so the relay test can expect port 40000 in the reply to the client.
  socket::Address LocalAddr() const override {
    return {*base::IpAddress::Parse("127.0.0.1"), 40000};
  }
  // Wakes a blocked ReadFrom, which then reports the closed connection. A second close is an error
  // here, so closing the socket twice would not pass unnoticed if its owner reports the result.
  base::Error Close() override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return lifetime::ErrConnectionClosed;
    s_->closed = true;
    s_->cv.notify_all();
    s_->closed_event.Set();
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

socket::Address addr(const char* ip, uint16_t port) { return {*base::IpAddress::Parse(ip), port}; }

// expected is the address the client's datagrams should come from, with port 0 while the port is
// not known. The association gets the control connection and the clock by reference, so assoc is
// declared last and destroyed before both.
struct AssocFixture {
  explicit AssocFixture(socket::Address expected) {
    auto [a, b] = PipeConnection::Make();
    control = a;
    client = b;
    assoc = std::make_unique<TempUdpConn>(std::make_unique<FakePacket>(packet), *control, expected,
                                          clock);
  }
  // True once the client sees its control connection end.
  bool ControlEnded() {
    uint8_t b[1];
    auto n = client->Read(b);
    // Both a failed read and a read of zero bytes count as the end, so the helper accepts an
    // orderly close as well as an abort.
    return !n || *n == 0;
  }
  base::FakeClock clock;
  std::shared_ptr<FakePacket::State> packet = std::make_shared<FakePacket::State>();
  std::shared_ptr<PipeConnection> control, client;
  std::unique_ptr<TempUdpConn> assoc;
};

TEST(TempUdpConn, AnIdleAssociationClosesItsControlConnectionOnePeriodAfterConfigure) {
  AssocFixture f(addr("127.0.0.1", 0));
  f.assoc->SetTimeout(300s);
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  f.clock.Advance(299s);
  EXPECT_FALSE(f.assoc->IsRetired());
  f.clock.Advance(1s);
  EXPECT_TRUE(f.ControlEnded());
  ASSERT_FALSE(f.packet->closed_event.Wait(base::Context::Background()));
  // The idle timer has already done the cleanup. This call reports its result, and the count below
  // shows that the control connection was not closed a second time.
  EXPECT_FALSE(f.assoc->Close());
  EXPECT_EQ(f.control->Closes(), 1);
}

// Activity is noted and looked at only when the timer fires. With 300 s periods, a datagram at 299
// s would lead to retirement at 600 s, 301 s later, and one at 1 s to the same moment, 599 s
// later.
TEST(TempUdpConn, ADatagramKeepsTheAssociationBetweenOneAndTwoPeriods) {
  AssocFixture f(addr("127.0.0.1", 0));
  f.assoc->SetTimeout(300s);
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  f.clock.Advance(100s);
  f.packet->Push("ping", addr("127.0.0.1", 5000));
  uint8_t buf[64];
  ASSERT_TRUE(f.assoc->Read(buf));  // activity at 100 s
  f.clock.Advance(200s);            // the check at 300 s finds it
  // The timer must be armed again before the clock moves, or the second period would be counted
  // from a later time.
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  EXPECT_FALSE(f.assoc->IsRetired());
  f.clock.Advance(300s);  // none since: retired at 600 s, 500 s after the datagram
  EXPECT_TRUE(f.ControlEnded());
  EXPECT_FALSE(f.assoc->Close());
}

// Two reads consume four datagrams. "stranger" is dropped for its IP although its port is 1000
// too; "first" matches the IP and fixes the port; "other port" has the right IP but comes from
// 2000 and is now dropped; "second" passes.
TEST(TempUdpConn, TheFirstDatagramFromTheClientsIpFixesThePort) {
  AssocFixture f(addr("127.0.0.5", 0));
  f.packet->Push("stranger", addr("10.0.0.1", 1000));
  f.packet->Push("first", addr("127.0.0.5", 1000));
  f.packet->Push("other port", addr("127.0.0.5", 2000));
  f.packet->Push("second", addr("127.0.0.5", 1000));
  uint8_t buf[64];
  auto n = f.assoc->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span<const uint8_t>(buf, *n)), "first");
  EXPECT_EQ(f.assoc->RemoteAddr(), addr("127.0.0.5", 1000));
  n = f.assoc->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span<const uint8_t>(buf, *n)), "second");
  // Write names no destination; it goes to the address learned from the first datagram.
  ASSERT_FALSE(f.assoc->Write(bytes("answer")));
  EXPECT_EQ(f.packet->NextOut(0), std::make_pair(std::string("answer"), addr("127.0.0.5", 1000)));
}

// With a port in the expected address there is nothing to learn: even the very first datagram is
// dropped when it comes from port 2000 instead of 1000.
TEST(TempUdpConn, AFixedRemoteTakesOnlyItsOwnPort) {
  AssocFixture f(addr("127.0.0.5", 1000));
  f.packet->Push("other port", addr("127.0.0.5", 2000));
  f.packet->Push("mine", addr("127.0.0.5", 1000));
  uint8_t buf[64];
  auto n = f.assoc->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span<const uint8_t>(buf, *n)), "mine");
}

TEST(TempUdpConn, AZeroTimeoutRetiresAtOnceAndEveryLaterCallIsRefused) {
  AssocFixture f(addr("127.0.0.1", 0));
  // The thread may reach Read before or after the timeout is set. Both orders have to end in a
  // failed read, so the test needs no synchronisation between them.
  std::thread blocked([&] {
    uint8_t buf[8];
    auto n = f.assoc->Read(buf);  // returns when the cleanup closes the socket
    EXPECT_FALSE(n);
  });
  f.assoc->SetTimeout(0s);
  blocked.join();
  EXPECT_TRUE(f.ControlEnded());
  base::Error first = f.assoc->Close();
  EXPECT_FALSE(first);
  // The result of the one cleanup is kept and handed out again, not replaced by an error for
  // closing twice.
  EXPECT_EQ(f.assoc->Close(), first);
  uint8_t buf[8];
  EXPECT_EQ(f.assoc->Read(buf).error(), lifetime::ErrConnectionClosed);
  EXPECT_EQ(f.assoc->Write(bytes("x")), lifetime::ErrConnectionClosed);
  EXPECT_EQ(f.assoc->WriteTo(bytes("x"), addr("127.0.0.1", 1)), lifetime::ErrConnectionClosed);
}

// ---- the SOCKS inbound's UDP ASSOCIATE ----

// A control connection whose writes fail from the n-th on (counting from 0).
class FailingWrites final : public lifetime::Connection {
 public:
  FailingWrites(std::shared_ptr<PipeConnection> inner, int fail_from)
      : inner_(std::move(inner)), fail_from_(fail_from) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    // Compares the count before this write: with fail_from 1, write 0 goes through and write 1 is
    // refused. Refused writes are counted as well, so once the limit is reached the connection
    // does not recover.
    if (writes_++ >= fail_from_) return base::Error::New("write refused by the test");
    return inner_->Write(data);
  }
  using Stream::Write;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }
  // Passed on to the inner connection, so its Closes() also counts closes made through this
  // wrapper.
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<PipeConnection> inner_;
  const int fail_from_;
  int writes_ = 0;
};

// The greeting and the request in one piece, so a test can write both before the inbound runs. The
// greeting offers one method, no authentication. Its length is given explicitly because it ends in
// a zero byte, which would otherwise end the string after two bytes.
std::string associateRequest(const char* ip, uint16_t port) {
  socks5::Request r{socks5::Command::kUdpAssociate, {*base::IpAddress::Parse(ip), "", port}};
  return std::string("\x05\x01\x00", 3) + *socks5::EncodeRequest(r);
}

struct SocksFixture {
  SocksFixture() {
    SocksProxy::Options o;
    o.dispatcher = &routing;
    o.bound = addr("127.0.0.1", 1080);
    o.udp = true;
    o.clock = &clock;
    o.handshake_timeout = 0s;  // none: the fake clock's waiters are the association's
    // Each socket opened here shares the fixture's one packet state, and a closed state stays
    // closed, so a fixture is good for one association.
    o.open_udp = [this](const socket::Address&) -> base::Result<std::unique_ptr<PacketSocket>> {
      return std::unique_ptr<PacketSocket>(std::make_unique<FakePacket>(packet));
    };
    proxy = std::make_unique<SocksProxy>(std::move(o));
  }
  base::FakeClock clock;
  FakeRouting routing;
  std::shared_ptr<FakePacket::State> packet = std::make_shared<FakePacket::State>();
  std::unique_ptr<SocksProxy> proxy;
};

TEST(SocksUdpAssociate, AnInboundWithoutUdpAnswersCommandNotSupported) {
  FakeRouting routing;
  SocksProxy proxy({.dispatcher = &routing, .bound = addr("127.0.0.1", 1080)});
  auto [server, client] = PipeConnection::Make();
  ASSERT_FALSE(client->Write(bytes(associateRequest("0.0.0.0", 0))));
  // Can run on the test's own thread because the client's bytes are already in the pipe.
  EXPECT_EQ(proxy.Process(base::Context::Background(), *server), ErrSocksCommandUnsupported);
  // The 12 bytes are the method reply of 2 and the command reply of 10: four fixed bytes, an IPv4
  // address and a port.
  EXPECT_EQ(client->ReadN(12), std::string("\x05\x00", 2) +
                                   socks5::EncodeReply(socks5::ReplyCode::kCommandNotSupported));
  EXPECT_EQ(routing.Runs(), 0u);
}

TEST(SocksUdpAssociate, AFailedReplyClosesBothSocketsBeforeTheHandshakeReturns) {
  SocksFixture f;
  auto [server, client] = PipeConnection::Make();
  ASSERT_FALSE(client->Write(bytes(associateRequest("0.0.0.0", 0))));
  FailingWrites control(server, 1);  // the method reply goes out, the association's reply fails
  base::Error err = f.proxy->Process(base::Context::Background(), control);
  EXPECT_TRUE(err);
  // Checked without waiting: the socket has to be closed by the time Process returns, not some
  // time after.
  EXPECT_TRUE(f.packet->closed_event.IsSet());
  EXPECT_EQ(server->Closes(), 1);
  EXPECT_EQ(f.routing.Runs(), 0u);
}

TEST(SocksUdpAssociate, RelaysDatagramsFromTheNamedClientWithTheirHeaders) {
  SocksFixture f;
  auto [server, client] = PipeConnection::Make();
  ASSERT_FALSE(client->Write(bytes(associateRequest("127.0.0.1", 7000))));
  // A placeholder error, so the final check fails unless Process really returned and replaced it.
  // The variable is read only after the join, which orders the two threads.
  base::Error result = base::Error::New("not returned");
  std::thread process([&] { result = f.proxy->Process(base::Context::Background(), *server); });
  EXPECT_EQ(client->ReadN(2), std::string("\x05\x00", 2));
  // The reply carries the address of the association's UDP socket, port 40000 from FakePacket, not
  // the inbound's own port 1080.
  EXPECT_EQ(client->ReadN(10), socks5::EncodeReply(socks5::ReplyCode::kSucceeded,
                                                   *base::IpAddress::Parse("127.0.0.1"), 40000));

  // A datagram from the client's named address goes to its target; one from another port not.
  socks5::Address target{*base::IpAddress::Parse("192.0.2.7"), "", 53};
  // The two datagrams to be refused are queued before the good one. As they are taken in order,
  // "query" in the first dispatch shows that they were dropped and are not merely late.
  f.packet->Push(*socks5::EncodeUdpHeader(target) + "spoofed", addr("127.0.0.1", 7001));
  // Two reserved bytes and then fragment number 1; a datagram that is not fragmented has 0 there.
  // The length is explicit again because of the zero bytes.
  f.packet->Push(std::string("\x00\x00\x01", 3) + "fragment", addr("127.0.0.1", 7000));
  f.packet->Push(*socks5::EncodeUdpHeader(target) + "query", addr("127.0.0.1", 7000));
  FakeRouting::Run run = f.routing.WaitRun(0);
  EXPECT_EQ(run.dest.address.String(), "192.0.2.7:53");
  EXPECT_EQ(readDatagram(*run.up), "query");
  // Its answer comes back behind the header naming its source.
  ASSERT_FALSE(run.down->Write(bytes("answer")));
  auto [sent, to] = f.packet->NextOut(0);
  EXPECT_EQ(to, addr("127.0.0.1", 7000));
  EXPECT_EQ(sent,
            socks5::EncodeUdpResponse(*base::IpAddress::Parse("192.0.2.7"), 53, bytes("answer")));
  // Ends the control connection's input, which is the regular end of an association; that is why
  // Process is expected to return without an error.
  client->CloseWrite();
  process.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(f.routing.Runs(), 1u);
  EXPECT_TRUE(run.receipt->Closed().IsSet());
}

TEST(SocksUdpAssociate, ADatagramBlockedOnAFullLinkDoesNotHoldTheAssociationsEnd) {
  SocksFixture f;
  auto [server, client] = PipeConnection::Make();
  ASSERT_FALSE(client->Write(bytes(associateRequest("0.0.0.0", 0))));
  base::Error result = base::Error::New("not returned");
  std::thread process([&] { result = f.proxy->Process(base::Context::Background(), *server); });
  EXPECT_EQ(client->ReadN(12).size(), 12u);
  // Nobody reads the uplink: the datagrams fill it and the last one waits to get in.
  socks5::Address target{*base::IpAddress::Parse("192.0.2.7"), "", 53};
  const std::string header = *socks5::EncodeUdpHeader(target);
  // Ten payloads of 8000 bytes, 80000 in all, with a header in front of each.
  for (int i = 0; i < 10; ++i) {
    f.packet->Push(header + std::string(8000, 'x'), addr("127.0.0.1", 6000));
  }
  // Once the queue is empty, the association holds the last datagram itself. Ending the control
  // connection earlier could finish the test before anything had blocked.
  f.packet->WaitDrained();
  client->CloseWrite();
  process.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_TRUE(f.routing.WaitRun(0).receipt->Closed().IsSet());
}

TEST(SocksUdpAssociate, AnIdleAssociationEndsItsControlConnectionAfterThreeHundredSeconds) {
  SocksFixture f;
  auto [server, client] = PipeConnection::Make();
  ASSERT_FALSE(client->Write(bytes(associateRequest("0.0.0.0", 0))));
  base::Error result = base::Error::New("not returned");
  // Lets the test ask whether Process has returned while its thread is still running; result
  // itself must not be read before the join.
  base::Event returned;
  std::thread process([&] {
    result = f.proxy->Process(base::Context::Background(), *server);
    returned.Set();
  });
  EXPECT_EQ(client->ReadN(12).size(), 12u);
  // One waiter is exactly the association's idle timer, since the fixture turns the handshake
  // timeout off. Without this wait the 299 s could pass before the timer is armed.
  ASSERT_TRUE(f.clock.BlockUntilWaiters(1));
  f.clock.Advance(299s);
  EXPECT_FALSE(returned.IsSet());
  f.clock.Advance(1s);
  process.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(client->ReadN(1), "");  // the control connection ended
  EXPECT_TRUE(f.packet->closed_event.IsSet());
}

TEST(SocksUdpAssociate, TheClientClosingTheControlConnectionEndsTheAssociation) {
  SocksFixture f;
  auto [server, client] = PipeConnection::Make();
  ASSERT_FALSE(client->Write(bytes(associateRequest("0.0.0.0", 0))));
  base::Error result = base::Error::New("not returned");
  std::thread process([&] { result = f.proxy->Process(base::Context::Background(), *server); });
  EXPECT_EQ(client->ReadN(12).size(), 12u);
  // No socket under the in-memory connection: the client's IP is the inbound's own.
  socks5::Address target{*base::IpAddress::Parse("192.0.2.7"), "", 53};
  f.packet->Push(*socks5::EncodeUdpHeader(target) + "q", addr("127.0.0.1", 6000));
  FakeRouting::Run run = f.routing.WaitRun(0);
  EXPECT_EQ(readDatagram(*run.up), "q");
  // The clock is never advanced in this test, so the end can come only from the control connection
  // and not from the idle timer.
  client->CloseWrite();
  process.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_TRUE(run.receipt->Closed().IsSet());
  EXPECT_TRUE(f.packet->closed_event.IsSet());
}

// ---- the outbounds' UDP flows ----

// A carrier that records what it was asked to send and hands answers back when the test says.
class FakeCarrier final : public UdpCarrier {
 public:
  // Outlives the carrier, which belongs to the flow and is gone by the time the test looks at the
  // flags.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> sent;  // target, payload
    UdpDeliver deliver;
    bool aborted = false;
    bool waited = false;
  };
  explicit FakeCarrier(std::shared_ptr<State> s) : s_(std::move(s)) {}
  base::Error Send(const base::Context&, const datapath::Destination& to,
                   std::span<const uint8_t> payload) override {
    std::lock_guard lock(s_->mu);
    s_->sent.emplace_back(to.String(), text(payload));
    s_->cv.notify_all();
    return {};
  }
  void Abort() override {
    std::lock_guard lock(s_->mu);
    s_->aborted = true;
  }
  // Records the order of the calls: waited becomes true only if Abort came first. A flow that
  // waited without aborting would leave it false.
  void Wait() override {
    std::lock_guard lock(s_->mu);
    s_->waited = s_->aborted;
  }

 private:
  std::shared_ptr<State> s_;
};

TEST(UdpFlow, CarriesEachDatagramToItsTargetAndTheHandlersCloseEndsTheFlow) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  auto up = std::make_shared<Pipe>();
  auto down = std::make_shared<Pipe>();
  auto state = std::make_shared<FakeCarrier::State>();
  MakeUdpCarrier make = [state](const base::Context&,
                                UdpDeliver deliver) -> base::Result<std::unique_ptr<UdpCarrier>> {
    std::lock_guard lock(state->mu);
    // Keeps the flow's own callback, so the test can later play an answer task and hand something
    // back through it.
    state->deliver = std::move(deliver);
    return std::unique_ptr<UdpCarrier>(std::make_unique<FakeCarrier>(state));
  };
  base::Error result = base::Error::New("not returned");
  std::thread flow([&] {
    // The flow reads from up and writes to down, the opposite end of the pair from the one
    // FakeRouting gives the dispatcher.
    result = RunUdpFlow(owner, base::Context::Background(), udpTo("192.0.2.1", 53), Link{up, down},
                        make);
  });
  MultiBuffer mb;
  // One write with three buffers covers the target rule: "a" names port 53, "b" names nothing and
  // inherits it, "c" switches to port 123. Had "b" followed "c", it would have gone to port 123.
  mb.push_back(datagram("a"));
  mb.back()->target = udpTo("192.0.2.1", 53).address;
  mb.push_back(datagram("b"));  // no target of its own: the one before
  mb.push_back(datagram("c"));
  mb.back()->target = udpTo("192.0.2.2", 123).address;
  ASSERT_FALSE(up->WriteMulti(std::move(mb)));
  UdpDeliver deliver;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->sent.size() == 3; });
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(state->sent, (std::vector<P>{P{"192.0.2.1:53", "a"}, P{"192.0.2.1:53", "b"},
                                           P{"192.0.2.2:123", "c"}}));
    // Copied out under the lock and called after it is released, so the state's mutex is not held
    // while the flow's code runs.
    deliver = state->deliver;
  }
  ASSERT_FALSE(deliver(udpTo("192.0.2.2", 123).address, bytes("answer")));
  auto answers = down->ReadMulti();
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(text((*answers)[0]->Bytes()), "answer");
  EXPECT_EQ((*answers)[0]->target->String(), "192.0.2.2:123");

  // Returns once the flow has retired. The checks below then find the carrier aborted and waited
  // for, and no active process left with the owner.
  EXPECT_FALSE(owner.Close());
  flow.join();
  EXPECT_TRUE(result);  // the link was interrupted under it
  std::lock_guard lock(state->mu);
  EXPECT_TRUE(state->waited);
  EXPECT_EQ(owner.Active(), 0u);
}

TEST(UdpFlow, TheSocketCarrierHandsBackOnlyAnswersFromAnAddressItSentTo) {
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  // Real sockets on the loopback interface; port 0 lets the system choose free ports, so parallel
  // runs do not collide.
  auto host = socket::UdpSocket::Bind(loopback, 0);
  auto stranger = socket::UdpSocket::Bind(loopback, 0);
  auto own = socket::UdpSocket::OpenDualStack();
  ASSERT_TRUE(host && stranger && own);
  auto packet = NewPacketSocket(std::move(*own), {});
  ASSERT_TRUE(packet);
  // The callback captures these three by reference from the carrier's answer task. They are
  // declared before the carrier and so destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  // The resolver is left empty because the target below is an IP address and needs no lookup.
  auto carrier = NewSocketCarrier(
      std::move(*packet), {},
      [&](const datapath::Destination& from, std::span<const uint8_t> payload) -> base::Error {
        std::lock_guard lock(mu);
        got.emplace_back(from.String(), text(payload));
        cv.notify_all();
        return {};
      });
  ASSERT_TRUE(carrier);
  datapath::Destination to;
  to.ip = loopback;
  to.port = host->LocalPort();
  ASSERT_FALSE((*carrier)->Send(base::Context::Background(), to, bytes("hello")));
  ASSERT_TRUE(host->WaitReadable(std::chrono::seconds(20)));  // a limit, not a wait
  uint8_t buf[64];
  auto in = host->RecvFrom(buf);
  ASSERT_TRUE(in && *in);
  // The carrier's port is not known beforehand; the host learns it from the datagram it received,
  // and both sockets then send there.
  const socket::Address carrier_at = (*in)->second;
  // The stranger's datagram is queued first and dropped; the host's answer comes back.
  ASSERT_FALSE(stranger->SendTo(carrier_at, bytes("intruder")));
  ASSERT_FALSE(host->SendTo(carrier_at, bytes("answer")));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !got.empty(); });
    // The source must equal the target as it was written. A dual-stack socket sees an IPv4 peer as
    // a mapped IPv6 address, so this also checks that the two forms are treated as one.
    EXPECT_EQ(got.front(), std::make_pair(to.String(), std::string("answer")));
  }
  (*carrier)->Abort();
  (*carrier)->Wait();
  // Read without the lock: after Abort and Wait no answer task is left to touch the list. One
  // entry means that the stranger's datagram was not handed back late either.
  EXPECT_EQ(got.size(), 1u);
}

TEST(UdpFlow, RefusesInputThatIsNoUdpFlow) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  Link link{std::make_shared<Pipe>(), std::make_shared<Pipe>()};
  // Fails with an error of its own, so a flow that got past the input check would return that one
  // and not ErrInvalidProcessInput.
  MakeUdpCarrier make = [](const base::Context&, UdpDeliver) {
    return base::Result<std::unique_ptr<UdpCarrier>>(base::Fail(base::Error::New("not made")));
  };
  Destination tcp = udpTo("192.0.2.1", 53);
  tcp.network = TargetNetwork::kTcp;
  EXPECT_EQ(RunUdpFlow(owner, base::Context::Background(), tcp, link, make),
            ErrInvalidProcessInput);
  // Port 0 names no target to send to, so it is refused like the wrong network above and the link
  // without pipes below.
  EXPECT_EQ(RunUdpFlow(owner, base::Context::Background(), udpTo("192.0.2.1", 0), link, make),
            ErrInvalidProcessInput);
  EXPECT_EQ(RunUdpFlow(owner, base::Context::Background(), udpTo("192.0.2.1", 53), Link{}, make),
            ErrInvalidProcessInput);
}

}  // namespace
}  // namespace quilo::second
