// The guard as the service runs it: its backend a client of the filter daemon, the daemon
// enforcing in a client namespace joined to a peer namespace with a test host. Nothing here
// leaves the two namespaces.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fake_clock.h"
#include "platform/identity/identity.h"
#include "platform/wfp/filterd.h"
#include "platform/wfp/nft_enforcer.h"
#include "platform/wfp/testing/freezing_relay.h"
#include "service/trafficguard/guard.h"
#include "testing/netns/cgroup.h"
#include "testing/netns/child.h"
#include "testing/netns/netns.h"
#include "testing/netns/sockets.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::trafficguard {
namespace {

using namespace std::chrono_literals;

class GuardFilterdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto cgroup = netns::TestCgroup::Create("filterd");
    if (!cgroup) GTEST_SKIP() << cgroup.error().Text();
    cgroup_.emplace(std::move(*cgroup));
    ASSERT_NO_FATAL_FAILURE(Boot());
  }

  // The daemon goes first: its sessions' threads tell what ended until it has shut down.
  void TearDown() override { daemon_.reset(); }

  // A fresh pair of namespaces: the machine as it comes up, with nothing in its kernel table.
  void Boot() {
    daemon_.reset();
    listener_.reset();
    auto link = netns::PeerLink::Create(2);
    ASSERT_TRUE(link) << link.error().Text();
    link_.emplace(std::move(*link));
    auto l = link_->peer.Run([&] { return netns::TcpListener::Open(link_->peer_address); });
    ASSERT_TRUE(l && *l);
    listener_.emplace(std::move(**l));
  }

  // The daemon in the client namespace, on the one state file every boot shares.
  void StartDaemon() {
    auto started = link_->client.Run([&]() -> base::Result<std::unique_ptr<wfp::Daemon>> {
      wfp::NftOptions nft;
      nft.netns_path = link_->client.path();
      auto enforcer = wfp::NftEnforcer::Create(nft);
      if (!enforcer) return base::Fail(enforcer.error());
      enforcer_ = *enforcer;
      wfp::DaemonOptions o;
      o.state_path = dir_.File("state");
      o.socket_path = dir_.File("run/filterd.sock");
      o.enforcer = *enforcer;
      o.on_session_end = [this](const wfp::SessionEnd& e) {
        std::lock_guard lock(mu_);
        ends_.push_back(e);
        ended_.notify_all();
      };
      return wfp::Daemon::Start(std::move(o));
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << started->error().Text();
    daemon_ = std::move(**started);
  }

  // Waits for the daemon to tell of a session's end (the cap only keeps a broken test from
  // hanging).
  bool WaitForEnd(const std::function<bool(const wfp::SessionEnd&)>& which) {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, 60s, [&] {
      for (const auto& e : ends_) {
        if (which(e)) return true;
      }
      return false;
    });
  }

  GuardConfig Config() {
    GuardConfig c;
    c.backend.machine.filterd_socket = dir_.File("run/filterd.sock");
    c.resolve = Resolver();  // candidates by address only
    return c;
  }

  // Whether a connection from the client namespace to the test host gets through: from this
  // (root) process, or from inside the service's cgroup.
  // The block drops packets, so a blocked connection is only seen as one not made in time: a
  // check that expects the block gives up after a short while, one that expects a connection
  // waits as long as it takes (a busy machine must not make it fail).
  bool Connects(bool as_service, std::chrono::milliseconds patience) {
    auto ran = link_->client.Run([&] {
      std::optional<netns::TestCgroup::Scope> inside;
      if (as_service) inside.emplace(cgroup_->Enter());
      return !netns::TcpConnect(link_->peer_address, listener_->port(), patience);
    });
    listener_->Drain();
    return ran && *ran;
  }
  bool Opens(bool as_service) { return Connects(as_service, 20s); }
  bool Blocked(bool as_service) { return !Connects(as_service, 250ms); }

  // The service: in its cgroup, blocked, with the test host permitted (and, when asked, all of
  // the veth); it lives until killed.
  base::Result<netns::Child> StartService(bool tunnel) {
    std::optional<base::Result<netns::Child>> child;
    auto ran = link_->client.Run([&] {
      child.emplace(netns::Child::Start([&] {
        if (cgroup_->Join()) return false;
        auto g = New({}, Config());
        const uint64_t veth = wfp::LuidOf(6, static_cast<uint32_t>(link_->client_ifindex));
        return g && !(*g)->Admit("1-1") && !(*g)->Start(ctx_, "1-1") &&
               !(*g)->SetCandidate(ctx_, "1-1",
                                   {{link_->peer_address.String(), listener_->port(), 6}}) &&
               (!tunnel || !(*g)->Tunnel("1-1", veth)) && g->release();
      }));
    });
    if (!ran) return base::Fail(ran.error());
    return std::move(*child);
  }

  std::optional<netns::TestCgroup> cgroup_;
  tempdir::TempDir dir_;
  std::optional<netns::PeerLink> link_;
  std::optional<netns::TcpListener> listener_;
  std::shared_ptr<wfp::NftEnforcer> enforcer_;
  std::unique_ptr<wfp::Daemon> daemon_;
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<wfp::SessionEnd> ends_;
};

TEST_F(GuardFilterdTest, AfterARebootTheBlockHoldsOnceTheDaemonRunsWithOrWithoutTheService) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  {
    auto g = New({}, Config());
    ASSERT_TRUE(g) << g.error().Text();
    ASSERT_FALSE((*g)->Admit("1-1"));
    ASSERT_FALSE((*g)->Start(ctx_, "1-1"));
    EXPECT_TRUE(Blocked(false));
    ASSERT_FALSE((*g)->Close());
  }

  // The machine restarts: a fresh kernel, the same state file.
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_TRUE(Opens(false)) << "nothing in force before the daemon";
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(daemon_->Sessions(), 0u);
  EXPECT_TRUE(Blocked(false)) << "the block is in force as soon as the daemon runs";
  EXPECT_TRUE(Blocked(true));

  // The service fails its release checks: it ends before it builds its guard.
  auto failed = link_->client.Run([] { return netns::Child::Start([] { return false; }); });
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed) << "the model of a service that fails at its start";
  EXPECT_TRUE(Blocked(false)) << "and stays in force without a service";
  EXPECT_TRUE(Blocked(true));

  // A service that does start finds it and may resume; only its Stop opens the machine.
  auto g = New({}, Config());
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_TRUE((*g)->Blocked());
  EXPECT_TRUE((*g)->ResumeAllowed());
  ASSERT_FALSE((*g)->Stop(""));
  EXPECT_TRUE(Opens(false));
}

TEST_F(GuardFilterdTest, AKilledServicesPermitsLeaveTheKernelWithNoNewSession) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto service = StartService(/*tunnel=*/true);
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_TRUE(Opens(false)) << "the service's interface permit";

  const auto pid = static_cast<uint32_t>(service->pid());
  service->Kill();
  ASSERT_TRUE(WaitForEnd([&](const wfp::SessionEnd& e) {
    return e.pid == pid && e.process_ended && e.name == kPermitSessionName;
  }));
  EXPECT_TRUE(Blocked(false)) << "the dead service's permits are gone";
  EXPECT_TRUE(Blocked(true));
  auto table = link_->client.Run([&] { return enforcer_->ListTable(); });
  ASSERT_TRUE(table && *table);
  EXPECT_NE((*table)->find("drop"), std::string::npos) << "the block stays";
}

TEST_F(GuardFilterdTest, ARootProcessOutsideTheServiceCgroupIsBlockedWhereTheServicePasses) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto service = StartService(/*tunnel=*/false);
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_TRUE(Opens(true)) << "the service's own permit, from its cgroup";
  EXPECT_TRUE(Blocked(false)) << "root, the same program, but outside the cgroup";
  service->Kill();
}

// A daemon that stops answering cannot freeze the service: the call fails once its reply limit
// has passed, and the guard fails closed (Stop fails, the block stays recorded and in force).
TEST_F(GuardFilterdTest, ADaemonThatStopsAnsweringFailsTheStopAndTheBlockStays) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  wfp::FreezingRelay relay(dir_.File("run/relay.sock"), dir_.File("run/filterd.sock"));
  ASSERT_TRUE(relay.ok());
  base::FakeClock clock;  // the reply limit's only
  GuardConfig config = Config();
  config.backend.machine.filterd_socket = dir_.File("run/relay.sock");
  config.backend.machine.clock = &clock;
  auto g = New({}, config);
  ASSERT_TRUE(g) << g.error().Text();
  Guard& guard = **g;
  ASSERT_FALSE(guard.Admit("1-1"));
  ASSERT_FALSE(guard.Start(ctx_, "1-1"));
  EXPECT_TRUE(Blocked(false));

  const size_t ended_before = [&] {
    std::lock_guard lock(mu_);
    return ends_.size();
  }();
  relay.Freeze();
  auto stopped = std::async(std::launch::async, [&] { return guard.Stop("1-1"); });
  ASSERT_TRUE(relay.WaitForHeld());
  ASSERT_TRUE(clock.BlockUntilWaiters(1)) << "no reply limit runs";
  clock.Advance(wfp::kFilterdReplyMargin + std::chrono::milliseconds(wfp::kDefaultTxnWaitMs));
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), ErrProtectionUnavailable);
  EXPECT_TRUE(guard.Blocked()) << "fail closed";
  // The client gave that connection up; the daemon ended its session, and the persistent
  // block is still in force.
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(ended_.wait_for(lock, 60s, [&] { return ends_.size() > ended_before; }));
  }
  EXPECT_TRUE(Blocked(false));
  auto table = link_->client.Run([&] { return enforcer_->ListTable(); });
  ASSERT_TRUE(table && *table);
  EXPECT_NE((*table)->find("drop"), std::string::npos);
  relay.Cut();  // the guard's end then fails at once rather than waiting for a reply
}

}  // namespace
}  // namespace quilo::trafficguard
