#include "tools/linkinfo/linkinfo.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "service/link/link.h"

namespace quilo::linkinfo {
namespace {

const std::string kUUID = "5ec2e7a1-0000-4000-8000-5ec2e7a10000";
const std::string kPBK = base::Base64Encode(std::string(32, '\x5e'), base::Base64Alphabet::kUrl,
                                            base::Base64Padding::kUnpadded);

void expectNoSecrets(const std::string& report, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " shows in\n" << report;
  }
}

TEST(Describe, LinksPrintWithoutSecrets) {
  struct Case {
    std::string link;
    std::vector<std::string> secrets;
    std::string variant;
  };
  const Case cases[] = {
      {"vless://" + kUUID + "@v.example:443?security=reality&sni=www.example.org&pbk=" + kPBK +
           "&sid=5ec2e7&flow=xtls-rprx-vision#%F0%9F%87%A9%F0%9F%87%AA%20Berlin",
       {kUUID, kPBK, "5ec2e7", "vless://"},
       "\"VLESS Reality\""},
      {"trojan://Secret-Pass:word@t.example:443?type=ws&host=cdn.example#T",
       {"Secret-Pass", "word@"},
       "\"Trojan WebSocket\""},
      {"vmess://" + base::Base64Encode(R"({"add":"m.example","port":443,"id":")" + kUUID +
                                       R"(","net":"grpc","path":"svc","tls":"tls"})"),
       {kUUID},
       "\"VMess gRPC\""},
      {"vless://" + kUUID + "@x.example:443?type=xhttp&security=tls",
       {kUUID},
       "\"VLESS XHTTP TLS\""},
  };
  for (const Case& c : cases) {
    auto report = Describe(c.link);
    ASSERT_TRUE(report) << report.error().Text();
    expectNoSecrets(*report, c.secrets);
    EXPECT_NE(report->find("key:       \"" + link::Parse(c.link)->Key() + "\""), std::string::npos)
        << *report;
    EXPECT_NE(report->find("variant:   " + c.variant), std::string::npos) << *report;
    EXPECT_NE(report->find("engine check: accepted"), std::string::npos) << *report;
  }
  auto refused = Describe("vless://@h:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "vless link has no uuid");
}

TEST(Describe, EverySecretHoldingFieldIsRedacted) {
  server::Server s;
  s.protocol = server::Protocol::kNaive;
  s.address = "n.example";
  s.port = 443;
  s.username = "secret-user";
  s.password = "secret-pass";
  s.tls.enabled = true;
  s.naive = server::NaiveOptions{false, 0, {{"Authorization", "Bearer secret-token"}}};
  auto report = DescribeServer(s);
  ASSERT_TRUE(report);
  expectNoSecrets(*report, {"secret-user", "secret-pass", "secret-token"});
  EXPECT_NE(report->find(R"("password":"[redacted]")"), std::string::npos) << *report;
  EXPECT_NE(report->find(R"("extra_headers":{"Authorization":"[redacted]"})"), std::string::npos);

  server::Server st;
  st.protocol = server::Protocol::kShadowTLS;
  st.address = "s.example";
  st.port = 443;
  st.password = "secret-stls";
  st.tls.enabled = true;
  st.shadowtls = server::ShadowTLSOptions{
      3, "", 0, "2022-blake3-aes-128-gcm", "secret-server", "secret-client", 8388};
  report = DescribeServer(st);
  ASSERT_TRUE(report);
  expectNoSecrets(*report, {"secret-stls", "secret-server", "secret-client"});

  server::Server snell;
  snell.protocol = server::Protocol::kSnell;
  snell.address = "s.example";
  snell.port = 443;
  snell.password = "secret-psk";
  snell.username = "secret-key";
  report = DescribeServer(snell);
  ASSERT_TRUE(report);
  expectNoSecrets(*report, {"secret-psk", "secret-key"});
}

TEST(Redact, AtAnyDepth) {
  auto doc = json::Parse(R"({"a":[{"uuid":"u","x":{"private_key":"k","pre_shared_key":"p"}}],)"
                         R"("headers":{"Cookie":"c"},"server":"s"})",
                         1 << 16);
  ASSERT_TRUE(doc);
  Redact(*doc);
  EXPECT_EQ(json::Write(*doc).value(),
            R"({"a":[{"uuid":"[redacted]","x":{"private_key":"[redacted]",)"
            R"("pre_shared_key":"[redacted]"}}],"headers":{"Cookie":"[redacted]"},"server":"s"})");
}

}  // namespace
}  // namespace quilo::linkinfo
