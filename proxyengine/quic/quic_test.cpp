#include "proxyengine/quic/quic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "proxyengine/quic/testing/pair.h"
#include "proxyengine/quic/wire.h"
#include "testing/testos/testos.h"

namespace quilo::quic {
namespace {

using testing::PairOptions;
using testing::QuicPair;
using testing::XorObfuscator;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 10));
  return v;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Everything up to the FIN; stops at the first error, which err receives.
std::vector<uint8_t> ReadAll(Stream& s, base::Error* err = nullptr) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (err) {
        *err = n.error();
      } else {
        ADD_FAILURE() << n.error().Text();
      }
      return out;
    }
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// The server's side of the tests: every bidirectional stream is echoed until its FIN, every
// unidirectional one answered on a new unidirectional stream with what it carried, reversed.
class Echo {
 public:
  explicit Echo(std::shared_ptr<Connection> c) : c_(std::move(c)) {
    bidi_ = std::jthread([this] {
      for (;;) {
        auto s = c_->AcceptBidi(base::Context::Background());
        if (!s) return;
        workers_.emplace_back([s = std::shared_ptr<Stream>(std::move(*s))] {
          std::vector<uint8_t> buf(16 << 10);
          for (;;) {
            auto n = s->Read(buf);
            if (!n || *n == 0) break;
            if (s->Write(std::span(buf).first(*n))) return;
          }
          s->CloseWrite();
        });
      }
    });
    uni_ = std::jthread([this] {
      for (;;) {
        auto s = c_->AcceptUni(base::Context::Background());
        if (!s) return;
        auto got = ReadAll(**s);
        std::reverse(got.begin(), got.end());
        auto back = c_->OpenUni(base::Context::Background());
        if (!back) return;
        (void)(*back)->Write(got);
        (*back)->CloseWrite();
        kept_.push_back(std::move(*back));
      }
    });
  }
  ~Echo() {
    c_->Close();
    bidi_.join();
    uni_.join();
    workers_.clear();
  }

 private:
  std::shared_ptr<Connection> c_;
  std::vector<std::jthread> workers_;
  std::vector<std::unique_ptr<Stream>> kept_;
  std::jthread bidi_, uni_;
};

// The bytes back from an echoed bidirectional stream of data.
std::vector<uint8_t> EchoThrough(Connection& c, const std::vector<uint8_t>& data) {
  auto s = c.OpenBidi(base::Context::Background());
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return {};
  std::jthread writer([&] {
    EXPECT_FALSE((*s)->Write(data));
    (*s)->CloseWrite();
  });
  return ReadAll(**s);
}

// A datagram from c, waiting at most a while so that a lost one fails the test instead of
// hanging it.
base::Result<std::vector<uint8_t>> NextDatagram(Connection& c) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), std::chrono::seconds(20));
  auto d = c.ReceiveDatagram(ctx);
  cancel();
  return d;
}

class QuicLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicLoopback, EchoesMebibytesOnABidiStream) {
  auto pair = QuicPair::Make(GetParam(), {});
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ((*pair)->client->NegotiatedAlpn(), "test/1");
  EXPECT_EQ((*pair)->server->NegotiatedAlpn(), "test/1");
  EXPECT_EQ((*pair)->server->RemoteAddress().ip, *base::IpAddress::Parse(GetParam()));
  Echo echo((*pair)->server);
  const auto data = Pattern(4 << 20, 7);
  EXPECT_EQ(EchoThrough(*(*pair)->client, data), data);
}

TEST_P(QuicLoopback, CarriesUniStreamsBothWays) {
  auto pair = QuicPair::Make(GetParam(), {});
  ASSERT_TRUE(pair) << pair.error().Text();
  Echo echo((*pair)->server);
  Connection& client = *(*pair)->client;

  auto out = client.OpenUni(base::Context::Background());
  ASSERT_TRUE(out) << out.error().Text();
  // A stream we opened one way does not read.
  std::vector<uint8_t> buf(8);
  auto refused = (*out)->Read(buf);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), datapath::ErrProtocol));
  const auto data = Pattern(300 << 10, 3);
  ASSERT_FALSE((*out)->Write(data));
  (*out)->CloseWrite();

  auto in = client.AcceptUni(base::Context::Background());
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_TRUE(base::Is((*in)->Write(Bytes("x")), datapath::ErrProtocol));
  auto back = ReadAll(**in);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, data);
  EXPECT_EQ((*out)->id() & 0x3, 0x2);  // client-opened, unidirectional
  EXPECT_EQ((*in)->id() & 0x3, 0x3);   // server-opened, unidirectional
}

TEST_P(QuicLoopback, CarriesDatagramsBothWays) {
  auto pair = QuicPair::Make(GetParam(), {});
  ASSERT_TRUE(pair) << pair.error().Text();
  Connection& client = *(*pair)->client;
  Connection& server = *(*pair)->server;

  const size_t max = client.MaxDatagramPayload();
  ASSERT_GT(max, 1000u);
  EXPECT_LT(max, 1452u);
  const auto largest = Pattern(max, 1);
  ASSERT_FALSE(client.SendDatagram(largest));
  auto got = NextDatagram(server);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, largest);

  ASSERT_FALSE(server.SendDatagram(Bytes("pong")));
  got = NextDatagram(client);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "pong");

  const auto too_large = Pattern(max + 1, 2);
  EXPECT_TRUE(base::Is(client.SendDatagram(too_large), ErrDatagramTooLarge));
}

TEST_P(QuicLoopback, ExportsTheSameKeyingMaterialOnBothSides) {
  auto pair = QuicPair::Make(GetParam(), {});
  ASSERT_TRUE(pair) << pair.error().Text();
  const auto context = Bytes("session 1");
  auto a = (*pair)->client->ExportKeyingMaterial("EXPORTER-test", context, 32);
  auto b = (*pair)->server->ExportKeyingMaterial("EXPORTER-test", context, 32);
  auto other = (*pair)->client->ExportKeyingMaterial("EXPORTER-other", context, 32);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);

  // A second connection has keys of its own.
  auto again = Connection::Dial(base::Context::Background(), (*pair)->client_options);
  ASSERT_TRUE(again) << again.error().Text();
  auto c = (*again)->ExportKeyingMaterial("EXPORTER-test", context, 32);
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
}

TEST_P(QuicLoopback, ReportsThePeersCloseCodeToEveryWaiter) {
  auto pair = QuicPair::Make(GetParam(), {});
  ASSERT_TRUE(pair) << pair.error().Text();
  Connection& client = *(*pair)->client;
  auto s = client.OpenBidi(base::Context::Background());
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Write(Bytes("hello")));
  auto accepted = (*pair)->server->AcceptBidi(base::Context::Background());
  ASSERT_TRUE(accepted);
  base::Error read_err;
  std::jthread reader([&] { ReadAll(**s, &read_err); });

  (*pair)->server->Close(42, "going away");
  base::Error why = client.Wait(base::Context::Background());
  EXPECT_TRUE(base::Is(why, ErrPeerClosed)) << why.Text();
  EXPECT_NE(why.Text().find("application code 42: going away"), std::string::npos) << why.Text();
  reader.join();
  EXPECT_TRUE(base::Is(read_err, ErrPeerClosed)) << read_err.Text();
  EXPECT_TRUE(base::Is(client.OpenBidi(base::Context::Background()).error(), ErrPeerClosed));
  EXPECT_TRUE(base::Is(client.SendDatagram(Bytes("x")), ErrPeerClosed));
  EXPECT_TRUE(base::Is((*pair)->server->Closed(), ErrClosed));
}

TEST_P(QuicLoopback, RunsManyStreamsPastThePeersStreamLimit) {
  PairOptions o;
  o.flow.max_incoming_bidi = 8;
  auto pair = QuicPair::Make(GetParam(), o);
  ASSERT_TRUE(pair) << pair.error().Text();
  Echo echo((*pair)->server);
  constexpr int kStreams = 48;
  std::atomic<int> good = 0;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&, i] {
        const auto data = Pattern(40 << 10, static_cast<uint8_t>(i));
        if (EchoThrough(*(*pair)->client, data) == data) ++good;
      });
    }
  }
  EXPECT_EQ(good, kStreams);
}

INSTANTIATE_TEST_SUITE_P(Families, QuicLoopback, ::testing::Values("127.0.0.1", "::1"));

// Each congestion controller carries a transfer.
class QuicCongestion : public ::testing::TestWithParam<Congestion> {};

TEST_P(QuicCongestion, CarriesATransfer) {
  PairOptions o;
  o.congestion = GetParam();
  auto pair = QuicPair::Make("127.0.0.1", o);
  ASSERT_TRUE(pair) << pair.error().Text();
  Echo echo((*pair)->server);
  const auto data = Pattern(1 << 20, 9);
  EXPECT_EQ(EchoThrough(*(*pair)->client, data), data);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, QuicCongestion,
                         ::testing::Values(Congestion::kCubic, Congestion::kNewReno,
                                           Congestion::kBbr));

TEST(QuicTls, RefusesServersThatDoNotVerify) {
  auto pair = QuicPair::Make("127.0.0.1", {});
  ASSERT_TRUE(pair) << pair.error().Text();
  auto strangers = testing::MakeCerts({"quic.test"});
  ASSERT_TRUE(strangers);

  struct Case {
    const char* what;
    std::function<void(ClientOptions&)> change;
    const char* text;  // in the error; null: the dial succeeds
  };
  const Case cases[] = {
      {"the right name", [](ClientOptions&) {}, nullptr},
      {"another name", [](ClientOptions& o) { o.tls.server_name = "other.test"; }, "certificate"},
      {"another CA", [&](ClientOptions& o) { o.tls.roots = strangers->roots; }, "certificate"},
      {"another CA, insecure",
       [&](ClientOptions& o) {
         o.tls.roots = strangers->roots;
         o.tls.server_name = "other.test";
         o.tls.insecure = true;
       },
       nullptr},
      {"the address as the name", [](ClientOptions& o) { o.tls.server_name = "127.0.0.1"; },
       nullptr},
      {"another address as the name", [](ClientOptions& o) { o.tls.server_name = "127.0.0.2"; },
       "certificate"},
      {"no name", [](ClientOptions& o) { o.tls.server_name.clear(); }, "no server name"},
      {"no common alpn", [](ClientOptions& o) { o.tls.alpn = {"other/1"}; }, "tls alert 120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions o = (*pair)->client_options;
    c.change(o);
    auto conn = Connection::Dial(base::Context::Background(), o);
    if (!c.text) {
      EXPECT_TRUE(conn) << conn.error().Text();
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrHandshake)) << conn.error().Text();
    EXPECT_NE(conn.error().Text().find(c.text), std::string::npos) << conn.error().Text();
  }
}

TEST(QuicIdle, AServerThatVanishesEndsInTheIdleTimeoutOnTheClientsClock) {
  base::FakeClock clock;
  PairOptions o;
  o.client_clock = &clock;
  o.client_obfuscator = std::make_shared<XorObfuscator>(0x21);
  o.server_obfuscator = std::make_shared<XorObfuscator>(0x21);
  o.idle_timeout = std::chrono::seconds(30);
  // The client paces its packets on its clock: while the handshake runs, the clock keeps up
  // with real time, so that it never runs ahead of the server.
  std::atomic<bool> made = false;
  std::jthread driver([&] {
    while (!made) {
      clock.Advance(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto pair = QuicPair::Make("127.0.0.1", o);
  made = true;
  driver.join();
  ASSERT_TRUE(pair) << pair.error().Text();
  Connection& client = *(*pair)->client;

  // Nothing from the server reaches the client any more, not even the listener's close.
  static_cast<XorObfuscator&>(*o.client_obfuscator).drop_incoming = true;
  (*pair)->server.reset();
  (*pair)->listener->Close();

  // Time moves on the client's clock only while its connection has a timer armed.
  const base::MonoTime vanished = clock.Monotonic();
  while (!client.Closed()) {
    if (clock.Waiters() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock.Advance(std::chrono::seconds(1));
    ASSERT_LT(clock.Monotonic() - vanished, std::chrono::minutes(5));
  }
  // Not before the timeout, and soon after it.
  EXPECT_GE(clock.Monotonic() - vanished, std::chrono::seconds(29));
  EXPECT_LE(clock.Monotonic() - vanished, std::chrono::seconds(40));
  base::Error why = client.Wait(base::Context::Background());
  EXPECT_TRUE(base::Is(why, ErrIdleTimeout)) << why.Text();
  auto s = client.OpenBidi(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrIdleTimeout));
}

TEST(QuicClose, FailsBlockedCallsAndLeavesNoThread) {
  // A first pair starts what lives for the process (the real clock's timer thread).
  {
    auto warm = QuicPair::Make("127.0.0.1", {});
    ASSERT_TRUE(warm) << warm.error().Text();
  }
  const auto threads = testos::ThreadIds();
  const testos::Footprint before;
  {
    auto pair = QuicPair::Make("127.0.0.1", {});
    ASSERT_TRUE(pair) << pair.error().Text();
    Connection& client = *(*pair)->client;
    auto s = client.OpenBidi(base::Context::Background());
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->Write(Bytes("x")));
    base::Error read_err, accept_err, datagram_err;
    std::jthread reader([&] { ReadAll(**s, &read_err); });
    std::jthread acceptor(
        [&] { accept_err = client.AcceptBidi(base::Context::Background()).error(); });
    std::jthread receiver(
        [&] { datagram_err = client.ReceiveDatagram(base::Context::Background()).error(); });
    client.Close(7, "done");
    reader.join();
    acceptor.join();
    receiver.join();
    EXPECT_TRUE(base::Is(read_err, ErrClosed)) << read_err.Text();
    EXPECT_TRUE(base::Is(accept_err, ErrClosed)) << accept_err.Text();
    EXPECT_TRUE(base::Is(datagram_err, ErrClosed)) << datagram_err.Text();
    EXPECT_TRUE(base::Is(client.Closed(), ErrClosed));
    client.Close();  // again: nothing

    base::Error server_saw = (*pair)->server->Wait(base::Context::Background());
    EXPECT_NE(server_saw.Text().find("application code 7: done"), std::string::npos)
        << server_saw.Text();
    (*pair)->listener->Close();
    auto late = (*pair)->listener->Accept(base::Context::Background());
    EXPECT_TRUE(base::Is(late.error(), ErrClosed));
  }
  EXPECT_TRUE(testos::WaitForThreadsGone(threads));
  EXPECT_EQ(testos::Footprint().fds, before.fds);  // the sockets and pollers went too
}

TEST(QuicClose, TheListenersCloseEndsItsConnections) {
  auto pair = QuicPair::Make("127.0.0.1", {});
  ASSERT_TRUE(pair) << pair.error().Text();
  (*pair)->listener->Close();
  EXPECT_TRUE(base::Is((*pair)->server->Closed(), ErrClosed));
  base::Error why = (*pair)->client->Wait(base::Context::Background());
  EXPECT_TRUE(base::Is(why, ErrPeerClosed)) << why.Text();
}

TEST(QuicStreams, ABlockedWriteWaitsForCreditAndAbortEndsIt) {
  PairOptions o;
  o.flow.stream_window = 64 << 10;
  auto pair = QuicPair::Make("127.0.0.1", o);
  ASSERT_TRUE(pair) << pair.error().Text();
  auto s = (*pair)->client->OpenBidi(base::Context::Background());
  ASSERT_TRUE(s);
  // Far more than the window and the queue: it cannot finish while the server does not read.
  const auto data = Pattern(8 << 20, 4);
  base::Error write_err;
  std::jthread writer([&] { write_err = (*s)->Write(data); });
  auto accepted = (*pair)->server->AcceptBidi(base::Context::Background());
  ASSERT_TRUE(accepted);
  (*s)->Abort();
  writer.join();
  EXPECT_TRUE(base::Is(write_err, datapath::ErrAborted)) << write_err.Text();
  // The server sees the reset instead of the rest.
  base::Error read_err;
  ReadAll(**accepted, &read_err);
  EXPECT_TRUE(base::Is(read_err, ErrStreamReset)) << read_err.Text();
  // The connection itself goes on.
  Echo echo((*pair)->server);
  const auto more = Pattern(100 << 10, 5);
  EXPECT_EQ(EchoThrough(*(*pair)->client, more), more);
}

TEST(QuicStreams, APeersResetArrivesWithItsCode) {
  auto pair = QuicPair::Make("127.0.0.1", {});
  ASSERT_TRUE(pair) << pair.error().Text();
  auto s = (*pair)->client->OpenBidi(base::Context::Background());
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Write(Bytes("hello")));
  auto accepted = (*pair)->server->AcceptBidi(base::Context::Background());
  ASSERT_TRUE(accepted);
  (*accepted)->Reset(9);
  base::Error read_err;
  ReadAll(**s, &read_err);
  EXPECT_TRUE(base::Is(read_err, ErrStreamReset)) << read_err.Text();
  EXPECT_NE(read_err.Text().find("code 9"), std::string::npos) << read_err.Text();
}

TEST(QuicObfuscation, EveryPacketGoesThroughTheFilterBothWays) {
  auto client_filter = std::make_shared<XorObfuscator>(0x5a);
  auto server_filter = std::make_shared<XorObfuscator>(0x5a);
  PairOptions o;
  o.client_obfuscator = client_filter;
  o.server_obfuscator = server_filter;
  auto pair = QuicPair::Make("127.0.0.1", o);
  ASSERT_TRUE(pair) << pair.error().Text();
  // Payloads shrink by the filter's byte: the largest datagram still fits.
  EXPECT_GT((*pair)->client->MaxDatagramPayload(), 1000u);
  {
    Echo echo((*pair)->server);
    const auto data = Pattern(512 << 10, 6);
    EXPECT_EQ(EchoThrough(*(*pair)->client, data), data);
    ASSERT_FALSE((*pair)->client->SendDatagram(Bytes("through")));
    auto got = NextDatagram(*(*pair)->server);
    ASSERT_TRUE(got);
  }
  EXPECT_GT(client_filter->sent, 0u);
  EXPECT_GT(client_filter->received, 0u);
  EXPECT_GT(server_filter->received, 0u);
  EXPECT_GT(server_filter->sent, 0u);

  // A client that does not disguise its packets gets no answer: the listener drops them.
  ClientOptions plain = (*pair)->client_options;
  plain.obfuscator = nullptr;
  const uint64_t refused_before = server_filter->refused;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    while (server_filter->refused == refused_before) std::this_thread::yield();
    cancel();
  });
  auto conn = Connection::Dial(ctx, plain);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrHandshake)) << conn.error().Text();
}

TEST(QuicDatagrams, AreRefusedWhenNotNegotiated) {
  PairOptions o;
  o.datagrams = false;
  auto pair = QuicPair::Make("127.0.0.1", o);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ((*pair)->client->MaxDatagramPayload(), 0u);
  EXPECT_TRUE(base::Is((*pair)->client->SendDatagram(Bytes("x")), ErrNoDatagrams));
  EXPECT_TRUE(base::Is((*pair)->server->ReceiveDatagram(base::Context::Background()).error(),
                       ErrNoDatagrams));

  // A client that offers them to a server that does not take them cannot send any either.
  ClientOptions offering = (*pair)->client_options;
  offering.datagrams = true;
  auto c = Connection::Dial(base::Context::Background(), offering);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(base::Is((*c)->SendDatagram(Bytes("x")), ErrNoDatagrams));
}

TEST(QuicListener, IgnoresDatagramsThatAreNotQuic) {
  auto pair = QuicPair::Make("127.0.0.1", {});
  ASSERT_TRUE(pair) << pair.error().Text();
  auto junk = socket::UdpSocket::OpenDualStack();
  ASSERT_TRUE(junk);
  const socket::Address to{*base::IpAddress::Parse("127.0.0.1"), (*pair)->listener->port()};
  for (size_t n : {0, 1, 7, 40, 1200}) {
    auto noise = Pattern(n, static_cast<uint8_t>(n));
    if (n > 0) noise[0] |= 0xc0;  // looks like a long header
    (void)junk->SendTo(to, noise);
  }
  auto again = Connection::Dial(base::Context::Background(), (*pair)->client_options);
  ASSERT_TRUE(again) << again.error().Text();
  auto second = (*pair)->listener->Accept(base::Context::Background());
  ASSERT_TRUE(second);
  Echo echo(*second);
  const auto data = Pattern(64 << 10, 8);
  EXPECT_EQ(EchoThrough(**again, data), data);
}

TEST(QuicOptions, SettingsThatCannotRunAreRefused) {
  ClientOptions o;
  o.tls.server_name = "quic.test";
  o.tls.alpn = {"test/1"};
  EXPECT_TRUE(base::Is(Connection::Dial(base::Context::Background(), o).error(), ErrSettings));
  o.address = *base::IpAddress::Parse("127.0.0.1");
  o.port = 9;
  o.tls.alpn.clear();
  EXPECT_TRUE(base::Is(Connection::Dial(base::Context::Background(), o).error(), ErrSettings));

  ServerOptions so;
  so.address = *base::IpAddress::Parse("127.0.0.1");
  so.alpn = {"test/1"};
  so.cert_pem = "not a certificate";
  so.key_pem = "not a key";
  EXPECT_TRUE(base::Is(Listener::Listen(so).error(), ErrSettings));
}

TEST(QuicWire, TellsCloseReasons) {
  struct Case {
    ngtcp2_connection_close_error_code_type type;
    uint64_t code;
    std::string reason;
    std::string text;
  };
  const Case cases[] = {
      {NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, 42, "bye", "application code 42: bye"},
      {NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, 0, "", "application code 0"},
      {NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0xa, "", "transport code 0xa"},
      {NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0x178, "",
       "transport code 0x178 (tls alert 120)"},
  };
  for (const Case& c : cases) {
    ngtcp2_connection_close_error cc{};
    cc.type = c.type;
    cc.error_code = c.code;
    cc.reason = reinterpret_cast<uint8_t*>(const_cast<char*>(c.reason.data()));
    cc.reasonlen = c.reason.size();
    EXPECT_EQ(CloseText(cc), c.text);
  }
}

TEST(QuicWire, AddressesSurviveNgtcp2sForm) {
  for (const char* text : {"127.0.0.1", "198.18.0.2", "::1", "2001:db8::5", "::ffff:10.0.0.1"}) {
    SCOPED_TRACE(text);
    const socket::Address a{*base::IpAddress::Parse(text), 4433};
    ngtcp2_sockaddr_union u;
    const ngtcp2_socklen len = ToSockaddr(a, u);
    EXPECT_EQ(len, a.ip.Unmap().IsV4() ? sizeof(u.in) : sizeof(u.in6));
    const socket::Address back = FromSockaddr(&u.sa);
    EXPECT_EQ(back.ip, a.ip.Unmap());
    EXPECT_EQ(back.port, 4433);
  }
  EXPECT_TRUE(IsBidi(0) && IsBidi(1) && !IsBidi(2) && !IsBidi(3));
  EXPECT_TRUE(IsLocal(0, false) && IsLocal(2, false) && IsLocal(1, true) && IsLocal(3, true));
  EXPECT_FALSE(IsLocal(1, false) || IsLocal(0, true));
}

}  // namespace
}  // namespace quilo::quic
