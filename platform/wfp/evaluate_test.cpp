/*
 * Checks the filter decision in memory, with no daemon and no kernel behind it. A test fills the
 * State of a World with filters, and Eval derives the effective policy from that state and asks it
 * about one made-up connection. The first two tests cover arbitration between weights, sublayers
 * and disabled objects; the later ones cover how conditions combine and what they compare. As an
 * unmatched connection is permitted, tests of a matching permit also put a block beneath it, so
 * that a permit which fails to match shows up as kBlock.
 */
#include "platform/wfp/evaluate.h"
#include "platform/wfp/testing/test_key.h"

#include <gtest/gtest.h>

namespace quilo::wfp {
namespace {

Guid G(uint8_t last) { return TestKey(0x11, last); }

const Actor kBy{G(0xEE), false};

// Dereferences the result unchecked, so the text has to be a valid address.
base::IpAddress Ip(std::string_view s) { return *base::IpAddress::Parse(s); }

Condition RemoteAddress(std::string_view ip) {
  return {Field::kIpRemoteAddress, MatchType::kEqual, Value::Address(Ip(ip))};
}
Condition RemotePort(uint16_t p) { return {Field::kIpRemotePort, MatchType::kEqual, Value::U16(p)}; }
Condition Loopback() {
  return {Field::kFlags, MatchType::kFlagsAllSet, Value::U32(kConditionFlagIsLoopback)};
}

// A state with two sublayers, G(2) far above G(3) (0xFFFF against 5), and two providers, of which
// G(4) is disabled. The constructor uses EXPECT because gtest's ASSERT returns from the function,
// which a constructor does not allow.
struct World {
  State st;
  World() {
    EXPECT_TRUE(st.AddProvider({G(1), "p", kProviderFlagPersistent}, kBy));
    EXPECT_TRUE(st.AddProvider({G(4), "off", kProviderFlagPersistent | kProviderFlagDisabled}, kBy));
    EXPECT_TRUE(st.AddSublayer({G(2), "high", kSublayerFlagPersistent, G(1), 0xFFFF}, kBy));
    EXPECT_TRUE(st.AddSublayer({G(3), "low", kSublayerFlagPersistent, std::nullopt, 5}, kBy));
  }
  // Leaves the filter on the default layer, the one To also uses by default. A failed ASSERT here
  // leaves Add, not the calling test.
  void Add(uint8_t key, Guid sublayer, uint64_t weight, Action action,
           std::vector<Condition> conds = {}, uint32_t flags = kFilterFlagPersistent,
           std::optional<Guid> provider = std::nullopt) {
    Filter f;
    f.key = G(key);
    f.name = "f";
    f.flags = flags;
    f.sublayer_key = sublayer;
    f.provider_key = provider;
    f.weight = weight;
    f.action = action;
    f.conditions = std::move(conds);
    auto r = st.AddFilter(f, kBy);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Derives the policy anew at each call, so filters added between two calls count.
  Verdict Eval(const Connection& c) const { return Evaluate(EffectivePolicy(st), c); }
};

// Protocol 6 is TCP; tests that need another protocol or a local interface set it on the result.
Connection To(std::string_view ip, uint16_t port, Layer layer = Layer::kAleAuthConnectV4) {
  Connection c;
  c.layer = layer;
  c.remote_address = Ip(ip);
  c.remote_port = port;
  c.protocol = 6;
  return c;
}

TEST(EvaluateTest, NothingInForcePermits) {
  World w;
  EXPECT_EQ(w.Eval(To("198.18.0.2", 80)), Verdict::kPermit);
}

TEST(EvaluateTest, ArbitrationOfWeightsAndSublayers) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    Verdict want;
  };
  const Case cases[] = {
      {"block alone", [](World& w) { w.Add(1, G(2), 1, Action::kBlock); }, Verdict::kBlock},
      {"heavier permit before block",
       [](World& w) {
         // The permit is added second but weighs 100 against 1, so it is reached first.
         w.Add(1, G(2), 1, Action::kBlock);
         w.Add(2, G(2), 100, Action::kPermit, {RemoteAddress("198.18.0.2")});
       },
       Verdict::kPermit},
      {"permit for another address does not apply",
       [](World& w) {
         w.Add(1, G(2), 1, Action::kBlock);
         w.Add(2, G(2), 100, Action::kPermit, {RemoteAddress("198.18.0.3")});
       },
       Verdict::kBlock},
      {"block wins a tie of weights",
       [](World& w) {
         // The permit comes first here, so the order of adding cannot be what makes the block win.
         w.Add(1, G(2), 7, Action::kPermit);
         w.Add(2, G(2), 7, Action::kBlock);
       },
       Verdict::kBlock},
      {"a soft permit lets a lower sublayer block",
       [](World& w) {
         // G(2) permits without finality, so G(3) is asked as well and its block stands.
         w.Add(1, G(2), 100, Action::kPermit);
         w.Add(2, G(3), 1, Action::kBlock);
       },
       Verdict::kBlock},
      {"a hard permit is final",
       [](World& w) {
         // The same pair as in the case before, but the cleared action right ends the evaluation
         // in G(2).
         w.Add(1, G(2), 100, Action::kPermit, {},
               kFilterFlagPersistent | kFilterFlagClearActionRight);
         w.Add(2, G(3), 1, Action::kBlock);
       },
       Verdict::kPermit},
      {"a block in a higher sublayer beats any permit below",
       [](World& w) {
         // Weights compare within one sublayer only: 0 in G(2) still comes before 100 in G(3).
         w.Add(1, G(2), 0, Action::kBlock);
         w.Add(2, G(3), 100, Action::kPermit, {},
               kFilterFlagPersistent | kFilterFlagClearActionRight);
       },
       Verdict::kBlock},
      {"disabled filter",
       [](World& w) {
         w.Add(1, G(2), 1, Action::kBlock, {}, kFilterFlagPersistent | kFilterFlagDisabled);
       },
       Verdict::kPermit},
      {"filter of a disabled provider",
       [](World& w) { w.Add(1, G(2), 1, Action::kBlock, {}, kFilterFlagPersistent, G(4)); },
       Verdict::kPermit},
      {"other layer",
       [](World& w) {
         // Built by hand because Add cannot set a layer. The action stays at its default, a block,
         // which must not reach an outgoing connection.
         Filter g;
         g.key = G(5);
         g.name = "in";
         g.flags = kFilterFlagPersistent;
         g.layer = Layer::kAleAuthRecvAcceptV4;
         g.sublayer_key = G(2);
         ASSERT_TRUE(w.st.AddFilter(g, kBy));
       },
       Verdict::kPermit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World per case keeps the filters of one case out of the next.
    World w;
    c.setup(w);
    EXPECT_EQ(w.Eval(To("198.18.0.2", 443)), c.want);
  }
}

TEST(EvaluateTest, ConditionsOnOneFieldOrOnSeveralAnd) {
  World w;
  w.Add(1, G(2), 1, Action::kBlock);
  // Two addresses and one port read as (.2 or .3) and port 53. Port 54 fails the second part and
  // .4 the first, and both then fall to the block of weight 1.
  w.Add(2, G(2), 100, Action::kPermit,
        {RemoteAddress("198.18.0.2"), RemoteAddress("198.18.0.3"), RemotePort(53)});
  EXPECT_EQ(w.Eval(To("198.18.0.2", 53)), Verdict::kPermit);
  EXPECT_EQ(w.Eval(To("198.18.0.3", 53)), Verdict::kPermit);
  EXPECT_EQ(w.Eval(To("198.18.0.3", 54)), Verdict::kBlock);
  EXPECT_EQ(w.Eval(To("198.18.0.4", 53)), Verdict::kBlock);
}

TEST(EvaluateTest, EveryConditionField) {
  World w;
  for (Layer l : kAllLayers) {
    Filter f;
    // Offsets the key by the layer's number, which keeps the four blocks apart from each other and
    // from the keys 0x50 to 0x52 below.
    f.key = G(static_cast<uint8_t>(0x40 + static_cast<int>(l)));
    f.name = "block";
    f.flags = kFilterFlagPersistent;
    f.layer = l;
    f.sublayer_key = G(2);
    f.weight = 1;
    ASSERT_TRUE(w.st.AddFilter(f, kBy));
  }
  Filter own;
  own.key = G(0x50);
  own.name = "own";
  own.layer = Layer::kAleAuthConnectV6;
  own.flags = kFilterFlagPersistent;
  own.sublayer_key = G(2);
  own.weight = 100;
  own.action = Action::kPermit;
  // Four different fields, so all four must hold at once.
  own.conditions = {{Field::kAleAppId, MatchType::kEqual, Value::Blob("/svc")},
                    RemoteAddress("2001:2::5"),
                    RemotePort(53),
                    {Field::kIpProtocol, MatchType::kEqual, Value::U8(17)}};
  ASSERT_TRUE(w.st.AddFilter(own, kBy));
  w.Add(0x51, G(2), 100, Action::kPermit, {Loopback()});
  w.Add(0x52, G(2), 100, Action::kPermit,
        {{Field::kIpLocalInterface, MatchType::kEqual, Value::U64(0x77)}});

  Connection dns = To("2001:2::5", 53, Layer::kAleAuthConnectV6);
  dns.protocol = 17;
  dns.app_id = "/svc";
  EXPECT_EQ(w.Eval(dns), Verdict::kPermit);
  // Differs from the permitted connection in one field, so the verdict can change through that
  // field alone.
  Connection other_app = dns;
  other_app.app_id = "/other";
  EXPECT_EQ(w.Eval(other_app), Verdict::kBlock);
  Connection tcp = dns;
  tcp.protocol = 6;
  EXPECT_EQ(w.Eval(tcp), Verdict::kBlock);

  Connection loop = To("127.0.0.1", 1);
  loop.loopback = true;
  EXPECT_EQ(w.Eval(loop), Verdict::kPermit);
  Connection via_if = To("198.18.0.9", 1);
  via_if.local_interface = 0x77;
  EXPECT_EQ(w.Eval(via_if), Verdict::kPermit);
  via_if.local_interface = 0x78;
  EXPECT_EQ(w.Eval(via_if), Verdict::kBlock);
}

}  // namespace
}  // namespace quilo::wfp
