#include "service/engineconfig/outbound.h"

#include <gtest/gtest.h>

#include <functional>

#include "service/link/link.h"

namespace quilo::engineconfig {
namespace {

using server::Server;

Server base(std::string protocol) {
  Server s;
  s.SetProtocol(std::move(protocol));
  s.address = "s.example";
  s.port = 443;
  return s;
}

std::string render(const Server& s) {
  auto chain = OutboundChain("proxy", s);
  if (!chain) return "error: " + chain.error().Text();
  std::string out;
  for (const auto& o : *chain) {
    auto text = json::Write(o);
    out += (out.empty() ? "" : "\n") + (text ? *text : "unwritable");
  }
  return out;
}

// Server -> outbound JSON, one row per shape that matters.
TEST(Outbound, GoldenTable) {
  struct Case {
    std::string what;
    std::function<Server()> make;
    std::string json;
  };
  const std::string head = R"("tag":"proxy","server":"s.example","server_port":443)";
  const Case cases[] = {
      {"vless plain",
       [] {
         Server s = base("vless");
         s.uuid = "u";
         return s;
       },
       R"({"type":"vless",)" + head + R"(,"uuid":"u"})"},
      {"vless reality, no fingerprint: utls chrome",
       [] {
         Server s = base("vless");
         s.uuid = "u";
         s.flow = "xtls-rprx-vision";
         s.tls.enabled = true;
         s.tls.server_name = "front.example";
         s.tls.reality = server::Reality{"PK", "ab12"};
         return s;
       },
       R"({"type":"vless",)" + head +
           R"(,"uuid":"u","flow":"xtls-rprx-vision","tls":{"enabled":true,)"
           R"("server_name":"front.example","utls":{"enabled":true,"fingerprint":"chrome"},)"
           R"("reality":{"enabled":true,"public_key":"PK","short_id":"ab12"}}})"},
      {"vless reality without short id, own fingerprint",
       [] {
         Server s = base("vless");
         s.uuid = "u";
         s.tls.enabled = true;
         s.tls.fingerprint = "firefox";
         s.tls.reality = server::Reality{"PK", ""};
         return s;
       },
       R"({"type":"vless",)" + head +
           R"(,"uuid":"u","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"},)"
           R"("reality":{"enabled":true,"public_key":"PK"}}})"},
      {"vless tls disabled keeps no tls, ws with host header",
       [] {
         Server s = base("vless");
         s.uuid = "u";
         s.tls.server_name = "ignored.example";
         s.transport = server::Transport{"ws", "/w", "cdn.example", "", ""};
         return s;
       },
       R"({"type":"vless",)" + head +
           R"(,"uuid":"u","transport":{"type":"ws","path":"/w","headers":{"Host":"cdn.example"}}})"},
      {"vmess defaults",
       [] {
         Server s = base("vmess");
         s.uuid = "u";
         return s;
       },
       R"({"type":"vmess",)" + head + R"(,"uuid":"u","alter_id":0,"security":"auto"})"},
      {"vmess grpc over tls with alpn and insecure",
       [] {
         Server s = base("vmess");
         s.uuid = "u";
         s.alter_id = 2;
         s.security = "aes-128-gcm";
         s.tls.enabled = true;
         s.tls.insecure = true;
         s.tls.alpn = {"h2"};
         s.transport = server::Transport{"grpc", "", "", "", "svc"};
         return s;
       },
       R"({"type":"vmess",)" + head +
           R"(,"uuid":"u","alter_id":2,"security":"aes-128-gcm","tls":{"enabled":true,)"
           R"("insecure":true,"alpn":["h2"]},"transport":{"type":"grpc","service_name":"svc"}})"},
      {"trojan httpupgrade",
       [] {
         Server s = base("trojan");
         s.password = "p";
         s.tls.enabled = true;
         s.tls.server_name = "s.example";
         s.transport = server::Transport{"httpupgrade", "/u", "h.example", "", ""};
         return s;
       },
       R"({"type":"trojan",)" + head +
           R"(,"password":"p","tls":{"enabled":true,"server_name":"s.example"},)"
           R"("transport":{"type":"httpupgrade","path":"/u","host":"h.example"}})"},
      {"trojan http transport: host as a one-element list",
       [] {
         Server s = base("trojan");
         s.password = "p";
         s.transport = server::Transport{"http", "/h", "h.example", "", ""};
         return s;
       },
       R"({"type":"trojan",)" + head +
           R"(,"password":"p","transport":{"type":"http","path":"/h","host":["h.example"]}})"},
      {"shadowsocks never gets tls",
       [] {
         Server s = base("shadowsocks");
         s.method = "aes-256-gcm";
         s.password = "p";
         s.tls.enabled = true;
         return s;
       },
       R"({"type":"shadowsocks",)" + head + R"(,"method":"aes-256-gcm","password":"p"})"},
      {"hysteria2 with obfs",
       [] {
         Server s = base("hysteria2");
         s.password = "p";
         s.tls.enabled = true;
         s.tls.alpn = {"h3"};
         s.hysteria2 = server::Hysteria2Options{"salamander", "op"};
         return s;
       },
       R"({"type":"hysteria2",)" + head +
           R"(,"password":"p","obfs":{"type":"salamander","password":"op"},)"
           R"("tls":{"enabled":true,"alpn":["h3"]}})"},
      {"hysteria2 obfs block without type",
       [] {
         Server s = base("hysteria2");
         s.password = "p";
         s.hysteria2 = server::Hysteria2Options{"", "op"};
         return s;
       },
       R"({"type":"hysteria2",)" + head + R"(,"password":"p"})"},
      {"tuic",
       [] {
         Server s = base("tuic");
         s.uuid = "u";
         s.password = "p";
         s.tls.enabled = true;
         s.tuic = server::TUICOptions{"bbr", ""};
         return s;
       },
       R"({"type":"tuic",)" + head +
           R"(,"uuid":"u","password":"p","congestion_control":"bbr","tls":{"enabled":true}})"},
      {"naive",
       [] {
         Server s = base("naive");
         s.username = "u";
         s.tls.enabled = true;
         s.naive = server::NaiveOptions{true, 3, {{"X-B", "2"}, {"X-A", "1"}}};
         return s;
       },
       R"({"type":"naive",)" + head +
           R"(,"username":"u","password":"","insecure_concurrency":3,"quic":true,)"
           R"("extra_headers":{"X-A":"1","X-B":"2"},"tls":{"enabled":true}})"},
      {"snell without options",
       [] {
         Server s = base("snell");
         s.password = "psk";
         return s;
       },
       R"({"type":"snell",)" + head + R"(,"version":4,"psk":"psk","userkey":""})"},
      {"snell obfs off is not written",
       [] {
         Server s = base("snell");
         s.password = "psk";
         s.snell = server::SnellOptions{0, "tcp", "off", "o.example"};
         return s;
       },
       R"({"type":"snell",)" + head +
           R"(,"version":4,"psk":"psk","userkey":"","network":"tcp","obfs_host":"o.example"})"},
      {"anytls",
       [] {
         Server s = base("anytls");
         s.password = "p";
         s.tls.enabled = true;
         return s;
       },
       R"({"type":"anytls",)" + head + R"(,"password":"p","tls":{"enabled":true}})"},
      {"http without credentials", [] { return base("http"); }, R"({"type":"http",)" + head + "}"},
      {"http with a user name only, over tls",
       [] {
         Server s = base("http");
         s.username = "u";
         s.tls.enabled = true;
         return s;
       },
       R"({"type":"http",)" + head + R"(,"username":"u","password":"","tls":{"enabled":true}})"},
      {"socks: version as text, no tls",
       [] {
         Server s = base("socks");
         s.password = "p";
         s.tls.enabled = true;
         return s;
       },
       R"({"type":"socks",)" + head + R"(,"version":"5","username":"","password":"p"})"},
      {"shadowtls chain",
       [] {
         Server s = base("shadowtls");
         s.password = "stp";
         s.tls.enabled = true;
         s.tls.server_name = "cover.example";
         s.shadowtls =
             server::ShadowTLSOptions{0, "", 0, "2022-blake3-aes-128-gcm", "S", "U", 8388};
         return s;
       },
       R"({"type":"shadowsocks","tag":"proxy","server":"s.example","server_port":8388,)"
       R"("method":"2022-blake3-aes-128-gcm","password":"S:U","network":"tcp",)"
       R"("detour":"proxy-shadowtls"})"
       "\n"
       R"({"type":"shadowtls","tag":"proxy-shadowtls","server":"s.example","server_port":443,)"
       R"("version":3,"password":"stp","tls":{"enabled":true,"server_name":"cover.example"}})"},
      {"shadowtls without inner profile",
       [] {
         Server s = base("shadowtls");
         s.shadowtls = server::ShadowTLSOptions{3, "", 0, "m", "S", "", 8388};
         return s;
       },
       "error: shadowtls requires an inner Shadowsocks-2022 profile"},
      {"wireguard", [] { return base("wireguard"); },
       "error: wireguard is an endpoint, not an outbound"},
      {"mieru", [] { return base("mieru"); },
       "error: server names a protocol this builder cannot render"},
      {"amneziawg", [] { return base("amneziawg"); },
       "error: server names a protocol this builder cannot render"},
      {"xhttp transport",
       [] {
         Server s = base("vless");
         s.transport.type = "xhttp";
         return s;
       },
       "error: server names a transport type this builder cannot render"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.make()), c.json) << c.what;
  }
}

// Share link -> outbound JSON: the link parsers and this renderer agree on every field.
TEST(Outbound, GoldenFromShareLinks) {
  struct Case {
    std::string link, json;
  };
  const Case cases[] = {
      {"ss://YWVzLTI1Ni1nY206cEBzcw@ss.example:8388#S",
       R"({"type":"shadowsocks","tag":"proxy","server":"ss.example","server_port":8388,)"
       R"("method":"aes-256-gcm","password":"p@ss"})"},
      {"shadowtls://st@st.example:443?version=2&sni=cover.example&handshake=hs.example&"
       "ss_method=2022-blake3-aes-128-gcm&ss_server_psk=S&ss_user_psk=U&ss_port=8388",
       R"({"type":"shadowsocks","tag":"proxy","server":"st.example","server_port":8388,)"
       R"("method":"2022-blake3-aes-128-gcm","password":"S:U","network":"tcp",)"
       R"("detour":"proxy-shadowtls"})"
       "\n"
       R"({"type":"shadowtls","tag":"proxy-shadowtls","server":"st.example","server_port":443,)"
       R"("version":2,"password":"st","tls":{"enabled":true,"server_name":"cover.example"}})"},
      {"shadowtls://st@st.example:443",
       "error: shadowtls requires an inner Shadowsocks-2022 profile"},
      {"snell://uk:psk@sn.example:6333?version=6&obfs=tls&obfs-host=o.example",
       R"({"type":"snell","tag":"proxy","server":"sn.example","server_port":6333,"version":6,)"
       R"("psk":"psk","userkey":"uk","obfs_mode":"tls","obfs_host":"o.example"})"},
      {"snell://uk:psk@sn.example:6333",
       R"({"type":"snell","tag":"proxy","server":"sn.example","server_port":6333,"version":4,)"
       R"("psk":"psk","userkey":"uk"})"},
      {"anytls://pw@a.example?insecure=1",
       R"({"type":"anytls","tag":"proxy","server":"a.example","server_port":443,"password":"pw",)"
       R"("tls":{"enabled":true,"server_name":"a.example","insecure":true}})"},
      {"hy2://u:p@hy.example:8443?sni=f.example&alpn=h3&obfs=salamander&obfs-password=o%2Bp",
       R"({"type":"hysteria2","tag":"proxy","server":"hy.example","server_port":8443,)"
       R"("password":"u:p","obfs":{"type":"salamander","password":"o+p"},)"
       R"("tls":{"enabled":true,"server_name":"f.example","alpn":["h3"]}})"},
      {"tuic://id:pw@tu.example:443?congestion_control=bbr",
       R"({"type":"tuic","tag":"proxy","server":"tu.example","server_port":443,"uuid":"id",)"
       R"("password":"pw","congestion_control":"bbr","udp_relay_mode":"native",)"
       R"("tls":{"enabled":true,"server_name":"tu.example"}})"},
      {"naive+quic://u:p@n.example?insecure_concurrency=2&header-X-B=2&header-X-A=1",
       R"({"type":"naive","tag":"proxy","server":"n.example","server_port":443,"username":"u",)"
       R"("password":"p","insecure_concurrency":2,"quic":true,"extra_headers":{"X-A":"1",)"
       R"("X-B":"2"},"tls":{"enabled":true,"server_name":"n.example"}})"},
      {"https://dTpw@px.example:8443",
       R"({"type":"http","tag":"proxy","server":"px.example","server_port":8443,)"
       R"("username":"u","password":"p","tls":{"enabled":true,"server_name":"px.example"}})"},
      {"socks5://px.example:1080",
       R"({"type":"socks","tag":"proxy","server":"px.example","server_port":1080,"version":"5"})"},
      {"wg://k@wg.example:51820?publickey=p&address=10.0.0.2",
       "error: wireguard is an endpoint, not an outbound"},
      {"mierus://u:p@m.example?profile=d&port=2000&protocol=tcp",
       "error: server names a protocol this builder cannot render"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto s = link::Parse(c.link);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(render(*s), c.json);
  }
}

TEST(Outbound, TagIsTheCallers) {
  Server s = base("anytls");
  auto o = Outbound("custom", s);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Find("tag")->AsString(), "custom");
}

}  // namespace
}  // namespace quilo::engineconfig
