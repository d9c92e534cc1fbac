// Shadowsocks, ShadowTLS, Snell and AnyTLS links.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "service/link/link.h"
#include "service/link/link_testing.h"

namespace quilo::link {
namespace {

using server::Server;
using testing::ExpectRefused;
using testing::MustParse;

std::string b64url(std::string_view text) {
  return base::Base64Encode(text, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
}

TEST(Shadowsocks, WholeRecord) {
  std::string link = "ss://" + b64url("2022-blake3-aes-128-gcm:c2VjcmV0c2VjcmV0c2VjcmV0") +
                     "@ss.example:8388/#%F0%9F%87%A9%F0%9F%87%AA%20Berlin";
  Server want;
  want.name = "🇩🇪 Berlin";
  want.protocol = server::Protocol::kShadowsocks;
  want.address = "ss.example";
  want.port = 8388;
  want.country = "DE";
  want.method = "2022-blake3-aes-128-gcm";
  want.password = "c2VjcmV0c2VjcmV0c2VjcmV0";
  want.link = link;
  EXPECT_EQ(MustParse(link), want);
}

TEST(Shadowsocks, UserinfoLegacyAndName) {
  struct Case {
    std::string link, method, password, host, name;
    uint16_t port;
  };
  const Case cases[] = {
      // Plain userinfo: the password is percent-decoded, the method taken as written.
      {"ss://aes%2D256-gcm:pa%40ss+w@h.example:8388", "aes%2D256-gcm", "pa@ss+w", "h.example", "",
       8388},
      {"ss://" + base::Base64Encode("chacha20-ietf-poly1305:p:w") + "@h.example:1",
       "chacha20-ietf-poly1305", "p:w", "h.example", "", 1},
      // Legacy: the whole body is base64; the last '@' splits, so the password may hold '@'.
      {"ss://" + base::Base64Encode("aes-256-gcm:p@ss@h.example:8388") + "#Old", "aes-256-gcm",
       "p@ss", "h.example", "Old", 8388},
      {"ss://" + b64url("aes-128-gcm:pw@[2001:db8::1]:443") + "/", "aes-128-gcm", "pw",
       "2001:db8::1", "", 443},
      // Names: escapes decoded, '+' kept, a bad escape leaves the name as written.
      {"ss://m:p@h:1#My%20Server", "m", "p", "h", "My Server", 1},
      {"ss://m:p@h:1#A+B", "m", "p", "h", "A+B", 1},
      {"ss://m:p@h:1#50%zz", "m", "p", "h", "50%zz", 1},
      // The Shadowsocks reading of host and port.
      {"ss://m:p@[2001:db8::1]:8388", "m", "p", "2001:db8::1", "", 8388},
      {"ss://m:p@[2001:db8::1]8388", "m", "p", "2001:db8::1", "", 8388},
      {"ss://m:p@h:08388", "m", "p", "h", "", 8388},
      // An empty plugin is no plugin.
      {"ss://m:p@h:1/?plugin=", "m", "p", "h", "", 1},
      {"ss://m:p@h:1/?plugin=&x=1", "m", "p", "h", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Server s = MustParse(c.link);
    EXPECT_EQ(s.protocol, server::Protocol::kShadowsocks);
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.password, c.password);
    EXPECT_EQ(s.address, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.name, c.name);
    EXPECT_FALSE(s.tls.enabled);
  }
}

TEST(Shadowsocks, Refusals) {
  const std::string plugin = "unsupported link\nshadowsocks link carries a SIP003 plugin";
  const std::string bad_host = "link has a host with a space or control character";
  ExpectRefused({
      {"ss://m:p@h:1/?plugin=obfs-local", plugin, true},
      {"ss://m:p@h:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket", plugin, true},
      // Options after an unencoded ';' make the form reading fail; the plugin is still seen.
      {"ss://m:p@h:1/?plugin=obfs-local;obfs=http;obfs-host=cdn.example", plugin, true},
      {"ss://m:p@h:1/?x=1;plugin=obfs-local", plugin, true},
      {"ss://m:p@h:1/?plugin=%zz", plugin, true},
      {"ss://m:p@h:1/?plugin=&plugin=obfs-local", plugin, true},
      {"ss://" + base::Base64Encode("m:p@h:1") + "?plugin=obfs-local", plugin, true},
      {"ss://" + b64url("aes-256-gcm") + "@h:1", "shadowsocks userinfo is not method:password"},
      {"ss://" + b64url(":p") + "@h:1", "shadowsocks userinfo is not method:password"},
      {"ss://!!!@h:1", "shadowsocks userinfo is not valid base64"},
      {"ss://m:p%zz@h:1", "shadowsocks password is not valid percent-encoding"},
      {"ss://:p@h:1", "shadowsocks link has an empty method or password"},
      {"ss://m:@h:1", "shadowsocks link has an empty method or password"},
      {"ss://!!!", "shadowsocks link is not valid base64"},
      {"ss://" + base::Base64Encode("m:p-h:1"), "shadowsocks link is missing its host"},
      {"ss://" + base::Base64Encode("m@h:1"), "shadowsocks link is not method:password"},
      {"ss://" + base::Base64Encode("m:@h:1"), "shadowsocks link is not method:password"},
      {"ss://m:p@[2001:db8::1", "link has an unterminated IPv6 literal"},
      {"ss://m:p@[2001:db8::1]", "link has no port"},
      {"ss://m:p@[2001:db8::1]:", "link has an invalid port"},
      {"ss://m:p@host", "link has no port"},
      {"ss://m:p@:8388", "link has no port"},
      {"ss://m:p@host:", "link has an invalid port"},
      {"ss://m:p@host:0", "link has an invalid port"},
      {"ss://m:p@host:65536", "link has an invalid port"},
      {"ss://m:p@host:+1", "link has an invalid port"},
      {"ss://m:p@2001:db8::1:8388", "link has an invalid port"},
      // A space, a control character or DEL in the host, which the URI forms refuse as well, in
      // the plain and the legacy form and inside brackets.
      {"ss://m:p@h x:1", bad_host},
      {"ss://m:p@h\tx:1", bad_host},
      {"ss://m:p@h\x7f:1", bad_host},
      {"ss://m:p@\x01h:1", bad_host},
      {"ss://m:p@[2001:db8::1 ]:1", bad_host},
      {"ss://" + base::Base64Encode("m:p@h x:1"), bad_host},
      {"ss://" + base::Base64Encode("m:p@h\nx:1"), bad_host},
      {"ss://" + base::Base64Encode(std::string("m:p@h\0x:1", 9)), bad_host},
      {"ss://" + base::Base64Encode("m:p@h\x7f:1"), bad_host},
  });
}

TEST(ShadowTLS, WholeRecordAndDefaults) {
  std::string link =
      "shadowtls://st%2Bpw@st.example:443?version=2&server_name=cover.example&sni=&"
      "handshake_server=hs.example&handshake-port=8443&shadowsocks_port=8388&allow_insecure=1&"
      "ss_method=2022-blake3-aes-128-gcm&ss_server_psk=S+1&shadowsocks_user_psk=U#ST";
  Server want;
  want.name = "ST";
  want.protocol = server::Protocol::kShadowTLS;
  want.address = "st.example";
  want.port = 443;
  want.password = "st+pw";
  want.tls.enabled = true;
  want.tls.server_name = "cover.example";
  want.tls.insecure = true;
  want.shadowtls =
      server::ShadowTLSOptions{2, "hs.example", 8443, "2022-blake3-aes-128-gcm", "S+1", "U", 8388};
  want.link = link;
  EXPECT_EQ(MustParse(link), want);

  Server plain = MustParse("shadowtls://pw@st.example:443");
  ASSERT_TRUE(plain.shadowtls);
  EXPECT_EQ(*plain.shadowtls, (server::ShadowTLSOptions{3, "", 443, "", "", "", 0}));
  EXPECT_EQ(plain.tls.server_name, "st.example");
  EXPECT_FALSE(plain.tls.insecure);
  EXPECT_EQ(MustParse("shadowtls://pw@h:1?version=1").shadowtls->version, 1);
}

TEST(ShadowTLS, Refusals) {
  const std::string version = "shadowtls version must be 1, 2, or 3";
  ExpectRefused({
      {"shadowtls://pw@h:1?version=4", version},
      {"shadowtls://pw@h:1?version=0", version},
      {"shadowtls://pw@h:1?version=v3", version},
      {"shadowtls://h:1", "shadowtls link has no password"},
      {"shadowtls://:x@h:1", "shadowtls link has no password"},
      {"shadowtls://pw@h", "link has no port"},
      {"shadowtls://pw@h:1?handshake_port=0", "shadowtls handshake port is invalid"},
      {"shadowtls://pw@h:1?handshake_port=65536", "shadowtls handshake port is invalid"},
      {"shadowtls://pw@h:1?ss_port=x", "shadowtls Shadowsocks port is invalid"},
  });
}

TEST(Snell, RecordsAndDefaults) {
  struct Case {
    std::string query;
    server::SnellOptions options;
  };
  const Case cases[] = {
      {"", {4, "", "off", ""}},
      {"version=6&obfs_mode=http&obfs-host=o.example&network=tcp", {6, "tcp", "http", "o.example"}},
      {"obfs=&obfs-mode=tls&obfs_host=o.example", {4, "", "tls", "o.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Server s = MustParse("snell://user%20key:psk+1@sn.example:6333?" + c.query + "#S");
    EXPECT_EQ(s.protocol, server::Protocol::kSnell);
    EXPECT_EQ(s.username, "user key");
    EXPECT_EQ(s.password, "psk+1");
    EXPECT_EQ(s.address, "sn.example");
    EXPECT_EQ(s.port, 6333);
    EXPECT_EQ(s.name, "S");
    EXPECT_FALSE(s.tls.enabled);
    ASSERT_TRUE(s.snell);
    EXPECT_EQ(*s.snell, c.options);
  }
  ExpectRefused({
      {"snell://u:p@h:1?version=5", "snell version must be 4 or 6"},
      {"snell://u:p@h:1?version=+5", "snell version must be 4 or 6"},
      {"snell://u:p@h:1?obfs=TLS", "snell obfs mode is invalid"},
      {"snell://u:p@h:1?obfs=none", "snell obfs mode is invalid"},
      {"snell://h:1", "snell link has no credentials"},
      {"snell://u@h:1", "snell link requires userkey and psk"},
      {"snell://u:@h:1", "snell link requires userkey and psk"},
      {"snell://:p@h:1", "snell link requires userkey and psk"},
  });
}

TEST(AnyTLS, PasswordPortAndTLS) {
  Server s = MustParse("anytls://p%2Bw@any.example?sni=a+b.example&insecure=yes#A");
  EXPECT_EQ(s.protocol, server::Protocol::kAnyTLS);
  EXPECT_EQ(s.password, "p+w");
  EXPECT_EQ(s.port, 443);
  EXPECT_TRUE(s.tls.enabled);
  EXPECT_EQ(s.tls.server_name, "a b.example");  // the form reading: '+' is a space
  EXPECT_TRUE(s.tls.insecure);
  EXPECT_EQ(s.name, "A");

  Server plain = MustParse("anytls://pw@any.example:8443");
  EXPECT_EQ(plain.port, 8443);
  EXPECT_EQ(plain.tls.server_name, "any.example");
  EXPECT_FALSE(plain.tls.insecure);

  ExpectRefused({
      {"anytls://u:p@h", "anytls password must occupy one userinfo field"},
      {"anytls://u:@h", "anytls password must occupy one userinfo field"},
      {"anytls://h", "anytls link has no password"},
      {"anytls://@h", "anytls link has no password"},
      {"anytls://pw@:1", "anytls link has no host"},
      {"anytls://pw@h:0", "anytls port is not a plain number"},
      {"anytls://pw@h:65536", "anytls port is not a plain number"},
  });
}

}  // namespace
}  // namespace quilo::link
