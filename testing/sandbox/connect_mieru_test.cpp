// "connect NO" end to end: the world's Mieru server in a country of its own, reached by the
// service's Mieru companion. Every underlay socket the companion opens is pinned to the veth, the
// principal's traffic goes through the tunnel, and the capture on the world's side counts no leak.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sandbox/control.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/testing/service_world.h"
#include "testing/sandbox/testing/test_env.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

using namespace std::chrono_literals;

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};
constexpr std::string_view kDeviceToken = "sandbox-device-token-0123456789";

// The service's TCP sockets to port, as `ss` shows their local addresses:
// "198.19.255.1%world0:40123" for one bound to the veth.
std::vector<std::string> tcpSocketsTo(uint32_t pid, uint16_t port) {
  base::Result<RunResult> r = RunAs(0, {"ss", "-Htnp"}, {.capture = true});
  EXPECT_TRUE(r.has_value() && r->exit_code == 0);
  std::vector<std::string> out;
  std::istringstream lines(r ? r->output : "");
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  const std::string peer_port = ":" + std::to_string(port);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(owner) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local, peer;
    fields >> state >> recv_q >> send_q >> local >> peer;
    if (state == "ESTAB" && peer.ends_with(peer_port)) out.push_back(local);
  }
  return out;
}

class ConnectMieruTest : public ServiceWorldTest {
 protected:
  ControlReply control(const std::string& request) {
    base::Result<ControlReply> r = ControlClient(kBuild, principal()).Send(request);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(ControlReply{});
  }
  ControlReply waitFor(const std::function<bool(const ControlReply&)>& pred) {
    base::Result<ControlReply> r = ControlClient(kBuild, principal()).WaitFor(pred, 60s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(ControlReply{});
  }
  std::string fetchWebHost() {
    base::Result<RunResult> r = RunAs(
        principal(), {"curl", "-sS", "--max-time", "30", "https://" + std::string(kWebHost) + "/"},
        {.capture = true});
    if (!r) return r.error().Text();
    return r->exit_code == 0 ? r->output : "curl exit " + std::to_string(r->exit_code);
  }
};

TEST_F(ConnectMieruTest, ConnectNOReachesProtectedThroughMieruWithPinnedUnderlays) {
  ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  const ControlReply idle = control(SnapshotRequest());
  ASSERT_EQ(idle.phase, "idle") << idle.text;
  const std::string profile(kMieruCountryProfile);
  const WorldPeer* peer = world_->Peer(profile);
  ASSERT_NE(peer, nullptr);
  std::vector<Permit> permits = world_->ControlAndResolverPermits();
  for (const Permit& p : world_->CandidatePermits({profile})) permits.push_back(p);
  base::Result<std::shared_ptr<Capture>> started = world_->StartCapture(permits);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::shared_ptr<Capture> capture = *started;

  const ControlReply connect = control(ConnectToCountryRequest(idle, kDeviceToken, kMieruCountry));
  ASSERT_EQ(connect.code, "ok") << connect.text;
  const ControlReply up = waitFor([](const ControlReply& r) {
    return r.phase == "protected" || r.phase == "failed" || r.phase == "idle";
  });
  ASSERT_EQ(up.phase, "protected") << up.text;
  EXPECT_EQ(up.candidate, profile) << up.text;
  EXPECT_EQ(up.country, kMieruCountry) << up.text;

  const std::string label = "candidate " + profile;
  auto throughServer = [&](const CaptureCounts& c) {
    const auto it = c.by_permit.find(label);
    return it == c.by_permit.end() ? uint64_t{0} : it->second;
  };
  const CaptureCounts at_protected = capture->Counts();
  EXPECT_EQ(at_protected.leaked, 0u);
  EXPECT_GT(throughServer(at_protected), 0u);

  // The web host answers through the tunnel: more segments to the server, none to the host.
  EXPECT_EQ(fetchWebHost(), "hello from the world\n");
  EXPECT_TRUE(capture->WaitFor(
      [&](const CaptureCounts& c) { return throughServer(c) > throughServer(at_protected); }));
  EXPECT_FALSE(world_->MieruSessionsPerUnderlay().empty());

  // Every underlay to the server is pinned to the veth.
  base::Result<scm::ServiceStatus> status = service_->QueryStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  const std::vector<std::string> underlays = tcpSocketsTo(status->process_id, peer->port);
  ASSERT_FALSE(underlays.empty());
  for (const std::string& local : underlays) {
    EXPECT_THAT(local, ::testing::HasSubstr("%" + std::string(kSandboxLink) + ":"));
  }

  const ControlReply stop = control(StopRequest(control(SnapshotRequest())));
  EXPECT_EQ(stop.code, "ok") << stop.text;
  const ControlReply down =
      waitFor([](const ControlReply& r) { return r.phase == "idle" && !r.busy; });
  EXPECT_FALSE(down.traffic_blocked) << down.text;
  EXPECT_THAT(tcpSocketsTo(status->process_id, peer->port), ::testing::IsEmpty());
  capture->Stop();
  EXPECT_EQ(capture->Counts().leaked, 0u);
  for (const Packet& p : capture->Leaks()) ADD_FAILURE() << "leaked: " << p.String();
}

}  // namespace
}  // namespace quilo::sandbox
