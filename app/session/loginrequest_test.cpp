// Browser login requests against the fake account API's quick server, on a fake clock, with the
// real vault: the start and its answer checks, the polls with their back-off and deadlines, the
// background task that signs in once the browser approved, cancellation through the cleanup
// queue, and a request restored from the store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/session/testing/owner_fixture.h"
#include "base/json/json.h"
#include "base/uuid.h"
#include "core/account/origins.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::session {
namespace {

using fakeaccount::Answer;
using namespace std::chrono_literals;

const std::string kExchangePath =
    std::string(fakeaccount::kQuickPrefix) + "login-requests/exchange";
const std::string kStartPath = std::string(fakeaccount::kQuickPrefix) + "login-requests/start";
const std::string kCancelPath = std::string(fakeaccount::kQuickPrefix) + "login-requests/cancel";
constexpr char kVerifier[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes
constexpr char kRequestID[] = "7a1e0abc-0000-4000-8000-000000000abc";
constexpr char kUntrusted[] = "https://elsewhere.example";

class LoginRequestTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    fakeaccount::QuickFixture fixture = fakeaccount::QuickFixture::At(Now());
    fixture.clock = &clock_;
    fixture.flow_lifetime = 300s;
    quick_ = fakeaccount::QuickServer::Serve(*fake_, "", fixture);
    // Login requests at the web origin; the answer also names an origin nobody trusts.
    fake_->On(
        account::webOrigin(), "GET", account::kCapabilitiesPath,
        Answer::Json(
            200,
            fakeaccount::QuickCapabilitiesFixture::At({account::webOrigin(), kUntrusted}).Json()));
    fakeaccount::ServeWebPage(*fake_, "", fakeaccount::kDevicePagePath, {});
    // What the catalogue synchronisation after a sign-in reads.
    fake_->On("GET", fakeaccount::kBootstrapPath,
              Answer::Json(200, fakeaccount::BootstrapFixture::Premium(Now()).Json()));
  }

  // An owner over a client of its own, not yet restored.
  std::unique_ptr<Owner> Fresh() {
    return MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
  }
  // An owner restored from what the store holds now.
  std::unique_ptr<Owner> Restored() {
    auto owner = Fresh();
    EXPECT_FALSE(owner->Restore(ctx_));
    return owner;
  }

  // A stored, signed-out custody whose main flow is a login request known to the quick server.
  account::QuickPrivateFlow StoreRequest(
      std::string_view stage, base::Duration expires_in, base::Duration poll_in,
      int64_t attempts = 0, int64_t interval = 5,
      const std::function<void(account::QuickPrivateFlow&)>& edit = {}) {
    account::QuickPrivateFlow f;
    f.reservation = "3b0f5c2e-8d6a-4c1b-9e7f-2a4d6c8e0f13";
    f.key.flow_id = quick_->Open("login_requests", kVerifier, account::webOrigin());
    f.key.requester_verifier = base::Secret(kVerifier);
    f.key.idempotency_key = base::Secret("0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5");
    f.kind = "login_requests";
    f.purpose = "login";
    f.origin = account::webOrigin();
    f.installation_id = kInstall;
    f.epoch = 2;
    f.expires_at = *Now().Add(expires_in);
    f.stage = std::string(stage);
    account::LoginRequestCustody l;
    l.device_grant = base::Secret("device-grant-1");
    l.user_code = "ABCD-EFGH";
    l.verification_uri = account::webOrigin() + "/app/auth/device?code=ABCD-EFGH";
    l.next_poll_at = *Now().Add(poll_in);
    l.attempts = attempts;
    l.interval_seconds = interval;
    f.login_request = std::move(l);
    if (edit) edit(f);
    account::QuickCustody c = CustodyAt("", {});
    c.main = f;
    vault::Record r;
    r.quick = std::move(c);
    Store(r);
    return f;
  }

  // A start answer as the server sends it, with the parts a case changes.
  struct StartAnswer {
    std::string uri = account::webOrigin() + "/app/auth/device";
    base::Duration expires_in = 300s;
    int64_t interval = 5;
    std::string grant = "device-grant-1";
  };
  std::string startJson(const StartAnswer& a) {
    json::Writer w;
    w.BeginObject();
    w.Key("request_id");
    w.String(kRequestID);
    w.Key("user_code");
    w.String("WXYZ2345");
    w.Key("verification_uri");
    w.String(a.uri);
    w.Key("expires_at");
    w.String(base::FormatRFC3339(*Now().Add(a.expires_in)));
    w.Key("interval_seconds");
    w.Int(a.interval);
    if (!a.grant.empty()) {
      w.Key("device_grant");
      w.String(a.grant);
    }
    w.EndObject();
    return *w.Finish();
  }

  std::optional<account::QuickPrivateFlow> StoredMain() {
    auto r = Stored();
    if (!r || !r->quick) return std::nullopt;
    return r->quick->main;
  }

  std::shared_ptr<fakeaccount::QuickServer> quick_;
};

TEST_F(LoginRequestTest, AStartShowsTheCodeAndTheTaskSignsInOnceTheBrowserApproves) {
  auto owner = Restored();
  auto origins = owner->LoginRequestOrigins(ctx_);
  ASSERT_TRUE(origins.has_value());
  EXPECT_EQ(origins->front(), account::webOrigin());
  EXPECT_EQ(
      std::count(origins->begin(), origins->end(), account::ConfiguredAccountOrigins().back()), 0)
      << "the control API origin offers no login requests";

  ASSERT_FALSE(owner->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel));
  const LoginRequestPresentation shown = owner->LoginRequestSnapshot();
  EXPECT_EQ(shown.stage, LoginRequestStage::kPending);
  EXPECT_EQ(shown.user_code, "ABCD-EFGH");
  EXPECT_EQ(shown.verification_uri, account::webOrigin() + "/app/auth/device?code=ABCD-EFGH");
  EXPECT_EQ(shown.expires_at, *Now().Add(300s));
  EXPECT_EQ(shown.next_poll_at, *Now().Add(5s));
  EXPECT_FALSE(shown.paused);
  // The request is no e-mail code flow: the quick presentation stays idle beside it.
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  auto saved = Stored();
  ASSERT_TRUE(saved && saved->quick && saved->quick->main);
  EXPECT_EQ(saved->quick->main->stage, "pending");
  // The capabilities' origins were learnt only where this session already trusts them.
  const auto& learnt = saved->quick->trusted_origins;
  EXPECT_EQ(std::count(learnt.begin(), learnt.end(), kUntrusted), 0);
  EXPECT_EQ(std::count(learnt.begin(), learnt.end(), account::webOrigin()), 1);
  // Nothing more while a request is live: no second start, no origins.
  EXPECT_EQ(owner->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel),
            ErrInProgress);
  EXPECT_EQ(owner->LoginRequestOrigins(ctx_).error(), ErrNotAvailable);
  // A poll before its time sends nothing.
  EXPECT_FALSE(owner->PollLoginRequest(ctx_));
  EXPECT_EQ(fake_->CountRequests(kExchangePath), 0u);

  // The browser approves; the task's next poll takes the session and synchronises the catalogue.
  const std::string id = saved->quick->main->key.flow_id;
  quick_->Approve(id);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1)) << "the polling task sleeps until its poll is due";
  clock_.Advance(5s);
  ASSERT_TRUE(fake_->WaitForRequests(kExchangePath, 1));
  OwnerTestAccess::Settle(*owner);  // the task ends once the catalogue is synchronised
  const Snapshot s = owner->Snapshot();
  ASSERT_EQ(s.phase, Phase::kSessionStored) << json::EnumName(s.phase);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.country_status, CountryStatus::kReady);
  EXPECT_EQ(s.account_id, account_.session.account.customer.id);
  EXPECT_TRUE(s.device_registered);
  EXPECT_EQ(owner->LoginRequestSnapshot().stage, LoginRequestStage::kIdle);
  saved = Stored();
  ASSERT_TRUE(saved && saved->quick);
  EXPECT_EQ(saved->account_id, account_.session.account.customer.id);
  EXPECT_EQ(saved->quick->account_origin, account::webOrigin());
  EXPECT_FALSE(saved->quick->main);
  EXPECT_EQ(quick_->Find(id)->completions, 1);

  // Signed in now: no login request can start.
  EXPECT_EQ(owner->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel),
            ErrInProgress);
}

TEST_F(LoginRequestTest, StartAnswersThatFailTheirChecksLeaveTheFlowUnknown) {
  struct Case {
    std::string name;
    StartAnswer answer;
    bool accepted;
    bool keeps_request;  // the flow id and grant that arrived are kept for the cleanup queue
  };
  const std::vector<Case> cases = {
      {"interval 3600", {.interval = 3600}, true, true},
      {"interval 4", {.interval = 4}, false, true},
      {"interval 3601", {.interval = 3601}, false, true},
      {"expiry in the past", {.expires_in = -1s}, false, true},
      {"expiry past the local deadline", {.expires_in = 331s}, false, true},
      {"address at another origin", {.uri = AltOrigin() + "/app/auth/device"}, false, true},
      {"no grant", {.grant = ""}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    auto owner = Restored();
    fake_->Once("", "POST", kStartPath, Answer::Json(200, startJson(c.answer)));
    const base::Error err =
        owner->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel);
    auto main = StoredMain();
    ASSERT_TRUE(main.has_value());
    const LoginRequestPresentation p = owner->LoginRequestSnapshot();
    if (c.accepted) {
      EXPECT_FALSE(err);
      EXPECT_EQ(main->stage, "pending");
      EXPECT_EQ(p.user_code, "WXYZ-2345");
      // The first poll: the earlier of the expiry and an interval from the answer.
      EXPECT_EQ(main->login_request->next_poll_at, main->expires_at);
      EXPECT_FALSE(p.error);
    } else {
      EXPECT_EQ(err, ErrRequestFailed);
      EXPECT_EQ(main->stage, "unknown");
      EXPECT_TRUE(p.error);
      EXPECT_TRUE(p.paused);
      EXPECT_EQ(p.user_code, "");
      EXPECT_EQ(p.verification_uri, "");
    }
    EXPECT_EQ(main->key.flow_id, c.keeps_request ? kRequestID : "");
    EXPECT_EQ(main->login_request->device_grant.Equals(base::Secret("device-grant-1")),
              c.keeps_request);
    EXPECT_FALSE(owner->Snapshot().busy);
  }
}

TEST_F(LoginRequestTest, EightLiveCleanupEntriesRefuseAStartAndExpiredOnesAreDropped) {
  // Given-up e-mail flows that never got a flow id: the drain leaves them alone.
  auto entry = [&](base::Duration deadline_in) {
    account::QuickCleanup e;
    e.flow.reservation = base::NewUuidV4()->String();
    e.flow.key.requester_verifier = base::Secret(kVerifier);
    e.flow.key.idempotency_key = base::Secret(base::NewUuidV4()->String());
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
    int expired;  // their deadline is now: no longer live
    bool starts;
  };
  for (const Case& c : {Case{8, 0, false}, Case{0, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.live) + " live, " + std::to_string(c.expired) + " expired");
    ASSERT_FALSE(Vault()->Delete(ctx_));
    fake_->ClearRequests();
    auto owner = Restored();
    // Eight entries are more than the credential record holds: the custody is put in place as
    // the session holds it in memory.
    account::QuickCustody custody = CustodyAt("", {});
    for (int i = 0; i < c.expired; ++i) custody.cleanup.push_back(entry(0s));
    for (int i = 0; i < c.live; ++i) custody.cleanup.push_back(entry(60s));
    OwnerTestAccess::SetQuick(*owner, custody);
    const base::Error err =
        owner->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel);
    EXPECT_EQ(fake_->CountRequests(kStartPath), c.starts ? 1u : 0u);
    if (!c.starts) {
      EXPECT_EQ(err, ErrStorage);
      EXPECT_FALSE(OwnerTestAccess::Quick(*owner)->main);
      continue;
    }
    EXPECT_FALSE(err);
    auto saved = Stored();
    ASSERT_TRUE(saved && saved->quick && saved->quick->main);
    EXPECT_EQ(saved->quick->main->stage, "pending");
    EXPECT_TRUE(saved->quick->cleanup.empty());
  }
}

TEST_F(LoginRequestTest, FailedPollsBackOffUpTo320SecondsOrTheServersWish) {
  struct Case {
    std::string name;
    int64_t attempts;  // before the poll
    int64_t interval;
    std::optional<std::string> retry_after;
    base::Duration want;  // from the poll to the next one
    int64_t want_attempts;
  };
  const std::vector<Case> cases = {
      {"1st failure", 0, 5, std::nullopt, 10s, 1},
      {"3rd failure", 2, 5, std::nullopt, 40s, 3},
      {"6th failure", 5, 5, std::nullopt, 320s, 6},
      {"30th and later", 30, 5, std::nullopt, 320s, 30},
      {"a longer interval", 2, 600, std::nullopt, 600s, 3},
      {"the server's retry time", 2, 5, "100", 100s, 3},
      {"a retry time past the grace", 2, 5, "9000", 3660s, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRequest("pending", 1h, 0s, c.attempts, c.interval);
    Answer refused = Answer::Json(429, R"({"error":{"code":"rejected"}})");
    if (c.retry_after) refused.headers = {{"Retry-After", *c.retry_after}};
    fake_->Once("", "POST", kExchangePath, refused);
    // Restoring polls the stored request once, at once.
    auto owner = Fresh();
    EXPECT_EQ(owner->Restore(ctx_), ErrRequestFailed);
    auto main = StoredMain();
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->stage, "completing");
    EXPECT_EQ(main->login_request->attempts, c.want_attempts);
    EXPECT_EQ(main->login_request->next_poll_at, *Now().Add(c.want));
    EXPECT_TRUE(owner->LoginRequestSnapshot().error);
  }
}

TEST_F(LoginRequestTest, PendingAndSlowDownAnswersSetTheInterval) {
  struct Case {
    std::string status;
    int64_t stored;
    int64_t answered;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"slow_down", 10, 5, 15}, {"slow_down", 10, 30, 30},    {"pending", 10, 5, 10},
      {"pending", 10, 20, 20},  {"slow_down", 3600, 5, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.stored) + " " + std::to_string(c.answered));
    StoreRequest("pending", 2h, 0s, 4, c.stored);
    fake_->Once("", "POST", kExchangePath,
                Answer::Json(200, R"({"status":")" + c.status + R"(","interval_seconds":)" +
                                      std::to_string(c.answered) + "}"));
    auto owner = Fresh();
    EXPECT_FALSE(owner->Restore(ctx_));
    auto main = StoredMain();
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->stage, "pending");
    EXPECT_EQ(main->login_request->interval_seconds, c.want);
    EXPECT_EQ(main->login_request->attempts, 0);
    EXPECT_EQ(main->login_request->next_poll_at, *Now().Add(std::chrono::seconds(c.want)));
  }
}

TEST_F(LoginRequestTest, TheDeadlineEndsPollingButACompletingPollHasAMinuteOfGrace) {
  struct Case {
    std::string name;
    std::string stage;
    base::Duration expires_in;
    base::Duration poll_in;
    bool polled;
    bool retired;
    LoginRequestStage after;
  };
  // The poll past the deadline fails, so that the flow stays where that poll left it (an answer
  // would make it "pending", which the next poll then retires).
  const std::vector<Case> cases = {
      {"pending, not yet due", "pending", 60s, 10s, false, false, LoginRequestStage::kPending},
      {"pending, due", "pending", 60s, 0s, true, false, LoginRequestStage::kPending},
      {"pending, at its deadline", "pending", 0s, 0s, false, true, LoginRequestStage::kIdle},
      {"completing, 30 s past", "completing", -30s, 0s, true, false,
       LoginRequestStage::kCompleting},
      {"completing, 60 s past", "completing", -60s, -1s, false, true, LoginRequestStage::kIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    const account::QuickPrivateFlow stored = StoreRequest(c.stage, c.expires_in, c.poll_in);
    const bool fails = c.expires_in < 0s && c.polled;
    if (fails) fake_->Once("", "POST", kExchangePath, Answer::Status(503));
    auto owner = Fresh();
    EXPECT_EQ(owner->Restore(ctx_), fails ? ErrRequestFailed : base::Error());
    EXPECT_EQ(fake_->CountRequests(kExchangePath), c.polled ? 1u : 0u);
    EXPECT_EQ(owner->LoginRequestSnapshot().stage, c.after);
    if (c.retired) {
      // The given-up request reaches the server through the drain.
      ASSERT_TRUE(fake_->WaitForRequests(kCancelPath, 1));
    }
    owner.reset();  // joins its drain
    auto saved = Stored();
    ASSERT_TRUE(saved && saved->quick);
    EXPECT_EQ(saved->quick->main.has_value(), !c.retired);
    // A confirmed cancellation leaves nothing in the queue.
    EXPECT_TRUE(saved->quick->cleanup.empty());
    EXPECT_EQ(quick_->Find(stored.key.flow_id)->outcome,
              c.retired ? fakeaccount::QuickServer::Outcome::kCancelled
                        : fakeaccount::QuickServer::Outcome::kPending);
  }
}

TEST_F(LoginRequestTest, ARequestStoredAtStartingRestoresAsUnknownAndIsNotPolled) {
  // A start that never got its answer: no flow id, grant, code, address or poll time.
  StoreRequest("starting", 300s, 0s, 0, 5, [](account::QuickPrivateFlow& f) {
    f.key.flow_id.clear();
    f.login_request = account::LoginRequestCustody{};
  });

  auto owner = Restored();
  auto main = StoredMain();
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->stage, "unknown");
  const LoginRequestPresentation p = owner->LoginRequestSnapshot();
  EXPECT_EQ(p.stage, LoginRequestStage::kUnknown);
  EXPECT_TRUE(p.paused);
  EXPECT_EQ(p.user_code, "");
  // The polling task has nothing to do: moving time on sends nothing.
  clock_.Advance(30s);
  EXPECT_EQ(owner->PollLoginRequest(ctx_), ErrNotAvailable);
  EXPECT_EQ(fake_->CountRequests(kExchangePath), 0u);

  // Cancelling it leaves a cleanup entry that waits for its deadline (no flow id to send).
  EXPECT_FALSE(owner->CancelLoginRequest(ctx_));
  auto saved = Stored();
  ASSERT_TRUE(saved && saved->quick);
  EXPECT_FALSE(saved->quick->main);
  ASSERT_EQ(saved->quick->cleanup.size(), 1u);
  EXPECT_EQ(saved->quick->cleanup[0].flow.key.flow_id, "");
}

TEST_F(LoginRequestTest, CancelGivesTheRequestUpAndTheDrainCancelsItAtTheServer) {
  auto owner = Restored();
  ASSERT_FALSE(owner->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel));
  const std::string id = StoredMain()->key.flow_id;
  ASSERT_FALSE(owner->CancelLoginRequest(ctx_));
  EXPECT_EQ(owner->LoginRequestSnapshot().stage, LoginRequestStage::kIdle);
  ASSERT_TRUE(fake_->WaitForRequests(kCancelPath, 1));
  ASSERT_TRUE(fake_->Drain());
  EXPECT_EQ(quick_->Find(id)->outcome, fakeaccount::QuickServer::Outcome::kCancelled);
  owner.reset();  // joins the drain, which has removed the confirmed entry
  auto saved = Stored();
  ASSERT_TRUE(saved && saved->quick);
  EXPECT_FALSE(saved->quick->main);
  EXPECT_TRUE(saved->quick->cleanup.empty());
  // Nothing left to cancel is no error; a new request may start.
  auto again = Restored();
  EXPECT_FALSE(again->CancelLoginRequest(ctx_));
  EXPECT_FALSE(again->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel));
}

TEST_F(LoginRequestTest, ThePresentationWritesItsTimesEvenWhenZero) {
  LoginRequestPresentation idle;
  auto text = json::Encode(idle);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"stage":"idle","expiresAt":"0001-01-01T00:00:00Z",)"
                   R"("nextPollAt":"0001-01-01T00:00:00Z","error":false,"paused":false})");
  LoginRequestPresentation live;
  live.stage = LoginRequestStage::kPending;
  live.provider = "google";
  live.origin = account::webOrigin();
  live.user_code = "ABCD-EFGH";
  live.verification_uri = live.origin + "/app/auth/device?code=ABCD-EFGH";
  text = json::Encode(live);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("provider":"google","stage":"pending","origin":")"), std::string::npos);
  EXPECT_NE(text->find(R"("verificationUri":")"), std::string::npos);
  EXPECT_NE(text->find(R"("userCode":"ABCD-EFGH")"), std::string::npos);
}

TEST_F(LoginRequestTest, ACancelWhileTheStartChoosesItsEndpointStopsTheStart) {
  auto owner = Restored();
  fake_->ClearRequests();
  fake_->Hold();  // the capability probes wait
  base::Error started;
  Go([&] { started = owner->StartLoginRequest(ctx_, account::webOrigin(), kLoginRequestLabel); });
  ASSERT_TRUE(fake_->WaitForRequests(std::string(account::kCapabilitiesPath), 1));
  EXPECT_TRUE(owner->Snapshot().busy);
  EXPECT_FALSE(owner->CancelLoginRequest(ctx_));
  fake_->Release();
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(started, ErrSuperseded);
  EXPECT_EQ(fake_->CountRequests(kStartPath), 0u);
  EXPECT_FALSE(owner->Snapshot().busy);
  EXPECT_EQ(owner->LoginRequestSnapshot().stage, LoginRequestStage::kIdle);
}

}  // namespace
}  // namespace quilo::session
