// The e-mail code flow against the fake account API's quick server on a fake clock, with the real
// vault: starts and their admission, the code and the two confirmations, a refused code, resend
// and retry at their time limits, a start answer that arrives after the flow was given up, and a
// completion restored by the next process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/session/testing/owner_fixture.h"
#include "base/json/json.h"
#include "base/uuid.h"
#include "core/account/errors.h"
#include "core/account/origins.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::session {
namespace {

using fakeaccount::Answer;
using namespace std::chrono_literals;

const std::string kPrefix = fakeaccount::kQuickPrefix;
const std::string kStartPath = kPrefix + "email/start";
const std::string kCompletePath = kPrefix + "email/complete";
const std::string kReceiptPath = kPrefix + "email/receipt";
const std::string kResendPath = kPrefix + "email/resend";
const std::string kRecoveryPath = kPrefix + "email/recovery";
const std::string kCancelPath = kPrefix + "email/cancel";
constexpr char kEmail[] = "new.user@example.com";

class EmailTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    t0_ = Now();
    // The fake's clock stands still at t0: its flows expire at t0 + 300 s and offer a new code
    // from t0 + 60 s, whenever they are asked.
    fixture_ = fakeaccount::QuickFixture::At(t0_);
    fixture_.session = account_.session;
    fixture_.flow_lifetime = 300s;
    server_ = fakeaccount::QuickServer::Serve(*fake_, "", fixture_);
    fake_->On("", "GET", account::kCapabilitiesPath,
              Answer::Json(200, fakeaccount::QuickCapabilitiesFixture::At(
                                    {account::ConfiguredAccountOrigins()})
                                    .Json()));
    fake_->On("GET", fakeaccount::kBootstrapPath,
              Answer::Json(200, fakeaccount::BootstrapFixture::Premium(Now()).Json()));
  }

  std::unique_ptr<Owner> Restored() {
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    EXPECT_FALSE(owner->Restore(ctx_));
    OwnerTestAccess::Settle(*owner);
    return owner;
  }

  // A signed-out owner whose e-mail sign-in waits for its code.
  std::unique_ptr<Owner> AtCode() {
    auto owner = Restored();
    EXPECT_FALSE(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLogin));
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kCode);
    return owner;
  }

  std::optional<account::QuickPrivateFlow> StoredMain() {
    auto r = Stored();
    if (!r || !r->quick || !r->quick->main) return std::nullopt;
    return r->quick->main;
  }

  // A result answer of the fake's form for flow id; "complete" carries the fixture's session.
  std::string resultJson(const std::string& id, std::string_view status) {
    json::Writer w;
    w.BeginObject();
    w.Key("status");
    w.String(status);
    w.Key("flow_id");
    w.String(id);
    w.Key("expires_at");
    w.String(base::FormatRFC3339(*t0_.Add(300s)));
    w.Key("terms_version");
    w.String(fixture_.terms_version);
    w.EndObject();
    std::string out = *w.Finish();
    if (status == "complete") out.insert(out.size() - 1, ",\"account\":" + fixture_.session.Json());
    return out;
  }

  // A refusal as the quick API sends it.
  static Answer refusal(int status, std::string_view code) {
    return Answer::Json(status, "{\"error\":{\"code\":\"" + std::string(code) + "\"}}");
  }

  base::Time t0_;
  fakeaccount::QuickFixture fixture_;
  std::shared_ptr<fakeaccount::QuickServer> server_;
};

TEST_F(EmailTest, TheFakesCodeSignsInAndTheFlowEnds) {
  auto owner = AtCode();
  auto main = StoredMain();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->kind, "email");
  EXPECT_FALSE(main->key.flow_id.empty());
  EXPECT_EQ(main->expires_at, *t0_.Add(300s));  // the server's, within the local 330 s
  EXPECT_EQ(main->resend_at, *t0_.Add(60s));
  EXPECT_EQ(main->terms_version, fixture_.terms_version);
  const auto starts = fake_->Requests("", kStartPath);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].body.find("\"purpose\":\"login\""), std::string::npos);
  EXPECT_EQ(starts[0].Count("Authorization"), 0);

  ASSERT_FALSE(owner->QuickComplete(ctx_, fixture_.code, false, false));
  const session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSessionStored);
  EXPECT_EQ(s.account_id, account_.session.account.customer.id);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->account_id, account_.session.account.customer.id);
  EXPECT_FALSE(stored->quick->main);
  EXPECT_EQ(stored->quick->installation_id, stored->installation_id);
}

TEST_F(EmailTest, ACodeThatIsNotSixASCIIDigitsIsRefusedAndChangesNothing) {
  auto owner = AtCode();
  const auto before = StoredMain();
  const int writes = Writes();
  for (const std::string code :
       {"24681", "2468101", "24681a", "\xd9\xa2\xd9\xa4\xd9\xa6\xd9\xa8\xd9\xa1\xd9\xa0",
        "\xef\xbc\x92\xef\xbc\x94\xef\xbc\x96\xef\xbc\x98\xef\xbc\x91\xef\xbc\x90", ""}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(owner->QuickComplete(ctx_, code, true, true), ErrNotAvailable);
  }
  EXPECT_EQ(Writes(), writes);
  EXPECT_TRUE(SameQuickValue(*StoredMain(), *before));
  EXPECT_EQ(fake_->CountRequests(kCompletePath), 0u);
}

TEST_F(EmailTest, ARefusedCodeGoesBackToCodeAndOtherFailuresStayCompleting) {
  struct Case {
    std::string name;
    Answer answer;
    QuickStage want;
  };
  const std::vector<Case> cases = {
      {"422", refusal(422, "VALIDATION_ERROR"), QuickStage::kCode},
      {"401 unauthorized", refusal(401, "UNAUTHORIZED"), QuickStage::kCode},
      {"401 other", refusal(401, "flow_expired"), QuickStage::kCompleting},
      {"500", Answer::Status(500), QuickStage::kCompleting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    auto owner = AtCode();
    fake_->Once("", "POST", kCompletePath, c.answer);
    const base::Error err = owner->QuickComplete(ctx_, "135790", false, false);
    EXPECT_NE(base::As<account::QuickError>(err), nullptr);
    EXPECT_EQ(owner->QuickSnapshot().stage, c.want);
    EXPECT_TRUE(owner->QuickSnapshot().error);
    EXPECT_EQ(StageOf(*StoredMain()), c.want);
    EXPECT_FALSE(owner->Snapshot().busy);
  }
}

TEST_F(EmailTest, ANewAccountGoesThroughTheTermsAndARecoveryThroughItsConfirmation) {
  {
    auto owner = AtCode();
    const std::string id = StoredMain()->key.flow_id;
    fake_->Once("", "POST", kCompletePath,
                Answer::Json(200, resultJson(id, "registration_required")));
    ASSERT_FALSE(owner->QuickComplete(ctx_, fixture_.code, false, false));
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kTerms);
    EXPECT_EQ(owner->QuickSnapshot().terms_version, fixture_.terms_version);
    // Terms not accepted: refused, nothing sent.
    EXPECT_EQ(owner->QuickComplete(ctx_, "", false, false), ErrNotAvailable);
    EXPECT_EQ(fake_->CountRequests(kCompletePath), 1u);
    // Accepted: the completion carries the accepted version and no code, and signs in.
    fake_->Once("", "POST", kCompletePath, Answer::Json(200, resultJson(id, "complete")));
    const base::Error accepted = owner->QuickComplete(ctx_, "", true, false);
    ASSERT_FALSE(accepted) << accepted.Text();
    const auto sent = fake_->Requests("", kCompletePath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].body.find("\"terms\":{\"version\":\"" + fixture_.terms_version +
                                "\",\"accepted\":true}"),
              std::string::npos)
        << sent[1].body;
    EXPECT_EQ(sent[1].body.find("\"code\""), std::string::npos);
    EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  }
  ASSERT_FALSE(Vault()->Delete(ctx_));
  fake_->ClearRequests();
  {
    auto owner = AtCode();
    const std::string id = StoredMain()->key.flow_id;
    fake_->Once("", "POST", kCompletePath, Answer::Json(200, resultJson(id, "recovery_required")));
    ASSERT_FALSE(owner->QuickComplete(ctx_, fixture_.code, false, false));
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kRecovery);
    EXPECT_EQ(owner->QuickComplete(ctx_, "", true, false), ErrNotAvailable);
    ASSERT_FALSE(owner->QuickComplete(ctx_, "", false, true));
    const auto sent = fake_->Requests("", kRecoveryPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("\"confirmed\":true"), std::string::npos) << sent[0].body;
    EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  }
}

TEST_F(EmailTest, StartsAreAdmittedOnlyWhereTheirPurposeFits) {
  auto signed_out = Restored();
  EXPECT_EQ(signed_out->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLink), ErrNotAvailable);
  EXPECT_EQ(signed_out->StartQuickEmail(ctx_, kEmail, QuickPurpose::kReauth), ErrNotAvailable);
  EXPECT_EQ(signed_out->StartQuickEmail(ctx_, kEmail, QuickPurpose::kMutation), ErrNotAvailable);
  OwnerTestAccess::Settle(*signed_out);

  Store(SignedIn());
  auto owner = Restored();
  EXPECT_EQ(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLogin), ErrNotAvailable);
  // No main flow waits for a proof: no re-authentication.
  EXPECT_EQ(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kReauth), ErrNotAvailable);
  EXPECT_EQ(fake_->CountRequests(kStartPath), 0u);
  // A link is signed in: it carries the access token.
  ASSERT_FALSE(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLink));
  const auto starts = fake_->Requests("", kStartPath);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Header("Authorization").value_or(""),
            "Bearer " + account_.session.access_token);
  EXPECT_EQ(StoredMain()->customer_id, SignedIn().account_id);
  // A second main flow while one is active: in progress.
  EXPECT_EQ(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLink), ErrInProgress);
}

TEST_F(EmailTest, AReauthenticationStartsBesideAMainFlowAtProofAtItsOrigin) {
  // The main flow: a link at another origin waiting for its proof.
  const std::string origin = AltOrigin();
  account::QuickPrivateFlow main;
  main.reservation = base::NewUuidV4()->String();
  main.key.requester_verifier = base::Secret(std::string(43, 'm'));
  main.key.idempotency_key = base::Secret(base::NewUuidV4()->String());
  main.key.flow_id = server_->Open("email", main.key.requester_verifier.Reveal(), origin);
  main.kind = "email";
  main.purpose = "link";
  main.stage = "proof";
  main.origin = origin;
  main.installation_id = kInstall;
  main.epoch = 2;
  main.customer_id = SignedIn().account_id;
  main.expires_at = *t0_.Add(200s);
  vault::Record r = SignedIn();
  r.quick = CustodyAt("", {});
  r.quick->main = main;
  Store(r);
  auto owner = Restored();

  const base::Error reauth = owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kReauth);
  ASSERT_FALSE(reauth) << reauth.Text();
  const auto starts = fake_->Requests(origin, kStartPath);
  ASSERT_EQ(starts.size(), 1u);
  const std::string& body = starts[0].body;
  EXPECT_NE(body.find("\"purpose\":\"reauth\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"operation\":{\"kind\":\"link\"}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"operation_flow_kind\":\"email\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"operation_flow_id\":\"" + main.key.flow_id + "\""), std::string::npos);
  auto stored = Stored();
  ASSERT_TRUE(stored && stored->quick && stored->quick->reauth);
  EXPECT_EQ(stored->quick->reauth->origin, origin);
  EXPECT_EQ(stored->quick->reauth->stage, "code");
  EXPECT_TRUE(SameQuickValue(*stored->quick->main, main));
  EXPECT_EQ(owner->QuickSnapshot().purpose, QuickPurpose::kReauth);
  // Only one re-authentication at a time.
  EXPECT_EQ(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kReauth), ErrNotAvailable);
}

TEST_F(EmailTest, SevenLiveCleanupEntriesRefuseAStartAndExpiredOnesAreDropped) {
  auto entry = [&](base::Duration deadline_in) {
    account::QuickCleanup e;
    e.flow.reservation = base::NewUuidV4()->String();
    e.flow.key.requester_verifier = base::Secret(std::string(43, 'c'));
    e.flow.kind = "email";
    e.flow.purpose = "login";
    e.flow.origin = account::webOrigin();
    e.flow.installation_id = kInstall;
    e.flow.epoch = 1;
    e.flow.stage = "unknown";
    e.deadline = *Now().Add(deadline_in);
    e.flow.expires_at = *e.deadline.Sub(300s);
    return e;
  };
  struct Case {
    int live;
    int expired;
    base::Error want;
  };
  for (const Case& c : {Case{7, 0, ErrNotAvailable}, Case{6, 2, {}}}) {
    SCOPED_TRACE(std::to_string(c.live) + " live, " + std::to_string(c.expired) + " expired");
    ASSERT_FALSE(Vault()->Delete(ctx_));
    fake_->ClearRequests();
    auto owner = Restored();
    account::QuickCustody custody = CustodyAt("", {});
    for (int i = 0; i < c.expired; ++i) custody.cleanup.push_back(entry(0s));
    for (int i = 0; i < c.live; ++i) custody.cleanup.push_back(entry(60s));
    OwnerTestAccess::SetQuick(*owner, custody);
    const base::Error err = owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLogin);
    OwnerTestAccess::Settle(*owner);
    if (c.want) {
      EXPECT_EQ(err, c.want);
      EXPECT_EQ(fake_->CountRequests(kStartPath), 0u);
      EXPECT_FALSE(OwnerTestAccess::Quick(*owner)->main);
      continue;
    }
    // Admitted: six live entries and the new flow are more than the credential record holds,
    // so the refusal, if any, is the store's; the expired entries are gone either way.
    if (err) {
      EXPECT_EQ(err, ErrStorage);
      continue;
    }
    auto saved = OwnerTestAccess::Quick(*owner);
    ASSERT_TRUE(saved && saved->main);
    EXPECT_EQ(saved->cleanup.size(), 6u);
  }
}

TEST_F(EmailTest, AFailedStartLeavesTheFlowUnknownWithoutAnID) {
  auto owner = Restored();
  fake_->Once("", "POST", kStartPath, Answer::Status(500));
  EXPECT_EQ(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLogin), ErrRequestFailed);
  auto main = StoredMain();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->stage, "unknown");
  EXPECT_TRUE(main->key.flow_id.empty());
  EXPECT_TRUE(owner->QuickSnapshot().error);
  EXPECT_FALSE(owner->Snapshot().busy);
  // Only a cancellation is left; an entry without flow id is not sent.
  ASSERT_FALSE(owner->QuickCancel(ctx_));
  OwnerTestAccess::Settle(*owner);
  EXPECT_EQ(fake_->CountRequests(kCancelPath), 0u);
  EXPECT_EQ(Stored()->quick->cleanup.size(), 1u);
}

TEST_F(EmailTest, AStartRefusedAtOnceStillDrainsTheCleanupQueue) {
  // A given-up flow the server knows, due for its cancellation.
  account::QuickCleanup e;
  e.flow.reservation = base::NewUuidV4()->String();
  e.flow.key.requester_verifier = base::Secret(std::string(43, 'd'));
  e.flow.key.idempotency_key = base::Secret(base::NewUuidV4()->String());
  e.flow.key.flow_id = server_->Open("email", e.flow.key.requester_verifier.Reveal(), "");
  e.flow.kind = "email";
  e.flow.purpose = "login";
  e.flow.origin = account::webOrigin();
  e.flow.installation_id = kInstall;
  e.flow.epoch = 1;
  e.flow.stage = "unknown";
  e.flow.expires_at = *t0_.Add(100s);
  e.deadline = *t0_.Add(400s);
  Store(SignedIn());
  auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
  // Restored without the entry, so that Restore's own drain finds nothing.
  ASSERT_FALSE(owner->Restore(ctx_));
  OwnerTestAccess::Settle(*owner);
  account::QuickCustody c = CustodyAt("", {});
  c.cleanup.push_back(e);
  OwnerTestAccess::SetQuick(*owner, c);
  OwnerTestAccess::SetAPI(*owner,
                          std::make_shared<ForwardingAPI>(OwnerTestAccess::BoundAPI(*owner)));
  // Without quick operations the start is refused at its first step, and so is the drain.
  EXPECT_EQ(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLink), ErrNotAvailable);
  OwnerTestAccess::Settle(*owner);
  EXPECT_EQ(fake_->CountRequests(kCancelPath), 0u);
  // With them, a start refused for its purpose still starts the drain that cancels the entry.
  OwnerTestAccess::SetAPI(*owner, std::make_shared<ClientAPI>(SelectorClient()));
  EXPECT_EQ(owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLogin), ErrNotAvailable);
  OwnerTestAccess::Settle(*owner);
  EXPECT_EQ(fake_->CountRequests(kCancelPath), 1u);
  EXPECT_EQ(server_->Find(e.flow.key.flow_id)->outcome,
            fakeaccount::QuickServer::Outcome::kCancelled);
  EXPECT_TRUE(OwnerTestAccess::Quick(*owner)->cleanup.empty());
}

TEST_F(EmailTest, ResendAndRetryAreAdmittedFromTheirTimesOn) {
  auto owner = AtCode();
  // Resend: the code may be asked for again from t0 + 60 s.
  clock_.Advance(59s);
  EXPECT_EQ(owner->QuickResend(ctx_), ErrNotAvailable);
  EXPECT_EQ(fake_->CountRequests(kResendPath), 0u);
  clock_.Advance(1s);
  ASSERT_FALSE(owner->QuickResend(ctx_));
  EXPECT_EQ(fake_->CountRequests(kResendPath), 1u);

  // Retry: a completion left at "completing" may be asked for until its expiry + 60 s.
  fake_->Once("", "POST", kCompletePath, Answer::Status(500));
  EXPECT_TRUE(owner->QuickComplete(ctx_, fixture_.code, false, false));
  ASSERT_EQ(owner->QuickSnapshot().stage, QuickStage::kCompleting);
  const base::Time expiry = StoredMain()->expires_at;
  clock_.Advance(expiry.Since(Now()) + 59s);
  // Admitted: the receipt is asked for (the fake has no completion to show, 404).
  const base::Error err = owner->QuickRetry(ctx_);
  const auto* refused = base::As<account::QuickError>(err);
  ASSERT_NE(refused, nullptr) << err.Text();
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(fake_->CountRequests(kReceiptPath), 1u);
  clock_.Advance(1s);
  EXPECT_EQ(owner->QuickRetry(ctx_), ErrNotAvailable);
  EXPECT_EQ(fake_->CountRequests(kReceiptPath), 1u);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kCompleting);
}

TEST_F(EmailTest, AResendAnswerForAnotherFlowOrExpiryOrWithoutResendTimeIsNotTaken) {
  struct Case {
    std::string name;
    std::string flow_id;  // empty: the flow's own
    base::Duration expires_in;
    bool resend_at;
  };
  const std::vector<Case> cases = {
      {"another flow id", "7a1e9999-0000-4000-8000-000000009999", 300s, true},
      {"another expiry", "", 301s, true},
      {"no resend time", "", 300s, false},
  };
  // From here on every new flow may ask for a new code at once (the fake's resend time).
  clock_.Advance(60s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    auto owner = AtCode();
    const account::QuickPrivateFlow before = *StoredMain();
    json::Writer w;
    w.BeginObject();
    w.Key("flow_id");
    w.String(c.flow_id.empty() ? before.key.flow_id : c.flow_id);
    w.Key("expires_at");
    w.String(base::FormatRFC3339(*t0_.Add(c.expires_in)));
    w.Key("terms_version");
    w.String(fixture_.terms_version);
    w.Key("challenge_id");
    w.String(c.flow_id.empty() ? before.key.flow_id : c.flow_id);
    if (c.resend_at) {
      w.Key("resend_at");
      w.String(base::FormatRFC3339(*t0_.Add(120s)));
    }
    w.EndObject();
    fake_->Once("", "POST", kResendPath, Answer::Json(200, *w.Finish()));
    const base::Error err = owner->QuickResend(ctx_);
    EXPECT_TRUE(err == ErrRequestFailed || err == account::ErrInvalidResponse) << err.Text();
    EXPECT_TRUE(SameQuickValue(*StoredMain(), before));
    EXPECT_FALSE(owner->Snapshot().busy);
  }
}

TEST_F(EmailTest, ACompletionLeftOnItsWayIsAdoptedByTheNextProcessThroughItsReceipt) {
  {
    auto owner = AtCode();
    // The code reached the server, but its answer did not come back.
    fake_->Once("", "POST", kCompletePath, Answer::Reset());
    EXPECT_TRUE(owner->QuickComplete(ctx_, fixture_.code, false, false));
    ASSERT_EQ(StoredMain()->stage, "completing");
  }
  // The fake completes the flow as the lost request would have.
  const account::QuickPrivateFlow flow = *StoredMain();
  {
    auto direct = std::make_shared<ClientAPI>(SelectorClient());
    account::QuickPayload code;
    code.code = base::Secret(fixture_.code);
    ASSERT_FALSE(direct->QuickAction(ctx_, flow.key, "email", "complete", code).err);
  }
  fake_->ClearRequests();
  auto next = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
  ASSERT_FALSE(next->Restore(ctx_));
  EXPECT_EQ(fake_->CountRequests(kReceiptPath), 1u);
  EXPECT_EQ(fake_->CountRequests(kCompletePath), 0u);
  EXPECT_EQ(next->Snapshot().phase, Phase::kSessionStored);
  EXPECT_EQ(next->QuickSnapshot().stage, QuickStage::kIdle);
  EXPECT_EQ(Stored()->account_id, account_.session.account.customer.id);
}

TEST_F(EmailTest, AStartAnswerAfterTheFlowWasGivenUpIsCancelledThroughTheCleanupQueue) {
  auto owner = Restored();
  server_->Delay(true);
  base::Error started;
  Go([&] { started = owner->StartQuickEmail(ctx_, kEmail, QuickPurpose::kLogin); });
  ASSERT_TRUE(fake_->WaitForRequests(kStartPath, 1));
  // The flow is given up while its start is on its way, without cutting the request off (as
  // a newer operation does): the answer still arrives.
  const account::QuickPrivateFlow flow = *StoredMain();
  OwnerTestAccess::Preempt(*owner, /*cancel_running=*/false);
  ASSERT_FALSE(OwnerTestAccess::Retire(*owner));
  // The store fails from here on: the answer is kept in memory, and the drain the start begins
  // on its way out stops before it sends anything.
  FailWrites(base::Error::New("credential store down"));
  server_->Delay(false);
  fake_->Release();
  for (auto& t : threads_) t.join();
  threads_.clear();
  OwnerTestAccess::Settle(*owner);
  EXPECT_EQ(started, ErrSuperseded);
  EXPECT_EQ(fake_->CountRequests(kCancelPath), 0u);
  auto custody = OwnerTestAccess::Quick(*owner);
  ASSERT_TRUE(custody);
  ASSERT_EQ(custody->cleanup.size(), 1u);
  const account::QuickPrivateFlow entry = custody->cleanup[0].flow;
  EXPECT_EQ(entry.reservation, flow.reservation);
  ASSERT_FALSE(entry.key.flow_id.empty());
  EXPECT_EQ(entry.expires_at, *t0_.Add(300s));
  EXPECT_EQ(custody->cleanup[0].deadline, *t0_.Add(600s));

  FailWrites({});
  owner->DrainQuickCleanup(ctx_);
  EXPECT_EQ(fake_->CountRequests(kCancelPath), 1u);
  EXPECT_EQ(server_->Find(entry.key.flow_id)->outcome,
            fakeaccount::QuickServer::Outcome::kCancelled);
  EXPECT_TRUE(Stored()->quick->cleanup.empty());
}

}  // namespace
}  // namespace quilo::session
