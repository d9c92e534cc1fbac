// WireGuard and AmneziaWG links.
#include <gtest/gtest.h>

#include "service/link/link.h"
#include "service/link/link_testing.h"

namespace quilo::link {
namespace {

using server::Server;
using testing::ExpectRefused;
using testing::MustParse;

// Keys as links carry them: base64 with '+' and '=', which both readings keep.
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
// The three keys differ, so a parser that stored one in another's field would fail the
// whole-record comparison.
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPSK = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// A valid link with the private key in the userinfo, one peer key and one address. The query is
// appended, so passing a second address or peer key makes the link ambiguous instead of replacing
// the first.
std::string wg(std::string_view query, std::string_view scheme = "wg") {
  return std::string(scheme) + "://" + kPriv + "@wg.example:51820?publickey=" + kPub +
         "&address=10.0.0.2" + (query.empty() ? "" : "&") + std::string(query);
}

// A valid set with several values at their limits: jc and h1 at the lowest, h4 at the highest.
const std::string kObfs = "jc=4&jmin=40&jmax=70&s1=50&s2=100&h1=5&h2=6&h3=7&h4=2147483647";

TEST(WireGuard, WholeRecord) {
  std::string link = "wireguard://" + kPriv + "@[2001:db8::7]:51820?public_key=" + kPub +
                     "&localAddress=10.0.0.2,%20fd00::2,10.1.0.0/16,::ffff:10.0.0.9&"
                     "pre_shared_key=" +
                     kPSK + "&mtu=1420&reserved=1,%202,255#W";
  Server want;
  want.name = "W";
  want.protocol = server::Protocol::kWireGuard;
  want.address = "2001:db8::7";
  want.port = 51820;
  want.wireguard = server::WireGuardOptions{
      kPriv,       kPub, kPSK, {"10.0.0.2/32", "fd00::2/128", "10.1.0.0/16", "::ffff:10.0.0.9/128"},
      {1, 2, 255}, 1420};
  want.link = link;
  // Compares the whole record, so a field set by mistake fails the test as well as a missing one.
  EXPECT_EQ(MustParse(link), want);
  // Parsing and product support are separate: this link gives a full record although its protocol
  // is not supported, unlike AmneziaWG below.
  EXPECT_FALSE(server::ProductSupported(want.protocol));
}

TEST(WireGuard, PrivateKeyAndSingleValues) {
  // The private key may come from the query instead of the userinfo.
  Server q = MustParse("wg://wg.example:1?privateKey=" + kPriv + "&publicKey=" + kPub +
                       "&address=10.0.0.2");
  ASSERT_TRUE(q.wireguard);
  EXPECT_EQ(q.wireguard->private_key, kPriv);
  // Without optional parameters the mtu is 0 and the reserved bytes and pre-shared key are empty.
  Server defaults = MustParse(wg(""));
  ASSERT_TRUE(defaults.wireguard);
  EXPECT_EQ(defaults.wireguard->mtu, 0);
  EXPECT_TRUE(defaults.wireguard->reserved.empty());
  EXPECT_TRUE(defaults.wireguard->pre_shared_key.empty());
  // An empty reserved is accepted as absent, while the next test refuses an empty mtu.
  EXPECT_TRUE(MustParse(wg("reserved=")).wireguard->reserved.empty());

  const std::string ambiguous = "wireguard link has an ambiguous parameter";
  // Starts at the '@', so each case below chooses its own userinfo.
  const std::string tail = "@wg.example:1?publickey=" + kPub + "&address=10.0.0.2";
  // Each entry pairs a link with its expected error. A key in both userinfo and query gives the
  // credentials error, even when one side is empty, while two spellings within the query give the
  // general one.
  ExpectRefused({
      {"wg://" + kPriv + tail + "&private_key=" + kPriv,
       "wireguard link has ambiguous credentials"},
      {"wg://@wg.example:1?private_key=" + kPriv + "&publickey=" + kPub + "&address=10.0.0.2",
       "wireguard link has ambiguous credentials"},
      {"wg://" + kPriv + tail + "&privatekey=", "wireguard link has ambiguous credentials"},
      {"wg://wg.example:1?private_key=a&privateKey=a&publickey=" + kPub + "&address=10.0.0.2",
       ambiguous},
      {"wg://wg.example:1?publickey=" + kPub + "&address=10.0.0.2",
       "wireguard link has no private key"},
      {"wg://wg.example:1?private_key=&publickey=" + kPub + "&address=10.0.0.2",
       "wireguard link has no private key"},
      {"wg://" + kPriv + "@wg.example:1?address=10.0.0.2", "wireguard link has no peer public key"},
      // Equal values under two spellings, or one spelling twice, are still ambiguous.
      {wg("publicKey=" + kPub), ambiguous},
      {wg("address=10.0.0.3"), ambiguous},
      {wg("presharedkey=" + kPSK + "&preSharedKey=" + kPSK), ambiguous},
      {wg("reserved=1,2,3&reserved=1,2,3"), ambiguous},
      {"wg://" + kPriv + "@wg.example?publickey=" + kPub + "&address=10.0.0.2", "link has no port"},
  });
}

TEST(WireGuard, LocalAddressMTUAndReserved) {
  // Needed because wg() already carries an address: a second one would fail as ambiguous before
  // its value was looked at.
  auto with_address = [](std::string_view address) {
    return "wg://" + kPriv + "@wg.example:1?publickey=" + kPub + "&address=" + std::string(address);
  };
  const std::string exactly3 =
      "wireguard reserved parameter must be exactly 3 comma-separated integers";
  const std::string range = "wireguard reserved parameter must contain integers in range 0-255";
  const std::string mtu = "wireguard mtu is invalid";
  // The address cases cover prefixes one past the limit, a leading zero and lists without entries.
  // In fe80::1%251 the %25 stands for '%', so the address read is fe80::1%1. The reserved cases
  // split into a wrong count and a bad value: 1,,2 counts as two entries, so it fails on the
  // count.
  ExpectRefused({
      {with_address("10.0.0.2/33"), "wireguard local address is not a valid CIDR"},
      {with_address("fd00::2/129"), "wireguard local address is not a valid CIDR"},
      {with_address("10.0.0.2/"), "wireguard local address is not a valid CIDR"},
      {with_address("10.0.0.2,wg.example"), "wireguard local address is not a valid IP"},
      {with_address("010.0.0.2"), "wireguard local address is not a valid IP"},
      // A zone has no place in an interface prefix.
      {with_address("fe80::1%251"), "wireguard local address is not a valid IP"},
      {with_address(","), "wireguard link has no local address"},
      {with_address(""), "wireguard link has no local address"},
      {"wg://" + kPriv + "@wg.example:1?publickey=" + kPub, "wireguard link has no local address"},
      {wg("mtu="), mtu},
      {wg("mtu=0"), mtu},
      {wg("mtu=65536"), mtu},
      {wg("mtu=+1420"), mtu},
      {wg("mtu=1420&mtu=1420"), mtu},
      {wg("reserved=1,2"), exactly3},
      {wg("reserved=1,2,3,4"), exactly3},
      {wg("reserved=1,,2"), exactly3},
      {wg("reserved=1,2,256"), range},
      {wg("reserved=1,-2,3"), range},
      {wg("reserved=1,2,x"), range},
  });
}

TEST(AmneziaWG, ObfuscationLimits) {
  auto awg = [](std::string_view obfs) { return wg(obfs, "awg"); };
  Server s = MustParse(awg(kObfs));
  EXPECT_EQ(s.protocol, server::Protocol::kAmneziaWG);
  ASSERT_TRUE(s.amneziawg);
  EXPECT_EQ(*s.amneziawg, (server::AmneziaWGOptions{4, 40, 70, 50, 100, 5, 6, 7, 2147483647}));
  // An AmneziaWG record carries both option sets, so the WireGuard part must be filled too.
  ASSERT_TRUE(s.wireguard);
  EXPECT_EQ(s.wireguard->local_address, std::vector<std::string>{"10.0.0.2/32"});
  EXPECT_TRUE(server::ProductSupported(s.protocol));

  // Each case replaces one parameter of kObfs.
  auto replaced = [](std::string_view key, std::string_view value) {
    // The added '&' on both sides lets the first parameter match and gives the last one an end to
    // find. The return strips both again.
    std::string q = "&" + kObfs + "&";
    std::string from = "&" + std::string(key) + "=";
    size_t at = q.find(from);
    size_t end = q.find('&', at + 1);
    q.replace(at, end - at, value.empty() ? "" : "&" + std::string(key) + "=" + std::string(value));
    return q.substr(1, q.size() - 2);
  };
  struct Case {
    std::string key, value;
    bool ok;
  };
  // Apart from the plain limits, some cases depend on the values left in kObfs: jmin 71 passes
  // jmax 70, jmax 40 equals jmin, s2 106 is s1 50 + 56, h2 5 repeats h1 and h4 7 repeats h3. The
  // values 65536 and 4294967296 do not fit their fields' widths, yet must give the same message as
  // a value out of range.
  const Case cases[] = {
      {"jc", "3", false},     {"jc", "4", true},           {"jc", "12", true},
      {"jc", "13", false},    {"jc", "+5", false},         {"jc", "65536", false},
      {"jmin", "0", false},   {"jmin", "71", false},       {"jmax", "40", true},
      {"jmax", "1279", true}, {"jmax", "1280", false},     {"s1", "0", false},
      {"s1", "1132", true},   {"s1", "1133", false},       {"s2", "1188", true},
      {"s2", "1189", false},  {"s2", "106", false},        {"s2", "0", false},
      {"h1", "4", false},     {"h1", "2147483648", false}, {"h1", "4294967296", false},
      {"h2", "5", false},     {"h4", "7", false},          {"h3", "2147483646", true},
  };
  const std::string invalid = "amneziawg link has invalid obfuscation parameters";
  for (const Case& c : cases) {
    std::string link = awg(replaced(c.key, c.value));
    SCOPED_TRACE(link);
    auto parsed = Parse(link);
    if (c.ok) {
      EXPECT_TRUE(parsed) << parsed.error().Text();
    } else {
      // Must be an ASSERT, since the next line reads an error that exists only when parsing
      // failed.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), invalid);
    }
  }

  const std::string incomplete = "amneziawg link has incomplete obfuscation parameters";
  // A removed parameter, one present but empty, and a link with none of the nine all count as
  // incomplete. A repeated h4 is caught earlier, by the check shared with WireGuard, and so
  // carries that message.
  ExpectRefused({
      {awg(replaced("h4", "")), incomplete},
      {awg(replaced("jc", "") + "&jc="), incomplete},
      {wg("", "amneziawg"), incomplete},
      {awg(kObfs + "&h4=8"), "wireguard link has an ambiguous parameter"},
      // S2 may not be S1 + 56.
      {awg("jc=4&jmin=40&jmax=70&s1=100&s2=156&h1=5&h2=6&h3=7&h4=8"),
       "amneziawg link has invalid obfuscation parameters"},
      // The WireGuard part is read first.
      {awg(kObfs + "&mtu=0"), "wireguard mtu is invalid"},
  });
}

}  // namespace
}  // namespace quilo::link
