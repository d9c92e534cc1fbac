/*
 * Drives the account client's request pipeline against scripted fake origins and checks both what
 * reached the wire and what came back. The pipeline tests usually script answers on fake_, take a
 * client from WarmClient whose race is already decided, send a request through ClientTestAccess,
 * and then compare the origins tried, the status and the error. Faults are switched on after
 * warming, because the warm-up needs the web origin to win. The last two tests cover how clients
 * are built from an origin and derived from one another.
 */
#include "core/account/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/account/session.h"
#include "core/account/testing/client_access.h"
#include "core/account/testing/fake_origins.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using A = ClientTestAccess;

constexpr char kAccountPath[] = "/api/mobile/v1/account";
constexpr char kLeasePath[] = "/api/mobile/v1/device/connections";
constexpr char kResetPath[] = "/api/mobile/v1/auth/password/reset-request";

// The alternate that requests are expected to reach once the web origin fails. Indexing needs at
// least three configured origins.
const std::string& Alt1() { return ConfiguredAccountOrigins()[2]; }

class PipelineTest : public FakeOriginsTest {
 protected:
  // A selector client whose race has been won by the web origin.
  Client WarmClient() {
    Client c = SelectorClient();
    // Preparing a connection is what runs the race; a false result means it ended without an
    // error.
    EXPECT_FALSE(c.PrepareVPNConnection(ctx_));
    // Drops what the warm-up recorded, so that later expectations see only the test's own traffic.
    ClearRequests(c);
    return c;
  }
};

// Sends one request with secrets and a body and one with neither through the same client, so the
// difference between the two header lists shows which headers are conditional.
TEST_F(PipelineTest, HeadersOfTheOrdinarySender) {
  fake_->On("POST", kResetPath, Answer::Status(202));
  fake_->On("GET", kAccountPath, Answer::Status(200));
  Client c = WarmClient();

  // The trailing list holds the statuses that count as success, here 202. The plain GET below
  // leaves it out and has its 200 accepted.
  auto mail = A::Request(c, ctx_, "POST", kResetPath, base::Secret("access-1"),
                         base::Secret("device-1"), true, std::string(R"({"email":"a@b"})"),
                         nullptr, {202});
  ASSERT_FALSE(mail.err) << mail.err.Text();
  auto plain = A::Request(c, ctx_, "GET", kAccountPath);
  ASSERT_FALSE(plain.err) << plain.err.Text();

  auto mails = fake_->Requests("", kResetPath);
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  // ElementsAre fixes the order as well as the names, so an added, missing or moved header fails
  // the test.
  EXPECT_THAT(m.HeaderNames(),
              ElementsAre("Host", "X-Quilo-Link-Origin", "Authorization", "X-Quilo-Device-Token",
                          "X-Quilo-Map-Origin", "Content-Type", "Accept",
                          "X-Quilo-Account-Contract", "Content-Length"));
  // The header has to name the origin that actually received this request.
  EXPECT_EQ(m.Header("X-Quilo-Link-Origin"), m.origin);
  EXPECT_EQ(m.Header("Authorization"), "Bearer access-1");
  EXPECT_EQ(m.Header("X-Quilo-Device-Token"), "device-1");
  EXPECT_EQ(m.Header("X-Quilo-Map-Origin"), "coarse-v1");
  EXPECT_EQ(m.Header("Content-Type"), "application/json");
  EXPECT_EQ(m.Header("Accept"), "application/json");
  EXPECT_EQ(m.Header("X-Quilo-Account-Contract"), "2");
  EXPECT_EQ(m.body, R"({"email":"a@b"})");

  auto plains = fake_->Requests("", kAccountPath);
  ASSERT_EQ(plains.size(), 1u);
  // Without secrets or a body the credential, origin and length headers disappear, while
  // Content-Type is still sent.
  EXPECT_THAT(plains[0].HeaderNames(),
              ElementsAre("Host", "Content-Type", "Accept", "X-Quilo-Account-Contract"));
  EXPECT_EQ(plains[0].origin, webOrigin());
}

TEST_F(PipelineTest, ProbeHeadersAreOnlyCacheControl) {
  Client c = SelectorClient();
  ASSERT_FALSE(c.PrepareVPNConnection(ctx_));
  auto probes = fake_->Requests("", std::string(kCapabilitiesPath));
  // Guards the loop below, which would pass without checking anything if no probe had been
  // recorded.
  ASSERT_FALSE(probes.empty());
  for (const auto& p : probes) {
    EXPECT_THAT(p.HeaderNames(), ElementsAre("Host", "Cache-Control")) << p.origin;
    EXPECT_EQ(p.Header("Cache-Control"), "no-store");
  }
  // Catalog requests are held to the same two headers if there were any; the test does not require
  // one.
  for (const auto& p : fake_->Requests("", std::string(kCatalogPath))) {
    EXPECT_THAT(p.HeaderNames(), ElementsAre("Host", "Cache-Control")) << p.origin;
  }
}

TEST_F(PipelineTest, GetFailsOverOnRefusalAndTheAnsweringOriginIsPreferred) {
  fake_->On("GET", kAccountPath, Answer::Status(200));
  Client c = WarmClient();
  // Refusing only now leaves the client preferring an origin that has just stopped accepting
  // connections, which is the situation that failover has to handle.
  fake_->SetRefuse(webOrigin(), true);

  auto first = A::Request(c, ctx_, "GET", kAccountPath);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.status, 200);
  // The refused web origin never received the request, so only the alternate is listed.
  EXPECT_THAT(PipelineOriginsAt(kAccountPath), ElementsAre(Alt1()));
  EXPECT_EQ(A::Preferred(c), Alt1());

  // The next request goes straight to the answering origin, without a race.
  ClearRequests(c);
  auto second = A::Request(c, ctx_, "GET", kAccountPath);
  ASSERT_FALSE(second.err);
  EXPECT_THAT(OriginsAt(kAccountPath), ElementsAre(Alt1()));
  EXPECT_EQ(ProbesAt(kCapabilitiesPath), 0u);
}

// A POST may move to another origin only while it is certain that the first one received nothing;
// otherwise the change could be carried out twice.
TEST_F(PipelineTest, StateChangingRequestsFailOverOnlyWhenNothingWasSent) {
  fake_->On("POST", kLeasePath, Answer::Status(201));
  // This answer for one origin takes precedence over the general 201 above. The alternate would
  // still answer 201, so a wrong failover would show up as a success.
  fake_->On(webOrigin(), "POST", kLeasePath, Answer::Reset());
  struct Case {
    const char* name;
    bool resolve_fail;
    bool refuse;
    bool reset;
    // Origins that received the request, in order. An origin that could not be resolved or
    // connected to does not appear.
    std::vector<std::string> tried;
    bool ok;
  };
  // After a reset the web origin has already seen the request, so the result is ErrUnreachable
  // with status 0 and no second origin. With a failed lookup or a refused connection nothing was
  // sent, so the alternate gets the request and its 201 is returned.
  std::vector<Case> cases = {
      {"reset after written", false, false, true, {webOrigin()}, false},
      {"name resolution failed", true, false, false, {Alt1()}, true},
      {"connection refused", false, true, false, {Alt1()}, true},
  };
  for (const Case& k : cases) {
    // Each case needs a fresh client, since a successful failover changes the preferred origin.
    Client c = WarmClient();
    fake_->SetResolveFail(webOrigin(), k.resolve_fail);
    fake_->SetRefuse(webOrigin(), k.refuse);
    auto got = A::Request(c, ctx_, "POST", kLeasePath, base::Secret("token"), {}, false,
                          std::string("{}"), nullptr, {201});
    // Both faults are lifted before the next round, whose warm-up again expects the web origin to
    // win.
    fake_->SetResolveFail(webOrigin(), false);
    fake_->SetRefuse(webOrigin(), false);
    if (k.ok) {
      EXPECT_FALSE(got.err) << k.name << ": " << got.err.Text();
      EXPECT_EQ(got.status, 201) << k.name;
    } else {
      EXPECT_TRUE(got.err == ErrUnreachable) << k.name << ": " << got.err.Text();
      EXPECT_EQ(got.status, 0) << k.name;
    }
    EXPECT_THAT(PipelineOriginsAt(kLeasePath), ElementsAreArray(k.tried)) << k.name;
  }
}

// Any HTTP status is an answer: it ends the request at that origin, with neither failover nor
// redirect following, and an unaccepted one becomes an APIError.
TEST_F(PipelineTest, StatusesAreFinalAndRefusalsAreAPIErrors) {
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& k : {Case{500, "oops"}, Case{302, ""}, Case{301, ""}, Case{404, "{}"},
                        Case{401, R"({"error":{"code":"UNAUTHORIZED"}})"}}) {
    Answer a = Answer::Json(k.status, k.body);
    // Integer division selects the redirects: 302 / 100 and 301 / 100 are both 3. Their Location
    // points at the alternate.
    if (k.status / 100 == 3) a.headers.push_back({"Location", Alt1() + kAccountPath});
    fake_->On(webOrigin(), "GET", kAccountPath, a);
    // The alternate would answer 200, so following the redirect or failing over would turn the
    // expected error into a success.
    fake_->On(Alt1(), "GET", kAccountPath, Answer::Status(200));
    Client c = WarmClient();
    auto got = A::Request(c, ctx_, "GET", kAccountPath);
    const APIError* api = base::As<APIError>(got.err);
    // Has to be an ASSERT, because the pointer is dereferenced below.
    ASSERT_NE(api, nullptr) << k.status << ": " << got.err.Text();
    EXPECT_EQ(api->status, k.status);
    EXPECT_EQ(got.status, k.status);
    // The text is the same for each status and carries nothing from the body.
    EXPECT_EQ(got.err.Text(), "account service rejected the request");
    EXPECT_FALSE(api->provisioning || api->withdrawal);
    EXPECT_THAT(OriginsAt(kAccountPath), ElementsAre(webOrigin())) << k.status;
  }
}

TEST_F(PipelineTest, AnswerCapIsExactlyFourMebibytes) {
  // Pads a valid object with trailing spaces, which JSON allows, so the two bodies differ only in
  // length. The size must be at least that of the 27-character object, or the unsigned subtraction
  // would wrap.
  auto padded = [](size_t size) {
    std::string body = R"({"email_registration":true})";
    body.append(size - body.size(), ' ');
    return body;
  };
  for (size_t size : {kMaxAnswer, kMaxAnswer + 1}) {
    fake_->On("GET", kAccountPath, Answer::Json(200, padded(size)));
    Client c = WarmClient();
    Capabilities caps;
    auto got = A::Request(c, ctx_, "GET", kAccountPath, {}, {}, false, std::nullopt, A::Into(caps));
    // The status is reported even when the body is then refused for its size.
    EXPECT_EQ(got.status, 200);
    if (size == kMaxAnswer) {
      EXPECT_FALSE(got.err) << got.err.Text();
      EXPECT_TRUE(caps.email_registration);
    } else {
      EXPECT_TRUE(got.err == ErrInvalidResponse) << got.err.Text();
      // No failover on an oversized answer.
      EXPECT_THAT(OriginsAt(kAccountPath), ElementsAre(webOrigin()));
    }
  }
}

// When the caller passes no target, a body may hold only whitespace. Even the valid JSON values {}
// and null give ErrInvalidResponse, while the status stays 202.
TEST_F(PipelineTest, AnswersWithoutTargetMustBeBlank) {
  struct Case {
    std::string body;
    bool ok;
  };
  for (const Case& k : {Case{"", true}, Case{" \r\n\t ", true}, Case{"{}", false},
                        Case{"null", false}}) {
    fake_->On("POST", kResetPath, Answer::Json(202, k.body));
    Client c = WarmClient();
    auto got = A::Request(c, ctx_, "POST", kResetPath, {}, {}, false, std::string("{}"), nullptr,
                          {202});
    EXPECT_EQ(got.status, 202);
    EXPECT_EQ(got.err.ok(), k.ok) << "body '" << k.body << "'";
    if (!k.ok) {
      EXPECT_TRUE(got.err == ErrInvalidResponse);
    }
  }
}

TEST_F(PipelineTest, ConflictAndProvisioningFlags) {
  const std::string busy = R"({"error":{"code":"CONNECTION_BUSY"}})";
  const std::string provisioning = R"({"error":{"code":"DEVICE_PROVISIONING"}})";
  struct Case {
    int status;
    std::string body;
    http::Headers headers;
    bool withdrawal;
    bool provisioning;
    // Compared only in the cases where provisioning is set.
    std::chrono::seconds retry_in;
  };
  // Each flag needs its status and its code together: 409 with CONNECTION_BUSY, or 503 with
  // DEVICE_PROVISIONING. The padded rows mark the size limit: a 4096-byte error body is still
  // interpreted, one of 4097 bytes is not. A missing Retry-After gives 5 seconds, and so do two
  // conflicting ones, where neither 7 nor 9 is used.
  std::vector<Case> cases = {
      {409, busy, {}, true, false, {}},
      {400, busy, {}, false, false, {}},
      {409, R"({"error":{"code":"OTHER"}})", {}, false, false, {}},
      {409, busy + std::string(4097 - busy.size(), ' '), {}, false, false, {}},
      {409, busy + std::string(4096 - busy.size(), ' '), {}, true, false, {}},
      {503, provisioning, {{"Retry-After", "120"}}, false, true, std::chrono::seconds(120)},
      {503, provisioning, {}, false, true, std::chrono::seconds(5)},
      {503, provisioning, {{"Retry-After", "7"}, {"Retry-After", "9"}}, false, true,
       std::chrono::seconds(5)},
      {503, busy, {}, false, false, {}},
      {409, provisioning, {}, false, false, {}},
  };
  for (const Case& k : cases) {
    Answer a = Answer::Json(k.status, k.body);
    // Appended, so that headers already set by Answer::Json are kept.
    a.headers.insert(a.headers.end(), k.headers.begin(), k.headers.end());
    fake_->On("PUT", kLeasePath, a);
    Client c = WarmClient();
    auto got = A::Request(c, ctx_, "PUT", kLeasePath, {}, {}, false, std::string("{}"), nullptr,
                          {200});
    const APIError* api = base::As<APIError>(got.err);
    ASSERT_NE(api, nullptr) << k.status << " " << k.body.size();
    EXPECT_EQ(api->withdrawal, k.withdrawal) << k.status << " " << k.body.size();
    EXPECT_EQ(api->PendingWithdrawal(), k.withdrawal) << k.status;
    EXPECT_EQ(api->provisioning, k.provisioning) << k.status;
    if (k.provisioning) {
      // The comparison is exact, so clock_ must not move between the request and this reading.
      base::Time now = base::Time::FromSystemClock(clock_.Now());
      EXPECT_EQ(api->retry_at, *now.Add(k.retry_in));
    }
  }
}

// A session answer without identity_state and identities, which the selector client has to fill in
// from customer and verification.
constexpr char kLegacySession[] = R"({
  "customer": {"id": "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10", "email": "user@example.com",
               "email_verified": true, "created_at": "2024-05-01T10:00:00Z"},
  "verification": {"state": "verified"},
  "tokens": {"access_token": "acc", "refresh_token": "ref",
             "access_expires_at": "2025-01-01T01:00:00Z",
             "refresh_expires_at": "2025-02-01T00:00:00Z"}
})";

// Decodes the same answer through two clients. The one with a selector completes the identity
// fields; the one bound to a single origin leaves them unset, and validSession then rejects the
// session.
TEST_F(PipelineTest, LegacyIdentityCompletionOnlyWithASelector) {
  fake_->On("POST", "/api/mobile/v1/auth/refresh", Answer::Json(200, kLegacySession));
  Client with = WarmClient();
  Session s;
  auto got = A::Request(with, ctx_, "POST", "/api/mobile/v1/auth/refresh", {}, {}, false,
                        std::string("{}"), A::Into(s));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(s.identity_state, "verified");
  ASSERT_TRUE(s.identities.has_value());
  ASSERT_EQ(s.identities->size(), 1u);
  // The added identity reuses the customer's id, and its provider is "email".
  EXPECT_EQ((*s.identities)[0].id, "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10");
  EXPECT_EQ((*s.identities)[0].provider, "email");
  EXPECT_TRUE((*s.identities)[0].verified);
  EXPECT_TRUE(validSession(s));

  auto bound = with.ForAccountOrigin(webOrigin());
  ASSERT_TRUE(bound.has_value());
  Session plain;
  got = A::Request(*bound, ctx_, "POST", "/api/mobile/v1/auth/refresh", {}, {}, false,
                   std::string("{}"), A::Into(plain));
  ASSERT_FALSE(got.err);
  EXPECT_EQ(plain.identity_state, "");
  EXPECT_FALSE(plain.identities.has_value());
  EXPECT_FALSE(validSession(plain));
}

TEST_F(PipelineTest, LegacyCompletionLeavesOtherAnswersAlone) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body must come back byte for byte. A null identity_state still counts as present, so it
  // blocks completion.
  std::vector<Case> cases = {
      {"identity state present (null)", R"({"identity_state":null,"customer":{}})"},
      {"not an object", "[1,2]"},
      {"customer without e-mail",
       R"({"customer":{"id":"0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10","email":null,)"
       R"("email_verified":false,"created_at":"2024-05-01T10:00:00Z"},)"
       R"("verification":{"state":"pending"}})"},
      {"invalid customer", R"({"customer":{"id":"x"},"verification":{"state":"verified"}})"},
  };
  for (const Case& k : cases) {
    std::string out = ClientTestAccess::LegacyProof(k.body);
    EXPECT_EQ(out, k.body) << k.name;
  }
  // Differs from the case without an e-mail only in having an address, and that is enough for
  // completion to happen.
  std::string pending = ClientTestAccess::LegacyProof(
      R"({"customer":{"id":"0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10","email":"a@b",)"
      R"("email_verified":false,"created_at":"2024-05-01T10:00:00Z"},)"
      R"("verification":{"state":"pending"}})");
  EXPECT_NE(pending.find(R"("identity_state":"pending")"), std::string::npos) << pending;
  // The opening quote matters: "email_verified":false in the input does not contain this text, so
  // a match must come from the added identity.
  EXPECT_NE(pending.find(R"("verified":false)"), std::string::npos) << pending;
}

TEST_F(PipelineTest, EndedContextGivesItsOwnError) {
  fake_->On("GET", kAccountPath, Answer::Status(200));
  Client c = WarmClient();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled after warming and before the request, so the caller must see ErrCanceled rather than
  // ErrUnreachable, and no origin may be contacted.
  cancel();
  auto got = A::Request(c, ctx, "GET", kAccountPath);
  EXPECT_TRUE(got.err == base::ErrCanceled) << got.err.Text();
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(fake_->Requests("", kAccountPath).empty());
}

TEST_F(PipelineTest, EveryOriginFailingIsUnreachable) {
  Client c = WarmClient();
  // Refusal starts after the warm-up, which needs a reachable origin to succeed.
  for (const std::string& o : defaultCatalogOrigins()) fake_->SetRefuse(o, true);
  auto got = A::Request(c, ctx_, "GET", kAccountPath);
  EXPECT_TRUE(got.err == ErrUnreachable) << got.err.Text();
  EXPECT_EQ(got.status, 0);
}

// The scheme is lowered, a lone trailing slash is dropped and a port is kept. Plain http, a path,
// query, fragment, user info, an empty host or a missing scheme is refused.
TEST(NewClient, OriginRules) {
  auto transport = http::Transport::Make({});
  struct Case {
    std::string origin;
    std::string want;  // "" = refused
  };
  for (const Case& k : std::vector<Case>{
           {"https://acct.example", "https://acct.example"},
           {"https://acct.example/", "https://acct.example"},
           {"HTTPS://acct.example", "https://acct.example"},
           {"https://acct.example:8443", "https://acct.example:8443"},
           {"http://acct.example", ""},
           {"https://acct.example/api", ""},
           {"https://acct.example?x=1", ""},
           {"https://acct.example#f", ""},
           {"https://user@acct.example", ""},
           {"https://", ""},
           {"acct.example", ""},
       }) {
    auto c = newClient(k.origin, transport);
    if (k.want.empty()) {
      ASSERT_FALSE(c.has_value()) << k.origin;
      EXPECT_TRUE(c.error() == ErrInvalidResponse);
    } else {
      ASSERT_TRUE(c.has_value()) << k.origin;
      EXPECT_EQ(c->origin(), k.want);
      EXPECT_FALSE(c->hasSelector());
    }
  }
}

TEST_F(PipelineTest, DerivedClients) {
  Client main = SelectorClient();
  auto bound = main.ForAccountOrigin("https://acct.example:8443");
  ASSERT_TRUE(bound.has_value());
  EXPECT_FALSE(bound->hasSelector());
  // Unlike newClient, which strips the trailing slash, this call accepts only an origin already in
  // its final form.
  EXPECT_FALSE(main.ForAccountOrigin("https://acct.example/").has_value());
  EXPECT_TRUE(main.ForAccountOrigin("https://acct.example/").error() == ErrInvalidResponse);

  auto shared = main.ForOrdinaryAccountOrigin(Alt1());
  ASSERT_TRUE(shared.has_value());
  // A client derived for a built-in origin uses its parent's selector instead of creating a second
  // one.
  EXPECT_EQ(A::Selector(*shared), A::Selector(main));

  // A client without a selector gives a built-in origin one of its own, and no other origin.
  auto own = bound->ForOrdinaryAccountOrigin(Alt1());
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->hasSelector());
  EXPECT_NE(A::Selector(*own), A::Selector(main));
  auto foreign = bound->ForOrdinaryAccountOrigin(kEdgeA);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->hasSelector());
}

}  // namespace
}  // namespace quilo::account
