/*
 * Tests the client over loopback sockets: profile checks, underlay sharing, clock skew, both
 * handshakes, datagrams, dial failures and shutdown. Most tests build a Loop, where the client
 * dials through a LoopDialer to a mieruserver that connects streams only to an EchoServer, so what
 * a stream writes comes back through both hops. ScriptedServer takes that server's place where the
 * client must meet broken segments or replies, and small fake connections replace the socket where
 * only dialling and closing matter. Client and server clocks are fakes set around the same instant
 * kT because the key depends on the time slot; waits on the server run on the real clock.
 */
#include "proxyengine/mierumux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "base/event.h"
#include "base/fake_clock.h"
#include "base/task_group.h"
#include "platform/socket/poller.h"
#include "proxyengine/mierumux/codec.h"
#include "proxyengine/mierumux/session.h"
#include "proxyengine/second/dialer.h"
#include "testing/mieruserver/mieruserver.h"

namespace quilo::mierumux {
namespace {

using std::chrono::seconds;

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});
// 1800000000 / 120 is exactly 15000000, so seconds added to kT are seconds into a slot.
// ScriptedServer derives its key from this instant too, so a client that talks to it needs a clock
// standing at kT.
const base::WallTime kT = base::WallTime(seconds(1800000000));  // a multiple of 120 s

// The span borrows the characters. A temporary string is fine as the argument of one call, since
// it lives until that full expression ends, but the span must not be kept longer.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads from conn until its end: everything it carried, or the error that ended it.
base::Result<std::string> ReadAll(lifetime::Connection& conn) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) return base::Fail(n.error());
    // A read of 0 is the peer's orderly end and yields everything gathered so far; an error
    // discards the partial text and is returned instead.
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Reads exactly n bytes.
base::Result<std::string> ReadN(lifetime::Connection& conn, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Asks for no more than the bytes still missing, so anything the peer sent beyond n stays in
    // the connection for the next read. An end before n bytes is an error here, unlike in ReadAll.
    auto r = conn.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(ErrTruncated);
    got += *r;
  }
  return out;
}

// A TCP echo server on loopback: every connection gets back what it sends, and its end.
class EchoServer {
 public:
  // One task accepts and each accepted connection gets a task of its own, so a stream that is idle
  // or slow does not hold up the echo of the others.
  EchoServer() {
    auto l = socket::Listener::Listen(kLoopback, 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    tasks_.Go([this] {
      for (;;) {
        auto a = listener_.Accept();
        if (!a) return;
        // Shared between the echo task and conns_: the destructor needs a handle to abort a
        // connection whose task is blocked in Read.
        auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
        {
          std::lock_guard lock(mu_);
          conns_.push_back(conn);
        }
        tasks_.Go([conn] {
          uint8_t buf[8192];
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) break;
            if (conn->Write(std::span(buf, *n))) break;
          }
          // Passes the end on in the other direction. Without it a client that ended its sending
          // side would never see the end of the echo, and ReadAll would not return.
          conn->CloseWrite();
        });
      }
    });
  }
  // Shutdown ends the accept loop and Abort wakes echo tasks blocked in Read. Both have to come
  // before Wait, which would otherwise wait on tasks that nothing wakes. The wait itself is needed
  // because the accept task uses the members through this.
  ~EchoServer() {
    listener_.Shutdown();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Abort();
    }
    tasks_.Close();
    tasks_.Wait();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  socket::Listener listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<socket::Conn>> conns_;
  base::TaskGroup tasks_;
};

// A loopback dialer that keeps every connection it made, counting what the client wrote.
class LoopDialer {
 public:
  // The returned function captures this, so the LoopDialer has to outlive every dial made through
  // it.
  Dialer Get() {
    return
        [this](const base::Context& ctx,
               const socket::Address& to) -> base::Result<std::shared_ptr<lifetime::Connection>> {
          auto conn = socket::DialTcp(ctx, to.ip, to.port);
          if (!conn) return base::Fail(conn.error());
          // The counter sits between the client and the socket, so it counts bytes as they go on
          // the wire, not the stream's payload. Keeping a reference in conns_ lets Written and
          // Dials include underlays the client has already dropped. A failed dial returns earlier
          // and is not counted.
          auto counted = std::make_shared<lifetime::CountingConnection>(
              std::make_shared<second::TcpConnection>(std::move(*conn)));
          std::lock_guard lock(mu_);
          conns_.push_back(counted);
          return std::shared_ptr<lifetime::Connection>(counted);
        };
  }
  uint64_t Written() {
    std::lock_guard lock(mu_);
    uint64_t n = 0;
    for (auto& c : conns_) n += c->BytesWritten();
    return n;
  }
  size_t Dials() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<lifetime::CountingConnection>> conns_;
};

socks5::Address To(uint16_t port) { return {.ip = kLoopback, .port = port}; }

// The user and password must stay equal to alice's entry in Loop and to the ones ScriptedServer
// derives its key from; otherwise the first segment does not open and every test that expects a
// session fails.
Profile MakeProfile(uint16_t port, Multiplexing level = Multiplexing::kLow,
                    Handshake handshake = Handshake::kStandard) {
  return {.servers = {{kLoopback, port}},
          .user = "alice",
          .password = base::Secret("secret"),
          .multiplexing = level,
          .handshake = handshake};
}

// The test server on loopback that reaches only the echo server; any other port is refused.
struct Loop {
  // Declaration order matters: the server points at server_clock and dials echo's port, so both
  // come before it and are destroyed after it. Tests declare the client after the Loop, so it goes
  // before any of these.
  base::FakeClock server_clock{kT};
  EchoServer echo;
  std::unique_ptr<mieruserver::Server> server;
  LoopDialer dialer;

  Loop() {
    const uint16_t echo_port = echo.port();
    // Alice is the second user, so the server has to find the user whose key fits and cannot just
    // take the first. The connect callback looks at the target's port alone and then dials the
    // echo server itself; for another port it fails, which the client sees as a refused request.
    auto s = mieruserver::Server::Start(
        {.address = kLoopback,
         .users = {{"bob", base::Secret("other")}, {"alice", base::Secret("secret")}},
         .connect = [echo_port](const base::Context& ctx,
                                const socks5::Address& target) -> base::Result<socket::Conn> {
           if (target.port != echo_port) return base::Fail(socket::ErrAborted);
           return socket::DialTcp(ctx, kLoopback, echo_port);
         },
         .clock = &server_clock});
    EXPECT_TRUE(s) << s.error().Text();
    server = std::move(*s);
  }

  std::unique_ptr<Client> NewClient(Profile profile, base::Clock* clock) {
    auto c = Client::New(std::move(profile), {.dial = dialer.Get(), .clock = clock});
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

  // Waits until every underlay the server accepted has ended.
  void WaitServerIdle() { WaitServerOpen(0); }

  // Waits until exactly n of the underlays the server accepted are still open. A client lets an
  // idle underlay go on the thread that released its last session, so this is how a test sees
  // that it has.
  void WaitServerOpen(size_t n) {
    // The timeout needs the real clock, since a fake one does not advance by itself. The 60
    // seconds are only a bound for a hanging test: the wait returns as soon as the condition
    // holds.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::RealClock(), seconds(60));
    ASSERT_FALSE(server->WaitUntil(ctx, [n](const std::vector<mieruserver::UnderlayCount>& u) {
      size_t open = 0;
      // The list also holds underlays that have ended, so its size is not the number open. With n
      // of 0 the condition is true before the server has accepted anything as well; callers
      // therefore open or try a stream first.
      for (const auto& c : u) open += c.open ? 1 : 0;
      return open == n;
    }));
    cancel();
  }
};

// A round trip through a stream, ended from this side and read to the echo's end.
void EchoThrough(Stream& stream, const std::string& text) {
  // Write returns an error that is true on failure, hence ASSERT_FALSE for success. On a no-wait
  // stream this write opens the session, and the read below takes the server's reply off before
  // the echoed text. The stream is left open, so the caller can go on using it. A failed ASSERT
  // leaves only this helper, not the calling test.
  ASSERT_FALSE(stream.Write(text));
  auto back = ReadN(stream, text.size());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, text);
}

TEST(ClientTest, ProfileIsChecked) {
  struct Case {
    const char* name;
    std::function<void(Profile&)> change;
    base::Error want;
  };
  // Each case changes one field of a profile that is otherwise valid, so the result can be put
  // down to that field. The limits are tested from both sides: an MTU of 1280 and 1500 passes,
  // 1279 and 1501 does not, and a name of 256 bytes is one over the limit.
  const Case cases[] = {
      {"valid", [](Profile&) {}, {}},
      {"mtu 1280", [](Profile& p) { p.mtu = 1280; }, {}},
      {"mtu 1500", [](Profile& p) { p.mtu = 1500; }, {}},
      {"no server", [](Profile& p) { p.servers.clear(); }, ErrInvalidProfile},
      {"port 0", [](Profile& p) { p.servers[0].port = 0; }, ErrInvalidProfile},
      {"no address", [](Profile& p) { p.servers[0].ip = {}; }, ErrInvalidProfile},
      {"no user", [](Profile& p) { p.user.clear(); }, ErrInvalidProfile},
      {"long user", [](Profile& p) { p.user = std::string(256, 'u'); }, ErrInvalidProfile},
      {"no password", [](Profile& p) { p.password = base::Secret(); }, ErrInvalidProfile},
      {"mtu 1279", [](Profile& p) { p.mtu = 1279; }, ErrInvalidProfile},
      {"mtu 1501", [](Profile& p) { p.mtu = 1501; }, ErrInvalidProfile},
  };
  for (const Case& c : cases) {
    Profile p = MakeProfile(1);
    c.change(p);
    auto client = Client::New(std::move(p), {.dial = LoopDialer().Get()});
    // Success is turned into an empty error, so valid and invalid cases share one comparison.
    EXPECT_EQ(client ? base::Error() : client.error(), c.want) << c.name;
  }
  auto no_dialer = Client::New(MakeProfile(1), {});
  ASSERT_FALSE(no_dialer);
  EXPECT_EQ(no_dialer.error(), ErrNoDialer);
  EXPECT_EQ(json::EnumValue<Multiplexing>("MULTIPLEXING_MIDDLE"), Multiplexing::kMiddle);
  EXPECT_EQ(json::EnumValue<Handshake>("HANDSHAKE_NO_WAIT"), Handshake::kNoWait);
  // An unknown text gives no value at all; it does not fall back to the standard handshake.
  EXPECT_FALSE(json::EnumValue<Handshake>("HANDSHAKE_DEFAULT"));
}

// Six streams open at once at each level and handshake: the server's counters show how they
// shared underlays, and afterwards the client keeps one idle underlay except at "off".
TEST(ClientTest, StreamsShareUnderlaysByLevel) {
  struct Case {
    Multiplexing level;
    std::vector<size_t> sessions;
  };
  // Sessions per underlay, in the order the server accepted the underlays. With room for 4 at low,
  // six streams fill the first underlay and put 2 on a second; with room for 16 or 64 all six fit
  // on one; at off each stream needs its own.
  const Case cases[] = {
      {Multiplexing::kOff, {1, 1, 1, 1, 1, 1}},
      {Multiplexing::kLow, {4, 2}},
      {Multiplexing::kMiddle, {6}},
      {Multiplexing::kHigh, {6}},
  };
  for (Handshake handshake : {Handshake::kStandard, Handshake::kNoWait}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(json::EnumName(c.level)) + " " +
                   std::string(json::EnumName(handshake)));
      Loop loop;
      base::FakeClock clock{kT};
      auto client = loop.NewClient(MakeProfile(loop.server->port(), c.level, handshake), &clock);
      // All six streams are held open here until the counters have been read. Had one been
      // released early, its place could be taken by a later stream and the split would differ.
      std::vector<std::shared_ptr<Stream>> streams;
      for (int i = 0; i < 6; ++i) {
        auto s = client->OpenStream(base::Context(), To(loop.echo.port()));
        ASSERT_TRUE(s) << s.error().Text();
        streams.push_back(*s);
      }
      for (size_t i = 0; i < streams.size(); ++i) {
        EchoThrough(*streams[i], "stream " + std::to_string(i));
        EXPECT_TRUE(streams[i]->BoundAddress());
        EXPECT_EQ(streams[i]->RemoteAddress(), (socket::Address{kLoopback, loop.server->port()}));
      }
      // Only meaningful after the echoes: a no-wait session reaches the server with its first
      // write, so before that the server would have counted none.
      EXPECT_EQ(loop.server->SessionsPerUnderlay(), c.sessions);
      // Ending both sides releases the session; a full echo shows the server's end.
      for (auto& s : streams) {
        // CloseWrite travels through the server to the echo, which ends its own side in return,
        // and ReadAll sees that as the end. Only then have both sides ended, so Close has no need
        // to reset the session. The second Close must report that the stream was closed before.
        s->CloseWrite();
        auto rest = ReadAll(*s);
        ASSERT_TRUE(rest) << rest.error().Text();
        EXPECT_EQ(*rest, "");
        EXPECT_FALSE(s->Close());
        EXPECT_EQ(s->Close(), lifetime::ErrConnectionClosed);
      }
      // At low two underlays become idle, and still only one is kept.
      const size_t kept = c.level == Multiplexing::kOff ? 0u : 1u;
      ASSERT_NO_FATAL_FAILURE(loop.WaitServerOpen(kept));
      EXPECT_EQ(client->Underlays(), kept);
      // The next stream takes the kept underlay; at "off" it gets a new one.
      auto again = client->OpenStream(base::Context(), To(loop.echo.port()));
      ASSERT_TRUE(again);
      EchoThrough(**again, "again");
      // The server's list keeps ended underlays, so at off the new stream makes it 6 + 1 = 7,
      // while at low it stays at 2 because the kept underlay is used again.
      const size_t underlays = c.sessions.size() + (c.level == Multiplexing::kOff ? 1 : 0);
      EXPECT_EQ(loop.server->SessionsPerUnderlay().size(), underlays);
      EXPECT_FALSE(client->Close());
      loop.WaitServerIdle();
      for (const auto& u : loop.server->Underlays()) {
        EXPECT_EQ(u.user, "alice");
        EXPECT_FALSE(u.error) << u.error.Text();
      }
    }
  }
}

TEST(ClientTest, LargeTransfersArriveWhole) {
  Loop loop;
  base::FakeClock clock{kT};
  auto client = loop.NewClient(MakeProfile(loop.server->port()), &clock);
  auto s = client->OpenStream(base::Context(), To(loop.echo.port()));
  ASSERT_TRUE(s);
  // 3145745 bytes, about twelve times the 256 KiB a session holds unread. The transfer can finish
  // only if reading and writing go on together, which is why the writer has its own thread.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // i * 131 alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one every 512
  // bytes. Byte 0 is 0 and byte 512 is 1, so a block that is lost, doubled or swapped with a
  // neighbour shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  std::thread writer([&] {
    EXPECT_FALSE((*s)->Write(data));
    (*s)->CloseWrite();
  });
  auto back = ReadAll(**s);
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the whole process.
  writer.join();
  ASSERT_TRUE(back) << back.error().Text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(*back == data);
  EXPECT_FALSE(client->Close());
}

// The server tries its own time slot and both neighbours: a client clock two minutes off
// connects wherever in the slot the server's clock is, six minutes off does not.
TEST(ClientTest, ClockSkewOfTwoMinutesConnectsAndSixDoesNot) {
  // The phases are the start of a slot, both sides of its middle and its last second. A skew of
  // 120 s always moves the client by exactly one slot, which the server still tries; 360 s moves
  // it by three, which it does not.
  for (int64_t phase : {0, 59, 61, 119}) {
    for (int64_t skew : {120, -120, 360, -360}) {
      SCOPED_TRACE("phase " + std::to_string(phase) + " skew " + std::to_string(skew));
      Loop loop;
      loop.server_clock.Set(kT + seconds(phase));
      base::FakeClock clock{kT + seconds(phase + skew)};
      auto client = loop.NewClient(MakeProfile(loop.server->port()), &clock);
      auto s = client->OpenStream(base::Context(), To(loop.echo.port()));
      if (std::abs(skew) == 120) {
        ASSERT_TRUE(s) << s.error().Text();
        EchoThrough(**s, "in time");
      } else {
        // The two ends see different errors. The server finds no key that opens the first segment
        // and drops the connection; the client learns only that its underlay ended.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), ErrUnderlayClosed) << s.error().Text();
        loop.WaitServerIdle();
        EXPECT_EQ(loop.server->Underlays().at(0).error, ErrSegmentOpen);
        EXPECT_EQ(loop.server->Sessions(), 0u);
      }
      EXPECT_FALSE(client->Close());
    }
  }
}

TEST(ClientTest, WrongPasswordIsRefused) {
  Loop loop;
  base::FakeClock clock{kT};
  Profile p = MakeProfile(loop.server->port());
  // The clocks agree and the user exists, so the password is the only thing that can keep the
  // segment from opening.
  p.password = base::Secret("guess");
  auto client = loop.NewClient(std::move(p), &clock);
  auto s = client->OpenStream(base::Context(), To(loop.echo.port()));
  ASSERT_FALSE(s);
  loop.WaitServerIdle();
  EXPECT_EQ(loop.server->Underlays().at(0).error, ErrSegmentOpen);
}

// A no-wait stream is answered before the server has seen anything: not a byte goes out until
// the first write, which carries the open, the request and the data together.
TEST(ClientTest, NoWaitSendsNothingUntilTheFirstWrite) {
  Loop loop;
  base::FakeClock clock{kT};
  auto client = loop.NewClient(
      MakeProfile(loop.server->port(), Multiplexing::kLow, Handshake::kNoWait), &clock);
  auto s = client->OpenStream(base::Context(), To(loop.echo.port()));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(loop.dialer.Dials(), 1u);
  EXPECT_EQ(loop.dialer.Written(), 0u);
  // No reply has been read, so there is no bound address yet. The remote address is known already,
  // because it is the endpoint that was dialled.
  EXPECT_FALSE((*s)->BoundAddress());
  EXPECT_EQ((*s)->RemoteAddress(), (socket::Address{kLoopback, loop.server->port()}));
  EchoThrough(**s, "first data");
  EXPECT_TRUE((*s)->BoundAddress());
  EXPECT_EQ(loop.server->Sessions(), 1u);
  EXPECT_FALSE(client->Close());
}

TEST(ClientTest, RefusedRequestEndsOnlyThatStream) {
  for (Handshake handshake : {Handshake::kStandard, Handshake::kNoWait}) {
    SCOPED_TRACE(std::string(json::EnumName(handshake)));
    Loop loop;
    base::FakeClock clock{kT};
    auto client =
        loop.NewClient(MakeProfile(loop.server->port(), Multiplexing::kLow, handshake), &clock);
    auto good = client->OpenStream(base::Context(), To(loop.echo.port()));
    ASSERT_TRUE(good);
    // Port 9 is not the echo server's port, so the connect callback in Loop turns the request
    // down. At this level both streams have room on one underlay, which is what makes the check on
    // the first stream below meaningful.
    auto refused = client->OpenStream(base::Context(), To(9));
    if (handshake == Handshake::kStandard) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), ErrRequestRefused);
    } else {
      ASSERT_TRUE(refused);
      // The write succeeds although the request will be refused: without waiting, the client
      // learns of the refusal only when a read meets the server's reply.
      ASSERT_FALSE((*refused)->Write("x"));
      uint8_t buf[8];
      auto r = (*refused)->Read(buf);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrRequestRefused);
      (*refused)->Close();
    }
    EchoThrough(**good, "still here");
    EXPECT_EQ(client->Underlays(), 1u);
    EXPECT_FALSE(client->Close());
  }
}

// A UDP echo on loopback that takes datagrams of any size.
class UdpEcho {
 public:
  UdpEcho() {
    auto s = socket::UdpSocket::Bind(kLoopback, 0);
    auto p = socket::Poller::Create();
    EXPECT_TRUE(s && p);
    socket_ = std::move(*s);
    poller_ = std::move(*p);
    EXPECT_FALSE(poller_.Add(socket_.handle(), 1));
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(kMaxPacket);
      socket::Poller::Ready ready[1];
      // Waits without a timeout, so the thread ends only when Stop makes Wait return false.
      while (poller_.Wait(ready, std::chrono::milliseconds(-1))) {
        for (;;) {
          auto got = socket_.RecvFrom(buf);
          // An error or an empty result means nothing more can be read now, and the thread goes
          // back to waiting. Reading until then handles all datagrams that one wake-up may stand
          // for.
          if (!got || !*got) break;
          (void)socket_.SendTo((*got)->second, std::span(buf.data(), (*got)->first));
        }
      }
    });
  }
  ~UdpEcho() {
    // Stop has to come before join, since the thread may be sitting in a wait that has no timeout.
    poller_.Stop();
    thread_.join();
  }
  uint16_t port() const { return socket_.LocalPort(); }

 private:
  socket::UdpSocket socket_;
  socket::Poller poller_;
  std::thread thread_;
};

TEST(ClientTest, AssociationCarriesDatagrams) {
  Loop loop;
  auto udp = std::make_unique<UdpEcho>();
  base::FakeClock clock{kT};
  auto client = loop.NewClient(MakeProfile(loop.server->port()), &clock);
  auto a = client->OpenAssociation(base::Context());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_NE((*a)->BoundAddress().port, 0);
  const socks5::Address echo{.ip = kLoopback, .port = udp->port()};
  auto header = socks5::EncodeUdpHeader(echo);
  ASSERT_TRUE(header);
  // 40000 bytes is far above any MTU, so it also shows that a packet need not fit one network
  // frame. The fill letter differs by size ('b', 'w' and 'm'), so an answer to an earlier packet
  // would not pass for the current one.
  for (size_t size : {size_t{1}, size_t{1400}, size_t{40000}}) {
    const std::string payload(size, static_cast<char>('a' + size % 26));
    ASSERT_FALSE((*a)->WritePacket(Bytes(*header + payload)));
    std::vector<uint8_t> buf(kMaxPacket);
    auto n = (*a)->ReadPacket(buf);
    ASSERT_TRUE(n) << n.error().Text();
    auto reply = socks5::ParseUdpRequest(std::span(buf.data(), *n));
    ASSERT_TRUE(reply);
    // The echo answers from the address it was sent to, so the header of the returned packet must
    // name the same address as the one sent.
    EXPECT_EQ(reply->target, echo);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(reply->payload.data()),
                            reply->payload.size()) == payload)
        << reply->payload.size();
  }
  // The empty packet is rejected on the client's side; the count of 3 on the next line shows that
  // the server relayed only the three real ones.
  EXPECT_EQ((*a)->WritePacket({}), ErrPacketSize);
  EXPECT_EQ(loop.server->UdpDatagrams(), 3u);
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE(client->Close());
}

// Close ends every stream and underlay and waits for the client's tasks; everything after it
// fails with the closed-connection error.
TEST(ClientTest, CloseEndsStreamsAndUnderlays) {
  Loop loop;
  base::FakeClock clock{kT};
  // At off the three streams have three underlays, so Close has more than one to end.
  auto client = loop.NewClient(MakeProfile(loop.server->port(), Multiplexing::kOff), &clock);
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = client->OpenStream(base::Context(), To(loop.echo.port()));
    ASSERT_TRUE(s);
    streams.push_back(*s);
  }
  // A reader blocked in a stream is woken by the close.
  std::thread reader([&] {
    uint8_t buf[16];
    auto r = streams[0]->Read(buf);
    EXPECT_FALSE(r);
  });
  EXPECT_FALSE(client->Close());
  reader.join();
  EXPECT_EQ(client->Underlays(), 0u);
  uint8_t buf[4];
  EXPECT_EQ(streams[1]->Read(buf).error(), lifetime::ErrConnectionClosed);
  EXPECT_TRUE(streams[2]->Write("late"));
  EXPECT_EQ(client->OpenStream(base::Context(), To(loop.echo.port())).error(),
            lifetime::ErrConnectionClosed);
  // Unlike a stream, the client returns its first, stored result again, so a second Close is still
  // a success.
  EXPECT_FALSE(client->Close());
  loop.WaitServerIdle();
}

// A connection that counts its closes; reads wait for the close.
class CountingClose final : public lifetime::Connection {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override {
    // Blocks like a quiet socket until Abort or Close sets the event, so the client's reading task
    // has something to be woken from.
    closed_.Wait(base::Context());
    return base::Fail(lifetime::ErrConnectionClosed);
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  using Stream::Write;
  void CloseWrite() override {}
  void Abort() override { closed_.Set(); }
  base::Error Close() override {
    // Counts each call, even after the first, so that closing the connection twice would show as
    // 2.
    ++closes;
    closed_.Set();
    return {};
  }
  std::atomic<int> closes{0};

 private:
  base::Event closed_;
};

TEST(ClientTest, DialThatCompletesAfterCloseBeganIsClosedAtOnce) {
  auto conn = std::make_shared<CountingClose>();
  base::Event dialling;
  Options options{
      .dial = [&](const base::Context& ctx,
                  const socket::Address&) -> base::Result<std::shared_ptr<lifetime::Connection>> {
        // Tells the test that the dial is in flight. Close must not start earlier, or OpenStream
        // could fail before it dials and the late connection would never exist.
        dialling.Set();
        ctx.Wait();  // the close cancels the dial; it completes anyway
        return std::shared_ptr<lifetime::Connection>(conn);
      }};
  auto client = Client::New(MakeProfile(1), std::move(options));
  ASSERT_TRUE(client);
  base::Result<std::shared_ptr<Stream>> opened = base::Fail(base::Error());
  std::thread opener([&] { opened = (*client)->OpenStream(base::Context(), To(80)); });
  ASSERT_FALSE(dialling.Wait(base::Context()));
  EXPECT_FALSE((*client)->Close());  // waits for the dial in flight
  opener.join();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Is(opened.error(), lifetime::ErrConnectionClosed)) << opened.error().Text();
  // The client became the owner when the dial succeeded, so it has to close the connection
  // although no stream will use it: 0 would be a leaked socket, 2 a double close.
  EXPECT_EQ(conn->closes.load(), 1);
}

// The companion closes the underlay sockets first and the client afterwards: the streams on
// them fail, and the client's close still ends its tasks and succeeds.
TEST(ClientTest, UnderlaysClosedFromOutsideEndTheirStreams) {
  Loop loop;
  std::vector<std::shared_ptr<lifetime::Connection>> owned;
  std::mutex mu;
  Dialer inner = loop.dialer.Get();
  base::FakeClock clock{kT};
  auto client = Client::New(MakeProfile(loop.server->port(), Multiplexing::kLow),
                            {.dial =
                                 [&](const base::Context& ctx, const socket::Address& to) {
                                   auto c = inner(ctx, to);
                                   if (c) {
                                     // The lock is there because the dialer may run on a thread
                                     // other than the test's. The copy kept in owned is what lets
                                     // the test close the socket without the client.
                                     std::lock_guard lock(mu);
                                     owned.push_back(*c);
                                   }
                                   return c;
                                 },
                             .clock = &clock});
  ASSERT_TRUE(client);
  auto s = (*client)->OpenStream(base::Context(), To(loop.echo.port()));
  ASSERT_TRUE(s);
  EchoThrough(**s, "before");
  {
    std::lock_guard lock(mu);
    for (auto& c : owned) EXPECT_FALSE(c->Close());
  }
  uint8_t buf[8];
  EXPECT_FALSE((*s)->Read(buf));
  EXPECT_FALSE((*client)->Close());
  EXPECT_EQ((*client)->Underlays(), 0u);
}

TEST(ClientTest, FailedUnderlayCloseIsTheCloseResult) {
  const base::Error broken = base::Error::New("close failed");
  class FailingClose final : public lifetime::Connection {
   public:
    explicit FailingClose(base::Error err) : err_(std::move(err)) {}
    base::Result<size_t> Read(std::span<uint8_t>) override {
      closed_.Wait(base::Context());
      return base::Fail(socket::ErrAborted);
    }
    base::Error Write(std::span<const uint8_t>) override { return {}; }
    using Stream::Write;
    void CloseWrite() override {}
    void Abort() override { closed_.Set(); }
    base::Error Close() override {
      closed_.Set();
      return err_;
    }

   private:
    base::Error err_;
    base::Event closed_;
  };
  auto client = Client::New(
      MakeProfile(1, Multiplexing::kLow, Handshake::kNoWait),
      {.dial = [&](const base::Context&,
                   const socket::Address&) -> base::Result<std::shared_ptr<lifetime::Connection>> {
        return std::shared_ptr<lifetime::Connection>(std::make_shared<FailingClose>(broken));
      }});
  ASSERT_TRUE(client);
  auto s = (*client)->OpenStream(base::Context(), To(80));
  ASSERT_TRUE(s) << s.error().Text();
  const base::Error closed = (*client)->Close();
  // Close joins the errors of several underlays, so the test looks for this one inside the result.
  // The second call must return the same stored error, not close again.
  EXPECT_TRUE(Is(closed, broken)) << closed.Text();
  EXPECT_EQ((*client)->Close(), closed);
}

TEST(ClientTest, DialErrorsArePassedOnAndTheNextEndpointIsTried) {
  const base::Error refused = base::Error::New("socket could not be protected");
  Loop loop;
  std::vector<socket::Address> tried;
  Dialer loop_dial = loop.dialer.Get();
  Options options{.dial = [&](const base::Context& ctx, const socket::Address& to)
                      -> base::Result<std::shared_ptr<lifetime::Connection>> {
    tried.push_back(to);
    // Port 1 stands for an endpoint whose dial fails, here without touching the network; any other
    // port goes to the real loopback dialer.
    if (to.port == 1) return base::Fail(refused);
    return loop_dial(ctx, to);
  }};
  base::FakeClock clock{kT};
  options.clock = &clock;
  Profile only_bad = MakeProfile(1);
  auto bad = Client::New(only_bad, options);
  ASSERT_TRUE(bad);
  auto s = (*bad)->OpenStream(base::Context(), To(loop.echo.port()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), refused)) << s.error().Text();
  EXPECT_EQ((*bad)->Underlays(), 0u);

  Profile two = MakeProfile(1);
  two.servers.push_back({kLoopback, loop.server->port()});
  auto good = Client::New(two, options);
  ASSERT_TRUE(good);
  auto s2 = (*good)->OpenStream(base::Context(), To(loop.echo.port()));
  ASSERT_TRUE(s2) << s2.error().Text();
  // The remote address is that of the endpoint which accepted the dial, not simply the first in
  // the profile.
  EXPECT_EQ((*s2)->RemoteAddress().port, loop.server->port());
  EchoThrough(**s2, "second endpoint");
  EXPECT_FALSE((*good)->Close());
}

// A server of our own script: it reads the client's segments and answers with whatever the
// test writes, so that the client meets replies and segments the real server never sends.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer&)>;
  explicit ScriptedServer(Script script) {
    auto l = socket::Listener::Listen(kLoopback, 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script)] {
      auto a = listener_.Accept();
      if (!a) return;
      {
        std::lock_guard lock(mu_);
        conn_ = std::make_shared<second::TcpConnection>(std::move(a->conn));
      }
      // The first segment needs separate handling because the client's nonce comes with it, and
      // the opener for all later segments is built from that nonce. The script's first Next still
      // returns this segment. A head that does not open with the key ends the thread without
      // running the script.
      auto head = ReadFirstSegmentHead(*conn_);
      if (!head || !*head) return;
      auto first = OpenFirstSegment(key, **head);
      if (!first) return;
      opener_.emplace(key, Side::kServer, (*head)->nonce, *first);
      script(*this);
      conn_->Abort();
      uint8_t buf[64];
      while (true) {
        auto n = conn_->Read(buf);
        if (!n || *n == 0) break;
      }
    });
  }
  // Shutdown frees a thread that never got a connection, Abort one that is blocked reading. Both
  // precede the join, which would otherwise not return.
  ~ScriptedServer() {
    listener_.Shutdown();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->Abort();
    }
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

  // The client's next segment.
  Segment Next() {
    auto s = opener_->Read(*conn_);
    EXPECT_TRUE(s && *s);
    // A failed read is recorded as a test failure and gives an empty segment, so the script runs
    // on to its end.
    return s && *s ? std::move(**s) : Segment{};
  }
  // Reads the client's segments until its underlay ends.
  void Drain() {
    for (;;) {
      auto s = opener_->Read(*conn_);
      if (!s || !*s) return;
    }
  }
  void Send(Metadata m, std::string_view payload = {}) {
    auto bytes = sealer_.Seal(m, Bytes(payload));
    ASSERT_TRUE(bytes);
    Raw(*bytes);
  }
  void Raw(std::string_view bytes) { ASSERT_FALSE(conn_->Write(bytes)); }
  // Metadata bytes sealed as the next segment, whatever they hold.
  void SealedMetadata(const std::array<uint8_t, kMetadataSize>& raw) {
    // Goes around sealer_ so that the metadata can announce a payload that is not sent. The nonce
    // is put in front and also used for the seal, which fits only the server's first segment; the
    // scripts that call this send nothing before it.
    std::string out;
    if (!nonce_sent_) out.append(reinterpret_cast<const char*>(nonce_.data()), nonce_.size());
    auto sealed = base::XChaCha20Poly1305Seal(
        key.Reveal(), std::string_view(reinterpret_cast<const char*>(nonce_.data()), kNonceSize),
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    ASSERT_TRUE(sealed);
    Raw(out + *sealed);
  }
  // Answers the open of the client's first session and reads its request.
  uint32_t AcceptOpen() {
    Segment open = Next();
    Send({.type = SegmentType::kOpenResponse, .session = open.metadata.session});
    // A no-wait open already has the request in its payload. Reading once more in that case would
    // wait for, or swallow, a segment that belongs to a later step of the script.
    if (open.payload.empty()) Next();  // the request of a standard open
    return open.metadata.session;
  }

  const base::Secret key = DeriveKey(HashedPassword("alice", base::Secret("secret")), TimeSlot(kT));

 private:
  socket::Listener listener_;
  std::mutex mu_;  // guards conn_ between the script's thread and the destructor
  std::shared_ptr<second::TcpConnection> conn_;
  std::optional<SegmentOpener> opener_;
  std::array<uint8_t, kNonceSize> nonce_{};
  bool nonce_sent_ = false;
  // Initialised from key and nonce_, so both must stay declared above it. SealedMetadata uses the
  // same two values, which keeps its output readable for the client.
  SegmentSealer sealer_{key, nonce_};
  std::thread thread_;
};

// Segments from the server that do not open, are cut short or carry a bad length end the
// underlay with that error: the stream waiting on it fails, and the underlay is gone.
TEST(ClientTest, BadServerSegmentsEndTheUnderlay) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    base::Error want;
  };
  // The first case sends a full nonce and metadata block, so that authentication fails and not the
  // length. The second stops 10 bytes into the metadata, and the abort after the script then cuts
  // the segment short.
  const Case cases[] = {
      {"fails to open",
       [](ScriptedServer& s) { s.Raw(std::string(kNonceSize + kSealedMetadataSize, '\x5a')); },
       ErrSegmentOpen},
      {"cut short", [](ScriptedServer& s) { s.Raw(std::string(kNonceSize + 10, '\x01')); },
       ErrSegmentTruncated},
      {"bad length",
       [](ScriptedServer& s) {
         // The client's open is read first so that the answer names a real session; the length of
         // 100 is then the only thing wrong with it.
         Segment open = s.Next();
         s.SealedMetadata(EncodeMetadata({.type = SegmentType::kOpenResponse,
                                          .session = open.metadata.session,
                                          .payload_length = 100}));
       },
       ErrSegmentLength},
      {"bad type",
       [](ScriptedServer& s) {
         // A data segment of the client's kind, sent by the server. The seal is valid, so the type
         // is what has to be rejected.
         Segment open = s.Next();
         s.SealedMetadata(EncodeMetadata({.type = SegmentType::kClientData,
                                          .session = open.metadata.session,
                                          .payload_length = 1}));
       },
       ErrSegmentType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    LoopDialer dialer;
    base::FakeClock clock{kT};
    auto client = Client::New(MakeProfile(server.port()), {.dial = dialer.Get(), .clock = &clock});
    ASSERT_TRUE(client);
    auto s = (*client)->OpenStream(base::Context(), To(80));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.want) << s.error().Text();
    // Once OpenStream has returned the error the underlay must already be out of the count, with
    // no wait in between.
    EXPECT_EQ((*client)->Underlays(), 0u);
    EXPECT_FALSE((*client)->Close());
  }
}

// A reply with an unknown address type (or another flaw) ends that one stream; the underlay and
// its other sessions go on.
TEST(ClientTest, MalformedReplyEndsThatStreamOnly) {
  struct Case {
    const char* name;
    std::string reply;
    base::Error want;
  };
  const Case cases[] = {
      {"unknown address type", std::string("\x05\x00\x00\x09\x01\x02\x03\x04\x00\x50", 10),
       socks5::ErrUnknownAddressType},
      {"other version", std::string("\x04\x00\x00\x01\x01\x02\x03\x04\x00\x50", 10), ErrBadReply},
      {"short address", std::string("\x05\x00\x00\x01\x01\x02", 6), ErrBadReply},
  };
  for (Handshake handshake : {Handshake::kStandard, Handshake::kNoWait}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(json::EnumName(handshake)));
      ScriptedServer server([&](ScriptedServer& s) {
        const uint32_t id = s.AcceptOpen();
        s.Send({.type = SegmentType::kServerData, .session = id}, c.reply);
        // A SOCKS5 reply with an IPv4 address is 4 + 4 + 2 = 10 bytes. After the 6-byte one the
        // client would go on waiting for the rest, so the session is ended to make the reply
        // final.
        if (c.reply.size() < 10) {
          s.Send({.type = SegmentType::kServerClose, .status = kCloseEnd, .session = id});
        }
        // The client resets the session; then a second one works on the same underlay.
        Segment reset = s.Next();
        EXPECT_EQ(reset.metadata.type, SegmentType::kClientClose);
        EXPECT_EQ(reset.metadata.status, kCloseReset);
        const uint32_t next = s.AcceptOpen();
        // 12 bytes in one segment: a good reply of 10 and then "ok". The client must take off the
        // reply alone and keep the two bytes for the stream's first read.
        s.Send({.type = SegmentType::kServerData, .session = next},
               std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50ok", 12));
        // When the script returns, the connection is aborted, so it stays here while the test
        // reads from the second stream and until the client closes.
        s.Drain();  // until the client has gone
      });
      LoopDialer dialer;
      base::FakeClock clock{kT};
      auto client = Client::New(MakeProfile(server.port(), Multiplexing::kLow, handshake),
                                {.dial = dialer.Get(), .clock = &clock});
      ASSERT_TRUE(client);
      base::Error err;
      auto s = (*client)->OpenStream(base::Context(), To(80));
      if (handshake == Handshake::kStandard) {
        ASSERT_FALSE(s);
        err = s.error();
      } else {
        ASSERT_TRUE(s);
        uint8_t buf[8];
        auto r = (*s)->Read(buf);
        ASSERT_FALSE(r);
        err = r.error();
        (*s)->Close();
      }
      // The unknown address type comes joined with the general bad-reply error, so the wanted
      // error is searched for and not compared.
      EXPECT_TRUE(Is(err, c.want)) << err.Text();
      EXPECT_EQ((*client)->Underlays(), 1u);
      auto next = (*client)->OpenStream(base::Context(), To(80));
      ASSERT_TRUE(next) << next.error().Text();
      ASSERT_FALSE((*next)->Write("hi"));
      auto ok = ReadN(**next, 2);
      ASSERT_TRUE(ok) << ok.error().Text();
      EXPECT_EQ(*ok, "ok");
      EXPECT_FALSE((*client)->Close());
    }
  }
}

// The server refuses an underlay that was recorded and played again.
TEST(ServerTest, ReplayedUnderlayIsRefused) {
  Loop loop;
  std::shared_ptr<lifetime::CountingConnection> wire;
  std::string recorded;
  base::FakeClock clock{kT};
  // A dialer that keeps a copy of every byte the client sends.
  class Recorder final : public lifetime::Connection {
   public:
    Recorder(std::shared_ptr<lifetime::Connection> c, std::string& out) : c_(c), out_(out) {}
    base::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
    base::Error Write(std::span<const uint8_t> d) override {
      // Copies the bytes as they go to the wire, already sealed and with the nonce. out_ is a
      // reference, so the string must outlive the connection.
      out_.append(reinterpret_cast<const char*>(d.data()), d.size());
      return c_->Write(d);
    }
    using Stream::Write;
    void CloseWrite() override { c_->CloseWrite(); }
    void Abort() override { c_->Abort(); }
    base::Error Close() override { return c_->Close(); }

   private:
    std::shared_ptr<lifetime::Connection> c_;
    std::string& out_;
  };
  Dialer inner = loop.dialer.Get();
  auto client = Client::New(
      MakeProfile(loop.server->port()),
      {.dial = [&](const base::Context& ctx, const socket::Address& to)
           -> base::Result<std::shared_ptr<lifetime::Connection>> {
         auto c = inner(ctx, to);
         if (!c) return c;
         return std::shared_ptr<lifetime::Connection>(std::make_shared<Recorder>(*c, recorded));
       },
       .clock = &clock});
  ASSERT_TRUE(client);
  auto s = (*client)->OpenStream(base::Context(), To(loop.echo.port()));
  ASSERT_TRUE(s);
  EchoThrough(**s, "once");
  // Close waits for the client's tasks, so the recording is complete and no longer written to when
  // it is sent again below.
  EXPECT_FALSE((*client)->Close());

  auto replay = socket::DialTcp(base::Context(), kLoopback, loop.server->port());
  ASSERT_TRUE(replay);
  // The server's clock still stands at kT, so the old key would fit and the bytes would open; the
  // refusal can come only from the server knowing them already.
  ASSERT_FALSE(replay->Write(Bytes(recorded)));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::RealClock(), seconds(60));
  ASSERT_FALSE(loop.server->WaitUntil(ctx, [](const std::vector<mieruserver::UnderlayCount>& u) {
    return u.size() == 2 && !u[1].open;
  }));
  cancel();
  EXPECT_EQ(loop.server->Underlays()[1].error, mieruserver::ErrReplayed);
  // Still the one session of the original connection: the replay was dropped before it could open
  // another.
  EXPECT_EQ(loop.server->Sessions(), 1u);
}

}  // namespace
}  // namespace quilo::mierumux
