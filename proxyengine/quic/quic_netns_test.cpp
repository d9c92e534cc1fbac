// A client and a server in two network namespaces joined by a veth pair, over both families:
// the packets cross a real link instead of loopback.
#include <gtest/gtest.h>

#include <thread>

#include "proxyengine/quic/quic.h"
#include "proxyengine/quic/testing/pair.h"
#include "testing/netns/netns.h"
#include "testing/peers/peers.h"

namespace quilo::quic {
namespace {

// Fills n bytes so that a shifted or swapped block shows up in a comparison. i * 7 alone repeats
// every 256 bytes; i >> 12 adds one more for each 4096 bytes. With seed 1, byte 0 is 1 and byte
// 4096 is 2.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
  return v;
}

// Collects the stream until Read gives 0, which is the peer's FIN. An error marks the test as
// failed and returns what came so far, so the caller's comparison still runs.
std::vector<uint8_t> ReadAll(Stream& s) {
  std::vector<uint8_t> out, buf(32 << 10);
  for (;;) {
    auto n = s.Read(buf);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// A datagram, failing the test after a generous while rather than hanging on a lost one.
base::Result<std::vector<uint8_t>> NextDatagram(Connection& c) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), std::chrono::seconds(20));
  auto d = c.ReceiveDatagram(ctx);
  cancel();
  return d;
}

// The parameter picks the address family: true for IPv6, false for IPv4.
class QuicNetns : public ::testing::TestWithParam<bool> {};

TEST_P(QuicNetns, StreamsAndDatagramsCrossTheLink) {
  if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  const bool v6 = GetParam();
  // link has to outlive the pair: the options below take bare pointers to its two namespaces.
  // Being declared first, it is destroyed last.
  auto link = netns::PeerLink::Create(66);
  ASSERT_TRUE(link) << link.error().Text();
  std::string server = link->peer_address.String();
  if (v6) {
    // Both addresses lie in the same /64, so each end reaches the other directly over the link
    // without a route.
    const auto c6 = *base::IpAddress::Parse("fd66::1");
    const auto p6 = *base::IpAddress::Parse("fd66::2");
    ASSERT_FALSE(link->client.AddAddress(link->client_if, c6, 64));
    ASSERT_FALSE(link->peer.AddAddress(link->peer_if, p6, 64));
    server = p6.String();
  }
  testing::PairOptions o;
  o.server_ns = &link->peer;
  o.client_ns = &link->client;
  auto pair = testing::QuicPair::Make(server, o);
  ASSERT_TRUE(pair) << pair.error().Text();
  Connection& client = *(*pair)->client;
  Connection& peer = *(*pair)->server;
  // The address the server sees must be the client's end of the veth pair, which shows that the
  // packets took the link.
  EXPECT_EQ(peer.RemoteAddress().ip,
            v6 ? *base::IpAddress::Parse("fd66::1") : link->client_address);

  // A bidirectional echo of a few MiB.
  std::jthread echo([&] {
    auto s = peer.AcceptBidi(base::Context::Background());
    ASSERT_TRUE(s);
    std::vector<uint8_t> buf(16 << 10);
    for (;;) {
      auto n = (*s)->Read(buf);
      if (!n || *n == 0) break;
      if ((*s)->Write(std::span(buf).first(*n))) return;
    }
    (*s)->CloseWrite();
  });
  auto s = client.OpenBidi(base::Context::Background());
  ASSERT_TRUE(s);
  const auto data = Pattern(3 << 20, 1);
  // Writing needs its own thread because the echo comes back while data is still going out. If one
  // thread wrote all 3 MiB before reading, full flow control windows could leave both sides
  // waiting for each other.
  std::jthread writer([&] {
    EXPECT_FALSE((*s)->Write(data));
    (*s)->CloseWrite();
  });
  EXPECT_EQ(ReadAll(**s), data);
  writer.join();
  echo.join();

  // A unidirectional stream each way.
  auto up = client.OpenUni(base::Context::Background());
  auto down = peer.OpenUni(base::Context::Background());
  ASSERT_TRUE(up && down);
  const auto small = Pattern(50 << 10, 2);
  // Both writes finish before either side accepts or reads, so 50 KiB must fit in what a
  // connection takes without a reader.
  ASSERT_FALSE((*up)->Write(small));
  (*up)->CloseWrite();
  ASSERT_FALSE((*down)->Write(small));
  (*down)->CloseWrite();
  auto at_peer = peer.AcceptUni(base::Context::Background());
  auto at_client = client.AcceptUni(base::Context::Background());
  ASSERT_TRUE(at_peer && at_client);
  EXPECT_EQ(ReadAll(**at_peer), small);
  EXPECT_EQ(ReadAll(**at_client), small);

  // A datagram each way.
  const auto ping = Pattern(client.MaxDatagramPayload(), 3);
  // The payload is exactly the largest the client reports, so the limit itself is tested; QUIC
  // does not split a datagram over packets.
  ASSERT_FALSE(client.SendDatagram(ping));
  auto got = NextDatagram(peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  ASSERT_FALSE(peer.SendDatagram(std::span(ping).first(100)));
  got = NextDatagram(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Families, QuicNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "v6" : "v4"; });

}  // namespace
}  // namespace quilo::quic
