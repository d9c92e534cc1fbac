/*
 * Pins the error that each broken profile gets and the exact text rendered from valid ones. Three
 * builders supply valid profiles, and the rule tables alter one fresh profile per row before
 * handing it to a validator. Rendered configurations are compared with files under testdata and
 * then read by the second engine's own loader, so a change in layout and a change the engine would
 * refuse both show up.
 */
#include "service/xhttp/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "proxyengine/second/config.h"
#include "service/xhttp/errors.h"

namespace quilo::xhttp {
namespace {

// 43 characters of unpadded URL-safe base64, the length that yields the required 32 bytes.
constexpr const char* kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The other two builders start from this profile, so a change here reaches all the tables. Fields
// not set here, such as mode, host and fingerprint, keep their defaults, which lets the tests
// reach the fallbacks.
server::Server xhttpTLS() {
  server::Server s;
  s.protocol = server::Protocol::kVLESS;
  s.address = "198.51.100.20";
  s.port = 443;
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.transport.type = "xhttp";
  s.transport.path = "/xh";
  s.tls.enabled = true;
  s.tls.server_name = "edge.example.test";
  return s;
}

server::Server xhttpReality() {
  server::Server s = xhttpTLS();
  // With TLS off, the record alone has to satisfy the security rule.
  s.tls.enabled = false;
  s.tls.reality = server::Reality{kPublicKey, "0123abcd"};
  return s;
}

server::Server tcpReality() {
  server::Server s = xhttpTLS();
  // Clears the type along with the path, which makes this a plain TCP profile. TLS stays on from
  // xhttpTLS, as ValidateTCPReality demands.
  s.transport = {};
  s.flow = "xtls-rprx-vision";
  s.tls.reality = server::Reality{kPublicKey, "a1"};
  return s;
}

using Change = std::function<void(server::Server&)>;
struct Case {
  const char* what;
  Change change;
  // An empty error means the profile must be accepted.
  base::Error want;
};

void runTable(const char* name, server::Server (*base_profile)(),
              base::Error (*validate)(const server::Server&), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name) + ": " + c.what);
    // Built anew for each row, so one row's change cannot leak into the next.
    server::Server s = base_profile();
    c.change(s);
    // The second validate call runs only when the comparison fails, to put the actual error's text
    // in the message.
    EXPECT_EQ(validate(s), c.want) << validate(s).Text();
  }
}

// The failing rows follow the order of the checks in ValidateXHTTP. Most break a single field, so
// no other rule can be the cause of the error.
TEST(Validate, XHTTPRulesInOrder) {
  runTable(
      "xhttp", xhttpTLS, ValidateXHTTP,
      {
          {"tls profile", [](server::Server&) {}, {}},
          {"reality without tls", [](server::Server& s) { s = xhttpReality(); }, {}},
          {"stream-one", [](server::Server& s) { s.transport.mode = "stream-one"; }, {}},
          {"auto", [](server::Server& s) { s.transport.mode = "auto"; }, {}},
          {"packet-up", [](server::Server& s) { s.transport.mode = "packet-up"; }, {}},
          {"stream-up", [](server::Server& s) { s.transport.mode = "stream-up"; }, {}},
          {"insecure and flow are not looked at",
           [](server::Server& s) {
             // Both values would fail in the TCP table below; here they must pass.
             s.tls.insecure = true;
             s.flow = "anything";
           },
           {}},
          {"trojan", [](server::Server& s) { s.protocol = server::Protocol::kTrojan; },
           ErrNotXHTTPServer},
          {"ws transport", [](server::Server& s) { s.transport.type = "ws"; }, ErrNotXHTTPServer},
          {"no address", [](server::Server& s) { s.address.clear(); }, ErrServerIncomplete},
          {"no port", [](server::Server& s) { s.port = 0; }, ErrServerIncomplete},
          {"no uuid", [](server::Server& s) { s.uuid.clear(); }, ErrServerIncomplete},
          {"empty path",
           [](server::Server& s) {
             s.transport.path.clear();
             s.transport.mode = "bogus";  // the earlier rule wins
           },
           ErrPathEmpty},
          {"relative path", [](server::Server& s) { s.transport.path = "xh"; }, ErrPathNotAbsolute},
          {"unknown mode", [](server::Server& s) { s.transport.mode = "Stream-One"; },
           ErrModeInvalid},
          {"neither tls nor reality", [](server::Server& s) { s.tls.enabled = false; },
           ErrNoSecurity},
          {"no server name", [](server::Server& s) { s.tls.server_name.clear(); },
           ErrServerNameEmpty},
          {"bad reality",
           [](server::Server& s) {
             // TLS is still on in this profile, so the row also shows that a record is checked
             // even where TLS alone would do.
             s.tls.reality = server::Reality{"x", ""};
           },
           ErrRealityPublicKey},
      });
}

// The last row is the only one to expect a different error: its profile meets the combined
// condition and fails afterwards, in ValidateReality.
TEST(Validate, TCPRealityIsOneRuleThenTheRecord) {
  runTable(
      "tcp", tcpReality, ValidateTCPReality,
      {
          {"vision", [](server::Server&) {}, {}},
          {"no flow", [](server::Server& s) { s.flow.clear(); }, {}},
          {"other flow", [](server::Server& s) { s.flow = "xtls-rprx-direct"; },
           ErrInvalidTCPReality},
          {"insecure", [](server::Server& s) { s.tls.insecure = true; }, ErrInvalidTCPReality},
          {"tls off", [](server::Server& s) { s.tls.enabled = false; }, ErrInvalidTCPReality},
          {"no reality", [](server::Server& s) { s.tls.reality.reset(); }, ErrInvalidTCPReality},
          {"a transport", [](server::Server& s) { s.transport.type = "xhttp"; },
           ErrInvalidTCPReality},
          {"no server name", [](server::Server& s) { s.tls.server_name.clear(); },
           ErrInvalidTCPReality},
          {"mieru", [](server::Server& s) { s.protocol = server::Protocol::kMieru; },
           ErrInvalidTCPReality},
          {"no uuid", [](server::Server& s) { s.uuid.clear(); }, ErrInvalidTCPReality},
          {"bad short id", [](server::Server& s) { s.tls.reality->short_id = "abc"; },
           ErrRealityShortID},
      });
}

TEST(Validate, RealityRecord) {
  struct RealityCase {
    const char* key;
    const char* short_id;
    base::Error want;
  };
  // Each failing row breaks one rule. The 18-character ID is even and all digits, so only its
  // length is wrong; "0g" has a good length and fails on the letter. The bad keys come with an
  // empty short ID, which is valid, so the error can only be about the key.
  const RealityCase cases[] = {
      {kPublicKey, "", {}},
      {kPublicKey, "0123456789abcdef", {}},
      {kPublicKey, "ABCDEF", {}},
      {kPublicKey, "abc", ErrRealityShortID},                 // odd length
      {kPublicKey, "0123456789abcdef01", ErrRealityShortID},  // 18 characters
      {kPublicKey, "0g", ErrRealityShortID},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "", ErrRealityPublicKey},    // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "", ErrRealityPublicKey},  // padded
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+", "", ErrRealityPublicKey},   // standard
      {"", "", ErrRealityPublicKey},
  };
  for (const RealityCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.short_id);
    server::Server s = xhttpReality();
    s.tls.reality = server::Reality{c.key, c.short_id};
    EXPECT_EQ(ValidateReality(s), c.want);
  }
  // A profile without a record passes, which is what lets ValidateXHTTP call this check for plain
  // TLS too.
  server::Server none = xhttpTLS();
  EXPECT_FALSE(ValidateReality(none));
}

// The path is relative, so the tests must run from the directory that holds testdata. A file that
// cannot be opened gives an empty text and shows up as a mismatch. Trailing newlines are dropped
// because the compact rendering has none.
std::string golden(const std::string& name) {
  std::ifstream in("testdata/" + name);
  std::stringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The three files cover TLS over XHTTP, Reality over XHTTP and Reality over TCP, which are the
// paths through streamSettings.
TEST(EngineConfig, MatchesTheGoldenFiles) {
  server::Server tls = xhttpTLS();
  tls.transport.host = "cdn.example.test";
  // Makes tlsSettings write the optional allowInsecure key, as the host above does for its own
  // key.
  tls.tls.insecure = true;
  tls.flow = "xtls-rprx-vision";  // written only over TCP

  server::Server reality = xhttpReality();
  reality.transport.mode = "stream-one";
  // Overrides the "chrome" default, which the other two profiles leave in place.
  reality.tls.fingerprint = "firefox";
  reality.tls.alpn = {"h3"};  // Reality uses no ALPN list
  // The golden file must still hold a shortId key, with an empty value.
  reality.tls.reality->short_id = "";

  struct GoldenCase {
    const char* file;
    server::Server server;
  };
  const GoldenCase cases[] = {
      {"xhttp_tls.json", tls},
      {"xhttp_reality.json", reality},
      {"tcp_reality.json", tcpReality()},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.file);
    // The port is part of the compared text, so the golden files have to carry 41234 as well.
    base::Result<std::string> text = RenderEngineConfig(c.server, 41234);
    // An assertion, since the next line dereferences the result. A failure here ends the test and
    // skips the remaining files.
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, golden(c.file));
    // Matching a golden file proves only that the text is unchanged; loading it proves that the
    // engine accepts it.
    base::Result<second::Config> loaded = second::LoadConfig("json", *text);
    EXPECT_TRUE(loaded) << loaded.error().Text();
  }

  // Given ALPN entries replace the default pair.
  server::Server alpn = xhttpTLS();
  alpn.tls.alpn = {"http/1.1"};
  json::Value config = EngineConfig(alpn, 1);
  // Item 0 is the VLESS outbound, which EngineConfig places ahead of "direct".
  const json::Value* stream = config.Find("outbounds")->Items()[0].Find("streamSettings");
  EXPECT_EQ(*stream->Find("tlsSettings")->Find("alpn"), json::Value::MakeArray({"http/1.1"}));
  // With insecure unset the key must be absent, not false.
  EXPECT_EQ(stream->Find("tlsSettings")->Find("allowInsecure"), nullptr);
  // A text the writer cannot encode fails the rendering instead of writing something else.
  alpn.uuid = std::string("\xff\xfe", 2);
  // The byte 0xff cannot occur in UTF-8. Rendering does not validate the profile, so the bad uuid
  // gets as far as json::Write, and the failure comes from there.
  EXPECT_FALSE(RenderEngineConfig(alpn, 1));
}

}  // namespace
}  // namespace quilo::xhttp
