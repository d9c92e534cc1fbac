#include "proxyengine/datapath/stack_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/netif/testing/netns_thread.h"
#include "platform/socket/socket.h"
#include "testing/netns/sockets.h"

namespace quilo::datapath {
namespace {

using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body.
#define REQUIRE_ROOT() \
  if (!netif::testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces"

// Records the UDP datagrams the stack hands on: per client port, the payloads in the order they
// came, and the thread (the queue's reader) that handed each flow on.
class Recorder : public StackHandler {
 public:
  void HandleTcp(std::unique_ptr<SocketStream>, const Endpoint&, const Endpoint&,
                 std::function<void()> release) override {
    // The stack wants release called once per connection; the socket itself is closed when the
    // unnamed pointer goes away.
    release();
  }
  void TcpOpening(const Endpoint&, const Endpoint&) override {}
  void HandleUdp(const Endpoint& client, const Endpoint&,
                 std::span<const uint8_t> payload) override {
    // Readers of different queues may call this at the same time, so both maps and the count
    // change under one lock.
    std::lock_guard lock(mu_);
    flows_[client.port].emplace_back(payload.begin(), payload.end());
    readers_[client.port].insert(std::this_thread::get_id());
    ++count_;
    changed_.notify_all();
  }
  // Waits until n datagrams in all have come (a generous bound against a stack that lost some).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // n is the total since the recorder was made, not the number still to come.
    return changed_.wait_for(lock, 30s, [&] { return count_ >= n; });
  }
  // Returns a copy, so the caller can walk it without holding the lock.
  std::map<uint16_t, std::vector<std::string>> Flows() {
    std::lock_guard lock(mu_);
    return flows_;
  }
  std::map<uint16_t, std::set<std::thread::id>> Readers() {
    std::lock_guard lock(mu_);
    return readers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint16_t, std::vector<std::string>> flows_;
  std::map<uint16_t, std::set<std::thread::id>> readers_;
  size_t count_ = 0;
};

tun::Options tunOptions(const char* name, uint32_t queues) {
  tun::Options o;
  o.name = name;
  o.addresses = {{*base::IpAddress::Parse("10.77.0.1"), 24}};
  o.mtu = 9000;
  o.offload = true;
  o.queues = queues;
  return o;
}

int tunDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With ec given, a link that cannot be read yields an empty path and is not counted, instead
    // of throwing.
    if (std::filesystem::read_symlink(e.path(), ec) == "/dev/net/tun") ++n;
  }
  return n;
}

// Several flows spread over several queues: every flow is read by one queue's reader and its
// datagrams come in the order they were sent; closing leaves no queue open.
TEST(SystemStack, FlowsOnSeveralQueuesKeepTheirOrder) {
  REQUIRE_ROOT();
  ASSERT_TRUE(netif::testing::InFreshNetns([] {
    const int before = tunDescriptors();
    auto t = tun::Tun::Create(tunOptions("qst0", 4));
    ASSERT_TRUE(t) << t.error().Text();
    // Declared before the stack, which keeps a reference to it: on an early return from a failed
    // assertion the stack is destroyed first.
    Recorder recorder;
    auto stack = SystemStack::Start(**t, recorder);
    ASSERT_TRUE(stack) << stack.error().Text();

    constexpr int kFlows = 16, kRounds = 10, kPerRound = 8;
    const socket::Address dest{*base::IpAddress::Parse("10.77.0.9"), 5300};
    std::vector<socket::UdpSocket> senders;
    for (int f = 0; f < kFlows; ++f) {
      // Port 0 lets the kernel pick a port; the sockets all stay open, so each has its own port
      // and counts as a separate flow.
      auto s = socket::UdpSocket::Bind(*base::IpAddress::Parse("10.77.0.1"), 0);
      ASSERT_TRUE(s) << s.error().Text();
      senders.push_back(std::move(*s));
    }
    size_t sent = 0;
    for (int round = 0; round < kRounds; ++round) {
      // A burst per round: several datagrams of every flow in flight at once, a round at a time
      // so that the interface's queue never overflows.
      for (int k = 0; k < kPerRound; ++k) {
        for (socket::UdpSocket& s : senders) {
          // The payload is the datagram's index within its flow: round 3, k 5 gives "29".
          const std::string seq = std::to_string(round * kPerRound + k);
          ASSERT_FALSE(s.SendTo(
              dest,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seq.data()), seq.size())));
          ++sent;
        }
      }
      ASSERT_TRUE(recorder.WaitFor(sent)) << "datagrams lost in round " << round;
    }
    for (const auto& [port, payloads] : recorder.Flows()) {
      ASSERT_EQ(payloads.size(), static_cast<size_t>(kRounds * kPerRound)) << port;
      for (size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_EQ(payloads[i], std::to_string(i)) << "flow from port " << port << " reordered";
      }
    }
    // Each queue has one reading thread, so a thread id stands for a queue.
    std::set<std::thread::id> all_readers;
    for (const auto& [port, readers] : recorder.Readers()) {
      EXPECT_EQ(readers.size(), 1u) << "flow from port " << port << " was read on two queues";
      all_readers.insert(readers.begin(), readers.end());
    }
    EXPECT_GT(all_readers.size(), 1u) << "the flows all came through one queue";
    EXPECT_EQ(recorder.Flows().size(), static_cast<size_t>(kFlows));

    (*stack)->Close();
    EXPECT_FALSE((*t)->Close());
    EXPECT_EQ(tunDescriptors(), before);
  }));
}

TEST(SystemStack, ASegmentedUdpSendIsHandedOnDatagramByDatagram) {
  REQUIRE_ROOT();
  ASSERT_TRUE(netif::testing::InFreshNetns([] {
    auto t = tun::Tun::Create(tunOptions("qst1", 1));
    ASSERT_TRUE(t) << t.error().Text();
    Recorder recorder;
    auto stack = SystemStack::Start(**t, recorder);
    ASSERT_TRUE(stack) << stack.error().Text();
    std::string payload(2500, '\0');
    // The pattern repeats every 26 bytes, which does not divide 1000: the pieces start with 'a',
    // 'm' and 'y', so swapped or shifted pieces show.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(netns::UdpSendSegmented(*base::IpAddress::Parse("10.77.0.9"), 5301, payload, 1000));
    // 2500 bytes in segments of 1000 make three datagrams, of 1000, 1000 and 500 bytes; a packet
    // handed on whole would leave the count at 1 and run into the timeout.
    ASSERT_TRUE(recorder.WaitFor(3));
    auto flows = recorder.Flows();
    ASSERT_EQ(flows.size(), 1u);
    const std::vector<std::string>& got = flows.begin()->second;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], payload.substr(0, 1000));
    EXPECT_EQ(got[1], payload.substr(1000, 1000));
    EXPECT_EQ(got[2], payload.substr(2000));
    (*stack)->Close();
    EXPECT_FALSE((*t)->Close());
  }));
}

}  // namespace
}  // namespace quilo::datapath
