/*
 * Pins the outward forms of a server record: the identity stream, the key made from it, the
 * variant label, the JSON form and the printed text. The stream is a run of length-prefixed items
 * whose SHA-256 supplies the last segment of the key. Writing JSON computes the key and variant
 * afresh, while reading ignores the stored ones, so the tests compare the two directions against
 * each other. Many tests start from the record of wsServer and alter a copy, so a change to that
 * record also means a new hand-written stream and digest.
 */
#include "service/server/server.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quilo::server {
namespace {

// VLESS over WebSocket with TLS, mixed-case host names, two ALPN entries.
Server wsServer() {
  Server s;
  s.name = "Berlin";
  s.protocol = server::Protocol::kVLESS;
  s.address = "Example.COM";
  s.port = 443;
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // The mixed-case host matters: the expected stream holds cdn.example.com, so lower-casing is
  // tested for this field as well as for the address and the TLS server name.
  s.transport = Transport{"ws", "/ws", "CDN.Example.com", "", ""};
  s.tls.enabled = true;
  s.tls.server_name = "Example.COM";
  s.tls.fingerprint = "chrome";
  s.tls.alpn = {"h2", "http/1.1"};
  s.link = "vless://...";
  return s;
}

// The identity stream of wsServer, written out by hand, item by item. Its SHA-256 was computed
// outside this code base:
//   printf '%s' '14:protocol=vless19:address=example.com8:port=4435:flow=7:method=9:security=...'
//     | sha256sum
//   215aa014ed1d876908636bde5b4fe726b0a8a8b6d57a26e30cc843de32ee117b
constexpr std::string_view kWSStream =
    "14:protocol=vless"
    "19:address=example.com"
    "8:port=443"
    "5:flow="
    "7:method="
    "9:security="
    "10:alter_id=0"
    "12:transport=ws"
    "18:transport_path=/ws"
    "30:transport_host=cdn.example.com"
    "23:transport_service_name="
    "8:tls=true"
    "27:tls_server_name=example.com"
    "18:tls_insecure=false"
    "22:tls_fingerprint=chrome"
    "16:tls_alpn_count=2"
    "2:h2"
    "8:http/1.1"
    "19:reality_public_key="
    "17:reality_short_id="
    "20:hysteria2_obfs_type="
    "24:tuic_congestion_control="
    "20:tuic_udp_relay_mode="
    "26:wireguard_peer_public_key="
    "15:wireguard_mtu=0"
    "26:wireguard_reserved_count=0";

// The number before each colon is the byte length of the item after it: "port=443" is 8 bytes,
// giving "8:port=443". The key joins protocol, lower-cased address, port, transport and security
// with bars and ends in the first 8 hex digits of the stream's SHA-256, here 215aa014. Any change
// to an item's name, order or formatting breaks this vector.
TEST(Key, IndependentlyComputedVector) {
  Server s = wsServer();
  EXPECT_EQ(IdentityStream(s), kWSStream);
  EXPECT_EQ(s.Key(), "vless|example.com|443|ws|tls|215aa014");
}

// The path is a slash plus 1500 letters, 1501 bytes; with the 15 bytes of "transport_path=" the
// item is 1516 bytes long, which is the expected prefix.
TEST(Key, LongValuesPassThroughTheScratchBuffer) {
  Server s = wsServer();
  s.transport.path = "/" + std::string(1500, 'p');
  std::string stream = IdentityStream(s);
  std::string item = "1516:transport_path=" + s.transport.path;
  EXPECT_NE(stream.find(item), std::string::npos);
  // Only one item differs from the short record, so the total must be the old size less the old
  // item plus the new one. This catches text cut off or written twice elsewhere in the stream,
  // which the search above would miss.
  EXPECT_EQ(stream.size(),
            kWSStream.size() - std::string_view("18:transport_path=/ws").size() + item.size());
}

// Each case edits a fresh copy of the base record and says whether the key must differ from the
// base key. Credentials, labels and letter case of host names stay out of the identity; the path,
// server name, ALPN order, insecure flag and WireGuard MTU are in it.
TEST(Key, WhatChangesItAndWhatDoesNot) {
  const Server base = wsServer();
  const std::string key = base.Key();
  struct Case {
    std::string what;
    std::function<void(Server&)> change;
    bool changes;
  };
  const Case cases[] = {
      {"name", [](Server& s) { s.name = "Other"; }, false},
      {"country", [](Server& s) { s.country = "DE"; }, false},
      {"link", [](Server& s) { s.link = "vless://other"; }, false},
      {"uuid", [](Server& s) { s.uuid = "other"; }, false},
      {"password", [](Server& s) { s.password = "p"; }, false},
      {"username", [](Server& s) { s.username = "u"; }, false},
      {"server name case", [](Server& s) { s.tls.server_name = "EXAMPLE.com"; }, false},
      {"address case", [](Server& s) { s.address = "example.com"; }, false},
      {"hysteria2 obfs password",
       [](Server& s) {
         s.hysteria2 = Hysteria2Options{"", "secret"};
       },
       false},
      {"naive block",
       [](Server& s) {
         s.naive = NaiveOptions{true, 4, {}};
       },
       false},
      {"mode outside xhttp", [](Server& s) { s.transport.mode = "stream-up"; }, false},
      {"path", [](Server& s) { s.transport.path = "/other"; }, true},
      {"server name", [](Server& s) { s.tls.server_name = "other.example"; }, true},
      {"alpn order",
       [](Server& s) {
         // The same two entries swapped: the count item still says 2, so only the order of the
         // entries that follow it can change the digest.
         s.tls.alpn = {"http/1.1", "h2"};
       },
       true},
      {"insecure", [](Server& s) { s.tls.insecure = true; }, true},
      {"wireguard mtu", [](Server& s) { s.wireguard = WireGuardOptions{.mtu = 1280}; }, true},
  };
  for (const Case& c : cases) {
    Server s = base;
    c.change(s);
    EXPECT_EQ(s.Key() != key, c.changes) << c.what;
  }

  // The mode enters the identity only for the xhttp transport. The table above shows the same
  // field ignored for ws, so both halves of the rule are covered.
  Server xhttp = base;
  xhttp.transport.type = "xhttp";
  Server xhttp_mode = xhttp;
  xhttp_mode.transport.mode = "stream-one";
  EXPECT_NE(xhttp.Key(), xhttp_mode.Key());

  // Two records alike but for the protocol, to show which items depend on it: the AmneziaWG items
  // belong to that protocol and must be missing from the stream of plain WireGuard.
  Server wg;
  wg.protocol = server::Protocol::kWireGuard;
  wg.address = "198.51.100.1";
  wg.port = 51820;
  wg.wireguard = WireGuardOptions{"priv", "peer", "", {"10.0.0.2/32"}, {1, 2, 3}, 1420};
  Server awg = wg;
  awg.protocol = server::Protocol::kAmneziaWG;
  EXPECT_NE(wg.Key(), awg.Key());
  // The AmneziaWG items appear (as zeros) even without a block.
  EXPECT_NE(IdentityStream(awg).find("14:amneziawg_jc=0"), std::string::npos);
  EXPECT_EQ(IdentityStream(wg).find("amneziawg_jc="), std::string::npos);
  // Read as four items: the 26-byte "wireguard_reserved_count=3", then "1:1", "1:2" and "1:3". The
  // length prefixes keep the run of digits unambiguous.
  EXPECT_NE(IdentityStream(wg).find("26:wireguard_reserved_count=31:11:21:3"), std::string::npos);
  awg.amneziawg = AmneziaWGOptions{.jc = 4};
  EXPECT_NE(IdentityStream(awg).find("14:amneziawg_jc=4"), std::string::npos);

  // Like AmneziaWG, this protocol writes its items without a block being set, with zero for the
  // missing number.
  Server mieru;
  mieru.protocol = server::Protocol::kMieru;
  EXPECT_NE(IdentityStream(mieru).find("11:mieru_mtu=0"), std::string::npos);
}

// Follows the readable segments before the digest. An empty transport shows as a dash, and the
// address "H" comes out in lower case. Only the prefix is compared because the digest differs from
// step to step.
TEST(Key, Segments) {
  Server s;
  s.protocol = server::Protocol::kTrojan;
  s.address = "H";
  s.port = 1;
  EXPECT_TRUE(s.Key().starts_with("trojan|h|1|-|none|"));
  s.tls.enabled = true;
  EXPECT_TRUE(s.Key().starts_with("trojan|h|1|-|tls|"));
  // TLS remains enabled here, so the segment shows that a Reality block takes precedence over
  // plain TLS.
  s.tls.reality = Reality{"k", ""};
  s.transport.type = "grpc";
  EXPECT_TRUE(s.Key().starts_with("trojan|h|1|grpc|reality|"));
}

// The label is the protocol's display name plus at most a transport and a security word, and which
// of them appear depends on the protocol. VLESS over ws with Reality drops the transport, VLESS
// over xhttp says TLS even with TLS off, and Hysteria2 ignores both settings. A protocol outside
// the known ones keeps its own text, as in "foo TLS".
TEST(Variant, Table) {
  struct Case {
    std::string protocol, transport;
    bool tls, reality;
    std::string variant;
  };
  const Case cases[] = {
      {"vless", "", false, false, "VLESS"},
      {"vless", "grpc", true, false, "VLESS gRPC"},
      {"vless", "xhttp", false, false, "VLESS XHTTP TLS"},
      {"vless", "xhttp", true, true, "VLESS XHTTP Reality"},
      {"vless", "ws", true, true, "VLESS Reality"},
      {"vless", "", true, false, "VLESS TLS"},
      {"vmess", "ws", false, false, "VMess WebSocket"},
      {"vmess", "http", true, false, "VMess HTTP/2"},
      {"trojan", "httpupgrade", true, false, "Trojan HTTPUpgrade"},
      {"trojan", "", true, false, "Trojan TLS"},
      {"hysteria2", "ws", true, true, "Hysteria2"},
      {"naive", "", true, false, "NaiveProxy"},
      {"socks", "", false, false, "SOCKS"},
      {"http", "", true, false, "HTTP TLS"},
      {"http", "", false, false, "HTTP"},
      {"foo", "", true, false, "foo TLS"},
      {"foo", "", false, false, "foo"},
  };
  for (const Case& c : cases) {
    Server s;
    // Set from text rather than from the enum, so that "foo" survives and can be used in the
    // label.
    s.SetProtocol(c.protocol);
    s.transport.type = c.transport;
    s.tls.enabled = c.tls;
    // Reality counts as present as soon as the block exists, even with an empty short id.
    if (c.reality) s.tls.reality = Reality{"k", ""};
    EXPECT_EQ(s.Variant(), c.variant) << c.protocol << " " << c.transport;
  }
}

// An unknown protocol counts as supported here; the check turns down plain WireGuard and does not
// act as a list of known names.
TEST(ProductSupported, AllButPlainWireGuard) {
  for (const char* p : {"vless", "amneziawg", "mieru", "http", "unknown"}) {
    EXPECT_TRUE(ProductSupported(ProtocolOf(p))) << p;
  }
  EXPECT_FALSE(ProductSupported(Protocol::kWireGuard));
}

// Compares the whole document as text, so member order, escaping and the omission of empty fields
// are all part of the contract.
TEST(ServerJSON, GoldenForm) {
  Server s;
  s.name = "A <b> & c";
  s.protocol = server::Protocol::kTrojan;
  s.address = "t.example";
  s.port = 443;
  s.password = "pw";
  s.tls.enabled = true;
  s.tls.server_name = "t.example";
  auto json = s.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json,
            R"({"name":"A \u003cb\u003e \u0026 c","protocol":"trojan","address":"t.example",)"
            R"("port":443,"password":"pw","transport":{},)"
            R"("tls":{"enabled":true,"server_name":"t.example"},)"
            R"("key":")" +
                s.Key() + R"(","variant":"Trojan TLS"})");

  Server full = s;
  full.protocol = server::Protocol::kNaive;
  full.tls.reality = Reality{"pk", ""};
  // The headers are given with b-header first, but the JSON must list A-Header first: they are
  // written in byte order, where capitals sort before small letters. The false flag and the zero
  // leave no trace in the output.
  full.naive = NaiveOptions{false, 0, {{"b-header", "2"}, {"A-Header", "1"}}};
  // An empty block that is present is still written, but not in the same way for each kind:
  // AmneziaWG lists its nine numbers as zeros, while Hysteria2 becomes {}.
  full.amneziawg = AmneziaWGOptions{};
  full.hysteria2 = Hysteria2Options{};
  json = full.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("tls":{"enabled":true,"server_name":"t.example",)"
                       R"("reality":{"public_key":"pk"}})"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"("hysteria2":{},)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("amneziawg":{"jc":0,"jmin":0,"jmax":0,"s1":0,"s2":0,"h1":0,"h2":0,)"
                       R"("h3":0,"h4":0})"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"("naive":{"extra_headers":{"A-Header":"1","b-header":"2"}})"),
            std::string::npos)
      << *json;
}

// Fills the optional blocks with non-empty values, so that a field lost by the writer or the
// reader shows up as an inequality after the round trip.
TEST(ServerJSON, RoundTripAndLenientReading) {
  Server s = wsServer();
  s.country = "DE";
  s.alter_id = 3;
  s.tls.reality = Reality{"pk", "ab"};
  s.wireguard = WireGuardOptions{"priv", "peer", "psk", {"10.0.0.2/32"}, {1, 2, 3}, 1280};
  // The last number is the largest unsigned 32-bit value; a reader or writer going through a
  // signed 32-bit type would not bring it back.
  s.amneziawg = AmneziaWGOptions{1, 2, 3, 4, 5, 6, 7, 8, 4294967295u};
  s.naive = NaiveOptions{true, 2, {{"X", "y"}}};
  s.shadowtls = ShadowTLSOptions{3, "h", 443, "m", "sp", "up", 8388};
  s.mieru = MieruOptions{"p", "TCP", 1400, "MULTIPLEXING_LOW", "h"};
  s.snell = SnellOptions{4, "tcp", "http", "o"};
  s.tuic = TUICOptions{"bbr", "quic"};
  s.hysteria2 = Hysteria2Options{"salamander", "op"};
  auto json = s.MarshalJSON();
  ASSERT_TRUE(json);
  Server back;
  ASSERT_TRUE(back.UnmarshalJSON(*json).ok());
  EXPECT_EQ(back, s);

  // A stale "key" is not an error; the key written afterwards is computed again.
  Server stale;
  // The key is a number where the writer puts text, and still reading succeeds: key, variant and
  // unknown members are skipped whatever their type.
  ASSERT_TRUE(stale
                  .UnmarshalJSON(R"({"protocol":"vless","address":"h","port":1,)"
                                 R"("key":7,"variant":"bogus","unknown":[1]})")
                  .ok());
  EXPECT_EQ(stale.protocol, server::Protocol::kVLESS);
  auto rewritten = stale.MarshalJSON();
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten->find(R"("key":")" + stale.Key() + R"(","variant":"VLESS"})"),
            std::string::npos);

  // A protocol outside the table is kept as read: written back, and in the identity.
  Server odd;
  ASSERT_TRUE(odd.UnmarshalJSON(R"({"protocol":"quic-x","address":"h","port":1})").ok());
  // The enum has no room for the original text, so the record carries it beside kUnknown; the
  // label, key and JSON depend on that text being kept.
  EXPECT_EQ(odd.protocol, Protocol::kUnknown);
  EXPECT_EQ(odd.ProtocolText(), "quic-x");
  EXPECT_TRUE(odd.Key().starts_with("quic-x|h|1|")) << odd.Key();
  auto odd_json = odd.MarshalJSON();
  ASSERT_TRUE(odd_json);
  EXPECT_NE(odd_json->find(R"({"name":"","protocol":"quic-x","address":"h")"), std::string::npos)
      << *odd_json;
  Server odd_back;
  ASSERT_TRUE(odd_back.UnmarshalJSON(*odd_json).ok());
  EXPECT_EQ(odd_back, odd);

  // A bad document leaves the record as it was.
  Server kept = wsServer();
  // In turn: a port above 65535, a number where text belongs, an array as the root, a cut-off
  // document, and an array where the tls object belongs.
  for (const char* bad : {R"({"port":70000})", R"({"name":1})", "[]", "{", R"({"tls":[]})"}) {
    EXPECT_FALSE(kept.UnmarshalJSON(bad).ok()) << bad;
    // The same record goes through each bad document, so one partial write would also show in the
    // passes that follow.
    EXPECT_EQ(kept, wsServer()) << bad;
  }
}

// The path names the field inside its block, at any depth; a valid record has none and writes.
TEST(InvalidUTF8Field, NamesTheFieldByItsJSONPath) {
  struct Case {
    std::function<void(Server&)> spoil;
    std::string field;
  };
  // The byte 0xFF cannot occur anywhere in UTF-8, so one is enough to spoil a string that starts
  // with a valid letter.
  const std::string bad = "a\xff";
  // For a list or a map the path stops at the container: a bad second address gives
  // "wireguard.local_address" with no index, and a bad header name and a bad header value both
  // give "naive.extra_headers".
  const Case cases[] = {
      {[&](Server& s) { s.name = bad; }, "name"},
      {[&](Server& s) { s.link = bad; }, "link"},
      {[&](Server& s) { s.transport.path = bad; }, "transport.path"},
      {[&](Server& s) { s.tls.alpn.push_back(bad); }, "tls.alpn"},
      {[&](Server& s) {
         s.tls.reality = Reality{"k", bad};
       },
       "tls.reality.short_id"},
      {[&](Server& s) {
         s.wireguard.emplace().local_address = {"10.0.0.2/32", bad};
       },
       "wireguard.local_address"},
      {[&](Server& s) { s.naive.emplace().extra_headers[bad] = "v"; }, "naive.extra_headers"},
      {[&](Server& s) { s.naive.emplace().extra_headers["X"] = bad; }, "naive.extra_headers"},
      {[&](Server& s) { s.shadowtls.emplace().shadowsocks_user_psk = bad; },
       "shadowtls.shadowsocks_user_psk"},
      {[&](Server& s) { s.snell.emplace().obfs_host = bad; }, "snell.obfs_host"},
      {[&](Server& s) { s.mieru.emplace().handshake_mode = bad; }, "mieru.handshake_mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Server s = wsServer();
    c.spoil(s);
    EXPECT_EQ(InvalidUTF8Field(s), c.field);
    EXPECT_FALSE(s.MarshalJSON());
  }
  // Multi-byte text of two, three and four bytes per character must pass, so the check cannot
  // simply demand ASCII.
  Server valid = wsServer();
  valid.name = "Zürich 🇨🇭";
  valid.shadowtls = ShadowTLSOptions{3, "hs.example", 443, "2022-blake3-aes-128-gcm", "ü", "€", 0};
  EXPECT_EQ(InvalidUTF8Field(valid), "");
  EXPECT_TRUE(valid.MarshalJSON());
}

// Every text field of a record with every block present, spoiled at once and then mended one at
// a time in the order of the JSON form: the field named is always the first spoiled one left, and
// the record writes as JSON exactly when none is named.
TEST(InvalidUTF8Field, NamesTheFirstInJSONOrderAndAgreesWithTheWriter) {
  // These bytes have the shape of a three-byte sequence but decode to U+D800, which UTF-8 forbids.
  // A check of lead and continuation bytes alone would let them through.
  const std::string bad = "\xed\xa0\x80";  // an encoded surrogate
  Server s = wsServer();
  // The blocks must exist before the table below is built, since it takes the addresses of strings
  // inside them.
  s.tls.reality.emplace();
  s.hysteria2.emplace();
  s.tuic.emplace();
  s.wireguard.emplace();
  s.amneziawg.emplace();
  s.naive.emplace();
  s.shadowtls.emplace();
  s.mieru.emplace();
  s.snell.emplace();
  s.protocol = Protocol::kUnknown;  // its text is the record's own
  // The pointers lead into s itself. Replacing a block, or growing the ALPN or address list after
  // this point, would leave them dangling. The address entry and the X-Pad header are created
  // while the table is built, so that there is a string to point at. The rows must follow the
  // member order of the JSON form; a new text field needs a row at its place.
  std::vector<std::pair<std::string, std::string*>> fields = {
      {"name", &s.name},
      {"protocol", &s.unknown_protocol},
      {"address", &s.address},
      {"country", &s.country},
      {"uuid", &s.uuid},
      {"password", &s.password},
      {"username", &s.username},
      {"method", &s.method},
      {"security", &s.security},
      {"flow", &s.flow},
      {"transport.type", &s.transport.type},
      {"transport.path", &s.transport.path},
      {"transport.host", &s.transport.host},
      {"transport.mode", &s.transport.mode},
      {"transport.service_name", &s.transport.service_name},
      {"tls.server_name", &s.tls.server_name},
      {"tls.alpn", &s.tls.alpn.back()},
      {"tls.fingerprint", &s.tls.fingerprint},
      {"tls.reality.public_key", &s.tls.reality->public_key},
      {"tls.reality.short_id", &s.tls.reality->short_id},
      {"hysteria2.obfs_type", &s.hysteria2->obfs_type},
      {"hysteria2.obfs_password", &s.hysteria2->obfs_password},
      {"tuic.congestion_control", &s.tuic->congestion_control},
      {"tuic.udp_relay_mode", &s.tuic->udp_relay_mode},
      {"wireguard.private_key", &s.wireguard->private_key},
      {"wireguard.peer_public_key", &s.wireguard->peer_public_key},
      {"wireguard.pre_shared_key", &s.wireguard->pre_shared_key},
      {"wireguard.local_address", &s.wireguard->local_address.emplace_back()},
      {"naive.extra_headers", &s.naive->extra_headers["X-Pad"]},
      {"shadowtls.handshake_host", &s.shadowtls->handshake_host},
      {"shadowtls.shadowsocks_method", &s.shadowtls->shadowsocks_method},
      {"shadowtls.shadowsocks_server_psk", &s.shadowtls->shadowsocks_server_psk},
      {"shadowtls.shadowsocks_user_psk", &s.shadowtls->shadowsocks_user_psk},
      {"mieru.profile", &s.mieru->profile},
      {"mieru.transport", &s.mieru->transport},
      {"mieru.multiplexing", &s.mieru->multiplexing},
      {"mieru.handshake_mode", &s.mieru->handshake_mode},
      {"snell.network", &s.snell->network},
      {"snell.obfs_mode", &s.snell->obfs_mode},
      {"snell.obfs_host", &s.snell->obfs_host},
      {"link", &s.link},
  };
  // All fields are spoiled before the first check. With only one bad field at a time, the order in
  // which the search visits them would go untested.
  for (auto& [name, text] : fields) *text = "ok " + bad;
  // Each pass expects the current row to be named and then mends it: once name is repaired,
  // protocol must be reported next, and so on down to link.
  for (auto& [name, text] : fields) {
    SCOPED_TRACE(name);
    EXPECT_EQ(InvalidUTF8Field(s), name);
    EXPECT_FALSE(s.MarshalJSON());
    *text = "ok é";
  }
  EXPECT_EQ(InvalidUTF8Field(s), "");
  EXPECT_TRUE(s.MarshalJSON());
}

// Checks the stream operator, String and GoogleTest's own printer. The last matters because a
// failed comparison of two records prints both, and the password and uuid would otherwise land in
// the test log.
TEST(Server, PrintsRedacted) {
  Server s = wsServer();
  s.password = "hunter2";
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "Server([redacted])");
  EXPECT_EQ(s.String(), "Server([redacted])");
  EXPECT_EQ(::testing::PrintToString(s), "Server([redacted])");
}

}  // namespace
}  // namespace quilo::server
