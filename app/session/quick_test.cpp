// Quick custody in the session: the flow check, replacements and the two memory-only rules, the
// server deadline, late start answers, the selection guard, results and adoption, retirement,
// the cleanup drain, and Logout with a flow still active. Against the fake account API's quick
// server and the real vault over a per-test folder.
#include "testing/fakeaccount/quick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/session/owner.h"
#include "app/session/testing/owner_fixture.h"
#include "base/uuid.h"
#include "core/account/errors.h"
#include "core/account/origins.h"

namespace quilo::session {
namespace {

using namespace std::chrono_literals;
using fakeaccount::Answer;

// Paths under which the fake records cancellations. CancelledIDs looks at the provider path unless
// told otherwise; the logout test, whose flow is by e-mail, passes the other one.
const std::string kProvidersCancel = std::string(fakeaccount::kQuickPrefix) + "providers/cancel";
const std::string kEmailCancel = std::string(fakeaccount::kQuickPrefix) + "email/cancel";

std::string newUuid() { return base::NewUuidV4()->String(); }

// Unwraps the sum without a check, so it is meant for small offsets from the test clock, far from
// the limits of the time range.
base::Time plus(base::Time t, base::Duration d) { return *t.Add(d); }

// A substitute API with the quick operations that makes APIs for other origins until told to
// refuse.
class QuickSubstitute final : public ForwardingAPI,
                              public OriginReporter,
                              public QuickAPI,
                              public AccountOriginFactory {
 public:
  // The base is initialised before the members, so it gets its copy of the pointer before client_
  // takes the argument by move. Swapping copy and move would leave the base with null.
  QuickSubstitute(std::shared_ptr<ClientAPI> client, std::shared_ptr<std::atomic<bool>> refuse)
      : ForwardingAPI(client), client_(std::move(client)), refuse_(std::move(refuse)) {}

  // Hands out plain pointers to this object, so whoever uses the abilities must keep the API
  // itself alive for as long.
  OriginAbilities Abilities() const override {
    return {.reporter = this, .factory = this, .quick = this};
  }
  std::string QuickOrigin() const override { return client_->QuickOrigin(); }
  // The flag is read on each call, so a test can let the same object refuse first and succeed
  // later. The API made here shares the flag, so it obeys the same switch when asked for yet
  // another origin.
  base::Result<std::shared_ptr<API>> AccountForOrigin(std::string_view origin) const override {
    if (refuse_->load()) return base::Fail(ErrNotAvailable);
    auto client = client_->client().ForOrdinaryAccountOrigin(origin);
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<API>(std::make_shared<QuickSubstitute>(
        std::make_shared<ClientAPI>(std::move(*client)), refuse_));
  }

  // This and the operations below pass their arguments on unchanged, so requests still reach the
  // fake server and what a test sees differ comes from the refusal flag.
  base::Result<account::Capabilities> Capabilities(const base::Context& ctx) const override {
    return client_->Capabilities(ctx);
  }
  account::WithError<account::QuickFlowResult> QuickAction(
      const base::Context& ctx, const account::CompletionKey& key, std::string_view kind,
      std::string_view action, const account::QuickPayload& payload) const override {
    return client_->QuickAction(ctx, key, kind, action, payload);
  }
  base::Result<account::ReauthGrant> ReauthenticateQuick(
      const base::Context& ctx, const account::QuickProofCommand& command) const override {
    return client_->ReauthenticateQuick(ctx, command);
  }
  base::Result<account::EmailChallenge> StartEmail(
      const base::Context& ctx, const account::EmailStartCommand& command) const override {
    return client_->StartEmail(ctx, command);
  }
  base::Result<account::ProviderFlow> StartQuickMutation(
      const base::Context& ctx, const account::QuickMutationCommand& command) const override {
    return client_->StartQuickMutation(ctx, command);
  }

 private:
  // The same client the base forwards to, kept here under its concrete type because the quick
  // operations and the making of clients for other origins are called on it.
  std::shared_ptr<ClientAPI> client_;
  // Shared with the test and with every API made from this one; atomic, so it may be flipped while
  // another thread reads it.
  std::shared_ptr<std::atomic<bool>> refuse_;
};

class QuickTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    fixture_ = fakeaccount::QuickFixture::At(Now());
    // Has to be set before Serve receives the fixture. With it a completed flow yields the session
    // of the account that SignedIn stores, which the adoption tests compare by account id.
    fixture_.session = account_.session;
    server_ = fakeaccount::QuickServer::Serve(*fake_, "", fixture_);
    stop_ = [](const base::Context&) { return base::Error(); };
  }

  // A flow of the test installation in epoch 2 at origin (the web origin when empty), known to
  // the fake when with_id; for kind "login_requests" with a login request at "unknown".
  account::QuickPrivateFlow Flow(QuickKind kind, QuickPurpose purpose, QuickStage stage,
                                 std::string customer = "", bool with_id = true,
                                 std::string origin = "") {
    if (origin.empty()) origin = account::webOrigin();
    account::QuickPrivateFlow f;
    f.reservation = newUuid();
    // 43 equal characters, the length NewQuickFlow produces. The letter moves on with each flow,
    // "aaa…" for the first and "bbb…" for the second, and repeats at the 27th, so the flows within
    // one test have distinct verifiers.
    f.key.requester_verifier = base::Secret(std::string(43, char('a' + (serial_++ % 26))));
    f.key.idempotency_key = base::Secret(newUuid());
    SetKind(f, kind);
    SetPurpose(f, purpose);
    SetStage(f, stage);
    f.origin = origin;
    f.installation_id = kInstall;
    // The tests that adopt a session or retire a flow start from this epoch and expect 3 in the
    // stored custody afterwards.
    f.epoch = 2;
    f.customer_id = std::move(customer);
    // Ten minutes are 600 seconds; with the 300 seconds of grace, a cleanup entry for such a flow
    // usually gets a deadline 900 seconds from now.
    f.expires_at = plus(Now(), 10min);
    // Opening the flow at the fake ties the id to this verifier and origin, so later requests with
    // this key are recognised. Without it the id stays empty, as for a flow whose start answer has
    // not come.
    if (with_id) {
      f.key.flow_id =
          server_->Open(json::EnumName(kind), f.key.requester_verifier.Reveal(), origin);
    }
    if (kind == QuickKind::kLoginRequests) {
      account::LoginRequestCustody l;
      l.device_grant = base::Secret(fixture_.device_grant);
      f.login_request = l;
    }
    return f;
  }

  // A main flow signed in as the fixture's account: a link by e-mail code at the web origin.
  account::QuickPrivateFlow LinkFlow(QuickStage stage) {
    // The flow carries the customer of the signed-in record, so it belongs with an owner restored
    // as signed in; a flow check refuses a customer that does not match.
    return Flow(QuickKind::kEmail, QuickPurpose::kLink, stage, SignedIn().account_id);
  }

  // An owner restored from the stored record (signed in when asked) with custody c, its
  // start-up drain ended.
  std::unique_ptr<Owner> Restored(const account::QuickCustody& c, bool signed_in,
                                  bool with_keys = false, std::shared_ptr<API> api = nullptr) {
    // Custody built by hand can break a rule of the validator. Checking it here reports that at
    // its source and not as a puzzling failure of Restore.
    EXPECT_TRUE(c.Valid());
    vault::Record r = signed_in ? SignedIn() : vault::Record{};
    r.quick = c;
    Store(r);
    auto owner = MakeOwner(with_keys, std::move(api));
    // A reauthentication goes before the main flow when both exist. The pointer refers into c,
    // which the caller keeps alive throughout.
    const account::QuickPrivateFlow* active = c.reauth ? &*c.reauth : c.main ? &*c.main : nullptr;
    const base::Error err = owner->Restore(ctx_);
    if (active && !IsKind(*active, QuickKind::kLoginRequests) &&
        IsStage(*active, QuickStage::kCompleting)) {
      // Restore asks for the lost completion's receipt, which the fake does not have yet.
      const auto* refused = base::As<account::QuickError>(err);
      // Two outcomes are accepted for a completing flow: no error, or the server's 404. Any other
      // error still fails the test.
      EXPECT_TRUE(!err || (refused && refused->status == 404)) << err.Text();
    } else {
      EXPECT_FALSE(err);
    }
    // Waits for the background work of Restore; otherwise its requests and writes could mix with
    // those a test counts afterwards.
    OwnerTestAccess::Settle(*owner);
    return owner;
  }

  // The owner's own quick operations.
  const QuickAPI& Quick(const Owner& o) { return *OwnerTestAccess::BoundAPI(o)->Abilities().quick; }

  // A missing record fails the test and reads as none. A record without quick custody gives none
  // too, but without a failure.
  std::optional<account::QuickCustody> StoredQuick() {
    auto r = Stored();
    EXPECT_TRUE(r.has_value());
    return r ? r->quick : std::nullopt;
  }

  // The cancellation requests the fake saw, in order, by flow id.
  std::vector<std::string> CancelledIDs(const std::vector<std::string>& ids,
                                        const std::string& path = kProvidersCancel) {
    std::vector<std::string> seen;
    // One request yields an entry per id found in its body, and a repeated cancellation yields the
    // id again, so the result shows the order as well as duplicates.
    for (const fakeaccount::Recorded& r : fake_->Requests("", path)) {
      for (const std::string& id : ids) {
        // An empty id has to be skipped: searching for an empty string succeeds at position 0 of
        // any body, so a flow without an id would seem cancelled by every request.
        if (!id.empty() && r.body.find(id) != std::string::npos) seen.push_back(id);
      }
    }
    return seen;
  }

  // The tests read the terms version, device grant and user code from here, so what they put into
  // a flow agrees with what the fake was given.
  fakeaccount::QuickFixture fixture_;
  std::shared_ptr<fakeaccount::QuickServer> server_;
  int serial_ = 0;
};

TEST_F(QuickTest, AFlowCheckFailsOnEveryMismatch) {
  const account::QuickPrivateFlow flow = LinkFlow(QuickStage::kCode);
  // The alternative origin is put among the custody's learnt origins, which the login request
  // further down needs to pass the check.
  account::QuickCustody c = CustodyAt("", {AltOrigin()});
  c.main = flow;
  auto owner = Restored(c, /*signed_in=*/true);
  const uint64_t g = OwnerTestAccess::Generation(*owner);
  // The baseline: if the unchanged flow did not pass here, the refusals in the table would prove
  // nothing.
  ASSERT_TRUE(OwnerTestAccess::Check(*owner, g, flow));

  struct Case {
    std::string name;
    std::function<account::QuickPrivateFlow(account::QuickPrivateFlow)> change;
    uint64_t generation;
    std::function<void(Owner&)> arrange;  // also put back afterwards by the test
    bool want;
  };
  const auto same = [](account::QuickPrivateFlow f) { return f; };
  const auto nothing = [](Owner&) {};
  // Kept so that each case can put the real binding back. The shared pointer also keeps that API
  // alive while another one is bound.
  const std::shared_ptr<API> bound = OwnerTestAccess::BoundAPI(*owner);
  // Each change works on a copy handed to the check while the owner's stored flow stays as it was.
  // A case thus breaks a single condition, and its refusal can be traced to that one.
  const std::vector<Case> cases = {
      {"the flow as saved", same, g, nothing, true},
      {"an older generation", same, g - 1, nothing, false},
      {"only the epoch differs",
       [](account::QuickPrivateFlow f) {
         ++f.epoch;
         return f;
       },
       g, nothing, false},
      {"another installation",
       [](account::QuickPrivateFlow f) {
         f.installation_id = "6e2d3c4b-5f60-4b7c-9d8e-0f1a2b3c4d5e";
         return f;
       },
       g, nothing, false},
      {"another customer",
       [](account::QuickPrivateFlow f) {
         f.customer_id = "";
         return f;
       },
       g, nothing, false},
      {"not the stored flow",
       [](account::QuickPrivateFlow f) {
         SetStage(f, QuickStage::kCompleting);
         return f;
       },
       g, nothing, false},
      {"the API rebound to another origin", same, g,
       [&](Owner& o) { OwnerTestAccess::SetAPI(o, *OwnerTestAccess::APIFor(o, AltOrigin())); },
       false},
      {"an API without quick operations", same, g,
       [&](Owner& o) { OwnerTestAccess::SetAPI(o, std::make_shared<ForwardingAPI>(bound)); },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange(*owner);
    EXPECT_EQ(OwnerTestAccess::Check(*owner, k.generation, k.change(flow)), k.want);
    // Undoes the two cases that rebind the API and does nothing harmful after the others, so the
    // order of the table does not matter.
    OwnerTestAccess::SetAPI(*owner, bound);
  }

  // A login request lives at its own trusted origin, whatever the API is bound to.
  account::QuickPrivateFlow login =
      Flow(QuickKind::kLoginRequests, QuickPurpose::kLogin, QuickStage::kUnknown,
           SignedIn().account_id, true, AltOrigin());
  // The login request takes the place of the link as the main flow. It sits at the alternative
  // origin while the API is still bound to the web origin, a mismatch that made the link flow fail
  // above.
  account::QuickCustody with_login = c;
  with_login.main = login;
  OwnerTestAccess::SetQuick(*owner, with_login);
  EXPECT_TRUE(OwnerTestAccess::Check(*owner, g, login));
  // The owner holds this very flow and the check is given the same one, so the origin, absent from
  // the learnt ones, is what remains to refuse it.
  account::QuickPrivateFlow unknown_origin = login;
  unknown_origin.origin = "https://learnt.quilo-test.net";
  with_login.main = unknown_origin;
  OwnerTestAccess::SetQuick(*owner, with_login);
  EXPECT_FALSE(OwnerTestAccess::Check(*owner, g, unknown_origin));

  // A retirement whose save failed blocks every check, even of the exact current flow, until a
  // retirement saves.
  OwnerTestAccess::SetQuick(*owner, c);
  FailWrites(credstore::ErrLocked);
  EXPECT_EQ(OwnerTestAccess::Retire(*owner), ErrStorage);
  EXPECT_TRUE(OwnerTestAccess::CancelPending(*owner));
  EXPECT_TRUE(owner->QuickSnapshot().error);
  // Reads the generation afresh, so the refusal can't come from an outdated number; together with
  // the unchanged flow on the next line, the pending cancellation is left as the reason.
  EXPECT_TRUE(OwnerTestAccess::Check(*owner, OwnerTestAccess::Generation(*owner), flow) == false);
  ASSERT_TRUE(SameQuickValue(*OwnerTestAccess::Quick(*owner)->main, flow));
  FailWrites({});
  // The second attempt finds the flow still in place and can save its move, which also clears the
  // pending mark and the error shown to the user.
  EXPECT_FALSE(OwnerTestAccess::Retire(*owner));
  EXPECT_FALSE(OwnerTestAccess::CancelPending(*owner));
  EXPECT_FALSE(owner->QuickSnapshot().error);
}

TEST_F(QuickTest, AReplacementKeepsAJustIssuedFlowInMemoryWhenItsSaveFails) {
  account::QuickPrivateFlow starting = LinkFlow(QuickStage::kStarting);
  // Puts the flow in the state between sending the start request and getting its answer: keys
  // exist, but the server's id is not known yet.
  starting.key.flow_id.clear();
  account::QuickCustody c = CustodyAt("", {});
  c.main = starting;
  auto owner = Restored(c, /*signed_in=*/true);
  const uint64_t g = OwnerTestAccess::Generation(*owner);

  // The server has just issued the flow id: unsaved, it stays in memory, only to be cancelled.
  account::QuickPrivateFlow issued = starting;
  // Opened with the verifier of the starting flow, so the answer belongs to the same key and
  // differs from it by id and stage.
  issued.key.flow_id =
      server_->Open("email", starting.key.requester_verifier.Reveal(), starting.origin);
  SetStage(issued, QuickStage::kCode);
  FailWrites(credstore::ErrLocked);
  EXPECT_EQ(OwnerTestAccess::Replace(*owner, g, starting, issued), ErrStorage);
  // The id survives although the save failed, since dropping it would leave a live flow at the
  // server that nobody could cancel. The stage becomes "unknown" and not the requested "code", as
  // nothing more than a cancellation may follow.
  account::QuickPrivateFlow in_memory = *OwnerTestAccess::Quick(*owner)->main;
  EXPECT_EQ(in_memory.key.flow_id, issued.key.flow_id);
  EXPECT_EQ(StageOf(in_memory), QuickStage::kUnknown);
  // The stored record still holds the flow from before, without an id, so memory and storage
  // differ at this point.
  EXPECT_TRUE(StoredQuick()->main->key.flow_id.empty());

  // A flow that already had its id: a failed save changes nothing in memory.
  account::QuickPrivateFlow next = in_memory;
  SetStage(next, QuickStage::kCompleting);
  // Here the id was known before the save, so there is nothing to rescue and the failed
  // replacement is dropped whole, its stage included.
  EXPECT_EQ(OwnerTestAccess::Replace(*owner, g, in_memory, next), ErrStorage);
  EXPECT_TRUE(SameQuickValue(*OwnerTestAccess::Quick(*owner)->main, in_memory));

  FailWrites({});
  EXPECT_FALSE(OwnerTestAccess::Replace(*owner, g, in_memory, next));
  EXPECT_TRUE(SameQuickValue(*StoredQuick()->main, next));
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kCompleting);
  // The replaced flow's answers are no longer current.
  EXPECT_EQ(OwnerTestAccess::Replace(*owner, g, in_memory, next), ErrSuperseded);
}

TEST_F(QuickTest, AServerDeadlineIsAcceptedOnlyWithinTheFlowsLimits) {
  const base::Time t = Now();
  account::QuickPrivateFlow email = LinkFlow(QuickStage::kStarting);
  email.expires_at = plus(t, 10min);
  // This flow also has a local deadline ten minutes ahead, yet the cases below show that its grant
  // decides.
  account::QuickPrivateFlow change =
      Flow(QuickKind::kMutations, QuickPurpose::kMutation, QuickStage::kMutationStarting);
  account::ReauthGrant grant;
  grant.expires_at = plus(t, 200s);
  change.grant = grant;
  account::QuickPrivateFlow far_grant = change;
  // One second beyond the 300 that kMutationDeadline allows, so even an expiry equal to the
  // grant's is refused.
  far_grant.grant->expires_at = plus(t, 301s);
  account::QuickPrivateFlow no_grant = change;
  no_grant.grant.reset();

  struct Case {
    std::string name;
    // A reference, so the flows above must outlive the table.
    const account::QuickPrivateFlow& flow;
    base::Time expiry;
    bool want;
  };
  // An e-mail flow takes a time after now up to and including its own deadline: 600 seconds pass,
  // 601 do not. An account change needs exactly its grant's expiry: with a grant of 200 seconds,
  // both 199 and 201 are refused.
  const std::vector<Case> cases = {
      {"now", email, t, false},
      {"the local deadline", email, plus(t, 10min), true},
      {"past the local deadline", email, plus(t, 10min + 1s), false},
      {"the grant's expiry", change, plus(t, 200s), true},
      {"a second after the grant's", change, plus(t, 201s), false},
      {"a second before the grant's", change, plus(t, 199s), false},
      {"a grant beyond 300 s", far_grant, plus(t, 301s), false},
      {"no grant", no_grant, plus(t, 200s), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    account::ProviderFlow answer;
    answer.flow_id = "f";
    answer.expires_at = k.expiry;
    // The current time is passed in, so the edges can be tested to the second without waiting.
    EXPECT_EQ(OwnerTestAccess::StartDeadline(t, k.flow, answer), k.want);
  }
}

TEST_F(QuickTest, ALateStartAnswerReachesOnlyItsCleanupEntry) {
  account::QuickPrivateFlow given_up = LinkFlow(QuickStage::kUnknown);
  given_up.key.flow_id.clear();
  account::QuickCustody c = CustodyAt("", {});
  // The deadline is the flow's expiry plus 300 seconds, the zero next time makes the entry due at
  // once, and no attempt has been made. Having no flow id, it can't be sent by the start-up drain
  // and is still there for the late answer.
  c.cleanup.push_back({given_up, plus(given_up.expires_at, 300s), {}, 0});
  auto owner = Restored(c, /*signed_in=*/true);

  // Not in the queue: nothing changes, nothing is written.
  const int writes = Writes();
  account::ProviderFlow answer;
  answer.flow_id = "2b9d6f1e-7a3c-4e5f-8a9b-0c1d2e3f4a5b";
  answer.expires_at = plus(Now(), 5min);
  // A newly built flow has its own reservation and keys, so it matches no entry although kind,
  // purpose and customer are the same.
  OwnerTestAccess::LateStart(*owner, LinkFlow(QuickStage::kStarting), answer);
  EXPECT_EQ(Writes(), writes);
  EXPECT_TRUE(OwnerTestAccess::Quick(*owner)->cleanup[0].flow.key.flow_id.empty());

  // Its entry takes the id and the accepted expiry; an unsaved change stays in memory.
  FailWrites(credstore::ErrLocked);
  OwnerTestAccess::LateStart(*owner, given_up, answer);
  const account::QuickCleanup entry = OwnerTestAccess::Quick(*owner)->cleanup[0];
  EXPECT_EQ(entry.flow.key.flow_id, answer.flow_id);
  EXPECT_EQ(entry.flow.expires_at, answer.expires_at);
  // The deadline follows the accepted expiry: 5 minutes plus 300 seconds puts it 600 seconds
  // ahead, where the entry began with 900.
  EXPECT_EQ(entry.deadline, plus(answer.expires_at, 300s));
  // The save failed, so the record still lacks the id while memory has it and can go on to cancel
  // the flow.
  EXPECT_TRUE(StoredQuick()->cleanup[0].flow.key.flow_id.empty());
}

TEST_F(QuickTest, TheSnapshotShowsTheActiveFlowAndARunningSelection) {
  auto owner = MakeOwner();
  ASSERT_FALSE(owner->Restore(ctx_));
  EXPECT_EQ(owner->QuickSnapshot(), QuickPresentation{});
  // Fixes the exact JSON the shell receives: key names, their order, stage and purpose as texts,
  // and an unset resend time written as the first instant of year 1, not left out.
  EXPECT_EQ(json::Encode(owner->QuickSnapshot()).value_or(""),
            R"({"stage":"idle","purpose":"login","termsVersion":"","resendAt":)"
            R"("0001-01-01T00:00:00Z","error":false})");

  // Retiring with nothing to retire and no selection changes nothing.
  const uint64_t g = OwnerTestAccess::Generation(*owner);
  EXPECT_FALSE(OwnerTestAccess::Retire(*owner));
  // The generation stays put when there is nothing to retire, so work under way that noted it is
  // not made stale for no reason.
  EXPECT_EQ(OwnerTestAccess::Generation(*owner), g);

  // A running selection makes the session busy; a retirement cancels it and supersedes it.
  auto [selection, noted] = OwnerTestAccess::BeginSelection(*owner, ctx_);
  EXPECT_TRUE(owner->Snapshot().busy);
  // Checked before the retirement too, so the later true is known to come from it and not from the
  // start of the selection.
  EXPECT_FALSE(OwnerTestAccess::SelectionSuperseded(*owner, noted));
  EXPECT_FALSE(OwnerTestAccess::Retire(*owner));
  // The selection's context is cancelled, but the session stays busy until the selection itself is
  // released two lines below.
  EXPECT_TRUE(selection.Done());
  EXPECT_TRUE(OwnerTestAccess::SelectionSuperseded(*owner, noted));
  OwnerTestAccess::ReleaseSelection(*owner);
  EXPECT_FALSE(owner->Snapshot().busy);

  account::QuickPrivateFlow flow =
      Flow(QuickKind::kEmail, QuickPurpose::kLogin, QuickStage::kTerms);
  // Terms version and resend time get values unlike the defaults, so the comparisons below would
  // notice a presentation that left them out.
  flow.terms_version = fixture_.terms_version;
  flow.resend_at = plus(Now(), 1min);
  account::QuickCustody c = CustodyAt("", {});
  c.main = flow;
  // Puts the custody into the owner's memory without going through storage; the snapshot reads it
  // from there.
  OwnerTestAccess::SetQuick(*owner, c);
  const QuickPresentation p = owner->QuickSnapshot();
  EXPECT_EQ(p.stage, QuickStage::kTerms);
  EXPECT_EQ(p.purpose, QuickPurpose::kLogin);
  EXPECT_EQ(p.terms_version, fixture_.terms_version);
  EXPECT_EQ(p.resend_at, flow.resend_at);
}

TEST_F(QuickTest, APendingResultPutsTheFlowBackToCode) {
  account::QuickPrivateFlow flow =
      Flow(QuickKind::kProviders, QuickPurpose::kLogin, QuickStage::kCompleting);
  flow.terms_version = fixture_.terms_version;
  account::QuickCustody c = CustodyAt("", {});
  c.main = flow;
  auto owner = Restored(c, /*signed_in=*/false);
  const uint64_t g = OwnerTestAccess::Generation(*owner);

  // The flow was never approved at the fake, so its answer is "pending" and not "complete".
  auto result = Quick(*owner).QuickAction(ctx_, flow.key, "providers", "complete", {});
  ASSERT_FALSE(result.err);
  ASSERT_EQ(result.value.status, "pending");
  EXPECT_FALSE(OwnerTestAccess::HandleResult(*owner, g, flow, result.value));
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kCode);
  // Memory and record are both checked, because a flow moved just in memory would come back as
  // "completing" after a restart.
  EXPECT_EQ(StageOf(*StoredQuick()->main), QuickStage::kCode);
}

TEST_F(QuickTest, AResultMovesTheFlowOnlyWhereItsStatusApplies) {
  struct Case {
    std::string name;
    QuickKind kind;
    QuickPurpose purpose;
    bool flow_terms;
    std::string status;
    std::string result_terms;
    base::Error want;
    QuickStage stage;  // of the flow afterwards
  };
  const std::string terms = "terms-2025-01";
  // A status moves the flow only when kind, purpose and terms allow it: "link_required" for a
  // link, "recovery_required" by e-mail, "registration_required" for a login with terms. A known
  // status in the wrong place gives ErrNotAvailable; terms the flow never had, or an unknown
  // status, give ErrRequestFailed. In each refusal the flow stays at "completing".
  const std::vector<Case> cases = {
      {"link required for a link",
       QuickKind::kEmail,
       QuickPurpose::kLink,
       false,
       "link_required",
       "",
       {},
       QuickStage::kProof},
      {"link required for a login", QuickKind::kEmail, QuickPurpose::kLogin, false, "link_required",
       "", ErrNotAvailable, QuickStage::kCompleting},
      {"recovery by e-mail",
       QuickKind::kEmail,
       QuickPurpose::kLogin,
       false,
       "recovery_required",
       "",
       {},
       QuickStage::kRecovery},
      {"recovery for a provider", QuickKind::kProviders, QuickPurpose::kLogin, false,
       "recovery_required", "", ErrNotAvailable, QuickStage::kCompleting},
      {"registration with terms",
       QuickKind::kEmail,
       QuickPurpose::kLogin,
       true,
       "registration_required",
       terms,
       {},
       QuickStage::kTerms},
      {"registration without terms", QuickKind::kEmail, QuickPurpose::kLogin, false,
       "registration_required", "", ErrNotAvailable, QuickStage::kCompleting},
      {"registration for a link", QuickKind::kEmail, QuickPurpose::kLink, true,
       "registration_required", terms, ErrNotAvailable, QuickStage::kCompleting},
      {"terms the flow never had", QuickKind::kEmail, QuickPurpose::kLogin, false, "pending", terms,
       ErrRequestFailed, QuickStage::kCompleting},
      {"an unknown status", QuickKind::kEmail, QuickPurpose::kLogin, false, "approved", "",
       ErrRequestFailed, QuickStage::kCompleting},
  };
  auto owner = Restored(CustodyAt("", {}), /*signed_in=*/false);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    account::QuickPrivateFlow flow = Flow(k.kind, k.purpose, QuickStage::kCompleting);
    if (k.flow_terms) flow.terms_version = terms;
    account::QuickCustody c = CustodyAt("", {});
    c.main = flow;
    // One owner serves all cases, so the flow is put in anew each time; otherwise a stage reached
    // in one case would carry over to the next.
    OwnerTestAccess::SetQuick(*owner, c);
    account::QuickFlowResult result;
    // The result is made by hand with the flow's own id and expiry, so status and terms are the
    // parts that vary between cases.
    result.status = k.status;
    result.flow_id = flow.key.flow_id;
    result.expires_at = flow.expires_at;
    result.terms_version = k.result_terms;
    const base::Error err =
        OwnerTestAccess::HandleResult(*owner, OwnerTestAccess::Generation(*owner), flow, result);
    EXPECT_EQ(err, k.want) << err.Text();
    EXPECT_EQ(owner->QuickSnapshot().stage, k.stage);
  }
}

TEST_F(QuickTest, ACompletedFlowSignsInWithoutADevice) {
  account::QuickPrivateFlow flow =
      Flow(QuickKind::kProviders, QuickPurpose::kLogin, QuickStage::kCompleting);
  flow.terms_version = fixture_.terms_version;
  account::QuickCustody c = CustodyAt("", {});
  c.main = flow;
  auto owner = Restored(c, /*signed_in=*/false);
  // Approval at the fake turns the answer to the next completion from "pending" into "complete",
  // with a session attached.
  server_->Approve(flow.key.flow_id);

  auto result = Quick(*owner).QuickAction(ctx_, flow.key, "providers", "complete", {});
  ASSERT_FALSE(result.err);
  ASSERT_EQ(result.value.status, "complete");
  EXPECT_FALSE(OwnerTestAccess::HandleResult(*owner, OwnerTestAccess::Generation(*owner), flow,
                                             result.value));
  const session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSessionStored);
  EXPECT_EQ(s.account_id, SignedIn().account_id);
  // A quick flow alone gives an account session but no device, so the record keeps its
  // installation id while device id and login key stay empty.
  EXPECT_FALSE(s.device_registered);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->account_id, SignedIn().account_id);
  EXPECT_EQ(stored->installation_id, kInstall);
  EXPECT_TRUE(stored->device_id.empty());
  EXPECT_TRUE(stored->login_key_ref.empty());
  // Adoption raises the epoch from 2 to 3 and removes the main flow in the same record, so a flow
  // of the old epoch no longer fits the custody.
  EXPECT_EQ(stored->quick->epoch, 3u);
  EXPECT_FALSE(stored->quick->main.has_value());
  // The adopted flow's answers no longer count.
  EXPECT_EQ(OwnerTestAccess::HandleResult(*owner, OwnerTestAccess::Generation(*owner), flow,
                                          result.value),
            ErrSuperseded);
}

TEST_F(QuickTest, ASessionOfAnotherAccountIsRefused) {
  account::QuickPrivateFlow flow = LinkFlow(QuickStage::kCompleting);
  account::QuickCustody c = CustodyAt("", {});
  c.main = flow;
  auto owner = Restored(c, /*signed_in=*/true);
  server_->Approve(flow.key.flow_id);
  // The session comes from a real answer, so everything in it is genuine except the customer id
  // replaced below.
  auto result = Quick(*owner).QuickAction(ctx_, flow.key, "email", "recovery", {});
  ASSERT_FALSE(result.err);
  account::Session other = *result.value.account;
  other.customer.id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

  const int writes = Writes();
  EXPECT_EQ(owner->AdoptQuickSession(ctx_, OwnerTestAccess::Generation(*owner), other),
            ErrOtherAccount);
  // The refusal comes before anything changes: the flow is still at "completing", the old session
  // stays in place and the write count has not moved.
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kCompleting);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  EXPECT_EQ(Writes(), writes);
}

// An adoption keeps the device; it keeps the device login key too unless the account was
// recovered.
TEST_F(QuickTest, AnAdoptionAfterRecoveryKeepsTheDeviceAndDropsTheOldKey) {
  // The recovered case runs first and deletes its device key, so the second pass can again expect
  // exactly one key.
  for (const bool recovered : {true, false}) {
    SCOPED_TRACE(recovered ? "recovered" : "linked");
    // The vault outlives the pass, so the record of the first has to go before a fresh signed-in
    // one is stored.
    ASSERT_FALSE(Vault()->Delete(ctx_));
    Store(SignedIn());
    auto owner = MakeOwner(/*with_keys=*/true, std::make_shared<ClientAPI>(SelectorClient()));
    ASSERT_FALSE(owner->Restore(ctx_));
    ASSERT_FALSE(owner->Validate(ctx_));
    const vault::Record before = *Stored();
    // These two checks make sure a login key exists before the adoption. Without one, finding none
    // afterwards would say nothing about recovery.
    ASSERT_FALSE(before.login_key_ref.empty());
    ASSERT_EQ(SoftKeys(), 1u);

    account::QuickPrivateFlow flow = LinkFlow(QuickStage::kCompleting);
    flow.terms_version = fixture_.terms_version;
    // The single difference between the two passes, which is why the expectations below compare
    // directly with it.
    flow.recovery_confirmed = recovered;
    account::QuickCustody c = CustodyAt("", {});
    c.main = flow;
    OwnerTestAccess::SetQuick(*owner, c);
    auto result = Quick(*owner).QuickAction(ctx_, flow.key, "email", "recovery", {});
    ASSERT_FALSE(result.err);
    EXPECT_FALSE(OwnerTestAccess::HandleResult(*owner, OwnerTestAccess::Generation(*owner), flow,
                                               result.value));

    const vault::Record after = *Stored();
    EXPECT_EQ(after.device_id, before.device_id);
    EXPECT_EQ(after.device_token.Reveal(), before.device_token.Reveal());
    // Written against the flag: after a recovery the key's reference and id must be empty, after a
    // plain link they must both remain. The device id and token are kept in either case.
    EXPECT_EQ(after.login_key_ref.empty(), recovered);
    EXPECT_EQ(after.login_key_id.empty(), recovered);
    EXPECT_EQ(SoftKeys(), recovered ? 0u : 1u);
    OwnerTestAccess::Settle(*owner);
    if (!recovered) {
      // The linked pass leaves its key in the key store, so it is deleted here to leave nothing
      // behind for other tests.
      ASSERT_FALSE(keys_->Delete(ctx_, after.login_key_ref));
    }
  }
}

TEST_F(QuickTest, AnAdoptionWhoseBindingFailsWaitsForRetrySave) {
  // Starts out refusing, so the adoption below can save its record but can't get an API for the
  // session's origin.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto api =
      std::make_shared<QuickSubstitute>(std::make_shared<ClientAPI>(SelectorClient()), refuse);
  // A login request at a learnt origin: the adopted session belongs to that origin.
  account::QuickPrivateFlow flow = Flow(QuickKind::kLoginRequests, QuickPurpose::kLogin,
                                        QuickStage::kUnknown, "", true, AltOrigin());
  account::QuickCustody c = CustodyAt("", {AltOrigin()});
  c.main = flow;
  // The flow is restored at "unknown" and moved to "completing" afterwards in memory, so Restore
  // does not try to carry on a completion.
  auto owner = Restored(c, /*signed_in=*/false, false, api);
  // At "completing" the stored request names its code and link.
  SetStage(flow, QuickStage::kCompleting);
  flow.login_request->user_code = fixture_.user_code;
  flow.login_request->verification_uri =
      AltOrigin() + fakeaccount::kDevicePagePath + "?code=" + fixture_.user_code;
  flow.login_request->next_poll_at = plus(Now(), 5s);
  c.main = flow;
  // SetQuick does not pass through the storage used by Restored, so the altered custody is checked
  // here by hand.
  ASSERT_TRUE(c.Valid());
  OwnerTestAccess::SetQuick(*owner, c);
  auto session = api->SignIn(ctx_, "user@quilo-test.net", password_);
  ASSERT_TRUE(session.has_value());

  // The session was saved, as the stored account id below shows, but the owner could not be bound
  // to the other origin. It therefore reports a failure and keeps the adoption pending.
  EXPECT_EQ(owner->AdoptQuickSession(ctx_, OwnerTestAccess::Generation(*owner), *session),
            ErrNotAvailable);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kStorageFailed);
  EXPECT_TRUE(OwnerTestAccess::Pending(*owner).has_value());
  EXPECT_EQ(Stored()->account_id, SignedIn().account_id);

  refuse->store(false);
  // Finishes the pending adoption without a new sign-in or flow. The owner ends up bound to the
  // login request's origin, the custody names it as the account's, and nothing is left pending.
  EXPECT_FALSE(owner->RetrySave(ctx_));
  const session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSessionStored);
  EXPECT_EQ(s.account_id, SignedIn().account_id);
  EXPECT_EQ(OriginOf(OwnerTestAccess::BoundAPI(*owner)), AltOrigin());
  EXPECT_EQ(StoredQuick()->account_origin, AltOrigin());
  EXPECT_FALSE(OwnerTestAccess::Pending(*owner).has_value());
}

TEST_F(QuickTest, RetiringMovesBothFlowsIntoTheQueueMainFirst) {
  account::QuickPrivateFlow main = LinkFlow(QuickStage::kProof);
  // Fills in the fields that a retirement must clear, so that the empty values found below are
  // known to be its doing.
  main.terms_version = fixture_.terms_version;
  main.terms_accepted = true;
  main.resend_at = plus(Now(), 1min);
  main.operation = account::QuickOperation{"link", "", ""};
  account::QuickPrivateFlow reauth =
      Flow(QuickKind::kEmail, QuickPurpose::kReauth, QuickStage::kCode, SignedIn().account_id);
  account::QuickCustody c = CustodyAt("", {});
  c.main = main;
  c.reauth = reauth;
  auto owner = Restored(c, /*signed_in=*/true);
  const uint64_t g = OwnerTestAccess::Generation(*owner);

  ASSERT_FALSE(OwnerTestAccess::Retire(*owner));
  // Both flows leave under one new generation, and the epoch likewise goes from 2 to 3 once, not
  // once per flow.
  EXPECT_EQ(OwnerTestAccess::Generation(*owner), g + 1);
  EXPECT_FALSE(owner->Snapshot().busy);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  const account::QuickCustody stored = *StoredQuick();
  EXPECT_EQ(stored.epoch, 3u);
  EXPECT_FALSE(stored.main || stored.reauth);
  ASSERT_EQ(stored.cleanup.size(), 2u);
  // Flows are told apart by reservation here, since retiring rewrites the stage and other fields
  // but leaves that one alone.
  EXPECT_EQ(stored.cleanup[0].flow.reservation, main.reservation);
  EXPECT_EQ(stored.cleanup[1].flow.reservation, reauth.reservation);
  const account::QuickCleanup& entry = stored.cleanup[0];
  EXPECT_EQ(StageOf(entry.flow), QuickStage::kUnknown);
  EXPECT_TRUE(entry.flow.terms_version.empty());
  EXPECT_FALSE(entry.flow.terms_accepted);
  EXPECT_TRUE(entry.flow.resend_at.IsZero());
  EXPECT_FALSE(entry.flow.operation.has_value());
  // The flow id has to survive the clearing, as the drain needs it to cancel the flow at the
  // server.
  EXPECT_EQ(entry.flow.key.flow_id, main.key.flow_id);
  // Expiry in 600 seconds plus 300 of grace gives 900. The zero next time below makes the first
  // attempt due at once.
  EXPECT_EQ(entry.deadline, plus(main.expires_at, 300s));
  EXPECT_TRUE(entry.next_at.IsZero());
  EXPECT_EQ(entry.attempts, 0);
  // A new operation may run again.
  EXPECT_FALSE(owner->Validate(ctx_));
}

// One drain with more due entries than it may send: one attempt per entry in queue order, the
// rest wait for the next drain. (The vault takes at most 8 flows; this store takes anything.)
TEST_F(QuickTest, ADrainSendsAtMostEightCancellationsInQueueOrder) {
  Options o;
  o.api = std::make_shared<ClientAPI>(SelectorClient());
  o.storage = std::make_shared<MemoryStorage>();
  o.clock = &clock_;
  Owner owner(std::move(o));
  account::QuickCustody c = CustodyAt("", {});
  std::vector<std::string> ids;
  // Two more than kDrainPasses, so the limit shows: entries 0 to 7 are sent and 8 and 9 stay.
  for (int i = 0; i < 10; ++i) {
    account::QuickPrivateFlow f =
        Flow(QuickKind::kProviders, QuickPurpose::kLogin, QuickStage::kUnknown);
    ids.push_back(f.key.flow_id);
    c.cleanup.push_back({f, plus(f.expires_at, 300s), {}, 0});
  }
  OwnerTestAccess::SetQuick(owner, c);

  owner.DrainQuickCleanup(ctx_);
  // Compares a whole list, so the order and the absence of repeats are checked along with the
  // number.
  EXPECT_EQ(CancelledIDs(ids), std::vector<std::string>(ids.begin(), ids.begin() + 8));
  const account::QuickCustody after = *OwnerTestAccess::Quick(owner);
  ASSERT_EQ(after.cleanup.size(), 2u);
  EXPECT_EQ(after.cleanup[0].flow.key.flow_id, ids[8]);
  EXPECT_EQ(after.cleanup[1].flow.key.flow_id, ids[9]);
  // An entry that was not reached keeps its count, so waiting for a later drain costs it no
  // attempt.
  EXPECT_EQ(after.cleanup[0].attempts, 0);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(server_->Find(ids[i])->outcome, fakeaccount::QuickServer::Outcome::kCancelled);
  }
}

TEST_F(QuickTest, AFailedCancellationIsRetriedLaterButNeverPastTheDeadline) {
  struct Case {
    std::string name;
    int64_t attempts;          // before the drain
    base::Duration deadline;   // from now
    std::optional<int> retry;  // Retry-After of the refusal, in seconds
    int64_t want_attempts;
    base::Duration want_next;  // from now
  };
  // The count goes up first, then the wait is 2^min(attempts, 8) seconds: 1 gives 2, 4 gives 16, 8
  // and 30 give 256. A longer Retry-After wins, a shorter one is ignored, and the deadline caps
  // the result: a request for 600 seconds with 120 left gives 120.
  const std::vector<Case> cases = {
      {"first attempt", 0, 600s, {}, 1, 2s},
      {"second attempt", 1, 600s, {}, 2, 4s},
      {"eighth attempt", 7, 600s, {}, 8, 256s},
      {"thirtieth attempt", 29, 600s, {}, 30, 256s},
      {"past thirty", 30, 600s, {}, 30, 256s},
      {"the deadline comes first", 7, 100s, {}, 8, 100s},
      {"the server's later retry time", 0, 900s, 600, 1, 600s},
      {"a retry time past the deadline", 0, 120s, 600, 1, 120s},
      {"a retry time before the back-off", 3, 600s, 1, 4, 16s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const base::Time t = Now();
    account::QuickPrivateFlow f =
        Flow(QuickKind::kProviders, QuickPurpose::kLogin, QuickStage::kUnknown);
    // Works back from the deadline by the 300 seconds of grace. In the 100 second case the flow
    // expired 200 seconds ago and is still sent for cancellation.
    f.expires_at = plus(t, k.deadline - 300s);
    account::QuickCustody c = CustodyAt("", {});
    c.cleanup.push_back({f, plus(t, k.deadline), {}, k.attempts});
    ASSERT_FALSE(Vault()->Delete(ctx_));
    Options o;
    o.api = std::make_shared<ClientAPI>(SelectorClient());
    o.storage = VaultStorage(Vault());
    // The owner reads the same test clock as the test, so next times can be compared exactly and
    // not within a tolerance.
    o.clock = &clock_;
    Owner owner(std::move(o));
    OwnerTestAccess::SetQuick(owner, c);
    // Cases with a retry time answer 429 with the header; the rest answer a plain 500, so the wait
    // comes from the back-off alone.
    Answer refusal = Answer::Json(k.retry ? 429 : 500, "{}");
    if (k.retry) refusal.headers.push_back({"Retry-After", std::to_string(*k.retry)});
    fake_->Once("", "POST", kProvidersCancel, refusal);

    owner.DrainQuickCleanup(ctx_);
    // After the refusal the next attempt lies in the future, so the same drain does not send the
    // entry again.
    EXPECT_EQ(CancelledIDs({f.key.flow_id}).size(), 1u);
    // The custody was set in memory only, so finding the entry in the vault shows that the drain
    // saved the new count and time.
    const account::QuickCleanup entry = StoredQuick()->cleanup.at(0);
    EXPECT_EQ(entry.attempts, k.want_attempts);
    EXPECT_EQ(entry.next_at, plus(t, k.want_next));
  }
}

// Only an entry with a flow id, a trusted origin, a deadline ahead and its next attempt due is
// sent; a later due entry is picked past the others.
TEST_F(QuickTest, ADrainSkipsEntriesThatAreNotDue) {
  Options o;
  o.api = std::make_shared<ClientAPI>(SelectorClient());
  o.storage = std::make_shared<MemoryStorage>();
  o.clock = &clock_;
  Owner owner(std::move(o));
  const base::Time t = Now();
  // Starts from an entry that is due and lets the caller spoil one condition, so each skipped
  // entry has a single reason for it.
  auto entry = [&](std::function<void(account::QuickCleanup&)> change) {
    account::QuickPrivateFlow f =
        Flow(QuickKind::kProviders, QuickPurpose::kLogin, QuickStage::kUnknown);
    account::QuickCleanup e{f, plus(f.expires_at, 300s), {}, 0};
    change(e);
    return e;
  };
  account::QuickCustody c = CustodyAt("", {});
  // In order: no flow id, an origin that is not trusted, a deadline of exactly now, a next attempt
  // one second away, and an untouched entry. The third shows that the deadline must lie after now;
  // equality is already too late.
  c.cleanup = {
      entry([](account::QuickCleanup& e) { e.flow.key.flow_id.clear(); }),
      entry([](account::QuickCleanup& e) { e.flow.origin = "https://elsewhere.quilo-test.net"; }),
      entry([&](account::QuickCleanup& e) { e.deadline = t; }),
      entry([&](account::QuickCleanup& e) { e.next_at = plus(t, 1s); }),
      entry([](account::QuickCleanup&) {}),
  };
  OwnerTestAccess::SetQuick(owner, c);
  std::vector<std::string> ids;
  for (const auto& e : c.cleanup) ids.push_back(e.flow.key.flow_id);

  owner.DrainQuickCleanup(ctx_);
  EXPECT_EQ(CancelledIDs(ids), std::vector<std::string>{ids[4]});
  const account::QuickCustody after = *OwnerTestAccess::Quick(owner);
  ASSERT_EQ(after.cleanup.size(), 4u);
  // Skipped entries remain in the queue byte for byte as they were, with no attempt counted and no
  // time moved, even the one whose deadline has come.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(SameQuickValue(after.cleanup[i], c.cleanup[i]));
}

// A given-up login request is cancelled through the login-request operations at its own origin,
// with its device grant.
TEST_F(QuickTest, ADrainCancelsALoginRequestAtItsOrigin) {
  account::QuickPrivateFlow f = Flow(QuickKind::kLoginRequests, QuickPurpose::kLogin,
                                     QuickStage::kUnknown, "", true, AltOrigin());
  // The alternative origin must be among the learnt ones, or the drain would skip the entry as not
  // trusted.
  account::QuickCustody c = CustodyAt("", {AltOrigin()});
  c.cleanup.push_back({f, plus(f.expires_at, 300s), {}, 0});
  Store([&] {
    vault::Record r;
    r.quick = c;
    return r;
  }());
  auto owner = MakeOwner();
  ASSERT_FALSE(owner->Restore(ctx_));
  // The cancellation is sent by the drain that Restore starts in the background, so the checks
  // have to wait for it.
  OwnerTestAccess::Settle(*owner);

  const std::string path = std::string(fakeaccount::kQuickPrefix) + "login-requests/cancel";
  // Counts requests at the alternative origin, so a cancellation sent to the web origin would not
  // satisfy this.
  EXPECT_EQ(fake_->Requests(AltOrigin(), path).size(), 1u);
  EXPECT_EQ(server_->Find(f.key.flow_id)->outcome, fakeaccount::QuickServer::Outcome::kCancelled);
  EXPECT_TRUE(StoredQuick()->cleanup.empty());
}

TEST_F(QuickTest, TwoConcurrentDrainsCancelEachEntryOnce) {
  account::QuickCustody c = CustodyAt("", {});
  std::vector<std::string> ids;
  // As many as the stored record has room for.
  for (int i = 0; i < 3; ++i) {
    account::QuickPrivateFlow f =
        Flow(QuickKind::kProviders, QuickPurpose::kLogin, QuickStage::kUnknown);
    ids.push_back(f.key.flow_id);
    c.cleanup.push_back({f, plus(f.expires_at, 300s), {}, 0});
  }
  Store([&] {
    vault::Record r;
    r.quick = c;
    return r;
  }());
  auto owner = MakeOwner();
  ASSERT_FALSE(owner->Restore(ctx_));  // its own drain runs as a third one
  std::thread other([&] { owner->DrainQuickCleanup(ctx_); });
  owner->DrainQuickCleanup(ctx_);
  // Joined before the checks, and before the owner used by the thread goes out of scope.
  other.join();
  OwnerTestAccess::Settle(*owner);

  std::vector<std::string> seen = CancelledIDs(ids);
  // Which drain sends which entry depends on timing, so both lists are sorted first. An id
  // cancelled twice would still show, as an extra element.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want = ids;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(StoredQuick()->cleanup.empty());
}

// Logout with a flow still active: the flow goes to the cleanup queue of a record without an
// account, the drain cancels it at the server, and the next sign-in is not blocked by it.
TEST_F(QuickTest, LogoutRetiresAnActiveFlowAndTheNextSignInWorks) {
  account::QuickPrivateFlow flow = LinkFlow(QuickStage::kCode);
  account::QuickCustody c = CustodyAt("", {});
  c.main = flow;
  auto owner = Restored(c, /*signed_in=*/true);
  // Set before Logout, so the cancellation can be observed while it is under way and its entry is
  // still in the queue.
  server_->Delay(true);  // the cancellation's answer waits

  ASSERT_FALSE(owner->Logout(ctx_));
  // Logout has returned while the server's answer is still held back, so it does not wait for the
  // cancellation. Waiting for the request here makes the state checked below certain.
  ASSERT_TRUE(fake_->WaitForRequests(kEmailCancel, 1));
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->account_id.empty());
  ASSERT_TRUE(stored->quick.has_value());
  EXPECT_FALSE(stored->quick->main.has_value());
  ASSERT_EQ(stored->quick->cleanup.size(), 1u);
  EXPECT_EQ(stored->quick->cleanup[0].flow.key.flow_id, flow.key.flow_id);
  // The attempt is already in the record although no answer has come, so it is counted before the
  // request and not lost if the program ends meanwhile.
  EXPECT_EQ(stored->quick->cleanup[0].attempts, 1);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSignedOut);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);

  // Lets the held answer go just before the sign-in, so the drain may finish while the new session
  // is being set up.
  fake_->Release();
  EXPECT_FALSE(owner->SignIn(ctx_, "user@quilo-test.net", password_));
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  OwnerTestAccess::Settle(*owner);
  EXPECT_EQ(server_->Find(flow.key.flow_id)->outcome,
            fakeaccount::QuickServer::Outcome::kCancelled);
  // A single cancellation in all: neither the sign-in nor the drain's end sent it again.
  EXPECT_EQ(CancelledIDs({flow.key.flow_id}, kEmailCancel).size(), 1u);
}

TEST(QuickTextsTest, EveryValueKeepsItsStoredText) {
  const std::vector<std::pair<QuickStage, std::string_view>> stages = {
      {QuickStage::kStarting, "starting"},
      {QuickStage::kPending, "pending"},
      {QuickStage::kCode, "code"},
      {QuickStage::kTerms, "terms"},
      {QuickStage::kRecovery, "recovery"},
      {QuickStage::kProof, "proof"},
      {QuickStage::kPassword, "password"},
      {QuickStage::kCompleting, "completing"},
      {QuickStage::kMutationStarting, "mutation_starting"},
      {QuickStage::kUnknown, "unknown"},
      {QuickStage::kIdle, "idle"},
  };
  // These texts are in stored records, so a changed spelling would make flows saved earlier
  // unreadable.
  for (const auto& [value, text] : stages) EXPECT_EQ(json::EnumName(value), text);
  EXPECT_EQ(json::EnumName(QuickKind::kLoginRequests), "login_requests");
  EXPECT_EQ(json::EnumName(QuickPurpose::kMutation), "mutation");
  // "idle" is never a flow's stage.
  account::QuickPrivateFlow f;
  // Written directly to the field, because the table does know "idle": the refusal comes from
  // StageOf and not from a failed lookup.
  f.stage = "idle";
  EXPECT_FALSE(StageOf(f).has_value());
}

}  // namespace
}  // namespace quilo::session
