/*
 * Exercises State through its public calls: what it refuses, how ids and references behave, what
 * pruning removes and whether the file text restores an equal state. Each test starts from a Base,
 * whose provider and sublayers are what the filters of MakeFilter refer to. State compares by
 * value, so a whole state can be held against a copy or a parsed one. A Result is true on success
 * but an Error is true on failure, hence EXPECT_TRUE around adding objects and EXPECT_FALSE around
 * AddSession and deletions.
 */
#include "platform/wfp/state.h"
#include "platform/wfp/testing/test_key.h"

#include <gtest/gtest.h>

namespace quilo::wfp {
namespace {

Guid G(uint8_t last) { return TestKey(0xAB, last); }

const Actor kPlain{G(0xE0), false};
const Actor kDynamic{G(0xE1), true};

struct Base {
  State st;
  Base() {
    // Pruning the empty state is what sets its boot id, as there is no public setter. Otherwise a
    // later Prune with "boot-a" would count as a change of boot.
    st.Prune([](const Owner&) { return true; }, "boot-a");
    EXPECT_TRUE(st.AddProvider({G(1), "provider", kProviderFlagPersistent}, kPlain));
    // The provider must exist before this sublayer can name it. G(2) is persistent and G(3) ends
    // with the boot, so tests can set filters of either lifetime against both.
    EXPECT_TRUE(st.AddSublayer({G(2), "sublayer", kSublayerFlagPersistent, G(1), 0xFFFF}, kPlain));
    EXPECT_TRUE(st.AddSublayer({G(3), "boot sublayer", 0, std::nullopt, 10}, kPlain));
  }
};

// Accepted by a Base as it stands, so a refusal comes from what the test changes. Callers that add
// through a dynamic session pass flags 0, since persistent objects are refused there.
Filter MakeFilter(uint8_t key, uint32_t flags = kFilterFlagPersistent) {
  Filter f;
  f.key = G(key);
  f.name = "filter";
  f.flags = flags;
  f.provider_key = G(1);
  f.sublayer_key = G(2);
  f.weight = 1;
  return f;
}

TEST(StateTest, AddFilterRefusesBadFilters) {
  struct Case {
    const char* name;
    std::function<void(Filter&)> change;
    Actor by;
    base::Error want;
  };
  const Case cases[] = {
      {"no display name", [](Filter& f) { f.name.clear(); }, kPlain, ErrNullDisplayName},
      {"unknown flag", [](Filter& f) { f.flags |= 0x100; }, kPlain, ErrInvalidFlags},
      {"persistent boot-time", [](Filter& f) { f.flags |= kFilterFlagBoottime; }, kPlain,
       ErrInvalidFlags},
      {"missing sublayer", [](Filter& f) { f.sublayer_key = G(9); }, kPlain, ErrSublayerNotFound},
      {"missing provider", [](Filter& f) { f.provider_key = G(9); }, kPlain, ErrProviderNotFound},
      {"persistent filter in a boot sublayer", [](Filter& f) { f.sublayer_key = G(3); }, kPlain,
       ErrLifetimeMismatch},
      {"persistent from a dynamic session", [](Filter&) {}, kDynamic,
       ErrDynamicSessionInProgress},
      {"v6 address on a v4 layer",
       [](Filter& f) {
         f.conditions = {{Field::kIpRemoteAddress, MatchType::kEqual,
                          Value::Array16(std::string(16, '\1'))}};
       },
       kPlain, ErrTypeMismatch},
      {"port as 32 bits",
       [](Filter& f) {
         // The value 53 would fit a port; the type is what is refused. FileRoundTrip adds the same
         // port as U16.
         f.conditions = {{Field::kIpRemotePort, MatchType::kEqual, Value::U32(53)}};
       },
       kPlain, ErrTypeMismatch},
      {"flags compared for equality",
       [](Filter& f) {
         f.conditions = {{Field::kFlags, MatchType::kEqual, Value::U32(kConditionFlagIsLoopback)}};
       },
       kPlain, ErrMatchTypeMismatch},
      {"unenforceable flag bit",
       [](Filter& f) {
         // The match type is the accepted one here, so the refusal is due to the bit 0x4.
         f.conditions = {{Field::kFlags, MatchType::kFlagsAllSet, Value::U32(0x4)}};
       },
       kPlain, ErrInvalidParameter},
      {"empty app id",
       [](Filter& f) {
         f.conditions = {{Field::kAleAppId, MatchType::kEqual, Value::Blob("")}};
       },
       kPlain, ErrInvalidParameter},
      {"v6 address of 15 bytes",
       [](Filter& f) {
         // Moving to a v6 layer makes the 16-byte array type fit, which leaves the length of 15 as
         // the only error.
         f.layer = Layer::kAleAuthConnectV6;
         f.conditions = {{Field::kIpRemoteAddress, MatchType::kEqual,
                          Value::Array16(std::string(15, '\1'))}};
       },
       kPlain, ErrInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base b;
    // The later comparison with this copy also covers the id counter, so a refused add must not
    // use up an id.
    const State before = b.st;
    Filter f = MakeFilter(7);
    c.change(f);
    auto r = b.st.AddFilter(f, c.by);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().Text();
    EXPECT_EQ(b.st, before);
  }
}

TEST(StateTest, KeysIdsAndReferences) {
  Base b;
  auto first = b.st.AddFilter(MakeFilter(7), kPlain);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(b.st.AddFilter(MakeFilter(7), kPlain).error(), ErrAlreadyExists);

  Filter anonymous = MakeFilter(0);
  anonymous.key = Guid{};
  auto second = b.st.AddFilter(anonymous, kPlain);
  ASSERT_TRUE(second);
  EXPECT_NE(second->key, Guid{});
  EXPECT_EQ(second->id, 2u);

  EXPECT_EQ(b.st.DeleteProvider(G(1)), ErrInUse);
  EXPECT_EQ(b.st.DeleteSublayer(G(2)), ErrInUse);
  // Filters go first, then the sublayer, then the provider: each deletion succeeds only once
  // nothing refers to the object.
  EXPECT_FALSE(b.st.DeleteFilterById(2));
  EXPECT_FALSE(b.st.DeleteFilterByKey(G(7)));
  EXPECT_EQ(b.st.DeleteFilterByKey(G(7)), ErrFilterNotFound);
  EXPECT_EQ(b.st.DeleteProvider(G(1)), ErrInUse);  // the sublayer still names it
  EXPECT_FALSE(b.st.DeleteSublayer(G(2)));
  EXPECT_FALSE(b.st.DeleteProvider(G(1)));
  EXPECT_EQ(b.st.DeleteProvider(G(1)), ErrProviderNotFound);
}

TEST(StateTest, PruneDropsEndedOwnersAndAnEarlierBoot) {
  Base b;
  const Owner live{100, 5, "boot-a"};
  const Owner dead{200, 6, "boot-a"};
  const Actor live_session{G(0x51), true};
  const Actor dead_session{G(0x52), true};
  ASSERT_FALSE(b.st.AddSession({live_session.session, "live", live}));
  ASSERT_FALSE(b.st.AddSession({dead_session.session, "dead", dead}));
  // A filter that ends with its session may sit in the persistent sublayer G(2); only the reverse,
  // a filter outliving its sublayer, is a mismatch.
  ASSERT_TRUE(b.st.AddFilter(MakeFilter(10, 0), live_session));
  ASSERT_TRUE(b.st.AddFilter(MakeFilter(11, 0), dead_session));
  ASSERT_TRUE(b.st.AddFilter(MakeFilter(12), kPlain));
  Filter boot = MakeFilter(13, 0);
  // Filter and sublayer both end with the boot, so the prune for "boot-b" has to remove the two
  // together.
  boot.sublayer_key = G(3);
  ASSERT_TRUE(b.st.AddFilter(boot, kPlain));

  auto alive = [&](const Owner& o) { return o == live; };
  // The boot is unchanged, so only the dead owner's session and its filter 11 go. The repeated
  // call below finds nothing left to drop and returns false.
  EXPECT_TRUE(b.st.Prune(alive, "boot-a"));
  EXPECT_TRUE(b.st.FindFilter(G(10)));
  EXPECT_FALSE(b.st.FindFilter(G(11)));
  EXPECT_EQ(b.st.sessions().size(), 1u);
  EXPECT_FALSE(b.st.Prune(alive, "boot-a"));

  // A new boot ends every session, even though the callback still reports this owner as alive, so
  // filter 10 goes as well.
  EXPECT_TRUE(b.st.Prune(alive, "boot-b"));
  EXPECT_FALSE(b.st.FindFilter(G(10)));
  EXPECT_FALSE(b.st.FindFilter(G(13)));
  EXPECT_FALSE(b.st.FindSublayer(G(3)));
  EXPECT_TRUE(b.st.FindFilter(G(12)));
  EXPECT_TRUE(b.st.FindSublayer(G(2)));
  EXPECT_TRUE(b.st.sessions().empty());
}

TEST(StateTest, FileRoundTrip) {
  Base b;
  const Actor session{G(0x51), true};
  // Holds the characters the format itself uses. The literal "%41" is written "%2541" and must
  // come back as those three characters, not as "A".
  ASSERT_FALSE(b.st.AddSession({session.session, "name with spaces %41\n", {42, 7, "boot-a"}}));
  Filter f = MakeFilter(20);
  f.name = "tab\there";
  f.flags |= kFilterFlagClearActionRight;
  f.weight = UINT64_MAX;
  f.action = Action::kPermit;
  // Together with the v6 filter below, these conditions use each value type the file can name. The
  // blob's explicit length of 8 keeps its zero byte and the 'y' after it.
  f.conditions = {
      {Field::kFlags, MatchType::kFlagsAllSet, Value::U32(kConditionFlagIsLoopback)},
      {Field::kIpLocalInterface, MatchType::kEqual, Value::U64(0x0006000005000000)},
      {Field::kAleAppId, MatchType::kEqual, Value::Blob(std::string("/opt/x\0y", 8))},
      {Field::kIpRemoteAddress, MatchType::kEqual, Value::U32(0x01010101)},
      {Field::kIpRemotePort, MatchType::kEqual, Value::U16(53)},
      {Field::kIpProtocol, MatchType::kEqual, Value::U8(17)},
  };
  ASSERT_TRUE(b.st.AddFilter(f, kPlain));
  Filter v6 = MakeFilter(21, 0);
  // Without a provider the field is written as "-", and adding through the session covers the
  // "session:" lifetime.
  v6.provider_key.reset();
  v6.layer = Layer::kAleAuthRecvAcceptV6;
  v6.conditions = {{Field::kIpRemoteAddress, MatchType::kEqual,
                    Value::Array16(std::string(16, '\xfe'))}};
  ASSERT_TRUE(b.st.AddFilter(v6, session));

  auto back = State::Parse(b.st.Serialize());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, b.st);
  // Ids keep counting after a reload.
  auto next = back->AddFilter(MakeFilter(22), kPlain);
  ASSERT_TRUE(next);
  // The two filters stored above hold ids 1 and 2.
  EXPECT_EQ(next->id, 3u);
}

TEST(StateTest, DamagedFilesAreRefusedWhole) {
  Base b;
  ASSERT_TRUE(b.st.AddFilter(MakeFilter(20), kPlain));
  const std::string good = b.st.Serialize();
  // Changes the first match only. The expectation makes a case fail when its text is no longer in
  // the file, rather than test an undamaged copy.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // Cutting just the final newline is enough for a refusal. In the dangling case the sublayer's
  // own key changes while the filter still names G(2). With the counter lowered to 1, the filter's
  // id 1 is no longer below it.
  const std::string cases[] = {
      "",
      "other 1\n",
      good.substr(0, good.size() - 1),             // last line cut
      good + "extra record\n",                     // unknown record
      replace("filter ", "filter x"),              // malformed key
      replace("FWPM_LAYER_ALE_AUTH_CONNECT_V4", "FWPM_LAYER_NONE"),
      replace(" block ", " allow "),
      replace("sublayer " + G(2).String(), "sublayer " + G(8).String()),  // dangling reference
      replace("next-filter 2", "next-filter 1"),  // id not below the counter
      replace("\nnext-filter 2", ""),
      replace(" 1 persistent", " 1 boot"),  // lifetime disagrees with the flag
  };
  for (const std::string& text : cases) {
    auto r = State::Parse(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      // Form errors wrap ErrEngineFailure, while a broken rule keeps its own code, so either is
      // accepted.
      EXPECT_TRUE(base::Is(r.error(), ErrEngineFailure) || Code(r.error()) != 0);
    }
  }
}

}  // namespace
}  // namespace quilo::wfp
