/*
 * Drives the SOCKS5 server over real loopback sockets and compares the exact bytes a client gets
 * back, mostly up to the end of its connection. The fixture starts a server on a port the system
 * picks and, unless a test brings its own connect callback, gives it one that records each target
 * before dialling. The tests then talk to that port as plain TCP clients, with an echo peer as the
 * upstream where a relay is needed. Start must run before Dial, which takes the port from the
 * stored server.
 */
#include "proxyengine/socks5/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fake_clock.h"

namespace quilo::socks5 {
namespace {

using namespace std::chrono_literals;

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});

// Spaces are dropped first, so a case can group its bytes by field. The decoded result is
// dereferenced unchecked: text must be valid hex.
std::string hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  return *base::HexDecode(clean);
}

// Only a view: s must outlive it. A temporary passed in the same expression as the Write lasts
// long enough.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Exactly n bytes, or fewer when the connection ends first.
std::string readN(socket::Conn& c, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(n);
  while (out.size() < n) {
    // The span shrinks to what is still missing, so bytes after the first n stay in the connection
    // for the next call.
    auto got = c.Read(std::span(buf.data(), n - out.size()));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  return out;
}

// Everything until the connection ends.
std::string readAll(socket::Conn& c) { return readN(c, 1 << 20); }

// A loopback peer that echoes what it reads and, at the end of the stream, writes "bye" and
// closes.
class EchoPeer {
 public:
  // The listener is listening before the thread starts, so port() is valid and clients can connect
  // as soon as the constructor returns.
  EchoPeer() : listener_(*socket::Listener::Listen(kLoopback, 0)) {
    thread_ = std::thread([this] {
      while (true) {
        auto a = listener_.Accept();
        if (!a) return;
        std::vector<uint8_t> buf(4096);
        // Connections are served one after another: the next Accept waits until this one has
        // ended.
        while (true) {
          auto n = a->conn.Read(buf);
          if (!n || *n == 0) break;
          if (a->conn.Write(std::span(buf.data(), *n))) break;
        }
        (void)a->conn.Write(bytes("bye"));
      }
    });
  }
  ~EchoPeer() {
    // Shutdown makes the waiting Accept fail, which ends the thread. A connection still being
    // echoed delays the join until it ends, so tests declare the peer before the client, which is
    // then destroyed first.
    listener_.Shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  socket::Listener listener_;
  std::thread thread_;
};

class Socks5ServerTest : public testing::Test {
 protected:
  void Start(ServeOptions options = {}) {
    if (!options.connect) {
      options.connect = [this](const base::Context& ctx,
                               const Address& target) -> base::Result<socket::Conn> {
        {
          // The lock covers only the record, not the dial below. The callback runs on the server's
          // tasks while the test reads targets_ on its own thread.
          std::lock_guard lock(mu_);
          targets_.push_back(target.String());
        }
        // Refused after it was recorded: the test sees the name without any lookup taking place.
        if (target.IsDomain()) return base::Fail(base::Error::New("names are not dialled"));
        return socket::DialTcp(ctx, target.ip, target.port);
      };
    }
    auto listener = socket::Listener::Listen(kLoopback, 0);
    ASSERT_TRUE(listener);
    auto server = Server::Serve(std::move(*listener), std::move(options));
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }

  socket::Conn Dial() {
    auto c = socket::DialTcp(base::Context::Background(), kLoopback, server_->port());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::string ConnectRequest(uint16_t port) {
    return hex("05 01 00 05 01 00 01 7f 00 00 01") +
           std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  }

  std::mutex mu_;
  std::vector<std::string> targets_;
  // Declared last so that it is destroyed first: its destructor waits for the tasks, whose
  // callback uses mu_ and targets_.
  std::unique_ptr<Server> server_;
};

// What a client gets back for each kind of greeting and request, up to the end of the
// connection.
TEST_F(Socks5ServerTest, AnswersOrDropsEachRequest) {
  Start();
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"username/password only", "05 01 02", "05 ff"},
      {"version 4", "04 01 00", ""},
      {"host name of length 0", "05 02 02 00 05 01 00 03 00 01 bb", "05 00"},
      {"address type 5", "05 01 00 05 01 00 05 01 02 03 04 01 bb", "05 00"},
      {"BIND", "05 01 00 05 02 00 01 7f 00 00 01 01 bb", "05 00 05 07 00 01 00 00 00 00 00 00"},
      {"UDP ASSOCIATE", "05 01 00 05 03 00 01 00 00 00 00 00 00",
       "05 00 05 07 00 01 00 00 00 00 00 00"},
      {"CONNECT to a name nobody dials", "05 01 00 05 01 00 03 01 78 01 bb",
       "05 00 05 05 00 01 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    socket::Conn client = Dial();
    // Write returns an error, so false means that everything was accepted.
    ASSERT_FALSE(client.Write(bytes(hex(c.in)))) << c.name;
    EXPECT_EQ(base::HexEncode(readAll(client)), base::HexEncode(hex(c.out))) << c.name;
  }
  std::lock_guard lock(mu_);
  // Only the last case reaches the callback: 78 is "x" and 01 bb is 443. The malformed requests
  // and the other commands end before it.
  EXPECT_EQ(targets_, std::vector<std::string>{"x:443"});
}

TEST_F(Socks5ServerTest, RelaysBothWaysAndPassesTheEndOn) {
  EchoPeer peer;
  Start();
  socket::Conn client = Dial();
  ASSERT_FALSE(client.Write(bytes(ConnectRequest(peer.port()))));
  // Two bytes of method reply and ten of the CONNECT reply; reading exactly 12 leaves the echo for
  // the next read.
  EXPECT_EQ(base::HexEncode(readN(client, 12)),
            "0500"
            "05000001000000000000");
  ASSERT_FALSE(client.Write(bytes("hello")));
  EXPECT_EQ(readN(client, 5), "hello");
  // The client's end reaches the peer, whose last words still come back.
  client.CloseWrite();
  EXPECT_EQ(readAll(client), "bye");
  std::lock_guard lock(mu_);
  EXPECT_EQ(targets_, std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())});
}

TEST_F(Socks5ServerTest, ARefusedUpstreamGetsConnectionRefused) {
  Start({.connect = [](const base::Context&, const Address&) -> base::Result<socket::Conn> {
    return base::Fail(base::Error::New("unreachable"));
  }});
  socket::Conn client = Dial();
  ASSERT_FALSE(client.Write(bytes(ConnectRequest(443))));
  EXPECT_EQ(base::HexEncode(readAll(client)),
            "0500"
            "05050001000000000000");
}

// The deadline covers the whole handshake, not each read: a client that trickles bytes in
// still loses its connection when the time is up.
TEST_F(Socks5ServerTest, AStalledHandshakeHitsTheDeadline) {
  base::FakeClock clock;
  Start({.handshake_timeout = 10s, .clock = &clock});
  socket::Conn client = Dial();
  ASSERT_FALSE(client.Write(bytes(hex("05 01"))));
  // The server must have its timer set before time moves. Were the 9 s to pass first, the deadline
  // would fall at 19 s and the later step to 10 s would not reach it.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(9s);
  ASSERT_FALSE(client.Write(bytes(hex("00"))));
  // This reply proves that the server took the late byte at 9 s. A limit per read would now run to
  // 19 s, but one more second ends the connection.
  EXPECT_EQ(base::HexEncode(readN(client, 2)), "0500");
  clock.Advance(1s);
  EXPECT_EQ(readAll(client), "");
}

TEST_F(Socks5ServerTest, CloseEndsLiveRelaysAndRefusesNewClients) {
  EchoPeer peer;
  Start();
  socket::Conn relayed = Dial();
  // The payload follows the request in the same write, so bytes that arrive ahead of the CONNECT
  // reply must still reach the upstream.
  ASSERT_FALSE(relayed.Write(bytes(ConnectRequest(peer.port()) + "ping")));
  EXPECT_EQ(readN(relayed, 12 + 4).substr(12), "ping");
  socket::Conn handshaking = Dial();
  // One method is announced and never sent, which leaves this client inside its handshake when the
  // server closes.
  ASSERT_FALSE(handshaking.Write(bytes(hex("05 01"))));

  EXPECT_FALSE(server_->CloseAndWait());
  EXPECT_EQ(readAll(relayed), "");
  EXPECT_EQ(readAll(handshaking), "");
  EXPECT_FALSE(server_->CloseAndWait());  // the stored result
  EXPECT_FALSE(socket::DialTcp(base::Context::Background(), kLoopback, server_->port()));
}

}  // namespace
}  // namespace quilo::socks5
