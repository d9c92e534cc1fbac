// The browser side of a login request against the fake account API on a fake clock: the address
// handed to the browser and the mark that it was opened, the one-shot return signal after the
// marked request signed in, and the provider options of the signed-out sign-in page.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/session/testing/owner_fixture.h"
#include "core/account/origins.h"
#include "testing/fakeaccount/quick.h"
#include "testing/testos/testos.h"

namespace quilo::session {
namespace {

using fakeaccount::Answer;
using namespace std::chrono_literals;

constexpr char kVerifier[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kExchangePath =
    std::string(fakeaccount::kQuickPrefix) + "login-requests/exchange";

class BrowserTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    fakeaccount::QuickFixture fixture = fakeaccount::QuickFixture::At(Now());
    fixture.clock = &clock_;
    fixture.flow_lifetime = 300s;
    fixture.session = account_.session;
    quick_ = fakeaccount::QuickServer::Serve(*fake_, "", fixture);
    fakeaccount::ServeWebPage(*fake_, "", fakeaccount::kDevicePagePath, {});
    fake_->On("GET", fakeaccount::kBootstrapPath,
              Answer::Json(200, fakeaccount::BootstrapFixture::Premium(Now()).Json()));
    stop_ = [](const base::Context&) { return base::Error(); };
  }

  // Login requests (and both providers) at the web origin alone.
  void OfferAtWebOrigin(bool telegram, bool google) {
    auto caps = fakeaccount::QuickCapabilitiesFixture::At({account::webOrigin()});
    caps.telegram = telegram;
    caps.google = google;
    fake_->On(account::webOrigin(), "GET", account::kCapabilitiesPath,
              Answer::Json(200, caps.Json()));
  }

  std::unique_ptr<Owner> Restored() {
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    EXPECT_FALSE(owner->Restore(ctx_));
    OwnerTestAccess::Settle(*owner);
    return owner;
  }

  // A stored, signed-out login request through provider at stage, known to the fake; the
  // polling task's first poll is a minute away.
  account::QuickPrivateFlow StoreRequest(std::string_view stage, std::string provider,
                                         base::Duration expires_in = 200s) {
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
    f.expires_at = *Now().Add(expires_in == 0s ? 200s : expires_in);
    f.stage = std::string(stage);
    // A request still starting has no answer yet.
    if (stage == "starting") f.key.flow_id.clear();
    account::LoginRequestCustody l;
    l.browser_provider = std::move(provider);
    if (stage != "starting") l.device_grant = base::Secret("device-grant-1");
    if (stage == "pending" || stage == "completing") {
      l.user_code = "ABCD-EFGH";
      l.verification_uri = account::webOrigin() + "/app/auth/device?code=ABCD-EFGH";
    }
    l.next_poll_at = *Now().Add(60s);
    f.login_request = std::move(l);
    account::QuickCustody c = CustodyAt("", {});
    c.main = f;
    vault::Record r;
    r.quick = std::move(c);
    Store(r);
    return f;
  }

  std::shared_ptr<fakeaccount::QuickServer> quick_;
};

TEST_F(BrowserTest, OnlyALiveRequestsAddressIsHandedOutAndMarked) {
  struct Case {
    std::string name;
    std::string stage;
    base::Duration expires_in;
    bool live;
  };
  const std::vector<Case> cases = {
      {"pending", "pending", 200s, true},
      {"starting", "starting", 200s, false},
      {"unknown", "unknown", 200s, false},
      {"past its deadline", "pending", 0s, false},
  };
  const std::string address = account::webOrigin() + "/app/auth/device?code=ABCD-EFGH";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    StoreRequest(c.stage, "google", c.expires_in);
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    (void)owner->Restore(ctx_);
    clock_.Advance(c.expires_in == 0s ? 200s : 0s);
    auto uri = owner->LoginRequestBrowserURI();
    if (!c.live) {
      EXPECT_EQ(uri.error(), ErrNotAvailable);
      EXPECT_FALSE(owner->MarkLoginRequestBrowserOpened(address + "&provider=google"));
      continue;
    }
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(*uri, address + "&provider=google");
    // Byte for byte: the address without its provider, or with another, is not marked.
    EXPECT_FALSE(owner->MarkLoginRequestBrowserOpened(address));
    EXPECT_FALSE(owner->MarkLoginRequestBrowserOpened(address + "&provider=telegram"));
    EXPECT_TRUE(owner->MarkLoginRequestBrowserOpened(*uri));
  }
}

TEST_F(BrowserTest, TheReturnIsTakenOnceAfterTheMarkedRequestSignedIn) {
  struct Case {
    std::string name;
    bool mark;
    std::function<void(Owner&)> before_take;
    bool want;
  };
  const auto nothing = [](Owner&) {};
  const std::vector<Case> cases = {
      {"marked", true, nothing, true},
      {"never marked", false, nothing, false},
      {"the custody's epoch moved on", true,
       [](Owner& o) {
         account::QuickCustody c = *OwnerTestAccess::Quick(o);
         ++c.epoch;
         OwnerTestAccess::SetQuick(o, c);
       },
       false},
      {"another account stored", true,
       [this](Owner& o) {
         // A sign-out and a password sign-in of another account in between. The request's
         // polling task sleeps on the fake clock until its next poll, where it finds its flow
         // gone and ends.
         ASSERT_FALSE(o.Logout(ctx_));
         clock_.Advance(60s);
         OwnerTestAccess::Settle(o);
         fakeaccount::AccountFixture other = fakeaccount::AccountFixture::Verified(Now());
         other.session.account.customer.id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
         fake_->Once("", "POST", fakeaccount::kPasswordSessionPath,
                     Answer::Json(200, other.session.Json()));
         ASSERT_FALSE(o.SignIn(ctx_, "other@quilo-test.net", base::Secret("pw-123456789")));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Vault()->Delete(ctx_));
    const account::QuickPrivateFlow flow = StoreRequest("pending", "");
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    ASSERT_FALSE(owner->Restore(ctx_));
    if (c.mark) {
      ASSERT_TRUE(owner->MarkLoginRequestBrowserOpened(*owner->LoginRequestBrowserURI()));
    }
    EXPECT_FALSE(owner->TakeLoginRequestBrowserReturn());
    quick_->Approve(flow.key.flow_id);
    clock_.Advance(60s);
    // The request's own polling task, woken by the clock, may take the approval before this poll
    // does (this one then finds the flow busy or gone); either way the session is stored once
    // that poll is through.
    const base::Error polled = owner->PollLoginRequest(ctx_);
    ASSERT_TRUE(!polled || polled == ErrNotAvailable) << polled.Text();
    ASSERT_TRUE(
        testos::Eventually([&] { return owner->Snapshot().phase == Phase::kSessionStored; }));
    c.before_take(*owner);
    EXPECT_EQ(owner->TakeLoginRequestBrowserReturn(), c.want);
    EXPECT_FALSE(owner->TakeLoginRequestBrowserReturn());
    owner.reset();
    fake_->ClearRequests();
  }
}

TEST_F(BrowserTest, ProviderOptionsNameTheOriginsThatWonTheirProbes) {
  struct Case {
    std::string name;
    bool telegram;
    bool google;
    std::vector<BrowserProviderOption> want;
  };
  const std::vector<Case> cases = {
      {"one origin wins both", true, true, {{account::webOrigin(), {"telegram", "google"}}}},
      {"only google", false, true, {{account::webOrigin(), {"google"}}}},
      {"none answers", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferAtWebOrigin(c.telegram, c.google);
    auto owner = Restored();
    EXPECT_EQ(owner->BrowserProviderOptions(ctx_), c.want);
  }
  // Signed in: not asked at all.
  OfferAtWebOrigin(true, true);
  Store(SignedIn());
  auto owner = Restored();
  fake_->ClearRequests();
  EXPECT_TRUE(owner->BrowserProviderOptions(ctx_).empty());
  EXPECT_EQ(fake_->CountRequests(account::kCapabilitiesPath), 0u);
}

TEST_F(BrowserTest, ProviderOptionsWorkedOutWhileASignInStartedAreDropped) {
  auto owner = Restored();
  auto caps = fakeaccount::QuickCapabilitiesFixture::At({account::webOrigin()});
  Answer held = Answer::Json(200, caps.Json());
  held.hold = true;
  fake_->On(account::webOrigin(), "GET", account::kCapabilitiesPath, held);
  fake_->Hold();
  fake_->ClearRequests();
  std::promise<std::vector<BrowserProviderOption>> options;
  Go([&] { options.set_value(owner->BrowserProviderOptions(ctx_)); });
  ASSERT_TRUE(fake_->WaitForRequests(account::kCapabilitiesPath, 1));
  // Another operation begins in the meantime (as a sign-in does: the generation moves, the
  // session is busy).
  OwnerTestAccess::Preempt(*owner, /*cancel_running=*/false);
  fake_->Release();
  EXPECT_TRUE(options.get_future().get().empty());
}

}  // namespace
}  // namespace quilo::session
