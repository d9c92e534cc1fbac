// Session validation, token renewal by refresh token and by device login key, the access value,
// the traffic summary and the maintenance loop, against the fake account API on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/session/testing/owner_fixture.h"

namespace quilo::session {
namespace {

using fakeaccount::Answer;
using namespace std::chrono_literals;

base::Time plus(const base::Time& t, base::Duration d) { return *t.Add(d); }

class ValidationTest : public SessionTest {
 protected:
  // A restored owner over a stored record.
  std::unique_ptr<Owner> Restored(const vault::Record& r, bool with_keys = false) {
    Store(r);
    auto owner = MakeOwner(with_keys);
    EXPECT_FALSE(owner->Restore(ctx_));
    return owner;
  }
  void ServeOverview(const fakeaccount::OverviewFixture& o) {
    fake_->On("GET", fakeaccount::kAccountPath, Answer::Json(200, o.Json()));
  }
  size_t Count(std::string_view path) {
    EXPECT_TRUE(fake_->Drain());
    return fake_->CountRequests(path);
  }
};

TEST_F(ValidationTest, TheOverviewDecidesTheAccessValue) {
  const base::Time now = Now();
  const auto verified = account_.overview.account;
  auto pending = fakeaccount::FixtureIdentities::Pending(now);
  auto provisioning = verified;
  provisioning.verification_state = "provisioning";
  auto premium = fakeaccount::OverviewFixture::Premium(verified);
  auto deleted = premium;
  deleted.deletion_scheduled_at = plus(now, 24h);
  auto lapsed = premium;
  lapsed.entitlement_expires_at = plus(now, -1s);
  auto provisioning_lapsed = fakeaccount::OverviewFixture::Premium(provisioning);
  provisioning_lapsed.entitlement_expires_at = plus(now, -1s);
  auto spent = fakeaccount::OverviewFixture::Free(verified, now, 0);
  spent.quota->used_bytes = spent.quota->limit_bytes;
  auto exhausted = fakeaccount::OverviewFixture::Free(verified, now, 1);
  exhausted.quota->exhausted_at = now;
  auto cut_off = fakeaccount::OverviewFixture::Free(verified, now, 1);
  cut_off.quota->disconnect_at = plus(now, -1s);
  auto free_left = fakeaccount::OverviewFixture::Free(verified, now, 1);
  free_left.quota->disconnect_at = plus(now, 1h);

  struct Case {
    std::string name;
    fakeaccount::OverviewFixture overview;
    Access access;
    std::string plan;
    std::optional<TrafficSummary> traffic;
  };
  const int64_t limit = spent.quota->limit_bytes;
  const TrafficSummary unlimited{TrafficKind::kUnlimited, 0, 0, false};
  const auto limited = [limit](int64_t left) {
    return TrafficSummary{TrafficKind::kLimited, limit, left, false};
  };
  const std::vector<Case> cases = {
      {"premium", premium, Access::kAvailable, "premium", unlimited},
      {"deletion scheduled", deleted, Access::kRestricted, "premium", std::nullopt},
      {"e-mail pending", fakeaccount::OverviewFixture::Premium(pending), Access::kPending,
       "premium", unlimited},
      {"provisioning", fakeaccount::OverviewFixture::Premium(provisioning),
       Access::kProvisioning, "premium", unlimited},
      {"entitlement lapsed", lapsed, Access::kRestricted, "premium", std::nullopt},
      {"provisioning, entitlement lapsed", provisioning_lapsed, Access::kProvisioning, "premium",
       std::nullopt},
      {"quota spent", spent, Access::kQuotaLimited, "free", limited(0)},
      {"quota exhausted", exhausted, Access::kQuotaLimited, "free", limited(limit - 1)},
      {"past disconnect time", cut_off, Access::kQuotaLimited, "free", limited(limit - 1)},
      {"free with quota left", free_left, Access::kAvailable, "free", limited(limit - 1)},
  };
  auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
  Store(SignedIn());
  ASSERT_FALSE(owner->Restore(ctx_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOverview(c.overview);
    ASSERT_FALSE(owner->Validate(ctx_));
    const session::Snapshot s = owner->Snapshot();
    EXPECT_EQ(s.phase, Phase::kSessionStored);
    EXPECT_EQ(s.access, c.access);
    EXPECT_EQ(s.plan, c.plan);
    EXPECT_EQ(s.identity_state, c.overview.account.identity_state.value_or(""));
    EXPECT_EQ(s.traffic, c.traffic);
  }
}

TEST_F(ValidationTest, AnUnchangedRecordIsNotSavedAgainAndAChangedOneIs) {
  auto owner = Restored(SignedIn());
  const int writes = Writes();
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(owner->Snapshot().email, *account_.overview.account.customer.email);

  // The account's identities changed at the server: the record follows and is saved.
  auto changed = account_.overview;
  changed.account.identities->push_back(
      {"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", "google", true});
  ServeOverview(changed);
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(Writes(), writes + 1);
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->identities.size(), 2u);
  EXPECT_EQ(stored->identities[1].provider, "google");
}

TEST_F(ValidationTest, A401OnTheOverviewRenewsOnceAndValidatesAgain) {
  auto owner = Restored(SignedIn());
  fake_->Once("", "GET", fakeaccount::kAccountPath, Answer::Status(401));
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  EXPECT_EQ(owner->Snapshot().access, Access::kAvailable);
  EXPECT_EQ(Count(fakeaccount::kRefreshPath), 1u);
  EXPECT_EQ(Count(fakeaccount::kAccountPath), 2u);

  // Refused again after the renewal: the saved session is rejected and renewal stops.
  fake_->Once("", "GET", fakeaccount::kAccountPath, Answer::Status(401));
  fake_->Once("", "GET", fakeaccount::kAccountPath, Answer::Status(401));
  EXPECT_EQ(owner->Validate(ctx_), ErrRejected);
  const session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kRequestFailed);
  EXPECT_EQ(s.access, Access::kRejected);
  EXPECT_EQ(Count(fakeaccount::kRefreshPath), 2u);
  EXPECT_FALSE(owner->RenewalDue(Now()));
}

TEST_F(ValidationTest, AFailedReadLeavesTheRecordAndMarksTheSessionUnavailable) {
  auto owner = Restored(SignedIn());
  for (const int status : {500, 503}) {
    SCOPED_TRACE(status);
    fake_->Once("", "GET", fakeaccount::kAccountPath, Answer::Status(status));
    EXPECT_EQ(owner->Validate(ctx_), ErrRequestFailed);
    EXPECT_EQ(owner->Snapshot().phase, Phase::kRequestFailed);
    EXPECT_EQ(owner->Snapshot().access, Access::kUnavailable);
    EXPECT_TRUE(owner->RenewalDue(Now()));
  }
  // An overview of another customer is no overview of this one.
  auto other = account_.overview;
  other.account.customer.id = "0e1d2c3b-4a59-4867-9f0e-1d2c3b4a5968";
  ServeOverview(other);
  EXPECT_EQ(owner->Validate(ctx_), ErrRequestFailed);
  EXPECT_EQ(owner->Snapshot().access, Access::kUnavailable);
  // The next good answer brings it back.
  ServeOverview(account_.overview);
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(owner->Snapshot().access, Access::kAvailable);
}

TEST_F(ValidationTest, TheTokensAreRenewedWithin30sOfTheirExpiry) {
  vault::Record r = SignedIn();
  r.access_expires_at = plus(Now(), 31s);
  auto owner = Restored(r);
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(Count(fakeaccount::kRefreshPath), 0u);
  EXPECT_FALSE(owner->RenewalDue(Now()));
  EXPECT_TRUE(owner->RenewalDue(plus(Now(), 1s)));

  clock_.Advance(1s);
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(Count(fakeaccount::kRefreshPath), 1u);
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->access_expires_at, account_.session.access_expires_at);
  EXPECT_EQ(stored->refresh_expires_at, account_.session.refresh_expires_at);
  EXPECT_FALSE(owner->RenewalDue(Now()));
}

TEST_F(ValidationTest, TheDeviceLoginKeyIsEnrolledAndRenewsAnExpiredSession) {
  // What the device-key sign-in hands out a month from now.
  fakeaccount::DeviceKeyFixture keys = fakeaccount::DeviceKeyFixture::For(account_, clock_);
  keys.session = fakeaccount::SessionFixture::For(account_.session.account, plus(Now(), 31 * 24h));
  keys.session.access_token = "access-token-by-key";
  key_server_ = fakeaccount::DeviceKeyServer::Serve(*fake_, "", keys);

  auto owner = Restored(SignedIn(), /*with_keys=*/true);
  ASSERT_FALSE(owner->Validate(ctx_));
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->login_key_id.empty());
  EXPECT_TRUE(stored->login_key_ref.starts_with("soft:")) << stored->login_key_ref;
  EXPECT_TRUE(key_server_->Point(stored->login_key_id).has_value());

  // A month later the refresh token has expired: the key signs the server's challenge instead.
  clock_.Advance(31 * 24h);
  EXPECT_TRUE(owner->RenewalDue(Now()));
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(key_server_->Recoveries(), 1u);
  EXPECT_EQ(Count(fakeaccount::kRefreshPath), 0u);
  auto renewed = Stored();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->access_token.Reveal(), "access-token-by-key");
  EXPECT_EQ(renewed->refresh_expires_at, keys.session.refresh_expires_at);
  EXPECT_EQ(renewed->login_key_id, stored->login_key_id);  // never enrolled twice
  EXPECT_EQ(owner->Snapshot().access, Access::kAvailable);

  // The server refuses the refresh token: the key takes over.
  fake_->Once("", "POST", fakeaccount::kRefreshPath, Answer::Status(401));
  ASSERT_FALSE(owner->Refresh(ctx_));
  EXPECT_EQ(key_server_->Recoveries(), 2u);

  // The key is gone from the key store: the saved session is rejected.
  ASSERT_FALSE(keys_->Delete(ctx_, stored->login_key_ref));
  fake_->Once("", "POST", fakeaccount::kRefreshPath, Answer::Status(401));
  EXPECT_EQ(owner->Refresh(ctx_), ErrRejected);
  EXPECT_EQ(owner->Snapshot().access, Access::kRejected);
  EXPECT_EQ(key_server_->Recoveries(), 2u);
}

TEST_F(ValidationTest, WithoutRefreshTokenOrKeyThereIsNothingToRenewWith) {
  vault::Record r = SignedIn();
  r.access_expires_at = plus(Now(), -2h);
  r.refresh_expires_at = plus(Now(), -1h);
  auto owner = Restored(r);
  EXPECT_EQ(owner->Snapshot().access, Access::kExpired);
  EXPECT_FALSE(owner->RenewalDue(Now()));
  EXPECT_EQ(owner->Validate(ctx_), ErrNotAvailable);
  EXPECT_EQ(owner->Refresh(ctx_), ErrNotAvailable);
  EXPECT_EQ(Count(fakeaccount::kRefreshPath), 0u);
  EXPECT_EQ(Count(fakeaccount::kAccountPath), 0u);
}

TEST_F(ValidationTest, TheTrafficIsReReadAtMostEvery30s) {
  auto free = fakeaccount::OverviewFixture::Free(account_.overview.account, Now(), 100);
  ServeOverview(free);
  auto owner = Restored(SignedIn());
  ASSERT_FALSE(owner->Validate(ctx_));
  const size_t reads = Count(fakeaccount::kAccountPath);
  const int64_t limit = free.quota->limit_bytes;

  auto used = free;
  used.quota->used_bytes = 400;
  ServeOverview(used);
  ASSERT_FALSE(owner->RefreshTraffic(ctx_));
  EXPECT_EQ(owner->Snapshot().traffic,
            (TrafficSummary{TrafficKind::kLimited, limit, limit - 400, false}));
  clock_.Advance(10s);
  ASSERT_FALSE(owner->RefreshTraffic(ctx_));
  EXPECT_EQ(Count(fakeaccount::kAccountPath), reads + 1);

  // A failed re-read keeps the figures and marks them stale.
  clock_.Advance(20s);
  fake_->Once("", "GET", fakeaccount::kAccountPath, Answer::Status(503));
  EXPECT_TRUE(owner->RefreshTraffic(ctx_));
  EXPECT_EQ(owner->Snapshot().traffic,
            (TrafficSummary{TrafficKind::kLimited, limit, limit - 400, true}));
  EXPECT_EQ(Count(fakeaccount::kAccountPath), reads + 2);
}

// A re-read belongs to the overview it was made for: once a validation brings a newer overview,
// a failed re-read shows that overview's figures (stale), never the older re-read's.
TEST_F(ValidationTest, AFailedReReadNeverBringsBackAnEarlierOverviewsFigures) {
  auto free = fakeaccount::OverviewFixture::Free(account_.overview.account, Now(), 100);
  ServeOverview(free);
  auto owner = Restored(SignedIn());
  ASSERT_FALSE(owner->Validate(ctx_));
  const int64_t limit = free.quota->limit_bytes;
  const auto summary = [limit](int64_t used, bool stale) {
    return TrafficSummary{TrafficKind::kLimited, limit, limit - used, stale};
  };

  auto reread = free;
  reread.quota->used_bytes = 400;
  ServeOverview(reread);
  ASSERT_FALSE(owner->RefreshTraffic(ctx_));
  EXPECT_EQ(owner->Snapshot().traffic, summary(400, false));

  auto validated = free;
  validated.quota->used_bytes = 700;
  ServeOverview(validated);
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_EQ(owner->Snapshot().traffic, summary(700, false));

  fake_->Once("", "GET", fakeaccount::kAccountPath, Answer::Status(503));
  EXPECT_TRUE(owner->RefreshTraffic(ctx_));
  EXPECT_EQ(owner->Snapshot().traffic, summary(700, true));

  // The next good re-read of this overview replaces the figures again.
  clock_.Advance(kTrafficInterval);
  auto later = free;
  later.quota->used_bytes = 900;
  ServeOverview(later);
  ASSERT_FALSE(owner->RefreshTraffic(ctx_));
  EXPECT_EQ(owner->Snapshot().traffic, summary(900, false));
}

// The loop renews when due, backs off 30, 60, 120, 240 and then 300 s after failures, re-reads
// nothing while quiet, and starts over after a success (calling the callback once access
// became available).
TEST_F(ValidationTest, TheMaintenanceLoopBacksOffAfterFailedRenewals) {
  vault::Record r = SignedIn();
  r.access_expires_at = plus(Now(), 20s);  // renewal due at once
  auto owner = Restored(r);
  fake_->On("POST", fakeaccount::kRefreshPath, Answer::Status(500));

  auto [loop_ctx, stop] = base::WithCancel(ctx_);
  std::atomic<int> called{0};
  const size_t waiters = clock_.Waiters();
  Go([&, loop_ctx = loop_ctx] { owner->Maintain(loop_ctx, {[&called] { ++called; }}); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(waiters + 1));

  // Ticks (in tens of seconds from the start) at which a renewal is tried.
  const std::vector<int> attempts = {1, 4, 10, 22, 46, 76, 106};
  size_t tried = 0;
  for (int tick = 1; tick <= attempts.back(); ++tick) {
    if (tick == attempts.back()) fake_->On("POST", fakeaccount::kRefreshPath,
                                           Answer::Json(200, account_.session.Json()));
    clock_.Advance(kMaintenanceTick);
    if (std::find(attempts.begin(), attempts.end(), tick) != attempts.end()) {
      ++tried;
      ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kRefreshPath, tried)) << "tick " << tick;
    }
  }
  // The success validated the session; the next tick re-reads the traffic, the one after that
  // is within 30 s of it and reads nothing.
  ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kAccountPath, 1));
  clock_.Advance(kMaintenanceTick);
  ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kAccountPath, 2));
  clock_.Advance(kMaintenanceTick);
  stop();
  for (auto& t : threads_) t.join();
  threads_.clear();

  EXPECT_EQ(Count(fakeaccount::kRefreshPath), attempts.size());
  EXPECT_EQ(Count(fakeaccount::kAccountPath), 2u);
  EXPECT_EQ(called.load(), 1);
  EXPECT_EQ(owner->Snapshot().access, Access::kAvailable);
}

}  // namespace
}  // namespace quilo::session
