#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/account/client.h"
#include "core/account/origins.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::QuickCapabilitiesFixture;
using fakeaccount::WebPageFixture;
using ::testing::ElementsAre;

const std::string& alt1() { return ConfiguredAccountOrigins()[2]; }
const std::string& alt2() { return ConfiguredAccountOrigins()[3]; }

class EndpointTest : public FakeOriginsTest {
 protected:
  void Capabilities(const std::string& origin, const QuickCapabilitiesFixture& caps) {
    fake_->On(origin, "GET", std::string(kCapabilitiesPath), Answer::Json(200, caps.Json()));
  }
  void Offer(const std::string& origin) {
    Capabilities(origin, QuickCapabilitiesFixture::At({origin}));
  }

  // Candidates every probe of which fails but where a test says otherwise.
  void SetUp() override {
    FakeOriginsTest::SetUp();
    if (HasFatalFailure()) return;
    fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), Answer::Status(503));
  }
};

TEST_F(EndpointTest, EmailModeTakesAnOriginOfferingTheMethodForItself) {
  QuickCapabilitiesFixture no_email = QuickCapabilitiesFixture::At({webOrigin()});
  no_email.email_otp = false;
  Capabilities(webOrigin(), no_email);
  // Listed with a trailing slash: not this origin.
  Capabilities(alt1(), QuickCapabilitiesFixture::At({alt1() + "/"}));
  fake_->On(controlOrigin(), "GET", std::string(kCapabilitiesPath),
            Answer::Json(301, QuickCapabilitiesFixture::At({controlOrigin()}).Json()));
  // Contract version 2 is not spoken here, at first.
  QuickCapabilitiesFixture v3 = QuickCapabilitiesFixture::At({alt2()});
  v3.contract_versions = {1, 3};
  Capabilities(alt2(), v3);
  {
    Client client = SelectorClient();
    auto got = client.SelectQuickEndpoint(ctx_, "", "email", false);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == ErrUnreachable);
  }
  Capabilities(alt2(), QuickCapabilitiesFixture::At({alt2()}));

  Client client = SelectorClient();
  auto got = client.SelectQuickEndpoint(ctx_, "", "email", false);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->client.origin(), alt2());
  EXPECT_FALSE(got->client.hasSelector());
  EXPECT_TRUE(got->capabilities.quick_auth.EmailAvailable(alt2()));
  // Probes ask with no-store alone and never fetch pages outside login-request mode.
  ASSERT_TRUE(fake_->Drain());
  for (const auto& r : fake_->Requests()) {
    EXPECT_NE(r.path, fakeaccount::kDevicePagePath);
    if (r.path == kCapabilitiesPath) {
      EXPECT_THAT(r.HeaderNames(), ElementsAre("Host", "Cache-Control")) << r.origin;
    }
  }

  // With e-mail offered nowhere, nothing is chosen.
  Capabilities(alt2(), no_email);
  auto none = client.SelectQuickEndpoint(ctx_, "", "email", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error() == ErrUnreachable);
  // The empty method needs no flag: the web origin offers quick sign-in for itself.
  auto any = client.SelectQuickEndpoint(ctx_, "", "", false);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->client.origin(), webOrigin());
}

TEST_F(EndpointTest, MethodsAndPreferredOrigins) {
  QuickCapabilitiesFixture web = QuickCapabilitiesFixture::At({webOrigin()});
  web.telegram = false;
  Capabilities(webOrigin(), web);
  Offer(alt1());
  Client client = SelectorClient();
  auto telegram = client.SelectQuickEndpoint(ctx_, "", "telegram", false);
  ASSERT_TRUE(telegram.has_value());
  EXPECT_EQ(telegram->client.origin(), alt1());

  // A preferred origin must be a candidate; it wins only when its probe succeeds.
  ClearRequests(client);
  for (auto [preferred, login] : {std::pair{kEdgeA, false}, std::pair{controlOrigin(), true},
                                  std::pair{webOrigin() + "/", false}}) {
    auto got = client.SelectQuickEndpoint(ctx_, preferred, "", login);
    ASSERT_FALSE(got.has_value()) << preferred;
    EXPECT_TRUE(got.error() == ErrInvalidResponse) << preferred;
  }
  // The web origin's answer is held: the preferred origin answers first and wins, and the
  // selection returns without waiting for the loser, whose probe is cancelled.
  Answer held = Answer::Json(200, web.Json());
  held.hold = true;
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), held);
  auto preferred = client.SelectQuickEndpoint(ctx_, alt1(), "google", false);
  ASSERT_TRUE(preferred.has_value());
  EXPECT_EQ(preferred->client.origin(), alt1());
  fake_->Release();
  Capabilities(webOrigin(), web);
  auto failing = client.SelectQuickEndpoint(ctx_, alt2(), "telegram", false);
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->client.origin(), alt1());

  // A method outside the set is refused before anything is sent.
  ClearRequests(client);
  for (const char* method : {"apple", "Email", "password"}) {
    auto got = client.SelectQuickEndpoint(ctx_, "", method, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == ErrInvalidResponse);
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(EndpointTest, BoundClientsRaceTheirOwnOriginAlone) {
  Offer(controlOrigin());
  auto bound = SelectorClient().ForAccountOrigin(controlOrigin());
  ASSERT_TRUE(bound.has_value());
  auto plain = bound->SelectQuickEndpoint(ctx_, "", "email", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->client.origin(), controlOrigin());
  // Login requests never use the control API origin: no candidates are left.
  auto login = bound->SelectQuickEndpoint(ctx_, "", "", true);
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error() == ErrUnreachable);
}

TEST_F(EndpointTest, LoginRequestModeNeedsTheWholeDevicePage) {
  WebPageFixture page;
  page.preloads = {"/_nuxt/vendor.js"};
  for (const std::string& o : {webOrigin(), alt1(), alt2()}) Offer(o);
  QuickCapabilitiesFixture no_login = QuickCapabilitiesFixture::At({controlOrigin()});
  Capabilities(controlOrigin(), no_login);
  // alt1: one script answers 404. alt2: the page is not a complete front-end page. The web
  // origin serves everything, but holds its capabilities until the others have been tried.
  fakeaccount::ServeWebPage(*fake_, alt1(), fakeaccount::kDevicePagePath, page);
  fake_->On(alt1(), "GET", "/_nuxt/vendor.js", Answer::Status(404));
  fake_->On(alt2(), "GET", fakeaccount::kDevicePagePath,
            Answer::Json(200, "<html><script type=\"module\" src=\"/a.js\"></script></html>"));
  fakeaccount::ServeWebPage(*fake_, webOrigin(), fakeaccount::kDevicePagePath, page);
  Answer held = Answer::Json(200, QuickCapabilitiesFixture::At({webOrigin()}).Json());
  held.hold = true;
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), held);

  Client client = SelectorClient();
  base::Result<QuickEndpoint> got = base::Fail(ErrUnreachable);
  std::thread select([&] { got = client.SelectQuickEndpoint(ctx_, "", "google", true); });
  ASSERT_TRUE(fake_->WaitForRequests("/_nuxt/vendor.js", 1));
  ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kDevicePagePath, 2));
  fake_->Release();
  select.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->client.origin(), webOrigin());
  EXPECT_TRUE(got->capabilities.quick_auth.LoginRequestAvailable(webOrigin()));
  // Every asset of the winner's page was fetched; the control origin was never asked.
  ASSERT_TRUE(fake_->Drain());
  for (const std::string& asset : page.Assets()) {
    EXPECT_EQ(fake_->Requests(webOrigin(), asset).size(), 1u) << asset;
  }
  EXPECT_TRUE(fake_->Requests(controlOrigin(), std::string(kCapabilitiesPath)).empty());

  // A style sheet that fails leaves no origin to choose.
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, QuickCapabilitiesFixture::At({webOrigin()}).Json()));
  fake_->On(webOrigin(), "GET", "/_nuxt/entry.css", Answer::Status(500));
  auto broken = client.SelectQuickEndpoint(ctx_, "", "google", true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error() == ErrUnreachable);
}

TEST_F(EndpointTest, SelectionEndsAtItsLimitOnTheClientsClock) {
  Answer held = Answer::Json(200, QuickCapabilitiesFixture::At({webOrigin()}).Json());
  held.hold = true;
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), held);
  Client client = SelectorClient();
  base::Result<QuickEndpoint> got = base::Fail(ErrUnreachable);
  std::thread select([&] { got = client.SelectQuickEndpoint(ctx_, "", "email", false); });
  // The other origins fail at once; the held probe keeps the race open until the limit.
  ASSERT_TRUE(fake_->WaitForRequests(std::string(kCapabilitiesPath), 4));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(std::chrono::seconds(10));
  select.join();
  fake_->Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error() == base::ErrDeadlineExceeded) << got.error().Text();
}

}  // namespace
}  // namespace quilo::account
