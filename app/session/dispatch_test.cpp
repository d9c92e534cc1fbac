// Connect and resume dispatch, and the country catalogue with its first synchronisation, against
// the fake account API on a fake clock.
#include <gtest/gtest.h>

#include "app/session/testing/owner_fixture.h"
#include "core/account/origins.h"

namespace quilo::session {
namespace {

using fakeaccount::Answer;
using namespace std::chrono_literals;

// Dereferences the sum unchecked, so it suits only the small offsets used in these tests.
base::Time plus(const base::Time& t, base::Duration d) { return *t.Add(d); }

// What an action was handed.
struct Handed {
  int calls = 0;
  std::string token;
  std::string origin;

  // The returned action writes through this, so the Handed must outlive it. It always succeeds;
  // calls tells whether a dispatch got as far as the action.
  OriginAction Action() {
    return [this](const base::Context&, const base::Secret& t, std::string_view o) {
      ++calls;
      token = t.Reveal();
      origin = std::string(o);
      return base::Error();
    };
  }
};

class DispatchTest : public SessionTest {
 protected:
  // Stores the record and has a new owner restore from it, which is how these tests reach a given
  // session state. A restore error is reported without ending the test, so the owner is returned
  // either way.
  std::unique_ptr<Owner> Restored(const vault::Record& r) {
    Store(r);
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    EXPECT_FALSE(owner->Restore(ctx_));
    return owner;
  }
  void ServeBootstrap(const fakeaccount::BootstrapFixture& b) {
    fake_->On("GET", fakeaccount::kBootstrapPath, Answer::Json(200, b.Json()));
  }
};

// Runs once without custody, where the web origin is expected, and once with custody at another
// origin, which must then be the one handed over.
TEST_F(DispatchTest, AConnectHandsTheDeviceTokenAndTheTrustedOriginOver) {
  for (const std::string& origin : {std::string(), AltOrigin()}) {
    SCOPED_TRACE(origin.empty() ? "web origin" : origin);
    vault::Record r = SignedIn();
    if (!origin.empty()) r.quick = CustodyAt(origin, {origin});
    auto owner = Restored(r);
    Handed handed;
    ASSERT_FALSE(owner->ValidateAndDispatchDeviceOrigin(ctx_, handed.Action()));
    EXPECT_EQ(handed.calls, 1);
    EXPECT_EQ(handed.token, account_.device_token);
    EXPECT_EQ(handed.origin, origin.empty() ? account::webOrigin() : origin);

    // The action's own refusal comes back unchanged.
    const base::Error refused = base::Error::New("service refused");
    // Comparing with the same error object shows that dispatchLocked neither wraps nor replaces
    // what the action returns.
    EXPECT_EQ(owner->ValidateAndDispatchDevice(
                  ctx_, [&](const base::Context&, const base::Secret&) { return refused; }),
              refused);
  }
}

TEST_F(DispatchTest, ASessionThatMayNotConnectIsRefusedBeforeTheAction) {
  const base::Time now = Now();
  auto spent = fakeaccount::OverviewFixture::Free(account_.overview.account, now, 0);
  // Usage equal to the limit already counts as spent; it need not exceed it.
  spent.quota->used_bytes = spent.quota->limit_bytes;
  fake_->On("GET", fakeaccount::kAccountPath, Answer::Json(200, spent.Json()));
  auto owner = Restored(SignedIn());
  Handed handed;
  // The account request itself succeeds, so the refusal comes from the access check in
  // dispatchLocked and not from a failed validation.
  EXPECT_EQ(owner->ValidateAndDispatchDeviceOrigin(ctx_, handed.Action()), ErrNotAvailable);
  EXPECT_EQ(owner->Snapshot().access, Access::kQuotaLimited);
  EXPECT_EQ(handed.calls, 0);

  // Without a device there is no token to hand over.
  fake_->On("GET", fakeaccount::kAccountPath, Answer::Json(200, account_.overview.Json()));
  vault::Record bare = SignedIn();
  bare.device_id.clear();
  bare.device_token = base::Secret();
  // The first owner's record is removed before Restored stores the one without a device.
  ASSERT_FALSE(Vault()->Delete(ctx_));
  auto deviceless = Restored(bare);
  EXPECT_EQ(deviceless->ValidateAndDispatchDeviceOrigin(ctx_, handed.Action()), ErrNotAvailable);
  // The recovery dispatch skips validation and the access check, but it still needs a device token
  // to give away.
  EXPECT_EQ(deviceless->DispatchForServiceRecovery(ctx_, handed.Action()), ErrNotAvailable);
  EXPECT_EQ(handed.calls, 0);
}

TEST_F(DispatchTest, AnUntrustedAccountOriginRefusesBothDispatches) {
  auto owner = Restored(SignedIn());
  // The custody is swapped after the restore, so the session is otherwise fit to connect and the
  // origin is the reason for both refusals.
  OwnerTestAccess::SetQuick(*owner, CustodyAt("https://account.elsewhere.example", {}));
  Handed handed;
  EXPECT_EQ(owner->ValidateAndDispatchDeviceOrigin(ctx_, handed.Action()), ErrNotAvailable);
  EXPECT_EQ(owner->DispatchForServiceRecovery(ctx_, handed.Action()), ErrNotAvailable);
  EXPECT_EQ(handed.calls, 0);
}

TEST_F(DispatchTest, AResumeWorksWhileTheAccountAPIIsDown) {
  auto owner = Restored(SignedIn());
  // Every origin is refused, so the validation cannot succeed by way of another one.
  for (const std::string& origin : fake_->origins()) fake_->SetRefuse(origin, true);
  EXPECT_EQ(owner->Validate(ctx_), ErrRequestFailed);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kRequestFailed);

  Handed handed;
  // The validating dispatch stops at its validation and passes that error on, whereas the recovery
  // dispatch below works from the stored record alone.
  EXPECT_EQ(owner->ValidateAndDispatchDeviceOrigin(ctx_, handed.Action()), ErrRequestFailed);
  EXPECT_EQ(handed.calls, 0);
  ASSERT_FALSE(owner->DispatchForServiceRecovery(ctx_, handed.Action()));
  EXPECT_EQ(handed.calls, 1);
  EXPECT_EQ(handed.token, account_.device_token);
  EXPECT_EQ(handed.origin, account::webOrigin());
}

TEST_F(DispatchTest, ARejectedSessionIsNotResumed) {
  auto owner = Restored(SignedIn());
  fake_->Once("", "POST", fakeaccount::kRefreshPath, Answer::Status(401));
  EXPECT_EQ(owner->Refresh(ctx_), ErrRejected);
  Handed handed;
  // A rejection differs from an unreachable server: the record's token must not be used again,
  // even by the dispatch that asks the server nothing.
  EXPECT_EQ(owner->DispatchForServiceRecovery(ctx_, handed.Action()), ErrNotAvailable);
  EXPECT_EQ(handed.calls, 0);
}

TEST_F(DispatchTest, TheFirstSynchronisationRegistersTheDevice) {
  ServeBootstrap(fakeaccount::BootstrapFixture::Premium(Now()));
  vault::Record bare = SignedIn();
  bare.device_id.clear();
  bare.device_token = base::Secret();

  // The registration fails: the session says so in its own words.
  auto failing = Restored(bare);
  // The failure is set for one request only, so the second owner below can register at the same
  // path.
  fake_->Once("", "POST", fakeaccount::kDevicesPath, Answer::Status(500));
  EXPECT_EQ(failing->SyncCatalog(ctx_, account::DesktopPlatform::kWindows, "Quilo Desktop"),
            ErrAutoRegistration);
  // A failed registration must leave the stored record without a device, so that a later
  // synchronisation tries again.
  EXPECT_TRUE(Stored()->device_id.empty());

  ASSERT_FALSE(Vault()->Delete(ctx_));
  auto owner = Restored(bare);
  // One call covers the whole chain: registration, a second validation, then the bootstrap with
  // the new device token. The stored id and the ready list show both ends of it.
  ASSERT_FALSE(owner->SyncCatalog(ctx_, account::DesktopPlatform::kWindows, "Quilo Desktop"));
  EXPECT_EQ(Stored()->device_id, account_.device.id);
  const session::Snapshot s = owner->Snapshot();
  EXPECT_TRUE(s.device_registered);
  EXPECT_EQ(s.country_status, CountryStatus::kReady);
  EXPECT_EQ(s.countries, (std::vector<std::string>{"DE", "JP", "NL", "SE", "US"}));
}

TEST_F(DispatchTest, ASessionThatMayNotUseTheCatalogueLoadsNothing) {
  const auto pending =
      fakeaccount::OverviewFixture::Premium(fakeaccount::FixtureIdentities::Pending(Now()));
  fake_->On("GET", fakeaccount::kAccountPath, Answer::Json(200, pending.Json()));
  auto owner = Restored(SignedIn());
  // The same refused access gives two results: the synchronisation succeeds quietly, while the
  // explicit load reports that it is not available.
  ASSERT_FALSE(owner->SyncCatalog(ctx_, account::DesktopPlatform::kWindows, "Quilo Desktop"));
  EXPECT_EQ(owner->LoadCountries(ctx_), ErrNotAvailable);
  ASSERT_TRUE(fake_->Drain());
  EXPECT_EQ(fake_->CountRequests(fakeaccount::kBootstrapPath), 0u);
  EXPECT_EQ(fake_->CountRequests(fakeaccount::kDevicesPath), 0u);
  // The status is still kMissing and not kFailed, because loadCountries returns before it sets
  // kLoading.
  EXPECT_EQ(owner->Snapshot().country_status, CountryStatus::kMissing);
}

TEST_F(DispatchTest, TheCountriesAreReadyThenCachedForSevenDays) {
  const base::Time t0 = Now();
  auto bootstrap = fakeaccount::BootstrapFixture::Premium(t0);
  // Ten minutes of freshness put the first step, at 20 minutes, past the fresh period but well
  // inside the cache period.
  bootstrap.expires_at = plus(t0, 10min);
  ServeBootstrap(bootstrap);
  // Tokens that outlast the week, so that only the catalogue's own times count.
  vault::Record r = SignedIn();
  r.access_expires_at = plus(t0, 10 * 24h);
  auto owner = Restored(r);
  ASSERT_FALSE(owner->LoadCountries(ctx_));
  session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.country_status, CountryStatus::kReady);
  const std::vector<std::string> loaded = s.countries;
  ASSERT_FALSE(loaded.empty());

  struct Step {
    base::Duration after;  // since t0
    CountryStatus status;
    bool shown;
  };
  // The cache period excludes its end: one second before seven days the list is still shown, at
  // exactly seven days it is gone.
  for (const Step& step : std::vector<Step>{{20min, CountryStatus::kCached, true},
                                            {7 * 24h - 1s, CountryStatus::kCached, true},
                                            {7 * 24h, CountryStatus::kExpired, false}}) {
    SCOPED_TRACE(json::EnumName(step.status));
    // Each step is counted from t0, so the clock moves only by the difference: the second step
    // advances by seven days less 20 minutes and one second.
    clock_.Advance(plus(t0, step.after).Since(Now()));
    s = owner->Snapshot();
    EXPECT_EQ(s.country_status, step.status);
    EXPECT_EQ(s.countries, step.shown ? loaded : std::vector<std::string>{});
  }
}

TEST_F(DispatchTest, AFailedLoadKeepsTheOldListAsCached) {
  const base::Time t0 = Now();
  ServeBootstrap(fakeaccount::BootstrapFixture::Premium(t0));
  auto owner = Restored(SignedIn());
  ASSERT_FALSE(owner->LoadCountries(ctx_));
  const std::vector<std::string> loaded = owner->Snapshot().countries;

  fake_->Once("", "GET", fakeaccount::kBootstrapPath, Answer::Status(500));
  EXPECT_EQ(owner->LoadCountries(ctx_), ErrRequestFailed);
  const session::Snapshot s = owner->Snapshot();
  // A failed catalogue load does not mark the session as failed; the phase returns to
  // kSessionStored, and connecting stays possible.
  EXPECT_EQ(s.phase, Phase::kSessionStored);
  EXPECT_EQ(s.country_status, CountryStatus::kCached);
  EXPECT_EQ(s.countries, loaded);
}

// Two ways to be too late: an entitlement that ended a second ago, and a whole bootstrap made as
// of two hours ago. With no earlier list to fall back on, the status is kFailed and not kCached.
TEST_F(DispatchTest, ACatalogueThatHasAlreadyExpiredFails) {
  const base::Time t0 = Now();
  auto lapsed = fakeaccount::BootstrapFixture::Premium(t0);
  lapsed.entitlement_expires_at = plus(t0, -1s);
  auto stale = fakeaccount::BootstrapFixture::Premium(plus(t0, -2h));
  for (const auto& b : {lapsed, stale}) {
    ServeBootstrap(b);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    auto owner = Restored(SignedIn());
    EXPECT_EQ(owner->LoadCountries(ctx_), ErrRequestFailed);
    const session::Snapshot s = owner->Snapshot();
    EXPECT_EQ(s.phase, Phase::kSessionStored);
    EXPECT_EQ(s.country_status, CountryStatus::kFailed);
    EXPECT_TRUE(s.countries.empty());
  }
}

}  // namespace
}  // namespace quilo::session
