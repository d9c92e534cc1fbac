#include "service/engineconfig/config.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json/json.h"
#include "proxyengine/config/engine.h"
#include "service/link/link.h"

namespace quilo::engineconfig {
namespace {

using server::Server;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kPBK = base::Base64Encode(std::string(32, '\x11'), base::Base64Alphabet::kUrl,
                                            base::Base64Padding::kUnpadded);
const std::string kPSK16 = base::Base64Encode(std::string(16, 'k'));

const std::string kHead =
    R"({"log":{"level":"warn"},"dns":{"servers":[{"type":"local","tag":"dns-local"},)"
    R"({"type":"https","tag":"dns-remote","server":"1.1.1.1","server_port":443,)"
    R"("path":"/dns-query","detour":"proxy"}],"final":"dns-remote","strategy":"ipv4_only"},)"
    R"("inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30",)"
    R"("fdfe:dcba:9876::1/126"],"mtu":9000,"auto_route":true,"stack":"system"}],)"
    R"("route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},)"
    R"({"ip_is_private":true,"outbound":"direct"})";
const std::string kRouteTail =
    R"(],"final":"proxy","auto_detect_interface":true,"default_domain_resolver":"dns-local"},)"
    R"("experimental":{"clash_api":{"external_controller":""}},"outbounds":[)";
const std::string kDirect = R"({"type":"direct","tag":"direct"}]})";
const std::string kPlaceholder =
    R"({"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":1},)";

Server reality() {
  Server s;
  s.protocol = server::Protocol::kVLESS;
  s.address = "203.0.113.10";
  s.port = 443;
  s.uuid = kUUID;
  s.flow = "xtls-rprx-vision";
  s.tls.enabled = true;
  s.tls.server_name = "www.example.org";
  s.tls.reality = server::Reality{kPBK, "ab"};
  return s;
}

Server mieru(std::string address) {
  Server s;
  s.protocol = server::Protocol::kMieru;
  s.address = std::move(address);
  s.port = 8964;
  s.username = "u";
  s.password = "p";
  s.mieru = server::MieruOptions{"default", "TCP", 1400, "MULTIPLEXING_LOW", ""};
  return s;
}

Server amneziawg(int64_t mtu) {
  Server s;
  s.protocol = server::Protocol::kAmneziaWG;
  s.address = "198.51.100.1";
  s.port = 51820;
  s.wireguard = server::WireGuardOptions{"priv", "peer", "", {"10.8.0.2/32"}, {}, mtu};
  s.amneziawg = server::AmneziaWGOptions{4, 40, 70, 0, 0, 1, 2, 3, 4};
  return s;
}

TEST(BuildConfig, GoldenWholeConfiguration) {
  auto text = BuildConfig(DefaultOptions(), reality());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, kHead + kRouteTail +
                       R"({"type":"vless","tag":"proxy","server":"203.0.113.10",)"
                       R"("server_port":443,"uuid":")" +
                       kUUID +
                       R"(","flow":"xtls-rprx-vision","tls":{"enabled":true,)"
                       R"("server_name":"www.example.org","utls":{"enabled":true,)"
                       R"("fingerprint":"chrome"},"reality":{"enabled":true,"public_key":")" +
                       kPBK + R"(","short_id":"ab"}}},)" + kDirect);

  auto companion = BuildConfig(DefaultOptions(), mieru("m.example"));
  ASSERT_TRUE(companion) << companion.error().Text();
  EXPECT_EQ(*companion, kHead + R"(,{"domain":"m.example","outbound":"direct"})" + kRouteTail +
                            kPlaceholder + kDirect);
}

TEST(BuildConfig, OptionsAndMTU) {
  Options o{"", 0, "", ""};
  auto text = BuildConfig(o, reality());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(kHead)) << *text;  // warn, 9000, system, 1.1.1.1

  o = Options{"debug", 1500, "system", "9.9.9.9"};
  text = BuildConfig(o, reality());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("log":{"level":"debug"})"), std::string::npos);
  EXPECT_NE(text->find(R"("mtu":1500)"), std::string::npos);
  EXPECT_NE(text->find(R"("server":"9.9.9.9")"), std::string::npos);

  struct Case {
    Server server;
    int64_t options_mtu;
    std::string mtu;
  };
  Server wg = amneziawg(1280);
  wg.protocol = server::Protocol::kWireGuard;
  Server not_wg = reality();
  not_wg.wireguard = server::WireGuardOptions{.mtu = 1280};
  const Case cases[] = {
      {amneziawg(1280), 9000, R"("mtu":1280)"},
      {amneziawg(9200), 9000, R"("mtu":9000)"},
      {amneziawg(0), 9000, R"("mtu":9000)"},
      {amneziawg(1280), -5, R"("mtu":1280)"},
      {wg, 9000, R"("mtu":1280)"},
      {not_wg, 9000, R"("mtu":9000)"},
  };
  for (const Case& c : cases) {
    Options opts = DefaultOptions();
    opts.mtu = c.options_mtu;
    auto t = BuildConfig(opts, c.server);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_NE(t->find(c.mtu), std::string::npos) << c.server.ProtocolText() << " " << c.mtu;
  }
}

TEST(BuildConfig, CompanionEndpointRule) {
  struct Case {
    std::string address, rule;
  };
  const Case cases[] = {
      {"m.example", R"({"domain":"m.example","outbound":"direct"})"},
      {"203.0.113.7", R"({"ip_cidr":"203.0.113.7/32","outbound":"direct"})"},
      {"::ffff:203.0.113.7", R"({"ip_cidr":"203.0.113.7/32","outbound":"direct"})"},
      {"2001:DB8::7", R"({"ip_cidr":"2001:db8::7/128","outbound":"direct"})"},
  };
  for (const Case& c : cases) {
    auto t = BuildConfig(DefaultOptions(), mieru(c.address));
    ASSERT_TRUE(t);
    EXPECT_NE(t->find(R"({"ip_is_private":true,"outbound":"direct"},)" + c.rule + "]"),
              std::string::npos)
        << c.address << "\n"
        << *t;
  }
}

TEST(BuildConfig, CompanionSelection) {
  Server trojan;
  trojan.protocol = server::Protocol::kTrojan;
  trojan.address = "t.example";
  trojan.port = 443;
  trojan.password = "p";
  trojan.tls.enabled = true;
  EXPECT_FALSE(IsCompanion(trojan));
  auto refused = BuildCompanionConfig(DefaultOptions(), trojan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported companion server");
  auto direct = BuildConfig(DefaultOptions(), trojan);
  ASSERT_TRUE(direct);
  EXPECT_NE(direct->find(R"({"type":"trojan","tag":"proxy")"), std::string::npos);

  Server xhttp = reality();
  xhttp.transport.type = "xhttp";
  EXPECT_TRUE(IsCompanion(xhttp));
  EXPECT_TRUE(IsCompanion(amneziawg(0)));
  EXPECT_TRUE(IsCompanion(mieru("m")));

  // Plain-TCP Reality runs directly with BuildConfig, through a companion on request.
  EXPECT_FALSE(IsCompanion(reality()));
  auto tcp_reality = BuildCompanionConfig(DefaultOptions(), reality());
  ASSERT_TRUE(tcp_reality);
  EXPECT_NE(tcp_reality->find(kPlaceholder), std::string::npos);
  Server insecure = reality();
  insecure.tls.insecure = true;
  EXPECT_FALSE(BuildCompanionConfig(DefaultOptions(), insecure));
  Server ws = reality();
  ws.transport.type = "ws";
  EXPECT_FALSE(BuildCompanionConfig(DefaultOptions(), ws));
}

TEST(Rewrite, PortAndExclusions) {
  auto config = BuildConfig(DefaultOptions(), mieru("m.example"));
  ASSERT_TRUE(config);

  auto port_only = RewriteCompanionProxyWithRoutes(*config, "127.0.0.1:52001", {});
  ASSERT_TRUE(port_only) << port_only.error().Text();
  std::string expected = *config;
  expected.replace(expected.find(R"("server_port":1})"), 16, R"("server_port":52001})");
  EXPECT_EQ(*port_only, expected);

  auto routed = RewriteCompanionProxyWithRoutes(*config, "127.0.0.1:52001",
                                                {"198.51.100.4/32", "198.51.100.4/32"});
  ASSERT_TRUE(routed) << routed.error().Text();
  auto doc = json::Parse(*routed, 1 << 20);
  ASSERT_TRUE(doc);
  const json::Value& tun = doc->Find("inbounds")->Items()[0];
  EXPECT_EQ(json::Write(*tun.Find("route_exclude_address")).value(), R"(["198.51.100.4/32"])");
  const auto& rules = doc->Find("route")->Find("rules")->Items();
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(json::Write(rules[4]).value(), R"({"ip_cidr":"198.51.100.4/32","outbound":"direct"})");
  EXPECT_EQ(doc->Find("outbounds")->Items()[0].Find("server_port")->NumberText(), "52001");
  EXPECT_TRUE(CheckConfig(*routed).ok()) << CheckConfig(*routed).Text();
}

TEST(Rewrite, MergesExistingExclusions) {
  std::string config =
      R"({"inbounds":[{"type":"mixed"},{"type":"tun","route_exclude_address":)"
      R"(["10.0.0.0/8","2001:DB8::1/128","198.51.100.4/32"]}],)"
      R"("route":{"rules":[]},"outbounds":[{"type":"socks","server":"127.0.0.1"}]})";
  auto out = RewriteCompanionProxyWithRoutes(config, "127.0.0.1:2",
                                             {"2001:db8:0:0::1/128", "198.51.100.4/32"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, R"({"inbounds":[{"type":"mixed"},{"type":"tun","route_exclude_address":)"
                  R"(["2001:db8::1/128","198.51.100.4/32","10.0.0.0/8"]}],)"
                  R"("route":{"rules":[{"ip_cidr":"2001:db8::1/128","outbound":"direct"},)"
                  R"({"ip_cidr":"198.51.100.4/32","outbound":"direct"},)"
                  R"({"ip_cidr":"10.0.0.0/8","outbound":"direct"}]},)"
                  R"("outbounds":[{"type":"socks","server":"127.0.0.1","server_port":2}]})");
}

TEST(Rewrite, Refusals) {
  auto config = BuildConfig(DefaultOptions(), mieru("m.example"));
  ASSERT_TRUE(config);
  const std::string socks = R"("outbounds":[{"type":"socks","server":"127.0.0.1"}])";
  struct Case {
    std::string config, proxy;
    std::vector<std::string> exclusions;
    std::string error;
  };
  const Case cases[] = {
      {*config, "127.0.0.1:0", {}, "companion proxy address is invalid"},
      {*config, "localhost:1080", {}, "companion proxy address is invalid"},
      {*config, "127.0.0.2:1080", {}, "companion proxy address is invalid"},
      {*config, "127.0.0.1:65536", {}, "companion proxy address is invalid"},
      {*config, "127.0.0.1", {}, "companion proxy address is invalid"},
      {*config, "127.0.0.1:+80", {}, "companion proxy address is invalid"},
      {*config, "127.0.0.1:1", {"198.51.100.0/24"}, "companion route exclusion is invalid"},
      {*config, "127.0.0.1:1", {"198.51.100.4"}, "companion route exclusion is invalid"},
      {*config, "127.0.0.1:1", {"2001:db8::/64"}, "companion route exclusion is invalid"},
      {"{", "127.0.0.1:1", {}, "companion tunnel configuration is malformed"},
      {"[]", "127.0.0.1:1", {}, "companion tunnel configuration is malformed"},
      {R"({"outbounds":[]})", "127.0.0.1:1", {}, "companion tunnel configuration has no outbound"},
      {R"({"outbounds":{}})", "127.0.0.1:1", {}, "companion tunnel configuration has no outbound"},
      {R"({"outbounds":[{"type":"direct","server":"127.0.0.1"}]})",
       "127.0.0.1:1",
       {},
       "companion tunnel configuration has no proxy placeholder"},
      {R"({"outbounds":[{"type":"socks","server":"10.0.0.1"}]})",
       "127.0.0.1:1",
       {},
       "companion tunnel configuration has no proxy placeholder"},
      {R"({"outbounds":["socks"]})",
       "127.0.0.1:1",
       {},
       "companion tunnel configuration has no proxy placeholder"},
      {"{" + socks + "}",
       "127.0.0.1:1",
       {"198.51.100.4/32"},
       "companion tunnel configuration has no TUN inbound"},
      {R"({"inbounds":{"type":"tun"},)" + socks + "}",
       "127.0.0.1:1",
       {"198.51.100.4/32"},
       "companion tunnel configuration has no TUN inbound"},
      {R"({"inbounds":[{"type":"tun","route_exclude_address":"10.0.0.0/8"}],)" + socks + "}",
       "127.0.0.1:1",
       {"198.51.100.4/32"},
       "companion tunnel route exclusions are malformed"},
      {R"({"inbounds":[{"type":"tun","route_exclude_address":[8]}],)" + socks + "}",
       "127.0.0.1:1",
       {"198.51.100.4/32"},
       "companion tunnel route exclusions are malformed"},
      {R"({"inbounds":[{"type":"tun"}],)" + socks + "}",
       "127.0.0.1:1",
       {"198.51.100.4/32"},
       "companion tunnel configuration has no route section"},
      {R"({"inbounds":[{"type":"tun"}],"route":{},)" + socks + "}",
       "127.0.0.1:1",
       {"198.51.100.4/32"},
       "companion tunnel configuration has no route rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + c.proxy);
    auto out = RewriteCompanionProxyWithRoutes(c.config, c.proxy, c.exclusions);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

// Every configuration the builder makes is one the engine accepts.
TEST(CheckConfig, AcceptsWhatTheBuilderMakes) {
  const std::string links[] = {
      "vless://" + kUUID + "@v.example:443?security=reality&sni=www.example.org&pbk=" + kPBK +
          "&sid=0a&flow=xtls-rprx-vision#R",
      "vless://" + kUUID + "@v.example:443?type=ws&security=tls&path=/ws&host=cdn.example&alpn=h2",
      "vless://" + kUUID + "@v.example:443?type=grpc&serviceName=g&security=tls&fp=safari",
      "vless://" + kUUID + "@v.example:443?type=httpupgrade&security=none",
      "vless://" + kUUID + "@v.example:443?type=h2&security=tls&allowInsecure=1",
      "vless://" + kUUID + "@v.example:443?type=xhttp&security=tls&mode=stream-one",
      "vless://" + kUUID + "@[2001:db8::5]:443",
      "trojan://pw@t.example:443?type=grpc&serviceName=svc",
      "trojan://user:pw@t.example:443?security=reality&pbk=" + kPBK,
      "vmess://" + base::Base64Encode(R"({"add":"m.example","port":"443","id":")" + kUUID +
                                      R"(","aid":"0","net":"ws","path":"/v","tls":"tls"})"),
      "ss://" + base::Base64Encode("2022-blake3-aes-128-gcm:" + kPSK16) + "@s.example:8388#S",
      "ss://" + base::Base64Encode("aes-256-gcm:p@ss@[2001:db8::9]:8388"),
      "shadowtls://pw@st.example:443?sni=cover.example&ss_method=2022-blake3-aes-128-gcm&"
      "ss_server_psk=" +
          kPSK16 + "&ss_user_psk=" + kPSK16 + "&ss_port=8388",
      "snell://uk:psk@sn.example:6333?version=4&obfs=http&obfs-host=o.example&network=tcp",
      "snell://uk:psk@sn.example:6333",
      "anytls://pw@a.example?sni=front.example&insecure=1",
      "hy2://user:pw@h.example?sni=front.example&alpn=h3&obfs=salamander&obfs-password=o",
      "tuic://" + kUUID + ":pw@t.example:443?congestion_control=bbr&udp_relay_mode=quic&alpn=h3",
      "naive+quic://u:p@n.example?insecure_concurrency=2&header-X-Client=q",
      "naive+https://u:p@n.example:8443",
      "http://u:p@p.example:8080",
      "https://" + base::Base64Encode("u:p") + "@p.example:8443",
      "socks5://p.example:1080",
      "mierus://u:p@m.example?profile=default&port=8964&protocol=tcp",
      "awg://priv@198.51.100.1:51820?publickey=peer&address=10.8.0.2&jc=4&jmin=40&jmax=70&"
      "s1=50&s2=100&h1=5&h2=6&h3=7&h4=8",
  };
  for (const std::string& link : links) {
    auto s = link::Parse(link);
    ASSERT_TRUE(s) << link << ": " << s.error().Text();
    auto config = BuildConfig(DefaultOptions(), *s);
    ASSERT_TRUE(config) << link << ": " << config.error().Text();
    base::Error err = CheckConfig(*config);
    EXPECT_TRUE(err.ok()) << link << ": " << err.Text();
  }

  auto with = [](std::string protocol, auto fill) {
    Server s;
    s.SetProtocol(std::move(protocol));
    s.address = "p.example";
    s.port = 8443;
    fill(s);
    return s;
  };
  const Server servers[] = {
      with("shadowsocks", [](Server& s) { s.method = "chacha20-ietf-poly1305", s.password = "p"; }),
      with("shadowsocks",
           [](Server& s) { s.method = "2022-blake3-aes-128-gcm", s.password = kPSK16; }),
      with("hysteria2",
           [](Server& s) {
             s.password = "p";
             s.tls.enabled = true;
             s.tls.alpn = {"h3"};
             s.hysteria2 = server::Hysteria2Options{"salamander", "o"};
           }),
      with("tuic",
           [](Server& s) {
             s.uuid = kUUID;
             s.password = "p";
             s.tls.enabled = true;
             s.tuic = server::TUICOptions{"bbr", "quic"};
           }),
      with("naive",
           [](Server& s) {
             s.username = "u";
             s.password = "p";
             s.tls.enabled = true;
             s.naive = server::NaiveOptions{true, 2, {{"X-Client", "q"}}};
           }),
      with("snell",
           [](Server& s) {
             s.password = "psk";
             s.snell = server::SnellOptions{4, "tcp", "tls", "o.example"};
           }),
      with("shadowtls",
           [](Server& s) {
             s.password = "p";
             s.tls.enabled = true;
             s.tls.server_name = "cover.example";
             s.shadowtls = server::ShadowTLSOptions{
                 3, "cover.example", 443, "2022-blake3-aes-128-gcm", kPSK16, kPSK16, 8388};
           }),
      with("anytls",
           [](Server& s) {
             s.password = "p";
             s.tls.enabled = true;
           }),
      with("http",
           [](Server& s) {
             s.username = "u";
             s.password = "p";
             s.tls.enabled = true;
           }),
      with("http", [](Server&) {}),
      with("socks",
           [](Server& s) {
             s.username = "u";
             s.password = "p";
           }),
      mieru("m.example"),
      mieru("203.0.113.7"),
      amneziawg(1280),
  };
  for (const Server& s : servers) {
    auto config = BuildConfig(DefaultOptions(), s);
    ASSERT_TRUE(config) << s.ProtocolText() << ": " << config.error().Text();
    base::Error err = CheckConfig(*config);
    EXPECT_TRUE(err.ok()) << s.ProtocolText() << ": " << err.Text() << "\n" << *config;
  }
  EXPECT_EQ(config::LiveInstances(), 0u);
}

TEST(CheckConfig, RefusesWithTheEnginesErrorAndLeavesNothing) {
  auto good = BuildConfig(DefaultOptions(), reality());
  ASSERT_TRUE(good);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = *good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string config;
    base::Error kind;
    std::string text;
  };
  const Case cases[] = {
      {"not json", config::ErrDecode, "decode config: document: "},
      {replaced(R"("log":)", R"("logging":)"), config::ErrDecode,
       "decode config: document: unknown key \"logging\""},
      {replaced(R"({"type":"direct")", R"({"type":"warp")"), config::ErrDecode,
       "decode config: outbounds[1]: unknown outbound type \"warp\""},
      {replaced(R"("server_port":443,"uuid")", R"("server_port":"443","uuid")"),
       config::ErrDecode, "decode config: outbounds[0]: "},
      {replaced(kUUID, "not-a-uuid"), config::ErrInvalid,
       "invalid config: outbounds[0]: uuid is not a UUID"},
      {replaced(R"("final":"proxy")", R"("final":"nowhere")"), config::ErrInvalid,
       "invalid config: route.final: names no outbound"},
      {replaced(R"("external_controller":"")", R"("external_controller":"127.0.0.1:9090")"),
       config::ErrInvalid,
       "invalid config: experimental.clash_api.external_controller: a control listener is not "
       "available in this engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    base::Error err = CheckConfig(c.config);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(base::Is(err, c.kind)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    EXPECT_EQ(config::LiveInstances(), 0u);
  }
}

}  // namespace
}  // namespace quilo::engineconfig
