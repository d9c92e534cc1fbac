/*
 * Runs the client's quick calls against a fake account server and checks both the results and the
 * exact requests that arrived. The fixture binds a client to the fake's origin and starts a
 * QuickServer, which keeps flows that tests open, approve, deny or expire. Where a test needs an
 * answer that server would not give, it queues a canned one with Once, which is used for a single
 * request. Recorded requests are cleared before a call whose traffic is counted. Result validation
 * and printed forms are tested without the fixture.
 */
#include "core/account/quick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/account/testing/client_access.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::QuickServer;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Any well-formed id would do: this one also serves as a grant id and as the id of a different
// flow.
constexpr char kInstallID[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Doubles as a flow, challenge and identity id in tests where a valid form is all that matters.
constexpr char kCustomerID[] = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
// Has 43 characters, which the client accepts; tests below show that 42 are refused.
const std::string kVerifier(43, 'v');
// Written out here and not taken from the client, so a change to the client's path shows up as a
// failing test.
constexpr char kPrefix[] = "/api/mobile/v1/auth/quick/";

// Gives each test a new client, a new fake server and the instant both are measured from.
class QuickTest : public FakeOriginsTest {
 protected:
  void SetUp() override {
    FakeOriginsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    auto c = SelectorClient().ForAccountOrigin(webOrigin());
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
    // Taken from the fixture's clock and shared with the server's fixture data, so tests can work
    // out expected times from now_ exactly.
    now_ = base::Time::FromSystemClock(clock_.Now());
    server_ = QuickServer::Serve(*fake_, webOrigin(), fakeaccount::QuickFixture::At(now_));
  }

  // A start that passes every client check: a login without a token, with target_kind left at its
  // default "desktop". Tests copy it and alter what they examine.
  EmailStartCommand EmailStart() {
    EmailStartCommand c;
    c.purpose = "login";
    c.requester_verifier = base::Secret(kVerifier);
    c.install_id = kInstallID;
    c.email = "user@quilo-test.net";
    return c;
  }

  // The verifier must be the one given to server_->Open for the same flow, and "idem-7" is the
  // value KindActionTable looks for in the header.
  CompletionKey KeyFor(std::string kind, std::string flow_id) {
    return {std::move(kind), std::move(flow_id), base::Secret(kVerifier), base::Secret("idem-7")};
  }

  // Optional because the client can be built only in SetUp, once the fake's origin is known.
  std::optional<Client> client_;
  base::Time now_;
  std::shared_ptr<QuickServer> server_;
};

// Tries kinds and actions in pairs and checks that a permitted pair sends exactly one request of
// the right form, while a refused pair sends none.
TEST_F(QuickTest, KindActionTable) {
  struct Case {
    std::string kind;
    std::string action;
    bool sent;
    std::string status;  // of the result, when sent
  };
  // An empty status on a sent row is expected: cancel returns a default result and resend a
  // challenge, which has no status. Provider flows stay "pending" because nobody approves them
  // here. The last rows cover an unlisted family, an empty kind, an unknown action and a wrong
  // letter case.
  const std::vector<Case> cases = {
      {"email", "complete", true, "complete"},
      {"email", "receipt", true, "complete"},
      {"email", "cancel", true, ""},
      {"email", "recovery", true, "complete"},
      {"email", "resend", true, ""},
      {"providers", "complete", true, "pending"},
      {"providers", "receipt", true, "pending"},
      {"providers", "cancel", true, ""},
      {"providers", "recovery", false, ""},
      {"providers", "resend", false, ""},
      {"mutations", "complete", true, "complete"},
      {"mutations", "receipt", true, "complete"},
      {"mutations", "cancel", true, ""},
      {"mutations", "recovery", false, ""},
      {"mutations", "resend", false, ""},
      {"login_requests", "complete", false, ""},
      {"login_requests", "cancel", false, ""},
      {"", "cancel", false, ""},
      {"email", "approve", false, ""},
      {"Email", "complete", false, ""},
  };
  QuickPayload payload;
  payload.code = base::Secret("246810");
  payload.terms = TermsAcceptance{"terms-2025-01", true};
  // A present false must reach the wire, so the expected body below ends in "confirmed":false. The
  // grant id is left unset and must not appear.
  payload.confirmed = false;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind + "/" + k.action);
    // The server needs some family to open, so the empty kind borrows "email". The key itself is
    // then well formed, and a refusal can come only from the kind and action.
    const std::string id = server_->Open(k.kind.empty() ? "email" : k.kind, kVerifier, webOrigin());
    const CompletionKey key = KeyFor(k.kind, id);
    // A receipt reads back an earlier completion, so the flow is completed first. This happens
    // before ClearRequests, which keeps that request out of the count.
    if (k.action == "receipt") {
      ASSERT_FALSE(client_->QuickAction(ctx_, key, k.kind, "complete", payload).err);
    }
    ClearRequests(*client_);
    auto got = client_->QuickAction(ctx_, key, k.kind, k.action, payload);
    auto seen = fake_->Requests();
    if (!k.sent) {
      EXPECT_TRUE(got.err == ErrInvalidResponse);
      // The refusal has to be local: an error after a request had gone out would still be a
      // failure here.
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.status, k.status);
    // A cancel has no record to carry an id. For a mutation the id is copied from the key, since
    // the session in the answer does not name the flow.
    if (k.action != "cancel") {
      EXPECT_EQ(got.value.flow_id, id);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, kPrefix + k.kind + "/" + k.action);
    EXPECT_EQ(seen[0].Header("Idempotency-Key"), "idem-7");
    // Quick actions send no bearer token; the flow id, verifier and idempotency key stand for the
    // caller.
    EXPECT_EQ(seen[0].Count("Authorization"), 0);
    // The payload travels with completions, receipts and recovery of e-mail and provider flows.
    const std::string key_part =
        R"({"flow_id":")" + id + R"(","requester_verifier":")" + kVerifier + "\"";
    const bool with_payload = k.kind != "mutations" && k.action != "cancel" && k.action != "resend";
    // Comparing the whole text also pins the field order and shows that empty fields are left out
    // rather than sent as null.
    EXPECT_EQ(seen[0].body,
              key_part + (with_payload ? R"(,"code":"246810","terms":{"version":"terms-2025-01",)"
                                         R"("accepted":true},"confirmed":false})"
                                       : "}"));
  }
  // An allowed kind and action with a key that fails its rules sends nothing either.
  ClearRequests(*client_);
  // Five copies of one good key, each then broken in a single way. The server knows no such flow,
  // which does not matter because nothing may be sent.
  std::vector<CompletionKey> bad(5, KeyFor("email", kCustomerID));
  bad[0].flow_id = "not-an-id";
  // One character over the limit of 128.
  bad[1].idempotency_key = base::Secret(std::string(129, 'k'));
  bad[2].idempotency_key = base::Secret("has space");
  bad[3].idempotency_key = base::Secret();
  bad[4].requester_verifier = base::Secret(std::string(42, 'v'));
  for (const CompletionKey& key : bad) {
    // Cancel with an empty payload leaves the key as the sole reason for refusal.
    EXPECT_TRUE(client_->QuickAction(ctx_, key, "email", "cancel", {}).err == ErrInvalidResponse);
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

// Follows one flow through start, a wrong code, the right code and a receipt, with the same key
// throughout.
TEST_F(QuickTest, EmailFlowAgainstTheFake) {
  auto challenge = client_->StartEmail(ctx_, EmailStart());
  ASSERT_TRUE(challenge.has_value()) << challenge.error().Text();
  auto seen = fake_->Requests("", std::string(kPrefix) + "email/start");
  ASSERT_EQ(seen.size(), 1u);
  // A sign-in sends no bearer token and no idempotency key.
  EXPECT_THAT(seen[0].HeaderNames(),
              ElementsAre("Host", "Content-Type", "Accept", "Cache-Control", "Origin",
                          "X-Quilo-Account-Contract", "Content-Length"));
  // The unset operation and the four reference fields are absent from the body, and so is the
  // provider, which has no table entry.
  EXPECT_EQ(seen[0].body, R"({"purpose":"login","requester_verifier":")" + kVerifier +
                              R"(","install_id":")" + kInstallID +
                              R"(","target_kind":"desktop","email":"user@quilo-test.net"})");

  const CompletionKey key = KeyFor("email", challenge->flow_id);
  QuickPayload wrong;
  wrong.code = base::Secret("000000");
  auto refused = client_->QuickAction(ctx_, key, "email", "complete", wrong);
  const QuickError* q = base::As<QuickError>(refused.err);
  // Asserted and not just expected, because q is dereferenced in the next lines.
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->status, 400);
  // This code is on the client's short list, so it arrives unchanged instead of as "rejected".
  EXPECT_EQ(q->code, "VALIDATION_ERROR");

  QuickPayload right;
  right.code = base::Secret("246810");
  // The wrong code did not end the flow: the same key, idempotency part included, still completes
  // it.
  auto done = client_->QuickAction(ctx_, key, "email", "complete", right);
  ASSERT_FALSE(done.err) << done.err.Text();
  ASSERT_TRUE(done.value.account.has_value());
  EXPECT_EQ(done.value.account->tokens.access_token.Reveal(), "access-token-1");

  // A lost answer is read again with the same key.
  auto receipt = client_->QuickAction(ctx_, key, "email", "receipt", {});
  ASSERT_FALSE(receipt.err) << receipt.err.Text();
  EXPECT_EQ(receipt.value.status, "complete");
}

// Each case alters the valid start and checks whether the client sends it. The second part then
// checks how a token, an operation and a reference are put on the wire.
TEST_F(QuickTest, StartRules) {
  struct Case {
    std::string name;
    std::function<void(EmailStartCommand&)> change;
    bool ok;
  };
  // The token with a line break is set on a login, which needs no token at all: it must still be
  // refused, or it could add a header of its own to the request. The long address is 315
  // characters plus the 6 of "@x.net", 321 in total and one over the limit.
  const std::vector<Case> cases = {
      {"login without token", [](EmailStartCommand&) {}, true},
      {"link without token", [](EmailStartCommand& c) { c.purpose = "link"; }, false},
      {"reauth with spaced token",
       [](EmailStartCommand& c) {
         c.purpose = "reauth";
         // The space makes the token malformed, so a purpose that requires a token is refused even
         // though one is set.
         c.access_token = base::Secret("a b");
       },
       false},
      {"link with token",
       [](EmailStartCommand& c) {
         c.purpose = "link";
         c.access_token = base::Secret("access-token-1");
       },
       true},
      {"login with a token that is no token",
       [](EmailStartCommand& c) { c.access_token = base::Secret("tok\r\nX-Other: 1"); }, false},
      {"other purpose", [](EmailStartCommand& c) { c.purpose = "mutation"; }, false},
      {"short verifier",
       [](EmailStartCommand& c) { c.requester_verifier = base::Secret(std::string(42, 'v')); },
       false},
      {"bad installation", [](EmailStartCommand& c) { c.install_id = "x"; }, false},
      {"other target", [](EmailStartCommand& c) { c.target_kind = "mobile"; }, false},
      {"no at sign", [](EmailStartCommand& c) { c.email = "user.quilo-test.net"; }, false},
      {"long e-mail", [](EmailStartCommand& c) { c.email = std::string(315, 'u') + "@x.net"; },
       false},
  };
  for (const Case& k : cases) {
    // A new copy for every case, so that changes do not add up.
    EmailStartCommand c = EmailStart();
    k.change(c);
    ClearRequests(*client_);
    auto got = client_->StartEmail(ctx_, c);
    EXPECT_EQ(got.has_value(), k.ok) << k.name;
    // An accepted start has been sent, so the checks for a local refusal below do not apply to it.
    if (k.ok) continue;
    EXPECT_TRUE(got.error() == ErrInvalidResponse) << k.name;
    EXPECT_TRUE(fake_->Requests().empty()) << k.name;
  }
  // A token that is set goes as bearer, with the reference and operation inline.
  EmailStartCommand link = EmailStart();
  link.purpose = "reauth";
  link.access_token = base::Secret("access-token-1");
  // The address is left empty and must be missing from the operation's JSON.
  link.operation = QuickOperation{"unlink", kCustomerID, ""};
  link.reference.operation_flow_kind = "mutations";
  // The reference's verifier and idempotency key stay unset, so the expected body has just the
  // flow kind and id of the reference.
  link.reference.operation_flow_id = kCustomerID;
  ClearRequests(*client_);
  ASSERT_TRUE(client_->StartEmail(ctx_, link).has_value());
  auto seen = fake_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer access-token-1");
  // The reference fields stand at the top level beside "operation", not in an object of their own,
  // and the e-mail address comes last.
  EXPECT_EQ(seen[0].body, R"({"purpose":"reauth","requester_verifier":")" + kVerifier +
                              R"(","install_id":")" + kInstallID +
                              R"(","target_kind":"desktop","operation":{"kind":"unlink",)"
                              R"("identity_id":")" +
                              kCustomerID +
                              R"("},"operation_flow_kind":"mutations","operation_flow_id":")" +
                              kCustomerID + R"(","email":"user@quilo-test.net"})");
}

// Feeds canned start answers to StartEmail, to check the rules it applies after decoding.
TEST_F(QuickTest, StartAnswerChecks) {
  const std::string id = kCustomerID;
  auto answer = [&](std::string flow, std::string challenge, std::string terms, bool resend) {
    return R"({"flow_id":")" + flow + R"(","expires_at":"2030-01-01T00:10:00Z","terms_version":")" +
           terms + R"(","challenge_id":")" + challenge + "\"" +
           (resend ? R"(,"resend_at":"2030-01-01T00:01:00Z")" : "") + "}";
  };
  struct Case {
    std::string body;
    bool ok;
  };
  // The rows with 128 and 129 characters sit on either side of the terms length limit. In the
  // second row both ids are well formed but differ, so the refusal comes from comparing flow and
  // challenge.
  const std::vector<Case> cases = {
      {answer(id, id, "t1", true), true},
      {answer(id, "7c9e6679-7425-40de-944b-e07fc1f90ae7", "t1", true), false},
      {answer(id, id, "", true), false},
      {answer(id, id, std::string(129, 't'), true), false},
      {answer(id, id, std::string(128, 't'), true), true},
      // The record counts a terms version byte for byte: nothing JSON would escape is taken.
      {answer(id, id, "terms 2026-01 v1.2+b_(x)", true), true},
      {answer(id, id, "t\\u003c1", true), false},
      {answer(id, id, "t&1", true), false},
      {answer(id, id, "t>1", true), false},
      {answer(id, id, "t\\\"1", true), false},
      {answer(id, id, "t\\n1", true), false},
      {answer(id, id, "t\\u00e91", true), false},
      {answer(id, id, "t1", false), false},
      {answer("00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000", "t1",
              true),
       false},
  };
  for (const Case& k : cases) {
    // Queued anew for each case, since a canned answer serves one request.
    fake_->Once(webOrigin(), "POST", std::string(kPrefix) + "email/start",
                Answer::Json(200, k.body));
    auto got = client_->StartEmail(ctx_, EmailStart());
    EXPECT_EQ(got.has_value(), k.ok) << k.body;
    if (!k.ok) {
      EXPECT_TRUE(got.error() == ErrInvalidResponse) << k.body;
    }
  }
}

// Works on records built in memory: validateQuickResult reads nothing but its two arguments.
TEST(QuickResult, Validation) {
  const CompletionKey key{"email", kCustomerID, base::Secret(kVerifier), base::Secret("k")};
  const base::Time t = *base::ParseRFC3339("2030-01-01T00:00:00Z");
  Session session;
  session.identity_state = "verified";
  session.identities = std::vector<Identity>{{kCustomerID, "email", true}};
  session.customer = {kCustomerID, "u@example.com", true, t};
  session.tokens = {base::Secret("a"), base::Secret("r"), t, t};
  session.verification.state = "verified";
  // Proves the sample session good first. Otherwise the accepted case could fail, and the "invalid
  // session" case could pass, for an unrelated reason.
  ASSERT_TRUE(validSession(session));
  // Carries the smallest set that passes: two ids, 32 digest bytes and an expiry. The empty
  // proof_identity_id is allowed.
  ReauthGrant grant{base::Secret(kInstallID), kCustomerID, std::string(32, 'd'), t, "", "email"};

  // The two flags are independent of the status, so contradictory results can be built as easily
  // as good ones.
  auto result = [&](std::string status, bool account, bool reauth) {
    QuickFlowResult r;
    r.status = std::move(status);
    r.flow_id = kCustomerID;
    r.expires_at = t;
    if (account) r.account = session;
    if (reauth) r.reauth = grant;
    return r;
  };
  struct Case {
    std::string name;
    QuickFlowResult r;
    bool ok;
  };
  std::vector<Case> cases = {
      {"complete with account", result("complete", true, false), true},
      {"complete with grant", result("complete", false, true), true},
      {"complete with both", result("complete", true, true), false},
      {"complete with neither", result("complete", false, false), false},
      {"pending", result("pending", false, false), true},
      {"link_required", result("link_required", false, false), true},
      {"recovery_required", result("recovery_required", false, false), true},
      {"registration_required", result("registration_required", false, false), true},
      {"pending with account", result("pending", true, false), false},
      {"pending with grant", result("pending", false, true), false},
      {"unknown status", result("done", false, false), false},
  };
  // From here on, cases start from a result that would pass and spoil one field of the entry just
  // added.
  cases.push_back({"other flow", result("pending", false, false), false});
  // A well-formed id, so the refusal comes from the mismatch with the key and not from the id's
  // form.
  cases.back().r.flow_id = kInstallID;
  cases.push_back({"no expiry", result("pending", false, false), false});
  cases.back().r.expires_at = {};
  cases.push_back({"short digest", result("complete", false, true), false});
  // One byte short of the 32 that are required.
  cases.back().r.reauth->operation_digest.resize(31);
  cases.push_back({"grant id not an id", result("complete", false, true), false});
  cases.back().r.reauth->id = base::Secret("grant");
  cases.push_back({"grant without expiry", result("complete", false, true), false});
  cases.back().r.reauth->expires_at = {};
  cases.push_back({"invalid session", result("complete", true, false), false});
  // Without an access token validSession fails, and the result must fail with it.
  cases.back().r.account->tokens.access_token = base::Secret();
  for (const Case& k : cases) EXPECT_EQ(validateQuickResult(k.r, key), k.ok) << k.name;
}

// Shows that a bad answer does not end the flow: the client reports it, and the caller may try
// again with the same key.
TEST_F(QuickTest, RefusedAnswerKeepsTheFlow) {
  const std::string id = server_->Open("providers", kVerifier, webOrigin());
  // Used for every call below, across the refused answer, the approval, the denial and the expiry.
  const CompletionKey key = KeyFor("providers", id);
  // "complete" with both an account and a grant: refused, and nothing else is sent (no cancel).
  const std::string session = fakeaccount::QuickFixture::At(now_).session.Json();
  fake_->Once(
      webOrigin(), "POST", std::string(kPrefix) + "providers/complete",
      Answer::Json(200, R"({"status":"complete","flow_id":")" + id +
                            R"(","expires_at":"2030-01-01T00:10:00Z","account":)" + session +
                            R"(,"reauth":{"id":")" + kInstallID + R"(","customer_id":")" +
                            kCustomerID + R"(","operation_digest":")" + std::string(43, 'A') +
                            R"(=","expires_at":"2030-01-01T00:10:00Z"}})"));
  // The digest is 43 "A" plus a pad, which decodes to 32 bytes, so the record is read without
  // trouble and falls only to the rule against having both account and grant.
  auto got = client_->QuickAction(ctx_, key, "providers", "complete", {});
  EXPECT_TRUE(got.err == ErrInvalidResponse);
  // The decoded record comes back for the caller to discard.
  EXPECT_TRUE(got.value.account.has_value());
  // Shows that the grant was decoded in full before the check refused the record.
  EXPECT_EQ(got.value.reauth->operation_digest.size(), 32u);
  EXPECT_EQ(fake_->Requests().size(), 1u);

  // The flow lives on at the server, and the same key completes it once it is approved.
  server_->Approve(id);
  // The canned answer was used up by the first call, so this one reaches the fake server and its
  // approved flow.
  auto done = client_->QuickAction(ctx_, key, "providers", "complete", {});
  ASSERT_FALSE(done.err) << done.err.Text();
  EXPECT_EQ(done.value.status, "complete");

  // Denied and expired flows are refusals of the server.
  server_->Deny(id);
  // The server's refusal arrives as a QuickError with its status, unlike the ErrInvalidResponse
  // for an answer that the client itself turned down.
  auto denied = client_->QuickAction(ctx_, key, "providers", "complete", {});
  const QuickError* q = base::As<QuickError>(denied.err);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->status, 403);
  EXPECT_EQ(q->code, "UNAUTHORIZED");
  server_->Expire(id);
  // Uses cancel, to show that a call expecting a blank 204 reports a refusal in the same way.
  auto expired = client_->QuickAction(ctx_, key, "providers", "cancel", {});
  q = base::As<QuickError>(expired.err);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->status, 410);
  // The client's list has no code for this case, so the general "rejected" is reported and the
  // status 410 carries the detail.
  EXPECT_EQ(q->code, "rejected");
}

// Covers answers that arrive intact but do not fit the call: an incomplete session, the wrong
// status for a cancel, and a digest in the wrong form.
TEST_F(QuickTest, AnswersThatFailTheirChecks) {
  const std::string id = server_->Open("mutations", kVerifier, webOrigin());
  const CompletionKey key = KeyFor("mutations", id);
  // A mutation answer must be a valid session.
  fake_->Once(webOrigin(), "POST", std::string(kPrefix) + "mutations/complete",
              Answer::Json(200, R"({"identity_state":"verified"})"));
  auto got = client_->QuickAction(ctx_, key, "mutations", "complete", {});
  EXPECT_TRUE(got.err == ErrInvalidResponse);
  // Mutation failures return an empty value, whereas a refused flow result is handed back with its
  // error.
  EXPECT_FALSE(got.value.account.has_value());
  // A cancel answered with a body where none is expected.
  fake_->Once(webOrigin(), "POST", std::string(kPrefix) + "mutations/cancel",
              Answer::Json(200, "{}"));
  auto cancelled = client_->QuickAction(ctx_, key, "mutations", "cancel", {});
  // The status decides here: 200 is not the 204 a cancel expects, so the answer is treated as a
  // refusal and not as a malformed success.
  const QuickError* q = base::As<QuickError>(cancelled.err);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->status, 200);
  // A grant digest that is not padded standard base64 does not decode.
  fake_->Once(webOrigin(), "POST", std::string(kPrefix) + "email/complete",
              Answer::Json(200, R"({"status":"complete","flow_id":")" + id +
                                    R"(","expires_at":"2030-01-01T00:10:00Z","reauth":{"id":")" +
                                    kInstallID + R"(","operation_digest":")" +
                                    std::string(43, 'A') + R"("}})"));
  // The flow was opened as a mutation, but the canned answer replies before the server's own flow
  // matters. The digest has 43 characters and lacks the final pad.
  EXPECT_TRUE(client_->QuickAction(ctx_, KeyFor("email", id), "email", "complete", {}).err ==
              ErrInvalidResponse);
}

// A Retry-After span that cannot be represented, or would carry the time past its range, gives
// no retry time instead of a wrapped one.
TEST_F(QuickTest, RetryAfterSpans) {
  struct Case {
    std::string header;
    std::optional<base::Duration> span;  // nullopt: no retry time
  };
  // In nanoseconds, 9223372036 s is 9223372036000000000, just below the signed 64-bit limit of
  // 9223372036854775807, and one second more passes it. 18446744073709551617 is 2^64 + 1, which
  // would wrap to 1 if it were read carelessly. Leading zeros are harmless, but an exponent is not
  // accepted.
  const std::vector<Case> cases = {
      {"120", 120s},
      {"1.5", 1500ms},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"9223372036", 9223372036s},  // the largest whole span: about 292 years
      {"9223372037", std::nullopt},
      {"18446744073709551617", std::nullopt},
      {"99999999999999999999999999999999999999", std::nullopt},
      {"0000000000000000000000000000000000000120", 120s},
      {"1e9", std::nullopt},
      {"", std::nullopt},
  };
  const std::string id = server_->Open("email", kVerifier, webOrigin());
  for (const Case& k : cases) {
    Answer a = Answer::Json(429, R"({"error":{"code":"rate_limited"}})");
    a.headers.push_back({"Retry-After", k.header});
    // Resend stands in for the other calls, since refusals go through the same code in
    // quickRequest.
    fake_->Once(webOrigin(), "POST", std::string(kPrefix) + "email/resend", a);
    auto got = client_->QuickAction(ctx_, KeyFor("email", id), "email", "resend", {});
    const QuickError* q = base::As<QuickError>(got.err);
    ASSERT_NE(q, nullptr) << k.header;
    EXPECT_EQ(q->status, 429);
    if (k.span) {
      // Exact equality holds because the client reads its clock at the instant stored in now_; a
      // moving clock would break this check.
      EXPECT_EQ(q->retry_at, *now_.Add(*k.span)) << k.header;
    } else {
      // The refusal itself is still reported with its status; an unusable header costs no more
      // than the retry time.
      EXPECT_TRUE(q->retry_at.IsZero()) << k.header;
    }
  }
}

// Takes login requests through their outcomes by polling the exchange, then polls once while the
// answer is held back.
TEST_F(QuickTest, LoginRequestsAgainstTheFake) {
  // Opens a new request and returns what its exchange needs. EXPECT is used because ASSERT cannot
  // stand in a lambda that returns a value.
  auto start = [&] {
    auto got = client_->StartLoginRequest(
        ctx_, NewLoginRequest{"Quilo Desktop", base::Secret(kVerifier), kInstallID, "desktop"});
    EXPECT_FALSE(got.err) << got.err.Text();
    return LoginExchangeCommand{KeyFor("login_requests", got.value.request_id),
                                std::move(got.value.device_grant)};
  };
  // Joins status and presence of an account into one string, so "complete+account" checks both and
  // a stray account on another status shows up.
  auto status = [&](const LoginExchangeCommand& c) {
    auto got = client_->ExchangeLoginRequest(ctx_, c);
    EXPECT_FALSE(got.err) << got.err.Text();
    return got.value.status + (got.value.account ? "+account" : "");
  };
  LoginExchangeCommand approved = start();
  EXPECT_EQ(status(approved), "pending");
  server_->Approve(approved.key.flow_id);
  // The same command is exchanged a second time: a pending poll does not use it up.
  EXPECT_EQ(status(approved), "complete+account");

  LoginExchangeCommand denied = start();
  server_->Deny(denied.key.flow_id);
  // Here a denial is an ordinary status with no error, whereas QuickAction reports a denied flow
  // as a QuickError.
  EXPECT_EQ(status(denied), "denied");
  LoginExchangeCommand expired = start();
  server_->Expire(expired.key.flow_id);
  EXPECT_EQ(status(expired), "expired");
  LoginExchangeCommand cancelled = start();
  EXPECT_FALSE(client_->CancelLoginRequest(ctx_, cancelled));
  EXPECT_EQ(status(cancelled), "cancelled");

  // A delayed answer: the poll waits until the fake lets it go.
  LoginExchangeCommand slow = start();
  // Earlier polls used the same path, so they are cleared before the wait below counts requests.
  ClearRequests(*client_);
  server_->Delay(true);
  std::string polled;
  // The poll blocks until the answer is released, so it needs a thread of its own while this one
  // does the releasing.
  std::thread poll([&] { polled = status(slow); });
  // Waiting for the request to arrive shows that the poll is under way; without this, an empty
  // result could just mean that the thread had not started.
  ASSERT_TRUE(fake_->WaitForRequests(std::string(kPrefix) + "login-requests/exchange", 1));
  EXPECT_TRUE(polled.empty());
  fake_->Release();
  // The join must come before polled is read again, because the other thread writes it.
  poll.join();
  EXPECT_EQ(polled, "pending");
  // Holding back the answer did not change the flow itself.
  EXPECT_EQ(server_->Find(slow.key.flow_id)->outcome, QuickServer::Outcome::kPending);
}

// Checks that streaming a record gives a fixed text, so that one which reaches a log does not
// reveal its fields.
TEST(QuickRecords, PrintedForms) {
  std::ostringstream os;
  EmailChallenge challenge;
  // Filled in so that a printed form that showed contents would differ from the expected text.
  challenge.flow_id = kCustomerID;
  // EmailChallenge has no operator of its own and prints through its base, which is why
  // "ProviderFlow" appears twice in the expected text. EmailStartCommand has one and prints its
  // own name.
  os << CompletionKey{} << QuickOperation{} << ProviderStartCommand{} << EmailStartCommand{}
     << ProviderFlow{} << challenge << QuickFlowResult{} << QuickPayload{} << ReauthGrant{};
  EXPECT_EQ(os.str(),
            "CompletionKey([private])QuickOperation([private])ProviderStartCommand([private])"
            "EmailStartCommand([private])ProviderFlow([private])ProviderFlow([private])"
            "QuickFlowResult([private])QuickPayload([private])ReauthGrant([private])");
}

}  // namespace
}  // namespace quilo::account
