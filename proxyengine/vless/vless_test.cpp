/*
 * Checks the VLESS codec against wire bytes written out by hand, so that a fault shared by the
 * encoder and the decoder cannot hide behind a round trip. Requests are encoded, compared byte for
 * byte and read back from a stream with payload behind them; malformed headers are matched with
 * their sentinel errors. Answer headers and UDP frames are fed in pieces to one stateful object
 * per stream, because their progress has to survive between reads. Small helpers turn spaced hex
 * into bytes and bytes into views.
 */
#include "proxyengine/vless/vless.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/testing/streams.h"

namespace quilo::vless {
namespace {

// The wire strings below spell the same 16 bytes without the hyphens, so a changed id has to be
// changed there too.
constexpr const char* kUser = "00112233-4455-6677-8899-aabbccddeeff";

// Spaces are dropped so that literals can be grouped by wire field. A literal that is not hex
// marks the running test as failed and yields an empty string, which lets the test go on.
std::string hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  auto bytes = base::HexDecode(clean);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : std::string();
}

// The view owns nothing: a temporary passed here, as in Feed(span(hex(...))), lives just until the
// end of that statement.
std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The parse result is dereferenced unchecked, so pass valid literals. The empty domain is what
// makes the target an address rather than a name.
socks5::Address ipTarget(std::string_view ip, uint16_t port) {
  return {*base::IpAddress::Parse(ip), "", port};
}

// Header bytes as a client sends them, for each address form; reading them back gives the same
// request, with the bytes after the header left in the stream.
TEST(VlessRequestTest, EncodesAndReadsBackEveryAddressForm) {
  const base::Uuid user = *base::ParseUuid(kUser);
  // Version 0, the user id and an addons length of 0, since no case here sets a flow.
  const std::string head = "00 00112233445566778899aabbccddeeff 00";
  struct Case {
    const char* name;
    Request request;
    const char* wire;  // after the user id and addons
  } cases[] = {
      {"ipv4", {user, Command::kTcp, ipTarget("198.18.0.7", 443)}, "01 01bb 01 c6120007"},
      {"ipv6",
       {user, Command::kUdp, ipTarget("2001:db8::1", 53)},
       "02 0035 03 20010db8000000000000000000000001"},
      {"name",
       {user, Command::kTcp, {{}, "example.test", 80}},
       "01 0050 02 0c 6578616d706c652e74657374"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = EncodeRequest(c.request);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, hex(head) + hex(c.wire));
    // Bytes behind the header reveal a reader that takes too much: rest() would then come back
    // shorter than "payload".
    base::StringReader in(*wire + "payload");
    auto back = ReadRequest(in);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.request);
    EXPECT_EQ(in.rest(), "payload");
  }
}

// A flow rides in the addons; the bytes after the header are the payload as it is.
TEST(VlessRequestTest, AFlowTravelsInTheAddons) {
  const base::Uuid user = *base::ParseUuid(kUser);
  Request r{user, Command::kTcp, ipTarget("198.18.0.7", 443), "xtls-rprx-vision"};
  auto wire = EncodeRequest(r);
  ASSERT_TRUE(wire);
  // The addons length 0x12 is 18: the byte 0a, the length byte 0x10 and the 16 characters of the
  // flow.
  EXPECT_EQ(*wire, hex("00 00112233445566778899aabbccddeeff 12 0a10") + "xtls-rprx-vision" +
                       hex("01 01bb 01 c6120007"));
  base::StringReader in(*wire + "payload");
  auto back = ReadRequest(in);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(in.rest(), "payload");
  // The flow's length byte must stay below 128, so 128 is the first length refused.
  r.flow = std::string(128, 'f');
  EXPECT_EQ(EncodeRequest(r).error(), ErrInvalidRequest);
  // Addons of another form are skipped.
  base::StringReader other(
      hex("00 00112233445566778899aabbccddeeff 03 120102 01 01bb 01 c6120007"));
  // These three addon bytes start with 12 instead of 0a, so they give no flow, yet their length
  // still leads the reader to the command.
  auto skipped = ReadRequest(other);
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(skipped->flow, "");
}

TEST(VlessRequestTest, UnencodableTargets) {
  const base::Uuid user = *base::ParseUuid(kUser);
  // A name's length is one byte, which ends at 255; 256 is the first that does not fit.
  EXPECT_EQ(EncodeRequest({user, Command::kTcp, {{}, std::string(256, 'a'), 80}}).error(),
            ErrUnencodableAddress);
  EXPECT_EQ(EncodeRequest({user, Command::kTcp, {{}, "", 80}}).error(), ErrUnencodableAddress);
}

// Malformed headers are refused with the error of the part that is wrong, never reading on.
TEST(VlessRequestTest, RefusesMalformedHeaders) {
  const std::string user = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string wire;
    base::Error err;
  } cases[] = {
      {"empty", "", ErrInvalidRequest},
      {"version 1", "01" + user + "00 01 0050 01 7f000001", ErrInvalidRequest},
      {"cut in the user id", "00 0011", ErrInvalidRequest},
      {"addons cut short", "00" + user + "05 0102", ErrInvalidRequest},
      {"mux command", "00" + user + "00 03 0050 01 7f000001", ErrInvalidRequest},
      {"no address type", "00" + user + "00 01 0050", ErrInvalidRequest},
      {"address type 4", "00" + user + "00 01 0050 04 7f000001", ErrUnknownAddressType},
      {"short ipv4", "00" + user + "00 01 0050 01 7f00", ErrInvalidAddress},
      {"short ipv6", "00" + user + "00 01 0050 03 2001", ErrInvalidAddress},
      {"empty name", "00" + user + "00 01 0050 02 00", ErrInvalidAddress},
      {"short name", "00" + user + "00 01 0050 02 05 6162", ErrInvalidAddress},
  };
  // The error tells where the input ended: a missing address type is an invalid request, while a
  // cut after the type is an invalid address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringReader in(hex(c.wire));
    auto got = ReadRequest(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.err) << got.error().Text();
  }
  // Addons are skipped, whatever they hold.
  base::StringReader in(hex("00" + user + "03 aabbcc 01 0050 01 7f000001"));
  auto got = ReadRequest(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->target, ipTarget("127.0.0.1", 80));
}

// The answer header is taken off however the reads split it; what follows is payload.
TEST(VlessAnswerTest, StripsTheHeaderAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string payload;
  } cases[] = {
      {"whole with payload", {hex("0000") + "hello"}, "hello"},
      {"byte by byte", {hex("00"), hex("00"), "hi"}, "hi"},
      {"addons across reads", {hex("0003aa"), hex("bb"), hex("cc") + "x"}, "x"},
      {"header only, then payload", {EncodeAnswer(), "later"}, "later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerStripper strip;
    std::string payload;
    // One stripper sees all reads of a case. In "addons across reads" the length 3 is met by aa,
    // bb and cc from three reads, which leaves "x".
    for (const std::string& read : c.reads) {
      auto took = strip.Consume(span(read));
      ASSERT_TRUE(took);
      // While the header is incomplete the whole read is taken, and substr at the string's size
      // gives an empty string, so nothing is added.
      payload += read.substr(*took);
      EXPECT_TRUE(strip.Started());
    }
    EXPECT_TRUE(strip.Done());
    EXPECT_EQ(payload, c.payload);
  }
}

TEST(VlessAnswerTest, AnotherVersionFailsAndStaysFailed) {
  AnswerStripper strip;
  EXPECT_FALSE(strip.Started());
  const std::string wrong = hex("0100") + "data";
  EXPECT_EQ(strip.Consume(span(wrong)).error(), ErrAnswerVersion);
  EXPECT_FALSE(strip.Done());
  const std::string good = hex("0000");
  // A correct header does not revive the stripper: the failed state is final.
  EXPECT_EQ(strip.Consume(span(good)).error(), ErrAnswerVersion);
}

TEST(VlessFrameTest, FramesAndCutsDatagramsAcrossReads) {
  std::string stream;
  // 300 needs both length bytes (012c), which would expose swapped byte order; the empty datagram
  // checks that length 0 is still a frame.
  const std::string a = "first", b(300, 'b'), empty;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the frame was
  // appended.
  ASSERT_FALSE(AppendFrame(stream, span(a)));
  ASSERT_FALSE(AppendFrame(stream, span(empty)));
  ASSERT_FALSE(AppendFrame(stream, span(b)));
  EXPECT_EQ(stream.substr(0, 7), hex("0005") + "first");
  EXPECT_EQ(stream.substr(7, 4), hex("0000 012c"));

  // Fed in pieces of 3 bytes: every datagram comes out whole and in order, nothing is left over.
  FrameDecoder dec;
  std::vector<std::string> got;
  for (size_t at = 0; at < stream.size(); at += 3) {
    // The third piece holds the last letter of "first" and the whole empty frame, so one Feed can
    // release two datagrams. Next is therefore called until it has nothing; an empty datagram
    // still counts as a value and does not stop the loop.
    dec.Feed(span(stream.substr(at, 3)));
    while (auto d = dec.Next()) got.emplace_back(d->begin(), d->end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{a, empty, b}));
  EXPECT_EQ(dec.Buffered(), 0u);

  dec.Feed(span(hex("0004 6162")));  // a cut-off frame
  EXPECT_FALSE(dec.Next());
  // Two length bytes and two of the four announced bytes: the length stays counted until its frame
  // is whole.
  EXPECT_EQ(dec.Buffered(), 4u);
}

TEST(VlessFrameTest, RefusesADatagramBeyondTheLength) {
  std::string out = "kept";
  const std::string big(kMaxDatagram + 1, 'x');
  EXPECT_EQ(AppendFrame(out, span(big)), ErrDatagramTooLong);
  // The size is checked before anything is written, so a refused datagram leaves no stray length
  // in the stream.
  EXPECT_EQ(out, "kept");
  const std::string max(kMaxDatagram, 'x');
  EXPECT_FALSE(AppendFrame(out, span(max)));
  // The 4 bytes of "kept", the 2-byte length and 65535 bytes of payload.
  EXPECT_EQ(out.size(), 4 + 2 + kMaxDatagram);
}

}  // namespace
}  // namespace quilo::vless
