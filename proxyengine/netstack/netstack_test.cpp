/*
 * Drives the stack through its public interface and the test kit's listener in two settings. In
 * one, two stacks have their packet devices cross-connected by pump threads, so what one
 * connection writes passes through its device's Read, a pump and the other device's Write to the
 * peer's connection. In the other, a stack stands alone and the test plays the network itself,
 * reading the packets it sends and writing handmade IPv4 packets to it. A pump ends only when its
 * Read fails, so stacks are closed before the pump threads are joined.
 */
#include "proxyengine/netstack/netstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/scope_guard.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/netstack/testing/listener.h"
#include "testing/testos/testos.h"

namespace quilo::netstack {
namespace {

using namespace std::chrono_literals;
using testing::TcpListener;

// The parse result is dereferenced unchecked, so text must be a valid address literal.
base::IpAddress Ip(std::string_view text) { return *base::IpAddress::Parse(text); }

// A failed Create is recorded here and gives null, which callers must check before use. The error
// text is evaluated only when the expectation fails, so error() is not called on a result that
// holds a stack.
std::unique_ptr<Stack> MakeStack(std::vector<base::IpAddress> addresses, uint32_t mtu = 1408) {
  auto stack = Stack::Create(Options{std::move(addresses), mtu});
  EXPECT_TRUE(stack.has_value()) << stack.error().Text();
  return stack ? std::move(*stack) : nullptr;
}

// The error of r, empty when it holds a value.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  // Drops the value, so results of different types can be compared with a plain error or handed
  // back from a thread.
  return r ? base::Error{} : r.error();
}

// The span borrows s's characters, so the text must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream.
base::Result<std::vector<uint8_t>> ReadAll(TcpConn& conn) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = conn.Read(buf);
    // An error discards what was collected so far, so a caller that gets bytes knows the stream
    // ended in order and not by a reset.
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Two stacks whose packet devices are wired to each other by a pump thread each way, as two
// tunnel ends would be. Packets towards b can be held back to make b a silent peer.
class BackToBack : public ::testing::Test {
 protected:
  // The pumps start only once both stacks exist, because they dereference them at once. The
  // pointers that Device() returns are temporaries of the pump call, so they hold both devices for
  // as long as that pump runs.
  void SetUp() override {
    a_ = MakeStack({Ip("10.0.0.1"), Ip("fd00::1")});
    b_ = MakeStack({Ip("10.0.0.2"), Ip("fd00::2")});
    ASSERT_TRUE(a_ && b_);
    pumps_.emplace_back([this] { pump(*a_->Device(), *b_->Device(), &silent_b_); });
    pumps_.emplace_back([this] { pump(*b_->Device(), *a_->Device(), nullptr); });
  }

  // Both closes come first: they make each pump's Read fail, and clear() then joins threads that
  // are ending. Joining before the closes would wait forever on a blocked Read. A stack may be
  // null after a failed SetUp, and one the test has already closed just gives its first result
  // again.
  void TearDown() override {
    if (a_) a_->Close();
    if (b_) b_->Close();
    pumps_.clear();
  }

  static void pump(tun::Device& from, tun::Device& to, const std::atomic<bool>* hold) {
    // As large as the largest MTU a stack accepts, so no packet is dropped for being longer than
    // the buffer.
    std::vector<uint8_t> packet(65535);
    for (;;) {
      auto n = from.Read(packet);
      if (!n) return;
      // A held packet is read and thrown away, not kept: the sender's queue goes on draining, and
      // clearing the flag would not bring the packet back.
      if (hold != nullptr && hold->load()) continue;
      // The result is ignored on purpose of the loop's rule: when the receiving stack has closed,
      // the pump still runs until its own source closes.
      to.Write(std::span<const uint8_t>(packet.data(), *n));
    }
  }

  // A stream from a to b's listener on port, and b's end of it.
  std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> connect(TcpListener& listener,
                                                                        std::string_view target) {
    // The dial returns before Accept is called on the same thread, so the listener has to complete
    // a connection that no Accept is waiting for.
    auto client = a_->DialTcp(base::Context::Background(), target);
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    auto server = listener.Accept(base::Context::Background());
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    // ASSERT macros cannot be used in a function that returns a value, so a failure gives a pair
    // of nulls for the caller to assert on.
    if (!client || !server) return {};
    return {*client, *server};
  }

  std::unique_ptr<Stack> a_;
  std::unique_ptr<Stack> b_;
  // Set by the test thread while the pump from a to b reads it, hence atomic.
  std::atomic<bool> silent_b_{false};
  // Declared last and so destroyed first: the threads use the stacks and the flag above.
  std::vector<std::jthread> pumps_;
};

TEST_F(BackToBack, EchoesOneMebibyteBothWaysOverEitherFamily) {
  // Each round's listener goes out of scope before the next round listens on port 7 again.
  for (const char* target : {"10.0.0.2:7", "[fd00::2]:7"}) {
    SCOPED_TRACE(target);
    auto listener = TcpListener::Listen(*b_, 7);
    ASSERT_TRUE(listener.has_value());
    auto [client, server] = connect(**listener, target);
    ASSERT_TRUE(client && server);

    // b echoes every byte and ends its side after a's end.
    std::jthread echo([server = server] {
      // 1 MiB is not a multiple of 7000, so even full reads do not line up with the whole message.
      std::vector<uint8_t> buf(7000);
      for (;;) {
        auto n = server->Read(buf);
        if (!n || *n == 0) break;
        if (server->Write(std::span<const uint8_t>(buf.data(), *n))) return;
      }
      server->CloseWrite();
    });

    std::vector<uint8_t> sent(1 << 20);
    // 131 * i alone repeats every 256 bytes; adding i >> 12 makes each of the 256 blocks of 4 KiB
    // differ, so a lost or swapped block shows. For example sent[0] is 0, sent[2] is 262 - 256 =
    // 6, and sent[4096] is 1 where the plain product would give 0 again.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    // Writing needs a thread of its own. Once the buffers are full, the write waits for b to read,
    // b's echo waits for this client to read, and a single thread that wrote everything first
    // could hang.
    std::jthread writer([&, client = client] {
      EXPECT_FALSE(client->Write(sent));
      client->CloseWrite();
    });
    // Ends through a chain of half closes: the writer's CloseWrite ends the echo loop, whose own
    // CloseWrite ends this read.
    auto echoed = ReadAll(*client);
    writer.join();
    echo.join();
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch reports the size and not the contents.
    EXPECT_TRUE(*echoed == sent) << "echoed " << echoed->size() << " bytes";

    EXPECT_EQ(client->RemoteAddress().String(), std::string(target));
    // Holds for the port too: b must see the ephemeral port that a picked for the dial.
    EXPECT_EQ(client->LocalAddress(), server->RemoteAddress());
    EXPECT_FALSE(client->Close());
    EXPECT_EQ(client->Close(), lifetime::ErrConnectionClosed);
    EXPECT_FALSE(server->Close());
  }
}

TEST_F(BackToBack, AHalfClosedStreamStillCarriesTheOtherWay) {
  auto listener = TcpListener::Listen(*b_, 80);
  ASSERT_TRUE(listener.has_value());
  auto [client, server] = connect(**listener, "10.0.0.2:80");
  ASSERT_TRUE(client && server);

  ASSERT_FALSE(client->Write(std::string_view("request")));
  client->CloseWrite();
  // Only the sending side is closed; the response read further down arrives on this same
  // connection.
  EXPECT_EQ(client->Write(std::string_view("more")), lifetime::ErrConnectionClosed);

  // Returns because of the client's CloseWrite alone, as the client is still open.
  auto request = ReadAll(*server);
  ASSERT_TRUE(request.has_value()) << request.error().Text();
  EXPECT_EQ(std::string(request->begin(), request->end()), "request");

  ASSERT_FALSE(server->Write(std::string_view("response")));
  server->CloseWrite();
  auto response = ReadAll(*client);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(std::string(response->begin(), response->end()), "response");
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(server->Close());
}

TEST_F(BackToBack, AStreamLetGoWithoutCloseEndsGracefully) {
  auto listener = TcpListener::Listen(*b_, 80);
  ASSERT_TRUE(listener.has_value());
  // An IPv4-mapped literal dials the IPv4 address.
  auto [client, server] = connect(**listener, "[::ffff:10.0.0.2]:80");
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->RemoteAddress().String(), "10.0.0.2:80");
  ASSERT_FALSE(client->Write(std::string_view("last words")));
  // Drops the test's reference without Close. For ReadAll to succeed, the bytes already written
  // must still arrive and be followed by a normal end of stream; a reset would turn the result
  // into an error.
  client.reset();
  auto got = ReadAll(*server);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "last words");
}

TEST_F(BackToBack, RefusedAndResetStreamsFailWithTheirErrors) {
  // Must come before the Listen below: the refusal depends on port 9 having no listener yet.
  auto refused = a_->DialTcp(base::Context::Background(), "10.0.0.2:9");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrConnectionRefused);

  auto listener = TcpListener::Listen(*b_, 9);
  ASSERT_TRUE(listener.has_value());
  auto [client, server] = connect(**listener, "[fd00::2]:9");
  ASSERT_TRUE(client && server);
  // The two ends see different errors: the side that aborts gets its own ErrAborted, the peer gets
  // the reset.
  client->Abort();
  std::vector<uint8_t> buf(16);
  auto mine = client->Read(buf);
  ASSERT_FALSE(mine.has_value());
  EXPECT_EQ(mine.error(), datapath::ErrAborted);
  auto theirs = server->Read(buf);
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error(), ErrConnectionReset);
  // Abort does not count as a close, so this first Close is still empty.
  EXPECT_FALSE(client->Close());
}

TEST_F(BackToBack, DeadlinesPassOnASilentPeer) {
  auto listener = TcpListener::Listen(*b_, 7);
  ASSERT_TRUE(listener.has_value());
  auto [client, server] = connect(**listener, "10.0.0.2:7");
  ASSERT_TRUE(client && server);

  // A read that nothing answers, and every read after it, fails with the deadline.
  std::vector<uint8_t> buf(16);
  client->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  // The second pass starts with the deadline already past and must fail the same way without a new
  // SetDeadline.
  for (int i = 0; i < 2; ++i) {
    auto n = client->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), ErrIoDeadline);
    EXPECT_TRUE(base::Is(n.error(), base::ErrDeadlineExceeded));
  }
  EXPECT_EQ(client->Write(std::string_view("x")), ErrIoDeadline);

  // A deadline moved away lets the stream go on.
  client->SetDeadline(base::MonoTime::max());
  // Written only after the deadline is lifted. Receiving it shows that the timed-out calls left
  // the connection usable.
  ASSERT_FALSE(server->Write(std::string_view("late")));
  auto n = client->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), "late");

  // A dial that the peer never answers ends with its context.
  silent_b_ = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 50ms);
  // The listener on port 7 is still there, so only the held-back packets keep this dial
  // unanswered. The error is the context's own and not ErrIoDeadline, which belongs to
  // SetDeadline.
  auto dial = a_->DialTcp(ctx, "10.0.0.2:7");
  cancel();
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error(), base::ErrDeadlineExceeded);
}

// Runs fn on a thread of its own and returns once that thread sleeps inside it.
template <typename F>
std::future<std::invoke_result_t<F>> StartBlocked(F fn) {
  std::promise<int64_t> tid;
  // Taken before the promise is moved into the thread's lambda.
  auto started = tid.get_future();
  auto result =
      std::async(std::launch::async, [fn = std::move(fn), tid = std::move(tid)]() mutable {
        tid.set_value(testos::ThreadId());
        return fn();
      });
  // The thread reports its id just before it calls fn, and the wait then watches that thread until
  // it sleeps. The returned future comes from std::async, so its destructor waits for fn: the
  // caller has to cause the wake-up before the future goes out of scope.
  EXPECT_TRUE(testos::WaitUntilAsleep(started.get()));
  return result;
}

TEST_F(BackToBack, CloseWakesBlockedCalls) {
  auto listener = TcpListener::Listen(*b_, 7);
  ASSERT_TRUE(listener.has_value());
  auto [client, server] = connect(**listener, "10.0.0.2:7");
  ASSERT_TRUE(client && server);

  // The stream's own close wakes its reader.
  auto read = StartBlocked([c = client] {
    std::vector<uint8_t> buf(16);
    return c->Read(buf);
  });
  // No data was ever sent, so the reader can only be woken by this close.
  EXPECT_FALSE(client->Close());
  auto n = read.get();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), lifetime::ErrConnectionClosed);

  // The stack's close wakes a writer that the peer's full window holds, a reader, an accept, a
  // dial to a silent peer and a flow's receive, each with the stack's error.
  auto [c2, s2] = connect(**listener, "10.0.0.2:7");
  ASSERT_TRUE(c2 && s2);
  // c2 never reads, so 4 MiB cannot all be taken and the write has to block.
  auto write = StartBlocked([s = s2] { return s->Write(std::vector<uint8_t>(4 << 20)); });
  auto read2 = StartBlocked([s = s2] {
    std::vector<uint8_t> buf(16);
    return s->Read(buf);
  });
  // Holds a plain pointer to the listener, which stays valid because the result is collected
  // before the listener leaves scope.
  auto accept = StartBlocked(
      [l = listener->get()] { return ErrorOf(l->Accept(base::Context::Background())); });
  auto flow = b_->DialUdp(Ip("10.0.0.1"), 53);
  ASSERT_TRUE(flow.has_value());
  auto receive = StartBlocked([f = *flow] {
    std::vector<uint8_t> buf(16);
    return ErrorOf(f->Receive(buf));
  });
  // Set only after the streams are connected, since from here on nothing from a reaches b and no
  // new handshake can finish.
  silent_b_ = true;
  auto dial = StartBlocked(
      [this] { return ErrorOf(a_->DialTcp(base::Context::Background(), "10.0.0.2:7")); });

  // Ends the four calls that belong to b. The dial belongs to a and stays blocked until a's device
  // is closed further down.
  EXPECT_FALSE(b_->Close());
  EXPECT_EQ(write.get(), ErrStackClosed);
  auto r = read2.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrStackClosed);
  EXPECT_EQ(accept.get(), ErrStackClosed);
  EXPECT_EQ(receive.get(), ErrStackClosed);
  // A repeated close gives the first result, empty here, unlike a connection's second Close.
  EXPECT_FALSE(b_->Close());
  std::vector<uint8_t> packet(2000);
  EXPECT_EQ(ErrorOf(b_->Device()->Read(packet)), tun::ErrDeviceClosed);
  auto later = b_->DialTcp(base::Context::Background(), "10.0.0.1:1");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ErrStackClosed);

  // Closing the packet device closes all of stack a, which the blocked dial shows by failing with
  // the stack's error.
  EXPECT_FALSE(a_->Device()->Close());
  EXPECT_EQ(dial.get(), ErrStackClosed);
  // The stack's close ended the stream, but this is the first Close called on the connection
  // itself, so it is empty.
  EXPECT_FALSE(s2->Close());
}

TEST(Stack, RefusesOptionsItCannotUse) {
  // The numeric cases sit one step past a limit: 575 under 576, 65536 over 65535, seven IPv6
  // addresses over six.
  const struct {
    const char* name;
    std::vector<std::string_view> addresses;
    uint32_t mtu;
  } cases[] = {
      {"no address", {}, 1408},
      {"two IPv4 addresses", {"10.0.0.1", "10.0.0.2"}, 1408},
      {"seven IPv6 addresses",
       {"fd::1", "fd::2", "fd::3", "fd::4", "fd::5", "fd::6", "fd::7"},
       1408},
      {"a loopback address", {"127.0.0.1"}, 1408},
      {"an unspecified address", {"::"}, 1408},
      {"a duplicate", {"fd::1", "fd::1"}, 1408},
      {"an MTU too small for a segment", {"10.0.0.1"}, 575},
      {"an MTU beyond 16 bits", {"10.0.0.1"}, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options{.mtu = c.mtu};
    for (auto a : c.addresses) options.addresses.push_back(Ip(a));
    auto stack = Stack::Create(options);
    ASSERT_FALSE(stack.has_value());
    // Checked with Is and not for equality, so an error that is a more detailed kind of
    // ErrBadOptions passes as well.
    EXPECT_TRUE(base::Is(stack.error(), ErrBadOptions));
  }
  // 1280 differs from the default 1408, so the check on Mtu() shows that the option is carried
  // through.
  auto stack = MakeStack({Ip("10.0.0.1")}, 1280);
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->Device()->Mtu(), 1280u);
  EXPECT_EQ(stack->Device(), stack->Device());
}

TEST(Stack, ResolvesOnlyLiteralsAndDialsOnlyWhatItCanReach) {
  auto stack = MakeStack({Ip("10.0.0.1")});
  ASSERT_TRUE(stack);
  // The stack has only an IPv4 address, yet IPv6 literals resolve: lookup does not ask whether the
  // address can be reached.
  for (const char* literal : {"192.0.2.7", "2001:db8::7", "[2001:db8::7]"}) {
    auto found = stack->LookupHost(literal);
    ASSERT_TRUE(found.has_value()) << literal;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0],
              Ip(std::string_view(literal).starts_with("[") ? "2001:db8::7" : literal));
  }
  auto name = stack->LookupHost("example.com");
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(base::Is(name.error(), ErrNoNameResolution));

  const struct {
    const char* target;
    base::Error want;
  } dials[] = {
      {"example.com:80", ErrNoNameResolution},    {"127.0.0.1:80", ErrUnreachableTarget},
      {"10.0.0.1:80", ErrUnreachableTarget},       // the stack's own address
      {"[2001:db8::1]:80", ErrUnreachableTarget},  // no IPv6 address to send from
      {"224.0.0.1:80", ErrUnreachableTarget},     {"255.255.255.255:80", ErrUnreachableTarget},
  };
  for (const auto& d : dials) {
    // Nobody reads this stack's device, so a dial that got past the target checks would wait for
    // an answer that never comes.
    auto conn = stack->DialTcp(base::Context::Background(), d.target);
    ASSERT_FALSE(conn.has_value()) << d.target;
    EXPECT_TRUE(base::Is(conn.error(), d.want)) << d.target << ": " << conn.error().Text();
  }
  // Text without a port must fail; which error it gives is left open.
  EXPECT_FALSE(stack->DialTcp(base::Context::Background(), "10.0.0.2").has_value());
  // Port 0 is refused as an unreachable target although the address itself could be dialled.
  auto flow = stack->DialUdp(Ip("10.0.0.2"), 0);
  ASSERT_FALSE(flow.has_value());
  EXPECT_EQ(flow.error(), ErrUnreachableTarget);
}

// The Internet checksum of data.
uint16_t Checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  // Adds big-endian 16-bit words; writing the bound as i + 1 keeps empty data from wrapping below
  // zero. An odd last byte counts as the high half of a word. The carries are then folded back in:
  // 45 00 ff ff sums to 0x144ff, folds to 0x4500 and gives 0xbaff.
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  if (data.size() % 2) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet of protocol proto from src to dst carrying payload; frag is the flags and
// offset field (of a fragment of datagram id).
std::vector<uint8_t> Ipv4(uint8_t proto, std::string_view src, std::string_view dst,
                          std::span<const uint8_t> payload, uint16_t frag = 0, uint16_t id = 0) {
  std::vector<uint8_t> p(20);
  const size_t total = 20 + payload.size();
  // Version 4 and a header of five 32-bit words, which is the 20 bytes allocated above.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[8] = 64;
  p[9] = proto;
  const auto s = Ip(src).bytes();
  const auto d = Ip(dst).bytes();
  std::copy(s.begin(), s.begin() + 4, p.begin() + 12);
  std::copy(d.begin(), d.begin() + 4, p.begin() + 16);
  // Taken once every other header field is set, while bytes 10 and 11 are still zero and before
  // the payload is appended, because the IPv4 checksum covers the header alone.
  const uint16_t sum = Checksum(p);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A UDP datagram (header and payload; the checksum left out, as IPv4 allows).
std::vector<uint8_t> UdpDatagram(uint16_t sport, uint16_t dport, std::span<const uint8_t> payload) {
  std::vector<uint8_t> u(8);
  // The UDP length counts its own header: the six bytes of "answer" give 14.
  const size_t len = 8 + payload.size();
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(len >> 8);
  u[5] = static_cast<uint8_t>(len);
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

// A UDP datagram in one IPv4 packet.
std::vector<uint8_t> Udp4(std::string_view src, uint16_t sport, std::string_view dst,
                          uint16_t dport, std::span<const uint8_t> payload) {
  return Ipv4(17, src, dst, UdpDatagram(sport, dport, payload));
}

// An ICMP echo request in an IPv4 packet.
std::vector<uint8_t> Ping4(std::string_view src, std::string_view dst, uint16_t id) {
  // Type 8 is an echo request; the checksum field starts at zero because the sum below is taken
  // over it. The id lands in bytes 4 and 5, which are bytes 24 and 25 of the finished packet,
  // where the tests look for it in the reply.
  std::vector<uint8_t> icmp = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                               0, 1};
  const uint16_t sum = Checksum(icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return Ipv4(1, src, dst, icmp);
}

std::vector<uint8_t> ReadPacket(tun::Device& device) {
  // Read blocks until the stack sends something, so call this only after a step that must produce
  // a packet. A failed read gives an empty vector.
  std::vector<uint8_t> packet(65535);
  auto n = device.Read(packet);
  EXPECT_TRUE(n.has_value());
  packet.resize(n ? *n : 0);
  return packet;
}

TEST(UdpFlow, SendsThePayloadAsGivenAndReceivesOnlyItsPeersReplies) {
  auto stack = MakeStack({Ip("10.0.0.1")});
  ASSERT_TRUE(stack);
  auto device = stack->Device();
  auto flow = stack->DialUdp(Ip("198.18.0.9"), 5353);
  ASSERT_TRUE(flow.has_value()) << flow.error().Text();
  EXPECT_EQ((*flow)->RemoteAddress().String(), "198.18.0.9:5353");

  uint16_t local_port = 0;
  // The empty payload must still go out as a datagram, a packet of just 20 + 8 = 28 bytes.
  for (std::string_view payload : {std::string_view("query"), std::string_view()}) {
    ASSERT_FALSE((*flow)->Send(Bytes(payload)));
    auto packet = ReadPacket(*device);
    ASSERT_EQ(packet.size(), 28 + payload.size());
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 16, packet.begin() + 20),
              (std::vector<uint8_t>{198, 18, 0, 9}));
    EXPECT_EQ((packet[22] << 8) | packet[23], 5353);
    EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), payload);
    // Bytes 20 and 21 are the UDP source port, the flow's ephemeral port, which the replies below
    // have to be addressed to.
    local_port = static_cast<uint16_t>((packet[20] << 8) | packet[21]);
  }

  // A datagram from another port of the peer is not the flow's; the peer's own reply is.
  ASSERT_FALSE(device->Write(Udp4("198.18.0.9", 5354, "10.0.0.1", local_port, Bytes("other"))));
  ASSERT_FALSE(device->Write(Udp4("198.18.0.9", 5353, "10.0.0.1", local_port, Bytes("answer"))));
  // Shorter than "answer" on purpose: the read gives "ans", and the remaining "wer" must not turn
  // up in the next Receive.
  std::vector<uint8_t> buf(3);
  auto n = (*flow)->Receive(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), "ans");

  // Nothing more waits: the deadline ends the receive, and the send after it.
  (*flow)->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  auto none = (*flow)->Receive(buf);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrIoDeadline);
  EXPECT_EQ((*flow)->Send(Bytes("x")), ErrIoDeadline);
  (*flow)->SetDeadline(base::MonoTime::max());

  // The largest payload over IPv4 is 65535 - 20 - 8 = 65507 bytes, so this is one too many.
  EXPECT_EQ((*flow)->Send(std::vector<uint8_t>(65508)), ErrDatagramTooLarge);
  EXPECT_FALSE((*flow)->Close());
  EXPECT_EQ((*flow)->Close(), lifetime::ErrConnectionClosed);
  EXPECT_EQ((*flow)->Send(Bytes("x")), lifetime::ErrConnectionClosed);
}

TEST(UdpFlow, CarriesDatagramsLargerThanTheMtuInFragments) {
  auto stack = MakeStack({Ip("10.0.0.1")}, 1280);
  ASSERT_TRUE(stack);
  auto device = stack->Device();
  auto flow = stack->DialUdp(Ip("198.18.0.9"), 53);
  ASSERT_TRUE(flow.has_value());
  std::vector<uint8_t> payload(4000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);

  // Out: fragments no larger than the MTU whose pieces put together are the datagram.
  ASSERT_FALSE((*flow)->Send(payload));
  std::vector<uint8_t> datagram(8 + payload.size());
  size_t covered = 0;
  for (bool more = true; more;) {
    auto packet = ReadPacket(*device);
    ASSERT_GE(packet.size(), 20u);
    ASSERT_LE(packet.size(), 1280u);
    const uint16_t frag = static_cast<uint16_t>((packet[6] << 8) | packet[7]);
    // Bit 0x2000 says that more fragments follow; the low 13 bits give the offset in units of
    // eight bytes. A field of 0x209d means more to come, at offset 157 * 8 = 1256.
    more = (frag & 0x2000) != 0;
    const size_t offset = (frag & 0x1fffu) * 8;
    // Keeps the copy below inside the 4008-byte buffer whatever offset the packet claims.
    ASSERT_LE(offset + packet.size() - 20, datagram.size());
    std::copy(packet.begin() + 20, packet.end(), datagram.begin() + static_cast<ptrdiff_t>(offset));
    covered += packet.size() - 20;
  }
  // Together with the content check this rules out gaps and overlaps: a piece sent twice would
  // make the sum too large.
  EXPECT_EQ(covered, datagram.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), datagram.begin() + 8));
  const uint16_t port = static_cast<uint16_t>((datagram[0] << 8) | datagram[1]);

  // In: a reply in two fragments is put together before it is received.
  const auto reply = UdpDatagram(53, port, payload);
  const auto half = std::span<const uint8_t>(reply).first(2000);
  const auto rest = std::span<const uint8_t>(reply).subspan(2000);
  // The tail goes in first, so reassembly must cope with fragments out of order. The cut at 2000
  // is a multiple of eight, as offsets require (2000 / 8 = 250), and both pieces carry id 7, which
  // marks them as one datagram.
  ASSERT_FALSE(device->Write(Ipv4(17, "198.18.0.9", "10.0.0.1", rest, 2000 / 8, 7)));
  ASSERT_FALSE(device->Write(Ipv4(17, "198.18.0.9", "10.0.0.1", half, 0x2000, 7)));
  std::vector<uint8_t> buf(65536);
  auto n = (*flow)->Receive(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(*n, payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
}

TEST(UdpFlow, KeepsABoundedQueueOfDatagrams) {
  auto stack = MakeStack({Ip("10.0.0.1")});
  ASSERT_TRUE(stack);
  auto flow = stack->DialUdp(Ip("198.18.0.9"), 53);
  ASSERT_TRUE(flow.has_value());
  // Sent only to learn the flow's ephemeral port from the packet that comes out.
  ASSERT_FALSE((*flow)->Send(Bytes("q")));
  auto query = ReadPacket(*stack->Device());
  const uint16_t port = static_cast<uint16_t>((query[20] << 8) | query[21]);
  for (int i = 0; i < 100; ++i) {
    const std::string payload = std::to_string(i);
    // Every write succeeds, even those whose datagram finds the flow's queue full: the drop is
    // silent.
    ASSERT_FALSE(stack->Device()->Write(Udp4("198.18.0.9", 53, "10.0.0.1", port, Bytes(payload))));
  }
  // The first 64 wait, in order; the rest were dropped.
  std::vector<uint8_t> buf(16);
  for (int i = 0; i < 64; ++i) {
    auto n = (*flow)->Receive(buf);
    ASSERT_TRUE(n.has_value()) << i;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)),
              std::to_string(i));
  }
  (*flow)->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  // Datagrams 64 to 99 are gone, so the next receive finds nothing and runs into the deadline.
  EXPECT_EQ(ErrorOf((*flow)->Receive(buf)), ErrIoDeadline);
}

TEST(Stack, TakesInOnlyPacketsAddressedToItself) {
  auto a = MakeStack({Ip("10.0.0.1")});
  auto b = MakeStack({Ip("10.0.0.2")});
  ASSERT_TRUE(a && b);
  auto listener = TcpListener::Listen(*b, 7);
  ASSERT_TRUE(listener.has_value());
  auto flow = b->DialUdp(Ip("198.18.0.9"), 53);
  ASSERT_TRUE(flow.has_value());

  // Packets for b (a ping, a datagram for b's flow) written into a's device reach neither
  // stack: a answers nothing and forwards nothing, and b's first answer is to its own ping.
  ASSERT_FALSE(a->Device()->Write(Ping4("198.18.0.9", "10.0.0.2", 1)));
  ASSERT_FALSE(a->Device()->Write(Ping4("198.18.0.9", "10.0.0.3", 2)));
  ASSERT_FALSE(a->Device()->Write(Ping4("198.18.0.9", "10.0.0.1", 3)));
  ASSERT_FALSE(b->Device()->Write(Ping4("198.18.0.9", "10.0.0.2", 4)));
  // Only the first packet out is read. Had a answered or forwarded ping 1 or 2, that packet would
  // come before the answer to ping 3.
  auto from_a = ReadPacket(*a->Device());
  auto from_b = ReadPacket(*b->Device());
  ASSERT_EQ(from_a.size(), 28u);
  ASSERT_EQ(from_b.size(), 28u);
  EXPECT_EQ(from_a[20], 0);  // echo reply
  EXPECT_EQ(from_a[25], 3);  // to the ping sent to a itself
  EXPECT_EQ(from_b[25], 4);

  // Written to b, garbage is dropped without an error.
  for (auto junk : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x45},
                    std::vector<uint8_t>(19, 0x45), std::vector<uint8_t>(40, 0x60)}) {
    // The four cases are nothing at all, a lone version byte, one byte less than an IPv4 header,
    // and a full-length IPv6 header whose addresses are not b's.
    EXPECT_FALSE(b->Device()->Write(junk));
  }
  ASSERT_FALSE(b->Device()->Write(Ping4("198.18.0.9", "10.0.0.2", 5)));
  // Getting reply 5 next shows both that b still works and that none of the junk drew an answer.
  EXPECT_EQ(ReadPacket(*b->Device())[25], 5);
}

TEST(Stack, CyclesLeaveNoThreadsOrDescriptorsBehind) {
  // An ASSERT that fails in here leaves only this round. Locals are destroyed in reverse order, so
  // the guard closes the stacks first, the pumps then see their Read fail and are joined, and the
  // stacks go last.
  auto cycle = [](int round) {
    auto a = MakeStack({Ip("10.0.0.1")});
    auto b = MakeStack({Ip("10.0.0.2")});
    ASSERT_TRUE(a && b);
    std::jthread ab([&] {
      std::vector<uint8_t> p(2000);
      for (auto n = a->Device()->Read(p); n; n = a->Device()->Read(p)) {
        b->Device()->Write(std::span<const uint8_t>(p.data(), *n));
      }
    });
    std::jthread ba([&] {
      std::vector<uint8_t> p(2000);
      for (auto n = b->Device()->Read(p); n; n = b->Device()->Read(p)) {
        a->Device()->Write(std::span<const uint8_t>(p.data(), *n));
      }
    });
    // Closed before the pumps are joined, however the round ends.
    base::ScopeGuard close([&] {
      a->Close();
      b->Close();
    });
    auto listener = TcpListener::Listen(*b, 7);
    ASSERT_TRUE(listener.has_value());
    auto client = a->DialTcp(base::Context::Background(), "10.0.0.2:7");
    ASSERT_TRUE(client.has_value()) << round << ": " << client.error().Text();
    auto server = (*listener)->Accept(base::Context::Background());
    ASSERT_TRUE(server.has_value());
    ASSERT_FALSE((*client)->Write(std::string_view("hello")));
    std::vector<uint8_t> buf(5);
    // Waits for all five bytes, so the stream has carried data before the round ends.
    ASSERT_FALSE((*server)->ReadFull(buf));
    // Odd rounds leave the stream open for the stack's close to end.
    if (round % 2 == 0) {
      EXPECT_FALSE((*client)->Close());
    }
    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(b->Close());
  };
  // A first round before the baseline, because lwIP's core thread starts with the first stack and
  // stays for good; counted afterwards, it would look like a leak.
  cycle(0);
  const testos::Footprint before;
  // Rounds 1 to 50 cover both endings 25 times each.
  for (int round = 1; round <= 50; ++round) cycle(round);
  const testos::Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

}  // namespace
}  // namespace quilo::netstack
