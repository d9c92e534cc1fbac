// Hysteria2, TUIC and NaiveProxy links.
#include <gtest/gtest.h>

#include "service/link/link.h"
#include "service/link/link_testing.h"

namespace quilo::link {
namespace {

using server::Server;
using testing::ExpectRefused;
using testing::MustParse;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(Hysteria2, WholeRecord) {
  std::string link =
      "hy2://user:p+ss@hy.example?sni=a+b.example&insecure=1&alpn=h3,%20h3-29&obfs=salamander&"
      "obfs-password=o+p#H";
  Server want;
  want.name = "H";
  want.protocol = server::Protocol::kHysteria2;
  want.address = "hy.example";
  want.port = 443;
  want.password = "user:p+ss";
  want.tls.enabled = true;
  // sni takes the form reading ('+' is a space), the obfuscation password the raw one.
  want.tls.server_name = "a b.example";
  want.tls.insecure = true;
  want.tls.alpn = {"h3", "h3-29"};
  want.hysteria2 = server::Hysteria2Options{"salamander", "o+p"};
  want.link = link;
  EXPECT_EQ(MustParse(link), want);
}

TEST(Hysteria2, AuthPortAndObfs) {
  Server s = MustParse("hysteria2://token@hy.example:8443?obfs-password=x");
  EXPECT_EQ(s.password, "token");
  EXPECT_EQ(s.port, 8443);
  EXPECT_EQ(s.tls.server_name, "hy.example");
  EXPECT_FALSE(s.hysteria2);  // a password without an obfuscation type gives no block
  ExpectRefused({
      {"hy2://token@h:0", "hysteria2 port is not a plain number"},
      {"hy2://token@h:65536", "hysteria2 port is not a plain number"},
      {"hy2://token@:1", "hysteria2 link has no host"},
      {"hy2://h:1", "hysteria2 link has no auth string"},
      {"hy2://@h:1", "hysteria2 link has no auth string"},
  });
}

TEST(TUIC, Version5Credentials) {
  struct Case {
    std::string link, uuid, password, congestion, relay;
  };
  const Case cases[] = {
      {"tuic://" + kUUID + ":pw@tu.example:443", kUUID, "pw", "cubic", "native"},
      // A userinfo ending in ':' is the v5 form with an empty password.
      {"tuic://" + kUUID + ":@tu.example:443", kUUID, "", "cubic", "native"},
      {"tuic://" + kUUID + ":pw@tu.example:443?congestion-controller=bbr&udp-relay-mode=quic",
       kUUID, "pw", "bbr", "quic"},
      {"tuic://" + kUUID +
           ":pw@tu.example:443?congestion_control=new_reno&congestion-controller="
           "bbr&udp_relay_mode=&udp-relay-mode=quic",
       kUUID, "pw", "new_reno", "quic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Server s = MustParse(c.link);
    EXPECT_EQ(s.protocol, server::Protocol::kTUIC);
    EXPECT_EQ(s.uuid, c.uuid);
    EXPECT_EQ(s.password, c.password);
    ASSERT_TRUE(s.tuic);
    EXPECT_EQ(s.tuic->congestion_control, c.congestion);
    EXPECT_EQ(s.tuic->udp_relay_mode, c.relay);
    EXPECT_TRUE(s.tls.enabled);
    EXPECT_EQ(s.tls.server_name, "tu.example");
  }
  Server tls =
      MustParse("tuic://" + kUUID + ":pw@tu.example:443?sni=f.example&alpn=h3&allowInsecure=true");
  EXPECT_EQ(tls.tls.server_name, "f.example");
  EXPECT_EQ(tls.tls.alpn, std::vector<std::string>{"h3"});
  EXPECT_TRUE(tls.tls.insecure);

  const std::string old = "unsupported link\ntuic link is not the v5 uuid:password form";
  ExpectRefused({
      {"tuic://" + kUUID + "@tu.example:443", old, true},
      {"tuic://:pw@tu.example:443", old, true},
      {"tuic://tu.example:443", "tuic link has no credentials"},
      {"tuic://" + kUUID + ":pw@tu.example", "link has no port"},
  });
}

TEST(Naive, QUICConcurrencyAndCredentials) {
  struct Case {
    std::string link;
    bool quic;
    int64_t concurrency;
  };
  const Case cases[] = {
      {"naive+quic://u:p@n.example?quic=false", true, 0},
      {"naive+https://u:p@n.example", false, 0},
      {"naive://u:p@n.example?quic=1&insecure_concurrency=3", true, 3},
      {"naive://u:p@n.example?insecure_concurrency=&insecure-concurrency=+2", false, 2},
      {"NAIVE+QUIC://u:p@n.example", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Server s = MustParse(c.link);
    EXPECT_EQ(s.protocol, server::Protocol::kNaive);
    EXPECT_EQ(s.username, "u");
    EXPECT_EQ(s.password, "p");
    EXPECT_EQ(s.port, 443);
    EXPECT_TRUE(s.tls.enabled);
    EXPECT_EQ(s.tls.server_name, "n.example");
    ASSERT_TRUE(s.naive);
    EXPECT_EQ(s.naive->quic, c.quic);
    EXPECT_EQ(s.naive->insecure_concurrency, c.concurrency);
    EXPECT_TRUE(s.naive->extra_headers.empty());
  }
  Server tls = MustParse("naive://u:p@n.example:8443?sni=&server_name=f.example&allow_insecure=1");
  EXPECT_EQ(tls.port, 8443);
  EXPECT_EQ(tls.tls.server_name, "f.example");
  EXPECT_TRUE(tls.tls.insecure);

  ExpectRefused({
      {"naive://u:p@n.example?insecure_concurrency=-1", "naive insecure concurrency is invalid"},
      {"naive://u:p@n.example?insecure_concurrency=many", "naive insecure concurrency is invalid"},
      {"naive://n.example", "naive link has no credentials"},
      {"naive://u@n.example", "naive link requires username and password"},
      {"naive://u:@n.example", "naive link requires username and password"},
      {"naive://:p@n.example", "naive link requires username and password"},
      {"naive://u:p@:1", "naive link has no host"},
      {"naive://u:p@n.example:0", "naive link has an invalid port"},
  });
}

TEST(Naive, ExtraHeaders) {
  // "header-" alone names no header; a repeated key gives its first value; case is kept.
  Server s = MustParse(
      "naive://u:p@n.example?header-X-Trace=a+b%20c&header-=skipped&header-x-trace=low&"
      "header-X-Trace=second&header-Tab=a%09b");
  ASSERT_TRUE(s.naive);
  const std::map<std::string, std::string> want = {
      {"X-Trace", "a+b c"}, {"x-trace", "low"}, {"Tab", "a\tb"}};
  EXPECT_EQ(s.naive->extra_headers, want);

  // Names and values become request headers: nothing may end a header or start another.
  const std::string name = "naive extra header name is not an HTTP token";
  const std::string value = "naive extra header value holds a control character";
  ExpectRefused({
      {"naive://u:p@n.example?header-X%0D%0AEvil=1", name},
      {"naive://u:p@n.example?header-X%20Y=1", name},
      {"naive://u:p@n.example?header-X:Y=1", name},
      {"naive://u:p@n.example?header-X=a%0D%0AEvil:%201", value},
      {"naive://u:p@n.example?header-X=a%0Ab", value},
      {"naive://u:p@n.example?header-X=a%00b", value},
      {"naive://u:p@n.example?header-X=a%7Fb", value},
      {"naive://u:p@n.example?header-X=%FF", "link field naive.extra_headers is not valid UTF-8"},
  });
}

}  // namespace
}  // namespace quilo::link
