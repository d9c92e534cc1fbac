#include "platform/wfp/nft_enforcer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/wfp/engine.h"
#include "testing/netns/netns.h"
#include "testing/netns/sockets.h"
#include "platform/wfp/testing/test_key.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::wfp {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kServiceUid = 4242;
const std::string kAppId = "/opt/quilo/quilo-service";

Guid G(uint8_t last) { return TestKey(0x7A, last); }

class NftEnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

TEST_F(NftEnforcerTest, RefusesToRunOutsideItsNamespace) {
  EXPECT_FALSE(NftEnforcer::Create({}));
  auto ns = netns::NetNamespace::Create();
  ASSERT_TRUE(ns);
  NftOptions o;
  o.netns_path = ns->path();
  EXPECT_FALSE(NftEnforcer::Create(o)) << "made from outside the namespace";

  auto inside = ns->Run([&] { return NftEnforcer::Create(o); });
  ASSERT_TRUE(inside && *inside);
  auto enforcer = **inside;
  auto err = enforcer->Apply(Policy{});
  EXPECT_TRUE(base::Is(err, ErrEngineFailure)) << "applied from outside the namespace";
  auto again = ns->Run([&] { return enforcer->Apply(Policy{}); });
  EXPECT_FALSE(*again);
}

TEST(CompileNftTest, TheServiceCgroupMarksItsConnectionsOnlyWhenItExists) {
  State st;
  const Actor by{G(0xEE), false};
  ASSERT_TRUE(st.AddProvider({G(1), "p", kProviderFlagPersistent}, by));
  ASSERT_TRUE(st.AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 0xFFFF}, by));
  Filter block;
  block.key = G(3);
  block.name = "block";
  block.flags = kFilterFlagPersistent;
  block.sublayer_key = G(2);
  ASSERT_TRUE(st.AddFilter(block, by));
  Filter own = block;
  own.key = G(4);
  own.weight = 100;
  own.action = Action::kPermit;
  own.conditions = {{Field::kAleAppId, MatchType::kEqual, Value::Blob(kAppId)}};
  ASSERT_TRUE(st.AddFilter(own, by));

  tempdir::TempDir root;
  std::filesystem::create_directories(root.File("system.slice/quilo.service"));
  NftOptions o;
  o.cgroup_root = root.path();
  o.app = {kAppId, std::nullopt, "system.slice/quilo.service"};
  NftProgram with = CompileNft(EffectivePolicy(st), o);
  EXPECT_NE(with.text.find("socket cgroupv2 level 2 \"system.slice/quilo.service\" ct mark set"),
            std::string::npos)
      << with.text;
  EXPECT_EQ(with.filter_rules, 4u);

  // Without the cgroup nothing can be told to be the service's: its permit goes, the block stays.
  o.app.cgroup = "system.slice/missing.service";
  NftProgram without = CompileNft(EffectivePolicy(st), o);
  EXPECT_EQ(without.text.find("cgroupv2"), std::string::npos);
  EXPECT_EQ(without.filter_rules, 2u);
  EXPECT_NE(without.text.find("drop"), std::string::npos);
}

// Connections from the client namespace to the peer, judged by the kernel and by the model.
struct Probe {
  const char* name;
  base::IpAddress to;
  uint16_t port;
  bool as_service;
};

TEST_F(NftEnforcerTest, TheKernelDecidesAsTheModelDoes) {
  auto link = netns::PeerLink::Create(3);
  ASSERT_TRUE(link) << link.error().Text();
  auto l1 = link->peer.Run([&] { return netns::TcpListener::Open(link->peer_address); });
  auto l2 = link->peer.Run([&] { return netns::TcpListener::Open(link->peer_address); });
  ASSERT_TRUE(l1 && *l1 && l2 && *l2);
  const uint16_t p1 = (*l1)->port(), p2 = (*l2)->port();
  const uint64_t veth = LuidOf(6, static_cast<uint32_t>(link->client_ifindex));
  tempdir::TempDir dir;

  auto run = link->client.Run([&] {
    NftOptions o;
    o.netns_path = link->client.path();
    o.app = {kAppId, kServiceUid, {}};
    auto enforcer = NftEnforcer::Create(o);
    ASSERT_TRUE(enforcer) << enforcer.error().Text();
    auto s = Session::Open({dir.File("state"), *enforcer, nullptr}, {"t", kSessionFlagDynamic});
    ASSERT_TRUE(s) << s.error().Text();
    Session& session = **s;
    auto loop = netns::TcpListener::Open(*base::IpAddress::Parse("127.0.0.1"));
    ASSERT_TRUE(loop);

    const Probe probes[] = {
        {"service to p1", link->peer_address, p1, true},
        {"other to p1", link->peer_address, p1, false},
        {"service to p2", link->peer_address, p2, true},
        {"other to p2", link->peer_address, p2, false},
        {"loopback", *base::IpAddress::Parse("127.0.0.1"), loop->port(), false},
    };
    auto plain = Session::Open({dir.File("state"), *enforcer, nullptr}, {"plain", 0});
    ASSERT_TRUE(plain);
    // All probes of a stage run at once: a blocked one only ends with its timeout.
    auto check = [&](const char* stage) {
      SCOPED_TRACE(stage);
      std::vector<base::Error> got(std::size(probes));
      {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < std::size(probes); ++i) {
          threads.push_back(link->client.Start([&, i] {
            const Probe& p = probes[i];
            got[i] = netns::TcpConnect(p.to, p.port, 250ms,
                                       p.as_service ? std::optional(kServiceUid) : std::nullopt);
          }));
        }
      }
      for (size_t i = 0; i < std::size(probes); ++i) {
        const Probe& p = probes[i];
        Connection c;
        c.remote_address = p.to;
        c.remote_port = p.port;
        c.protocol = 6;
        c.loopback = p.to.IsLoopback();
        c.local_interface = c.loopback ? LuidOf(24, 1) : veth;
        c.app_id = p.as_service ? kAppId : "/usr/bin/other";
        auto want = (*plain)->Evaluate(c);
        ASSERT_TRUE(want);
        EXPECT_EQ(got[i] ? Verdict::kBlock : Verdict::kPermit, *want)
            << p.name << ": " << got[i].Text();
      }
      (*l1)->Drain();
      (*l2)->Drain();
      loop->Drain();
    };
    check("nothing installed");

    ASSERT_TRUE((*plain)->AddProvider({G(1), "p", kProviderFlagPersistent}));
    ASSERT_TRUE((*plain)->AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 0xFFFF}));
    for (Layer l : kAllLayers) {
      Filter f;
      f.key = G(static_cast<uint8_t>(0x10 + static_cast<int>(l)));
      f.name = "block";
      f.flags = kFilterFlagPersistent;
      f.provider_key = G(1);
      f.sublayer_key = G(2);
      f.layer = l;
      f.weight = 1;
      ASSERT_TRUE((*plain)->AddFilter(f));
    }
    check("block only");

    auto permit = [&](uint8_t key, Layer layer, std::vector<Condition> conds) {
      Filter f;
      f.key = G(key);
      f.name = "permit";
      f.provider_key = G(1);
      f.sublayer_key = G(2);
      f.layer = layer;
      f.weight = 100;
      f.action = Action::kPermit;
      f.conditions = std::move(conds);
      auto r = session.AddFilter(f);
      ASSERT_TRUE(r) << r.error().Text();
    };
    for (Layer l : {Layer::kAleAuthConnectV4, Layer::kAleAuthRecvAcceptV4}) {
      permit(static_cast<uint8_t>(0x20 + static_cast<int>(l)), l,
             {{Field::kAleAppId, MatchType::kEqual, Value::Blob(kAppId)},
              {Field::kIpRemoteAddress, MatchType::kEqual, Value::Address(link->peer_address)},
              {Field::kIpRemotePort, MatchType::kEqual, Value::U16(p1)},
              {Field::kIpProtocol, MatchType::kEqual, Value::U8(6)}});
    }
    check("own-process endpoint permit");

    for (Layer l : kAllLayers) {
      permit(static_cast<uint8_t>(0x30 + static_cast<int>(l)), l,
             {{Field::kFlags, MatchType::kFlagsAllSet, Value::U32(kConditionFlagIsLoopback)}});
    }
    check("loopback permit");

    for (Layer l : kAllLayers) {
      permit(static_cast<uint8_t>(0x40 + static_cast<int>(l)), l,
             {{Field::kIpLocalInterface, MatchType::kEqual, Value::U64(veth)}});
    }
    check("interface permit");
    // Block 4 + endpoint 2 + loopback 4 + interface 4 filters, each judged in two directions.
    EXPECT_EQ((*enforcer)->last_filter_rules(), 28u);

    ASSERT_FALSE(session.Close());
    check("permits gone with their session");
    auto table = (*enforcer)->ListTable();
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("drop"), std::string::npos);

    for (Layer l : kAllLayers) {
      ASSERT_FALSE((*plain)->DeleteFilterByKey(G(static_cast<uint8_t>(0x10 + static_cast<int>(l)))));
    }
    check("block removed");
    table = (*enforcer)->ListTable();
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, "") << "nothing in force: no table";
  });
  ASSERT_TRUE(run);
}

}  // namespace
}  // namespace quilo::wfp
