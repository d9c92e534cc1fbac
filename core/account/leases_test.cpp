/*
 * Tests the lease checks on their own and the client's lease calls against a fake account server.
 * The first test builds lease JSON, alters at most one field and decodes it, so both the field
 * table and valid() are exercised. The fixture installs good answers for acquire, renew and close.
 * The client tests then put single answers in front with Once and look at the returned error or at
 * the requests the fake recorded.
 */
#include "core/account/leases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/account/client.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/device.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::kConnectionsPath;
using fakeaccount::LeaseFixture;
using namespace std::chrono_literals;

// Requires that the sum is representable, since the result is dereferenced directly.
base::Time Plus(const base::Time& t, base::Duration d) { return *t.Add(d); }

TEST(ConnectionLeaseTest, Validity) {
  const base::Time now = *base::Time::FromUnix(1'780'000'000);
  using Change = std::function<void(LeaseFixture&)>;
  struct Case {
    std::string name;
    Change change;
    bool valid;
  };
  // The limits are probed from both sides: 300 s passes and 301 s fails, 1 and 60 pass while 0 and
  // 61 fail. An expiry equal to now counts as expired.
  const std::vector<Case> cases = {
      {"as served", [](LeaseFixture&) {}, true},
      {"expires in 300 s", [&](LeaseFixture& l) { l.expires_at = Plus(now, 300s); }, true},
      {"expires in 301 s", [&](LeaseFixture& l) { l.expires_at = Plus(now, 301s); }, false},
      {"expires now", [&](LeaseFixture& l) { l.expires_at = now; }, false},
      {"expired", [&](LeaseFixture& l) { l.expires_at = Plus(now, -1s); }, false},
      {"renew after 0", [](LeaseFixture& l) { l.renew_after_seconds = 0; }, false},
      {"renew after 1", [](LeaseFixture& l) { l.renew_after_seconds = 1; }, true},
      {"renew after 60", [](LeaseFixture& l) { l.renew_after_seconds = 60; }, true},
      {"renew after 61", [](LeaseFixture& l) { l.renew_after_seconds = 61; }, false},
      {"credential version 0", [](LeaseFixture& l) { l.credential_version = 0; }, false},
      {"all-zero id",
       [](LeaseFixture& l) { l.connection_id = "00000000-0000-0000-0000-000000000000"; }, false},
      {"upper-case braced id",
       [](LeaseFixture& l) { l.connection_id = "{5F0C2A61-8D3E-4B7A-9C41-2E6F8A1D0B93}"; }, true},
  };
  for (const Case& c : cases) {
    LeaseFixture f = LeaseFixture::At(now);
    c.change(f);
    auto lease = json::DecodeLenient<ConnectionLease>(f.Json(), kMaxAnswer);
    ASSERT_TRUE(lease) << c.name << ": " << lease.error().Text();
    EXPECT_EQ(lease->valid(now), c.valid) << c.name;
  }
  // Malformed id text already fails in decoding, unlike the all-zero id above, which decodes and
  // is then refused by valid().
  EXPECT_FALSE(json::DecodeLenient<ConnectionLease>(R"({"connection_id":"not-a-uuid"})",
                                                    kMaxAnswer));
}

class LeaseClientTest : public PreparedClientTest {
 protected:
  void SetUp() override {
    PreparedClientTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this check stops the
    // lines below from running on a half-prepared fixture.
    if (HasFatalFailure()) return;
    lease_ = LeaseFixture::At(now_);
    id_ = *base::ParseUuid(lease_.connection_id);
    // The client builds its path from the parsed id's String(), so the fixture's id text has to be
    // in that same form for these routes to match.
    one_ = std::string(kConnectionsPath) + "/" + lease_.connection_id;
    fake_->On("POST", kConnectionsPath, Answer::Json(200, lease_.Json()));
    fake_->On("PUT", one_, Answer::Json(200, lease_.Json()));
    fake_->On("DELETE", one_, Answer::Status(202));
  }

  LeaseFixture lease_;
  base::Uuid id_;
  std::string one_;
  // Upper case here, lower case in the body that the first test expects: the id is parsed and
  // written out again.
  const base::Uuid attempt_ = *base::ParseUuid("A1B2C3D4-0000-4000-8000-00000000000A");
};

TEST_F(LeaseClientTest, AcquireRenewClose) {
  auto acquired = client_->AcquireConnection(ctx_, token_, attempt_);
  ASSERT_TRUE(acquired) << acquired.error().Text();
  EXPECT_EQ(acquired->id, id_);
  EXPECT_EQ(acquired->renew_after_seconds, 30);
  auto posts = fake_->Requests("", kConnectionsPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, R"({"attempt_id":"a1b2c3d4-0000-4000-8000-00000000000a"})");
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer device-token-1");

  auto renewed = client_->RenewConnection(ctx_, token_, id_);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(*renewed, *acquired);
  EXPECT_FALSE(client_->CloseConnection(ctx_, token_, id_));

  auto sent = fake_->Requests("", one_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[1].method, "DELETE");
  for (const auto& r : sent) EXPECT_EQ(r.body, "");
}

// Each case queues one answer with Once and makes the matching call straight away, so no case sees
// another's answer.
TEST_F(LeaseClientTest, AnswersThatAreRefused) {
  // A renewal that names another connection, though valid in itself.
  LeaseFixture other = lease_;
  other.connection_id = "11111111-2222-4333-8444-555555555555";
  fake_->Once("", "PUT", one_, Answer::Json(200, other.Json()));
  EXPECT_EQ(client_->RenewConnection(ctx_, token_, id_).error(), ErrInvalidResponse);

  LeaseFixture long_lease = lease_;
  long_lease.expires_at = Plus(now_, 301s);
  fake_->Once("", "POST", kConnectionsPath, Answer::Json(200, long_lease.Json()));
  EXPECT_EQ(client_->AcquireConnection(ctx_, token_, attempt_).error(), ErrInvalidResponse);

  // A close must be 202 with nothing in it.
  fake_->Once("", "DELETE", one_, Answer::Status(200));
  base::Error err = client_->CloseConnection(ctx_, token_, id_);
  // An unexpected status gives an APIError that carries it, even for 200; the 202 with a body
  // below gives ErrInvalidResponse instead.
  ASSERT_NE(base::As<APIError>(err), nullptr) << err.Text();
  EXPECT_EQ(base::As<APIError>(err)->status, 200);
  fake_->Once("", "DELETE", one_, Answer::Json(202, R"({"closed":true})"));
  EXPECT_EQ(client_->CloseConnection(ctx_, token_, id_), ErrInvalidResponse);

  // The account's previous connection is still being withdrawn.
  fake_->Once("", "POST", kConnectionsPath,
              Answer::Json(409, R"({"error":{"code":"CONNECTION_BUSY"}})"));
  auto busy = client_->AcquireConnection(ctx_, token_, attempt_);
  ASSERT_FALSE(busy);
  ASSERT_NE(base::As<APIError>(busy.error()), nullptr);
  // True only for 409 together with the withdrawal flag, so this also shows that the code in the
  // body was read.
  EXPECT_TRUE(base::As<APIError>(busy.error())->PendingWithdrawal());
}

TEST_F(LeaseClientTest, BadArgumentsSendNothing) {
  // The space makes the token fail validSecret while the ids passed with it are valid, so the
  // token check alone decides.
  const base::Secret spaced("device token");
  const base::Uuid zero{};
  EXPECT_EQ(client_->AcquireConnection(ctx_, spaced, attempt_).error(), ErrInvalidCredentials);
  EXPECT_EQ(client_->RenewConnection(ctx_, spaced, id_).error(), ErrInvalidCredentials);
  EXPECT_EQ(client_->CloseConnection(ctx_, spaced, id_), ErrInvalidCredentials);
  EXPECT_EQ(client_->AcquireConnection(ctx_, token_, zero).error(), ErrInvalidResponse);
  EXPECT_EQ(client_->RenewConnection(ctx_, token_, zero).error(), ErrInvalidResponse);
  EXPECT_EQ(client_->CloseConnection(ctx_, token_, zero), ErrInvalidResponse);
  // The errors alone could also come from a refused request; the empty log shows that nothing was
  // sent.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(LeaseClientTest, LeasesEnabledByTheCapabilities) {
  const std::string path(kCapabilitiesPath);
  struct Case {
    Answer answer;
    std::optional<bool> want;  // nullopt: an error
  };
  // A missing key means off, while a value of the wrong type or a failed status is an error and
  // not a plain false.
  const std::vector<Case> cases = {
      {Answer::Json(200, fakeaccount::DeviceCapabilitiesJson(true)), true},
      {Answer::Json(200, fakeaccount::DeviceCapabilitiesJson(false)), false},
      {Answer::Json(200, R"({"email_registration":true})"), false},
      {Answer::Json(200, R"({"connection_leases":"yes"})"), std::nullopt},
      {Answer::Status(500), std::nullopt},
  };
  for (const Case& c : cases) {
    fake_->Once(webOrigin(), "GET", path, c.answer);
    auto enabled = client_->ConnectionLeasesEnabled(ctx_);
    if (c.want) {
      ASSERT_TRUE(enabled) << enabled.error().Text();
      EXPECT_EQ(*enabled, *c.want);
    } else {
      EXPECT_FALSE(enabled);
    }
  }
  for (const auto& r : fake_->Requests("", path)) {
    // Requests carrying the contract header once must have no Authorization, since capabilities
    // are asked without the device token.
    if (r.Count("X-Quilo-Account-Contract") == 1) {
      EXPECT_EQ(r.Count("Authorization"), 0);
    }
  }
}

}  // namespace
}  // namespace quilo::account
