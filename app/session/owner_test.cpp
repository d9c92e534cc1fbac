// The session owner: restoring the stored session, saving a changed record before it counts,
// retrying a failed save, and dropping a result whose generation moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>

#include "app/session/testing/owner_fixture.h"
#include "core/account/origins.h"

namespace quilo::session {
namespace {

using fakeaccount::Answer;

// Walks the tree below keys/soft and counts regular files, so directories don't add to the total.
// Opening the iterator with an error code means a directory that doesn't exist yet gives an end
// iterator and a count of 0 rather than an exception.
size_t softKeys(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/keys/soft", ec)) {
    if (e.is_regular_file()) ++n;
  }
  return n;
}

class OwnerTest : public SessionTest {};

TEST_F(OwnerTest, RestoreTakesWhatTheStoreHolds) {
  // The read fault, when set, makes the store refuse the read that Restore performs; an empty
  // error means reads work. The phase, error and account flag are what must be seen afterwards.
  struct Case {
    std::string name;
    std::optional<vault::Record> stored;
    base::Error read_fault;
    Phase phase;
    base::Error err;
    bool account;
  };
  // A record with quick custody but no signed-in session. Restoring it must end signed out while
  // the custody is still taken over by the owner.
  vault::Record custody_only;
  custody_only.quick = CustodyAt("", {});
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, {}, Phase::kSignedOut, {}, false},
      {"a saved session", SignedIn(), {}, Phase::kSessionStored, {}, true},
      {"custody alone", custody_only, {}, Phase::kSignedOut, {}, false},
      {"a locked store", SignedIn(), credstore::ErrLocked, Phase::kRestoreFailed, ErrStorage,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vault outlives a single case, so the record left by the previous one goes first;
    // otherwise "nothing stored" could find a session. An error converts to true, hence
    // ASSERT_FALSE for success.
    ASSERT_FALSE(Vault()->Delete(ctx_));
    if (c.stored) Store(*c.stored);
    FailReads(c.read_fault);
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    // Building an owner doesn't restore anything: the phase stays kUnrestored, even with a record
    // in the vault, until Restore is called.
    EXPECT_EQ(owner->Snapshot().phase, Phase::kUnrestored);

    EXPECT_EQ(owner->Restore(ctx_), c.err);
    session::Snapshot s = owner->Snapshot();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.account_id, c.account ? SignedIn().account_id : "");
    if (c.account) {
      EXPECT_EQ(s.device_id, account_.device.id);
      EXPECT_TRUE(s.device_registered);
      EXPECT_EQ(s.access, Access::kUnchecked);  // no overview read yet
    }
    // The expectation hangs on the case's name, so renaming that row means changing this line too.
    // The other rows either hold no custody or, with the locked store, could not be read.
    EXPECT_EQ(OwnerTestAccess::Quick(*owner).has_value(), c.name == "custody alone");

    // The fault has to be lifted before the second attempt below, which expects the same owner to
    // read the record successfully.
    FailReads({});
    if (c.phase == Phase::kRestoreFailed) {
      // A read that failed may be tried again, and then finds the session.
      EXPECT_FALSE(owner->Restore(ctx_));
      EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
    }
    // Once restored, a second restore changes nothing.
    const session::Snapshot before = owner->Snapshot();
    // By now every case has had one successful restore, the locked one on its second try. Signed
    // out counts as restored as well, so the empty store also answers ErrNotAvailable here.
    EXPECT_EQ(owner->Restore(ctx_), ErrNotAvailable);
    EXPECT_EQ(owner->Snapshot().generation, before.generation);
    EXPECT_EQ(owner->Snapshot().phase, before.phase);
  }
}

TEST_F(OwnerTest, RestoreBindsTheStoredAccountOriginWhileItIsTrusted) {
  // Two results are compared: the origin the owner's API is bound to after Restore, and the
  // account origin left in its custody. They differ for the web origin, which custody expresses as
  // an empty text.
  struct Case {
    std::string name;
    account::QuickCustody custody;
    std::string bound;
    std::string kept_origin;
  };
  const std::vector<Case> cases = {
      {"no account origin", CustodyAt("", {}), account::webOrigin(), ""},
      {"a built-in alternate", CustodyAt(AltOrigin(), {AltOrigin()}), AltOrigin(), AltOrigin()},
      // Learnt once, but no catalogue lists it now: the session goes back to the web origin.
      {"an origin no longer trusted", CustodyAt(account::kEdgeA, {account::kEdgeA}),
       account::webOrigin(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault::Record r = SignedIn();
    r.quick = c.custody;
    Store(r);
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    ASSERT_FALSE(owner->Restore(ctx_));
    EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
    EXPECT_EQ(OriginOf(OwnerTestAccess::BoundAPI(*owner)), c.bound);
    // Losing trust in an origin must not lose the custody itself. In the last case the custody is
    // still present and only its account_origin has become empty.
    ASSERT_TRUE(OwnerTestAccess::Quick(*owner).has_value());
    EXPECT_EQ(OwnerTestAccess::Quick(*owner)->account_origin, c.kept_origin);
  }
}

TEST_F(OwnerTest, AFailedSaveKeepsTheStoredRecordUntilRetrySaveStoresIt) {
  vault::Record r = SignedIn();
  r.email = "old@quilo-test.net";  // the overview's differs, so validation saves
  Store(r);
  auto owner = MakeOwner();
  ASSERT_FALSE(owner->Restore(ctx_));

  // Writes start failing only after the restore. Validate then fetches the overview, sees a
  // different email and tries to save, so its ErrStorage comes from the save and not from the
  // request.
  FailWrites(credstore::ErrLocked);
  EXPECT_EQ(owner->Validate(ctx_), ErrStorage);
  session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kStorageFailed);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.email, "old@quilo-test.net");  // the saved record still counts
  // Renewal counts as due while a record waits to be saved, and no longer once RetrySave has
  // stored it, as the check near the end shows.
  EXPECT_TRUE(owner->RenewalDue(Now()));
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->email, "old@quilo-test.net");
  // The new email exists only in the pending record at this point. Snapshot and vault both still
  // say old@quilo-test.net, so memory never runs ahead of what is stored.
  auto pending = OwnerTestAccess::Pending(*owner);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->email, account_.overview.account.customer.email);

  // Still failing: the record keeps waiting.
  EXPECT_EQ(owner->RetrySave(ctx_), ErrStorage);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kStorageFailed);

  FailWrites({});
  EXPECT_FALSE(owner->RetrySave(ctx_));
  s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSessionStored);
  // The snapshot takes the new email only now that the write has succeeded, and the pending record
  // is cleared in the same step.
  EXPECT_EQ(s.email, account_.overview.account.customer.email);
  EXPECT_FALSE(OwnerTestAccess::Pending(*owner).has_value());
  stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->email, account_.overview.account.customer.email);
  EXPECT_FALSE(owner->RenewalDue(Now()));
  // With nothing pending and the phase back at kSessionStored, a further retry is refused instead
  // of writing again.
  EXPECT_EQ(owner->RetrySave(ctx_), ErrNotAvailable);
}

// Each operation answers "not available" outside the phases it applies to, and changes nothing.
TEST_F(OwnerTest, OperationsApplyOnlyInTheirPhases) {
  using Op = std::function<base::Error(Owner&)>;
  // The names are matched as text against each state's allowed list, so a spelling that differs
  // between the two tables would turn an allowed operation into one expected to be refused.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"Restore", [&](Owner& o) { return o.Restore(ctx_); }},
      {"RetrySave", [&](Owner& o) { return o.RetrySave(ctx_); }},
      {"Validate", [&](Owner& o) { return o.Validate(ctx_); }},
      {"Refresh", [&](Owner& o) { return o.Refresh(ctx_); }},
  };
  struct State {
    Phase phase;
    std::vector<std::string> allowed;
  };
  // Six phases times four operations give 24 combinations. Each gets a fresh owner, because an
  // allowed operation may move the phase and spoil the next check.
  const std::vector<State> states = {
      {Phase::kUnrestored, {"Restore"}},
      {Phase::kSignedOut, {}},
      {Phase::kRestoreFailed, {"Restore"}},
      {Phase::kSessionStored, {"Validate", "Refresh"}},
      {Phase::kRequestFailed, {"Validate", "Refresh"}},
      {Phase::kStorageFailed, {"RetrySave"}},
  };
  // An owner brought into the phase the way a user's session gets there.
  auto ownerIn = [&](Phase want) {
    // EXPECT is used throughout this lambda because the ASSERT macros return without a value,
    // which doesn't compile in a function that returns an owner.
    EXPECT_FALSE(Vault()->Delete(ctx_));
    vault::Record r = SignedIn();
    // The outdated email forces Validate to save a changed record. Without that difference there
    // would be no write to fail, and kStorageFailed could not be reached below.
    r.email = "old@quilo-test.net";
    // Signed out is reached by restoring from an empty vault, so that state alone skips the store.
    if (want != Phase::kSignedOut) Store(r);
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    // The fault must be in place before Restore and is lifted right after it, so the operation
    // under test meets a working store.
    if (want == Phase::kRestoreFailed) FailReads(credstore::ErrUnavailable);
    if (want != Phase::kUnrestored) (void)owner->Restore(ctx_);
    FailReads({});
    if (want == Phase::kRequestFailed) {
      fake_->Once("", "GET", fakeaccount::kAccountPath, Answer::Status(500));
      EXPECT_EQ(owner->Validate(ctx_), ErrRequestFailed);
    }
    if (want == Phase::kStorageFailed) {
      FailWrites(credstore::ErrLocked);
      EXPECT_EQ(owner->Validate(ctx_), ErrStorage);
      FailWrites({});
    }
    EXPECT_EQ(owner->Snapshot().phase, want);
    return owner;
  };
  for (const State& state : states) {
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(json::EnumName(state.phase)) + ": " + name);
      std::unique_ptr<Owner> owner = ownerIn(state.phase);
      const session::Snapshot before = owner->Snapshot();
      const bool allowed =
          std::find(state.allowed.begin(), state.allowed.end(), name) != state.allowed.end();
      const base::Error err = op(*owner);
      // Only ErrNotAvailable marks a refusal; an allowed operation may end with any other result.
      // For Validate when signed out, both sides are true; for Validate with a stored session,
      // both must be false.
      EXPECT_EQ(err == ErrNotAvailable, !allowed) << err.Text();
      if (!allowed) {
        EXPECT_EQ(owner->Snapshot().generation, before.generation);
        EXPECT_EQ(owner->Snapshot().phase, before.phase);
      }
    }
  }
}

// A substitute API that makes APIs for other origins, until told to refuse.
class FactoryAPI final : public ForwardingAPI, public AccountOriginFactory {
 public:
  FactoryAPI(std::shared_ptr<API> inner, std::shared_ptr<std::atomic<bool>> refuse)
      : ForwardingAPI(std::move(inner)), refuse_(std::move(refuse)) {}
  // Hands out a plain pointer to this object, so the factory is usable only as long as the API it
  // came from is alive.
  OriginAbilities Abilities() const override { return {.factory = this}; }
  // The requested origin is ignored: the new API wraps the same inner one. It also shares the
  // refusal flag, so a test that flips the flag reaches the APIs made earlier as well as the
  // first.
  base::Result<std::shared_ptr<API>> AccountForOrigin(std::string_view) const override {
    if (refuse_->load()) return base::Fail(ErrNotAvailable);
    return std::shared_ptr<API>(std::make_shared<FactoryAPI>(inner_, refuse_));
  }

 private:
  std::shared_ptr<std::atomic<bool>> refuse_;
};

TEST_F(OwnerTest, ASaveWhoseBindingFailsWaitsForRetrySave) {
  vault::Record r = SignedIn();
  r.email = "old@quilo-test.net";
  // A custody at an alternate origin makes the owner ask the factory for an API, both when
  // restoring and when saving. That is why the flag starts as false and changes only after
  // Restore.
  r.quick = CustodyAt(AltOrigin(), {AltOrigin()});
  Store(r);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  // The fixture's client is moved into the API here, so the rest of this test must not use client_
  // directly.
  auto owner = MakeOwner(false, std::make_shared<FactoryAPI>(
                                    std::make_shared<ClientAPI>(std::move(*client_)), refuse));
  ASSERT_FALSE(owner->Restore(ctx_));

  refuse->store(true);
  // Writes are not made to fail here. The factory's own error comes back from Validate, yet the
  // phase is kStorageFailed, just as after a failed write, and the record is kept as pending.
  EXPECT_EQ(owner->Validate(ctx_), ErrNotAvailable);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kStorageFailed);
  EXPECT_TRUE(OwnerTestAccess::Pending(*owner).has_value());
  EXPECT_TRUE(owner->RenewalDue(Now()));
  // This ErrNotAvailable is the factory's refusal passed on, not a refusal because of the phase:
  // RetrySave does apply in kStorageFailed. The phase check that follows shows the record is still
  // waiting.
  EXPECT_EQ(owner->RetrySave(ctx_), ErrNotAvailable);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kStorageFailed);

  refuse->store(false);
  EXPECT_FALSE(owner->RetrySave(ctx_));
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  EXPECT_EQ(owner->Snapshot().email, account_.overview.account.customer.email);
}

// A result that returns after the session was taken over is dropped: nothing of the session
// changes, and a device login key made for it is deleted again. Both with the preempted
// operation's context cancelled (its call ends early) and with the call answered normally.
TEST_F(OwnerTest, ALateResultIsDroppedAndItsNewKeyDeleted) {
  for (const bool answer_normally : {false, true}) {
    SCOPED_TRACE(answer_normally ? "answered" : "cancelled");
    fake_->Release();
    ASSERT_FALSE(Vault()->Delete(ctx_));
    Store(SignedIn());
    auto owner = MakeOwner(true, std::make_shared<ClientAPI>(SelectorClient()));
    ASSERT_FALSE(owner->Restore(ctx_));
    // Taken after the restore, so that the comparison at the end covers only what the superseded
    // Validate might have written.
    const int writes = Writes();

    // The enrolment's answer waits until the test lets it go.
    fake_->Hold();
    Answer enrolled = Answer::Json(200, R"({"key_id":"3f1e2d4c-5b6a-4798-8a9b-0c1d2e3f4a5b"})");
    enrolled.hold = true;
    fake_->Once("", "PUT", fakeaccount::kDeviceKeyPath, enrolled);
    // Request counts carry over between the two passes, so the wait below is for one more than the
    // count so far, not for a fixed number.
    const size_t enrolments = fake_->CountRequests(fakeaccount::kDeviceKeyPath);
    std::promise<base::Error> done;
    // Validate blocks on the held answer, so it runs on another thread and passes its result back
    // through the promise.
    Go([&] { done.set_value(owner->Validate(ctx_)); });
    ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kDeviceKeyPath, enrolments + 1));
    // The enrolment request has arrived but is unanswered, and the key file already exists. This
    // proves there is something to delete when the result is dropped.
    EXPECT_EQ(softKeys(dir_), 1u);

    // Cancelled: the enrolment's call ends early. Answered: the generation moves first, then
    // the answer arrives and the enrolment succeeds.
    OwnerTestAccess::Preempt(*owner, /*cancel=*/!answer_normally);
    fake_->Release();
    EXPECT_EQ(done.get_future().get(), ErrSuperseded);

    const session::Snapshot s = owner->Snapshot();
    // The phase and busy flag set by the takeover are still there: the late Validate must not put
    // back a phase of its own or clear the flag.
    EXPECT_EQ(s.phase, Phase::kSigningOut);
    EXPECT_TRUE(s.busy);
    EXPECT_EQ(Writes(), writes);
    // The deletion is finished by the time Validate returns, since its result was awaited above.
    // The count goes from 1 back to 0 in both passes.
    EXPECT_EQ(softKeys(dir_), 0u);
    // The thread's lambda refers to this pass's promise and owner, so it must end before they go
    // out of scope. Clearing the list keeps the next pass from joining the same thread twice.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
}

TEST_F(OwnerTest, AnActiveQuickFlowBlocksEveryOperationButRestoreAndRetrySave) {
  account::QuickCustody c = CustodyAt("", {});
  account::QuickPrivateFlow f;
  f.reservation = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
  f.key = {"", "", base::Secret(std::string(43, 'v')), base::Secret("idem-1")};
  f.kind = "email";
  f.purpose = "link";
  f.origin = account::webOrigin();
  f.installation_id = kInstall;
  // The epoch equals the custody's, the customer is the signed-in account and the expiry lies ten
  // minutes ahead, so the flow belongs to this session and is still current when Restore reads it.
  f.epoch = c.epoch;
  f.customer_id = SignedIn().account_id;
  f.expires_at = *Now().Add(std::chrono::minutes(10));
  f.stage = "starting";
  c.main = f;
  vault::Record r = SignedIn();
  r.quick = c;
  Store(r);
  auto owner = MakeOwner();
  ASSERT_FALSE(owner->Restore(ctx_));
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  const uint64_t generation = owner->Snapshot().generation;
  // The phase alone would allow both operations, so the active flow is what stops them, and it has
  // its own error, ErrInProgress, rather than ErrNotAvailable.
  EXPECT_EQ(owner->Validate(ctx_), ErrInProgress);
  EXPECT_EQ(owner->Refresh(ctx_), ErrInProgress);
  EXPECT_EQ(owner->Snapshot().generation, generation);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  // No account request went out, which shows that the refusal comes before any network call and
  // not after a wasted one.
  EXPECT_EQ(fake_->CountRequests(fakeaccount::kAccountPath), 0u);
}

// The snapshot's closed sets print as the texts the shell and the tools show.
TEST(SnapshotTextsTest, EveryValueKeepsItsText) {
  // The expected texts are written out by hand rather than derived, so changing one in the code
  // fails here. A value added to an enum needs its own row, because the loops visit only what is
  // listed.
  const std::vector<std::pair<Phase, std::string_view>> phases = {
      {Phase::kUnrestored, "unrestored"},
      {Phase::kRestoring, "restoring"},
      {Phase::kRestoreFailed, "restore_failed"},
      {Phase::kSignedOut, "signed_out"},
      {Phase::kSigningIn, "signing_in"},
      {Phase::kSessionStored, "session_stored"},
      {Phase::kStorageFailed, "storage_failed"},
      {Phase::kRefreshing, "refreshing"},
      {Phase::kRequestFailed, "request_failed"},
      {Phase::kValidating, "validating"},
      {Phase::kRegistering, "registering"},
      {Phase::kLoadingCountries, "loading_countries"},
      {Phase::kSigningOut, "signing_out"},
      {Phase::kLogoutFailed, "logout_failed"},
  };
  for (const auto& [value, text] : phases) EXPECT_EQ(json::EnumName(value), text);
  const std::vector<std::pair<Access, std::string_view>> accesses = {
      {Access::kRejected, "rejected"},
      {Access::kUnavailable, "unavailable"},
      {Access::kUnchecked, "unchecked"},
      {Access::kExpired, "expired"},
      {Access::kRestricted, "restricted"},
      {Access::kPending, "pending"},
      {Access::kProvisioning, "provisioning"},
      {Access::kQuotaLimited, "quota_limited"},
      {Access::kAvailable, "available"},
  };
  for (const auto& [value, text] : accesses) EXPECT_EQ(json::EnumName(value), text);
  const std::vector<std::pair<CountryStatus, std::string_view>> country_statuses = {
      {CountryStatus::kMissing, "missing"}, {CountryStatus::kLoading, "loading"},
      {CountryStatus::kReady, "ready"},     {CountryStatus::kFailed, "failed"},
      {CountryStatus::kCached, "cached"},   {CountryStatus::kExpired, "expired"},
  };
  for (const auto& [value, text] : country_statuses) EXPECT_EQ(json::EnumName(value), text);
  EXPECT_EQ(json::EnumName(TrafficKind::kUnlimited), "unlimited");
  EXPECT_EQ(json::EnumName(TrafficKind::kLimited), "limited");
}

}  // namespace
}  // namespace quilo::session
