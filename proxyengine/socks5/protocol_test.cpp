/*
 * Checks the SOCKS5 byte forms against hand-written hex: the server's handshake, requests,
 * addresses, replies and UDP headers, with the ways they fail. The malformed inputs are tables of
 * cases, each with the exact sentinel it must give. Well-formed requests and UDP headers go
 * through both encoder and parser, so a change to one side alone shows up. Streams are stood in
 * for by string readers and writers, which also show how many bytes were taken or written.
 */
#include "proxyengine/socks5/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/testing/streams.h"
#include "proxyengine/socks5/server.h"

namespace quilo::socks5 {
namespace {

// Spaces are dropped so that a case can be written byte by byte. Bad hex fails the test here and
// yields an empty string, so the caller never dereferences a missing result.
std::string hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  auto bytes = base::HexDecode(clean);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : std::string();
}

// Only a view: s must live as long as the span, and as long as a payload parsed from it.
std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The result is dereferenced unchecked, so text has to be a valid IP literal.
base::IpAddress ip(std::string_view text) { return *base::IpAddress::Parse(text); }

// The server side of the handshake: bytes the client sends, bytes it gets back, and how it ends.
TEST(Socks5HandshakeTest, GreetingsAndRequests) {
  // Each in holds the greeting and the request back to back, and out is all the server has written
  // when it stops. A bad greeting leaves out empty, because the method reply is sent only after
  // the whole greeting is read; a bad request leaves 05 00, as the method was already agreed.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
    base::Error err;  // empty: a request comes out
  } cases[] = {
      {"username/password only", "05 01 02", "05 ff", ErrNoAcceptableMethod},
      {"version 4", "04 01 00", "", ErrInvalidGreeting},
      {"no authentication anywhere in the list",
       "05 02 02 00 05 01 00 01 c6 33 64 01 01 bb",
       "05 00",
       {}},
      {"no methods at all", "05 00", "05 ff", ErrNoAcceptableMethod},
      {"short method list", "05 03 00 01", "", ErrInvalidGreeting},
      {"short request header", "05 01 00 05 01 00", "05 00", ErrInvalidRequest},
      {"request of version 4", "05 01 00 04 01 00 01 c6 33 64 01 01 bb", "05 00",
       ErrInvalidRequest},
      {"host name of length 0", "05 01 00 05 01 00 03 00 01 bb", "05 00", ErrInvalidHostname},
      {"address type 5", "05 01 00 05 01 00 05 01 02 03 04 01 bb", "05 00", ErrUnknownAddressType},
      {"short IPv4", "05 01 00 05 01 00 01 c6 33 64", "05 00", ErrInvalidAddress},
      {"short IPv6", "05 01 00 05 01 00 04 20 01 0d b8", "05 00", ErrInvalidAddress},
      {"short host name", "05 01 00 05 01 00 03 05 61 62", "05 00", ErrInvalidHostname},
      {"missing port", "05 01 00 05 01 00 01 c6 33 64 01 01", "05 00", ErrInvalidPort},
  };
  for (const Case& c : cases) {
    base::StringReader in(hex(c.in));
    base::StringWriter out;
    auto request = ServerHandshake(in, out);
    // Compared before the result is looked at, so that failing cases have their written bytes
    // checked too.
    EXPECT_EQ(base::HexEncode(out.data()), base::HexEncode(hex(c.out))) << c.name;
    // A default-constructed Error is false, which is how a case says that it expects a request.
    if (c.err) {
      ASSERT_FALSE(request) << c.name;
      EXPECT_EQ(request.error(), c.err) << c.name << ": " << request.error().Text();
    } else {
      ASSERT_TRUE(request) << c.name << ": " << request.error().Text();
      EXPECT_EQ(request->command, Command::kConnect);
      EXPECT_EQ(request->target.String(), "198.51.100.1:443");
    }
  }
}

TEST(Socks5RequestTest, TargetsOfEachAddressType) {
  // Beyond the address types, the second case has 07 in RSV, which parsing must ignore, and the
  // last has command 9, which has no enumerator and must come through unchanged.
  struct Case {
    const char* in;
    Command command;
    const char* target;
  } cases[] = {
      {"05 01 00 01 c6 33 64 01 01 bb", Command::kConnect, "198.51.100.1:443"},
      {"05 03 07 03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 00 35", Command::kUdpAssociate,
       "example.com:53"},
      {"05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb", Command::kConnect,
       "[2001:db8::1]:443"},
      {"05 01 00 04 00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 07 00 50", Command::kConnect,
       "192.0.2.7:80"},
      {"05 02 00 01 7f 00 00 01 00 00", Command::kBind, "127.0.0.1:0"},
      {"05 09 00 01 7f 00 00 01 00 01", static_cast<Command>(9), "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    const std::string bytes = hex(c.in);
    // The extra text must not be counted: size has to end with the request. The joined string is a
    // temporary, which is enough because a parsed request holds no view into it.
    auto parsed = ParseRequest(span(bytes + "trailing"));
    ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->size, bytes.size()) << c.in;
    EXPECT_EQ(parsed->request.command, c.command) << c.in;
    EXPECT_EQ(parsed->request.target.String(), c.target) << c.in;
    // The stream reader takes exactly the request and agrees with the parser.
    base::StringReader in(bytes + "next");
    auto read = ReadRequest(in);
    ASSERT_TRUE(read) << c.in;
    EXPECT_EQ(*read, parsed->request);
    EXPECT_EQ(in.rest(), "next");
    // Encoding gives the bytes back (RSV is written as 0).
    std::string expected = bytes;
    // This changes only the case with 07 in RSV. The mapped address must come back as ATYP 4 with
    // all 16 bytes, although it prints as 192.0.2.7.
    expected[2] = 0;
    EXPECT_EQ(base::HexEncode(*EncodeRequest(parsed->request)), base::HexEncode(expected));
  }
}

TEST(Socks5AddressTest, EncodesWhatHasAFormAndRefusesTheRest) {
  EXPECT_EQ(base::HexEncode(*EncodeAddress({ip("192.0.2.7"), "", 80})), "01c00002070050");
  // ATYP 03, length 03, then 61 2e 62 for "a.b", then the port.
  EXPECT_EQ(base::HexEncode(*EncodeAddress({{}, "a.b", 1})), "0303612e620001");
  EXPECT_EQ(base::HexEncode(*EncodeAddress({ip("::1"), "", 443})),
            "0400000000000000000000000000000001"
            "01bb");
  // A name longer than one length byte can say would corrupt the address that follows it.
  EXPECT_EQ(EncodeAddress({{}, std::string(256, 'a'), 1}).error(), ErrUnencodableAddress);
  // The longest name that fits; with the 256 bytes refused above it pins the limit from both
  // sides.
  EXPECT_TRUE(EncodeAddress({{}, std::string(255, 'a'), 1}));
  // An empty name makes this an IP address, and the default IP is not valid.
  EXPECT_EQ(EncodeAddress({}).error(), ErrUnencodableAddress);
}

TEST(Socks5ReplyTest, FixedReplies) {
  // With no address given, ATYP is 01 and the bound address and port are six zero bytes.
  EXPECT_EQ(base::HexEncode(EncodeReply(ReplyCode::kSucceeded)), "05000001000000000000");
  EXPECT_EQ(base::HexEncode(EncodeReply(ReplyCode::kConnectionRefused)), "05050001000000000000");
  EXPECT_EQ(base::HexEncode(EncodeReply(ReplyCode::kCommandNotSupported)), "05070001000000000000");
  // The two bytes of the port differ, so a swapped order would show.
  EXPECT_EQ(base::HexEncode(EncodeReply(ReplyCode::kSucceeded, ip("127.0.0.1"), 0x1234)),
            "050000017f0000011234");
  EXPECT_EQ(base::HexEncode(EncodeReply(ReplyCode::kSucceeded, ip("::ffff:127.0.0.1"), 1)),
            "050000017f0000010001");
}

TEST(Socks5UdpTest, HeadersRoundTrip) {
  // One target for each ATYP, so that all three forms pass through encoder and parser.
  const std::vector<Address> targets = {
      {ip("198.51.100.1"), "", 53}, {ip("2001:db8::1"), "", 443}, {{}, "example.com", 5353}};
  for (const Address& target : targets) {
    // With the empty payload the datagram ends right after the port, which must still parse.
    for (const std::string payload : {"", "a datagram"}) {
      const std::string datagram = *EncodeUdpHeader(target) + payload;
      auto parsed = ParseUdpRequest(span(datagram));
      ASSERT_TRUE(parsed) << target.String() << ": " << parsed.error().Text();
      EXPECT_EQ(parsed->target, target);
      EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), payload);
    }
  }
  // Replies name their source as IPv4 (also a mapped one) or IPv6.
  const std::string reply = "pong";
  EXPECT_EQ(base::HexEncode(EncodeUdpResponse(ip("::ffff:198.51.100.1"), 53, span(reply))),
            "000000"
            "01c6336401"
            "0035" +
                base::HexEncode(reply));
  // The datagram is a temporary that is gone after this statement, so only the target may be
  // looked at below, not the payload.
  auto back = ParseUdpRequest(span(EncodeUdpResponse(ip("2001:db8::1"), 443, span(reply))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target.String(), "[2001:db8::1]:443");
}

TEST(Socks5UdpTest, MalformedHeaders) {
  // Which error is due depends on where the bytes run out. The nine-byte case spends 3 on RSV and
  // FRAG, 1 on ATYP and 4 on the address, which leaves one byte for the port and makes it a port
  // error.
  struct Case {
    const char* name;
    const char* in;
    base::Error err;
  } cases[] = {
      {"shorter than 4 bytes", "00 00 00", ErrInvalidUdpRequest},
      {"RSV not zero", "00 01 00 01 c6 33 64 01 00 35", ErrInvalidUdpRequest},
      {"FRAG 1", "00 00 01 01 c6 33 64 01 00 35", ErrInvalidUdpRequest},
      {"9 bytes with ATYP 1", "00 00 00 01 c6 33 64 01 00", ErrInvalidUdpPort},
      {"short IPv4", "00 00 00 01 c6 33", ErrInvalidUdpAddress},
      {"short IPv6", "00 00 00 04 20 01 0d b8 00 00", ErrInvalidUdpAddress},
      {"host name of length 0", "00 00 00 03 00 00 35", ErrInvalidUdpHostname},
      {"short host name", "00 00 00 03 04 61 62", ErrInvalidUdpHostname},
      {"address type 5", "00 00 00 05 01 02 03 04 00 35", ErrUnknownUdpAddressType},
  };
  for (const Case& c : cases) {
    const std::string bytes = hex(c.in);
    auto parsed = ParseUdpRequest(span(bytes));
    ASSERT_FALSE(parsed) << c.name;
    // The UDP sentinel is expected, not the one ParseAddress gave, so a translation dropped from
    // ParseUdpRequest fails here.
    EXPECT_EQ(parsed.error(), c.err) << c.name << ": " << parsed.error().Text();
  }
}

}  // namespace
}  // namespace quilo::socks5
