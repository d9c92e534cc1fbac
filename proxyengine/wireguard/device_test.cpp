// Two tunnel devices in network namespaces of the test's own, joined by a veth pair, each on an
// in-memory packet device. The responder's bind keeps every datagram as it was on the wire, so
// the tests read the wire format there.
#include "proxyengine/wireguard/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_wg.h"
#include "base/encoding.h"
#include "base/fake_clock.h"
#include "proxyengine/wireguard/cookie.h"
#include "proxyengine/wireguard/messages.h"
#include "proxyengine/wireguard/noise.h"
#include "proxyengine/wireguard/testing/memory_tun.h"
#include "proxyengine/wireguard/testing/recording_bind.h"
#include "proxyengine/wireguard/uapi.h"
#include "testing/netns/netns.h"

namespace quilo::wireguard {
namespace {

using testing::Ipv4Udp;
using testing::MemoryTun;
using testing::Recorded;
using testing::RecordingBind;

struct Keys {
  std::string private_hex;
  std::string public_hex;
};

Keys makeKeys() {
  auto priv = base::X25519GeneratePrivateKey();
  auto pub = base::X25519PublicKey(*priv);
  return {base::HexEncode(priv->Reveal()), base::HexEncode(*pub)};
}

std::vector<uint8_t> payload(std::string_view s) { return {s.begin(), s.end()}; }

// The UDP payload of an IPv4 packet that Ipv4Udp made.
std::string udpPayload(const std::vector<uint8_t>& packet) {
  return std::string(packet.begin() + 28, packet.end());
}

struct Obfuscation {
  uint16_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;

  std::string Text() const {
    if (jc == 0 && s1 == 0 && s2 == 0 && h1 == 1 && h2 == 2 && h3 == 3 && h4 == 4) return "";
    return "jc=" + std::to_string(jc) + "\njmin=" + std::to_string(jmin) +
           "\njmax=" + std::to_string(jmax) + "\ns1=" + std::to_string(s1) +
           "\ns2=" + std::to_string(s2) + "\nh1=" + std::to_string(h1) +
           "\nh2=" + std::to_string(h2) + "\nh3=" + std::to_string(h3) +
           "\nh4=" + std::to_string(h4) + "\n";
  }
};

struct Side {
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  RecordingBind* bind = nullptr;  // owned by the device
  std::unique_ptr<Device> device;
};

// A (the initiator, 10.0.0.1, in the client namespace) and B (the responder, 10.0.0.2, in the
// peer namespace, which knows no endpoint of A's).
class TunnelPair {
 public:
  struct Options {
    Obfuscation obfuscation;
    base::Clock* a_clock = &base::RealClock();
    base::Clock* b_clock = &base::RealClock();
    std::string a_peer_extra;  // more lines for A's peer (B)
    std::string b_peer_extra;
    bool up_a = true;
  };

  explicit TunnelPair(Options options) : options_(std::move(options)) {}

  // False (with the test failed or skipped) when the namespaces could not be made.
  bool Start() {
    auto link = netns::PeerLink::Create();
    if (!link) return false;
    link_.emplace(std::move(*link));
    a_keys = makeKeys();
    b_keys = makeKeys();
    make(b, link_->peer, *options_.b_clock);
    EXPECT_FALSE(b.device->IpcSet("private_key=" + b_keys.private_hex + "\nlisten_port=0\n" +
                                  options_.obfuscation.Text() + "public_key=" + a_keys.public_hex +
                                  "\nallowed_ip=10.0.0.1/32\n" + options_.b_peer_extra));
    EXPECT_FALSE(link_->peer.Run([&] { return b.device->Up(); }).value());
    b_port = b.device->GetBind().Port();
    make(a, link_->client, *options_.a_clock);
    EXPECT_FALSE(a.device->IpcSet(
        "private_key=" + a_keys.private_hex + "\n" + options_.obfuscation.Text() +
        "public_key=" + b_keys.public_hex + "\nendpoint=" + link_->peer_address.String() + ":" +
        std::to_string(b_port) + "\nallowed_ip=10.0.0.0/24\n" + options_.a_peer_extra));
    if (options_.up_a) UpA();
    return !::testing::Test::HasFailure();
  }

  void UpA() {
    EXPECT_FALSE(link_->client.Run([&] { return a.device->Up(); }).value());
  }

  // Sends one packet from A's side to B's and returns what B's packet device got.
  std::optional<std::vector<uint8_t>> AToB(std::string_view text) {
    a.tun->Inject(Ipv4Udp("10.0.0.1", 1000, "10.0.0.2", 2000, payload(text)));
    return b.tun->NextWritten();
  }
  std::optional<std::vector<uint8_t>> BToA(std::string_view text) {
    b.tun->Inject(Ipv4Udp("10.0.0.2", 2000, "10.0.0.1", 1000, payload(text)));
    return a.tun->NextWritten();
  }

  void Close() {
    if (a.device) {
      EXPECT_FALSE(a.device->Close());
    }
    if (b.device) {
      EXPECT_FALSE(b.device->Close());
    }
  }

  const netns::PeerLink& link() const { return *link_; }

  Side a, b;
  Keys a_keys, b_keys;
  uint16_t b_port = 0;

 private:
  void make(Side& side, const netns::NetNamespace& ns, base::Clock& clock) {
    auto bind = ns.Run([] { return StandardBind::Create(); });
    auto recording = std::make_unique<RecordingBind>(std::move(*bind));
    side.bind = recording.get();
    side.device = Device::Create(side.tun, std::move(recording), {.clock = &clock});
  }

  Options options_;
  std::optional<netns::PeerLink> link_;
};

#define START_OR_SKIP(pair)                                                                \
  do {                                                                                     \
    if (!netns::NetNamespace::Create()) GTEST_SKIP() << "needs network namespaces (root)"; \
    ASSERT_TRUE((pair).Start());                                                           \
  } while (0)

size_t countOf(const std::vector<Recorded>& log, bool received, size_t size, uint32_t header,
               size_t header_at) {
  size_t n = 0;
  for (const Recorded& r : log) {
    if (r.received == received && r.bytes.size() == size &&
        LoadLe32(r.bytes.data() + header_at) == header) {
      ++n;
    }
  }
  return n;
}

TEST(DeviceWire, PacketsCrossBothWaysInTheConfiguredFormat) {
  struct Case {
    std::string name;
    Obfuscation o;
  };
  const Case cases[] = {
      {"plain", {}},
      {"obfuscated", {5, 40, 70, 15, 27, 1020304050, 2030405060, 3030303, 4040404}},
      {"junk of one size, no prefixes", {4, 50, 50, 0, 0, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelPair pair({.obfuscation = c.o});
    START_OR_SKIP(pair);
    auto got = pair.AToB("ping");
    ASSERT_TRUE(got);
    EXPECT_EQ(udpPayload(*got), "ping");
    got = pair.BToA("pong");
    ASSERT_TRUE(got);
    EXPECT_EQ(udpPayload(*got), "pong");

    // What crossed the veth, in order, as B's socket saw it.
    const std::vector<Recorded> log = pair.b.bind->Log();
    std::vector<const Recorded*> from_a, to_a;
    for (const Recorded& r : log) (r.received ? from_a : to_a).push_back(&r);
    ASSERT_GE(from_a.size(), c.o.jc + 2u);
    for (size_t i = 0; i < c.o.jc; ++i) {
      EXPECT_GE(from_a[i]->bytes.size(), c.o.jmin) << "junk " << i;
      EXPECT_LE(from_a[i]->bytes.size(), c.o.jmax) << "junk " << i;
    }
    const Recorded& init = *from_a[c.o.jc];
    ASSERT_EQ(init.bytes.size(), c.o.s1 + kInitiationSize);
    EXPECT_EQ(LoadLe32(init.bytes.data() + c.o.s1), c.o.h1);
    ASSERT_FALSE(to_a.empty());
    const Recorded& resp = *to_a[0];
    ASSERT_EQ(resp.bytes.size(), c.o.s2 + kResponseSize);
    EXPECT_EQ(LoadLe32(resp.bytes.data() + c.o.s2), c.o.h2);
    // After the handshake only transport messages, both ways, under H4 and with no prefix.
    for (size_t i = c.o.jc + 1; i < from_a.size(); ++i) {
      EXPECT_GE(from_a[i]->bytes.size(), kTransportMinSize);
      EXPECT_EQ(LoadLe32(from_a[i]->bytes.data()), c.o.h4);
    }
    ASSERT_GE(to_a.size(), 2u);
    for (size_t i = 1; i < to_a.size(); ++i) EXPECT_EQ(LoadLe32(to_a[i]->bytes.data()), c.o.h4);
    if (c.name == "plain") {
      // The protocol's own headers: type 1..4 followed by three zero bytes.
      EXPECT_EQ(std::vector<uint8_t>(init.bytes.begin(), init.bytes.begin() + 4),
                (std::vector<uint8_t>{1, 0, 0, 0}));
      EXPECT_EQ(std::vector<uint8_t>(resp.bytes.begin(), resp.bytes.begin() + 4),
                (std::vector<uint8_t>{2, 0, 0, 0}));
    }
    pair.Close();
  }
}

TEST(Device, RekeysAfter120Seconds) {
  // Each side has a clock of its own, so that only A's session ages and B's timers stay still:
  // what starts the second handshake is A's rule for an old session, not a lost keepalive.
  base::FakeClock a_clock, b_clock;
  TunnelPair pair({.obfuscation = {4, 30, 60, 9, 17, 11, 12, 13, 14},
                   .a_clock = &a_clock,
                   .b_clock = &b_clock});
  START_OR_SKIP(pair);
  auto initiations = [](const std::vector<Recorded>& log) {
    return countOf(log, true, 9 + kInitiationSize, 11, 9);
  };
  ASSERT_TRUE(pair.AToB("one"));
  ASSERT_TRUE(pair.BToA("two"));
  EXPECT_EQ(initiations(pair.b.bind->Log()), 1u);

  a_clock.Advance(std::chrono::seconds(100));
  ASSERT_TRUE(pair.AToB("three"));
  EXPECT_EQ(initiations(pair.b.bind->Log()), 1u) << "rekeyed before 120 s";
  ASSERT_TRUE(pair.BToA("three back"));  // answers A's send, so no timer of A's is waiting on it

  b_clock.Advance(std::chrono::seconds(1));  // B takes a new initiation only 1/50 s after the last
  a_clock.Advance(std::chrono::seconds(21));
  ASSERT_TRUE(pair.AToB("four"));
  ASSERT_TRUE(pair.b.bind->WaitFor([&](const std::vector<Recorded>& log) {
    return initiations(log) == 2 && countOf(log, false, 17 + kResponseSize, 12, 17) == 2;
  }));
  // The new session carries traffic both ways.
  auto got = pair.AToB("five");
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayload(*got), "five");
  got = pair.BToA("six");
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayload(*got), "six");
  pair.Close();
}

TEST(Device, ResponderQueuesUntilTheInitiatorReachesIt) {
  TunnelPair pair({});
  START_OR_SKIP(pair);
  // B knows no endpoint of A's: its packet waits, and nothing leaves B.
  pair.b.tun->Inject(Ipv4Udp("10.0.0.2", 2000, "10.0.0.1", 1000, payload("early")));
  auto got = pair.AToB("hello");
  ASSERT_TRUE(got);
  got = pair.a.tun->NextWritten();
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayload(*got), "early");
  // B never started a handshake of its own.
  EXPECT_EQ(countOf(pair.b.bind->Log(), false, kInitiationSize, 1, 0), 0u);
  pair.Close();
}

TEST(Device, PersistentKeepaliveStartsTheHandshakeWithoutTraffic) {
  TunnelPair pair({.a_peer_extra = "persistent_keepalive_interval=25\n"});
  START_OR_SKIP(pair);
  // The handshake completes and A confirms it with a keepalive, with nothing injected.
  ASSERT_TRUE(pair.b.bind->WaitFor([](const std::vector<Recorded>& log) {
    return countOf(log, true, kInitiationSize, 1, 0) == 1 &&
           countOf(log, true, kTransportMinSize, 4, 0) >= 1;
  }));
  pair.Close();
}

TEST(Device, DropsPacketsOutsideTheAllowedIps) {
  TunnelPair pair({});
  START_OR_SKIP(pair);
  ASSERT_TRUE(pair.AToB("open"));
  // From an address B does not allow for A, then from A's own: only the second arrives (one
  // thread handles both in order, so the first would have been written before it).
  pair.a.tun->Inject(Ipv4Udp("10.0.0.9", 1, "10.0.0.2", 2, payload("spoofed")));
  auto got = pair.AToB("genuine");
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayload(*got), "genuine");
  EXPECT_EQ(pair.b.tun->WrittenCount(), 2u);
  // Toward an address no peer of A's carries: nothing is sent.
  auto sent = [&] {
    size_t n = 0;
    for (const Recorded& r : pair.a.bind->Log()) n += r.received ? 0 : 1;
    return n;
  };
  const size_t before = sent();
  pair.a.tun->Inject(Ipv4Udp("10.0.0.1", 1, "192.0.2.1", 2, payload("nowhere")));
  got = pair.AToB("after");
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayload(*got), "after");
  EXPECT_EQ(sent(), before + 1);
  pair.Close();
}

TEST(Device, RefusedTextChangesNothing) {
  TunnelPair pair({});
  START_OR_SKIP(pair);
  ASSERT_TRUE(pair.AToB("before"));
  const Keys other = makeKeys();
  const std::string refused[] = {
      // would break the tunnel if any line took effect
      "h4=99\nh1=98\nbogus=1\n",
      "replace_peers=true\npublic_key=" + other.public_hex + "\nendpoint=nowhere\n",
      "private_key=" + other.private_hex + "\nlisten_port=65536\n",
      "public_key=" + pair.b_keys.public_hex + "\nremove=true\nallowed_ip=0.0.0.0/0\njc=4\n",
      "jc=4\njmin=10\njmax=9\n",
      "h2=1\n",  // the same as H1
      // the device's own key as a peer
      "public_key=" + pair.a_keys.public_hex + "\n",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    base::Error err = pair.a.device->IpcSet(text);
    EXPECT_TRUE(base::Is(err, ErrUapiRejected)) << err.Text();
  }
  auto got = pair.AToB("after");
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayload(*got), "after");
  pair.Close();
}

TEST(Device, ReplacingThePeerKeepsTheTunnelUsable) {
  // The companion applies its whole text a second time once the sockets are pinned.
  TunnelPair pair({.up_a = false});
  START_OR_SKIP(pair);
  pair.UpA();
  const std::string again = "private_key=" + pair.a_keys.private_hex +
                            "\nreplace_peers=true\npublic_key=" + pair.b_keys.public_hex +
                            "\nendpoint=198.18.0.2:" + std::to_string(pair.b_port) +
                            "\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                            "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\nprotocol_version=1\n";
  ASSERT_FALSE(pair.a.device->IpcSet(again));
  auto got = pair.AToB("through");
  ASSERT_TRUE(got);
  EXPECT_EQ(udpPayload(*got), "through");
  pair.Close();
}

TEST(Device, UnderLoadTheResponderWantsACookieFirst) {
  // A stands still; the test speaks for it from a plain socket in its namespace.
  base::FakeClock b_clock;
  TunnelPair pair({.b_clock = &b_clock, .up_a = false});
  START_OR_SKIP(pair);
  const std::string b_public = *base::HexDecode(pair.b_keys.public_hex);
  auto identity =
      LocalIdentity::FromPrivateKey(base::Secret(*base::HexDecode(pair.a_keys.private_hex)));
  ASSERT_TRUE(identity);
  auto handshake = Handshake::Create(*identity, b_public);
  ASSERT_TRUE(handshake);
  base::FakeClock a_clock;
  CookieGenerator with_cookie(b_public, a_clock), without_cookie(b_public, a_clock);
  const socket::Address b_address{pair.link().peer_address, pair.b_port};
  uint32_t index = 100;
  base::WallTime stamp = base::RealClock().Now();
  auto sendInitiation = [&](socket::UdpSocket& s, CookieGenerator& macs) {
    auto msg = (*handshake)->CreateInitiation(++index, stamp += std::chrono::milliseconds(1));
    ASSERT_TRUE(msg);
    macs.AddMacs(MessageType::kInitiation, *msg);
    ASSERT_FALSE(s.SendTo(b_address, *msg));
  };
  auto sent_by_b = [&](size_t size, uint32_t type) {
    return [=](const std::vector<Recorded>& log) { return countOf(log, false, size, type, 0); };
  };
  ASSERT_TRUE(pair.link().client.Run([&] {
    auto s = socket::UdpSocket::Bind(pair.link().client_address, 0);
    ASSERT_TRUE(s);
    // 64 initiations in a second are ordinary (one is answered, the rest are a flood); the 65th
    // finds B under load, and without a cookie it gets a cookie reply instead of a response.
    for (int i = 0; i < 65; ++i) sendInitiation(*s, with_cookie);
    ASSERT_TRUE(pair.b.bind->WaitFor([&](const std::vector<Recorded>& log) {
      return sent_by_b(kCookieReplySize, 3)(log) == 1;
    }));
    std::vector<uint8_t> buf(256);
    for (;;) {
      ASSERT_TRUE(s->WaitReadable(std::chrono::seconds(30)));
      auto got = s->RecvFrom(buf);
      ASSERT_TRUE(got && *got);
      if ((*got)->first != kCookieReplySize) continue;
      ASSERT_FALSE(with_cookie.ConsumeReply(std::span(buf).first(kCookieReplySize)));
      break;
    }
    b_clock.Advance(std::chrono::milliseconds(100));  // past the flood interval, still loaded
    sendInitiation(*s, without_cookie);
    ASSERT_TRUE(pair.b.bind->WaitFor([&](const std::vector<Recorded>& log) {
      return sent_by_b(kCookieReplySize, 3)(log) == 2;
    }));
    sendInitiation(*s, with_cookie);
    ASSERT_TRUE(pair.b.bind->WaitFor(
        [&](const std::vector<Recorded>& log) { return sent_by_b(kResponseSize, 2)(log) == 2; }));
  }));
  EXPECT_EQ(sent_by_b(kCookieReplySize, 3)(pair.b.bind->Log()), 2u);
  pair.Close();
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(DeviceLifetime, CloseWhileTrafficFlowsEndsEveryThread) {
  TunnelPair pair({});
  START_OR_SKIP(pair);
  ASSERT_TRUE(pair.AToB("warm"));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop.load()) {
      if (pair.a.tun->Pending() > 64) {
        std::this_thread::yield();
        continue;
      }
      pair.a.tun->Inject(Ipv4Udp("10.0.0.1", 1, "10.0.0.2", 2, payload("flood")));
      pair.b.tun->Inject(Ipv4Udp("10.0.0.2", 2, "10.0.0.1", 1, payload("flood")));
      std::this_thread::yield();
    }
  });
  // Wait until traffic flows in both directions, then close in the middle of it.
  const size_t seen = pair.b.tun->WrittenCount();
  while (pair.b.tun->WrittenCount() < seen + 50) {
    if (!pair.b.tun->NextWritten()) break;
  }
  EXPECT_GE(pair.b.tun->WrittenCount(), seen + 50);
  pair.Close();
  stop.store(true);
  pump.join();
  EXPECT_TRUE(pair.a.tun->Closed());
  EXPECT_TRUE(pair.b.tun->Closed());
  // Closed means stopped: no packet comes out any more, and a second close answers the same.
  EXPECT_FALSE(pair.a.device->Close());
  EXPECT_TRUE(base::Is(pair.a.device->IpcSet("listen_port=1\n"), ErrDeviceClosed));
  EXPECT_TRUE(base::Is(pair.a.device->Up(), ErrDeviceClosed));
}

TEST(DeviceLifetime, FiftyCyclesLeaveDescriptorsAndThreadsFlat) {
  if (!netns::NetNamespace::Create()) GTEST_SKIP() << "needs network namespaces (root)";
  auto cycle = [] {
    TunnelPair pair({});
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.AToB("cycle"));
    pair.Close();
  };
  cycle();  // the first run sets up what stays for the process (the clock's thread, caches)
  const size_t fds = openDescriptors();
  const size_t tasks = threads();
  for (int i = 0; i < 50; ++i) {
    cycle();
    if (HasFailure()) return;
  }
  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(threads(), tasks);
}

TEST(DeviceLifetime, CloseBeforeUpClosesItsParts) {
  auto tun = std::make_shared<MemoryTun>();
  auto device = Device::Create(tun, StandardBind::Create());
  EXPECT_FALSE(device->IpcSet("listen_port=0\n"));
  EXPECT_FALSE(device->Close());
  EXPECT_TRUE(tun->Closed());
  EXPECT_TRUE(base::Is(device->Up(), ErrDeviceClosed));
}

}  // namespace
}  // namespace quilo::wireguard
