/*
 * Tests the session checks, the lenient decoding and the conversion of a retry text into a time.
 * Each rule case starts from a fresh valid session, applies one change and compares the verdict of
 * validSession, so a refused case shows that its change is enough to spoil the session. All times
 * are fixed texts, so the results do not depend on the clock.
 */
#include "core/account/session.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/account/backoff.h"

namespace quilo::account {
namespace {

constexpr char kID1[] = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
constexpr char kID2[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 text.
base::Time At(const char* text) { return *base::ParseRFC3339(text); }

// This baseline must satisfy all the checks, or the cases expected to be valid fail together. The
// customer and the identity may share kID1, because ids are compared only among identities.
Session Verified() {
  Session s;
  s.identity_state = "verified";
  s.identities = std::vector<Identity>{{kID1, "email", true}};
  s.customer = {kID1, std::string("user@example.com"), true, At("2024-05-01T10:00:00Z")};
  s.tokens = {base::Secret("acc"), base::Secret("ref"), At("2025-01-01T01:00:00Z"),
              At("2025-02-01T00:00:00Z")};
  s.verification.state = "verified";
  return s;
}

TEST(Session, Rules) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    bool valid;
  };
  // The e-mail cases add the 10 bytes of "@b.example" to 310 or 311 letters, giving 320 and 321,
  // one on each side of the limit. The baseline access token expires at 01:00:00, so a refresh
  // expiry of 00:59:59 is one second too early.
  std::vector<Case> cases = {
      {"as made", [](Session&) {}, true},
      {"verified state, only unverified identities",
       [](Session& s) { (*s.identities)[0].verified = false; }, false},
      {"pending state with a verified identity",
       [](Session& s) {
         // Both states and the customer's flag change together, so the customer check passes and
         // the identity still marked verified is the sole reason for refusal.
         s.identity_state = "pending";
         s.verification.state = "pending";
         s.customer.email_verified = false;
       },
       false},
      {"pending, no identities, no e-mail",
       [](Session& s) {
         s.identity_state = "pending";
         // An empty list, not an absent one: the "identities missing" case below shows that
         // absence is refused.
         s.identities = std::vector<Identity>{};
         s.customer.email.reset();
         s.customer.email_verified = false;
         s.verification.state = "pending";
       },
       true},
      {"identities missing", [](Session& s) { s.identities.reset(); }, false},
      {"verified customer without e-mail", [](Session& s) { s.customer.email.reset(); }, false},
      {"provisioning, e-mail unverified",
       [](Session& s) {
         s.verification.state = "provisioning";
         s.customer.email_verified = false;
       },
       false},
      {"provisioning, e-mail verified", [](Session& s) { s.verification.state = "provisioning"; },
       true},
      {"unknown verification state", [](Session& s) { s.verification.state = "done"; }, false},
      {"repeated identity id",
       [](Session& s) { s.identities->push_back({kID1, "google", false}); }, false},
      {"second identity", [](Session& s) { s.identities->push_back({kID2, "google", false}); },
       true},
      {"upper-case identity id",
       [](Session& s) { (*s.identities)[0].id = "0B6A7F6E-8C0F-4C47-9D3A-1F6F1D2A9B10"; }, false},
      {"unknown provider", [](Session& s) { (*s.identities)[0].provider = "github"; }, false},
      {"e-mail of 320 bytes",
       [](Session& s) { s.customer.email = std::string(310, 'a') + "@b.example"; }, true},
      {"e-mail of 321 bytes",
       [](Session& s) { s.customer.email = std::string(311, 'a') + "@b.example"; }, false},
      {"empty e-mail text", [](Session& s) { s.customer.email = std::string(); }, false},
      {"refresh expiry before access expiry",
       [](Session& s) { s.tokens.refresh_expires_at = At("2025-01-01T00:59:59Z"); }, false},
      {"equal expiries",
       [](Session& s) { s.tokens.refresh_expires_at = s.tokens.access_expires_at; }, true},
      {"token with space", [](Session& s) { s.tokens.access_token = base::Secret("a b"); },
       false},
      {"zero created_at", [](Session& s) { s.customer.created_at = {}; }, false},
      {"bad customer id", [](Session& s) { s.customer.id = "x"; }, false},
  };
  for (const Case& k : cases) {
    Session s = Verified();
    k.change(s);
    EXPECT_EQ(validSession(s), k.valid) << k.name;
  }
}

TEST(Session, DecodesLenientlyAndMissingIdentitiesStayMissing) {
  // The unknown key, the missing tokens and even the id "x" get through, because validSession
  // applies the rules, not the decoder.
  auto s = json::DecodeLenient<Session>(
      R"({"identity_state":"verified","extra":1,"customer":{"id":"x","email":null}})", 4096);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->identity_state, "verified");
  EXPECT_FALSE(s->identities.has_value());
  EXPECT_FALSE(s->customer.email.has_value());
  // A time that is present but unreadable fails the decoding itself, unlike a missing one.
  EXPECT_FALSE(json::DecodeLenient<Session>(R"({"tokens":{"access_expires_at":"soon"}})", 4096)
                   .has_value());
}

TEST(BootstrapRetryAt, Forms) {
  const base::Time now = At("2025-03-10T12:00:00Z");
  auto plus = [&](int64_t s) { return *now.Add(std::chrono::seconds(s)); };
  struct Case {
    std::string text;
    base::Time want;
  };
  // Zero is a real wait and gives now, while "-5" and unreadable text give five seconds. A number
  // too large for 64 bits is held to a day instead of counting as unreadable. The dates come in
  // the three HTTP forms: 11:00 is past and gives now, 14:00 is two hours ahead and is kept.
  std::vector<Case> cases = {
      {"120", plus(120)},
      {"86399", plus(86399)},
      {"86400", plus(86400)},
      {"99999999999999999999999", plus(86400)},
      {"  30 ", plus(30)},
      {"0", now},
      {"-5", plus(5)},
      {"soon", plus(5)},
      {"", plus(5)},
      {"Mon, 10 Mar 2025 11:00:00 GMT", now},
      // Dates are held to at most a day ahead, as the number form is.
      {"Thu, 13 Mar 2025 12:00:00 GMT", plus(86400)},
      {"Thursday, 13-Mar-25 12:00:00 GMT", plus(86400)},
      {"Thu Mar 13 12:00:00 2025", plus(86400)},
      {"Mon, 10 Mar 2025 14:00:00 GMT", At("2025-03-10T14:00:00Z")},
      {"Monday, 10-Mar-25 14:00:00 GMT", At("2025-03-10T14:00:00Z")},
      {"Mon Mar 10 14:00:00 2025", At("2025-03-10T14:00:00Z")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(bootstrapRetryAt(k.text, now), k.want) << "'" << k.text << "'";
  }
}

}  // namespace
}  // namespace quilo::account
