// Account changes in the session: the identity rules of a new change, the cleanup limit, the
// password proof and its grant checks, the new password, the change request and its deadline,
// the device-key step-up for a link the server answered "link_required", and a grant from an
// e-mail re-authentication. Against the fake account API's quick server on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/session/owner.h"
#include "app/session/testing/owner_fixture.h"
#include "base/uuid.h"
#include "core/account/origins.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::session {
namespace {

using namespace std::chrono_literals;
using fakeaccount::Answer;
using fakeaccount::FixtureIdentity;

// The request paths the tests look up in the fake's record: whether and how often one was called
// shows how far a proof or change got before it stopped.
const std::string kReauthPath = std::string(fakeaccount::kAccountChangesPrefix) + "reauth";
const std::string kSetupPath = std::string(fakeaccount::kAccountChangesPrefix) + "password/setup";
const std::string kChallengePath =
    std::string(fakeaccount::kAccountChangesPrefix) + "step-up/challenge";
const std::string kConfirmPath =
    std::string(fakeaccount::kAccountChangesPrefix) + "step-up/confirm";
const std::string kMutationComplete = std::string(fakeaccount::kQuickPrefix) + "mutations/complete";

const base::Secret kNewPassword{"New-Password-12"};

// Dereferences the sum without checking it, so it is only for offsets that cannot overflow, such
// as the seconds and minutes used here.
base::Time plus(base::Time t, base::Duration d) { return *t.Add(d); }

// The quick and step-up operations of the standard client, with hooks that change an answer
// after the client accepted it: what a server could still send that the session must refuse.
class Tampering final : public ForwardingAPI,
                        public OriginReporter,
                        public QuickAPI,
                        public QuickStepAPI {
 public:
  // One Hooks object is shared by the fixture and the client, so a test can set a hook before or
  // after the owner is built. The mutex guards the slots because a session call may run on another
  // thread. An empty slot leaves its answer as the server gave it.
  struct Hooks {
    std::mutex mu;
    std::function<void(account::ReauthGrant&)> grant;         // password and e-mail grants
    std::function<void(account::QuickStepUp&)> challenge;     // step-up challenges
    std::function<void(account::ReauthGrant&)> device_grant;  // step-up grants
    std::function<void(account::ProviderFlow&)> change;       // change answers
  };

  // The base class is initialised first and takes a copy of the pointer; only then is it moved
  // into client_, so both hold the same client.
  Tampering(std::shared_ptr<ClientAPI> client, std::shared_ptr<Hooks> hooks)
      : ForwardingAPI(client), client_(std::move(client)), hooks_(std::move(hooks)) {}

  // client stays unset, so BeginQuickMutation skips SelectQuickEndpoint and makes the flow at
  // QuickOrigin(). The tests of endpoint selection therefore need the plain ClientAPI.
  OriginAbilities Abilities() const override {
    return {.reporter = this, .quick = this, .quick_steps = this};
  }
  std::string QuickOrigin() const override { return client_->QuickOrigin(); }

  base::Result<account::Capabilities> Capabilities(const base::Context& ctx) const override {
    return client_->Capabilities(ctx);
  }
  // The answer carries a value beside its error, so the hook runs only when there is no error and
  // the value holds a re-authentication grant. Other results pass through unchanged.
  account::WithError<account::QuickFlowResult> QuickAction(
      const base::Context& ctx, const account::CompletionKey& key, std::string_view kind,
      std::string_view action, const account::QuickPayload& payload) const override {
    auto out = client_->QuickAction(ctx, key, kind, action, payload);
    if (!out.err && out.value.reauth) apply(hooks_->grant, *out.value.reauth);
    return out;
  }
  // Uses the same slot as QuickAction, since both deliver a grant that validQuickGrantLocked has
  // to judge.
  base::Result<account::ReauthGrant> ReauthenticateQuick(
      const base::Context& ctx, const account::QuickProofCommand& command) const override {
    return tampered(client_->ReauthenticateQuick(ctx, command), hooks_->grant);
  }
  base::Result<account::EmailChallenge> StartEmail(
      const base::Context& ctx, const account::EmailStartCommand& command) const override {
    return client_->StartEmail(ctx, command);
  }
  // The hook runs after the client's own checks, which leaves quickStartDeadline in
  // startQuickMutation as the check that must notice a changed expiry.
  base::Result<account::ProviderFlow> StartQuickMutation(
      const base::Context& ctx, const account::QuickMutationCommand& command) const override {
    return tampered(client_->StartQuickMutation(ctx, command), hooks_->change);
  }
  // The session gets the changed challenge, so signStepUp compares the changed values with the
  // record before it signs. The grant has a slot of its own, so a case can spoil one and leave the
  // other as served.
  base::Result<account::QuickStepUp> QuickStepChallenge(
      const base::Context& ctx, const account::QuickStepCommand& command) const override {
    return tampered(client_->QuickStepChallenge(ctx, command), hooks_->challenge);
  }
  base::Result<account::ReauthGrant> QuickStepConfirm(
      const base::Context& ctx, const account::QuickStepCommand& command) const override {
    return tampered(client_->QuickStepConfirm(ctx, command), hooks_->device_grant);
  }

 private:
  // Runs the hook with the mutex held. A hook must not call Hook() or send a request through this
  // client, as either would lock the same non-recursive mutex again.
  template <class T>
  void apply(const std::function<void(T&)>& hook, T& value) const {
    std::lock_guard lock(hooks_->mu);
    if (hook) hook(value);
  }
  // A failed result is returned as it came, so a hook sees only answers the client accepted and a
  // test still gets the client's own error.
  template <class T>
  base::Result<T> tampered(base::Result<T> got, const std::function<void(T&)>& hook) const {
    if (got) apply(hook, *got);
    return got;
  }

  std::shared_ptr<ClientAPI> client_;
  std::shared_ptr<Hooks> hooks_;
};

// Start sets up the server, the stored record and an owner restored from it; Begun goes on from
// there to a change waiting for its proof. Tests then call the owner and compare three views: its
// snapshot, the stored record and the requests the fake received.
class MutationTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this test the
    // set-up would go on with an unfinished fixture.
    if (HasFatalFailure()) return;
    customer_ = account_.session.account.customer.id;
    email_id_ = customer_;  // the fixture's e-mail identity
    google_id_ = base::NewUuidV4()->String();
    password_id_ = base::NewUuidV4()->String();
    stop_ = [](const base::Context&) { return base::Error(); };
    // The capabilities name the web origin as the one origin, and the endpoint test expects the
    // standard client to pick it.
    fake_->On(account::webOrigin(), "GET", account::kCapabilitiesPath,
              Answer::Json(
                  200, fakeaccount::QuickCapabilitiesFixture::At({account::webOrigin()}).Json()));
    hooks_ = std::make_shared<Tampering::Hooks>();
  }

  FixtureIdentity Email(bool verified = true) const { return {email_id_, "email", verified}; }
  FixtureIdentity Google(bool verified = true) const { return {google_id_, "google", verified}; }
  // Has no verified parameter, unlike the other two: the password identity is verified in every
  // case, so where it does not count, its provider is the reason.
  FixtureIdentity Password() const { return {password_id_, "password", true}; }

  // Serves the account with identities (the quick server's session and the stored record) and
  // returns the owner restored from that record: over the standard client, or over Tampering.
  std::unique_ptr<Owner> Start(const std::vector<FixtureIdentity>& identities,
                               bool tampering = true, bool with_keys = false,
                               std::shared_ptr<Storage> storage = nullptr) {
    // The server runs on the owner's fake clock. Expiry times can then be compared exactly, and
    // cases one second apart at a limit do not depend on how fast the test runs.
    fixture_ = fakeaccount::QuickFixture::At(Now());
    fixture_.session = account_.session;
    fixture_.session.account.identities = identities;
    fixture_.clock = &clock_;
    // With this set, completing a link leads to the proof stage instead of finishing the link,
    // which LinkAtProof relies on.
    fixture_.link_requires_proof = true;
    fixture_.flow_lifetime = 300s;  // within the local deadline of an e-mail flow
    server_ = fakeaccount::QuickServer::Serve(*fake_, "", fixture_);
    server_->UseDeviceKeys(key_server_);
    vault::Record r = SignedIn();
    // Without the device the record leaves room for a third identity beside a change.
    if (!with_keys) {
      // BeginQuickMutation measures the record with the new flow in it and returns ErrStorage if
      // CanReserveQuick refuses. Dropping the device fields keeps that limit from hiding the
      // identity rules under test.
      r.device_id.clear();
      r.device_token.Clear();
    }
    // The record gets the same identities as the server's session. The session judges a change by
    // the record alone, so a difference here would test the wrong account.
    r.identities.clear();
    for (const FixtureIdentity& i : identities)
      r.identities.push_back({i.id, i.provider, i.verified});
    // Empty unless the test filled custody_ before calling Start, in which case the owner restores
    // with that custody already in place.
    r.quick = custody_;
    if (storage) {
      // An Error converts to true when something failed, so EXPECT_FALSE here and in the calls
      // below means the step succeeded.
      EXPECT_FALSE(storage->Save(ctx_, r));
    } else {
      Store(r);
    }
    auto client = std::make_shared<ClientAPI>(SelectorClient());
    std::shared_ptr<API> api = client;
    if (tampering) api = std::make_shared<Tampering>(client, hooks_);
    std::unique_ptr<Owner> owner;
    // With a storage of the test's own, the owner is put together by hand from the fixture's stop
    // function and clock, so it behaves like the others except for where its record lives.
    if (storage) {
      Options o;
      o.api = api;
      o.storage = storage;
      if (with_keys) o.keys = keys_;
      o.stop = stop_;
      o.clock = &clock_;
      owner = std::make_unique<Owner>(std::move(o));
    } else {
      owner = MakeOwner(with_keys, api);
    }
    // The owner gets its account from the stored record rather than from a sign-in, so whatever
    // was put into r above is what the session works with.
    EXPECT_FALSE(owner->Restore(ctx_));
    OwnerTestAccess::Settle(*owner);
    return owner;
  }

  // An owner whose record has all three identities and a change waiting at "proof".
  std::unique_ptr<Owner> Begun(std::string_view kind, std::string_view identity,
                               std::vector<FixtureIdentity> identities) {
    // The owner has just the identities the caller passes. Start's defaults apply otherwise: the
    // Tampering client and no device key store.
    auto owner = Start(identities);
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns an owner.
    EXPECT_FALSE(owner->BeginQuickMutation(ctx_, kind, identity));
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kProof);
    return owner;
  }

  // type_identity keeps fn out of template deduction: T comes from the slot alone, and a lambda or
  // nullptr converts to the function type. An empty function clears the slot, which looped tests
  // use to drop the hook of the case before.
  template <class T>
  void Hook(std::function<void(T&)> Tampering::Hooks::*slot,
            std::type_identity_t<std::function<void(T&)>> fn) {
    std::lock_guard lock(hooks_->mu);
    (*hooks_).*slot = std::move(fn);
  }

  // Returns a copy of the main flow the owner holds in memory, not the stored one. Without a main
  // flow the expectation fails and an empty flow comes back, so the test can go on without a bad
  // dereference.
  account::QuickPrivateFlow Main(const Owner& o) {
    auto q = OwnerTestAccess::Quick(o);
    EXPECT_TRUE(q && q->main);
    return q && q->main ? *q->main : account::QuickPrivateFlow{};
  }

  // Nothing here empties the recorded list, so a looped test that expects an exact count must call
  // ClearRequests between its cases.
  std::vector<fakeaccount::Recorded> Requests(const std::string& path) {
    EXPECT_TRUE(fake_->Drain());
    return fake_->Requests("", path);
  }

  // A cleanup entry of a given-up e-mail sign-in that expired long ago.
  account::QuickCleanup ExpiredEntry() {
    account::QuickCleanup e;
    account::QuickPrivateFlow& f = e.flow;
    f.reservation = base::NewUuidV4()->String();
    f.key.flow_id = base::NewUuidV4()->String();
    f.key.requester_verifier = base::Secret(std::string(43, 'q'));
    f.key.idempotency_key = base::Secret(base::NewUuidV4()->String());
    SetKind(f, QuickKind::kEmail);
    SetPurpose(f, QuickPurpose::kLogin);
    SetStage(f, QuickStage::kUnknown);
    f.origin = account::webOrigin();
    f.installation_id = kInstall;
    f.epoch = 1;
    // The flow expired 20 minutes ago and its cancellation deadline is 300 s later, thus 15
    // minutes ago: both times have passed.
    f.expires_at = plus(Now(), -20min);
    e.deadline = plus(f.expires_at, 300s);
    return e;
  }

  std::string customer_, email_id_, google_id_, password_id_;
  // Must be set before Start, which copies it into the record it stores.
  std::optional<account::QuickCustody> custody_;
  fakeaccount::QuickFixture fixture_;
  std::shared_ptr<fakeaccount::QuickServer> server_;
  // Made once in SetUp and handed to each Tampering client, so a hook stays in force for later
  // owners of the same test until it is replaced.
  std::shared_ptr<Tampering::Hooks> hooks_;
};

// Puts mutationOperation's rules to work through BeginQuickMutation. An unlink counts the other
// verified identities and skips a password when the target is an e-mail. E-mail beside a password
// thus counts 0 and is refused; with Google added it counts 1 and is allowed. A password beside an
// e-mail counts 1, so that way round is allowed too.
TEST_F(MutationTest, AChangeBeginsOnlyWhenTheIdentitiesAllowIt) {
  struct Case {
    const char* name;
    std::vector<FixtureIdentity> identities;
    std::string kind;
    std::string identity;  // "e", "g", "p" or an unknown id
    bool allowed;
  };
  // The last case asks for a link, a kind mutationOperation has no branch for, so it is refused
  // although the identities would allow an unlink.
  const std::vector<Case> cases = {
      {"unlink one of two verified", {Email(), Google()}, "unlink", "g", true},
      {"unlink the only verified", {Email(), Google(false)}, "unlink", "e", false},
      {"unlink an unverified one", {Email(), Google(false)}, "unlink", "g", false},
      {"unlink e-mail beside only a password", {Email(), Password()}, "unlink", "e", false},
      {"unlink e-mail beside a password and google",
       {Email(), Password(), Google()},
       "unlink",
       "e",
       true},
      {"unlink the password beside e-mail", {Email(), Password()}, "unlink", "p", true},
      {"unlink an unknown identity", {Email(), Google()}, "unlink", "x", false},
      {"first password", {Email()}, "password_setup", "", true},
      {"second password", {Email(), Password()}, "password_setup", "", false},
      {"password without a verified e-mail", {Email(false), Google()}, "password_setup", "", false},
      {"another kind", {Email(), Google()}, "link", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last case's record, which may hold the change that case began.
    ASSERT_FALSE(Vault()->Delete(ctx_));
    auto owner = Start(c.identities);
    // The "x" case gets a fresh UUID, which findIdentity cannot match; a password setup names no
    // identity.
    std::string id = c.identity == "e"   ? email_id_
                     : c.identity == "g" ? google_id_
                     : c.identity == "p" ? password_id_
                     : c.identity == "x" ? base::NewUuidV4()->String()
                                         : "";
    const base::Error err = owner->BeginQuickMutation(ctx_, c.kind, id);
    if (!c.allowed) {
      EXPECT_EQ(err, ErrNotAvailable);
      // The refusal comes before the generation is raised or custody saved, so no flow is left
      // behind.
      EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    const QuickPresentation p = owner->QuickSnapshot();
    EXPECT_EQ(p.stage, QuickStage::kProof);
    EXPECT_EQ(p.purpose, QuickPurpose::kMutation);
    // Saved before anything else happens, and nothing sent.
    auto stored = Stored();
    ASSERT_TRUE(stored && stored->quick && stored->quick->main);
    // Read from the stored record rather than from memory: the flow has to be on disk before a
    // proof is asked for.
    const account::QuickPrivateFlow& f = *stored->quick->main;
    ASSERT_TRUE(f.operation);
    EXPECT_EQ(f.operation->kind, c.kind);
    EXPECT_EQ(f.operation->identity_id, id);
    // Only a password setup carries an address, copied from the record when the change begins. An
    // unlink leaves it empty.
    EXPECT_EQ(f.operation->email, c.kind == "password_setup" ? *SignedIn().email : "");
    EXPECT_EQ(f.customer_id, customer_);
    // The deadline is counted from the start of the change, and the fake clock stands still, so it
    // can be compared for equality.
    EXPECT_EQ(f.expires_at, plus(Now(), 300s));
    EXPECT_TRUE(Requests(kReauthPath).empty());
    // A second change cannot begin beside it.
    EXPECT_EQ(owner->BeginQuickMutation(ctx_, c.kind, id), ErrNotAvailable);
  }
}

// Seven entries refuse a change even when every one of them has passed its deadline (they still
// wait for their cancellation); the count is checked before the size of the record.
TEST_F(MutationTest, ExpiredCleanupEntriesStillCountAgainstANewChange) {
  account::QuickCustody c = CustodyAt("", {});
  c.epoch = 1;
  // The limit test is "size >= 7", so seven entries are the smallest number that refuses a change;
  // six would pass it.
  for (int i = 0; i < 7; ++i) c.cleanup.push_back(ExpiredEntry());
  custody_ = c;
  auto storage = std::make_shared<MemoryStorage>();
  auto owner = Start({Email()}, true, false, storage);
  // The error tells which check refused: too many entries gives ErrNotAvailable, while a record
  // without room gives ErrStorage.
  EXPECT_EQ(owner->BeginQuickMutation(ctx_, "password_setup", ""), ErrNotAvailable);
  auto stored = storage->Load(ctx_);
  ASSERT_TRUE(stored && stored->quick);
  // The refused change leaves the custody as it was: no expired entry is dropped to make room and
  // no main flow is saved.
  EXPECT_EQ(stored->quick->cleanup.size(), 7u);
  EXPECT_FALSE(stored->quick->main);
  EXPECT_FALSE(owner->Snapshot().busy);
}

// Covers the branch the Tampering client skips: SelectQuickEndpoint chooses the origin, the flow
// is saved with it, and the owner's API is then bound to the same origin so that later requests go
// where the flow belongs.
TEST_F(MutationTest, TheStandardClientSelectsTheEndpointAndBindsToIt) {
  auto owner = Start({Email()}, /*tampering=*/false);
  ASSERT_FALSE(owner->BeginQuickMutation(ctx_, "password_setup", ""));
  EXPECT_EQ(Main(*owner).origin, account::webOrigin());
  EXPECT_EQ(OriginOf(OwnerTestAccess::BoundAPI(*owner)), account::webOrigin());
  EXPECT_FALSE(owner->Snapshot().busy);
}

// The grant of a password proof: its account, its lifetime (300 s at most) and its digest.
TEST_F(MutationTest, APasswordGrantIsCheckedBeforeTheFlowMovesOn) {
  struct Case {
    const char* name;
    std::function<void(account::ReauthGrant&)> tamper;
    bool accepted;
  };
  // validQuickGrantLocked wants an expiry after now and no more than 300 s ahead: 300 passes, 301
  // does not, and an expiry equal to now already counts as expired. The digest must have 32 bytes,
  // so one byte less is refused.
  const std::vector<Case> cases = {
      {"as served (300 s)", nullptr, true},
      {"301 s ahead", [this](account::ReauthGrant& g) { g.expires_at = plus(Now(), 301s); }, false},
      {"already expired", [this](account::ReauthGrant& g) { g.expires_at = Now(); }, false},
      {"another account",
       [](account::ReauthGrant& g) { g.customer_id = base::NewUuidV4()->String(); }, false},
      {"a short digest", [](account::ReauthGrant& g) { g.operation_digest.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    // Set in every round, since the hook of the round before is still in its slot; the first
    // case's nullptr means the answer stays as served.
    Hook(&Tampering::Hooks::grant, c.tamper);
    auto owner = Begun("password_setup", "", {Email()});
    const base::Error err = owner->QuickProvePassword(ctx_, base::Secret(fixture_.password));
    const account::QuickPrivateFlow f = Main(*owner);
    if (c.accepted) {
      ASSERT_FALSE(err) << err.Text();
      // A password setup waits for the new password and sends nothing more.
      EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kPassword);
      // The grant is kept in the flow because QuickSetupPassword comes as a separate call and
      // startQuickMutation needs the grant's id then.
      EXPECT_TRUE(f.grant);
      EXPECT_TRUE(Requests(kSetupPath).empty());
    } else {
      EXPECT_EQ(err, ErrNotAvailable);
      EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kProof);
      // The refusal also shows in the snapshot, and as the stage is still "proof", the user can
      // try again.
      EXPECT_TRUE(owner->QuickSnapshot().error);
      // The grant is put into the flow only after its checks, so a refused one leaves no trace
      // there.
      EXPECT_FALSE(f.grant);
    }
    EXPECT_FALSE(owner->Snapshot().busy);
  }
}

// The client's own error reaches the caller unchanged, status included, and the flow is not
// replaced, so another password can be tried on the same change.
TEST_F(MutationTest, AWrongPasswordKeepsTheFlowAtProof) {
  auto owner = Begun("password_setup", "", {Email()});
  const base::Error err = owner->QuickProvePassword(ctx_, base::Secret("not-the-password"));
  const account::QuickError* refused = base::As<account::QuickError>(err);
  ASSERT_NE(refused, nullptr) << err.Text();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kProof);
  // The password never reaches the stored record.
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::Encode(*stored).value_or("").find("not-the-password"), std::string::npos);
}

// An unlink is proved by another verified identity, and the e-mail identity not by a password.
TEST_F(MutationTest, AnUnlinkGrantMustNameAnotherVerifiedIdentity) {
  struct Case {
    const char* name;
    std::vector<FixtureIdentity> identities;
    std::string unlink;  // "g", "p" or "e"
    std::string proof;   // "" (as served: the password identity), "self", "none", "unknown"
    bool accepted;
  };
  // In the second case the grant is just as the server gave it, so the refusal is the session's
  // own: a password may not prove the unlinking of an e-mail. The last three fail on the proof
  // identity itself: the target, none at all, or one findIdentity cannot find in the record.
  const std::vector<Case> cases = {
      {"google proved by the password", {Email(), Password(), Google()}, "g", "", true},
      {"e-mail proved by the password", {Email(), Password(), Google()}, "e", "", false},
      {"the password proved by itself", {Email(), Password()}, "p", "self", false},
      {"no proof identity", {Email(), Password(), Google()}, "g", "none", false},
      {"an identity the account lacks", {Email(), Password(), Google()}, "g", "unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    fake_->ClearRequests();
    const std::string target = c.unlink == "g"   ? google_id_
                               : c.unlink == "p" ? password_id_
                                                 : email_id_;
    std::function<void(account::ReauthGrant&)> tamper;
    // The target is captured by value because the hook stays in its slot after this round's
    // variables are gone.
    if (c.proof == "self")
      tamper = [target](account::ReauthGrant& g) { g.proof_identity_id = target; };
    if (c.proof == "none") tamper = [](account::ReauthGrant& g) { g.proof_identity_id.clear(); };
    if (c.proof == "unknown") {
      tamper = [](account::ReauthGrant& g) { g.proof_identity_id = base::NewUuidV4()->String(); };
    }
    Hook(&Tampering::Hooks::grant, tamper);
    auto owner = Begun("unlink", target, c.identities);
    // One call covers the whole way for an accepted grant: the grant is saved, startQuickMutation
    // sends the unlink and dispatchQuickComplete finishes the flow.
    const base::Error err = owner->QuickProvePassword(ctx_, base::Secret(fixture_.password));
    if (!c.accepted) {
      EXPECT_EQ(err, ErrNotAvailable);
      EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kProof);
      EXPECT_TRUE(Requests("/api/mobile/v1/account/identities/" + target).empty());
      continue;
    }
    // Proved: the change is sent, its flow completed and the changed account adopted.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
    EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
    std::vector<std::string> left;
    for (const account::Identity& i : owner->Snapshot().identities) left.push_back(i.id);
    // Google was unlinked; the other two keep the order they had in the list.
    EXPECT_EQ(left, (std::vector<std::string>{email_id_, password_id_}));
    EXPECT_EQ(Requests(kMutationComplete).size(), 1u);
  }
}

// Follows a password setup through both calls, the proof and then the new password, with the
// length limits tried at their edges in between.
TEST_F(MutationTest, ANewPasswordOfTwelveBytesSetsItUp) {
  auto owner = Begun("password_setup", "", {Email()});
  ASSERT_FALSE(owner->QuickProvePassword(ctx_, base::Secret(fixture_.password)));
  ASSERT_EQ(owner->QuickSnapshot().stage, QuickStage::kPassword);

  // The allowed length is 12 to 256 bytes, both included, so 11 and 257 are the nearest refused
  // values. They are refused before the lock is taken, and the flow stays ready for another try.
  for (const std::string& refused : {std::string(11, 'p'), std::string(257, 'p')}) {
    EXPECT_EQ(owner->QuickSetupPassword(ctx_, base::Secret(refused)), ErrNotAvailable);
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kPassword);
  }
  EXPECT_TRUE(Requests(kSetupPath).empty());

  ASSERT_EQ(kNewPassword.size(), 15u);
  const base::Secret twelve{std::string(12, 'p')};
  const base::Error err = owner->QuickSetupPassword(ctx_, twelve);
  ASSERT_FALSE(err) << err.Text();
  const auto sent = Requests(kSetupPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(std::string(12, 'p')), std::string::npos);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  const session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSessionStored);
  ASSERT_EQ(s.identities.size(), 2u);
  // The list comes from the account adopted on completion: the e-mail identity first, then the new
  // password identity.
  EXPECT_EQ(s.identities[1].provider, "password");
  auto stored = Stored();
  ASSERT_TRUE(stored);
  // The password travels in the command alone, which is cleared after the request; it is not part
  // of the flow, so saving the flow cannot write it out.
  EXPECT_EQ(json::Encode(*stored).value_or("").find(std::string(12, 'p')), std::string::npos);
  // Custody itself may remain in the record after the change, but the finished flow must be gone
  // from it.
  if (stored->quick) {
    EXPECT_FALSE(stored->quick->main);
  }
}

// The server's expiry of a change must be its grant's: any other leaves a flow that can only be
// cancelled.
TEST_F(MutationTest, AChangeAnswerWithAnotherExpiryMakesTheFlowUnknown) {
  // One second less is enough: the answer still has a valid expiry, but not the one that belongs
  // to this grant.
  Hook<account::ProviderFlow>(&Tampering::Hooks::change, [](account::ProviderFlow& f) {
    f.expires_at = plus(f.expires_at, -1s);
  });
  auto owner = Begun("unlink", google_id_, {Email(), Password(), Google()});
  EXPECT_EQ(owner->QuickProvePassword(ctx_, base::Secret(fixture_.password)), ErrRequestFailed);
  const account::QuickPrivateFlow f = Main(*owner);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kUnknown);
  const auto mutations = server_->Flows();
  ASSERT_FALSE(mutations.empty());
  // startQuickMutation takes over the server's flow id before it checks the expiry. Without that
  // id the flow could not be cancelled at the server.
  EXPECT_EQ(f.key.flow_id, mutations.back().id);
  EXPECT_TRUE(Requests(kMutationComplete).empty());
  auto stored = Stored();
  ASSERT_TRUE(stored && stored->quick && stored->quick->main);
  // The id must be in the stored record as well, so that an owner restored later can still cancel
  // the flow.
  EXPECT_EQ(stored->quick->main->key.flow_id, f.key.flow_id);
}

// startQuickMutation treats each failed answer alike: even a clear refusal such as this 409 moves
// the flow to "unknown" instead of back to "proof", while the caller still gets the server's
// error.
TEST_F(MutationTest, ARefusedChangeMakesTheFlowUnknown) {
  auto owner = Begun("unlink", google_id_, {Email(), Password(), Google()});
  // Answers the next unlink request in place of the quick server; the proof before it is served as
  // usual.
  fake_->Once("", "DELETE", "/api/mobile/v1/account/identities/" + google_id_,
              Answer::Json(409, R"({"error":{"code":"identity_operation_unavailable"}})"));
  const base::Error err = owner->QuickProvePassword(ctx_, base::Secret(fixture_.password));
  const account::QuickError* refused = base::As<account::QuickError>(err);
  ASSERT_NE(refused, nullptr) << err.Text();
  EXPECT_EQ(refused->code, "identity_operation_unavailable");
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kUnknown);
}

// A change given up while its proof is out: the late grant changes nothing and no change is sent.
TEST_F(MutationTest, AChangeGivenUpMeanwhileDropsItsGrant) {
  auto owner = Begun("unlink", google_id_, {Email(), Password(), Google()});
  const std::string delete_path = "/api/mobile/v1/account/identities/" + google_id_;
  base::Error err;
  // Holds back the answer to the proof, which gives the test time to act while QuickProvePassword
  // waits without the lock.
  server_->Delay(true);
  Go([&] { err = owner->QuickProvePassword(ctx_, base::Secret(fixture_.password)); });
  // Once the request has arrived, the proof has copied its flow and set busy_. Cancelling earlier
  // could end the flow before the proof began and test something else.
  ASSERT_TRUE(fake_->WaitForRequests(kReauthPath, 1, 30s));
  EXPECT_TRUE(owner->Snapshot().busy);
  // busy_ refuses a second proof while the first is out, though the stage is still "proof".
  EXPECT_EQ(owner->QuickProvePassword(ctx_, base::Secret(fixture_.password)), ErrNotAvailable);
  ASSERT_FALSE(owner->QuickCancel(ctx_));
  server_->Delay(false);
  fake_->Release();
  // err is written by the other thread, so it may be read only after the join.
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(err, ErrSuperseded);
  EXPECT_FALSE(owner->Snapshot().busy);
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  EXPECT_TRUE(Requests(delete_path).empty());
  auto stored = Stored();
  ASSERT_TRUE(stored && stored->quick);
  // The given-up flow waits in the cleanup list for its cancellation, in the state it had before
  // the proof: the late grant was not added to it.
  ASSERT_EQ(stored->quick->cleanup.size(), 1u);
  EXPECT_FALSE(stored->quick->cleanup[0].flow.grant);
}

// Device proofs serve links only, so these tests start from a link that the server wants proved,
// on an account with a device key and a single e-mail identity.
class DeviceProofTest : public MutationTest {
 protected:
  // A signed-in owner with an enrolled device login key whose e-mail link the server answered
  // "link_required".
  std::unique_ptr<Owner> LinkAtProof(bool tampering = true) {
    // The answer that Validate needs; it has to be in place before the owner is started.
    fake_->On("GET", fakeaccount::kBootstrapPath,
              Answer::Json(200, fakeaccount::BootstrapFixture::Premium(Now()).Json()));
    auto owner = Start({Email()}, tampering, /*with_keys=*/true);
    EXPECT_FALSE(owner->Validate(ctx_));
    // The key alone is not enough: without a main flow of purpose "link" at "proof" there is
    // nothing to prove.
    EXPECT_FALSE(owner->QuickDeviceProofAvailable());
    const base::Error started =
        owner->StartQuickEmail(ctx_, "second@example.com", QuickPurpose::kLink);
    EXPECT_FALSE(started) << started.Text();
    // The demand for a proof is not reported as an error: the completion succeeds and moves the
    // flow to "proof" instead of ending it.
    EXPECT_FALSE(owner->QuickComplete(ctx_, fixture_.code, false, false));
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kProof);
    EXPECT_EQ(owner->QuickSnapshot().purpose, QuickPurpose::kLink);
    return owner;
  }

  void TearDown() override {
    // The key lives in the key store, outside the record, and only the record holds its reference.
    // It has to be deleted before the base class takes the fixture down.
    if (auto stored = Stored(); stored && !stored->login_key_ref.empty()) {
      (void)keys_->Delete(ctx_, stored->login_key_ref);
    }
    MutationTest::TearDown();
  }
};

// Goes the whole way without changed answers: challenge, signature with the stored key,
// confirmation, then the link's completion with the grant.
TEST_F(DeviceProofTest, ALinkRequiringProofIsProvedWithTheDeviceKey) {
  auto owner = LinkAtProof(/*tampering=*/false);
  ASSERT_TRUE(owner->QuickDeviceProofAvailable());
  const base::Error err = owner->QuickProveDevice(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  EXPECT_FALSE(owner->QuickSnapshot().error);
  const auto grants = server_->Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].proof_kind, "device_key");
  // The grant counts as used only once the completion has presented it, so this shows it reached
  // the server with the link.
  EXPECT_TRUE(grants[0].used);
  // The confirmation names the key once, inside the proof.
  const auto confirmed = Requests(kConfirmPath);
  ASSERT_EQ(confirmed.size(), 1u);
  // The first and last places are the same only if the name does not occur twice.
  EXPECT_EQ(confirmed[0].body.find("\"key_id\""), confirmed[0].body.rfind("\"key_id\""));
}

// The password proves a link too: its grant travels with the link's completion.
TEST_F(DeviceProofTest, ALinkRequiringProofIsProvedWithThePassword) {
  auto owner = LinkAtProof(/*tampering=*/false);
  // A link flow has no operation of its own, so the proof names "link", and proofReference adds
  // the flow's kind, id and keys. The server can then tie the grant to this one link, as the
  // request body below shows.
  const base::Error err = owner->QuickProvePassword(ctx_, base::Secret(fixture_.password));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
  const auto proofs = Requests(kReauthPath);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_NE(proofs[0].body.find(R"("operation_flow_kind":"email")"), std::string::npos);
  const auto grants = server_->Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].operation_kind, "link");
  EXPECT_TRUE(grants[0].used);
  EXPECT_TRUE(Requests(kChallengePath).empty());
}

// Each block leaves out one condition of QuickDeviceProofAvailableLocked: first the purpose, then
// the key store. QuickProveDevice repeats the same test under its lock, so calling it anyway is
// refused too.
TEST_F(DeviceProofTest, TheDeviceProofIsOfferedOnlyForALinkWithAKey) {
  {
    // A change is not a link.
    auto owner = Start({Email()}, true, /*with_keys=*/true);
    ASSERT_FALSE(owner->Validate(ctx_));
    ASSERT_FALSE(owner->BeginQuickMutation(ctx_, "password_setup", ""));
    EXPECT_FALSE(owner->QuickDeviceProofAvailable());
    EXPECT_EQ(owner->QuickProveDevice(ctx_), ErrNotAvailable);
  }
  {
    // The same link restored by an owner without a device key store.
    auto owner = LinkAtProof();
    ASSERT_TRUE(owner->QuickDeviceProofAvailable());
    // The first owner must be gone before another one restores and writes the same record.
    owner.reset();
    auto stored = Stored();
    ASSERT_TRUE(stored);
    // Noted now so that the key can be deleted at the end, whatever the second owner does with the
    // record.
    const std::string ref = stored->login_key_ref;
    ASSERT_FALSE(ref.empty());
    auto again = MakeOwner(
        false, std::make_shared<Tampering>(std::make_shared<ClientAPI>(SelectorClient()), hooks_));
    ASSERT_FALSE(again->Restore(ctx_));
    OwnerTestAccess::Settle(*again);
    // The flow itself came back from the record at "proof"; only the missing key store rules the
    // device out.
    EXPECT_EQ(again->QuickSnapshot().stage, QuickStage::kProof);
    EXPECT_FALSE(again->QuickDeviceProofAvailable());
    EXPECT_EQ(again->QuickProveDevice(ctx_), ErrNotAvailable);
    EXPECT_TRUE(Requests(kChallengePath).empty());
    (void)keys_->Delete(ctx_, ref);
  }
}

// What the session checks of the challenge and of the device grant beyond the client's rules.
TEST_F(DeviceProofTest, AChallengeOrGrantThatDoesNotFitIsRefused) {
  struct Case {
    const char* name;
    std::function<void(account::QuickStepUp&)> challenge;
    std::function<void(account::ReauthGrant&)> grant;
    bool accepted;
  };
  // A challenge may run 90 s at most: 90 passes, 91 does not. The challenge cases are refused in
  // signStepUp before anything is signed. The changed digest still has 32 bytes, so its length
  // gives nothing away and AcceptStepUpGrant must compare it with the challenge. The last case
  // breaks the 300 s limit that holds for grants of either proof.
  const std::vector<Case> cases = {
      {"90 s ahead", [this](account::QuickStepUp& c) { c.expires_at = plus(Now(), 90s); }, nullptr,
       true},
      {"91 s ahead", [this](account::QuickStepUp& c) { c.expires_at = plus(Now(), 91s); }, nullptr,
       false},
      {"another account",
       [](account::QuickStepUp& c) { c.customer_id = base::NewUuidV4()->String(); }, nullptr,
       false},
      {"another key", [](account::QuickStepUp& c) { c.key_id = base::NewUuidV4()->String(); },
       nullptr, false},
      {"a grant of another kind", nullptr,
       [](account::ReauthGrant& g) { g.proof_kind = "password"; }, false},
      {"a grant with a proof identity", nullptr,
       [this](account::ReauthGrant& g) { g.proof_identity_id = email_id_; }, false},
      {"a grant for another digest", nullptr,
       [](account::ReauthGrant& g) { g.operation_digest[0] ^= 1; }, false},
      {"a grant 301 s ahead", nullptr,
       [this](account::ReauthGrant& g) { g.expires_at = plus(Now(), 301s); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Done before the vault is emptied, because the record holds the only reference to the last
    // case's key.
    if (auto stored = Stored(); stored && !stored->login_key_ref.empty()) {
      (void)keys_->Delete(ctx_, stored->login_key_ref);
    }
    ASSERT_FALSE(Vault()->Delete(ctx_));
    // Both slots are set in each round, so a nullptr clears what the round before left there.
    Hook(&Tampering::Hooks::challenge, c.challenge);
    Hook(&Tampering::Hooks::device_grant, c.grant);
    auto owner = LinkAtProof();
    const base::Error err = owner->QuickProveDevice(ctx_);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
      continue;
    }
    EXPECT_EQ(err, ErrNotAvailable);
    // Whether the challenge or the grant failed, replaceQuickLocked has not been reached, so the
    // link can still be proved again.
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kProof);
    EXPECT_FALSE(Main(*owner).grant);
    EXPECT_FALSE(owner->Snapshot().busy);
  }
}

// A re-authentication flow's grant proves the change it was started for: the re-authentication
// flow goes without a cleanup entry, an unlink is sent and completed, a password setup waits for
// its new password.
TEST_F(MutationTest, AReauthenticationGrantCarriesTheChangeOn) {
  for (const bool setup : {false, true}) {
    SCOPED_TRACE(setup ? "password_setup" : "unlink");
    ASSERT_FALSE(Vault()->Delete(ctx_));
    fake_->ClearRequests();
    auto owner = setup ? Begun("password_setup", "", {Email()})
                       : Begun("unlink", google_id_, {Email(), Google()});
    const account::QuickPrivateFlow main = Main(*owner);
    // The grant the server gives for the main flow's operation, proved by the e-mail identity.
    account::QuickProofCommand proof;
    // The test asks the server for the grant directly, past the owner. The server then knows the
    // grant and its digest fits the main flow's operation, so the unlink sent later is accepted.
    proof.password = base::Secret(fixture_.password);
    proof.operation = *main.operation;
    proof.install_id = kInstall;
    proof.access_token = SignedIn().access_token;
    auto grant =
        OwnerTestAccess::BoundAPI(*owner)->Abilities().quick->ReauthenticateQuick(ctx_, proof);
    ASSERT_TRUE(grant) << grant.error().Text();
    // The grant was earned with a password. For an unlink, validQuickGrantLocked wants another
    // verified identity from the record, and the e-mail identity is one beside Google.
    grant->proof_identity_id = email_id_;

    // Copying the main flow keeps the customer, origin and installation the same; the new
    // reservation, id and keys make it a flow of its own.
    account::QuickPrivateFlow reauth = main;
    reauth.reservation = base::NewUuidV4()->String();
    reauth.key.flow_id = base::NewUuidV4()->String();
    reauth.key.requester_verifier = base::Secret(std::string(43, 'r'));
    reauth.key.idempotency_key = base::Secret(base::NewUuidV4()->String());
    SetKind(reauth, QuickKind::kEmail);
    SetPurpose(reauth, QuickPurpose::kReauth);
    SetStage(reauth, QuickStage::kCompleting);
    account::QuickCustody c = *OwnerTestAccess::Quick(*owner);
    c.reauth = reauth;
    // Puts the re-authentication beside the main flow without running its start and code entry, as
    // if it were waiting for its completion.
    OwnerTestAccess::SetQuick(*owner, c);

    account::QuickFlowResult result;
    result.status = "complete";
    // The id and expiry repeat those of the re-authentication flow, so the result belongs to it
    // and not to the main flow.
    result.flow_id = reauth.key.flow_id;
    result.expires_at = reauth.expires_at;
    result.reauth = *grant;
    // The grant moves into the main flow, and the same save drops the re-authentication. An unlink
    // is sent within this call, while a password setup returns at "password".
    const base::Error err =
        OwnerTestAccess::HandleResult(*owner, OwnerTestAccess::Generation(*owner), reauth, result);
    ASSERT_FALSE(err) << err.Text();
    auto q = OwnerTestAccess::Quick(*owner);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->reauth);
    EXPECT_TRUE(q->cleanup.empty());
    if (setup) {
      EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kPassword);
      EXPECT_TRUE(Requests(kSetupPath).empty());
      continue;
    }
    EXPECT_EQ(owner->QuickSnapshot().stage, QuickStage::kIdle);
    std::vector<std::string> left;
    for (const account::Identity& i : owner->Snapshot().identities) left.push_back(i.id);
    // Google is gone and the e-mail identity that proved the change is all that remains.
    EXPECT_EQ(left, std::vector<std::string>{email_id_});
  }
}

}  // namespace
}  // namespace quilo::session
