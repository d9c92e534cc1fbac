#include "proxyengine/tuic/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/testing/streams.h"

namespace quilo::tuic {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

socks5::Address ip(const char* text, uint16_t port) {
  return {*base::IpAddress::Parse(text), "", port};
}
socks5::Address name(std::string n, uint16_t port) { return {{}, std::move(n), port}; }

base::Uuid uuid() { return *base::ParseUuid("7f3c1e52-9a4b-4c1d-8e2f-0a1b2c3d4e5f"); }

// Every command with every address type: its exact bytes, decoded back from a buffer and from a
// stream handing out one byte at a time, and every shorter prefix refused as truncated.
TEST(TuicCommandTest, EveryCommandEncodesToItsBytesAndDecodesBack) {
  Authenticate auth{uuid(), {}};
  for (size_t i = 0; i < auth.token.size(); ++i) auth.token[i] = static_cast<uint8_t>(i);
  std::string auth_bytes = std::string("\x05\x00", 2) +
                           std::string(reinterpret_cast<const char*>(auth.uuid.bytes.data()), 16) +
                           std::string(reinterpret_cast<const char*>(auth.token.data()), 32);
  struct Case {
    const char* what;
    Command command;
    std::string bytes;
  };
  const Case cases[] = {
      {"authenticate", auth, auth_bytes},
      {"connect ipv4", Connect{ip("192.0.2.7", 443)},
       std::string("\x05\x01\x01\xc0\x00\x02\x07\x01\xbb", 9)},
      {"connect ipv6", Connect{ip("2001:db8::1", 80)},
       std::string("\x05\x01\x02\x20\x01\x0d\xb8", 7) + std::string(11, '\0') +
           std::string("\x01\x00\x50", 3)},
      {"connect v4-mapped goes as ipv4", Connect{ip("::ffff:10.0.0.1", 53)},
       std::string("\x05\x01\x01\x0a\x00\x00\x01\x00\x35", 9)},
      {"connect name", Connect{name("example.com", 8080)},
       std::string("\x05\x01\x00\x0b", 4) + "example.com" + std::string("\x1f\x90", 2)},
      {"packet first fragment", Packet{0x0102, 0x0304, 3, 0, 0x0506, ip("10.1.2.3", 7)},
       std::string("\x05\x02\x01\x02\x03\x04\x03\x00\x05\x06\x01\x0a\x01\x02\x03\x00\x07", 17)},
      {"packet later fragment", Packet{1, 2, 3, 2, 9, std::nullopt},
       std::string("\x05\x02\x00\x01\x00\x02\x03\x02\x00\x09\xff", 11)},
      {"packet name", Packet{7, 8, 1, 0, 0, name("a.b", 1)},
       std::string("\x05\x02\x00\x07\x00\x08\x01\x00\x00\x00\x00\x03", 12) + "a.b" +
           std::string("\x00\x01", 2)},
      {"dissociate", Dissociate{0xBEEF}, std::string("\x05\x03\xbe\xef", 4)},
      {"heartbeat", Heartbeat{}, std::string("\x05\x04", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoded = Encode(c.command);
    ASSERT_TRUE(encoded) << encoded.error().Text();
    EXPECT_EQ(*encoded, c.bytes);

    // A packet's data follows its header: the decoder stops where the command ends.
    const std::string with_tail = c.bytes + "tail";
    auto decoded = Decode(bytesOf(with_tail));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(decoded->size, c.bytes.size());
    Command expected = c.command;
    if (auto* conn = std::get_if<Connect>(&expected)) conn->target.ip = conn->target.ip.Unmap();
    EXPECT_EQ(decoded->command, expected);

    base::StringReader reader(with_tail);
    struct OneByte : base::ByteReader {
      base::ByteReader& inner;
      explicit OneByte(base::ByteReader& r) : inner(r) {}
      base::Result<size_t> ReadSome(std::span<char> b) override {
        return inner.ReadSome(b.first(1));
      }
    } trickle(reader);
    auto read = ReadCommand(trickle);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(reader.rest(), "tail");

    for (size_t n = 0; n < c.bytes.size(); ++n) {
      auto cut = Decode(bytesOf(std::string_view(c.bytes).substr(0, n)));
      ASSERT_FALSE(cut) << n;
      EXPECT_TRUE(base::Is(cut.error(), ErrTruncated)) << n << ": " << cut.error().Text();
      base::StringReader short_reader(c.bytes.substr(0, n));
      auto short_read = ReadCommand(short_reader);
      ASSERT_FALSE(short_read);
      EXPECT_TRUE(base::Is(short_read.error(), n == 0 ? ErrEnd : ErrTruncated)) << n;
    }
  }
}

TEST(TuicCommandTest, MalformedCommandsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"version 4", std::string("\x04\x04", 2)},
      {"version 0", std::string("\x00\x01\x01\x01\x02\x03\x04\x00\x01", 9)},
      {"unknown command", std::string("\x05\x05", 2)},
      {"command 0xff", std::string("\x05\xff", 2)},
      {"unknown address type", std::string("\x05\x01\x03\x01\x02\x03\x04\x00\x01", 9)},
      {"connect to none", std::string("\x05\x01\xff", 3)},
      {"empty name", std::string("\x05\x01\x00\x00\x00\x50", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Decode(bytesOf(c.bytes));
    ASSERT_FALSE(d);
    EXPECT_TRUE(base::Is(d.error(), ErrProtocol));
    EXPECT_FALSE(base::Is(d.error(), ErrTruncated)) << d.error().Text();
  }
  // Names that have no address form are not encoded.
  EXPECT_FALSE(Encode(Connect{name(std::string(256, 'a'), 1)}));
  EXPECT_FALSE(Encode(Connect{socks5::Address{}}));
  EXPECT_TRUE(Encode(Connect{name(std::string(255, 'a'), 1)}));
}

TEST(TuicTokenTest, TheTokenIsTheKeyingMaterialOfTheUuidAndPassword) {
  std::string got_label;
  std::string got_context;
  ExportFn exporter = [&](std::string_view label, std::span<const uint8_t> context,
                          size_t size) -> base::Result<std::vector<uint8_t>> {
    got_label = label;
    got_context.assign(reinterpret_cast<const char*>(context.data()), context.size());
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(label[i % label.size()] + i);
    return out;
  };
  auto t = DeriveToken(exporter, uuid(), "pa55");
  ASSERT_TRUE(t);
  EXPECT_EQ(got_label, std::string(reinterpret_cast<const char*>(uuid().bytes.data()), 16));
  EXPECT_EQ(got_context, "pa55");
  EXPECT_EQ((*t)[0], uuid().bytes[0]);
  EXPECT_TRUE(TokensEqual(*t, *t));
  Token other = *t;
  other[31] ^= 1;
  EXPECT_FALSE(TokensEqual(*t, other));

  // An exporter that fails, or answers another size, gives no token.
  ExportFn failing = [](std::string_view, std::span<const uint8_t>,
                        size_t) -> base::Result<std::vector<uint8_t>> {
    return base::Fail(base::Error::New("no exporter"));
  };
  EXPECT_FALSE(DeriveToken(failing, uuid(), "x"));
  ExportFn short_one = [](std::string_view, std::span<const uint8_t>,
                          size_t) -> base::Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>(16);
  };
  EXPECT_FALSE(DeriveToken(short_one, uuid(), "x"));
}

std::vector<uint8_t> payloadOf(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

// Feeds the fragments of one packet (in the given order) to r; the datagram once whole.
std::optional<Datagram> feed(Reassembler& r, const std::vector<std::string>& frags,
                             const std::vector<size_t>& order, base::MonoTime now = {}) {
  std::optional<Datagram> out;
  for (size_t i : order) {
    auto d = Decode(bytesOf(frags[i]));
    EXPECT_TRUE(d);
    const auto& h = std::get<Packet>(d->command);
    auto got = r.Add(h, bytesOf(frags[i]).subspan(d->size), now);
    EXPECT_TRUE(got) << got.error().Text();
    if (got && *got) {
      EXPECT_FALSE(out) << "whole twice";
      out = std::move(**got);
    }
  }
  return out;
}

// Packets of every size class fragment to the limit and come back whole in any order.
TEST(TuicFragmentTest, PacketsSplitToTheLimitAndComeBackWholeInAnyOrder) {
  const socks5::Address to = name("echo.example", 7007);
  struct Case {
    size_t payload;
    size_t max;
    size_t fragments;
  };
  // The first header here is 10 + 16 bytes of address = 26, a later one 11.
  const Case cases[] = {
      {0, 1200, 1},    {1, 1200, 1},      {1174, 1200, 1}, {1175, 1200, 2},
      {3000, 1200, 3}, {65535, 1200, 56}, {100, 28, 7},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " in " + std::to_string(c.max));
    const std::vector<uint8_t> payload = payloadOf(c.payload);
    auto frags = FragmentPacket(9, 42, to, payload, c.max);
    ASSERT_TRUE(frags) << frags.error().Text();
    ASSERT_EQ(frags->size(), c.fragments);
    for (const std::string& f : *frags) EXPECT_LE(f.size(), c.max);
    std::vector<size_t> order(frags->size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // A repeat of a fragment after its packet was whole starts nothing (a packet of one fragment
    // has nothing to tell a repeat by).
    if (order.size() > 1) order.push_back(order.front());
    Reassembler r;
    auto d = feed(r, *frags, order);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->assoc_id, 9);
    EXPECT_EQ(d->address, to);
    EXPECT_EQ(d->payload, payload);
  }
  // Limits that cannot carry the packet.
  EXPECT_FALSE(FragmentPacket(1, 1, to, payloadOf(10), 26));    // no room after the header
  EXPECT_FALSE(FragmentPacket(1, 1, to, payloadOf(5000), 27));  // over 255 fragments
  EXPECT_FALSE(FragmentPacket(1, 1, to, payloadOf(65536), 1200));
}

TEST(TuicFragmentTest, ContradictoryFragmentsAreRefusedAndDropTheirPacket) {
  const socks5::Address to = ip("192.0.2.1", 53);
  struct Case {
    const char* what;
    Packet h;
    size_t data;
  };
  const Case cases[] = {
      {"count 0", Packet{1, 1, 0, 0, 0, to}, 0},
      {"index past the count", Packet{1, 1, 2, 2, 0, std::nullopt}, 0},
      {"size other than its data", Packet{1, 1, 2, 1, 5, std::nullopt}, 4},
      {"first without an address", Packet{1, 1, 2, 0, 1, std::nullopt}, 1},
      {"later with an address", Packet{1, 1, 2, 1, 1, to}, 1},
      {"count other than its packet's", Packet{1, 1, 3, 1, 1, std::nullopt}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembler r;
    // A packet of two fragments waits for its second.
    const std::vector<uint8_t> one = {1};
    ASSERT_TRUE(r.Add(Packet{1, 1, 2, 0, 1, to}, one, {}));
    ASSERT_EQ(r.pending(), 1u);
    const std::vector<uint8_t> data(c.data, 9);
    auto got = r.Add(c.h, data, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrProtocol));
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.pending_bytes(), 0u);
  }
}

// What incomplete packets may hold is bounded: by count, by bytes and by age; dissociating drops
// an association's.
TEST(TuicFragmentTest, IncompletePacketsAreBounded) {
  const socks5::Address to = ip("192.0.2.1", 53);
  const std::vector<uint8_t> kb(1000, 1);
  base::MonoTime t0{};
  Reassembler::Limits limits;
  limits.max_packets = 4;
  limits.max_bytes = 3500;
  limits.max_age = std::chrono::seconds(5);
  Reassembler r(limits);
  auto first = [&](uint16_t assoc, uint16_t id, base::MonoTime at) {
    auto got = r.Add(Packet{assoc, id, 2, 0, 1000, to}, kb, at);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  };
  for (uint16_t id = 0; id < 3; ++id) first(1, id, t0 + std::chrono::seconds(id));
  EXPECT_EQ(r.pending(), 3u);
  // A fourth fragment of 1000 bytes does not fit in 3500: the oldest packet goes.
  first(1, 3, t0 + std::chrono::seconds(3));
  EXPECT_EQ(r.pending(), 3u);
  EXPECT_LE(r.pending_bytes(), limits.max_bytes);
  auto late = r.Add(Packet{1, 0, 2, 1, 1000, std::nullopt}, kb, t0 + std::chrono::seconds(3));
  ASSERT_TRUE(late);
  EXPECT_FALSE(
      *late);  // its first fragment was dropped: the second starts a packet that cannot end
  // Past the age limit the old ones go at the next fragment.
  first(2, 0, t0 + std::chrono::seconds(20));
  EXPECT_EQ(r.pending(), 1u);
  r.Drop(2);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.pending_bytes(), 0u);

  // The count bound holds with small fragments too.
  for (uint16_t id = 0; id < 10; ++id) {
    ASSERT_TRUE(
        r.Add(Packet{3, id, 2, 0, 1, to}, std::vector<uint8_t>{1}, t0 + std::chrono::seconds(20)));
  }
  EXPECT_EQ(r.pending(), limits.max_packets);
  // A packet that grows past 65535 bytes is refused.
  Reassembler big;
  const std::vector<uint8_t> chunk(40000, 2);
  ASSERT_TRUE(big.Add(Packet{1, 1, 2, 0, 40000, to}, chunk, t0));
  EXPECT_FALSE(big.Add(Packet{1, 1, 2, 1, 40000, std::nullopt}, chunk, t0));
}

}  // namespace
}  // namespace quilo::tuic
