/*
 * Checks the wire codec by feeding what an encoder writes to the matching decoder, and by handing
 * decoders built bytes that must be refused. Stream pieces are tried at each shorter length,
 * because a stream can deliver them in parts and a decoder has to tell "not yet" from "malformed";
 * a datagram comes whole, so a short one is an error. The UDP tests chain FragmentUdp,
 * DecodeUdpMessage (through decodeAll) and Reassembler::Add. No state is shared between tests, so
 * their order does not matter.
 */
#include "proxyengine/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quilo::hysteria2 {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(VarintTest, RoundTripsEachWidthAndStopsShort) {
  // The values sit on both sides of each width change. Two bits of the first byte give the width,
  // which leaves 6, 14, 30 or 62 bits for the value: 63 still fits one byte and 64 needs two.
  const struct {
    uint64_t value;
    size_t width;
  } cases[] = {{0, 1},       {63, 1},        {64, 2}, {16383, 2}, {16384, 4}, {(1 << 30) - 1, 4},
               {1 << 30, 8}, {kMaxVarint, 8}};
  for (const auto& c : cases) {
    std::string out;
    AppendVarint(out, c.value);
    EXPECT_EQ(out.size(), c.width) << c.value;
    size_t pos = 0;
    EXPECT_EQ(ReadVarint(out, pos), c.value);
    EXPECT_EQ(pos, c.width);
    // Any cut inside the integer reads nothing and moves nothing.
    for (size_t cut = 0; cut < out.size(); ++cut) {
      size_t p = 0;
      EXPECT_FALSE(ReadVarint(std::string_view(out).substr(0, cut), p));
      EXPECT_EQ(p, 0u);
    }
  }
  // The request type is the two-byte form 0x44 0x01.
  std::string t;
  AppendVarint(t, kTcpRequestType);
  EXPECT_EQ(t, std::string("\x44\x01", 2));
}

TEST(AddressTest, JoinsAndSplitsHostPort) {
  EXPECT_EQ(JoinAddress("example.test", 443), "example.test:443");
  EXPECT_EQ(JoinAddress("2001:db8::1", 53), "[2001:db8::1]:53");
  // 65536 is one past the largest 16-bit port. The IPv6 form without brackets is refused because
  // its last group could not be told from a port.
  const struct {
    const char* text;
    const char* host;  // null: refused
    uint16_t port;
  } cases[] = {
      {"example.test:443", "example.test", 443},
      {"198.18.0.1:53", "198.18.0.1", 53},
      {"[2001:db8::1]:8080", "2001:db8::1", 8080},
      {"example.test", nullptr, 0},
      {"example.test:", nullptr, 0},
      {"example.test:65536", nullptr, 0},
      {"example.test:12a", nullptr, 0},
      {":443", nullptr, 0},
      {"2001:db8::1:53", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = SplitAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(base::Is(r.error(), ErrProtocol));
      // A refused case has no value, so the checks below must not dereference r.
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(TcpRequestTest, DecodesOnlyWhenWholeAndKeepsWhatFollows) {
  // The request takes 57 bytes: 2 for the type, 1 and 16 for the address with its length, 1 and 37
  // for the padding with its length. The cuts below therefore fall inside each field and between
  // them.
  auto req = EncodeTcpRequest("example.test:443", 37);
  ASSERT_TRUE(req);
  const std::string stream = *req + "GET / HTTP/1.1";
  // Every prefix short of the request reads as incomplete, never as an error.
  for (size_t cut = 0; cut < req->size(); ++cut) {
    auto r = DecodeTcpRequest(std::string_view(stream).substr(0, cut));
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(r->complete) << cut;
  }
  auto r = DecodeTcpRequest(stream);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->complete);
  EXPECT_EQ(r->address, "example.test:443");
  // used must count the padding too; if it stopped at the address, padding bytes would reach the
  // target ahead of the stream's own data.
  EXPECT_EQ(stream.substr(r->used), "GET / HTTP/1.1");
}

TEST(TcpRequestTest, RefusesWrongTypeAndFieldsPastTheirCaps) {
  std::string wrong;
  AppendVarint(wrong, 0x402);
  std::string long_address;
  AppendVarint(long_address, kTcpRequestType);
  AppendVarint(long_address, kMaxAddressLength + 1);  // refused before the bytes arrive
  std::string long_padding;
  AppendVarint(long_padding, kTcpRequestType);
  // A valid one-byte address comes first, so that decoding gets as far as the padding length.
  AppendVarint(long_padding, 1);
  long_padding += "a";
  AppendVarint(long_padding, kMaxPaddingLength + 1);
  for (const std::string& bad : {wrong, long_address, long_padding}) {
    auto r = DecodeTcpRequest(bad);
    // These inputs end right after the bad field. A decoder that waited for the announced bytes
    // would report an incomplete request, which is a success here, and fail this check.
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrProtocol));
  }
  // The sender keeps the same cap, so it cannot produce a request that the decoder would refuse.
  EXPECT_FALSE(EncodeTcpRequest(std::string(kMaxAddressLength + 1, 'a'), 0));
}

TEST(TcpResponseTest, CarriesStatusAndMessage) {
  for (bool ok : {true, false}) {
    // Padding of 100 needs a two-byte length, so one of the cuts below splits that integer.
    auto w = EncodeTcpResponse(ok, ok ? "" : "connection refused", 100);
    ASSERT_TRUE(w);
    for (size_t cut = 0; cut < w->size(); ++cut) {
      auto r = DecodeTcpResponse(std::string_view(*w).substr(0, cut));
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->complete);
    }
    auto r = DecodeTcpResponse(*w + "x");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->complete);
    EXPECT_EQ(r->ok, ok);
    EXPECT_EQ(r->message, ok ? "" : "connection refused");
    EXPECT_EQ(r->used, w->size());
  }
  // Status 2 is neither of the two known values. The explicit length keeps the zero bytes, which
  // would otherwise end the string.
  auto bad = DecodeTcpResponse(std::string("\x02\x00\x00", 3));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrProtocol));
}

TEST(AuthTest, RequestCarriesPasswordAndAnswerRulesFollowStatusAndHints) {
  auto h = AuthRequestHeaders("sesame", 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(AuthPasswordOf(*h), "sesame");
  EXPECT_EQ(AuthPasswordOf({}), "");
  auto pad = std::find_if(h->begin(), h->end(), [](auto& p) { return p.first == kPaddingHeader; });
  ASSERT_NE(pad, h->end());
  // The padding length is random, so the test can hold it only to a lower bound.
  EXPECT_GE(pad->second.size(), 64u);

  // An unreadable hint counts as absent and does not fail the login: "12x" must give 0, not the 12
  // that a prefix parse would yield, and "1" is not "true". Status is judged first, so 200 is
  // refused although it carries a UDP header.
  const struct {
    int status;
    Headers headers;
    bool ok;
    bool udp;
    bool rx_auto;
    uint64_t rx;
  } cases[] = {
      {233, {{kUdpHeader, "true"}, {kCcRxHeader, "auto"}}, true, true, true, 0},
      {233, {{kUdpHeader, "false"}, {kCcRxHeader, "125000"}}, true, false, false, 125000},
      {233, {}, true, false, false, 0},                                         // hints left out
      {233, {{kCcRxHeader, "12x"}, {kUdpHeader, "1"}}, true, false, false, 0},  // unreadable
      {200, {{kUdpHeader, "true"}}, false, false, false, 0},  // a web page, not the server's yes
      {404, {}, false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto a = ReadAuthAnswer(c.status, c.headers);
    ASSERT_EQ(a.has_value(), c.ok) << c.status;
    if (!a) {
      EXPECT_TRUE(base::Is(a.error(), ErrAuthRefused));
      continue;
    }
    EXPECT_EQ(a->udp, c.udp);
    EXPECT_EQ(a->rx_auto, c.rx_auto);
    EXPECT_EQ(a->rx, c.rx);
  }
  // The server's own headers go through the client's reader, so the two sides must agree on header
  // names and values.
  auto answer = AuthAnswerHeaders(true);
  ASSERT_TRUE(answer);
  auto read = ReadAuthAnswer(kAuthOkStatus, *answer);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->udp);
}

TEST(UdpMessageTest, RoundTripsAndRefusesMalformedDatagrams) {
  // Places count from 0, so 2 of 3 is the last valid fragment. The ids differ from each other, so
  // mixed-up fields would show.
  UdpMessage m{0xdeadbeef, 0x1234, 2, 3, "[2001:db8::1]:53", "payload"};
  const std::string wire = EncodeUdpMessage(m);
  auto back = DecodeUdpMessage(bytesOf(wire));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session, m.session);
  EXPECT_EQ(back->packet, m.packet);
  EXPECT_EQ(back->fragment, 2);
  EXPECT_EQ(back->fragment_count, 3);
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(back->payload, "payload");

  // Place 0 is kept with count 0, so the count itself is what has to be refused.
  UdpMessage zero_count = m;
  zero_count.fragment = 0;
  zero_count.fragment_count = 0;
  UdpMessage past_count = m;
  // With a count of 3 the valid places are 0 to 2.
  past_count.fragment = 3;
  std::string long_address = wire.substr(0, kUdpFixedHeader);
  AppendVarint(long_address, kMaxAddressLength + 1);
  // The second entry keeps the 8 fixed bytes, the address length and 4 of the 16 address bytes.
  const std::string bad[] = {
      wire.substr(0, 7),                    // shorter than the fixed header
      wire.substr(0, kUdpFixedHeader + 5),  // address cut off
      EncodeUdpMessage(zero_count),
      EncodeUdpMessage(past_count),
      long_address,
  };
  for (const std::string& b : bad) {
    auto r = DecodeUdpMessage(bytesOf(b));
    ASSERT_FALSE(r) << b.size();
    EXPECT_TRUE(base::Is(r.error(), ErrProtocol));
  }
}

// Decodes each datagram in the order given. The check is EXPECT because ASSERT cannot be used in a
// function that returns a value; the if then keeps a failed result from being dereferenced.
std::vector<UdpMessage> decodeAll(const std::vector<std::string>& datagrams) {
  std::vector<UdpMessage> out;
  for (const std::string& d : datagrams) {
    auto m = DecodeUdpMessage(bytesOf(d));
    EXPECT_TRUE(m);
    if (m) out.push_back(*m);
  }
  return out;
}

TEST(FragmentTest, CutsToTheDatagramSizeAndFailsWhenNothingFits) {
  const std::string address = "198.18.0.1:7";
  // The header is 8 fixed bytes, 1 for the address length and 12 for the address. At 1200 bytes a
  // fragment holds 1179 of payload, so 65000 takes 55 full ones and a 56th with 155 bytes. An
  // empty payload still takes one datagram.
  const struct {
    size_t payload;
    size_t max;
    size_t count;
  } cases[] = {
      {0, 100, 1},  {10, 100, 1},  {79, 100, 1},  // header is 21 bytes: 79 fit
      {80, 100, 2}, {158, 100, 2}, {159, 100, 3}, {65000, 1200, 56},
  };
  for (const auto& c : cases) {
    std::string payload(c.payload, '\0');
    // The pattern repeats only after 256 bytes, so fragments joined in the wrong order would not
    // compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    auto f = FragmentUdp(9, 77, address, payload, c.max);
    ASSERT_TRUE(f) << c.payload;
    ASSERT_EQ(f->size(), c.count) << c.payload;
    for (const std::string& d : *f) EXPECT_LE(d.size(), c.max);
    Reassembler r;
    std::optional<UdpMessage> whole;
    for (UdpMessage& m : decodeAll(*f)) {
      // Checked before each Add: the message may be complete only after its last fragment.
      EXPECT_FALSE(whole);
      whole = r.Add(std::move(m));
    }
    ASSERT_TRUE(whole) << c.payload;
    EXPECT_EQ(whole->payload, payload);
    EXPECT_EQ(whole->address, address);
    // A completed message must leave the table, or finished entries would use up the room for
    // waiting ones.
    EXPECT_EQ(r.pending(), 0u);
  }
  EXPECT_FALSE(FragmentUdp(1, 1, address, "x", 21));  // header alone fills it
  // The fragment count travels in one byte. 255 fragments of 79 bytes carry 20145 bytes, so the
  // 20224 here would need a count that does not fit.
  EXPECT_FALSE(FragmentUdp(1, 1, address, std::string(256 * 79, 'a'), 100));  // 256 fragments
  EXPECT_TRUE(FragmentUdp(1, 1, address, std::string(255 * 79, 'a'), 100));
}

TEST(ReassemblerTest, OutOfOrderDuplicatesAndInterleavedMessages) {
  // The header with "h:1" is 12 bytes, so 88 remain for payload and 300 bytes make 4 fragments.
  // Messages a and c share packet id 10, so the table has to tell them apart by session as well.
  auto a = FragmentUdp(1, 10, "h:1", std::string(300, 'a'), 100);
  auto b = FragmentUdp(1, 11, "h:1", std::string(300, 'b'), 100);
  auto c = FragmentUdp(2, 10, "h:1", std::string(300, 'c'), 100);  // same packet, other session
  ASSERT_TRUE(a && b && c);
  std::vector<UdpMessage> all;
  for (auto* f : {&*a, &*b, &*c}) {
    for (UdpMessage& m : decodeAll(*f)) all.push_back(std::move(m));
  }
  // A fixed seed gives the same random sequence on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::shuffle(all.begin(), all.end(), rng);
  // Each fragment arrives twice in a row: a repeat must not complete or corrupt anything.
  Reassembler r;
  std::vector<std::string> done;
  for (const UdpMessage& m : all) {
    for (int copy = 0; copy < 2; ++copy) {
      if (auto whole = r.Add(m)) done.push_back(whole->payload);
    }
  }
  // Completion order depends on the shuffle, so the payloads are sorted before they are compared.
  // Exactly three shows that no repeat delivered a message again.
  std::sort(done.begin(), done.end());
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], std::string(300, 'a'));
  EXPECT_EQ(done[1], std::string(300, 'b'));
  EXPECT_EQ(done[2], std::string(300, 'c'));
}

TEST(ReassemblerTest, LostFragmentCostsOnlyItsMessageAndTheTableStaysBounded) {
  Reassembler r;
  // Message 0 loses its last fragment; the ones after it still complete.
  auto lost = decodeAll(*FragmentUdp(1, 0, "h:1", std::string(200, 'x'), 100));
  // 200 bytes at 88 a fragment make three; two are left, so message 0 stays waiting.
  lost.pop_back();
  for (UdpMessage& m : lost) EXPECT_FALSE(r.Add(std::move(m)));
  auto next = decodeAll(*FragmentUdp(1, 1, "h:1", std::string(200, 'y'), 100));
  std::optional<UdpMessage> whole;
  for (UdpMessage& m : next) whole = r.Add(std::move(m));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, std::string(200, 'y'));
  // The one still waiting is message 0; message 1 left the table when it completed.
  EXPECT_EQ(r.pending(), 1u);
  // A flood of never-finished messages keeps at most kMaxPending.
  for (uint16_t p = 2; p < 2000; ++p) {
    auto parts = decodeAll(*FragmentUdp(1, p, "h:1", std::string(200, 'z'), 100));
    // One fragment of three is added per message, so none of these can complete.
    r.Add(std::move(parts[0]));
    EXPECT_LE(r.pending(), Reassembler::kMaxPending);
  }
  // A fragment that disagrees with its message's count is not taken.
  UdpMessage first{3, 5, 0, 2, "h:1", "a"};
  UdpMessage odd{3, 5, 1, 3, "h:1", "b"};
  UdpMessage second{3, 5, 1, 2, "h:1", "c"};
  EXPECT_FALSE(r.Add(first));
  EXPECT_FALSE(r.Add(odd));
  // Place 1 must still be free after odd was refused, and first must still be waiting. "ac" shows
  // that odd neither took the place nor threw the message away.
  auto ac = r.Add(second);
  ASSERT_TRUE(ac);
  EXPECT_EQ(ac->payload, "ac");
  // A message that is not cut passes straight through.
  auto single = r.Add(UdpMessage{3, 6, 0, 1, "h:1", "solo"});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->payload, "solo");
}

}  // namespace
}  // namespace quilo::hysteria2
