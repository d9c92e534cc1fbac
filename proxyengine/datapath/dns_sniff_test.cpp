#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "proxyengine/datapath/dns.h"
#include "proxyengine/datapath/sniff.h"

namespace quilo::datapath {
namespace {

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
  for (const char* name : {"", ".", "a..b", "toolonglabel-toolonglabel-toolonglabel-toolonglabel-xxxxxxxxxxxx.x"}) {
    EXPECT_FALSE(BuildQuery(name, kTypeA, 1)) << name;
  }
  // A compression pointer that points at itself, in a query and in an answer.
  std::string loop("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01", 18);
  EXPECT_FALSE(ParseQuery(bytes(loop)));
  // A question name that points forwards, past the question, is refused like any other message's.
  std::string forwards(
      "\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x12\x00\x01\x00\x01\x01\x61\x00", 21);
  EXPECT_FALSE(ParseQuery(bytes(forwards)));
  std::string answer("\x00\x01\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01"
                     "\x00\x00\x00\x3C\x00\x04\x01\x02\x03\x04",
                     28);
  EXPECT_FALSE(ParseAnswer(bytes(answer), 1, "a.test", kTypeA));
  // An rdata length past the end.
  auto q = *BuildQuery("a.test", kTypeA, 1);
  auto good = BuildAnswer(q, *ParseQuery(q), 0, {*base::IpAddress::Parse("192.0.2.1")}, 1);
  good[good.size() - 5] = 0x40;
  EXPECT_FALSE(ParseAnswer(good, 1, "a.test", kTypeA));
  // An answer to another query.
  auto other = BuildAnswer(q, *ParseQuery(q), 0, {}, 1);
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
  SSL_set_bio(ssl, r, w);
  if (server_name != nullptr) SSL_set_tlsext_host_name(ssl, server_name);
  SSL_connect(ssl);
  std::string out(BIO_ctrl_pending(w), '\0');
  BIO_read(w, out.data(), static_cast<int>(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(Sniff, StreamsByTheirFirstBytes) {
  std::string hello = clientHello("Media.Example.Test");
  std::string dns_tcp = std::string("\x00\x18", 2);
  auto q = *BuildQuery("a.example", kTypeA, 5);
  dns_tcp[1] = static_cast<char>(q.size());
  dns_tcp.append(q.begin(), q.end());
  struct Case {
    std::string what;
    std::string data;
    uint16_t port;
    std::string protocol, domain;
  };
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
  Sniffed d = SniffDatagram(q);
  EXPECT_EQ(d.protocol, "dns");
  EXPECT_EQ(d.domain, "a.example");
  EXPECT_EQ(SniffDatagram(bytes("not dns at all")).protocol, "");
}

}  // namespace
}  // namespace quilo::datapath
