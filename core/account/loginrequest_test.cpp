/*
 * Covers the login-request protocol from plain value checks up to whole calls. The LoginCode and
 * LoginRecords tests call the parsing and validation functions directly. The LoginRequestTest
 * cases script an answer on fake_ for one path, call client_, and then check both the returned
 * value or error and the request the fake recorded. The last tests go through A::Quick, which
 * reaches the sender with a chosen path, body and expected status, so that status, body and size
 * rules can be tested apart from any one command.
 */
#include "core/account/loginrequest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/account/testing/client_access.h"
#include "core/account/testing/fake_origins.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using ::testing::ElementsAre;
using A = ClientTestAccess;

constexpr char kRequestID[] = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
constexpr char kInstallID[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Needs no JSON escaping, which the body checks rely on when they splice it into the expected text
// unchanged.
const std::string kVerifier(43, 'v');
constexpr char kStart[] = "/api/mobile/v1/auth/quick/login-requests/start";
constexpr char kExchange[] = "/api/mobile/v1/auth/quick/login-requests/exchange";
constexpr char kCancel[] = "/api/mobile/v1/auth/quick/login-requests/cancel";

// Both accepted spellings must end in one form, since callers compare and store the canonical
// text. Nothing is repaired on the way: wrong case, stray characters and misplaced dashes are
// errors.
TEST(LoginCode, Canonical) {
  for (const char* ok : {"ABCD-EFGH", "ABCDEFGH", "2345-6789", "ZZZZZZZZ"}) {
    auto got = CanonicalLoginCode(ok);
    ASSERT_TRUE(got.has_value()) << ok;
    // Eight code characters plus the dash make nine, whichever spelling came in.
    EXPECT_EQ(got->size(), 9u);
  }
  EXPECT_EQ(*CanonicalLoginCode("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(*CanonicalLoginCode("ABCD-EFGH"), "ABCD-EFGH");
  for (const char* bad : {"abcd-efgh", "ABCD-EFG0", "ABCD-EFG1", "ABCD-EFGI", "ABCO-EFGH",
                          "ABCDEFGHJ", "ABC-DEFGH", "ABCD EFGH", "ABCD--EFGH", "", "ABCD-EFGHJ"}) {
    auto got = CanonicalLoginCode(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error() == ErrInvalidResponse);
  }
}

TEST(LoginCode, VerificationLinks) {
  // The second origin has a port, so the cases below can show that the port belongs to the origin:
  // with :8443 the link is accepted, and without it refused.
  const std::vector<std::string> allowed = {"https://acct.example", "https://port.example:8443"};
  EXPECT_EQ(*ParseLoginVerificationURI("https://acct.example/app/auth/device?code=ABCD-EFGH",
                                       allowed),
            "ABCD-EFGH");
  // The link may carry the code without its dash; the result is still the canonical form.
  EXPECT_EQ(*ParseLoginVerificationURI("https://acct.example/app/auth/device?code=ABCDEFGH",
                                       allowed),
            "ABCD-EFGH");
  EXPECT_TRUE(ParseLoginVerificationURI(
                  "https://port.example:8443/app/auth/device?code=ABCD-EFGH", allowed)
                  .has_value());
  // Each link is a small change to an accepted one, and matching is on the exact text. A default
  // port spelled out as :443, a percent-encoded letter in the path, a trailing slash or a leading
  // space is refused, even where a URL parser might treat it as equal. The query must be the
  // single code parameter and nothing more, so a repeated code fails even when both values agree.
  for (const char* bad : {
           "https://acct.example/app/auth/device?code=ABCD-EFGH&lang=en",
           "https://acct.example/app/auth/device?code=ABCD-EFGH&code=ABCD-EFGH",
           "https://acct.example/app/auth/device?code=ABCD-EFGH#top",
           "https://acct.example/app/auth/device/?code=ABCD-EFGH",
           "https://user@acct.example/app/auth/device?code=ABCD-EFGH",
           "https://port.example/app/auth/device?code=ABCD-EFGH",
           "https://acct.example:443/app/auth/device?code=ABCD-EFGH",
           "https://other.example/app/auth/device?code=ABCD-EFGH",
           "http://acct.example/app/auth/device?code=ABCD-EFGH",
           " https://acct.example/app/auth/device?code=ABCD-EFGH",
           "https://acct.example/app/auth/%64evice?code=ABCD-EFGH",
           "https://acct.example/app/auth/device?code=abcd-efgh",
           "https://acct.example/app/auth/device",
           "https://acct.example/app/auth/device?code=ABCD-EFGH;x=1",
           "https://acct.example?code=ABCD-EFGH",
           "https://acct.example/app\\auth/device?code=ABCD-EFGH",
       }) {
    EXPECT_FALSE(ParseLoginVerificationURI(bad, allowed).has_value()) << bad;
  }
  // The code goes in without a dash and comes out canonical in the query, so the built link is one
  // that ParseLoginVerificationURI accepts for this origin.
  EXPECT_EQ(*PublicLoginVerificationURI("https://acct.example/app/auth/device", "ABCDEFGH",
                                        "https://acct.example"),
            "https://acct.example/app/auth/device?code=ABCD-EFGH");
  // The URI must equal origin plus path exactly; one extra slash is refused rather than trimmed.
  EXPECT_FALSE(PublicLoginVerificationURI("https://acct.example/app/auth/device/", "ABCDEFGH",
                                          "https://acct.example")
                   .has_value());
}

TEST(LoginRecords, CommandRulesAndPrintedForms) {
  NewLoginRequest r{"Quilo Desktop", base::Secret(kVerifier), kInstallID, "desktop"};
  EXPECT_TRUE(r.Valid());
  struct Case {
    std::string label;
    bool ok;
  };
  // The limit of 128 counts characters, not bytes: the three-byte euro sign followed by 127
  // letters is 130 bytes but 128 characters, and passes. Control characters are refused in ASCII
  // (tab, 0x7f) and also in the C1 range, where the bytes c2 85 encode U+0085. Text that is not
  // valid UTF-8 fails as well.
  for (const Case& k : std::vector<Case>{{std::string(128, 'x'), true},
                                         {std::string(129, 'x'), false},
                                         {"", false},
                                         {"tab\there", false},
                                         {"del\x7f", false},
                                         {"c1 \xc2\x85", false},
                                         {"Quilo Desktop", true},
                                         {"\xe2\x82\xac" + std::string(127, 'x'), true},
                                         {"bad \xff utf8", false}}) {
    // Each case starts from the valid record and changes the label alone, so a refusal can only
    // come from the label.
    NewLoginRequest c = r;
    c.label = k.label;
    EXPECT_EQ(c.Valid(), k.ok) << k.label;
  }
  NewLoginRequest other = r;
  other.target_kind = "mobile";
  EXPECT_FALSE(other.Valid());
  other = r;
  other.install_id = "not-an-id";
  EXPECT_FALSE(other.Valid());

  // The inner braces fill the CompletionKey: the flow name, the request id as flow id, the
  // verifier and the idempotency key. The device grant stands outside the key.
  LoginExchangeCommand cmd{{"login_requests", kRequestID, base::Secret(kVerifier),
                            base::Secret("idem-1")},
                           base::Secret("grant-1")};
  EXPECT_TRUE(cmd.Valid());
  // The idempotency key must have 1 to 128 characters and no space. These are one over the limit,
  // a space, and empty.
  for (const std::string& key : {std::string(129, 'k'), std::string("has space"), std::string()}) {
    LoginExchangeCommand c = cmd;
    c.key.idempotency_key = base::Secret(key);
    EXPECT_FALSE(c.Valid()) << key;
  }
  // The accepted edge of the same limit: 128 characters pass where 129 failed above. The lambda
  // runs at once and keeps its changed copy local.
  EXPECT_TRUE([&] {
    LoginExchangeCommand c = cmd;
    c.key.idempotency_key = base::Secret(std::string(128, 'k'));
    return c.Valid();
  }());

  // Printing must not depend on content. The first two records hold a verifier and a grant, the
  // last two are empty, and all of them come out as their fixed text, so a record that reaches a
  // log shows none of its fields.
  std::ostringstream os;
  os << r << " " << cmd << " " << cmd.key << " " << LoginRequest{} << " "
     << LoginExchangeResult{};
  EXPECT_EQ(os.str(),
            "NewLoginRequest([private]) LoginExchangeCommand([private]) CompletionKey([private]) "
            "LoginRequest([private]) LoginExchangeResult([private])");
}

// Gives each test a Client of its own bound to the web origin, with valid commands that a test can
// copy and spoil in one place.
class LoginRequestTest : public FakeOriginsTest {
 protected:
  void SetUp() override {
    FakeOriginsTest::SetUp();
    // Bound to the web origin, on the fixture's fake clock.
    auto c = SelectorClient().ForAccountOrigin(webOrigin());
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test
    // dereferences an empty client_.
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
  }

  NewLoginRequest Start() {
    return NewLoginRequest{"Quilo Desktop", base::Secret(kVerifier), kInstallID, "desktop"};
  }
  // Its request id and grant are the ones StartAnswer hands out, so it reads as the follow-up to
  // that start.
  LoginExchangeCommand Command() {
    return {{"login_requests", kRequestID, base::Secret(kVerifier), base::Secret("idem-1")},
            base::Secret("grant-1")};
  }
  // The uri is pasted in without JSON escaping, so it must not contain quotes or backslashes. The
  // default interval, 5, is the smallest that the client accepts.
  std::string StartAnswer(const std::string& uri, int64_t interval = 5) {
    return std::string(R"({"request_id":")") + kRequestID +
           R"(","user_code":"ABCDEFGH","verification_uri":")" + uri +
           R"(","expires_at":"2025-01-01T00:10:00Z","interval_seconds":)" +
           std::to_string(interval) + R"(,"device_grant":"grant-1"})";
  }

  // Empty until SetUp fills it, because the client is obtained from a call that can fail.
  std::optional<Client> client_;
};

TEST_F(LoginRequestTest, StartSendsTheCommandAndChecksTheAnswer) {
  const std::string device = webOrigin() + "/app/auth/device";
  fake_->On("POST", kStart, Answer::Json(200, StartAnswer(device)));
  auto got = client_->StartLoginRequest(ctx_, Start());
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.request_id, kRequestID);
  EXPECT_EQ(got.value.user_code, "ABCDEFGH");  // as sent; the caller stores the canonical form
  EXPECT_EQ(got.value.device_grant.Reveal(), "grant-1");
  EXPECT_EQ(got.value.interval_seconds, 5);

  auto seen = fake_->Requests("", kStart);
  ASSERT_EQ(seen.size(), 1u);
  // ElementsAre fixes the names, their order and their number, so an added or reordered header
  // fails here. A start has no Idempotency-Key, unlike the exchange.
  EXPECT_THAT(seen[0].HeaderNames(),
              ElementsAre("Host", "Content-Type", "Accept", "Cache-Control", "Origin",
                          "X-Quilo-Account-Contract", "Content-Length"));
  EXPECT_EQ(seen[0].Header("Origin"), webOrigin());
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-store");
  // Compared as text, which pins the member order and the absence of whitespace as well as the
  // values.
  EXPECT_EQ(seen[0].body, std::string(R"({"label":"Quilo Desktop","requester_verifier":")") +
                              kVerifier + R"(","install_id":")" + kInstallID +
                              R"(","target_kind":"desktop"})");
}

TEST_F(LoginRequestTest, StartAnswerChecks) {
  const std::string device = webOrigin() + "/app/auth/device";
  struct Case {
    std::string body;
    bool ok;
  };
  // The interval must lie within 5 to 3600 seconds, both ends included, hence 4 and 3601. The
  // verification link must be on the origin the client is bound to: another built-in origin is
  // refused too. The last two bodies have a request id of the wrong form and no expires_at.
  std::vector<Case> cases = {
      {StartAnswer(device, 5), true},
      {StartAnswer(device, 3600), true},
      {StartAnswer(device, 4), false},
      {StartAnswer(device, 3601), false},
      {StartAnswer(device + "/"), false},
      {StartAnswer(ConfiguredAccountOrigins()[2] + "/app/auth/device"), false},
      {R"({"request_id":"x","user_code":"ABCDEFGH","verification_uri":")" + device +
           R"(","expires_at":"2025-01-01T00:10:00Z","interval_seconds":5,"device_grant":"g"})",
       false},
      {R"({"request_id":")" + std::string(kRequestID) + R"(","user_code":"ABCDEFGH",)"
       R"("verification_uri":")" + device + R"(","interval_seconds":5,"device_grant":"g"})",
       false},
  };
  for (const Case& k : cases) {
    fake_->On("POST", kStart, Answer::Json(200, k.body));
    auto got = client_->StartLoginRequest(ctx_, Start());
    EXPECT_EQ(got.err.ok(), k.ok) << k.body;
    if (!k.ok) {
      // A well-formed 200 whose content breaks a rule gives this error, not a QuickError with a
      // status.
      EXPECT_TRUE(got.err == ErrInvalidResponse) << k.body;
    }
  }
}

TEST_F(LoginRequestTest, PartialStartAnswerStillNamesTheRequest) {
  // interval_seconds has the wrong type: the record does not decode, but the request exists.
  fake_->On("POST", kStart,
            Answer::Json(200, std::string(R"({"request_id":")") + kRequestID +
                                  R"(","device_grant":"grant-9","expires_at":"2025-01-01T00:10:00Z",)"
                                  R"("interval_seconds":"five","user_code":7})"));
  auto got = client_->StartLoginRequest(ctx_, Start());
  // Error and value come back together here. A caller that looks only at the error would lose the
  // id and grant of a request that the server has already opened.
  EXPECT_TRUE(got.err == ErrInvalidResponse);
  EXPECT_EQ(got.value.request_id, kRequestID);
  EXPECT_EQ(got.value.device_grant.Reveal(), "grant-9");
  EXPECT_EQ(got.value.expires_at, *base::ParseRFC3339("2025-01-01T00:10:00Z"));

  // Members that fail on their own are left out; the others still come back.
  fake_->On("POST", kStart,
            Answer::Json(200, std::string(R"({"request_id":")") + kRequestID +
                                  R"(","device_grant":5,"expires_at":"yesterday"})"));
  // The same variable is assigned afresh, so the empty grant and zero time below come from this
  // answer and are not left over from the one before.
  got = client_->StartLoginRequest(ctx_, Start());
  EXPECT_TRUE(got.err == ErrInvalidResponse);
  EXPECT_EQ(got.value.request_id, kRequestID);
  EXPECT_TRUE(got.value.device_grant.empty());
  EXPECT_TRUE(got.value.expires_at.IsZero());

  // With no JSON object to read there is nothing to salvage, and the value stays empty.
  fake_->On("POST", kStart, Answer::Json(200, "not json"));
  got = client_->StartLoginRequest(ctx_, Start());
  EXPECT_TRUE(got.err == ErrInvalidResponse);
  EXPECT_TRUE(got.value.request_id.empty());
}

TEST_F(LoginRequestTest, InvalidCommandsAreNotSent) {
  NewLoginRequest bad = Start();
  bad.label.clear();
  EXPECT_TRUE(client_->StartLoginRequest(ctx_, bad).err == ErrInvalidResponse);
  LoginExchangeCommand cmd = Command();
  // An empty grant makes the command invalid. Exchange and cancel take the same command type, so
  // one spoiled copy covers both.
  cmd.device_grant = base::Secret();
  EXPECT_TRUE(client_->ExchangeLoginRequest(ctx_, cmd).err == ErrInvalidResponse);
  EXPECT_TRUE(client_->CancelLoginRequest(ctx_, cmd) == ErrInvalidResponse);
  // Asked without a path, so a request sent by any of the three calls would show up.
  EXPECT_TRUE(fake_->Requests().empty());
}

// A complete account object that the client accepts. The line breaks inside the raw string are
// JSON whitespace, so it can be spliced into a larger body as it stands.
constexpr char kSession[] = R"({"identity_state":"verified",
  "identities":[{"id":"0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10","provider":"email","verified":true}],
  "customer":{"id":"0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10","email":"u@example.com",
              "email_verified":true,"created_at":"2024-05-01T10:00:00Z"},
  "tokens":{"access_token":"acc","refresh_token":"ref","access_expires_at":"2025-01-01T01:00:00Z",
            "refresh_expires_at":"2025-02-01T00:00:00Z"},
  "verification":{"state":"verified"}})";

TEST_F(LoginRequestTest, ExchangeResults) {
  struct Case {
    std::string body;
    bool ok;
    bool account;
  };
  const std::string with_account = std::string(",\"account\":") + kSession;
  // The account must be there exactly when the status is complete: complete without it and pending
  // with it both fail. An unknown status, an interval under 5 and an account lacking its required
  // parts are refused too.
  std::vector<Case> cases = {
      {R"({"status":"pending","interval_seconds":5})", true, false},
      {R"({"status":"slow_down","interval_seconds":10})", true, false},
      {R"({"status":"expired","interval_seconds":5})", true, false},
      {R"({"status":"complete","interval_seconds":5)" + with_account + "}", true, true},
      {R"({"status":"complete","interval_seconds":5})", false, false},
      {R"({"status":"pending","interval_seconds":5)" + with_account + "}", false, false},
      {R"({"status":"done","interval_seconds":5})", false, false},
      {R"({"status":"pending","interval_seconds":4})", false, false},
      {R"({"status":"complete","interval_seconds":5,"account":{"identity_state":"verified"}})",
       false, false},
  };
  for (const Case& k : cases) {
    fake_->On("POST", kExchange, Answer::Json(200, k.body));
    auto got = client_->ExchangeLoginRequest(ctx_, Command());
    EXPECT_EQ(got.err.ok(), k.ok) << k.body;
    // Checked on failures as well: the pending answer that carries an account must not hand that
    // account to the caller.
    EXPECT_EQ(got.value.account.has_value(), k.account) << k.body;
  }
  auto seen = fake_->Requests("", kExchange);
  ASSERT_FALSE(seen.empty());
  // The idempotency key travels as a header and is left out of the body checked below. There is no
  // Authorization header, because the verifier and the grant in the body identify the requester.
  EXPECT_THAT(seen[0].HeaderNames(),
              ElementsAre("Host", "Content-Type", "Accept", "Cache-Control", "Origin",
                          "X-Quilo-Account-Contract", "Idempotency-Key", "Content-Length"));
  EXPECT_EQ(seen[0].Header("Idempotency-Key"), "idem-1");
  EXPECT_EQ(seen[0].Count("Authorization"), 0);
  EXPECT_EQ(seen[0].body, std::string(R"({"request_id":")") + kRequestID +
                              R"(","requester_verifier":")" + kVerifier +
                              R"(","device_grant":"grant-1"})");
}

TEST_F(LoginRequestTest, CancelExpectsAnEmptyNoContent) {
  struct Case {
    Answer answer;
    bool ok;
  };
  // Only 204 counts as cancelled; a 200 is refused even when its body is empty.
  std::vector<Case> cases = {{Answer::Status(204), true},
                             {Answer::Json(200, ""), false},
                             {Answer::Json(200, "{}"), false}};
  for (const Case& k : cases) {
    fake_->On("POST", kCancel, k.answer);
    base::Error err = client_->CancelLoginRequest(ctx_, Command());
    EXPECT_EQ(err.ok(), k.ok) << k.answer.status;
  }
  // 204 cannot carry a body on the wire; a body where none is expected is checked through the
  // sender directly.
  fake_->On("POST", "/api/mobile/v1/auth/quick/email/cancel", Answer::Json(202, "{\"x\":1}"));
  // The answer's status equals the expected 202, so the error can come only from the unexpected
  // body.
  auto got = A::Quick(*client_, ctx_, "POST", "auth/quick/email/cancel", {}, {}, std::string("{}"),
                      nullptr, 202);
  EXPECT_TRUE(got.err == ErrInvalidResponse);
}

TEST_F(LoginRequestTest, QuickRefusals) {
  struct Case {
    int status;
    std::string body;
    http::Headers headers;
    std::string code;
    // Seconds from the fake clock's present time to the expected retry_at.
    std::chrono::seconds retry;  // 0: none
  };
  // Codes are matched with their exact case, so "unauthorized" becomes the general "rejected", as
  // does a missing code. Retry-After counts only as a positive number of seconds; 0, a negative
  // number and an HTTP date leave retry_at zero. In the last case a 200 is refused because 204 was
  // expected, and its error code is still read.
  std::vector<Case> cases = {
      {401, R"({"error":{"code":"UNAUTHORIZED"}})", {}, "UNAUTHORIZED", {}},
      {401, R"({"error":{"code":"unauthorized"}})", {}, "rejected", {}},
      {426, R"({"error":{"code":"client_update_required"}})", {}, "client_update_required", {}},
      {400, R"({"error":{"code":"VALIDATION_ERROR"}})", {}, "VALIDATION_ERROR", {}},
      {409, R"({"error":{"code":"identity_operation_unavailable"}})", {},
       "identity_operation_unavailable", {}},
      {500, "", {}, "rejected", {}},
      {429, "{}", {{"Retry-After", "120"}}, "rejected", std::chrono::seconds(120)},
      {429, "{}", {{"Retry-After", "0"}}, "rejected", {}},
      {429, "{}", {{"Retry-After", "-5"}}, "rejected", {}},
      {429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "rejected", {}},
      {302, "", {{"Location", kEdgeA + "/"}}, "rejected", {}},
      {200, R"({"error":{"code":"UNAUTHORIZED"}})", {}, "UNAUTHORIZED", {}},
  };
  for (const Case& k : cases) {
    Answer a = Answer::Json(k.status, k.body);
    // Appended, so the headers that Answer::Json may have set stay in place.
    a.headers.insert(a.headers.end(), k.headers.begin(), k.headers.end());
    fake_->On("POST", kExchange, a);
    // Without this the count at the end of the loop would include the requests of earlier cases.
    fake_->ClearRequests();
    auto got = A::Quick(*client_, ctx_, "POST", "auth/quick/login-requests/exchange", {}, {},
                        std::string("{}"), nullptr, 204);
    const QuickError* q = base::As<QuickError>(got.err);
    // Must be fatal, since the lines below dereference q.
    ASSERT_NE(q, nullptr) << k.status << " " << got.err.Text();
    // The text is the same for every refusal; the status and code are found only in the fields.
    EXPECT_EQ(got.err.Text(), "quick account request rejected");
    EXPECT_EQ(q->status, k.status);
    EXPECT_EQ(q->code, k.code) << k.body;
    if (k.retry.count() > 0) {
      // Exact equality works because the clock is the fixture's: with "120" the time is its
      // current reading plus 120 seconds.
      EXPECT_EQ(q->retry_at, *base::Time::FromSystemClock(clock_.Now()).Add(k.retry));
    } else {
      EXPECT_TRUE(q->retry_at.IsZero()) << k.headers.size();
    }
    EXPECT_EQ(fake_->Requests().size(), 1u);  // a redirect is never followed
  }
}

TEST_F(LoginRequestTest, QuickSenderLimits) {
  // A body over 32 KiB is refused before anything is sent.
  auto big = A::Quick(*client_, ctx_, "POST", "auth/quick/email/start", base::Secret("tok"), {},
                      std::string(32769, ' '), nullptr, 200);
  EXPECT_TRUE(big.err == ErrInvalidResponse);
  EXPECT_TRUE(fake_->Requests().empty());
  // 32768 bytes is exactly 32 KiB and goes out, one byte less than the body refused above. No
  // answer is scripted for this path, so the call expects the fake's 404 and counts it as success.
  auto ok = A::Quick(*client_, ctx_, "POST", "auth/quick/email/start", base::Secret("tok"), {},
                     std::string(32768, ' '), nullptr, 404);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  auto seen = fake_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");

  // The 4 MiB answer cap.
  for (size_t size : {kMaxAnswer, kMaxAnswer + 1}) {
    std::string body = R"({"status":"pending","interval_seconds":5})";
    // Trailing spaces keep the JSON valid, so the two bodies differ in size alone: the first fills
    // the cap exactly and the second is one byte over.
    body.append(size - body.size(), ' ');
    fake_->On("POST", kExchange, Answer::Json(200, body));
    auto got = client_->ExchangeLoginRequest(ctx_, Command());
    EXPECT_EQ(got.err.ok(), size == kMaxAnswer) << size;
  }

  // No answer at all.
  fake_->SetRefuse(webOrigin(), true);
  EXPECT_TRUE(client_->CancelLoginRequest(ctx_, Command()) == ErrUnreachable);
  // The origin still refuses connections, so this also shows that a cancelled context is reported
  // as cancellation and not as ErrUnreachable.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(client_->CancelLoginRequest(ctx, Command()) == base::ErrCanceled);
}

}  // namespace
}  // namespace quilo::account
