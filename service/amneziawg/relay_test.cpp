// The relay through a running companion on fakes of the stack and device: SOCKS5 clients and
// relay datagrams on real loopback sockets, targets inside the fake stack.
#include "service/amneziawg/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "base/fake_clock.h"
#include "service/amneziawg/amneziawg.h"
#include "service/amneziawg/errors.h"
#include "service/amneziawg/testing/fake_platform.h"
#include "service/amneziawg/testing/kind_state.h"

namespace quilo::amneziawg {
namespace {

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});

// Bytes from spaced hex ("05 01 00").
std::string hex(std::string_view spaced) {
  std::string compact;
  for (char c : spaced) {
    // Only spaces are dropped; the result is dereferenced unchecked, so a typo in a test's hex is
    // a mistake in the test and not a case to handle.
    if (c != ' ') compact.push_back(c);
  }
  return *base::HexDecode(compact);
}

std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string portBytes(uint16_t port) {
  // Network byte order, high byte first, as SOCKS5 carries ports: 8080 becomes 1f 90.
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// Reads until the relay ends the connection; gives up after a real minute so a hang fails.
std::string readToEnd(socket::Conn& conn) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (conn.WaitReadable(base::Context::Background(), std::chrono::minutes(1))) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The marker makes a connection that was never ended differ from every expected reply, even from
  // an expected empty one.
  return out + "<hang>";
}

// Exactly n bytes (fewer when the connection ends first).
std::string readN(socket::Conn& conn, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(n);
  while (out.size() < n &&
         conn.WaitReadable(base::Context::Background(), std::chrono::minutes(1))) {
    // Asking only for what is still missing leaves later bytes in the socket for the next read, so
    // a test can check a reply first and the copied data afterwards.
    auto got = conn.Read(std::span(buf.data(), n - out.size()));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  return out;
}

struct RelayTest : ::testing::Test {
  void SetUp() override {
    // The one TCP target the fake stack accepts. Tests that want a refused CONNECT use other
    // addresses, and those that want a stream use c0 00 02 50 00 50, which is this one.
    fake.script.reachable_tcp = {"192.0.2.80:80"};
    fake.script.udp_targets = {
        {"192.0.2.53:53", {{"first", "second"}}},
        {"192.0.2.54:54", {{"pong"}}},
        {"[2001:db8::53]:53", {{"six"}}},
        {"192.0.2.99:99", {}},  // silent
    };
    // The family is local to SetUp; the tests keep only the tunnel it started. The fake clock
    // stands still until a test advances it, so no timeout fires by itself.
    Family family(Options{.clock = &clock, .platform = fake.Make()});
    enginelifetime::StartResult r = family.Start(testing::AmneziaWGProfile());
    ASSERT_FALSE(r.error) << r.error.Text();
    tunnel = r.tunnel;
    const std::string address = tunnel->ProxyAddress();
    // The proxy address is an IPv4 loopback one, so its first colon is the one before the port.
    port = static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  }
  void TearDown() override {
    // A test that closes the tunnel itself resets the pointer, and then there is nothing left to
    // close here.
    if (tunnel) {
      EXPECT_FALSE(tunnel->CloseAndWait());
    }
    ReleaseRunningFlagForTests();
  }

  socket::Conn client() {
    auto conn = socket::DialTcp(base::Context::Background(), kLoopback, port);
    EXPECT_TRUE(conn) << conn.error().Text();
    return std::move(*conn);
  }
  // The relay UDP port, from an association's reply.
  uint16_t udpPort() {
    socket::Conn c = client();
    // Greeting and UDP ASSOCIATE go out in one write. The answer is 12 bytes: 2 for the chosen
    // method and 10 for the reply, whose last two hold the port. The connection closes on return,
    // but the relay socket is shared by all associations and goes on serving.
    EXPECT_FALSE(c.Write(span(hex("05 01 00 05 03 00 01 00 00 00 00 00 00"))));
    const std::string reply = readN(c, 12);
    // Each char passes through uint8_t first, since a negative char would be sign-extended and
    // spoil the other byte. The bytes 1f 90 give 8080.
    return static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                 static_cast<uint8_t>(reply[11]));
  }

  base::FakeClock clock;
  testing::FakePlatform fake{clock};
  std::shared_ptr<enginelifetime::Tunnel> tunnel;
  uint16_t port = 0;
};

TEST_F(RelayTest, HandshakesAndReplies) {
  const std::string ok = hex("05 00");
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
    bool end_writing = false;  // the client ends its side after sending
  };
  const Case cases[] = {
      {"username/password only", hex("05 01 02"), hex("05 ff")},
      {"version 4", hex("04 01 00"), ""},
      {"no authentication offered second, BIND", hex("05 02 02 00 05 02 00 01 c0 00 02 01 00 50"),
       ok + hex("05 07 00 01 00 00 00 00 00 00")},
      {"unknown command", hex("05 01 00 05 09 00 01 c0 00 02 01 00 50"),
       ok + hex("05 07 00 01 00 00 00 00 00 00")},
      {"CONNECT the stack cannot reach", hex("05 01 00 05 01 00 01 c6 33 64 01 01 bb"),
       ok + hex("05 05 00 01 00 00 00 00 00 00")},
      {"host name of length 0", hex("05 01 00 05 01 00 03 00 00 50"), ok},
      {"address type 5", hex("05 01 00 05 01 00 05 01 02 03 04 00 50"), ok},
      {"request version 4", hex("05 01 00 04 01 00 01 c0 00 02 01 00 50"), ok},
      {"UDP ASSOCIATE names the relay socket, not the client's address",
       hex("05 01 00 05 03 00 01 0a 0b 0c 0d 12 34"), "", true},
  };
  // The port is known only at run time, so the table leaves the association's reply empty and the
  // loop fills it in.
  const uint16_t udp = udpPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket::Conn conn = client();
    ASSERT_FALSE(conn.Write(span(c.sent)));
    // An association lasts until its client ends the connection. Without this the relay would keep
    // reading and readToEnd would run into its minute.
    if (c.end_writing) conn.CloseWrite();
    std::string want = c.reply;
    if (c.end_writing) want = ok + hex("05 00 00 01 7f 00 00 01") + portBytes(udp);
    // Reading to the end checks two things at once: the exact reply bytes, and that the relay
    // closes the connection after them. Hex makes a mismatch readable.
    EXPECT_EQ(base::HexEncode(readToEnd(conn)), base::HexEncode(want));
  }
}

TEST_F(RelayTest, ConnectTargetsReachTheStackAsHostPortText) {
  struct Case {
    std::string request;
    std::string target;
  };
  const Case cases[] = {
      {hex("05 01 00 01 c6 33 64 01 01 bb"), "198.51.100.1:443"},
      {hex("05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb"),
       "[2001:db8::1]:443"},
      {hex("05 01 00 04 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 00 50"), "1.2.3.4:80"},
      {hex("05 01 00 03 0c") + "example.test" + hex("00 50"), "example.test:80"},
  };
  for (const Case& c : cases) {
    socket::Conn conn = client();
    ASSERT_FALSE(conn.Write(span(hex("05 01 00") + c.request)));
    // None of these targets is reachable in the fake stack, so each gets the refusal and a closed
    // connection. That keeps the case short, as only the dialled text matters.
    EXPECT_EQ(base::HexEncode(readToEnd(conn)),
              base::HexEncode(hex("05 00 05 05 00 01 00 00 00 00 00 00")));
    // The relay writes its refusal after the dial has returned, so the dial is on record by now
    // and is the last one. The lock is needed because relay tasks write to the same record.
    std::lock_guard lock(fake.record->mu);
    EXPECT_EQ(fake.record->tcp_dials.back(), c.target);
  }
}

TEST_F(RelayTest, ConnectCopiesBothWaysAndTheFirstEndEndsBoth) {
  socket::Conn conn = client();
  ASSERT_FALSE(conn.Write(span(hex("05 01 00 05 01 00 01 c0 00 02 50 00 50"))));
  // Two bytes of method choice and ten of reply. Reading exactly these leaves the stream at the
  // first copied byte.
  EXPECT_EQ(base::HexEncode(readN(conn, 12)),
            base::HexEncode(hex("05 00 05 00 00 01 00 00 00 00 00 00")));
  // The success reply follows the dial, so the upstream already exists here.
  ASSERT_EQ(fake.upstreams().size(), 1u);
  std::shared_ptr<testing::MemoryStream> upstream = fake.upstreams()[0];

  ASSERT_FALSE(conn.Write(span(std::string("ping"))));
  std::string got(4, '\0');
  size_t at = 0;
  // A stream may deliver the four bytes in pieces, so they are gathered before the comparison.
  while (at < 4) {
    auto n = upstream->Read(std::span(reinterpret_cast<uint8_t*>(got.data()) + at, 4 - at));
    ASSERT_TRUE(n && *n > 0);
    at += *n;
  }
  EXPECT_EQ(got, "ping");
  ASSERT_FALSE(upstream->Write("pong"));
  EXPECT_EQ(readN(conn, 4), "pong");

  // The upstream ends its side: no half-close, the client's side ends too.
  upstream->CloseWrite();
  // An empty result means a clean end with no stray bytes; a relay that waited for the client to
  // finish too would produce the hang marker.
  EXPECT_EQ(readToEnd(conn), "");
}

TEST_F(RelayTest, AClientThatStopsMidHandshakeIsDroppedAfterTenSeconds) {
  socket::Conn conn = client();
  ASSERT_FALSE(conn.Write(span(hex("05 01"))));  // the method byte never comes
  // The deadline is counted from the clock's time when the handshake starts. Advancing before the
  // timer exists would shift it, and the drop would come later than the test expects.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));       // the handshake's deadline
  clock.Advance(kHandshakeTimeout - std::chrono::milliseconds(1));
  // At 9999 ms the connection must still be open and silent: an early drop would make it readable.
  EXPECT_FALSE(conn.WaitReadable(base::Context::Background(), std::chrono::milliseconds(0)));
  clock.Advance(std::chrono::milliseconds(1));
  // The greeting was never complete, so not even the method choice has been sent.
  EXPECT_EQ(readToEnd(conn), "");
}

struct Datagrams : RelayTest {
  void SetUp() override {
    RelayTest::SetUp();
    relay = udpPort();
    auto s = socket::UdpSocket::Bind(kLoopback, 0);
    ASSERT_TRUE(s);
    sock = std::move(*s);
  }
  void send(const std::string& datagram) {
    ASSERT_FALSE(sock.SendTo({kLoopback, relay}, span(datagram)));
  }
  std::string receive() {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      if (!sock.WaitReadable(std::chrono::minutes(1))) return "<none>";
      auto got = sock.RecvFrom(buf);
      // Readiness does not guarantee a datagram, so a read that brings none goes back to waiting.
      // The sender's address is dropped; the tests look only at the bytes.
      if (got && *got) return std::string(reinterpret_cast<const char*>(buf.data()), (*got)->first);
    }
  }
  size_t udpDials() {
    // The relay's tasks add to the record while the test reads it.
    std::lock_guard lock(fake.record->mu);
    return fake.record->udp_dials.size();
  }

  uint16_t relay = 0;
  socket::UdpSocket sock;
};

TEST_F(Datagrams, OnlyTheFirstReplyComesBackWithTheTargetsAddress) {
  send(hex("00 00 00 01 c0 00 02 35 00 35") + "q1");
  EXPECT_EQ(base::HexEncode(receive()),
            base::HexEncode(hex("00 00 00 01 c0 00 02 35 00 35") + "first"));
  send(hex("00 00 00 01 c0 00 02 36 00 36") + "q2");
  // Had "second" been passed on for the first target, it could turn up here ahead of "pong".
  EXPECT_EQ(receive(), hex("00 00 00 01 c0 00 02 36 00 36") + "pong");  // not "second"

  send(hex("00 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 53 00 35") + "q3");
  EXPECT_EQ(receive(),
            hex("00 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 53 00 35") + "six");
}

TEST_F(Datagrams, MalformedOnesAreDroppedAndAnEmptyPayloadPasses) {
  const std::string target = hex("01 c0 00 02 36 00 36");
  const std::string dropped[] = {
      hex("00 00 01") + target + "frag 1",
      hex("00 01 00") + target + "rsv",
      hex("00 00 00 01 c0 00 02 36 00"),  // 9 bytes: the port is cut
      hex("00 00 00 01 c0 00 02"),        // short address
      hex("00 00 00 03 00 00 36"),        // name of length 0
      hex("00 00 00 03 05 61 62 00 36"),  // name cut short
      hex("00 00 00 05 c0 00 02 36 00 36"),
      hex("00 00 00 03 0c") + "example.test" + hex("00 36") + "no DNS in the stack",
      hex("00 00"),
  };
  // The relay serves datagrams one after another, so the reply to the valid one sent last shows
  // that the nine before it have been dealt with. No waiting for silence is needed.
  for (const std::string& d : dropped) send(d);
  send(hex("00 00 00") + target);  // header and port only
  EXPECT_EQ(receive(), hex("00 00 00") + target + "pong");
  std::lock_guard lock(fake.record->mu);
  // The one dial belongs to the valid datagram; none of the others got as far as dialling. The
  // name is well formed but fails at the lookup, which comes before the dial.
  EXPECT_EQ(fake.record->udp_dials.size(), 1u);
  // An empty payload still counts as a send, so the list holds one empty string and is not itself
  // empty.
  EXPECT_EQ(fake.record->udp_sends, std::vector<std::string>{""});
}

TEST_F(Datagrams, ASilentTargetHoldsTheNextDatagramForThreeSeconds) {
  send(hex("00 00 00 01 c0 00 02 63 00 63") + "anyone?");
  send(hex("00 00 00 01 c0 00 02 36 00 36") + "next");
  // Once the flow is waiting its deadline has been set, so the clock can move without shifting it.
  ASSERT_TRUE(fake.record->WaitFor([&] { return fake.record->flows_waiting == 1; }));
  clock.Advance(kDatagramTimeout - std::chrono::milliseconds(1));
  // At 2999 ms only the silent target has been dialled.
  EXPECT_EQ(udpDials(), 1u);  // the second waits behind the first
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(receive(), hex("00 00 00 01 c0 00 02 36 00 36") + "pong");
  // The reply to the second datagram has arrived, so its dial is certainly recorded.
  EXPECT_EQ(udpDials(), 2u);
}

TEST_F(RelayTest, CloseAndWaitEndsBothLoopsAndEveryClient) {
  // One client for each place a task can be blocked: in the handshake, in an association and in
  // copying, with a datagram awaiting its reply added below. The clock is never advanced here, so
  // only retirement can release them.
  socket::Conn halfway = client();
  ASSERT_FALSE(halfway.Write(span(hex("05"))));
  socket::Conn associated = client();
  ASSERT_FALSE(associated.Write(span(hex("05 01 00 05 03 00 01 00 00 00 00 00 00"))));
  EXPECT_EQ(readN(associated, 12).size(), 12u);
  socket::Conn connected = client();
  ASSERT_FALSE(connected.Write(span(hex("05 01 00 05 01 00 01 c0 00 02 50 00 50"))));
  EXPECT_EQ(readN(connected, 12).size(), 12u);
  // A datagram waiting for a reply that never comes.
  auto udp = socket::UdpSocket::Bind(kLoopback, 0);
  ASSERT_TRUE(udp);
  {
    // The port is read here so that this association ends with the block, while the relay socket
    // still takes the datagram.
    socket::Conn c = client();
    ASSERT_FALSE(c.Write(span(hex("05 01 00 05 03 00 01 00 00 00 00 00 00"))));
    const std::string reply = readN(c, 12);
    const uint16_t udp_port = static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                                    static_cast<uint8_t>(reply[11]));
    ASSERT_FALSE(
        udp->SendTo({kLoopback, udp_port}, span(hex("00 00 00 01 c0 00 02 63 00 63") + "silence")));
  }
  // Closing before the datagram is in flight would leave that case untested.
  ASSERT_TRUE(fake.record->WaitFor([&] { return fake.record->flows_waiting == 1; }));

  EXPECT_FALSE(tunnel->CloseAndWait());
  // Keeps TearDown from closing the tunnel a second time.
  tunnel.reset();
  EXPECT_EQ(readToEnd(halfway), "");
  EXPECT_EQ(readToEnd(associated), "");
  EXPECT_EQ(readToEnd(connected), "");
  std::vector<uint8_t> buf(8);
  // The upstream must have been closed as well, so the read fails and does not block.
  EXPECT_FALSE(fake.upstreams().at(0)->Read(buf));
  EXPECT_EQ(fake.record->flows_waiting, 0);
}

TEST(ResolveUDPTargetTest, LiteralsDirectlyNamesThroughTheLookup) {
  const base::Error lookup_failed = base::Error::New("lookup failed");
  auto lookup = [&](std::string_view host) -> base::Result<std::vector<base::IpAddress>> {
    if (host == "two.test") {
      // The invalid address comes first to show that it is skipped and the next answer is used.
      return std::vector<base::IpAddress>{base::IpAddress(),
                                          *base::IpAddress::Parse("2001:db8::2")};
    }
    if (host == "none.test") return std::vector<base::IpAddress>{base::IpAddress()};
    return base::Fail(lookup_failed);
  };
  struct Case {
    socks5::Address target;
    std::string want;  // "ip:port" or the error text
  };
  const Case cases[] = {
      {{.ip = *base::IpAddress::Parse("192.0.2.1"), .port = 53}, "192.0.2.1:53"},
      {{.ip = *base::IpAddress::Parse("::ffff:192.0.2.1"), .port = 53}, "192.0.2.1:53"},
      {{.domain = "192.0.2.2", .port = 7}, "192.0.2.2:7"},
      {{.domain = "two.test", .port = 7}, "[2001:db8::2]:7"},
      {{.domain = "none.test", .port = 7}, ErrUdpNoAddress.Text()},
      {{.domain = "other.test", .port = 7}, "lookup failed"},
  };
  for (const Case& c : cases) {
    auto got = resolveUDPTargetWithLookup(c.target, lookup);
    // An address and an error are both brought to text, so one column of the table can hold
    // either.
    const std::string text =
        got ? base::HostPort{got->ip.String(), got->port}.String() : got.error().Text();
    EXPECT_EQ(text, c.want);
  }
}

TEST(RetryPauseTest, DoublesToHalfASecondAndStartsOverAfterASuccess) {
  RetryPause pause;
  std::vector<int64_t> got;
  for (int i = 0; i < 9; ++i) got.push_back(pause.Next().count());
  // Doubling 320 would give 640, so the limit of 500 takes over and stays.
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 500, 500}));
  pause.Reset();
  EXPECT_EQ(pause.Next().count(), 5);
}

// A listener and a relay socket that fail every call until closed, counting the calls.
struct Failing final : StreamListener, PacketSocket {
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> calls{0};
  uint16_t Port() const override { return 1; }
  base::Result<std::shared_ptr<StreamConn>> Accept() override {
    ++calls;
    return base::Fail(base::Error::New("too many open files"));
  }
  base::Result<std::pair<size_t, socket::Address>> ReceiveFrom(std::span<uint8_t>) override {
    ++calls;
    return base::Fail(base::Error::New("receive failed"));
  }
  base::Error SendTo(const socket::Address&, std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
};

TEST(RelayLoopTest, PersistentFailuresBackOffUntilTheTunnelRetires) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept loop" : "UDP loop");
    base::FakeClock clock;
    Failing failing;
    base::WithCancelResult life = base::WithCancel(base::Context::Background());
    base::TaskGroup work;
    // No network stack is given: every accept and receive fails, so the loops never get as far as
    // using it.
    Relay relay(RelayParts{.tcp = &failing,
                           .udp = &failing,
                           .resources = std::make_shared<Resources>(),
                           .life = &life.ctx,
                           .clock = &clock,
                           .work = &work});
    std::thread loop([&] { accept ? relay.AcceptLoop() : relay.UdpLoop(); });
    // The first call is made at once; only retries wait for a pause.
    int expected_calls = 1;
    for (int pause_ms : {5, 10, 20, 40, 80, 160, 320, 500, 500}) {
      // The loop has to be asleep before the clock moves, or the advance would come before the
      // pause begins and the counts would be wrong.
      ASSERT_TRUE(clock.BlockUntilWaiters(1));
      EXPECT_EQ(failing.calls.load(), expected_calls);
      // Stopping one millisecond short pins the pause from below, and the next step pins it from
      // above.
      clock.Advance(std::chrono::milliseconds(pause_ms - 1));
      EXPECT_EQ(failing.calls.load(), expected_calls) << "retried before " << pause_ms << " ms";
      clock.Advance(std::chrono::milliseconds(1));
      ++expected_calls;
    }
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Ten calls have failed and the loop is in its tenth pause. The clock stays put, so only the
    // cancellation can wake it.
    life.cancel();  // retirement cuts the pause short
    loop.join();
    // No further call: the loop returns from the interrupted pause without trying again.
    EXPECT_EQ(failing.calls.load(), expected_calls);
  }
}

}  // namespace
}  // namespace quilo::amneziawg
