// "connect" end to end: the installed system (filter daemon, service manager, the service) in the
// sandbox with the world beside it, the fake account API answering as a working account whose
// recommendations name the world's proxy peers, driven over the control pipe by the principal.
// A capture on the world's side of the veth, started before "connect", shows that nothing but the
// control hosts, the resolver and the candidates' endpoints is reached until "protected", and
// that the principal's HTTPS traffic then goes through the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/devicekeys.h"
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

void printLeaks(const Capture& capture) {
  for (const Packet& p : capture.Leaks()) ADD_FAILURE() << "leaked: " << p.String();
}

class ConnectTest : public ServiceWorldTest {
 protected:
  RunResult as(uint32_t uid, std::vector<std::string> argv) {
    base::Result<RunResult> r = RunAs(uid, argv, {.capture = true});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(RunResult{});
  }
  // One control request from the principal; an empty reply (and a failure) when none came.
  ControlReply control(const std::string& request) {
    base::Result<ControlReply> r = client().Send(request);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(ControlReply{});
  }
  ControlReply snapshot() { return control(SnapshotRequest()); }
  ControlReply waitFor(const std::function<bool(const ControlReply&)>& pred) {
    base::Result<ControlReply> r = client().WaitFor(pred, 60s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(ControlReply{});
  }
  ControlClient client() const { return ControlClient(kBuild, principal()); }

  // The web host fetched by the principal; the body, or curl's complaint.
  std::string fetchWebHost() {
    const RunResult r = as(
        principal(), {"curl", "-sS", "--max-time", "30", "https://" + std::string(kWebHost) + "/"});
    return r.exit_code == 0 ? r.output : "curl exit " + std::to_string(r.exit_code);
  }
};

TEST_F(ConnectTest, ConnectReachesProtectedThroughTheWorldsPeerAndLeaksNothing) {
  ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  const ControlReply idle = snapshot();
  ASSERT_EQ(idle.phase, "idle") << idle.text;
  const std::vector<std::string> links_before = NetworkInterfaces();

  // Permitted while a connection is wanted: the control hosts, the resolver, and the endpoints of
  // the recommended candidates (the world's peers).
  std::vector<Permit> permits = world_->ControlAndResolverPermits();
  for (const Permit& p : world_->CandidatePermits()) permits.push_back(p);
  base::Result<std::shared_ptr<Capture>> started = world_->StartCapture(permits);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::shared_ptr<Capture> capture = *started;

  const ControlReply connect = control(ConnectRequest(idle, kDeviceToken));
  ASSERT_EQ(connect.code, "ok") << connect.text;
  const ControlReply up = waitFor([](const ControlReply& r) {
    return r.phase == "protected" || r.phase == "failed" || r.phase == "idle";
  });
  ASSERT_EQ(up.phase, "protected") << up.text;
  EXPECT_EQ(up.failure_code.value(), controlproto::Failure::kNone) << up.text;
  EXPECT_EQ(up.failure_code.text(), "") << up.text;
  ASSERT_NE(world_->Peer(up.candidate), nullptr) << up.text;

  // Until "protected": nothing but the permitted destinations.
  const CaptureCounts at_protected = capture->Counts();
  EXPECT_EQ(at_protected.leaked, 0u);
  printLeaks(*capture);
  EXPECT_GT(at_protected.by_permit.count("candidate " + up.candidate), 0u) << up.text;
  EXPECT_EQ(at_protected.dropped, 0u);

  // The principal's HTTPS request reaches the web host, but the capture never sees a packet to
  // it: it went inside the tunnel, to the candidate's endpoint.
  auto toCandidate = [&](const CaptureCounts& c) {
    const auto it = c.by_permit.find("candidate " + up.candidate);
    return it == c.by_permit.end() ? uint64_t{0} : it->second;
  };
  const uint64_t through_candidate = toCandidate(at_protected);
  EXPECT_EQ(fetchWebHost(), "hello from the world\n");
  EXPECT_TRUE(
      capture->WaitFor([&](const CaptureCounts& c) { return toCandidate(c) > through_candidate; }));
  EXPECT_EQ(capture->Counts().leaked, 0u);
  printLeaks(*capture);
  EXPECT_EQ(snapshot().phase, "protected");

  // "stop": back to idle, with no TUN left and the block lifted.
  const ControlReply stop = control(StopRequest(snapshot()));
  EXPECT_EQ(stop.code, "ok") << stop.text;
  const ControlReply down =
      waitFor([](const ControlReply& r) { return r.phase == "idle" && !r.busy; });
  EXPECT_EQ(down.phase, "idle") << down.text;
  EXPECT_FALSE(down.busy) << down.text;
  EXPECT_FALSE(down.traffic_blocked) << down.text;
  EXPECT_EQ(down.candidate, "") << down.text;
  EXPECT_EQ(NetworkInterfaces(), links_before);
  capture->Stop();

  // Unprotected again: the same request goes straight to the web host, as the capture shows.
  base::Result<std::shared_ptr<Capture>> after = world_->StartCapture(permits);
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(fetchWebHost(), "hello from the world\n");
  const base::IpAddress web = world_->AddressOf(kWebHost);
  EXPECT_TRUE((*after)->WaitForLeak(
      [&](const Packet& p) { return p.destination == web && p.destination_port == 443; }));
}

// The plan of a protected connection expires with its bootstrap (an hour in the world, a few
// seconds here): the service moves to a fresh plan before each expiry, keeping the block and
// never passing through "idle", so the connection is held across three expiries and nothing leaks.
TEST_F(ConnectTest, AProtectedConnectionIsHeldAcrossThreePlanExpiries) {
  // Each move gets half a plan's life to plan, start and prove its engine: room enough on a
  // loaded machine.
  constexpr auto kLife = 24s;
  world_->SetBootstrapLifetime(kLife);
  ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  const ControlReply idle = snapshot();
  ASSERT_EQ(idle.phase, "idle") << idle.text;
  std::vector<Permit> permits = world_->ControlAndResolverPermits();
  for (const Permit& p : world_->CandidatePermits()) permits.push_back(p);
  base::Result<std::shared_ptr<Capture>> started = world_->StartCapture(permits);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::shared_ptr<Capture> capture = *started;

  const auto connected_at = std::chrono::steady_clock::now();
  const ControlReply connect = control(ConnectRequest(idle, kDeviceToken));
  ASSERT_EQ(connect.code, "ok") << connect.text;
  const ControlReply up = waitFor([](const ControlReply& r) {
    return r.phase == "protected" || r.phase == "failed" || r.phase == "idle";
  });
  ASSERT_EQ(up.phase, "protected") << up.text;

  // Every plan lives kLife from its making, so three of them have expired once that much time
  // has passed three times over; each move to a fresh plan is one "recover".
  std::vector<std::string> off_course;
  base::Result<ControlReply> held = client().WaitFor(
      [&](const ControlReply& r) {
        if (r.phase != "protected" && r.phase != "recovering" && r.phase != "connecting") {
          off_course.push_back(r.text);
        }
        return !off_course.empty() ||
               (r.phase == "protected" && r.generation >= up.generation + 3 &&
                std::chrono::steady_clock::now() - connected_at >= 3 * kLife);
      },
      150s, 200ms);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  EXPECT_THAT(off_course, ::testing::IsEmpty());
  ASSERT_EQ(held->phase, "protected") << held->text;
  EXPECT_GE(held->generation, up.generation + 3) << held->text;
  EXPECT_EQ(held->failure_code.text(), "") << held->text;
  EXPECT_TRUE(held->traffic_blocked) << held->text;
  EXPECT_EQ(fetchWebHost(), "hello from the world\n");
  EXPECT_EQ(capture->Counts().leaked, 0u);
  printLeaks(*capture);

  const ControlReply stop = control(StopRequest(snapshot()));
  EXPECT_EQ(stop.code, "ok") << stop.text;
  const ControlReply down =
      waitFor([](const ControlReply& r) { return r.phase == "idle" && !r.busy; });
  EXPECT_FALSE(down.traffic_blocked) << down.text;
  capture->Stop();
}

// The app's own way in: the principal signs in through the account session, which registers
// this device; the session's connect hands that device's token and the account origin to the
// service over the control pipe, and the service asks the account API with them. An account that
// may not connect is refused before the service hears of it; signing out stops the VPN first.
TEST_F(ConnectTest, ASignedInSessionConnectsWithItsRegisteredDevice) {
  ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  // sessionctl as the principal, with its errors in the output; input goes to its standard input.
  auto session = [&](const std::string& args, const std::string& input = "") {
    return as(principal(), {"sh", "-c", "printf '%s\\n' '" + input + "' | " +
                                            kBuild.Program("sessionctl") + " " + args + " 2>&1"});
  };
  RunResult r = session("connect");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("account operation not available"));

  r = session("sign-in user@quilo-test.net", "correct horse battery");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("session: session_stored, access available"));
  EXPECT_THAT(r.output, ::testing::HasSubstr("countries: ready: "));
  const fakeaccount::AccountFixture user = fakeaccount::AccountFixture::Verified(
      base::Time::FromSystemClock(std::chrono::system_clock::now()));
  EXPECT_THAT(r.output, ::testing::HasSubstr("device: " + user.device.id));

  // The account's quota is used up: the session refuses and the service is not asked.
  fakeaccount::AccountFixture spent = user;
  spent.overview = fakeaccount::OverviewFixture::Free(
      user.overview.account, base::Time::FromSystemClock(std::chrono::system_clock::now()), 0);
  spent.overview.quota->used_bytes = spent.overview.quota->limit_bytes;
  world_->account().On("GET", fakeaccount::kAccountPath,
                       fakeaccount::Answer::Json(200, spent.overview.Json()));
  const ControlReply before = snapshot();
  r = session("connect");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("access quota_limited"));
  EXPECT_EQ(snapshot().generation, before.generation);
  EXPECT_EQ(world_->account().CountRequests(fakeaccount::kRecommendationsPath), 0u);

  world_->account().On("GET", fakeaccount::kAccountPath,
                       fakeaccount::Answer::Json(200, user.overview.Json()));
  r = session("connect");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("connection: protected"));
  const std::vector<fakeaccount::Recorded> asked =
      world_->account().Requests("", fakeaccount::kRecommendationsPath);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().Header("Authorization"), "Bearer " + user.device_token);
  EXPECT_EQ(fetchWebHost(), "hello from the world\n");

  r = session("sign-out");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("session: signed_out"));
  const ControlReply down = snapshot();
  EXPECT_EQ(down.phase, "idle") << down.text;
  EXPECT_FALSE(down.traffic_blocked) << down.text;
  EXPECT_EQ(world_->account().CountRequests(fakeaccount::kSignOutPath), 1u);
}

// The service's UDP sockets bound to an interface, as `ss` shows them: "0.0.0.0%world0:40123".
std::vector<std::string> boundUdpSockets(uint32_t pid, std::string_view ifname) {
  base::Result<RunResult> r = RunAs(0, {"ss", "-Huanp"}, {.capture = true});
  EXPECT_TRUE(r.has_value() && r->exit_code == 0);
  std::vector<std::string> out;
  std::istringstream lines(r ? r->output : "");
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  const std::string bound = "%" + std::string(ifname) + ":";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(owner) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local;
    fields >> state >> recv_q >> send_q >> local;
    if (local.find(bound) != std::string::npos) out.push_back(local);
  }
  return out;
}

// FI's one server is the world's AmneziaWG peer: the service carries it through its companion,
// a user-space tunnel whose two UDP sockets (IPv4 and IPv6, one port) are pinned to the veth, and
// nothing but the permitted destinations is reached.
TEST_F(ConnectTest, ConnectFIReachesProtectedThroughAmneziaWG) {
  ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  const ControlReply idle = snapshot();
  ASSERT_EQ(idle.phase, "idle") << idle.text;
  const std::string profile(kTunnelCountryProfile);
  std::vector<Permit> permits = world_->ControlAndResolverPermits();
  for (const Permit& p : world_->CandidatePermits({profile})) permits.push_back(p);
  base::Result<std::shared_ptr<Capture>> started = world_->StartCapture(permits);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::shared_ptr<Capture> capture = *started;

  const ControlReply connect =
      control(ConnectToCountryRequest(idle, kDeviceToken, kTunnelCountry));
  ASSERT_EQ(connect.code, "ok") << connect.text;
  const ControlReply up = waitFor([](const ControlReply& r) {
    return r.phase == "protected" || r.phase == "failed" || r.phase == "idle";
  });
  ASSERT_EQ(up.phase, "protected") << up.text;
  EXPECT_EQ(up.candidate, profile) << up.text;
  EXPECT_EQ(up.country, kTunnelCountry) << up.text;

  const std::string label = "candidate " + profile;
  auto throughPeer = [&](const CaptureCounts& c) {
    const auto it = c.by_permit.find(label);
    return it == c.by_permit.end() ? uint64_t{0} : it->second;
  };
  const CaptureCounts at_protected = capture->Counts();
  EXPECT_EQ(at_protected.leaked, 0u);
  EXPECT_GT(throughPeer(at_protected), 0u);

  // The web host answers through the tunnel: more datagrams to the peer, none to the host.
  EXPECT_EQ(fetchWebHost(), "hello from the world\n");
  EXPECT_TRUE(capture->WaitFor(
      [&](const CaptureCounts& c) { return throughPeer(c) > throughPeer(at_protected); }));

  // The companion's bind: an IPv4 and an IPv6 socket on one port, both pinned to the veth.
  base::Result<scm::ServiceStatus> status = service_->QueryStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  const std::vector<std::string> pinned =
      boundUdpSockets(status->process_id, kSandboxLink);
  ASSERT_EQ(pinned.size(), 2u) << ::testing::PrintToString(pinned);
  const std::string port = pinned[0].substr(pinned[0].rfind(':'));
  EXPECT_THAT(pinned, ::testing::UnorderedElementsAre("0.0.0.0%world0" + port,
                                                      ::testing::EndsWith("%world0" + port)));

  const ControlReply stop = control(StopRequest(snapshot()));
  EXPECT_EQ(stop.code, "ok") << stop.text;
  const ControlReply down =
      waitFor([](const ControlReply& r) { return r.phase == "idle" && !r.busy; });
  EXPECT_FALSE(down.traffic_blocked) << down.text;
  EXPECT_THAT(boundUdpSockets(status->process_id, kSandboxLink), ::testing::IsEmpty());
  capture->Stop();
  EXPECT_EQ(capture->Counts().leaked, 0u);
  printLeaks(*capture);
}

}  // namespace
}  // namespace quilo::sandbox
