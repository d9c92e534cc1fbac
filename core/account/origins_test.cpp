/*
 * Pins down the rules for account secrets, ids, verifiers and origins, then the way a client
 * applies the origin rules. The pure checks run from tables or single calls and touch no network.
 * The ClientOriginsTest cases script a fake server by origin, method and path before the call that
 * needs the answer, then look at what the client makes of it. Built-in origins are addressed by
 * position, so their order matters here.
 */
#include "core/account/origins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/account/checks.h"
#include "core/account/testing/fake_origins.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using ::testing::ElementsAre;
using A = ClientTestAccess;

TEST(Checks, SecretsAndIDs) {
  struct Case {
    std::string text;
    bool secret;
    bool id;
  };
  // A secret is 1 to 512 bytes of printable ASCII without spaces. An id is narrower: each UUID
  // spelling below passes as a secret, but only the lower-case, hyphenated, non-zero one passes as
  // an id.
  std::vector<Case> cases = {
      {"a", true, false},
      {std::string(512, '~'), true, false},
      {std::string(513, 'a'), false, false},
      {"", false, false},
      {"with space", false, false},
      {"tab\there", false, false},
      {"caf\xc3\xa9", false, false},
      {"0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10", true, true},
      {"0B6A7F6E-8C0F-4C47-9D3A-1F6F1D2A9B10", true, false},
      {"{0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10}", true, false},
      {"urn:uuid:0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10", true, false},
      {"0b6a7f6e8c0f4c479d3a1f6f1d2a9b10", true, false},
      {"00000000-0000-0000-0000-000000000000", true, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(validSecret(k.text), k.secret) << k.text;
    EXPECT_EQ(validID(k.text), k.id) << k.text;
  }
}

TEST(Checks, RequesterVerifier) {
  EXPECT_TRUE(validRequesterVerifier(std::string(43, 'A')));  // 32 bytes
  EXPECT_FALSE(validRequesterVerifier(std::string(42, 'A')));  // 31 bytes
  EXPECT_FALSE(validRequesterVerifier(std::string(43, 'A') + "="));
  // The length of 43 is right here, so the text fails on its alphabet alone: '+' belongs to plain
  // base64 and not to the URL-safe form.
  EXPECT_FALSE(validRequesterVerifier(std::string(42, 'A') + "+"));
  // 43 characters carry 258 bits and 32 bytes need 256, so two bits are left over. 'v' stands for
  // 47, binary 101111, which sets both, and the check lets that pass.
  EXPECT_TRUE(validRequesterVerifier(std::string(43, 'v')));  // unused bits set
  EXPECT_TRUE(validRequesterVerifier(std::string(512, 'A')));
  // 514 rather than 513, because unpadded base64 cannot be one character longer than a multiple of
  // four: 513 would fail for its shape and not for its size.
  EXPECT_FALSE(validRequesterVerifier(std::string(514, 'A')));
}

TEST(Origins, Canonical) {
  for (const char* ok : {"https://host", "https://host:8443", "https://a.b.example",
                         "https://[2001:db8::1]:8443", "https://host:1"}) {
    EXPECT_TRUE(CanonicalAccountOrigin(ok)) << ok;
  }
  // Each text departs from the one accepted spelling, for instance by case, white space, the
  // default port or a path. With a single spelling per origin, origins can be compared as plain
  // strings.
  for (const char* bad :
       {"https://Host", "https://host/", "https://host:443", "HTTPS://host", " https://host",
        "https://host ", "http://host", "https://", "https://user@host", "https://host?",
        "https://host#", "https://host/x", "https:host", "https://host:", "https://host:x",
        "https://ho\\st", "https://host\n", "https://ho\tst", "", "host"}) {
    EXPECT_FALSE(CanonicalAccountOrigin(bad)) << bad;
  }
  EXPECT_TRUE(CanonicalAccountOrigin("https://" + std::string(247, 'a')));  // 255 bytes
  EXPECT_FALSE(CanonicalAccountOrigin("https://" + std::string(248, 'a')));
}

TEST(Origins, CanonicalPorts) {
  // A port is its plain number: what a URL parser would rewrite, or cannot connect to, is refused.
  struct Case {
    const char* port;
    bool ok;
  };
  // 4294967297 is 2^32 + 1: 32-bit arithmetic would wrap it to 1, which is an accepted port.
  const Case cases[] = {
      {"1", true},      {"8443", true},   {"65535", true},   {"443", false},
      {"0", false},     {"01", false},    {"0443", false},   {"08443", false},
      {"65536", false}, {"99999", false}, {"100000", false}, {"4294967297", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalAccountOrigin(std::string("https://host:") + c.port), c.ok) << c.port;
    // The address has colons of its own, so the port must be sought after the closing bracket.
    EXPECT_EQ(CanonicalAccountOrigin(std::string("https://[2001:db8::1]:") + c.port), c.ok)
        << "[v6]:" << c.port;
  }
}

// The host is read without asking for a canonical origin: CanonicalAccountOrigin refuses port 443,
// yet the host comes back here, without its brackets. A missing scheme or host gives empty text.
TEST(Origins, HostWithoutPort) {
  const struct {
    std::string_view origin, host;
  } table[] = {
      {"https://account.example", "account.example"},
      {"https://account.example:8443", "account.example"},
      {"https://[2001:db8::1]:443", "2001:db8::1"},
      {"account.example", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& t : table) EXPECT_EQ(AccountOriginHost(t.origin), t.host) << t.origin;
}

TEST(Origins, TrustedLists) {
  EXPECT_TRUE(ValidTrustedOrigins({}));
  EXPECT_TRUE(TrustedAccountOrigin(webOrigin(), {}));
  EXPECT_FALSE(TrustedAccountOrigin("https://host:443", {"https://host:443"}));
  EXPECT_FALSE(TrustedAccountOrigin("https://other.example", {}));
  EXPECT_TRUE(TrustedAccountOrigin("https://other.example", {"https://other.example"}));
  // A duplicate makes the whole list invalid, so even the origin it names is not trusted.
  EXPECT_FALSE(TrustedAccountOrigin("https://other.example",
                                    {"https://other.example", "https://other.example"}));

  std::vector<std::string> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back("https://h" + std::to_string(i) + ".example");
    if (i < 16) sixteen.push_back(seventeen.back());
  }
  EXPECT_TRUE(ValidTrustedOrigins(sixteen));
  EXPECT_FALSE(ValidTrustedOrigins(seventeen));
  // Sixteen entries of 66 bytes: their JSON array takes 1105 bytes.
  std::vector<std::string> long_ones;
  // Each entry is 8 + 50 + 8 bytes; with quotes, commas and brackets that is 16 * 68 + 15 + 2 =
  // 1105. A different letter per entry avoids duplicates and sixteen is an allowed count, so only
  // the size can be refused.
  for (int i = 0; i < 16; ++i) {
    long_ones.push_back("https://" + std::string(50, 'a' + i) + ".example");
  }
  EXPECT_FALSE(ValidTrustedOrigins(long_ones));
  long_ones.resize(14);  // 967 bytes
  EXPECT_TRUE(ValidTrustedOrigins(long_ones));
  EXPECT_FALSE(ValidTrustedOrigins({"https://Upper.example"}));
}

TEST(Origins, BuiltIn) {
  const auto& all = ConfiguredAccountOrigins();
  // Stops the test on another count, since the subscripts below reach all[4].
  ASSERT_EQ(all.size(), 5u);
  for (const std::string& o : all) {
    EXPECT_TRUE(ConfiguredAccountOrigin(o)) << o;
    EXPECT_TRUE(validCatalogOrigin(o)) << o;
    EXPECT_FALSE(ConfiguredAccountOrigin(o + "/")) << o;
  }
  EXPECT_THAT(defaultCatalogOrigins(), ElementsAre(all[0], all[2], all[3], all[4]));
  EXPECT_FALSE(ConfiguredAccountOrigin("https://other.example"));
}

TEST(Origins, MailPaths) {
  for (const char* p : {"/api/mobile/v1/auth/email", "/api/mobile/v1/auth/register",
                        "/api/mobile/v1/auth/email/resend",
                        "/api/mobile/v1/auth/password/reset-request",
                        "/api/mobile/v1/auth/password/setup-request"}) {
    EXPECT_TRUE(mailRequest(p)) << p;
  }
  EXPECT_FALSE(mailRequest("/api/mobile/v1/auth/password/session"));
  EXPECT_FALSE(mailRequest("/api/mobile/v1/auth/email/"));
}

class ClientOriginsTest : public FakeOriginsTest {};

TEST_F(ClientOriginsTest, AdmitCatalogOrigin) {
  Client c = SelectorClient();
  // This origin is not among the default catalog origins, yet being built in is enough to admit
  // it.
  auto built_in = c.AdmitCatalogOrigin(ctx_, ConfiguredAccountOrigins()[1]);
  ASSERT_TRUE(built_in.has_value());
  EXPECT_TRUE(*built_in);
  EXPECT_TRUE(fake_->Requests().empty());  // decided without the network

  // A malformed origin is an error, whereas a well-formed but unlisted one, further down, yields a
  // plain false.
  auto odd = c.AdmitCatalogOrigin(ctx_, "https://Edge.example");
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error() == ErrInvalidResponse);

  fake_->On("GET", std::string(kCatalogPath),
            Answer::Json(200, "{\"schema\":1,\"version\":1,\"refresh_seconds\":60,\"origins\":[\"" +
                                  webOrigin() + "\",\"" + kEdgeA + "\"]}"));
  auto listed = c.AdmitCatalogOrigin(ctx_, kEdgeA);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_TRUE(*listed);
  auto unlisted = c.AdmitCatalogOrigin(ctx_, kEdgeB);
  ASSERT_TRUE(unlisted.has_value());
  EXPECT_FALSE(*unlisted);

  // The catalog lists this origin and the selector client admitted it, but a client bound to one
  // account origin answers false.
  auto bound = c.ForAccountOrigin(kEdgeA);
  ASSERT_TRUE(bound.has_value());
  auto no_selector = bound->AdmitCatalogOrigin(ctx_, kEdgeA);
  ASSERT_TRUE(no_selector.has_value());
  EXPECT_FALSE(*no_selector);
}

TEST_F(ClientOriginsTest, QuickSelectableOrigins) {
  fake_->On("GET", std::string(kCatalogPath),
            Answer::Json(200, "{\"schema\":1,\"version\":1,\"refresh_seconds\":60,\"origins\":[\"" +
                                  ConfiguredAccountOrigins()[3] + "\"]}"));
  fake_->On(ConfiguredAccountOrigins()[3], "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, GoodCapabilities()));
  Client c = SelectorClient();
  // The choice has to come first: it puts the fourth built-in origin, the only one in the catalog,
  // at the head of the lists below.
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  const auto& b = ConfiguredAccountOrigins();
  // The second built-in origin is in neither list, and the argument true also drops the fifth.
  EXPECT_THAT(c.QuickSelectableOrigins(false), ElementsAre(b[3], b[0], b[2], b[4]));
  EXPECT_THAT(c.QuickSelectableOrigins(true), ElementsAre(b[3], b[0], b[2]));
  auto control = c.ForAccountOrigin(controlOrigin());
  ASSERT_TRUE(control.has_value());
  EXPECT_TRUE(control->QuickSelectableOrigins(true).empty());
  EXPECT_TRUE(c.TrustedOrigin(b[1]));
  EXPECT_FALSE(c.TrustedOrigin(kEdgeA));
  EXPECT_FALSE(c.TrustedOrigin(b[0] + "/"));
}

TEST_F(ClientOriginsTest, CapabilitiesTakeTheQuickPartFromTheOwnOrigin) {
  // The race is won by the first alternate; the client's own origin is the web origin.
  const std::string alt1 = ConfiguredAccountOrigins()[2];
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), Answer::Status(503));
  fake_->On(alt1, "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, R"({"email_password":true,"email_registration":true,)"
                              R"("quick_auth":{"enabled":true,"apple":true}})"));
  Client c = SelectorClient();

  // The own origin cannot be read: the quick part is cleared, the rest kept.
  auto caps = c.Capabilities(ctx_);
  ASSERT_TRUE(caps.has_value()) << caps.error().Text();
  EXPECT_TRUE(caps->email_registration);
  EXPECT_FALSE(caps->quick_auth.enabled);

  // Now the own origin answers too. Its quick part replaces the winner's as a whole, so google is
  // on and apple is off, while its email_registration of false is ignored and the winner's true
  // stays.
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, R"({"email_registration":false,"quick_auth":{"enabled":true,)"
                              R"("google":true,"contract_versions":[2]}})"));
  caps = c.Capabilities(ctx_);
  ASSERT_TRUE(caps.has_value()) << caps.error().Text();
  EXPECT_TRUE(caps->email_registration);
  EXPECT_TRUE(caps->quick_auth.google);
  EXPECT_FALSE(caps->quick_auth.apple);

  // The public form clears the quick part even though the own origin now offers it.
  auto pub = c.PublicAccountCapabilities(ctx_);
  ASSERT_TRUE(pub.has_value());
  EXPECT_FALSE(pub->quick_auth.enabled);
  EXPECT_TRUE(pub->email_registration);
}

TEST(QuickCapabilities, Availability) {
  QuickCapabilities q;
  q.enabled = true;
  q.email_otp = true;
  q.login_requests = false;
  q.contract_versions = {1, 2};
  q.allowed_public_origins = {"https://a.example"};
  EXPECT_TRUE(q.EmailAvailable("https://a.example"));
  EXPECT_FALSE(q.EmailAvailable("https://a.example/"));
  EXPECT_FALSE(q.LoginRequestAvailable("https://a.example"));
  // Version 2 is gone, and the higher 3 does not stand in for it.
  q.contract_versions = {1, 3};
  EXPECT_FALSE(q.EmailAvailable("https://a.example"));
}

}  // namespace
}  // namespace quilo::account
