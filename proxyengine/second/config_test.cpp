/*
 * Tests LoadConfig from both sides. One test loads two complete documents and follows their values
 * into the typed records; the other mostly makes one small edit to those same texts and expects
 * ErrConfig. The edits, done by replaced and cut, are plain text searches, so the exact spelling,
 * spacing and key order of the two constants matter to the second test as well as the first.
 */
#include "proxyengine/second/config.h"

#include <gtest/gtest.h>

#include <string>

namespace quilo::second {
namespace {

// Documents of the shape the companion renders (sorted keys, compact).
const std::string kXhttpTls =
    R"({"inbounds":[{"listen":"127.0.0.1","port":40123,"protocol":"socks",)"
    R"("settings":{"auth":"noauth","udp":true},"tag":"xhttp-in"}],)"
    R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.7","port":443,)"
    R"("users":[{"encryption":"none","id":"0d9f3e2a-6c1b-4f5e-9a8d-7b6c5d4e3f21"}]}]},)"
    R"("streamSettings":{"network":"xhttp","security":"tls",)"
    R"("tlsSettings":{"alpn":["h2","http/1.1"],"fingerprint":"chrome","serverName":"edge.test"},)"
    R"("xhttpSettings":{"host":"cdn.test","mode":"stream-one","path":"/up"}},"tag":"xhttp-out"},)"
    R"({"protocol":"freedom","tag":"direct"}],"routing":{"domainStrategy":"AsIs"}})";

// Covers the branches the first document leaves out: tcp without xhttpSettings, reality in place
// of tls, a user with a flow, an IPv6 server address and an empty shortId.
const std::string kTcpReality =
    R"({"inbounds":[{"listen":"127.0.0.1","port":40124,"protocol":"socks",)"
    R"("settings":{"auth":"noauth","udp":true},"tag":"xhttp-in"}],)"
    R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":443,)"
    R"("users":[{"encryption":"none","flow":"xtls-rprx-vision",)"
    R"("id":"0d9f3e2a-6c1b-4f5e-9a8d-7b6c5d4e3f21"}]}]},)"
    R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome",)"
    R"("publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","serverName":"edge.test",)"
    R"("shortId":""},"security":"reality"},"tag":"xhttp-out"},)"
    R"({"protocol":"freedom","tag":"direct"}],"routing":{"domainStrategy":"AsIs"}})";

TEST(LoadConfig, ReadsTheCompanionsDocuments) {
  base::Result<Config> xhttp = LoadConfig("json", kXhttpTls);
  // ASSERT and not EXPECT, because the lines below dereference the result, which holds no Config
  // after a failure.
  ASSERT_TRUE(xhttp) << xhttp.error().Text();
  ASSERT_EQ(xhttp->inbounds.size(), 1u);
  EXPECT_EQ(xhttp->inbounds[0].tag, "xhttp-in");
  EXPECT_EQ(xhttp->inbounds[0].port, 40123);
  // std::get throws when the variant holds another alternative, so this also checks that the
  // protocol chose the right settings type.
  EXPECT_TRUE(std::get<SocksSettings>(xhttp->inbounds[0].settings).udp);
  ASSERT_EQ(xhttp->outbounds.size(), 2u);
  const auto& vless = std::get<VlessSettings>(xhttp->outbounds[0].settings);
  ASSERT_EQ(vless.vnext.size(), 1u);
  EXPECT_EQ(vless.vnext[0].address, "192.0.2.7");
  EXPECT_EQ(vless.vnext[0].users[0].id.Reveal(), "0d9f3e2a-6c1b-4f5e-9a8d-7b6c5d4e3f21");
  // The first document has no flow key, and that must read as an empty optional, not as some
  // default flow.
  EXPECT_FALSE(vless.vnext[0].users[0].flow);
  const StreamSettings& stream = *xhttp->outbounds[0].stream_settings;
  EXPECT_EQ(stream.network, Network::kXhttp);
  EXPECT_EQ(stream.xhttp_settings->mode, XhttpMode::kStreamOne);
  EXPECT_EQ(stream.xhttp_settings->host, "cdn.test");
  EXPECT_EQ(stream.tls_settings->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(xhttp->outbounds[1].protocol, OutboundProtocol::kFreedom);
  EXPECT_FALSE(xhttp->outbounds[1].stream_settings);

  base::Result<Config> reality = LoadConfig("json", kTcpReality);
  ASSERT_TRUE(reality) << reality.error().Text();
  const auto& user = std::get<VlessSettings>(reality->outbounds[0].settings).vnext[0].users[0];
  // Compares an optional with a plain value; an empty optional would be unequal and fail the
  // check.
  EXPECT_EQ(user.flow, VlessFlow::kVision);
  const StreamSettings& rs = *reality->outbounds[0].stream_settings;
  EXPECT_EQ(rs.security, Security::kReality);
  // An empty shortId is accepted and kept as it is.
  EXPECT_EQ(rs.reality_settings->short_id, "");
  EXPECT_FALSE(rs.tls_settings);
}

// Changes only the first match. A text that isn't found fails the test at once, since the unedited
// document would otherwise load and the case would blame LoadConfig.
std::string replaced(std::string doc, std::string_view from, std::string_view to) {
  const size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// doc without the part from `from` up to (not including) `until`.
std::string cut(const std::string& doc, std::string_view from, std::string_view until) {
  const size_t a = doc.find(from);
  // When from isn't found, a is npos and this search also gives npos, so doc comes back whole.
  // Otherwise the comma before until goes with the removed part: cutting from "settings":{"vnext"
  // to "streamSettings" leaves "protocol":"vless","streamSettings", still well-formed JSON.
  const size_t b = doc.find(until, a);
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos) << from;
  return a == std::string::npos || b == std::string::npos ? doc : doc.substr(0, a) + doc.substr(b);
}

TEST(LoadConfig, RefusesAnythingOutsideTheDocument) {
  struct Case {
    const char* what;
    std::string doc;
  };
  // Each edit should break one rule and leave the rest of the document valid, so the refusal has a
  // single cause. The freedom case with streamSettings, for example, adds a matching tls pair,
  // leaving only the freedom rule to object. Switching reality to tls breaks two pairings, and
  // checkStream reports the missing tlsSettings first. The limits are tested one step outside:
  // port 65536 against a uint16_t, and kMaxConfigBytes + 1, or 65537, spaces.
  const Case cases[] = {
      {"malformed", kXhttpTls.substr(0, kXhttpTls.size() - 1)},
      {"trailing data", kXhttpTls + "{}"},
      {"not an object", "[]"},
      {"unknown top-level key", replaced(kXhttpTls, R"("routing")", R"("log":{},"routing")")},
      {"unknown settings key",
       replaced(kXhttpTls, R"("udp":true)", R"("udp":true,"ip":"1.2.3.4")")},
      {"unknown stream key", replaced(kXhttpTls, R"("network")", R"("sockopt":{},"network")")},
      {"duplicate key", replaced(kXhttpTls, R"("tag":"direct")", R"("tag":"direct","TAG":"x")")},
      {"unknown inbound protocol", replaced(kXhttpTls, R"("socks")", R"("http")")},
      {"unknown outbound protocol", replaced(kXhttpTls, R"("freedom")", R"("blackhole")")},
      {"unknown mode", replaced(kXhttpTls, R"("stream-one")", R"("stream-two")")},
      {"unknown auth", replaced(kXhttpTls, R"("noauth")", R"("password")")},
      {"unknown flow", replaced(kTcpReality, "xtls-rprx-vision", "xtls-rprx-direct")},
      {"xhttpSettings over tcp", replaced(kXhttpTls, R"("network":"xhttp")", R"("network":"tcp")")},
      {"realitySettings under tls",
       replaced(kTcpReality, R"("security":"reality")", R"("security":"tls")")},
      {"vless without settings", cut(kTcpReality, R"("settings":{"vnext")", R"("streamSettings")")},
      {"vless without streamSettings",
       cut(kTcpReality, R"("streamSettings")", R"("tag":"xhttp-out")")},
      {"freedom with streamSettings",
       replaced(kXhttpTls, R"({"protocol":"freedom",)",
                R"({"protocol":"freedom","streamSettings":{"network":"tcp","security":"tls",)"
                R"("tlsSettings":{"serverName":"a"}},)")},
      {"freedom with settings", replaced(kXhttpTls, R"({"protocol":"freedom",)",
                                         R"({"protocol":"freedom","settings":{"x":1},)")},
      {"empty tag", replaced(kXhttpTls, R"("tag":"direct")", R"("tag":"")")},
      {"listen not an IP", replaced(kXhttpTls, R"("127.0.0.1")", R"("localhost")")},
      {"port 0", replaced(kXhttpTls, R"("port":40123)", R"("port":0)")},
      {"port out of range", replaced(kXhttpTls, R"("port":40123)", R"("port":65536)")},
      {"too large", std::string(kMaxConfigBytes + 1, ' ')},
  };
  for (const Case& c : cases) {
    base::Result<Config> config = LoadConfig("json", c.doc);
    // Stops at the first document wrongly accepted, as the next line needs an error to inspect;
    // what names the case.
    ASSERT_FALSE(config) << c.what;
    // Uses base::Is because the error is ErrConfig wrapped with a reason, so plain equality isn't
    // the right test.
    EXPECT_TRUE(base::Is(config.error(), ErrConfig)) << c.what << ": " << config.error().Text();
  }
  // The document is a good one, so only the format can cause the refusal.
  EXPECT_EQ(LoadConfig("yaml", kXhttpTls).error(), ErrConfigFormat);
}

}  // namespace
}  // namespace quilo::second
