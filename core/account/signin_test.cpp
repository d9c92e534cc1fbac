/*
 * Runs the client's sign-in, registration, mail and refresh calls against a fake account API, and
 * checks both what they return and what they sent. Answers queued with Once are served in place of
 * the fake's usual ones, and Seen gives the requests recorded for a path. The session rules are
 * exercised here through real JSON and the client's own decoding, which also covers the older
 * answer form that the plain validSession tests do not reach.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/account/client.h"
#include "core/account/origins.h"
#include "core/account/testing/account_api.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::FixtureIdentities;
using fakeaccount::FixtureIdentity;
using fakeaccount::SessionFixture;
using namespace std::chrono_literals;

// Must differ from the fixture's identity id, or the case with a second identity would become one
// with a repeated id.
constexpr char kOtherID[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Negative durations step back in time, as the -1s and -48h cases need. The sum is dereferenced
// unchecked, so it must be representable.
base::Time Plus(const base::Time& t, base::Duration d) { return *t.Add(d); }

using SignInTest = AccountApiTest;

// Each session answer served to SignIn and RefreshSession, valid or refused whole.
TEST_F(SignInTest, SessionValidityOverTheWire) {
  using Change = std::function<void(SessionFixture&)>;
  // The change edits the fixture before it is turned into JSON, so a case alters what the server
  // sends and not the decoded session.
  struct Case {
    std::string name;
    Change change;
    bool valid;
  };
  // Some cases capture this reference, so it has to outlive the loop below.
  const std::string& customer = account_.session.account.customer.id;
  // The e-mail cases add the 11 bytes of "@quilo.test" to 309 or 310 letters, giving 320 and 321.
  // The token cases likewise sit on each side of a limit: 512 bytes pass, 513 fail.
  const std::vector<Case> cases = {
      {"as served", [](SessionFixture&) {}, true},
      // Customer state against the e-mail.
      {"pending account without e-mail or identities",
       [&](SessionFixture& s) { s.account = FixtureIdentities::Pending(now_); }, true},
      {"pending state with a verified e-mail",
       [](SessionFixture& s) {
         // With its one identity unverified, the pending identity state is consistent. What is
         // left to refuse is the customer's e-mail, still marked verified.
         s.account.verification_state = "pending";
         s.account.identity_state = "pending";
         s.account.identities->front().verified = false;
       },
       false},
      {"verified state, e-mail null", [](SessionFixture& s) { s.account.customer.email.reset(); },
       false},
      {"provisioning state, e-mail verified",
       [](SessionFixture& s) { s.account.verification_state = "provisioning"; }, true},
      {"provisioning state, e-mail unverified",
       [](SessionFixture& s) {
         // The identity state and its verified identity stay as they were, so the refusal comes
         // from the customer check: provisioning needs a verified e-mail.
         s.account.verification_state = "provisioning";
         s.account.customer.email_verified = false;
       },
       false},
      {"unknown verification state",
       [](SessionFixture& s) { s.account.verification_state = "active"; }, false},
      {"e-mail of 320 bytes",
       [](SessionFixture& s) { s.account.customer.email = std::string(309, 'a') + "@quilo.test"; },
       true},
      {"e-mail of 321 bytes",
       [](SessionFixture& s) { s.account.customer.email = std::string(310, 'a') + "@quilo.test"; },
       false},
      {"empty e-mail text", [](SessionFixture& s) { s.account.customer.email = ""; }, false},
      {"customer id in upper case",
       [](SessionFixture& s) {
         // The identity gets a different, well-formed id, so that the upper-case customer id is
         // the only thing wrong in this answer.
         s.account.customer.id = "6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
         s.account.identities->front().id = kOtherID;
       },
       false},
      // Identities.
      {"verified state, no verified identity",
       [](SessionFixture& s) { s.account.identities->front().verified = false; }, false},
      {"pending state, a verified identity",
       [](SessionFixture& s) {
         // Clearing the customer's flag keeps the customer check satisfied under "pending", which
         // leaves the verified identity as the contradiction.
         s.account.identity_state = "pending";
         s.account.verification_state = "pending";
         s.account.customer.email_verified = false;
       },
       false},
      {"identity id twice",
       [&](SessionFixture& s) {
         // The first identity already has the customer's id, so this entry repeats it. Another
         // provider does not make it distinct.
         s.account.identities->push_back({customer, "google", false});
       },
       false},
      {"a second identity",
       [](SessionFixture& s) {
         // An unverified extra identity does no harm, since one verified entry is enough for the
         // "verified" state.
         s.account.identities->push_back({kOtherID, "telegram", false});
       },
       true},
      {"identity id in upper case",
       [](SessionFixture& s) {
         // Here the customer id stays valid, so this case covers the id check inside
         // ValidIdentities.
         s.account.identities->front().id = "6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
       },
       false},
      {"provider outside the five",
       [](SessionFixture& s) { s.account.identities->front().provider = "github"; }, false},
      {"identities null", [](SessionFixture& s) { s.account.identities_null = true; }, false},
      {"identity state unknown", [](SessionFixture& s) { s.account.identity_state = "linked"; },
       false},
      // Token times and values.
      {"refresh expiry equal to the access expiry",
       [](SessionFixture& s) { s.refresh_expires_at = s.access_expires_at; }, true},
      {"refresh expiry a second before the access expiry",
       [](SessionFixture& s) { s.refresh_expires_at = Plus(s.access_expires_at, -1s); }, false},
      {"expiries in the past (not checked here)",
       [&](SessionFixture& s) {
         // Both times lie in the past but keep their order, 48 hours before 24 hours ago, because
         // the order is still checked.
         s.access_expires_at = Plus(now_, -48h);
         s.refresh_expires_at = Plus(now_, -24h);
       },
       true},
      {"access expiry missing", [](SessionFixture& s) { s.access_expires_at = {}; }, false},
      {"access token with a space", [](SessionFixture& s) { s.access_token = "acc ess"; }, false},
      {"refresh token of 513 bytes",
       [](SessionFixture& s) { s.refresh_token = std::string(513, 'r'); }, false},
      {"refresh token of 512 bytes",
       [](SessionFixture& s) { s.refresh_token = std::string(512, 'r'); }, true},
      // The older form without identity keys is completed from the customer.
      {"legacy form, e-mail verified",
       [&](SessionFixture& s) { s.account = FixtureIdentities::Legacy(now_, true); }, true},
      {"legacy form, e-mail unverified",
       [&](SessionFixture& s) { s.account = FixtureIdentities::Legacy(now_, false); }, true},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one change cannot carry over into the next.
    SessionFixture f = SessionFixture::For(FixtureIdentities::Verified(now_), now_);
    c.change(f);
    // Both paths serve the same JSON because SignIn and RefreshSession share one check and must
    // reach the same verdict.
    fake_->Once("", "POST", fakeaccount::kPasswordSessionPath, Answer::Json(200, f.Json()));
    fake_->Once("", "POST", fakeaccount::kRefreshPath, Answer::Json(200, f.Json()));
    auto signed_in = client_->SignIn(ctx_, "user@quilo-test.net", password_);
    auto refreshed = client_->RefreshSession(ctx_, base::Secret("refresh-token-1"));
    if (c.valid) {
      // ASSERT rather than EXPECT, since the lines below dereference both results.
      ASSERT_TRUE(signed_in) << c.name << ": " << signed_in.error().Text();
      ASSERT_TRUE(refreshed) << c.name << ": " << refreshed.error().Text();
      EXPECT_EQ(signed_in->tokens.access_token.Reveal(), f.access_token) << c.name;
      EXPECT_EQ(refreshed->customer.id, f.account.customer.id) << c.name;
    } else {
      // The error blames the answer, not the caller's credentials: the password and token sent
      // here were acceptable.
      EXPECT_EQ(signed_in.error(), ErrInvalidResponse) << c.name;
      EXPECT_EQ(refreshed.error(), ErrInvalidResponse) << c.name;
    }
  }
}

TEST_F(SignInTest, LegacyAnswerIsReadAsOneEmailIdentity) {
  // This answer has no identity keys. The client must fill them in before validSession runs, as an
  // absent list is refused there.
  auto f = SessionFixture::For(FixtureIdentities::Legacy(now_, true), now_);
  fake_->Once("", "POST", fakeaccount::kPasswordSessionPath, Answer::Json(200, f.Json()));
  auto s = client_->SignIn(ctx_, "user@quilo-test.net", password_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->identity_state, "verified");
  ASSERT_TRUE(s->identities);
  ASSERT_EQ(s->identities->size(), 1u);
  // The added identity takes over the customer's id, so no new id has to be made up.
  EXPECT_EQ(s->identities->front().id, f.account.customer.id);
  EXPECT_EQ(s->identities->front().provider, "email");
  EXPECT_TRUE(s->identities->front().verified);

  // A client bound to one origin has no completion: the same answer fails the checks.
  auto bound = client_->ForAccountOrigin(webOrigin());
  ASSERT_TRUE(bound);
  // Queued a second time because the first sign-in used up the earlier answer.
  fake_->Once("", "POST", fakeaccount::kPasswordSessionPath, Answer::Json(200, f.Json()));
  EXPECT_EQ(bound->SignIn(ctx_, "user@quilo-test.net", password_).error(), ErrInvalidResponse);
}

TEST_F(SignInTest, RequestsCarryTheirBodiesAndMailHeaders) {
  ASSERT_TRUE(client_->SignIn(ctx_, "user@quilo-test.net", password_));
  ASSERT_TRUE(client_->CreateAccount(ctx_, "new@quilo-test.net", password_));
  // These two calls return an error value that is false on success, so ASSERT_FALSE means that the
  // mail request was accepted.
  ASSERT_FALSE(client_->RequestPasswordReset(ctx_, "user@quilo-test.net"));
  ASSERT_FALSE(client_->ResendVerification(ctx_, access_));
  auto tokens = client_->Refresh(ctx_, base::Secret("refresh-token-1"));
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_EQ(tokens->refresh_token.Reveal(), "refresh-token-1");

  auto sign_in = Seen(fakeaccount::kPasswordSessionPath);
  // The exact count guards the index below and also shows that the call was sent once, with no
  // repeat.
  ASSERT_EQ(sign_in.size(), 1u);
  EXPECT_EQ(sign_in[0].body,
            R"({"email":"user@quilo-test.net","password":"correct horse battery"})");
  EXPECT_EQ(sign_in[0].Count("Authorization"), 0);
  // Sign-in sends no mail, so it has no link origin to state; registration, reset and resend do
  // carry the header.
  EXPECT_EQ(sign_in[0].Count("X-Quilo-Link-Origin"), 0);

  auto reg = Seen(fakeaccount::kRegisterPath);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].body, R"({"email":"new@quilo-test.net","password":"correct horse battery"})");
  // Compared with the origin recorded for this same request, not with a fixed text, so the test
  // holds whichever origin the client picked.
  EXPECT_EQ(reg[0].Header("X-Quilo-Link-Origin"), reg[0].origin);

  auto reset = Seen(fakeaccount::kResetRequestPath);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].body, R"({"email":"user@quilo-test.net"})");
  EXPECT_EQ(reset[0].Header("X-Quilo-Link-Origin"), reset[0].origin);

  auto resend = Seen(fakeaccount::kResendPath);
  ASSERT_EQ(resend.size(), 1u);
  // ResendVerification passes no body at all; the bearer token alone tells the server which
  // account is meant.
  EXPECT_EQ(resend[0].body, "");
  EXPECT_EQ(resend[0].Header("Authorization"), "Bearer access-token-1");
  EXPECT_EQ(resend[0].Header("X-Quilo-Link-Origin"), resend[0].origin);

  auto refresh = Seen(fakeaccount::kRefreshPath);
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].body, R"({"refresh_token":"refresh-token-1"})");
  // The refresh token travels in the body only, and no other credential goes with it.
  EXPECT_EQ(refresh[0].Count("Authorization"), 0);
  EXPECT_EQ(refresh[0].Count("X-Quilo-Device-Token"), 0);
}

TEST_F(SignInTest, MailRequestsNeverGoToTheControlOrigin) {
  // Only the control origin answers the capability probe: the e-mail-link paths have no
  // candidate.
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), Answer::Status(503));
  fake_->On(controlOrigin(), "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, GoodCapabilities()));
  // One origin is up and answers its probe well, yet the calls report ErrUnreachable, because that
  // origin does not count for these paths.
  EXPECT_EQ(client_->CreateAccount(ctx_, "new@quilo-test.net", password_).error(), ErrUnreachable);
  EXPECT_EQ(client_->RequestPasswordReset(ctx_, "user@quilo-test.net"), ErrUnreachable);
  EXPECT_EQ(client_->ResendVerification(ctx_, access_), ErrUnreachable);
  // The errors alone would not prove that nothing was sent; the empty records do.
  EXPECT_TRUE(Seen(fakeaccount::kRegisterPath).empty());
  EXPECT_TRUE(Seen(fakeaccount::kResetRequestPath).empty());
  EXPECT_TRUE(Seen(fakeaccount::kResendPath).empty());
}

TEST_F(SignInTest, BadTokensAreRefusedBeforeSending) {
  // One byte more than the longest token that is accepted.
  const base::Secret long_token(std::string(513, 'a'));
  EXPECT_EQ(client_->ResendVerification(ctx_, long_token), ErrInvalidCredentials);
  EXPECT_EQ(client_->ResendVerification(ctx_, base::Secret()), ErrInvalidCredentials);
  EXPECT_EQ(client_->RefreshSession(ctx_, long_token).error(), ErrInvalidCredentials);
  // Refresh has no token check of its own: it goes through RefreshSession and passes that error on
  // unchanged.
  EXPECT_EQ(client_->Refresh(ctx_, base::Secret("with space")).error(), ErrInvalidCredentials);
  // Shows that the refusals came from the client, before any request was made.
  EXPECT_TRUE(Seen(fakeaccount::kResendPath).empty());
  EXPECT_TRUE(Seen(fakeaccount::kRefreshPath).empty());
}

TEST_F(SignInTest, AcceptedMailsMustComeWithoutABody) {
  fake_->Once("", "POST", fakeaccount::kResetRequestPath, Answer::Json(202, R"({"sent":true})"));
  EXPECT_EQ(client_->RequestPasswordReset(ctx_, "user@quilo-test.net"), ErrInvalidResponse);
  // Even an empty JSON object counts as a body, although the status is the expected 202.
  fake_->Once("", "POST", fakeaccount::kResendPath, Answer::Json(202, "{}"));
  EXPECT_EQ(client_->ResendVerification(ctx_, access_), ErrInvalidResponse);
  // Whitespace alone still counts as no body, so this answer is accepted.
  fake_->Once("", "POST", fakeaccount::kResendPath, Answer::Json(202, " \r\n\t"));
  EXPECT_FALSE(client_->ResendVerification(ctx_, access_));
}

TEST_F(SignInTest, SecretsStayOutOfErrors) {
  // Distinctive texts, so that a match in an error message can only come from a leak and not from
  // ordinary wording.
  const std::string password = "hunter2-secret-password";
  const std::string refresh = "refresh-secret-token";
  // The server echoes what it was sent in a malformed answer and in a refusal.
  fake_->Once("", "POST", fakeaccount::kPasswordSessionPath,
              Answer::Json(200, R"({"tokens":{"access_token":")" + password + R"("}})"));
  fake_->Once("", "POST", fakeaccount::kRefreshPath,
              Answer::Json(401, R"({"error":{"code":")" + refresh + R"("}})"));
  // The status is 200 and the password comes back as the access token, but the rest of the session
  // is missing, so the answer is refused.
  auto a = client_->SignIn(ctx_, "user@quilo-test.net", base::Secret(password));
  auto b = client_->RefreshSession(ctx_, base::Secret(refresh));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  // The status stays readable from the error, while the echoed code, which here holds the refresh
  // token, must not show in its text.
  EXPECT_EQ(RefusedWith(b.error()), 401);
  // Both texts are searched for both secrets.
  for (const std::string& text : {a.error().Text(), b.error().Text()}) {
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find(refresh), std::string::npos) << text;
  }
}

TEST_F(SignInTest, OversizeSessionAnswerIsRefused) {
  // Asks for just one over kMaxAnswer and sends it with status 200, so the refusal cannot be put
  // down to the status.
  fake_->Once("", "POST", fakeaccount::kPasswordSessionPath,
              Answer::Json(200, fakeaccount::OversizeJson(kMaxAnswer + 1)));
  EXPECT_EQ(client_->SignIn(ctx_, "user@quilo-test.net", password_).error(), ErrInvalidResponse);
}

}  // namespace
}  // namespace quilo::account
