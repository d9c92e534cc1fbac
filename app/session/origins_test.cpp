// Which account origins the session trusts and to which one it binds its API, with the standard
// client and with a substitute API.
#include <gtest/gtest.h>

#include "core/account/origins.h"
#include "app/session/testing/owner_fixture.h"

namespace quilo::session {
namespace {

account::QuickPrivateFlow flowAt(std::string kind, std::string origin) {
  account::QuickPrivateFlow f;
  f.reservation = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
  f.key = {"", "", base::Secret(std::string(43, 'v')), base::Secret("idem-1")};
  f.kind = std::move(kind);
  f.purpose = "login";
  f.origin = std::move(origin);
  f.installation_id = kInstall;
  f.epoch = 2;
  f.stage = "starting";
  return f;
}

std::string upperHost(std::string origin) {
  for (size_t i = 8; i < origin.size(); ++i) {
    if (origin[i] >= 'a' && origin[i] <= 'z') origin[i] = static_cast<char>(origin[i] - 'a' + 'A');
  }
  return origin;
}

// A substitute API that does not report its origin.
class Substitute final : public ForwardingAPI {
 public:
  using ForwardingAPI::ForwardingAPI;
};

// A substitute API that offers the login-request operations itself (they answer nothing).
class LoginSubstitute final : public ForwardingAPI, public LoginRequestAPI {
 public:
  using ForwardingAPI::ForwardingAPI;
  OriginAbilities Abilities() const override { return {.login_requests = this}; }
  account::WithError<account::LoginRequest> StartLoginRequest(
      const base::Context&, const account::NewLoginRequest&) const override {
    return {};
  }
  account::WithError<account::LoginExchangeResult> ExchangeLoginRequest(
      const base::Context&, const account::LoginExchangeCommand&) const override {
    return {};
  }
  base::Error CancelLoginRequest(const base::Context&,
                                 const account::LoginExchangeCommand&) const override {
    return {};
  }
};

class OriginsTest : public SessionTest {};

TEST_F(OriginsTest, WhichOriginsAreTrusted) {
  auto standard = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
  auto substitute = MakeOwner(
      false, std::make_shared<Substitute>(std::make_shared<ClientAPI>(SelectorClient())));
  // The custody has learnt an origin that is not built in.
  OwnerTestAccess::SetQuick(*substitute, CustodyAt("", {account::kEdgeA}));
  OwnerTestAccess::SetQuick(*standard, CustodyAt("", {account::kEdgeA}));

  const std::string web = account::webOrigin();
  struct Case {
    std::string origin;
    bool standard;
    bool substitute;
  };
  const std::vector<Case> cases = {
      {web, true, true},
      {AltOrigin(), true, true},
      {account::ConfiguredAccountOrigins()[4], true, true},
      {web + ":443", false, false},
      {upperHost(web), false, false},
      {web + "/", false, false},
      {web + "/app", false, false},
      {"http://" + web.substr(8), false, false},
      {" " + web, false, false},
      // Learnt by the custody, but neither built in nor listed by a catalogue.
      {account::kEdgeA, false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(OwnerTestAccess::Trusted(*standard, c.origin), c.standard);
    EXPECT_EQ(OwnerTestAccess::Trusted(*substitute, c.origin), c.substitute);
    if (!c.standard) {
      EXPECT_EQ(OwnerTestAccess::APIFor(*standard, c.origin).error(), ErrNotAvailable);
      EXPECT_EQ(OwnerTestAccess::LoginAPIFor(*standard, c.origin).error(), ErrNotAvailable);
    }
  }
}

TEST_F(OriginsTest, BindingFollowsTheAccountOriginOrTheActiveFlow) {
  const std::string web = account::webOrigin();
  struct Case {
    std::string name;
    std::optional<account::QuickCustody> custody;
    std::string bound;
  };
  account::QuickCustody email_flow = CustodyAt("", {AltOrigin()});
  email_flow.main = flowAt("email", AltOrigin());
  account::QuickCustody login_flow = CustodyAt(AltOrigin(), {AltOrigin()});
  login_flow.main = flowAt("login_requests", web);
  const std::vector<Case> cases = {
      {"no custody", std::nullopt, web},
      {"an account origin", CustodyAt(AltOrigin(), {AltOrigin()}), AltOrigin()},
      {"an e-mail flow elsewhere", email_flow, AltOrigin()},
      {"a login request keeps the account origin", login_flow, AltOrigin()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
    const std::shared_ptr<API> before = OwnerTestAccess::BoundAPI(*owner);
    OwnerTestAccess::SetQuick(*owner, c.custody);
    ASSERT_FALSE(OwnerTestAccess::Bind(*owner));
    const std::shared_ptr<API> after = OwnerTestAccess::BoundAPI(*owner);
    EXPECT_EQ(OriginOf(after), c.bound);
    // The client already serving the origin stays; another origin gets a client of its own
    // that shares the selector.
    EXPECT_EQ(after == before, c.bound == web);
    const account::Client* client = after->Abilities().client;
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->hasSelector());
  }
}

TEST_F(OriginsTest, ALoginRequestGetsAClientForExactlyItsOrigin) {
  auto owner = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
  auto login = OwnerTestAccess::LoginAPIFor(*owner, AltOrigin());
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  const auto* client = dynamic_cast<const ClientAPI*>(login->get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->client().origin(), AltOrigin());
  EXPECT_FALSE(client->client().hasSelector());
}

TEST_F(OriginsTest, ASubstituteServesOnlyTheWebOriginUnlessItCanMakeOthers) {
  auto owner = MakeOwner(
      false, std::make_shared<Substitute>(std::make_shared<ClientAPI>(SelectorClient())));
  const std::shared_ptr<API> current = OwnerTestAccess::BoundAPI(*owner);
  auto web = OwnerTestAccess::APIFor(*owner, account::webOrigin());
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(*web, current);
  EXPECT_EQ(OwnerTestAccess::APIFor(*owner, AltOrigin()).error(), ErrNotAvailable);
  // It offers no login-request operations.
  EXPECT_EQ(OwnerTestAccess::LoginAPIFor(*owner, account::webOrigin()).error(), ErrNotAvailable);

  // Bound to an origin it cannot serve: the binding fails and the API stays.
  OwnerTestAccess::SetQuick(*owner, CustodyAt(AltOrigin(), {AltOrigin()}));
  EXPECT_EQ(OwnerTestAccess::Bind(*owner), ErrNotAvailable);
  EXPECT_EQ(OwnerTestAccess::BoundAPI(*owner), current);
}

// A substitute that declares the login-request operations serves them at the origin it serves,
// sharing its own ownership; it cannot serve them at an origin it cannot serve.
TEST_F(OriginsTest, ASubstituteServesTheLoginRequestsItDeclares) {
  auto api = std::make_shared<LoginSubstitute>(std::make_shared<ClientAPI>(SelectorClient()));
  auto owner = MakeOwner(false, api);
  auto login = OwnerTestAccess::LoginAPIFor(*owner, account::webOrigin());
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  EXPECT_EQ(login->get(), static_cast<const LoginRequestAPI*>(api.get()));
  EXPECT_FALSE(login->owner_before(api) || api.owner_before(*login));
  EXPECT_EQ(OwnerTestAccess::LoginAPIFor(*owner, AltOrigin()).error(), ErrNotAvailable);
}

TEST_F(OriginsTest, ARestoreThatCannotBindFailsAndMayBeTriedAgain) {
  vault::Record r = SignedIn();
  r.quick = CustodyAt(AltOrigin(), {AltOrigin()});
  Store(r);
  auto owner = MakeOwner(
      false, std::make_shared<Substitute>(std::make_shared<ClientAPI>(SelectorClient())));
  EXPECT_EQ(owner->Restore(ctx_), ErrNotAvailable);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kRestoreFailed);
  EXPECT_EQ(owner->Snapshot().account_id, "");

  r.quick = CustodyAt("", {});
  Store(r);
  ASSERT_FALSE(owner->Restore(ctx_));
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
}

}  // namespace
}  // namespace quilo::session
