/*
 * Runs the backend against a filtering platform whose objects live in a state file in a temporary
 * directory, so that separate sessions, and even separate processes, see the same objects. The
 * tests change things through the Backend calls and then judge the outcome from outside: by
 * listing the stored objects through another session, or by asking the fake enforcer for the
 * verdict on a made-up connection. An Error converts to true when something failed, so
 * ASSERT_FALSE(b->Block()) demands success, while a Result converts to true when it holds a value.
 */
#include "service/trafficguard/backend.h"

#include <gtest/gtest.h>

#include "platform/wfp/testing/fake_enforcer.h"
#include "service/trafficguard/testing/permits.h"
#include "testing/netns/child.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::trafficguard {
namespace {

using fakes::Interface;
using fakes::Ip;
using fakes::Loopback;
using fakes::Own;

// GoogleTest builds a new fixture for each test, so no objects carry over from one test to the
// next. Within a test, whatever is opened through machine() shares one state file and one
// enforcer.
class BackendTest : public ::testing::Test {
 protected:
  wfp::Machine machine() { return {dir_.File("state"), enforcer_, nullptr}; }

  // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. After a
  // failure the caller gets a null pointer. The empty program path makes the backend take the app
  // id of the test program itself.
  std::unique_ptr<WindowsBackend> Open() {
    auto b = newWindowsBackend({machine(), ""});
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }
  // An independent look at the machine's filters.
  std::vector<wfp::Filter> Filters() {
    auto s = wfp::Session::Open(machine(), {"look", 0, 0});
    EXPECT_TRUE(s);
    auto h = (*s)->CreateFilterEnumHandle();
    auto all = (*s)->EnumFilters(*h, 10000);
    return all ? *all : std::vector<wfp::Filter>{};
  }
  // Selects by action alone, whichever session or program added the filter, so the block filters
  // drop out and foreign permits would show up.
  std::vector<wfp::Filter> Permits() {
    std::vector<wfp::Filter> out;
    for (auto& f : Filters()) {
      if (f.action == wfp::Action::kPermit) out.push_back(f);
    }
    return out;
  }
  std::unique_ptr<wfp::Session> Plain() {
    auto s = wfp::Session::Open(machine(), {"other program", 0, 0});
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  wfp::Connection To(std::string_view ip, uint16_t port, uint8_t proto, bool own) {
    wfp::Connection c;
    c.layer = Ip(ip).IsV4() ? wfp::Layer::kAleAuthConnectV4 : wfp::Layer::kAleAuthConnectV6;
    c.remote_address = Ip(ip);
    c.remote_port = port;
    c.protocol = proto;
    c.app_id = own ? app_id_ : "/usr/bin/other";
    return c;
  }
  wfp::Verdict Kernel(const wfp::Connection& c) { return wfp::Evaluate(enforcer_->current(), c); }

  tempdir::TempDir dir_;
  std::shared_ptr<wfp::FakeEnforcer> enforcer_ = std::make_shared<wfp::FakeEnforcer>();
  // Must equal the app id that a backend opened with an empty program path learns, otherwise
  // connections made with own true would match no own-process permit.
  std::string app_id_ = *wfp::AppIdOfRunningProgram();
};

// The keys are spelled out as text here instead of being taken from the constants, because a later
// run finds its objects by them: a changed constant must fail this test.
TEST_F(BackendTest, BlockMakesTheFixedObjectsOnceAndKeepsThem) {
  auto b = Open();
  EXPECT_EQ(*b->Blocked(), false);
  ASSERT_FALSE(b->Block());
  EXPECT_TRUE(*b->Blocked());
  EXPECT_FALSE(*b->StopRequested());

  auto s = Plain();
  auto provider = s->GetProviderByKey(GuidLiteral("601be694-525c-43e8-98b6-93d67739f4b1"));
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->name, "Quilo traffic protection");
  EXPECT_EQ(provider->flags, wfp::kProviderFlagPersistent);
  auto sublayer = s->GetSublayerByKey(GuidLiteral("2c85e24f-6c6f-48e6-af64-b9ad225da43b"));
  ASSERT_TRUE(sublayer);
  EXPECT_EQ(sublayer->weight, 0xFFFF);
  EXPECT_EQ(sublayer->provider_key, kProviderKey);

  const std::vector<wfp::Filter> filters = Filters();
  ASSERT_EQ(filters.size(), 4u);
  const char* keys[] = {"641e1971-5966-4a81-8365-9386e31b2a01",
                        "641e1971-5966-4a81-8365-9386e31b2a02",
                        "641e1971-5966-4a81-8365-9386e31b2a03",
                        "641e1971-5966-4a81-8365-9386e31b2a04"};
  // Comparing by index also checks the enumeration order, position 0 to 3. The last byte of the
  // key is the position plus one, so position 2 has the key ending in 03 and the inbound IPv4
  // layer.
  for (int i = 0; i < 4; ++i) {
    const wfp::Filter& f = filters[i];
    EXPECT_EQ(f.key.String(), keys[i]);
    EXPECT_EQ(f.name, "Quilo block unprotected traffic");
    EXPECT_EQ(f.layer, kLayerTable[i]);
    EXPECT_EQ(f.flags, wfp::kFilterFlagPersistent);
    EXPECT_EQ(f.weight, 1u);
    EXPECT_EQ(f.action, wfp::Action::kBlock);
    EXPECT_TRUE(f.conditions.empty());
  }
  // The program's own traffic is blocked as well while no exception has been installed.
  EXPECT_EQ(Kernel(To("203.0.113.1", 443, 6, true)), wfp::Verdict::kBlock);

  // Again: nothing is added.
  ASSERT_FALSE(b->Block());
  EXPECT_EQ(Filters(), filters);
}

// Each case plants one object under a system key with a property that differs from what Block
// would create, then expects a refusal and the planted objects unchanged.
TEST_F(BackendTest, ForeignOrChangedObjectsWithTheSystemKeysAreRefusedNotRepaired) {
  struct Case {
    const char* name;
    std::function<void(wfp::Session&)> plant;
  };
  auto provider = [](wfp::Session& s, uint32_t flags, std::string service = {}) {
    ASSERT_TRUE(s.AddProvider({kProviderKey, "x", flags, std::move(service)}));
  };
  auto sublayer = [](wfp::Session& s, uint32_t flags, uint16_t weight) {
    ASSERT_TRUE(s.AddSublayer({kSublayerKey, "x", flags, kProviderKey, weight}));
  };
  // Starts from the properties of a proper block filter and lets change alter one of them, so a
  // case states just its deviation. Provider and sublayer must be planted first, since the filter
  // refers to both by key.
  auto block = [](wfp::Session& s, int position, std::function<void(wfp::Filter&)> change) {
    wfp::Filter f;
    f.key = BlockFilterKey(position);
    f.name = "x";
    f.flags = wfp::kFilterFlagPersistent;
    f.provider_key = kProviderKey;
    f.sublayer_key = kSublayerKey;
    f.layer = kLayerTable[position];
    f.weight = 1;
    change(f);
    auto r = s.AddFilter(f);
    ASSERT_TRUE(r) << r.error().Text();
  };
  // The cases follow the order of dependence: provider, sublayer, block filters. Those for a later
  // object plant the earlier ones with the right flags and weight, so that the refusal comes from
  // the object under test.
  const Case cases[] = {
      {"provider not persistent", [&](wfp::Session& s) { provider(s, 0); }},
      {"provider with a service name",
       [&](wfp::Session& s) { provider(s, wfp::kProviderFlagPersistent, "svc"); }},
      {"provider disabled",
       [&](wfp::Session& s) {
         provider(s, wfp::kProviderFlagPersistent | wfp::kProviderFlagDisabled);
       }},
      {"sublayer of another weight",
       [&](wfp::Session& s) {
         provider(s, wfp::kProviderFlagPersistent);
         sublayer(s, wfp::kSublayerFlagPersistent, 0x8000);
       }},
      {"sublayer not persistent",
       [&](wfp::Session& s) {
         provider(s, wfp::kProviderFlagPersistent);
         sublayer(s, 0, 0xFFFF);
       }},
      {"block filter with a condition",
       [&](wfp::Session& s) {
         provider(s, wfp::kProviderFlagPersistent);
         sublayer(s, wfp::kSublayerFlagPersistent, 0xFFFF);
         block(s, 2, [](wfp::Filter& f) {
           f.conditions = {{wfp::Field::kIpProtocol, wfp::MatchType::kEqual, wfp::Value::U8(6)}};
         });
       }},
      {"block filter on another layer",
       [&](wfp::Session& s) {
         provider(s, wfp::kProviderFlagPersistent);
         sublayer(s, wfp::kSublayerFlagPersistent, 0xFFFF);
         block(s, 1, [](wfp::Filter& f) { f.layer = wfp::Layer::kAleAuthConnectV4; });
       }},
      {"block filter that permits",
       [&](wfp::Session& s) {
         provider(s, wfp::kProviderFlagPersistent);
         sublayer(s, wfp::kSublayerFlagPersistent, 0xFFFF);
         block(s, 0, [](wfp::Filter& f) { f.action = wfp::Action::kPermit; });
       }},
      {"block filter disabled",
       [&](wfp::Session& s) {
         provider(s, wfp::kProviderFlagPersistent);
         sublayer(s, wfp::kSublayerFlagPersistent, 0xFFFF);
         block(s, 3, [](wfp::Filter& f) { f.flags |= wfp::kFilterFlagDisabled; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tempdir::TempDir dir;
    // Every case has a directory of its own, since a leftover provider from the case before would
    // collide with the one planted next. No enforcer is given because only stored objects are
    // compared.
    const wfp::Machine m{dir.File("state"), nullptr, nullptr};
    auto planter = wfp::Session::Open(m, {"planter", 0, 0});
    ASSERT_TRUE(planter);
    c.plant(**planter);
    // A missing provider or sublayer becomes nullopt, so absence is compared too. In the first
    // case only a provider is planted; the sublayer is nullopt before and must still be nullopt
    // after the refusal.
    auto snapshot = [&] {
      auto h = (*planter)->CreateFilterEnumHandle();
      auto p = (*planter)->GetProviderByKey(kProviderKey);
      auto sub = (*planter)->GetSublayerByKey(kSublayerKey);
      return std::tuple(*(*planter)->EnumFilters(*h, 100), p ? std::optional(*p) : std::nullopt,
                        sub ? std::optional(*sub) : std::nullopt);
    };
    const auto [filters, p, sub] = snapshot();
    auto b = newWindowsBackend({m, ""});
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->Block(), ErrPolicyRejected);
    // Nothing is repaired (block filters of earlier positions may have been added).
    const auto [filters_after, p_after, sub_after] = snapshot();
    EXPECT_EQ(p_after, p);
    EXPECT_EQ(sub_after, sub);
    // Looks for each planted filter in the later list instead of comparing whole lists. With
    // position 2 planted wrongly, the filters of positions 0 and 1 may be new, but the planted one
    // must be there with all its properties.
    for (const wfp::Filter& f : filters) {
      EXPECT_NE(std::find(filters_after.begin(), filters_after.end(), f), filters_after.end());
    }
  }
}

// Loopback and interface permits apply on all four layers, while an own-process permit applies
// only on the two layers of its address family, outbound and inbound.
TEST_F(BackendTest, FiltersPerPermitShape) {
  struct Case {
    const char* name;
    Permit permit;
    std::vector<wfp::Layer> layers;
  };
  // The pair of pointers kLayerTable and kLayerTable + 4 is taken as a range and gives all four
  // layers, whereas the pairs with indexes list two single layers.
  const Case cases[] = {
      {"loopback", Loopback(), {kLayerTable, kLayerTable + 4}},
      {"interface", Interface(0x0006000007000000), {kLayerTable, kLayerTable + 4}},
      {"own-process IPv4", Own("1.1.1.1", 53, 17), {kLayerTable[0], kLayerTable[2]}},
      {"own-process IPv6", Own("2606:4700:4700::1111", 53, 6), {kLayerTable[1], kLayerTable[3]}},
  };
  auto b = Open();
  ASSERT_FALSE(b->Block());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replace drops the set of the case before, so the filters counted below belong to this permit
    // alone.
    ASSERT_FALSE(b->Replace({c.permit}));
    auto permits = Permits();
    ASSERT_EQ(permits.size(), c.layers.size());
    for (size_t i = 0; i < permits.size(); ++i) {
      EXPECT_EQ(permits[i].layer, c.layers[i]);
      EXPECT_EQ(permits[i].name, "Quilo scoped tunnel exception");
      EXPECT_EQ(permits[i].weight, 100u);
      EXPECT_EQ(permits[i].flags, 0u);
      EXPECT_EQ(permits[i].provider_key, kProviderKey);
      EXPECT_EQ(permits[i].sublayer_key, kSublayerKey);
    }
  }
  // The own-process conditions, in order.
  ASSERT_FALSE(b->Replace({Own("1.1.1.1", 53, 17)}));
  const auto conds = Permits()[0].conditions;
  ASSERT_EQ(conds.size(), 4u);
  EXPECT_EQ(conds[0], (wfp::Condition{wfp::Field::kAleAppId, wfp::MatchType::kEqual,
                                      wfp::Value::Blob(app_id_)}));
  EXPECT_EQ(conds[1], (wfp::Condition{wfp::Field::kIpRemoteAddress, wfp::MatchType::kEqual,
                                      wfp::Value::U32(0x01010101)}));
  EXPECT_EQ(conds[2], (wfp::Condition{wfp::Field::kIpRemotePort, wfp::MatchType::kEqual,
                                      wfp::Value::U16(53)}));
  EXPECT_EQ(conds[3], (wfp::Condition{wfp::Field::kIpProtocol, wfp::MatchType::kEqual,
                                      wfp::Value::U8(17)}));
  // All conditions must hold together. The second check changes just the program and the third
  // just the protocol, and either is enough to fall back to the block.
  EXPECT_EQ(Kernel(To("1.1.1.1", 53, 17, true)), wfp::Verdict::kPermit);
  EXPECT_EQ(Kernel(To("1.1.1.1", 53, 17, false)), wfp::Verdict::kBlock);
  EXPECT_EQ(Kernel(To("1.1.1.1", 53, 6, true)), wfp::Verdict::kBlock);

  ASSERT_FALSE(b->Replace({}));
  EXPECT_TRUE(Permits().empty()) << "an empty set removes every exception";
}

// A refused or failed Replace must leave the old filters untouched, not merely some working set,
// so the full list is compared each time.
TEST_F(BackendTest, AFailedReplaceLeavesThePreviousExceptionsInForce) {
  auto b = Open();
  ASSERT_FALSE(b->Block());
  const std::vector<Permit> good = {Loopback(), Own("203.0.113.5", 443, 6)};
  ASSERT_FALSE(b->Replace(good));
  const auto before = Permits();
  // Loopback gives four filters and the IPv4 endpoint two, which makes six.
  ASSERT_EQ(before.size(), 6u);

  // Four shapes that must be refused: a protocol other than 6 or 17, loopback combined with an
  // interface, an own-process permit without an address, and a permit with nothing set.
  Permit icmp = Own("203.0.113.5", 443, 1);
  Permit mixed = Loopback();
  mixed.interface_luid = 5;
  Permit no_address;
  no_address.own_process = true;
  no_address.protocol = 6;
  for (const Permit& bad : {icmp, mixed, no_address, Permit{}}) {
    // The valid permit comes first, so a set applied only in part would show up as an extra filter
    // for 203.0.113.9.
    EXPECT_EQ(b->Replace({Own("203.0.113.9", 443, 6), bad}), ErrPolicyRejected);
    EXPECT_EQ(Permits(), before);
  }
  // A failure inside the platform, after some filters of the new set went in.
  enforcer_->FailNext();
  EXPECT_TRUE(b->Replace({Own("203.0.113.9", 443, 6), Own("203.0.113.10", 443, 6)}));
  EXPECT_EQ(Permits(), before);
  EXPECT_EQ(Kernel(To("203.0.113.5", 443, 6, true)), wfp::Verdict::kPermit);
  EXPECT_EQ(Kernel(To("203.0.113.9", 443, 6, true)), wfp::Verdict::kBlock);
}

TEST_F(BackendTest, StopMarkerAndRelease) {
  auto b = Open();
  ASSERT_FALSE(b->Block());
  ASSERT_FALSE(b->Replace({Loopback()}));
  ASSERT_FALSE(b->RequestStop());
  // Requesting twice, like clearing twice below, must succeed: the marker is added only when
  // absent and removed only when present.
  ASSERT_FALSE(b->RequestStop());
  EXPECT_TRUE(*b->StopRequested());
  auto marker = Plain()->GetFilterByKey(kStopMarkerKey);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->name, "Quilo explicit Stop pending");
  EXPECT_EQ(marker->weight, 0u);
  EXPECT_EQ(marker->layer, wfp::Layer::kAleAuthConnectV4);
  ASSERT_FALSE(b->ClearStop());
  ASSERT_FALSE(b->ClearStop());
  EXPECT_FALSE(*b->StopRequested());
  ASSERT_FALSE(b->RequestStop());

  // Own permits of another session and a filter of another program.
  auto other = wfp::Session::Open(machine(), {"other exceptions", wfp::kSessionFlagDynamic, 0});
  ASSERT_TRUE(other);
  // Carries the guard's provider and sublayer keys but belongs to another session. Release must
  // remove it too, so it cannot merely close its own dynamic session and delete the fixed keys.
  wfp::Filter stray;
  stray.name = "stray";
  stray.provider_key = kProviderKey;
  stray.sublayer_key = kSublayerKey;
  stray.action = wfp::Action::kPermit;
  ASSERT_TRUE((*other)->AddFilter(stray));
  auto foreign = Plain();
  ASSERT_TRUE(foreign->AddSublayer({{}, "foreign", wfp::kSublayerFlagPersistent, {}, 1}));
  auto subs = foreign->CreateSublayerEnumHandle();
  wfp::Guid foreign_sublayer;
  auto listed = foreign->EnumSublayers(*subs, 10);
  // The filter below needs the sublayer's key, which is found here by name.
  for (auto& s : *listed) {
    if (s.name == "foreign") foreign_sublayer = s.key;
  }
  wfp::Filter theirs;
  theirs.name = "theirs";
  theirs.flags = wfp::kFilterFlagPersistent;
  theirs.sublayer_key = foreign_sublayer;
  ASSERT_TRUE(foreign->AddFilter(theirs));

  ASSERT_FALSE(b->Release());
  // Only the filter in the foreign sublayer may remain, which shows that Release does not sweep
  // the whole machine.
  const auto left = Filters();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "theirs");
  EXPECT_FALSE(*b->Blocked());
  EXPECT_TRUE(Plain()->GetProviderByKey(kProviderKey)) << "the provider stays";
  EXPECT_TRUE(Plain()->GetSublayerByKey(kSublayerKey)) << "the sublayer stays";

  // A deletion the platform refuses ends Release with its error and the block in force.
  ASSERT_FALSE(b->Block());
  enforcer_->FailNext();
  EXPECT_TRUE(b->Release());
  EXPECT_TRUE(*b->Blocked());
}

// Guard::Admit clears the marker only while the guard counts as blocked. A marker left alone but
// reported as not blocked would therefore stay behind.
TEST_F(BackendTest, OnlyTheStopMarkerStillCountsAsBlocked) {
  auto b = Open();
  ASSERT_FALSE(b->Block());
  ASSERT_FALSE(b->RequestStop());
  auto s = Plain();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(s->DeleteFilterByKey(BlockFilterKey(i)));
  EXPECT_TRUE(*b->Blocked());
}

TEST_F(BackendTest, TheBlockOutlivesTheProcessAndItsExceptionsDoNot) {
  // A real second process is needed, because the point is what happens to a dynamic session whose
  // owner is killed without closing it. Child and parent meet through the same state file.
  auto child = netns::Child::Start([&] {
    auto b = newWindowsBackend({{dir_.File("state"), nullptr, nullptr}, ""});
    // The backend must live on until the child is killed.
    return b && !(*b)->Block() && !(*b)->Replace({Loopback(), Own("203.0.113.5", 443, 6)}) &&
           b->release();
  });
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(Permits().size(), 6u) << "the owner still runs";
  child->Kill();

  // The service starts again.
  auto b = Open();
  // The block is found again without a call to Block, while the exceptions went with the child.
  // Even the endpoint the child had permitted is blocked until a new set is installed.
  EXPECT_TRUE(*b->Blocked());
  EXPECT_TRUE(Permits().empty());
  EXPECT_EQ(Kernel(To("203.0.113.5", 443, 6, true)), wfp::Verdict::kBlock);

  // Close keeps the block for the next one as well.
  ASSERT_FALSE(b->Replace({Loopback()}));
  ASSERT_FALSE(b->Close());
  // A second Close must succeed without doing harm.
  ASSERT_FALSE(b->Close());
  EXPECT_TRUE(Permits().empty());
  EXPECT_TRUE(*Open()->Blocked());
}

}  // namespace
}  // namespace quilo::trafficguard
