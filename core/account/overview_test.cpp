/*
 * Checks Client::Account end to end: a fixture is turned into JSON, the fake server returns it
 * once, and the client must decode and judge it. The table test changes a good overview and
 * expects either the requested customer or ErrInvalidResponse. The other two tests look at the
 * decoded values, at the request as the server saw it, and at arguments that must be stopped
 * before any request.
 */
#include "core/account/overview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/account/client.h"
#include "core/account/testing/account_api.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::FixtureIdentities;
using fakeaccount::kAccountPath;
using fakeaccount::OverviewFixture;
using namespace std::chrono_literals;

using OverviewTest = AccountApiTest;

TEST_F(OverviewTest, OverviewValidityOverTheWire) {
  const FixtureIdentities verified = FixtureIdentities::Verified(now_);
  using Make = std::function<OverviewFixture()>;
  // Builds a maker that starts from a valid premium overview and applies one change. The inner
  // lambda captures by copy because the parameter change is gone by the time the loop calls
  // make().
  auto premium = [&](std::function<void(OverviewFixture&)> change) -> Make {
    return [=] {
      OverviewFixture o = OverviewFixture::Premium(verified);
      change(o);
      return o;
    };
  };
  struct Case {
    std::string name;
    Make make;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"premium", premium([](OverviewFixture&) {}), true},
      {"premium with a deletion scheduled",
       premium([&](OverviewFixture& o) { o.deletion_scheduled_at = *now_.Add(24h * 14); }), true},
      {"premium with a quota", premium([&](OverviewFixture& o) {
         // The quota comes from a free account and would be valid there, so the row fails only
         // because premium may not carry one.
         o.quota = OverviewFixture::Free(verified, now_, 10).quota;
       }),
       false},
      {"premium, not ad-free", premium([](OverviewFixture& o) { o.ad_free = false; }), false},
      {"unknown entitlement", premium([](OverviewFixture& o) { o.entitlement_kind = "trial"; }),
       false},
      {"free without quota", [&] { return OverviewFixture::Free(verified, now_, std::nullopt); },
       true},
      {"free with quota", [&] { return OverviewFixture::Free(verified, now_, 5'000); }, true},
      {"free and ad-free",
       [&] {
         auto o = OverviewFixture::Free(verified, now_, std::nullopt);
         o.ad_free = true;
         return o;
       },
       false},
      {"free, quota of limit 0",
       [&] {
         // The used amount stays at 0, so that the limit of 0 is the only thing wrong with this
         // quota.
         auto o = OverviewFixture::Free(verified, now_, 0);
         o.quota->limit_bytes = 0;
         return o;
       },
       false},
      {"free, quota used below zero", [&] { return OverviewFixture::Free(verified, now_, -1); },
       false},
      {"free, quota without roll-over time",
       [&] {
         auto o = OverviewFixture::Free(verified, now_, 0);
         o.quota->rolls_at = {};
         return o;
       },
       false},
      {"another customer", premium([](OverviewFixture& o) {
         // A well-formed id, so the row fails on the comparison with the id asked for and not on
         // its form.
         o.account.customer.id = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
       }),
       false},
      {"the customer id in upper case", premium([](OverviewFixture& o) {
         o.account.customer.id = "6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
       }),
       false},
      {"verified customer without e-mail",
       premium([](OverviewFixture& o) { o.account.customer.email.reset(); }), false},
      {"verified state, identities unverified",
       premium([](OverviewFixture& o) { o.account.identities->front().verified = false; }), false},
      {"identities missing", premium([](OverviewFixture& o) { o.account.identities.reset(); }),
       false},
      {"pending account",
       [&] { return OverviewFixture::Premium(FixtureIdentities::Pending(now_)); }, true},
      {"legacy form",
       [&] { return OverviewFixture::Premium(FixtureIdentities::Legacy(now_, true)); }, true},
  };
  // The same id is asked for in each row. The pending and legacy rows can therefore pass only if
  // their fixtures share the verified fixture's customer id.
  const std::string customer = verified.customer.id;
  for (const Case& c : cases) {
    // One answer is queued per row and used up by the call that follows, so rows do not see each
    // other's answers.
    fake_->Once("", "GET", kAccountPath, Answer::Json(200, c.make().Json()));
    auto o = client_->Account(ctx_, access_, customer);
    if (c.valid) {
      ASSERT_TRUE(o) << c.name << ": " << o.error().Text();
      EXPECT_EQ(o->customer.id, customer);
    } else {
      // An unexpected success ends the whole test here, because the next line reads an error that
      // a successful result does not have.
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error(), ErrInvalidResponse) << c.name;
    }
  }
}

TEST_F(OverviewTest, ReadsTheAccountAndItsVerifiedIdentity) {
  OverviewFixture f = OverviewFixture::Free(FixtureIdentities::Verified(now_), now_, 1234);
  f.deletion_scheduled_at = *now_.Add(24h);
  fake_->Once("", "GET", kAccountPath, Answer::Json(200, f.Json()));
  auto o = client_->Account(ctx_, access_, f.account.customer.id);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_TRUE(o->HasVerifiedIdentity());
  EXPECT_EQ(o->entitlement.kind, "free");
  ASSERT_TRUE(o->quota);
  EXPECT_EQ(o->quota->used_bytes, 1234);
  // The time has gone through JSON and back and must still equal the one set in the fixture.
  EXPECT_EQ(o->deletion_scheduled_at, f.deletion_scheduled_at);
  auto seen = Seen(kAccountPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer access-token-1");

  OverviewFixture pending = OverviewFixture::Premium(FixtureIdentities::Pending(now_));
  fake_->Once("", "GET", kAccountPath, Answer::Json(200, pending.Json()));
  auto p = client_->Account(ctx_, access_, pending.account.customer.id);
  ASSERT_TRUE(p) << p.error().Text();
  // A pending account is a valid overview, so Account succeeds, yet it has no verified identity.
  // Callers that need one must ask separately.
  EXPECT_FALSE(p->HasVerifiedIdentity());
}

TEST_F(OverviewTest, BadArgumentsAreRefusedBeforeSending) {
  const std::string customer = account_.overview.account.customer.id;
  EXPECT_EQ(client_->Account(ctx_, access_, "6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B").error(),
            ErrInvalidCredentials);
  EXPECT_EQ(client_->Account(ctx_, access_, "00000000-0000-0000-0000-000000000000").error(),
            ErrInvalidCredentials);
  // 513 bytes is one more than a secret may have; the customer id is good here, so the token alone
  // causes the refusal.
  EXPECT_EQ(client_->Account(ctx_, base::Secret(std::string(513, 'a')), customer).error(),
            ErrInvalidCredentials);
  // The error code does not show when the refusal happened; the empty request list proves that
  // nothing was sent.
  EXPECT_TRUE(Seen(kAccountPath).empty());
}

}  // namespace
}  // namespace quilo::account
