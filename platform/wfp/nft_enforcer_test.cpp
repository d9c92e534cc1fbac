/*
 * Checks the nftables enforcer in three ways: its refusal to act outside its namespace, the
 * compiled script as text, and rules loaded into a client namespace that is linked to a peer. The
 * kernel tests change filters through a Session that holds the enforcer, then make real TCP and
 * UDP exchanges. In the main comparison the expected result of a probe comes from the model's
 * Evaluate, not from a written list. Enforcer calls have to run inside the client namespace, and
 * sockets that stand for the program have to be made while inside its cgroup. A base::Error is
 * false on success, hence ASSERT_FALSE around calls that should work.
 */
#include "platform/wfp/nft_enforcer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/wfp/conntrack.h"
#include "platform/wfp/engine.h"
#include "platform/process/process.h"
#include "testing/netns/cgroup.h"
#include "testing/netns/netns.h"
#include "testing/netns/sockets.h"
#include "platform/wfp/testing/test_key.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::wfp {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with the app id in NftOptions::apps; the kernel side knows the program by
// its cgroup alone, so no file needs to exist at this path.
const std::string kAppId = "/opt/quilo/quilo-service";

// Keys here differ only in this last byte, so two objects alive in the same state must not share
// it. The comparison test keeps a separate range for each group of filters: 0x10, 0x20, 0x30 and
// 0x40 upward.
Guid G(uint8_t last) { return TestKey(0x7A, last); }

// Only tests that need namespaces use this fixture; the compile test is a plain TEST and so also
// runs without root.
class NftEnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

// Covers both places where the namespace is checked: once in Create, and again before a command is
// run, since an enforcer can be handed to a thread that is elsewhere.
TEST_F(NftEnforcerTest, RefusesToRunOutsideItsNamespace) {
  // Default options have neither a namespace path nor system_namespace, so Create fails before it
  // looks at the calling thread.
  EXPECT_FALSE(NftEnforcer::Create({}));
  auto ns = netns::NetNamespace::Create();
  ASSERT_TRUE(ns);
  NftOptions o;
  o.netns_path = ns->path();
  EXPECT_FALSE(NftEnforcer::Create(o)) << "made from outside the namespace";

  // Two results are nested here: the outer one is that of Run, the inner one that of Create.
  auto inside = ns->Run([&] { return NftEnforcer::Create(o); });
  ASSERT_TRUE(inside && *inside);
  auto enforcer = **inside;
  // Even an empty policy compiles to a script, the one that removes the table, so this call
  // reaches the namespace check and fails there.
  auto err = enforcer->Apply(Policy{});
  EXPECT_TRUE(base::Is(err, ErrEngineFailure)) << "applied from outside the namespace";
  auto again = ns->Run([&] { return enforcer->Apply(Policy{}); });
  EXPECT_FALSE(*again);
}

// Works on the script text only; nothing is loaded. A permit for an app id must vanish when its
// cgroup does not exist, while the block beside it must stay.
TEST(CompileNftTest, TheServiceCgroupMarksItsConnectionsOnlyWhenItExists) {
  State st;
  const Actor by{G(0xEE), false};
  ASSERT_TRUE(st.AddProvider({G(1), "p", kProviderFlagPersistent}, by));
  ASSERT_TRUE(st.AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 0xFFFF}, by));
  // Layer and action stay at their defaults; the drop expected at the end comes from this default
  // action.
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
  // matchApps only asks whether the path is a directory, so an ordinary directory under a
  // temporary root passes for a cgroup. That root is not below /sys/fs/cgroup, so the path enters
  // the rule without a prefix.
  std::filesystem::create_directories(root.File("system.slice/quilo.service"));
  NftOptions o;
  o.cgroup_root = root.path();
  o.apps = {{kAppId, "system.slice/quilo.service"}};
  NftProgram with = CompileNft(EffectivePolicy(st), o);
  // The level is one more than the number of slashes: "system.slice/quilo.service" has one, which
  // gives level 2.
  EXPECT_NE(with.text.find("socket cgroupv2 level 2 \"system.slice/quilo.service\" ct mark set"),
            std::string::npos)
      << with.text;
  // Two filters, each with one rule in the output hook and one in the input hook: 2 x 2 = 4.
  EXPECT_EQ(with.filter_rules, 4u);

  // Without the cgroup nothing can be told to be the service's: its permit goes, the block stays.
  o.apps[0].cgroup = "system.slice/missing.service";
  // With no identity found, matchOf returns no match for the permit in either hook, which leaves
  // the block's two rules.
  NftProgram without = CompileNft(EffectivePolicy(st), o);
  EXPECT_EQ(without.text.find("cgroupv2"), std::string::npos);
  EXPECT_EQ(without.filter_rules, 2u);
  EXPECT_NE(without.text.find("drop"), std::string::npos);
}

// Connections between the client namespace and the peer, judged by the kernel and by the model.
enum class Kind { kTcpOut, kUdpOut, kTcpIn };

struct Probe {
  const char* name;
  Kind kind;
  base::IpAddress to;  // the far end: the peer for outbound probes, the client for inbound ones
  uint16_t port;
  bool as_service;  // made by (outbound) or accepted by (inbound) a socket of the service cgroup
};

// Runs the same set of probes after each change of policy and requires the kernel to agree with
// the model. The stages build up from no filters to blocks and three kinds of permit, then take
// them away again.
TEST_F(NftEnforcerTest, TheKernelDecidesAsTheModelDoes) {
  auto cgroup = netns::TestCgroup::Create("table");
  if (!cgroup && base::Is(cgroup.error(), process::ErrNoCgroupV2)) GTEST_SKIP() << "no cgroup v2";
  ASSERT_TRUE(cgroup) << cgroup.error().Text();
  auto link = netns::PeerLink::Create(3);
  ASSERT_TRUE(link) << link.error().Text();
  const auto client6 = *base::IpAddress::Parse("2001:3::1");
  const auto peer6 = *base::IpAddress::Parse("2001:3::2");
  ASSERT_FALSE(link->client.AddAddress(link->client_if, client6, 64));
  ASSERT_FALSE(link->peer.AddAddress(link->peer_if, peer6, 64));
  // Two listeners on one address differ only in port. The service is later permitted p1 but not
  // p2, which shows that the port condition counts.
  auto l1 = link->peer.Run([&] { return netns::TcpListener::Open(link->peer_address); });
  auto l2 = link->peer.Run([&] { return netns::TcpListener::Open(link->peer_address); });
  auto l6 = link->peer.Run([&] { return netns::TcpListener::Open(peer6); });
  auto echo = link->peer.Run([&] { return netns::UdpEcho::Open(link->peer_address); });
  ASSERT_TRUE(l1 && *l1 && l2 && *l2 && l6 && *l6 && echo && *echo);
  const uint16_t p1 = (*l1)->port(), p2 = (*l2)->port(), p6 = (*l6)->port();
  const uint16_t pu = (**echo)->port();
  // Has to follow the layout that LuidIndex reads, as no interface_index is set. Index 2 gives
  // 0x0006000002000000, and bits 24 to 47 of that give 2 again for the oif and iif rules.
  const uint64_t veth = LuidOf(6, static_cast<uint32_t>(link->client_ifindex));
  tempdir::TempDir dir;

  // The enforcer is created and used on this thread inside the client namespace; from outside,
  // each Apply would be refused.
  auto run = link->client.Run([&] {
    NftOptions o;
    o.netns_path = link->client.path();
    o.apps = {{kAppId, cgroup->relative()}};
    auto enforcer = NftEnforcer::Create(o);
    ASSERT_TRUE(enforcer) << enforcer.error().Text();
    // A dynamic session takes its filters with it when it closes. The permits are added through
    // it, so that closing it can be tested later.
    auto s = Session::Open({dir.File("state"), *enforcer, nullptr}, {"t", kSessionFlagDynamic});
    ASSERT_TRUE(s) << s.error().Text();
    Session& session = **s;
    auto loop = netns::TcpListener::Open(*base::IpAddress::Parse("127.0.0.1"));
    auto other_in = netns::TcpListener::Open(link->client_address);
    auto other_in6 = netns::TcpListener::Open(client6);
    // Declared outside the block below so that the listener outlives the stay in the cgroup.
    std::optional<base::Result<netns::TcpListener>> service_in;
    {
      // A socket belongs to the cgroup its maker was in when it was created, so the listener
      // remains the service's after this scope ends.
      auto inside = cgroup->Enter();
      service_in.emplace(netns::TcpListener::Open(link->client_address));
    }
    ASSERT_TRUE(loop && other_in && other_in6 && *service_in);

    const Probe probes[] = {
        {"service to p1", Kind::kTcpOut, link->peer_address, p1, true},
        {"other to p1", Kind::kTcpOut, link->peer_address, p1, false},
        {"service to p2", Kind::kTcpOut, link->peer_address, p2, true},
        {"other to p2", Kind::kTcpOut, link->peer_address, p2, false},
        {"service to p6 (IPv6)", Kind::kTcpOut, peer6, p6, true},
        {"other to p6 (IPv6)", Kind::kTcpOut, peer6, p6, false},
        {"service UDP", Kind::kUdpOut, link->peer_address, pu, true},
        {"other UDP", Kind::kUdpOut, link->peer_address, pu, false},
        {"inbound to the service", Kind::kTcpIn, link->client_address, (**service_in).port(),
         true},
        {"inbound to another", Kind::kTcpIn, link->client_address, other_in->port(), false},
        {"inbound to another (IPv6)", Kind::kTcpIn, client6, other_in6->port(), false},
        {"loopback", Kind::kTcpOut, *base::IpAddress::Parse("127.0.0.1"), loop->port(), false},
    };
    // A second session on the same state, not dynamic: it holds the blocks, which must outlast the
    // permits' session, and it answers the model's side of the comparison.
    auto plain = Session::Open({dir.File("state"), *enforcer, nullptr}, {"plain", 0});
    ASSERT_TRUE(plain);
    // What the model decides for a probe.
    auto modelOf = [&](const Probe& p) -> base::Result<Verdict> {
      const bool inbound = p.kind == Kind::kTcpIn;
      Connection c;
      const bool v6 = p.to.IsV6();
      c.layer = inbound ? (v6 ? Layer::kAleAuthRecvAcceptV6 : Layer::kAleAuthRecvAcceptV4)
                        : (v6 ? Layer::kAleAuthConnectV6 : Layer::kAleAuthConnectV4);
      // Remote means the far end as the client sees it: for an inbound probe that is the peer,
      // while p.to is the client's own address.
      c.remote_address = inbound ? (v6 ? peer6 : link->peer_address) : p.to;
      c.remote_port = inbound ? 0 : p.port;  // an inbound one comes from any port
      c.protocol = p.kind == Kind::kUdpOut ? 17 : 6;
      c.loopback = p.to.IsLoopback();
      // Loopback has index 1 in a Linux network namespace. Its LUID must differ from that of the
      // veth, or the model would apply the interface permit to loopback too.
      c.local_interface = c.loopback ? LuidOf(24, 1) : veth;
      c.app_id = p.as_service ? kAppId : "/usr/bin/other";
      return (*plain)->Evaluate(c);
    };
    // A blocked probe is only seen as one not made in time, so a probe the model blocks gives up
    // after a short while; one the model permits waits as long as it takes on a busy machine (a
    // kernel that blocks it still fails the comparison, only later).
    auto attempt = [&](const Probe& p, Verdict want) {
      const auto patience = want == Verdict::kPermit ? 20000ms : 250ms;
      if (p.kind == Kind::kUdpOut) return netns::UdpExchange(p.to, p.port, patience);
      return netns::TcpConnect(p.to, p.port, patience);
    };
    // The probes of a stage run at once (a blocked one only ends with its timeout): first those
    // of other programs and the inbound ones, then the service's outbound ones from inside its
    // cgroup.
    auto check = [&](const char* stage) {
      SCOPED_TRACE(stage);
      // Sized before the threads start, so each thread writes only its own element and no lock is
      // needed.
      std::vector<base::Error> got(std::size(probes));
      std::vector<Verdict> wants(std::size(probes));
      for (size_t i = 0; i < std::size(probes); ++i) {
        auto want = modelOf(probes[i]);
        ASSERT_TRUE(want);
        wants[i] = *want;
      }
      auto round = [&](bool service_out) {
        // The jthreads join when this vector is destroyed, so round returns only once its probes
        // have ended and got is filled in.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < std::size(probes); ++i) {
          const Probe& p = probes[i];
          const bool inbound = p.kind == Kind::kTcpIn;
          // An inbound probe belongs to the first round even when as_service is set: there the
          // flag describes the listener, not the socket that connects.
          if (service_out != (p.as_service && !inbound)) continue;
          const netns::NetNamespace& from = inbound ? link->peer : link->client;
          threads.push_back(from.Start([&, i] { got[i] = attempt(probes[i], wants[i]); }));
        }
      };
      round(false);
      {
        // Held until round has joined its threads, so the probes' sockets are made inside the
        // service's cgroup.
        auto inside = cgroup->Enter();
        round(true);
      }
      for (size_t i = 0; i < std::size(probes); ++i) {
        const Probe& p = probes[i];
        // An error from a probe counts as a block, no error as a permit.
        EXPECT_EQ(got[i] ? Verdict::kBlock : Verdict::kPermit, wants[i])
            << p.name << ": " << got[i].Text();
      }
      (*l1)->Drain();
      (*l2)->Drain();
      (*l6)->Drain();
      loop->Drain();
      other_in->Drain();
      other_in6->Drain();
      (**service_in).Drain();
    };
    check("nothing installed");

    ASSERT_TRUE((*plain)->AddProvider({G(1), "p", kProviderFlagPersistent}));
    ASSERT_TRUE((*plain)->AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 0xFFFF}));
    for (Layer l : kAllLayers) {
      Filter f;
      // The key is rebuilt from the layer in the same way when the blocks are deleted near the
      // end.
      f.key = G(static_cast<uint8_t>(0x10 + static_cast<int>(l)));
      f.name = "block";
      f.flags = kFilterFlagPersistent;
      f.provider_key = G(1);
      f.sublayer_key = G(2);
      f.layer = l;
      // Lighter than the permits' 100, so a matching permit is reached first. Its "return" leaves
      // the sublayer chain before the drop, and the packet ends at the base chain's accept policy.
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
    // Conditions on different fields must all hold, so the permit covers one program, one address,
    // one port and one protocol (6 is TCP, 17 is UDP).
    auto own = [&](const base::IpAddress& a, uint16_t port, uint8_t protocol) {
      return std::vector<Condition>{
          {Field::kAleAppId, MatchType::kEqual, Value::Blob(kAppId)},
          {Field::kIpRemoteAddress, MatchType::kEqual, Value::Address(a)},
          {Field::kIpRemotePort, MatchType::kEqual, Value::U16(port)},
          {Field::kIpProtocol, MatchType::kEqual, Value::U8(protocol)}};
    };
    permit(0x20, Layer::kAleAuthConnectV4, own(link->peer_address, p1, 6));
    permit(0x21, Layer::kAleAuthConnectV6, own(peer6, p6, 6));
    permit(0x22, Layer::kAleAuthConnectV4, own(link->peer_address, pu, 17));
    // Has no port condition, as the peer connects from an arbitrary one. On this layer the app id
    // is matched by the connection's label and not by the packet's socket.
    permit(0x23, Layer::kAleAuthRecvAcceptV4,
           {{Field::kAleAppId, MatchType::kEqual, Value::Blob(kAppId)},
            {Field::kIpRemoteAddress, MatchType::kEqual, Value::Address(link->peer_address)}});
    check("own-process permits");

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
    // Block 4 + own-process 4 + loopback 4 + interface 4 filters, each judged in two directions.
    EXPECT_EQ((*enforcer)->last_filter_rules(), 32u);

    // Removes the permits only; the blocks belong to the other session and must still be in the
    // table.
    ASSERT_FALSE(session.Close());
    check("permits gone with their session");
    auto table = (*enforcer)->ListTable();
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("drop"), std::string::npos);

    for (Layer l : kAllLayers) {
      const auto key = G(static_cast<uint8_t>(0x10 + static_cast<int>(l)));
      ASSERT_FALSE((*plain)->DeleteFilterByKey(key));
    }
    // The stop marker alone: a block of outbound IPv4 only.
    Filter marker;
    marker.key = G(0xFE);
    marker.name = "stop marker";
    marker.flags = kFilterFlagPersistent;
    marker.provider_key = G(1);
    marker.sublayer_key = G(2);
    // The other three layers are now empty and get a plain accept. Replies of inbound IPv4
    // connections are selected as reply packets ahead of this layer, so the marker does not stop
    // them.
    marker.layer = Layer::kAleAuthConnectV4;
    ASSERT_TRUE((*plain)->AddFilter(marker));
    check("stop marker alone");

    ASSERT_FALSE((*plain)->DeleteFilterByKey(G(0xFE)));
    check("everything removed");
    // The last change compiles to a script that only creates and deletes the table, so ListTable
    // no longer finds its name and returns an empty string.
    table = (*enforcer)->ListTable();
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, "") << "nothing in force: no table";
  });
  // A failed ASSERT inside the lambda is recorded but returns only from the lambda; this line
  // checks Run itself.
  ASSERT_TRUE(run);
}

// A program's connections are labelled in the connection tracking table; when the program
// leaves (its session ended), the next change deletes its entries, and the programs that stay
// keep their labels and their permits.
TEST_F(NftEnforcerTest, TheTrackingEntriesOfAProgramThatLeftAreDeleted) {
  auto service = netns::TestCgroup::Create("left");
  if (!service && base::Is(service.error(), process::ErrNoCgroupV2)) GTEST_SKIP() << "no cgroup v2";
  ASSERT_TRUE(service) << service.error().Text();
  auto other = netns::TestCgroup::Create("stays");
  ASSERT_TRUE(other) << other.error().Text();
  auto link = netns::PeerLink::Create(4);
  ASSERT_TRUE(link) << link.error().Text();
  auto echo = link->peer.Run([&] { return netns::UdpEcho::Open(link->peer_address); });
  ASSERT_TRUE(echo && *echo);
  const uint16_t port = (**echo)->port();
  const std::string kOtherId = "/opt/other/other-service";
  tempdir::TempDir dir;

  auto run = link->client.Run([&] {
    NftOptions o;
    o.netns_path = link->client.path();
    o.apps = {{kAppId, service->relative()}, {kOtherId, other->relative()}};
    // The label bit follows the place in apps: 0x00100000 for the first, 0x00200000 for the
    // second.
    const uint32_t first = o.app_mark, second = o.app_mark << 1;
    auto enforcer = NftEnforcer::Create(o);
    ASSERT_TRUE(enforcer) << enforcer.error().Text();
    auto s = Session::Open({dir.File("state"), *enforcer, nullptr}, {"t", 0});
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->AddProvider({G(1), "p", kProviderFlagPersistent}));
    ASSERT_TRUE((*s)->AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 0xFFFF}));
    uint8_t key = 0x50;
    auto add = [&](Action action, std::vector<Condition> conds) {
      Filter f;
      f.key = G(key++);
      f.name = "f";
      f.provider_key = G(1);
      f.sublayer_key = G(2);
      f.layer = Layer::kAleAuthConnectV4;
      f.weight = action == Action::kBlock ? 1 : 100;
      f.action = action;
      f.conditions = std::move(conds);
      auto r = (*s)->AddFilter(f);
      ASSERT_TRUE(r) << r.error().Text();
    };
    // A filter without conditions compiles to a bare drop, so only the two permits below let
    // traffic out on this layer.
    add(Action::kBlock, {});
    for (const std::string& app : {kAppId, kOtherId}) {
      add(Action::kPermit, {{Field::kAleAppId, MatchType::kEqual, Value::Blob(app)},
                            {Field::kIpRemotePort, MatchType::kEqual, Value::U16(port)},
                            {Field::kIpProtocol, MatchType::kEqual, Value::U8(17)}});
    }
    auto exchange = [&](const netns::TestCgroup& as) {
      auto inside = as.Enter();
      return netns::UdpExchange(link->peer_address, port, 20s);
    };
    // A count that fails becomes 999, so it can't be mistaken for "no entries left".
    auto entries = [&](uint32_t bit) { return CountConntrackByMark(bit, bit).value_or(999); };
    // Both programs must have traffic before the change. The tracking entry of a UDP exchange
    // outlives its socket until it times out, so it is still there to count.
    ASSERT_FALSE(exchange(*service));
    ASSERT_FALSE(exchange(*other));
    EXPECT_GE(entries(first), 1u);
    EXPECT_GE(entries(second), 1u);

    (*enforcer)->SetApps({{kOtherId, other->relative()}});
    // SetApps only frees the place and notes its bit; the entries are deleted by the Apply that
    // this causes, after the new rules are loaded, when nothing labels connections with that bit
    // any more.
    ASSERT_FALSE((*s)->Reapply());
    EXPECT_EQ(entries(first), 0u) << "the entries of the program that left";
    EXPECT_GE(entries(second), 1u) << "the other program's stay";
    ASSERT_FALSE(exchange(*other)) << "its permit holds";
    // The remaining program is now first in the list given to SetApps but keeps the second place.
    // Had it moved to the first, this last exchange would have been labelled with the first bit.
    EXPECT_EQ(entries(first), 0u) << "and it keeps its label";
  });
  ASSERT_TRUE(run);
}

}  // namespace
}  // namespace quilo::wfp
