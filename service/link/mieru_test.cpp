// Mieru links and HTTP/SOCKS proxy links.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "service/link/link.h"
#include "service/link/link_testing.h"

namespace quilo::link {
namespace {

using server::Server;
using testing::ExpectRefused;
using testing::MustParse;

std::string mierus(std::string_view query) {
  return "mierus://user:p%40ss@mi.example?profile=default&port=2000&protocol=tcp" +
         std::string(query.empty() ? "" : "&") + std::string(query);
}

TEST(Mieru, WholeRecordAndDefaults) {
  std::string link = mierus("") + "#M";
  Server want;
  want.name = "M";
  want.protocol = server::Protocol::kMieru;
  want.address = "mi.example";
  want.port = 2000;
  want.username = "user";
  want.password = "p@ss";
  want.mieru =
      server::MieruOptions{"default", "TCP", 1400, "MULTIPLEXING_LOW", "HANDSHAKE_STANDARD"};
  want.link = link;
  EXPECT_EQ(MustParse(link), want);

  Server set = MustParse(
      "mierus://u:p@mi.example?profile=p&port=2001&protocol=Udp&mtu=1500&"
      "multiplexing=MULTIPLEXING_HIGH&handshake-mode=HANDSHAKE_NO_WAIT");
  EXPECT_EQ(set.mieru,
            (server::MieruOptions{"p", "UDP", 1500, "MULTIPLEXING_HIGH", "HANDSHAKE_NO_WAIT"}));
  EXPECT_EQ(MustParse(mierus("mtu=1280")).mieru->mtu, 1280);
  EXPECT_EQ(MustParse(mierus("multiplexing=")).mieru->multiplexing, "MULTIPLEXING_LOW");
}

TEST(Mieru, Refusals) {
  const std::string ambiguous = "mieru link has an ambiguous parameter";
  const std::string mtu = "mieru MTU must be between 1280 and 1500";
  const std::string one_port = "mieru link requires one port";
  ExpectRefused({
      {"mierus://u:p@mi.example:2000?profile=d&port=2000&protocol=tcp",
       "mieru port must be in the query"},
      {"mierus://mi.example?profile=d&port=2000&protocol=tcp", "mieru link has no username"},
      {"mierus://:p@mi.example?profile=d&port=2000&protocol=tcp", "mieru link has no username"},
      {"mierus://u@mi.example?profile=d&port=2000&protocol=tcp", "mieru link has no password"},
      {"mierus://u:@mi.example?profile=d&port=2000&protocol=tcp", "mieru link has no password"},
      {"mierus://u:p@?profile=d&port=2000&protocol=tcp", "mieru link has no host"},
      {"mierus://u:p@mi.example?port=2000&protocol=tcp", "mieru link requires one profile"},
      {mierus("profile=other"), "mieru link requires one profile"},
      {"mierus://u:p@mi.example?profile=d&port=&protocol=tcp", one_port},
      {"mierus://u:p@mi.example?profile=d&protocol=tcp", one_port},
      {mierus("port=2000"), one_port},
      {"mierus://u:p@mi.example?profile=d&port=0&protocol=tcp", "mieru link has an invalid port"},
      {"mierus://u:p@mi.example?profile=d&port=65536&protocol=tcp",
       "mieru link has an invalid port"},
      {"mierus://u:p@mi.example?profile=d&port=2000", "mieru link requires one protocol"},
      {"mierus://u:p@mi.example?profile=d&port=2000&protocol=quic",
       "mieru transport must be TCP or UDP"},
      {mierus("mtu=1279"), mtu},
      {mierus("mtu=1501"), mtu},
      {mierus("mtu=big"), mtu},
      {mierus("mtu=1400&mtu=1400"), ambiguous},
      {mierus("multiplexing=multiplexing_low"), "mieru multiplexing value is invalid"},
      {mierus("multiplexing=MULTIPLEXING_LOW&multiplexing=MULTIPLEXING_LOW"), ambiguous},
      {mierus("handshake-mode=handshake_standard"), "mieru handshake mode is invalid"},
      {mierus("handshake-mode=A&handshake-mode=B"), ambiguous},
      {mierus("traffic-pattern="), "mieru traffic patterns are not supported yet"},
      {mierus("traffic-pattern=CAEQAQ"), "mieru traffic patterns are not supported yet"},
      {mierus("profile=%FF"), "mieru link requires one profile"},
      {"mierus://u:p@mi.example?profile=%FF&port=2000&protocol=tcp",
       "link field mieru.profile is not valid UTF-8"},
  });
}

TEST(Proxy, SchemesCredentialsAndTLS) {
  struct Case {
    std::string link, protocol, username, password;
    bool tls;
  };
  const std::string packed = base::Base64Encode("alice:s3cr:et");
  const std::string lone =
      base::Base64Encode("alice", base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
  const Case cases[] = {
      {"http://px.example:8080", "http", "", "", false},
      {"https://u:p%40w@px.example:443/", "http", "u", "p@w", true},
      {"socks://px.example:1080?ignored=%zz&x", "socks", "", "", false},
      {"socks5://u:@px.example:1080", "socks", "u", "", false},
      // A user name alone that is base64 of "user:password" holds both.
      {"socks5://" + packed + "@px.example:1080", "socks", "alice", "s3cr:et", false},
      // Base64 without a ':' inside, or a password part beside it, is taken as written.
      {"socks5://" + lone + "@px.example:1080", "socks", lone, "", false},
      {"socks5://" + packed + ":x@px.example:1080", "socks", packed, "x", false},
      {"http://plainuser@px.example:8080", "http", "plainuser", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Server s = MustParse(c.link);
    EXPECT_EQ(s.ProtocolText(), c.protocol);
    EXPECT_EQ(s.address, "px.example");
    EXPECT_EQ(s.username, c.username);
    EXPECT_EQ(s.password, c.password);
    EXPECT_EQ(s.tls.enabled, c.tls);
    EXPECT_EQ(s.tls.server_name, c.tls ? "px.example" : "");
  }
  ExpectRefused({
      {"http://px.example:8080/proxy", "proxy link has an unexpected path"},
      {"socks5://px.example", "link has no port"},
      {"https://px.example:0", "link has port 0"},
  });
}

}  // namespace
}  // namespace quilo::link
