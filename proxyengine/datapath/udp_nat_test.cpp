// The UDP NAT with an outbound whose channels are streams held in memory: flows open on a task
// (or at once) while their datagrams wait in order, are bounded in number, and close when idle
// on the clock.
#include "proxyengine/datapath/udp_nat.h"

#include <condition_variable>
#include <gtest/gtest.h>

#include "base/event.h"
#include "base/fake_clock.h"

namespace quilo::datapath {
namespace {

using namespace std::chrono_literals;

// What the fake channels saw, shared with the test.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Endpoint, std::string>> sent;  // (destination, payload), in order
  std::vector<std::tuple<Endpoint, Endpoint, std::string>> written_back;
  std::deque<Datagram> answers;  // handed to the next Receive
  int opened = 0;
  int destroyed = 0;

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pred(); });
  }
};

class FakeConn : public PacketConn {
 public:
  explicit FakeConn(Record& r) : r_(r) {}
  ~FakeConn() override {
    std::lock_guard lock(r_.mu);
    ++r_.destroyed;
    r_.cv.notify_all();
  }
  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    std::lock_guard lock(r_.mu);
    r_.sent.emplace_back(Endpoint{to.ip, to.port},
                         std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
    r_.cv.notify_all();
    return {};
  }
  int handle() const override { return -1; }
  base::Result<Datagram> Receive() override {
    std::unique_lock lock(r_.mu);
    r_.cv.wait(lock, [&] { return aborted_ || !r_.answers.empty(); });
    if (aborted_) return base::Fail(ErrAborted);
    Datagram d = std::move(r_.answers.front());
    r_.answers.pop_front();
    return d;
  }
  void Abort() override {
    std::lock_guard lock(r_.mu);
    aborted_ = true;
    r_.cv.notify_all();
  }

 private:
  Record& r_;
  bool aborted_ = false;  // guarded by r_.mu
};

// Opens channels once the gate is set; with at_once, says it opens them without waiting.
class FakeOutbound : public Outbound {
 public:
  explicit FakeOutbound(Record& r) : r_(r) {}
  const std::string& tag() const override { return tag_; }
  bool ListensAtOnce() const override { return at_once; }
  base::Result<std::unique_ptr<Stream>> Dial(const base::Context&, const Destination&) override {
    return base::Fail(ErrDial);
  }
  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination&) override {
    if (base::Error err = gate.Wait(ctx)) return base::Fail(err);
    std::lock_guard lock(r_.mu);
    ++r_.opened;
    r_.cv.notify_all();
    return std::unique_ptr<PacketConn>(std::make_unique<FakeConn>(r_));
  }
  base::Event gate;
  bool at_once = false;

 private:
  Record& r_;
  std::string tag_ = "fake";
};

Endpoint ep(const char* ip, uint16_t port) { return {*base::IpAddress::Parse(ip), port}; }

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class UdpNatTest : public ::testing::Test {
 protected:
  void start(UdpNat::Options o) {
    auto n = UdpNat::Start(base::Context::Background(),
                           [this](const Endpoint& from, const Endpoint& to,
                                  std::span<const uint8_t> p) {
                             std::lock_guard lock(rec_.mu);
                             rec_.written_back.emplace_back(
                                 from, to, std::string(reinterpret_cast<const char*>(p.data()), p.size()));
                             rec_.cv.notify_all();
                           },
                           o);
    ASSERT_TRUE(n) << n.error().Text();
    nat_ = std::move(*n);
  }
  Record rec_;
  FakeOutbound out_{rec_};
  std::unique_ptr<UdpNat> nat_;
};

class UdpNatOrderTest : public UdpNatTest, public ::testing::WithParamInterface<bool> {};

// Datagrams sent while the channel opens wait and go out first, then the later ones, in the
// order sent; answers reach the client from where they came. An outbound that opens at once
// has its channel opened by the first Send itself.
TEST_P(UdpNatOrderTest, OneFlowKeepsItsOrderWhileOpeningAndAfter) {
  out_.at_once = GetParam();
  if (out_.at_once) out_.gate.Set();
  start({});
  const Endpoint client = ep("172.19.0.1", 40000), dest = ep("198.18.0.2", 7007);
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    want.push_back("d" + std::to_string(i));
    ASSERT_FALSE(nat_->Send(out_, client, dest, bytes(want.back())));
    if (i == 0 && out_.at_once) {
      std::lock_guard lock(rec_.mu);
      EXPECT_EQ(rec_.opened, 1);
    }
  }
  EXPECT_EQ(nat_->Flows(), 1u);
  out_.gate.Set();
  for (int i = 100; i < 200; ++i) {
    want.push_back("d" + std::to_string(i));
    ASSERT_FALSE(nat_->Send(out_, client, dest, bytes(want.back())));
  }
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.sent.size() == want.size(); }));
  std::vector<std::string> got;
  for (const auto& [to, payload] : rec_.sent) {
    EXPECT_EQ(to, dest);
    got.push_back(payload);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rec_.opened, 1);
  {
    std::lock_guard lock(rec_.mu);
    rec_.answers.push_back(Datagram{Destination{dest.ip, "", dest.port}, {'o', 'k'}});
    // An answer of the other family cannot be written to this client and is dropped.
    rec_.answers.push_back(Datagram{Destination{*base::IpAddress::Parse("2001:2::2"), "", 7}, {'x'}});
    rec_.answers.push_back(Datagram{Destination{dest.ip, "", dest.port}, {'o', 'k', '2'}});
    rec_.cv.notify_all();
  }
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.written_back.size() == 2; }));
  EXPECT_EQ(rec_.written_back[0], std::make_tuple(dest, client, std::string("ok")));
  EXPECT_EQ(rec_.written_back[1], std::make_tuple(dest, client, std::string("ok2")));
  nat_->Close();
  EXPECT_EQ(nat_->Flows(), 0u);
  EXPECT_EQ(rec_.destroyed, 1);
  EXPECT_TRUE(base::Is(nat_->Send(out_, client, dest, bytes(want[0])), ErrAborted));
}

INSTANTIATE_TEST_SUITE_P(OpenedOnATaskOrAtOnce, UdpNatOrderTest, ::testing::Bool());

TEST_F(UdpNatTest, IdleFlowsCloseOnTheClockAndTheFlowLimitHolds) {
  base::FakeClock clock;
  start({.clock = &clock, .idle = 60s, .max_flows = 2});
  out_.gate.Set();
  const Endpoint dest = ep("198.18.0.2", 7007);
  const Endpoint a = ep("172.19.0.1", 1001), b = ep("172.19.0.1", 1002), c = ep("172.19.0.1", 1003);
  ASSERT_FALSE(nat_->Send(out_, a, dest, bytes("a")));
  ASSERT_FALSE(nat_->Send(out_, b, dest, bytes("b")));
  EXPECT_TRUE(base::Is(nat_->Send(out_, c, dest, bytes("c")), ErrUdpFlows));
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.sent.size() == 2; }));
  EXPECT_EQ(nat_->Flows(), 2u);

  clock.Advance(30s);
  ASSERT_FALSE(nat_->Send(out_, a, dest, bytes("a again")));  // a stays busy
  clock.Advance(40s);  // b has been idle for 70 s, a for 40 s
  EXPECT_EQ(nat_->Flows(), 1u);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.destroyed == 1; }));  // b's channel is closed

  // Room again: c gets a flow; a is still the same flow.
  ASSERT_FALSE(nat_->Send(out_, c, dest, bytes("c")));
  EXPECT_EQ(nat_->Flows(), 2u);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.sent.size() == 4; }));
  EXPECT_EQ(rec_.opened, 3);

  clock.Advance(50s);  // a: idle since 30 s, now at 120 s; c: since 70 s
  EXPECT_EQ(nat_->Flows(), 1u);
  // An answer counts as activity: c, 80 s after its last datagram, stays.
  {
    std::lock_guard lock(rec_.mu);
    rec_.answers.push_back(Datagram{Destination{dest.ip, "", dest.port}, {'r'}});
    rec_.cv.notify_all();
  }
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.written_back.size() == 1; }));
  EXPECT_EQ(std::get<1>(rec_.written_back[0]), c);
  clock.Advance(30s);
  EXPECT_EQ(nat_->Flows(), 1u);
  clock.Advance(30s);
  EXPECT_EQ(nat_->Flows(), 0u);

  nat_->Close();
  EXPECT_EQ(nat_->Flows(), 0u);
  EXPECT_EQ(rec_.destroyed, 3);
}

// A channel that never opens ends with the NAT's close; nothing waits on it afterwards.
TEST_F(UdpNatTest, CloseEndsAFlowStillOpening) {
  start({});
  ASSERT_FALSE(nat_->Send(out_, ep("172.19.0.1", 1), ep("198.18.0.2", 7), bytes("x")));
  nat_->Close();
  EXPECT_EQ(nat_->Flows(), 0u);
  EXPECT_EQ(rec_.opened, 0);
}

}  // namespace
}  // namespace quilo::datapath
