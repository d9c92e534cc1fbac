/*
 * Runs a real daemon on a temporary folder with a fake enforcer, and talks to it through ordinary
 * Sessions that name its socket. What is in force is read from the enforcer, and the end of a
 * session from the Ends collector that the daemon's callback fills. The tests cover the engine's
 * behaviour over the socket, a restart after a killed daemon, and a client process that dies.
 * Child processes stand for whatever has to be killed, and they hold on to their sessions so that
 * no destructor closes them first.
 */
#include "platform/wfp/filterd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/process/process.h"
#include "platform/wfp/engine.h"
#include "platform/wfp/testing/fake_enforcer.h"
#include "platform/wfp/testing/test_key.h"
#include "testing/netns/cgroup.h"
#include "testing/netns/child.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::wfp {
namespace {

using namespace std::chrono_literals;

Guid G(uint8_t last) { return TestKey(0xFD, last); }

// Sets no action, since a filter blocks by default. Its provider and sublayer must exist before it
// is added.
Filter BlockFilter() {
  Filter f;
  f.key = G(3);
  f.name = "block";
  f.flags = kFilterFlagPersistent;
  f.provider_key = G(1);
  f.sublayer_key = G(2);
  f.weight = 1;
  return f;
}

// Without the persistent flag, so a dynamic session accepts it; its weight of 100 puts it ahead of
// the block's 1.
Filter Permit(uint8_t key) {
  Filter f;
  f.key = G(key);
  f.name = "permit";
  f.provider_key = G(1);
  f.sublayer_key = G(2);
  f.weight = 100;
  f.action = Action::kPermit;
  return f;
}

Connection Any() {
  Connection c;
  c.remote_address = *base::IpAddress::Parse("198.18.0.2");
  c.remote_port = 80;
  c.protocol = 6;
  return c;
}

// The order matters: the sublayer names the provider, and the filter names both. All three are
// persistent and outlast the session that adds them.
void AddBlock(Session& s) {
  ASSERT_TRUE(s.AddProvider({G(1), "p", kProviderFlagPersistent}));
  ASSERT_TRUE(s.AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 0xFFFF}));
  ASSERT_TRUE(s.AddFilter(BlockFilter()));
}

// The sessions the daemon has ended, as it tells them.
class Ends {
 public:
  void Add(const SessionEnd& e) {
    std::lock_guard lock(mu_);
    ends_.push_back(e);
    cv_.notify_all();
  }
  // Waits for the end of the session with this name (the cap only keeps a broken test from
  // hanging).
  std::optional<SessionEnd> WaitFor(const std::string& name) {
    std::unique_lock lock(mu_);
    std::optional<SessionEnd> found;
    // The condition is checked before waiting too, so an end that was told earlier is found at
    // once. After a time-out the result is empty.
    cv_.wait_for(lock, 60s, [&] {
      for (const SessionEnd& e : ends_) {
        if (e.name == name) found = e;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionEnd> ends_;
};

// Tests keep their daemon in a local variable, so it is gone before dir_ and ends_, which it uses,
// are destroyed.
class FilterdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon serves root only";
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value; callers check for
  // null.
  std::unique_ptr<Daemon> Start(std::shared_ptr<FakeEnforcer> enforcer) {
    DaemonOptions o;
    o.state_path = dir_.File("state");
    o.socket_path = dir_.File("run/filterd.sock");
    o.enforcer = std::move(enforcer);
    o.app_cgroup_parent = "quilo";
    o.on_session_end = [this](const SessionEnd& e) { ends_.Add(e); };
    auto d = Daemon::Start(std::move(o));
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }
  Machine Client() { return {.filterd_socket = dir_.File("run/filterd.sock")}; }
  std::unique_ptr<Session> Open(const std::string& name, uint32_t flags = 0) {
    auto s = Session::Open(Client(), {name, flags, 0});
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  tempdir::TempDir dir_;
  Ends ends_;
};

TEST_F(FilterdTest, SessionsOfTheDaemonBehaveAsTheEngineDoes) {
  auto enforcer = std::make_shared<FakeEnforcer>();
  auto daemon = Start(enforcer);
  ASSERT_TRUE(daemon);
  auto plain = Open("plain");
  ASSERT_TRUE(plain);
  AddBlock(*plain);
  EXPECT_EQ(plain->AddFilter(BlockFilter()).error(), ErrAlreadyExists);
  EXPECT_EQ(plain->GetFilterByKey(G(9)).error(), ErrFilterNotFound);
  EXPECT_EQ(plain->GetProviderByKey(G(1))->name, "p");
  EXPECT_EQ(plain->GetSublayerByKey(G(2))->weight, 0xFFFF);

  auto dynamic = Open("dynamic", kSessionFlagDynamic);
  ASSERT_TRUE(dynamic);
  // A space in the program's path and an IPv6 address show that the line format carries such
  // values unchanged.
  Filter f = Permit(4);
  f.conditions = {{Field::kAleAppId, MatchType::kEqual, Value::Blob("/opt/x y")},
                  {Field::kIpRemoteAddress, MatchType::kEqual,
                   Value::Address(*base::IpAddress::Parse("2001:db8::1"))}};
  f.layer = Layer::kAleAuthConnectV6;
  auto added = dynamic->AddFilter(f);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_NE(added->id, 0u);
  EXPECT_EQ(plain->GetFilterByKey(G(4))->conditions, f.conditions) << "the objects travel whole";
  // Key 3 is taken as well, but the answer is about a persistent object in a dynamic session.
  EXPECT_EQ(dynamic->AddFilter(BlockFilter()).error(), ErrDynamicSessionInProgress);
  // The left side comes through the socket and the right side is what the enforcer was given.
  EXPECT_EQ(*plain->EffectivePolicy(), enforcer->current());

  // A transaction holds: an abort leaves nothing, a commit enforces once.
  ASSERT_FALSE(dynamic->TransactionBegin());
  EXPECT_EQ(dynamic->TransactionBegin(), ErrTxnInProgress);
  ASSERT_TRUE(dynamic->AddFilter(Permit(5)));
  ASSERT_FALSE(dynamic->TransactionAbort());
  EXPECT_EQ(dynamic->TransactionCommit(), ErrNoTxnInProgress);
  // Two filters are added in the transaction, yet the enforcer must be called once, at the commit.
  const int calls = enforcer->calls();
  ASSERT_FALSE(dynamic->TransactionBegin());
  ASSERT_TRUE(dynamic->AddFilter(Permit(5)));
  ASSERT_TRUE(dynamic->AddFilter(Permit(6)));
  ASSERT_FALSE(dynamic->TransactionCommit());
  EXPECT_EQ(enforcer->calls(), calls + 1);
  EXPECT_EQ(*plain->Evaluate(Any()), Verdict::kPermit);

  // Enumerations page over the daemon's snapshot.
  auto h = plain->CreateFilterEnumHandle({std::nullopt, G(1)});
  ASSERT_TRUE(h);
  EXPECT_EQ(plain->EnumFilters(*h, 2)->size(), 2u);
  EXPECT_EQ(plain->EnumFilters(*h, 100)->size(), 2u);
  EXPECT_TRUE(plain->EnumFilters(*h, 100)->empty());
  // A handle made for filters is not valid for sublayers, although it is still open.
  EXPECT_EQ(plain->EnumSublayers(*h, 1).error(), ErrInvalidEnumerator);
  EXPECT_EQ(plain->EnumFilters(*h, 0).error(), ErrInvalidParameter);
  ASSERT_FALSE(plain->DestroyEnumHandle(*h));
  EXPECT_EQ(plain->DestroyEnumHandle(*h), ErrInvalidEnumerator);
  auto ph = plain->CreateProviderEnumHandle();
  EXPECT_EQ(plain->EnumProviders(*ph, 10)->size(), 1u);
  // No sublayer belongs to G(7), which gives a valid handle with an empty page rather than an
  // error.
  auto sh = plain->CreateSublayerEnumHandle({G(7)});
  EXPECT_TRUE(plain->EnumSublayers(*sh, 10)->empty());

  ASSERT_FALSE(dynamic->Close());
  EXPECT_EQ(dynamic->Close(), ErrInvalidHandle);
  EXPECT_EQ(dynamic->AddFilter(Permit(7)).error(), ErrInvalidHandle);
  // The client's Close can return before the daemon's task has finished, so the callback is
  // awaited first. The client is this test process, which is alive, so process_ended is false.
  auto end = ends_.WaitFor("dynamic");
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->process_ended);
  EXPECT_FALSE(end->error);
  // Filter 5 was committed, but a commit does not make it outlive its dynamic session.
  EXPECT_EQ(plain->GetFilterByKey(G(5)).error(), ErrFilterNotFound);
  EXPECT_EQ(wfp::Evaluate(enforcer->current(), Any()), Verdict::kBlock);

  EXPECT_EQ(Session::Open(Client(), {"x", 0x80, 0}).error(), ErrInvalidFlags);
  // The plain session is still open here, and Shutdown has to end it without the client's help.
  daemon->Shutdown();
  auto gone = Session::Open(Client(), {"late", 0, 0});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrEngineFailure)) << "no daemon: the engine is unavailable";
}

TEST_F(FilterdTest, AtStartTheStoredBlockIsInForceBeforeAnyoneIsServed) {
  // The block as a service left it, and the permit session of a daemon that was killed.
  auto crashed = netns::Child::Start([&] {
    auto d = Start(std::make_shared<FakeEnforcer>());
    if (!d) return false;
    auto plain = Session::Open(Client(), {"plain", 0, 0});
    auto dynamic = Session::Open(Client(), {"dynamic", kSessionFlagDynamic, 0});
    if (!plain || !dynamic) return false;
    AddBlock(**plain);
    // release() leaves the daemon and the dynamic session without an owner, so no destructor shuts
    // them down before the kill. The plain session may close, as what it added is persistent.
    return (*dynamic)->AddFilter(Permit(4)).has_value() && d.release() && dynamic->release();
  });
  ASSERT_TRUE(crashed) << crashed.error().Text();
  // The kill leaves the state file and the socket file behind, and Start below has to cope with
  // both.
  crashed->Kill();

  auto enforcer = std::make_shared<FakeEnforcer>();
  auto daemon = Start(enforcer);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(enforcer->applied(), 1u) << "applied once, at start";
  EXPECT_EQ(wfp::Evaluate(enforcer->current(), Any()), Verdict::kBlock)
      << "the block holds and the dead daemon's permits are gone";
  EXPECT_EQ(daemon->Sessions(), 0u);

  // The socket path differs and the state file is the same, so the refusal can come only from the
  // state file's lock.
  DaemonOptions second;
  second.state_path = dir_.File("state");
  second.socket_path = dir_.File("run/second.sock");
  second.enforcer = std::make_shared<FakeEnforcer>();
  EXPECT_EQ(Daemon::Start(second).error(), ErrDaemonRunning);
}

TEST_F(FilterdTest, ASessionEndsWithItsProcessAndItsProgramIsKnownByItsCgroup) {
  auto cgroup = netns::TestCgroup::Create("filterd");
  if (!cgroup && base::Is(cgroup.error(), process::ErrNoCgroupV2)) GTEST_SKIP() << "no cgroup v2";
  ASSERT_TRUE(cgroup) << cgroup.error().Text();
  auto enforcer = std::make_shared<FakeEnforcer>();
  auto daemon = Start(enforcer);
  ASSERT_TRUE(daemon);
  {
    // This session ends with the block scope, and the persistent block stays in force without it.
    auto plain = Open("plain");
    ASSERT_TRUE(plain);
    AddBlock(*plain);
  }

  // A client outside the services' cgroups is nobody's program.
  auto outside = Open("outside", kSessionFlagDynamic);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(enforcer->apps().empty());

  auto service = netns::Child::Start([&] {
    // Joins before connecting, because the daemon reads the client's cgroup when the session
    // opens.
    if (cgroup->Join()) return false;
    auto s = Session::Open(Client(), {"service", kSessionFlagDynamic, 0});
    return s && (*s)->AddFilter(Permit(4)).has_value() && s->release();
  });
  ASSERT_TRUE(service) << service.error().Text();
  auto image = process::Process::Open(static_cast<uint32_t>(::getpid()))->ImagePath();
  ASSERT_TRUE(image);
  // The outside client runs the same program image, so the cgroup alone decides that just one
  // identity is listed.
  EXPECT_EQ(enforcer->apps(), (std::vector<AppIdentity>{{*image, cgroup->relative()}}));
  EXPECT_EQ(wfp::Evaluate(enforcer->current(), Any()), Verdict::kPermit);

  // Taken before the kill, to compare with the pid the daemon reports afterwards.
  const uint32_t pid = static_cast<uint32_t>(service->pid());
  service->Kill();
  auto end = ends_.WaitFor("service");
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->process_ended);
  EXPECT_EQ(end->pid, pid);
  EXPECT_FALSE(end->error);
  EXPECT_EQ(wfp::Evaluate(enforcer->current(), Any()), Verdict::kBlock)
      << "the permits left the kernel with no other session's help";
  // The daemon drops the program and the session count before it tells the end, so neither check
  // needs a further wait.
  EXPECT_TRUE(enforcer->apps().empty());
  EXPECT_EQ(daemon->Sessions(), 1u) << "only the outside client's";
}

}  // namespace
}  // namespace quilo::wfp
