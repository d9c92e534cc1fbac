/*
 * Tests the DNS message code, the HTTP body reader, the local DNS server and the sniffer from the
 * outside, through the functions their headers declare. Messages are either built by BuildQuery
 * and BuildAnswer and fed back to the parsers, or written out byte by byte where a malformed one
 * is needed. ScriptedStream stands in for a connection and clientHello has the TLS library produce
 * real handshake bytes, so neither needs a peer. The lookup test alone talks to a server, a fake
 * one whose query counters show whether anything was sent.
 */
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/dnsclient/client.h"
#include "proxyengine/datapath/dns.h"
#include "proxyengine/datapath/sniff.h"
#include "testing/fakedns/fake_dns.h"

namespace quilo::datapath {
namespace {

// The span borrows the string's memory, so the string must outlive it. Data with zero bytes has to
// come in as a std::string of explicit length, because a plain literal would be cut at the first
// zero.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Dns, QueriesAndAnswersRoundTrip) {
  auto q = BuildQuery("Test.Example.", kTypeA, 0x1234);
  ASSERT_TRUE(q);
  auto parsed = ParseQuery(*q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, 0x1234);
  EXPECT_EQ(parsed->name, "test.example");
  EXPECT_EQ(parsed->type, kTypeA);
  auto a = BuildAnswer(*q, *parsed, kRcodeNoError,
                       {*base::IpAddress::Parse("198.18.0.2"), *base::IpAddress::Parse("2001:db8::1"),
                        *base::IpAddress::Parse("198.18.0.3")},
                       60);
  auto back = ParseAnswer(a, 0x1234, "test.example", kTypeA);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, kRcodeNoError);
  ASSERT_EQ(back->second.size(), 2u);  // only the addresses of the asked type
  EXPECT_EQ(back->second[1].String(), "198.18.0.3");
  EXPECT_FALSE(ParseQuery(a));  // an answer is not a query
}

TEST(Dns, BadNamesAndMessagesAreRefused) {
  // The last name's first label is 4 * 13 + 12 = 64 characters, one more than the 63 a DNS label
  // may have.
  for (const char* name : {"", ".", "a..b", "toolonglabel-toolonglabel-toolonglabel-toolonglabel-xxxxxxxxxxxx.x"}) {
    EXPECT_FALSE(BuildQuery(name, kTypeA, 1)) << name;
  }
  // A compression pointer that points at itself, in a query and in an answer.
  std::string loop("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01", 18);
  // The header takes 12 bytes, so the question name starts at offset 12, and C0 0C is a pointer to
  // offset 12. A parser that followed it without a limit would never return.
  EXPECT_FALSE(ParseQuery(bytes(loop)));
  // A question name that points forwards, past the question, is refused like any other message's.
  std::string forwards(
      "\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x12\x00\x01\x00\x01\x01\x61\x00", 21);
  // C0 12 points to offset 18, the first byte after the question, where a well-formed name "a"
  // lies. The target is readable, so it is the direction of the pointer that has to be refused.
  EXPECT_FALSE(ParseQuery(bytes(forwards)));
  std::string answer("\x00\x01\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01"
                     "\x00\x00\x00\x3C\x00\x04\x01\x02\x03\x04",
                     28);
  // The header counts no question and one answer, so the record's own name sits at offset 12 and
  // points at itself.
  EXPECT_FALSE(ParseAnswer(bytes(answer), 1, "a.test", kTypeA));
  // An rdata length past the end.
  auto q = *BuildQuery("a.test", kTypeA, 1);
  auto good = BuildAnswer(q, *ParseQuery(q), 0, {*base::IpAddress::Parse("192.0.2.1")}, 1);
  // The message ends with the two-byte rdata length and the four address bytes, so size - 5 is the
  // length's low byte. It turns from 4 into 64 with only 4 bytes left.
  good[good.size() - 5] = 0x40;
  EXPECT_FALSE(ParseAnswer(good, 1, "a.test", kTypeA));
  // An answer to another query.
  auto other = BuildAnswer(q, *ParseQuery(q), 0, {}, 1);
  // The id and the name are changed one at a time, so each must be enough to refuse the answer by
  // itself.
  EXPECT_FALSE(ParseAnswer(other, 2, "a.test", kTypeA));
  EXPECT_FALSE(ParseAnswer(other, 1, "b.test", kTypeA));
  EXPECT_FALSE(ParseQuery(bytes("short")));
}

// A real ClientHello, made by the TLS library for server_name.
std::string clientHello(const char* server_name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  // The SSL object owns both BIOs from here on, and SSL_free releases them; the output must
  // therefore be copied out before that call.
  SSL_set_bio(ssl, r, w);
  if (server_name != nullptr) SSL_set_tlsext_host_name(ssl, server_name);
  // This cannot complete, because r holds no server reply. The call writes the ClientHello to w
  // and then gives up wanting to read, so its result is ignored.
  SSL_connect(ssl);
  std::string out(BIO_ctrl_pending(w), '\0');
  BIO_read(w, out.data(), static_cast<int>(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// A stream that hands out a fixed answer a few bytes per read, as a slow peer would.
class ScriptedStream : public Stream {
 public:
  ScriptedStream(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once data_ is used up this gives 0, which readers take as the end of the stream.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  void CloseWrite() override {}
  void Abort() override {}
  size_t unread() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(Dns, HttpAnswersAreReadByEveryFraming) {
  const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n";
  struct Case {
    const char* what;
    std::string answer;
    std::string body;  // "" when the answer must fail
  };
  // Chunk lengths are hexadecimal: "A" covers the ten bytes of "lo, there!". The oversized cases
  // sit just above the 65535 limit passed below: 10000 hex is 65536, and FFFF plus a chunk of 1
  // adds up to the same.
  const Case cases[] = {
      {"content length", kOk + "Content-Length: 5\r\n\r\nhello", "hello"},
      {"chunked, with an extension and a trailer",
       kOk + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\nA\r\nlo, there!\r\n0\r\nX-T: 1\r\n\r\n",
       "hello, there!"},
      {"chunked, coding names in any case", kOk + "transfer-encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"chunked wins over a length", kOk + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "5\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"an interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 5\r\n\r\nhello", "hello"},
      {"to the end of the stream", kOk + "\r\nhello", "hello"},
      {"another status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ""},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", ""},
      {"a chunk length that is no hex", kOk + "Transfer-Encoding: chunked\r\n\r\nxyz\r\nhel\r\n0\r\n\r\n", ""},
      {"a chunk longer than an answer may be",
       kOk + "Transfer-Encoding: chunked\r\n\r\n10000\r\n", ""},
      {"chunks that add up to too much",
       kOk + "Transfer-Encoding: chunked\r\n\r\nFFFF\r\n" + std::string(0xFFFF, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n", ""},
      {"a chunk not ended by a line break", kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", ""},
      {"the stream ends inside a chunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", ""},
      {"the stream ends before the last chunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", ""},
      {"a content coding", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
      {"conflicting lengths", kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", ""},
      {"a length above the limit", kOk + "Content-Length: 65536\r\n\r\n", ""},
      {"a malformed length", kOk + "Content-Length: 5x\r\n\r\nhello", ""},
      {"a body longer than the stream", kOk + "Content-Length: 9\r\n\r\nhello", ""},
  };
  for (const Case& c : cases) {
    // One byte per read splits every line break and length, 7 cuts at odd places, and 1 << 20 lets
    // the headers and body arrive in a single read.
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(step) + " bytes per read");
      ScriptedStream s(c.answer, step);
      auto body = ReadHttpBody(s, 65535);
      if (c.body.empty()) {
        ASSERT_FALSE(body) << *body;
        EXPECT_TRUE(base::Is(body.error(), ErrDns)) << body.error().Text();
      } else {
        ASSERT_TRUE(body) << body.error().Text();
        EXPECT_EQ(*body, c.body);
      }
    }
  }
}

// A framed answer is read to its end and no further: the connection may stay open.
TEST(Dns, AFramedHttpAnswerIsNotReadPastItsEnd) {
  ScriptedStream s("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 1);
  ASSERT_EQ(*ReadHttpBody(s, 100), "ok");
  // Nothing left means the blank line after the last chunk was taken too; left behind, it would be
  // in front of the next answer on that connection.
  EXPECT_EQ(s.unread(), 0u);
}

// The engine's own lookups: a resolver that cannot pin its sockets is not asked at all, and one
// whose sockets cannot be pinned (no default interface) fails before any query leaves.
TEST(Dns, LocalLookupsThatCannotBypassTheTunnelFailAtOnce) {
  // Only Lookup is overridden, so this resolver has no way to take a pin, and the counter shows
  // whether it was asked regardless.
  class Counting : public base::Resolver {
   public:
    base::Result<std::vector<base::IpAddress>> Lookup(const base::Context&, std::string_view,
                                                      Want) override {
      ++lookups;
      return std::vector<base::IpAddress>{*base::IpAddress::Parse("198.18.0.9")};
    }
    int lookups = 0;
  };
  auto counting = std::make_shared<Counting>();
  auto pinned = NewLocalDns(counting, [](int) { return ErrNoInterface; });
  auto r = pinned->Lookup(base::Context(), "proxy.example", base::Resolver::Want::kV4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoBypass)) << r.error().Text();
  // The error must match both values: ErrNoBypass for the engine's callers and ErrNoSocketHook for
  // the cause.
  EXPECT_TRUE(base::Is(r.error(), base::ErrNoSocketHook)) << r.error().Text();
  EXPECT_EQ(counting->lookups, 0);
  // An IP literal needs no lookup.
  EXPECT_TRUE(pinned->Lookup(base::Context(), "198.18.0.7", base::Resolver::Want::kV4));
  // Without a pin (no interface to follow) the resolver is asked as it is.
  EXPECT_TRUE(NewLocalDns(counting)->Lookup(base::Context(), "proxy.example",
                                            base::Resolver::Want::kV4));
  // Exactly one: neither the refused lookup nor the literal reached the resolver.
  EXPECT_EQ(counting->lookups, 1);

  // The fake server knows the name, so a query that slipped out would be answered and the lookup
  // would succeed.
  auto dns = fakedns::Server::Start();
  ASSERT_TRUE(dns) << dns.error().Text();
  (*dns)->Add("proxy.example", *base::IpAddress::Parse("198.18.0.9"));
  dnsclient::Options o;
  o.servers = {{(*dns)->address(), (*dns)->port()}};
  auto client = std::make_shared<dnsclient::Client>(o);
  // This client accepts the pin, unlike Counting, so the failure comes from the pin itself and its
  // own ErrNoInterface must reach the caller.
  auto unpinnable = NewLocalDns(client, [](int) { return ErrNoInterface; });
  auto q = BuildQuery("proxy.example", kTypeA, 0x0101);
  ASSERT_TRUE(q);
  auto failed = unpinnable->Lookup(base::Context(), "proxy.example", base::Resolver::Want::kV4);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrNoInterface)) << failed.error().Text();
  // Asked through the hijack, the same lookup is a server failure, not a missing name.
  auto answer = unpinnable->Exchange(base::Context(), *q);
  ASSERT_TRUE(answer);
  // A missing name would be a definite answer that the asking program may cache, while a server
  // failure leaves it free to try again.
  EXPECT_EQ(ParseAnswer(*answer, 0x0101, "proxy.example", kTypeA)->first, kRcodeServFail);
  EXPECT_EQ((*dns)->udp_queries() + (*dns)->tcp_queries(), 0);
  // The same client with a pin that succeeds finds the address, so the earlier failures were due
  // to the pin and not to the server.
  auto found = NewLocalDns(client, [](int) { return base::Error(); })
                   ->Lookup(base::Context(), "proxy.example", base::Resolver::Want::kV4);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, std::vector{*base::IpAddress::Parse("198.18.0.9")});
}

TEST(Sniff, StreamsByTheirFirstBytes) {
  // Mixed case here and in the Host header checks that the sniffer lowers names: the engine's
  // decide lowers only the rule's side when it compares domains.
  std::string hello = clientHello("Media.Example.Test");
  std::string dns_tcp = std::string("\x00\x18", 2);
  auto q = *BuildQuery("a.example", kTypeA, 5);
  // DNS over TCP puts a two-byte big-endian length before the message. Only the low byte is
  // replaced, which suffices while the query is shorter than 256 bytes.
  dns_tcp[1] = static_cast<char>(q.size());
  dns_tcp.append(q.begin(), q.end());
  struct Case {
    std::string what;
    std::string data;
    uint16_t port;
    std::string protocol, domain;
  };
  // A recognised protocol with an unusable name keeps the protocol and leaves the domain empty, as
  // with the hello cut to 60 bytes or the host "a b". The same DNS bytes count as dns on port 53
  // but not on 54.
  std::vector<Case> cases = {
      {"tls with a name", hello, 443, "tls", "media.example.test"},
      {"tls without a name", clientHello(nullptr), 443, "tls", ""},
      {"tls cut short", hello.substr(0, 60), 443, "tls", ""},
      {"http", "GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: Www.Example.Test:8080\r\n\r\n", 80,
       "http", "www.example.test"},
      {"http with a bad host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 80, "http", ""},
      {"dns over tcp", dns_tcp, 53, "dns", ""},
      {"dns shape on another port", dns_tcp, 54, "", ""},
      {"ssh", "SSH-2.0-x\r\n", 22, "", ""},
  };
  for (const Case& c : cases) {
    Sniffed s = SniffStream(bytes(c.data), c.port);
    EXPECT_EQ(s.protocol, c.protocol) << c.what;
    EXPECT_EQ(s.domain, c.domain) << c.what;
  }
  // A datagram carries the message without the length prefix, and here the queried name is
  // reported as the domain, which the stream case leaves empty.
  Sniffed d = SniffDatagram(q);
  EXPECT_EQ(d.protocol, "dns");
  EXPECT_EQ(d.domain, "a.example");
  EXPECT_EQ(SniffDatagram(bytes("not dns at all")).protocol, "");
}

}  // namespace
}  // namespace quilo::datapath
