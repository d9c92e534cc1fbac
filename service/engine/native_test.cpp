// The native instance in network namespaces with the real proxy engine and its TUN.
#include "service/engine/native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "platform/netif/netif.h"
#include "platform/socket/socket.h"
#include "service/engine/companion.h"
#include "service/engine/document_builder.h"
#include "service/engine/errors.h"
#include "service/engine/owner.h"
#include "service/engine/testing/companion_slot.h"
#include "service/engine/testing/owner_wait.h"
#include "service/engineconfig/config.h"
#include "service/enginelifetime/testing/fake_companion.h"
#include "testing/peers/peers.h"
#include "testing/testos/testos.h"

namespace quilo::engine {
namespace {

namespace fakes = enginelifetime::testing;
using namespace std::chrono_literals;

using testos::Footprint;

// Port 1080 is also where the last test's silent server listens. The other tests put nothing
// behind it, so a proof through this server has no one to answer it.
server::Server socksServer(const base::IpAddress& peer) {
  server::Server s;
  s.protocol = server::Protocol::kSOCKS;
  s.address = peer.String();
  s.port = 1080;
  return s;
}

// The builder's configuration for a server, changed by edit when given.
std::string builderConfig(const server::Server& s, bool companion = false,
                          const std::function<void(json::Value&)>& edit = {}) {
  engineconfig::Options o = engineconfig::DefaultOptions();
  o.dns_server = "198.18.0.2";
  // The two builders must match the document: a configuration built for a companion goes with a
  // document that also carries the companion's server, as the calls with amneziaServer() on both
  // sides do.
  auto text = companion ? engineconfig::BuildCompanionConfig(o, s) : engineconfig::BuildConfig(o, s);
  EXPECT_TRUE(text) << text.error().Text();
  // Without an edit the builder's text is returned untouched; only an edited one is parsed and
  // written again. A builder failure is recorded above and gives "", so the caller goes on with an
  // empty configuration.
  if (!text || !edit) return text ? *text : "";
  auto doc = json::Parse(*text, kMaxDocumentBytes);
  EXPECT_TRUE(doc);
  edit(*doc);
  return *json::Write(*doc);
}

// The expiry lies an hour ahead on the real clock, which is the clock an Owner made without
// options uses, so no run here ends by its deadline before the test stops it.
Document documentOf(std::string config, std::optional<server::Server> companion = std::nullopt) {
  const base::Time expires = base::Time::FromSystemClock(base::RealClock().Now() + 1h);
  return DocumentBuilder::Make(std::move(config), expires, {}, 1, std::move(companion), {});
}

// Takes the first inbound without looking at its type, so the document must have an inbounds array
// with the TUN in first place. The reference points into doc and lasts only while that array is
// not changed.
json::Value& tunInbound(json::Value& doc) { return doc.Find("inbounds")->MutableItems()[0]; }

// The name counts as present when the command succeeds, since ip link show fails for an unknown
// name.
bool linkExists(const peers::Netns& ns, const std::string& name) {
  return peers::Sh(ns, "ip link show " + name).has_value();
}

// Each test gets a fresh pair of linked namespaces. The engine runs in the client one, and the
// peer's address is what the SOCKS configurations point at. A skip or a failure in SetUp leaves
// link_ null, but the test body does not run then.
class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    auto link = peers::MakeLink();
    ASSERT_TRUE(link) << link.error().Text();
    link_ = std::make_unique<netns::PeerLink>(std::move(*link));
  }
  // The slot is not held by the fixture, so a companion left in it would still be there for the
  // next test. TearDown also runs after a test that ended early on a failed ASSERT.
  void TearDown() override { ReleaseCompanionSlot(); }

  // Runs fn in the client namespace (the engine's TUN appears there).
  template <typename F>
  void inClient(F&& fn) {
    // An ASSERT that fails inside fn leaves only fn: the assertion here is about the run in the
    // namespace, and the test goes on after inClient. Checks placed after it must therefore cope
    // with values that were never filled in.
    ASSERT_TRUE(link_->client.Run(std::forward<F>(fn)).has_value());
  }

  // Begins a run of d and waits until its instance is running; the run's generation, or none
  // (with the failure recorded) when it does not get there.
  static std::optional<std::string> beginRunning(Owner& owner, const Document& d) {
    // The checks are EXPECT with an early return because ASSERT needs a function that returns
    // void. Callers assert on the optional instead, which stops them before they use a missing
    // generation.
    auto gen = owner.Begin(d);
    EXPECT_TRUE(gen) << gen.error().Text();
    if (!gen) return std::nullopt;
    const bool running = testing::Reaches(owner, State::kRunningUnverified);
    EXPECT_TRUE(running);
    if (!running) return std::nullopt;
    return *gen;
  }

  std::unique_ptr<netns::PeerLink> link_;
};

TEST_F(NativeTest, OptionsNameTheTunAndRefuseWhatCannotRun) {
  // qd0 is the interface already present in the client namespace that two of the cases below
  // collide with, once by the configuration's own name and once by the name passed in.
  ASSERT_TRUE(peers::Sh(link_->client, "ip link add qd0 type veth peer name qd1"));
  const server::Server s = socksServer(link_->peer_address);
  // The name is captured by value because the returned edit runs after this call has ended.
  auto named = [](std::string name) {
    return [name](json::Value& d) { tunInbound(d).Set("interface_name", json::Value(name)); };
  };
  inClient([&] {
    struct Case {
      const char* what;
      std::string config;
      std::string name;
      // An empty error means the options must be accepted; otherwise the refusal must be this very
      // error.
      base::Error want;
      std::string want_name;  // "*" for a generated one
    };
    const Case cases[] = {
        {"not a configuration", "{", "", ErrConfigurationRejected, ""},
        {"two TUN inbounds",
         builderConfig(s, false, [](json::Value& d) {
           // The copy gets a tag of its own, so the refusal cannot come from a repeated tag, only
           // from there being two TUN inbounds.
           json::Value second = tunInbound(d);
           second.Set("tag", json::Value("tun-2"));
           d.Find("inbounds")->Push(std::move(second));
         }),
         "", ErrConfigurationRejected, ""},
        {"a name of its own is kept", builderConfig(s, false, named("qtn7")), "other", {}, "qtn7"},
        {"the name given", builderConfig(s), "qtn8", {}, "qtn8"},
        {"a generated name", builderConfig(s), "", {}, "*"},
        {"an interface of that name exists", builderConfig(s, false, named("qd0")), "",
         ErrCleanupOrConnectionPending, ""},
        {"the given name exists", builderConfig(s), "qd0", ErrCleanupOrConnectionPending, ""},
        {"no TUN inbound",
         builderConfig(s, false, [](json::Value& d) { d.Find("inbounds")->MutableItems().clear(); }),
         "qtn9", {}, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto got = nativeOptions(base::Context(), c.config, c.name);
      if (c.want) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        continue;
      }
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->options.log.disabled);
      if (c.want_name == "*") {
        // The pattern allows tw and ten hex digits, 12 characters, which fits the 15 that Linux
        // allows for an interface name.
        EXPECT_TRUE(std::regex_match(got->interface_name, std::regex("tw[0-9a-f]{10}")))
            << got->interface_name;
      } else {
        EXPECT_EQ(got->interface_name, c.want_name);
      }
      // The case without a TUN has no inbounds left to index. It passes in "qtn9" and still
      // expects an empty interface name, because there is no TUN to carry it.
      if (!got->options.inbounds.empty()) {
        EXPECT_EQ(got->options.inbounds[0].Tun()->interface_name, got->interface_name);
      }
    }
    // Every instance gets a name of its own.
    std::set<std::string> names;
    // The set drops repeats, so 20 entries mean 20 different names. None of these is ever started,
    // so no existing interface can be what keeps them apart.
    for (int i = 0; i < 20; ++i) names.insert(nativeOptions(base::Context(), builderConfig(s), "")->interface_name);
    EXPECT_EQ(names.size(), 20u);
  });
}

TEST_F(NativeTest, StartLearnsTheInterfaceAndCloseLeavesNothingBehind) {
  const Document d = documentOf(builderConfig(socksServer(link_->peer_address)));
  // Taken before the instance exists and compared after the lambda has destroyed it, so a thread
  // or descriptor the engine left behind shows as a difference.
  const Footprint before;
  std::string name;
  inClient([&] {
    NewInstanceResult created = newNativeInstance(base::Context(), d);
    ASSERT_FALSE(created.error) << created.error.Text();
    // The interface name, the index and the engine's presence are asked of DesktopInstance, while
    // the factory hands out the general instance type.
    auto* native = dynamic_cast<DesktopInstance*>(created.instance.get());
    ASSERT_NE(native, nullptr);
    name = native->InterfaceName();
    EXPECT_TRUE(std::regex_match(name, std::regex("tw[0-9a-f]{10}"))) << name;
    EXPECT_FALSE(netif::Exists(name));  // nothing made before Start
    ASSERT_FALSE(created.instance->Start());
    // A failed lookup turns into 0, which is no interface's index. The next check rules out that
    // both sides agree merely because both are 0.
    EXPECT_EQ(native->InterfaceIndex(), netif::IndexByName(name).value_or(0));
    EXPECT_NE(native->InterfaceIndex(), 0u);
    // A second instance of a configuration naming the same interface is refused.
    const Document same = documentOf(builderConfig(socksServer(link_->peer_address), false,
                                                   [&](json::Value& doc) {
      tunInbound(doc).Set("interface_name", json::Value(name));
    }));
    // The refusal comes at creation, without a Start, and brings no instance, so there is nothing
    // to close for it.
    NewInstanceResult second = newNativeInstance(base::Context(), same);
    EXPECT_EQ(second.error, ErrCleanupOrConnectionPending);
    EXPECT_EQ(second.instance, nullptr);

    EXPECT_FALSE(created.instance->CloseAndWait());
    // A repeated close must succeed as well and find nothing left to do.
    EXPECT_FALSE(created.instance->CloseAndWait());
    EXPECT_FALSE(native->HasEngine());
    EXPECT_FALSE(netif::Exists(name));
  });
  // Asked once more through ip, independently of the netif calls used above.
  EXPECT_FALSE(linkExists(link_->client, name));
  const Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

// A companion prepared in the slot over fake families, with the production protector.
struct FakeSlot {
  // The fake is shared: the test scripts it through amneziawg, and the companion code reaches the
  // same object through families.
  FakeSlot() { families.amneziawg = amneziawg; }
  // The returned function and the callbacks in it hold this, so the FakeSlot must outlive every
  // use of them. Only the family lookup and the start are redirected to the fakes; the preparation
  // around them is prepareDesktopCompanionWith itself.
  PrepareCompanionFunc prepare() {
    return [this](const server::Server& s) -> enginelifetime::StartResult {
      PreparedCompanion p = prepareDesktopCompanionWith(
          newCompanionSocketProtector,
          [this](server::Protocol protocol, SocketProtector protector) {
            setDesktopCompanionProtector(families, protocol, std::move(protector));
          },
          [this](const server::Server& srv) { return startDesktopProtocolCompanion(families, srv); },
          s);
      return {p.companion, p.error};
    };
  }
  std::shared_ptr<fakes::FakeAmneziaWG> amneziawg = std::make_shared<fakes::FakeAmneziaWG>();
  CompanionFamilies families;
};

server::Server amneziaServer() {
  server::Server s;
  s.protocol = server::Protocol::kAmneziaWG;
  s.address = "198.18.0.2";
  s.port = 51820;
  return s;
}

TEST_F(NativeTest, TheCompanionRunsInFrontOfTheEngineAndClosesAfterIt) {
  FakeSlot slot;
  auto tunnel = std::make_shared<fakes::FakeTunnel>("127.0.0.1:40000",
                                                    std::vector<std::string>{"198.18.0.2/32"});
  slot.amneziawg->next_start = {tunnel, {}};
  const Document d = documentOf(builderConfig(amneziaServer(), true), amneziaServer());
  std::string name;
  // Starts false and is set only by the close hook, so a true at the end proves both that the
  // companion was closed and that the TUN was already gone by then.
  bool tun_gone_at_companion_close = false;
  inClient([&] {
    // The hook takes name by reference because the name is known only after creation, further
    // down.
    tunnel->set_on_close([&] { tun_gone_at_companion_close = !netif::Exists(name); });
    config::Options seen;
    NewInstanceResult created = newNativeInstanceWithDependencies(
        base::Context(), slot.prepare(),
        [&](const base::Context& ctx, config::Options o) {
          // Keeps a copy of the final options before they move into the real engine, so the test
          // sees exactly what the engine was built from.
          seen = o;
          return constructNativeEngine(ctx, std::move(o));
        },
        d);
    ASSERT_FALSE(created.error) << created.error.Text();
    auto* native = dynamic_cast<DesktopInstance*>(created.instance.get());
    name = native->InterfaceName();
    // The engine's SOCKS outbound points at the companion; its server stays off the TUN.
    ASSERT_FALSE(seen.inbounds.empty());
    EXPECT_EQ(seen.inbounds[0].Tun()->interface_name, name);
    const auto& excluded = seen.inbounds[0].Tun()->route_exclude_address;
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].String(), "198.18.0.2/32");
    // The protector is in place while the companion is held and must be gone after the close, as
    // the last check of this test shows.
    EXPECT_TRUE(slot.amneziawg->protector());
    ASSERT_FALSE(created.instance->Start());
    EXPECT_TRUE(netif::Exists(name));
    EXPECT_FALSE(created.instance->CloseAndWait());
  });
  EXPECT_TRUE(tunnel->closed());
  EXPECT_TRUE(tun_gone_at_companion_close);
  EXPECT_FALSE(slot.amneziawg->protector());
}

TEST_F(NativeTest, ACompanionThatFailsToStartIsStillClosed) {
  FakeSlot slot;
  auto leftover = std::make_shared<fakes::FakeTunnel>();
  // The start reports an error and still hands over a tunnel. That tunnel has to be closed by
  // someone, which is what this test follows.
  slot.amneziawg->next_start = {leftover, base::Error::New("AmneziaWG start failed")};
  const Document d = documentOf(builderConfig(amneziaServer(), true), amneziaServer());
  inClient([&] {
    int constructed = 0;
    NewInstanceResult created = newNativeInstanceWithDependencies(
        base::Context(), slot.prepare(),
        [&](const base::Context& ctx, config::Options o) {
          ++constructed;
          return constructNativeEngine(ctx, std::move(o));
        },
        d);
    // The companion's own error text does not come through; the caller sees the general start
    // failure.
    EXPECT_EQ(created.error, ErrStartFailed);
    // The instance comes along with the error so that the caller can close what the failed start
    // left. It holds the companion but no engine, and the zero count shows that the engine
    // constructor was not even called.
    ASSERT_TRUE(created.instance);
    auto* native = dynamic_cast<DesktopInstance*>(created.instance.get());
    EXPECT_TRUE(native->HasCompanion());
    EXPECT_FALSE(native->HasEngine());
    EXPECT_EQ(constructed, 0);
    EXPECT_EQ(created.instance->Start(), ErrStartFailed);
    EXPECT_FALSE(created.instance->CloseAndWait());
    EXPECT_TRUE(leftover->closed());
    EXPECT_FALSE(native->HasCompanion());
    // The slot is free again.
    slot.amneziawg->next_start = {std::make_shared<fakes::FakeTunnel>(), {}};
    // A second prepare succeeds only if closing the failed instance gave the slot back.
    enginelifetime::StartResult again = slot.prepare()(amneziaServer());
    EXPECT_FALSE(again.error);
    EXPECT_FALSE(again.tunnel->CloseAndWait());
  });
}

// The real engine whose close reports a failure after doing its work.
class FailingClose final : public NativeInstance {
 public:
  // Takes over the real engine, so its interface is really removed on close and only the reported
  // result is false.
  explicit FailingClose(std::unique_ptr<NativeInstance> engine) : engine_(std::move(engine)) {}
  base::Error Start() override { return engine_->Start(); }
  base::Error CloseAndWait() override {
    ++closes;
    (void)engine_->CloseAndWait();
    return base::Error::New("engine close incomplete");
  }
  int closes = 0;

 private:
  std::unique_ptr<NativeInstance> engine_;
};

TEST_F(NativeTest, AnEngineWhoseCloseFailsKeepsTheCleanupUnprovenAndTheCompanionOpen) {
  auto tunnel = std::make_shared<fakes::FakeTunnel>();
  const Document d = documentOf(builderConfig(amneziaServer(), true), amneziaServer());
  inClient([&] {
    // Borrowed: the instance owns the wrapper, so this pointer is good only while created lives.
    FailingClose* engine = nullptr;
    NewInstanceResult created = newNativeInstanceWithDependencies(
        base::Context(),
        [&](const server::Server&) { return enginelifetime::StartResult{tunnel, {}}; },
        [&](const base::Context& ctx, config::Options o) {
          NewEngineResult real = constructNativeEngine(ctx, std::move(o));
          auto failing = std::make_unique<FailingClose>(std::move(real.engine));
          engine = failing.get();
          return NewEngineResult{std::move(failing), real.error};
        },
        d);
    ASSERT_FALSE(created.error) << created.error.Text();
    ASSERT_FALSE(created.instance->Start());
    // The failure is remembered: three calls give the same answer while the engine itself is
    // closed only once. The companion stays open because an engine not proven closed may still be
    // using it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(created.instance->CloseAndWait(), ErrCleanupNotProven);
    EXPECT_EQ(engine->closes, 1);
    EXPECT_FALSE(tunnel->closed());
  });
}

TEST_F(NativeTest, AStoppedRunClosesTheRealInstance) {
  const Document d = documentOf(builderConfig(socksServer(link_->peer_address)));
  const Footprint before;
  inClient([&] {
    // Without options the owner uses newNativeInstance and the real clock, so this run goes
    // through the production factory.
    Owner owner;
    auto gen = beginRunning(owner, d);
    ASSERT_TRUE(gen);
    // The guarded proof hands the TUN adapter's LUID to the guard first.
    uint64_t admitted = 0;
    // VerifyGuardedTraffic looks up the adapter by the instance's interface, passes its LUID to
    // this callback and starts the proof only when the callback returns an empty error.
    base::Error proved = owner.VerifyGuardedTraffic(base::Context(), *gen, [&](uint64_t luid) {
      admitted = luid;
      return base::Error();
    });
    auto adapters = netif::SystemEnumerator()->Enumerate(0, 1 << 20);
    uint64_t tun_luid = 0;
    for (const netif::Adapter& a : adapters.adapters) {
      // Generated interface names begin with tw. If none is found the LUID stays 0 and the check
      // below fails, so two zeros cannot pass as a match.
      if (a.friendly_name.starts_with("tw")) tun_luid = a.luid;
    }
    EXPECT_NE(tun_luid, 0u);
    EXPECT_EQ(admitted, tun_luid);
    // Compared with Is because a proof that really ran may fail with an error that carries its
    // stage; the refused guard below gives the plain error.
    EXPECT_TRUE(base::Is(proved, ErrTrafficNotVerified));  // nothing answers the proof here
    // A guard that refuses the tunnel ends the proof before it starts.
    EXPECT_EQ(owner.VerifyGuardedTraffic(base::Context(), *gen,
                                         [](uint64_t) { return base::Error::New("refused"); }),
              ErrTrafficNotVerified);
    EXPECT_FALSE(owner.Stop(base::Context(), *gen));
    EXPECT_EQ(owner.Snapshot().state, State::kIdle);
    EXPECT_FALSE(owner.Snapshot().start_failed);
  });
  // The owner was destroyed at the end of the lambda, and its destructor waits for its tasks, so
  // none of their threads is counted here.
  const Footprint after;
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  auto links = peers::Sh(link_->client, "ip -o link show");
  ASSERT_TRUE(links);
  // With -o each link is one line that starts like "7: tw0a1b2c3d4e:", so ": tw" finds any
  // interface with a generated name.
  EXPECT_EQ(links->find(": tw"), std::string::npos) << *links;
}

// A proof over the real engine that is still under way (its lookup goes to DNS over HTTPS
// through the SOCKS server, which takes the connection and never answers) is cancelled by Stop,
// and has ended when Stop returns. (The owner's tests hold a fake proof past the cancel to show
// that the cleanup waits for it.)
TEST_F(NativeTest, StopCancelsAProofUnderWayAndTheCleanupWaitsForIt) {
  std::atomic<int> accepted{0};
  std::vector<socket::Conn> held;  // the silent server's connections, kept open
  peers::ConnServer silent(link_->peer, link_->peer_address, 1080, [&](socket::Conn& conn) {
    // Moving the connection out keeps it open after this handler returns. If it closed, the proof
    // would fail by itself and Stop would have nothing to cancel.
    held.push_back(std::move(conn));
    accepted.fetch_add(1);
    accepted.notify_all();
  });
  ASSERT_TRUE(silent.ok());
  const Document d = documentOf(builderConfig(socksServer(link_->peer_address)));
  inClient([&] {
    Owner owner;
    auto gen = beginRunning(owner, d);
    ASSERT_TRUE(gen);
    std::atomic<bool> returned{false};
    base::Error proved;
    std::thread prover([&] {
      proved = owner.VerifyTraffic(base::Context(), *gen);
      returned.store(true);
    });
    // Blocks while the count is still 0, until the handler has counted a connection and notified.
    accepted.wait(0);  // the proof's connection is held at the SOCKS server
    EXPECT_FALSE(returned.load()) << "the proof ended before it was stopped";
    // Stop cancels the run, whose end also cancels the proof's context. The execution task then
    // waits for the proof count to fall to 0 before it closes the instance, and only after that
    // does Stop return.
    EXPECT_FALSE(owner.Stop(base::Context(), *gen));
    EXPECT_TRUE(returned.load()) << "the instance was closed under a running proof";
    // The join comes before proved is read, since that variable is plain and written by the other
    // thread.
    prover.join();
    EXPECT_TRUE(base::Is(proved, ErrTrafficNotVerified)) << proved.Text();
    EXPECT_EQ(owner.Snapshot().state, State::kIdle);
  });
}

}  // namespace
}  // namespace quilo::engine
