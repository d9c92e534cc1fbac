#include "proxyengine/wireguard/uapi.h"

#include <gtest/gtest.h>

#include <string>

namespace quilo::wireguard {
namespace {

// Decodes to 32 bytes of 0xaa. kKeyB mixes upper and lower case and has differing bytes, so a
// swapped digit or position would show.
const std::string kKeyA(64, 'a');
const std::string kKeyB = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

TEST(ParseUapi, ReadsEveryKey) {
  // The first peer carries each peer key except remove, and the second only an endpoint and
  // remove, which shows that keys go to the latest public_key.
  const std::string text = "private_key=" + kKeyA +
                           "\nlisten_port=51820\nfwmark=7\njc=4\njmin=40\njmax=70\ns1=10\ns2=20\n"
                           "h1=5\nh2=6\nh3=7\nh4=8\nreplace_peers=true\npublic_key=" +
                           kKeyB + "\npreshared_key=" + kKeyA +
                           "\nendpoint=[2001:db8::1]:443\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=10.1.2.3/8\nallowed_ip=::/0\n"
                           "protocol_version=1\npublic_key=" +
                           kKeyA + "\nendpoint=192.0.2.1:51820\nremove=true\n";
  auto got = ParseUapi(text);
  // Stops here on a refusal, because the lines below read through the result.
  ASSERT_TRUE(got) << got.error().Text();
  const ConfigChange& c = *got;
  ASSERT_TRUE(c.private_key);
  EXPECT_EQ(c.private_key->Reveal(), std::string(32, '\xaa'));
  // Comparing the optional itself with a number also fails when it is unset, so no separate check
  // is needed.
  EXPECT_EQ(c.listen_port, 51820);
  EXPECT_EQ(c.fwmark, 7u);
  EXPECT_EQ(c.obfuscation.jc, 4);
  EXPECT_EQ(c.obfuscation.jmax, 70);
  EXPECT_EQ(c.obfuscation.s2, 20);
  EXPECT_EQ(c.obfuscation.h1, 5u);
  EXPECT_EQ(c.obfuscation.h4, 8u);
  EXPECT_TRUE(c.replace_peers);
  ASSERT_EQ(c.peers.size(), 2u);
  const PeerChange& p = c.peers[0];
  // Byte i comes from digits 2i and 2i + 1: byte 0 from "01", byte 7 from digits 14 and 15, "EF".
  EXPECT_EQ(p.public_key[0], 0x01);
  EXPECT_EQ(p.public_key[7], 0xef);  // upper-case digits read too
  ASSERT_TRUE(p.endpoint);
  EXPECT_EQ(p.endpoint->ip.String(), "2001:db8::1");
  EXPECT_EQ(p.endpoint->port, 443);
  EXPECT_EQ(p.persistent_keepalive_interval, 25);
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[0].String(), "10.0.0.0/8");  // masked
  // remove was given only for the second peer and must not reach back to the first.
  EXPECT_FALSE(p.remove);
  EXPECT_TRUE(c.peers[1].remove);
  EXPECT_EQ(c.peers[1].endpoint->ip.String(), "192.0.2.1");
}

TEST(ParseUapi, AcceptedAndRejectedTexts) {
  struct Case {
    std::string text;
    bool ok;
    // Where the line number or the exact reason matters, the part includes it; elsewhere the key
    // in brackets is enough.
    std::string names;  // a part of the error text, for refusals
  };
  const std::string peer = "public_key=" + kKeyB + "\n";
  const Case cases[] = {
      {"", true, ""},
      {"listen_port=0\n", true, ""},
      {"listen_port=65535\n\n", true, ""},  // an empty line ends the text
      {"fwmark=4294967295\n", true, ""},
      {peer + "endpoint=[::ffff:192.0.2.1]:1\n", true, ""},
      {peer + "persistent_keepalive_interval=0\n", true, ""},
      {"private_key=" + std::string(64, '0') + "\n", true, ""},  // zero: remove the key
      // unknown keys, wherever they are
      {"listen-port=1\n", false, "line 1: unknown key"},
      {peer + "update_only=true\n", false, "line 2 (update_only): unknown key"},
      {"=1\n", false, "line 1: not a key=value line"},
      {"listen_port\n", false, "not a key=value line"},
      // bad values
      {"private_key=" + std::string(63, 'a') + "\n", false, "(private_key): not 64 hex"},
      {"private_key=" + std::string(63, 'a') + "g\n", false, "(private_key): not 64 hex"},
      {"public_key=" + std::string(66, 'a') + "\n", false, "(public_key)"},
      {peer + "preshared_key=xyz\n", false, "(preshared_key)"},
      {"listen_port=-1\n", false, "(listen_port)"},
      {"listen_port= 1\n", false, "(listen_port)"},
      {"jc=4\r\n", false, "(jc)"},
      {peer + "endpoint=example.com:1\n", false, "(endpoint)"},
      {peer + "endpoint=192.0.2.1\n", false, "(endpoint)"},
      {peer + "endpoint=2001:db8::1:443\n", false, "(endpoint)"},
      {peer + "endpoint=[192.0.2.1]:443\n", false, "(endpoint)"},
      {peer + "endpoint=192.0.2.1:0\n", false, "(endpoint)"},
      {peer + "allowed_ip=10.0.0.0/33\n", false, "(allowed_ip)"},
      {peer + "allowed_ip=10.0.0.0\n", false, "(allowed_ip)"},
      {peer + "protocol_version=2\n", false, "(protocol_version)"},
      {peer + "remove=false\n", false, "(remove)"},
      {"replace_peers=yes\n", false, "(replace_peers)"},
      // ranges
      {"listen_port=65536\n", false, "(listen_port): not a number from 0 to 65535"},
      {"jmax=70000\n", false, "(jmax)"},
      {"h1=4294967296\n", false, "(h1)"},
      {peer + "persistent_keepalive_interval=65536\n", false, "(persistent_keepalive_interval)"},
      // order
      {"endpoint=192.0.2.1:1\n", false, "line 1 (endpoint): peer key before any public_key"},
      {"allowed_ip=0.0.0.0/0\n", false, "peer key before any public_key"},
      {peer + "listen_port=1\n", false, "line 2 (listen_port): device key after a peer"},
      {peer + "private_key=" + kKeyA + "\n", false, "device key after a peer"},
      // framing
      {"listen_port=1", false, "line 1: no line feed at the end"},
      {"listen_port=1\n\nfwmark=1\n", false, "text after the empty line"},
  };
  for (const Case& c : cases) {
    // Adds the text to the failures below, since these cases have no name of their own.
    SCOPED_TRACE(c.text);
    auto got = ParseUapi(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    // An unexpected refusal has already failed above and has no expected words, so only the
    // planned ones are looked at further.
    if (!got && !c.ok) {
      // The error must still be recognisable as ErrUapiRejected after the line and reason were
      // wrapped around it.
      EXPECT_TRUE(base::Is(got.error(), ErrUapiRejected));
      EXPECT_NE(got.error().Text().find(c.names), std::string::npos) << got.error().Text();
    }
  }
}

TEST(ParseUapi, RefusalsNeverCarryTheValue) {
  // Has the right length of 64 and goes wrong only at the last two characters, so the refusal
  // comes after 31 bytes have been decoded.
  const std::string secretish = std::string(62, 'b') + "zz";
  // The third text puts the secret in the key's place. Its letters would pass for a key name, so
  // only the limit of 40 characters keeps it out of the error.
  for (const std::string& text :
       {"private_key=" + secretish + "\n",
        "public_key=" + kKeyB + "\npreshared_key=" + secretish + "\n", secretish + "=1\n"}) {
    auto got = ParseUapi(text);
    ASSERT_FALSE(got);
    // Looks for a short run instead of the whole value, so that a partly quoted secret is caught
    // too.
    EXPECT_EQ(got.error().Text().find("bbbb"), std::string::npos) << got.error().Text();
  }
}

}  // namespace
}  // namespace quilo::wireguard

namespace quilo::wireguard {
namespace {

TEST(MergeObfuscation, KeepsWhatIsUnsetAndRefusesWhatCannotWork) {
  // The default headers take part in the comparison: setting h2 to 1 alone is refused because h1
  // is already 1, while 4, 3, 2, 1 is accepted as a full swap.
  const ObfuscationParams plain;
  struct Case {
    const char* name;
    // Filled by position in the cases: jc, jmin, jmax, s1, s2, then h1 to h4. Empty braces leave a
    // field unset, which differs from 0.
    ObfuscationChange change;
    bool ok;
  };
  // The size limits are tried at the edge: 65359 + 148 is exactly 65507 and passes, while 65360 is
  // one byte too many. For a response, 65416 + 92 is 65508.
  const Case cases[] = {
      {"nothing", {}, true},
      {"a full set", {4, 40, 70, 10, 67, 5, 6, 7, 8}, true},
      {"junk of one size", {4, 50, 50, {}, {}, {}, {}, {}, {}}, true},
      {"jmin above jmax without junk", {0, 60, 50, {}, {}, {}, {}, {}, {}}, true},
      {"jmin above jmax", {4, 60, 50, {}, {}, {}, {}, {}, {}}, false},
      {"too many junk datagrams", {129, 1, 2, {}, {}, {}, {}, {}, {}}, false},
      {"junk beyond a datagram", {1, 1, 65508, {}, {}, {}, {}, {}, {}}, false},
      {"largest initiation prefix", {{}, {}, {}, 65359, {}, {}, {}, {}, {}}, true},
      {"initiation beyond a datagram", {{}, {}, {}, 65360, {}, {}, {}, {}, {}}, false},
      {"response beyond a datagram", {{}, {}, {}, {}, 65416, {}, {}, {}, {}}, false},
      {"h2 as plain h1", {{}, {}, {}, {}, {}, {}, 1, {}, {}}, false},
      {"h4 as h3", {{}, {}, {}, {}, {}, 10, 11, 12, 12}, false},
      {"plain headers moved around", {{}, {}, {}, {}, {}, 4, 3, 2, 1}, true},
  };
  for (const Case& c : cases) {
    auto got = MergeObfuscation(plain, c.change);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrUapiRejected)) << c.name;
    }
  }
  // Unset values keep the current ones.
  ObfuscationParams current;
  // Both values differ from what the change sets, so a merge that started from defaults instead of
  // current would lose them.
  current.jc = 5;
  current.h4 = 99;
  auto got = MergeObfuscation(current, {.s1 = 3});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->jc, 5);
  EXPECT_EQ(got->h4, 99u);
  EXPECT_EQ(got->s1, 3);
}

}  // namespace
}  // namespace quilo::wireguard
