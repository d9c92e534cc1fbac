// VLESS, Trojan and VMess links, with their transport, TLS and Reality blocks.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "service/link/link.h"

namespace quilo::link {
namespace {

using server::Server;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 32 bytes whose URL-safe form uses '-' and '_' (the standard form would use '+' and '/').
const std::string kKeyBytes(32, '\xfb');
const std::string kPBK =
    base::Base64Encode(kKeyBytes, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);

std::string vless(std::string_view query, std::string_view fragment = "") {
  std::string link = "vless://" + kUUID + "@example.com:443?" + std::string(query);
  if (!fragment.empty()) link += "#" + std::string(fragment);
  return link;
}

std::string vmess(std::string_view json) { return "vmess://" + base::Base64Encode(json); }

TEST(VLESS, WholeRecordWithReality) {
  std::string link = vless("type=tcp&security=reality&sni=www.example.org&fp=firefox&pbk=" + kPBK +
                               "&sid=0123abcd&flow=xtls-rprx-vision&alpn=h2,http/1.1",
                           "%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam");
  auto s = Parse(link);
  ASSERT_TRUE(s) << s.error().Text();
  Server want;
  want.name = "🇳🇱 Amsterdam";
  want.protocol = server::Protocol::kVLESS;
  want.address = "example.com";
  want.port = 443;
  want.country = "NL";
  want.uuid = kUUID;
  want.flow = "xtls-rprx-vision";
  want.tls.enabled = true;
  want.tls.server_name = "www.example.org";
  want.tls.alpn = {"h2", "http/1.1"};
  want.tls.fingerprint = "firefox";
  want.tls.reality = server::Reality{kPBK, "0123abcd"};
  want.link = link;
  EXPECT_EQ(*s, want);
  EXPECT_EQ(s->Variant(), "VLESS Reality");
}

TEST(VLESS, TransportAliases) {
  struct Case {
    std::string query, type, path, host, service;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"type=tcp&path=/x", "", "", "", ""},
      {"type=websocket&path=", "ws", "/", "", ""},
      {"type=ws&path=/a%20b&host=cdn.example", "ws", "/a b", "cdn.example", ""},
      {"type=h2&path=/h", "http", "/h", "", ""},
      {"type=http", "http", "/", "", ""},
      {"type=httpupgrade&host=u.example", "httpupgrade", "/", "u.example", ""},
      {"type=grpc&serviceName=svc&path=/ignored", "grpc", "", "", "svc"},
      {"type=grpc&servicename=svc", "grpc", "", "", ""},  // that exact spelling only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto s = Parse(vless(c.query));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->transport.type, c.type);
    EXPECT_EQ(s->transport.path, c.path);
    EXPECT_EQ(s->transport.host, c.host);
    EXPECT_EQ(s->transport.service_name, c.service);
  }
  for (const char* type : {"WS", "kcp", "quic", "Tcp"}) {
    auto s = Parse(vless(std::string("type=") + type));
    ASSERT_FALSE(s) << type;
    EXPECT_TRUE(base::Is(s.error(), ErrLinkUnsupported)) << type;
    EXPECT_TRUE(s.error().Text().starts_with("unsupported link: ")) << s.error().Text();
  }
}

TEST(VLESS, RealityKeysAndShortIDs) {
  struct Case {
    std::string pbk, sid, error;
  };
  std::string standard = base::Base64Encode(kKeyBytes, base::Base64Alphabet::kStandard,
                                            base::Base64Padding::kUnpadded);
  std::string padded =
      base::Base64Encode(kKeyBytes, base::Base64Alphabet::kUrl, base::Base64Padding::kPadded);
  std::string short_key = base::Base64Encode(std::string(31, 'k'), base::Base64Alphabet::kUrl,
                                             base::Base64Padding::kUnpadded);
  const std::string kBadKey = "reality public key is not a 32-byte raw-url-base64 x25519 key";
  const Case cases[] = {
      {kPBK, "", ""},
      {kPBK, "0123456789abcdef", ""},
      {kPBK, "ABCDEF", ""},
      {kPBK, "0123456789abcdef0", "reality short id is not hexadecimal"},  // 17 digits
      {kPBK, "0123456789abcdef01", "reality short id is wider than eight bytes"},
      {kPBK, "abc", "reality short id is not hexadecimal"},
      {kPBK, "zz", "reality short id is not hexadecimal"},
      {standard, "", kBadKey},  // '+' and '/'
      {padded, "", kBadKey},    // '='
      {short_key, "", kBadKey},
      {"", "", kBadKey},
  };
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pbk + " / " + c.sid);
    // The raw reading keeps '+', '/' and a trailing '=' as written.
    auto s = Parse(vless("security=reality&pbk=" + c.pbk + "&sid=" + c.sid));
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_TRUE(s->tls.reality);
      EXPECT_EQ(s->tls.reality->public_key, c.pbk);
      EXPECT_EQ(s->tls.reality->short_id, c.sid);
      EXPECT_TRUE(s->tls.enabled);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

TEST(VLESS, TLSFlowAndXHTTPRules) {
  struct Case {
    std::string query, error, flow;
    bool tls, insecure;
    std::string server_name, mode;
  };
  const Case cases[] = {
      {"type=xhttp", "xhttp transport requires TLS or Reality"},
      {"type=xhttp&security=none", "xhttp transport requires TLS or Reality"},
      {"type=xhttp&security=tls&flow=xtls-rprx-vision", "", "", true, false, "example.com", "auto"},
      {"type=xhttp&security=tls&mode=stream-two", "xhttp transport mode is invalid"},
      {"type=xhttp&security=tls&path=api", "xhttp transport path must begin with '/'"},
      {"type=xhttp&security=tls&mode=packet-up&sni=s.example", "", "", true, false, "s.example",
       "packet-up"},
      {"security=none&flow=x", "", "", false, false, "example.com", ""},
      {"flow=x", "", "", false, false, "example.com", ""},
      {"security=tls&flow=x", "", "x", true, false, "example.com", ""},
      {"security=TLS", "", "", false, false, "example.com", ""},
      {"security=tls&allowInsecure=0&insecure=1", "", "", true, true, "example.com", ""},
      {"security=tls&allowInsecure=yes", "", "", true, true, "example.com", ""},
      {"security=tls&sni=&allowInsecure=on", "", "", true, false, "example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto s = Parse(vless(c.query));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->flow, c.flow);
    EXPECT_EQ(s->tls.enabled, c.tls);
    EXPECT_EQ(s->tls.insecure, c.insecure);
    EXPECT_EQ(s->tls.server_name, c.server_name);
    EXPECT_EQ(s->transport.mode, c.mode);
  }
}

TEST(Trojan, PasswordAndAlwaysTLS) {
  struct Case {
    std::string link, error, password;
  };
  const Case cases[] = {
      {"trojan://secret@t.example:443", "", "secret"},
      {"trojan://user:pa%3Ass@t.example:443", "", "user:pa:ss"},
      {"trojan://user:@t.example:443", "", "user:"},
      {"trojan://t.example:443", "trojan link has no password"},
      {"trojan://@t.example:443", "trojan link has no password"},
      {"trojan://p@t.example:443?type=xhttp&security=tls",
       "unsupported link: transport type is "
       "outside the subset the proxy engine "
       "supports"},
      {"trojan://p@t.example", "link has no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto s = Parse(c.link);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->protocol, server::Protocol::kTrojan);
    EXPECT_EQ(s->password, c.password);
    EXPECT_TRUE(s->tls.enabled);
    EXPECT_EQ(s->tls.server_name, "t.example");
    EXPECT_EQ(s->Variant(), "Trojan TLS");
  }
  auto grpc = Parse("trojan://p@t.example:443?type=grpc&serviceName=g&sni=front.example#T");
  ASSERT_TRUE(grpc);
  EXPECT_EQ(grpc->transport.service_name, "g");
  EXPECT_EQ(grpc->tls.server_name, "front.example");
  EXPECT_TRUE(base::Is(Parse("trojan://p@t.example:443?type=kcp").error(), ErrLinkUnsupported));
}

TEST(VMess, Payloads) {
  struct Case {
    std::string json, error;
    uint16_t port;
    int64_t alter_id;
  };
  const std::string base = R"("add":"v.example","id":")" + kUUID + R"(")";
  const Case cases[] = {
      {"{" + base + R"(,"port":"443"})", "", 443, 0},
      {"{" + base + R"(,"port":443})", "", 443, 0},
      {"{" + base + R"(,"PORT":443,"Aid":"64"})", "", 443, 64},
      {"{" + base + R"(,"port":443,"aid":1.5})", "", 443, 0},
      {"{" + base + R"(,"port":443,"aid":"abc"})", "vmess payload is not valid JSON"},
      {"{" + base + R"(,"port":443,"aid":""})", "vmess payload is not valid JSON"},
      {"{" + base + R"(,"port":""})", "vmess payload is not valid JSON"},
      {"{" + base + R"(,"port":443,"ps":7})", "vmess payload is not valid JSON"},
      {"{" + base + R"(,"port":443,"tls":true})", "vmess payload is not valid JSON"},
      {"{" + base + R"(,"port":443}{})", "vmess payload is not valid JSON"},
      {"[1]", "vmess payload is not valid JSON"},
      {"{" + base + R"(,"port":0})", "vmess payload has an invalid port"},
      {"{" + base + R"(,"port":"65536"})", "vmess payload has an invalid port"},
      {"{" + base + R"(,"port":443.0})", "vmess payload has an invalid port"},
      {"{" + base + "}", "vmess payload has an invalid port"},
      {R"({"add":"v.example","port":443})", "vmess payload has no id"},
      {R"({"id":"x","port":443})", "vmess payload has no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = Parse(vmess(c.json));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->alter_id, c.alter_id);
  }
  EXPECT_EQ(Parse("vmess://%%%").error().Text(), "vmess link is not valid base64");
}

TEST(VMess, FieldsTransportAndTLS) {
  std::string json = R"({"v":"2","ps":"Tokyo 🇯🇵","add":"v.example","port":8443,"id":")" + kUUID +
                     R"(","aid":0,"scy":"","net":"grpc","path":"svc","host":"H.example",)"
                     R"("tls":"tls","alpn":"h2, http/1.1","fp":"chrome"})";
  auto s = Parse(vmess(json) + "#ignored");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->name, "Tokyo 🇯🇵");
  EXPECT_EQ(s->country, "JP");
  EXPECT_EQ(s->security, "auto");
  EXPECT_EQ(s->transport.type, "grpc");
  EXPECT_EQ(s->transport.service_name, "svc");
  EXPECT_TRUE(s->tls.enabled);
  EXPECT_EQ(s->tls.server_name, "H.example");  // "sni" empty: the host
  EXPECT_EQ(s->tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(s->tls.fingerprint, "chrome");
  EXPECT_FALSE(s->tls.reality);
  EXPECT_EQ(s->Variant(), "VMess gRPC");

  struct Case {
    std::string extra;
    bool tls;
    std::string server_name, error;
  };
  const Case cases[] = {
      {R"("tls":"TLS")", false, "v.example"},
      {R"("tls":"tls","sni":"s.example","host":"h.example")", true, "s.example"},
      {R"("net":"ws","host":"h.example","path":"")", false, "h.example"},
      {R"("net":"kcp")", false, "", "unsupported"},
      {R"("net":"xhttp","tls":"tls")", false, "", "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto v = Parse(vmess(R"({"add":"v.example","port":1,"id":"x",)" + c.extra + "}"));
    if (!c.error.empty()) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(base::Is(v.error(), ErrLinkUnsupported));
      continue;
    }
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->tls.enabled, c.tls);
    EXPECT_EQ(v->tls.server_name, c.server_name);
    EXPECT_FALSE(v->tls.insecure);
  }
}

}  // namespace
}  // namespace quilo::link
