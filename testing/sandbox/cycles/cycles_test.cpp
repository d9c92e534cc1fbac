// Connection cycles (a hundred unless QUILO_SANDBOX_CYCLES says otherwise) of the installed service in the sandbox: connect, the loss of every
// proxy peer and the way back to "protected" once they return, a kill of the service and the
// resume after the manager restarted it, and stop. A capture on the world's end of the veth,
// running for the whole test, shows that nothing but the control hosts, the resolver and the
// candidates' endpoints is ever reached: every other packet is a leak. Each failure's code is
// read from the first snapshot after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "testing/sandbox/control.h"
#include "testing/sandbox/cycle.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/testing/test_env.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

using namespace std::chrono_literals;

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};
constexpr std::string_view kDeviceToken = "sandbox-device-token-0123456789";
// A peer loss is seen by the service's next re-proof, so each cycle takes tens of seconds: the
// suite runs a few, the long run (label "long") a hundred.
int cycles() {
  const char* text = std::getenv("QUILO_SANDBOX_CYCLES");
  if (text == nullptr) return 100;
  const int n = std::atoi(text);
  return n > 0 ? n : 100;
}

TEST(CycleTest, CyclesOfConnectPeerLossKillResumeAndStopLeakNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  const int kCycles = cycles();
  ASSERT_TRUE(SandboxUsers()) << "sandbox: " << SandboxSetupError();
  const base::Context ctx = base::Context::Background();
  base::Result<std::unique_ptr<World>> world = World::Start(nullptr);
  ASSERT_TRUE(world.has_value()) << world.error().Text();
  base::Result<Installed> installed =
      LayOutInstallation(kBuild, SandboxUsers()->principal.sid, {}, nullptr);
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  base::Result<FilterDaemonProcess> filterd = FilterDaemonProcess::Start(kBuild, nullptr);
  ASSERT_TRUE(filterd.has_value()) << filterd.error().Text();
  base::Result<ManagerProcess> manager = ManagerProcess::Start(kBuild, nullptr);
  ASSERT_TRUE(manager.has_value()) << manager.error().Text();
  base::Result<scm::Manager> client = ConnectManager(5s);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  base::Result<scm::Service> service = RegisterService(ctx, *client, *installed, nullptr);
  ASSERT_TRUE(service.has_value()) << service.error().Text();
  base::Result<scm::ServiceStatus> started = StartService(ctx, *service, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ASSERT_EQ(started->current_state, scm::kRunning) << DescribeStatus(*started);

  std::vector<Permit> permits = (*world)->ControlAndResolverPermits();
  for (const Permit& p : (*world)->CandidatePermits()) permits.push_back(p);
  base::Result<std::shared_ptr<Capture>> capture = (*world)->StartCapture(permits);
  ASSERT_TRUE(capture.has_value()) << capture.error().Text();

  const ControlClient control(kBuild, SandboxUsers()->principal.uid);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= kCycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    CycleRecord record;
    const base::Error err = RunCycle(**world, control, *service, kDeviceToken, {}, record);
    for (const std::string& line : record.steps) std::cout << "cycle " << i << ": " << line << "\n";
    ASSERT_FALSE(err) << err.Text();
    // Right after each failure: the peer loss names the failed re-proof (or the scheduled
    // reconnect), the restarted service the block it found.
    EXPECT_THAT(record.after_peer_loss.failure_code.value(),
                ::testing::AnyOf(controlproto::Failure::kRecheck,
                                 controlproto::Failure::kNetworkWait));
    EXPECT_THAT(record.after_peer_loss.failure_code.text(),
                ::testing::AnyOf(::testing::StartsWith("recheck_traffic"), "network_wait"));
    EXPECT_EQ(record.after_restart.failure_code, controlproto::Failure::kTrafficBlocked);
    EXPECT_EQ(record.after_restart.failure_code.text(), "traffic_blocked");
    EXPECT_TRUE(record.after_restart.resume_required);
    const CaptureCounts counts = (*capture)->Counts();
    ASSERT_EQ(counts.leaked, 0u);
    ASSERT_EQ(counts.dropped, 0u);
  }
  std::cout << kCycles << " cycles in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
                   .count()
            << " s" << std::endl;
  (*capture)->Stop();
  const CaptureCounts counts = (*capture)->Counts();
  EXPECT_EQ(counts.leaked, 0u);
  for (const Packet& p : (*capture)->Leaks()) ADD_FAILURE() << "leaked: " << p.String();
  EXPECT_GT(counts.permitted, 0u);

  EXPECT_TRUE(StopService(ctx, *service, nullptr).has_value());
  service = base::Fail(base::Error::New("stopped"));
  client = base::Fail(base::Error::New("closed"));
  EXPECT_FALSE(manager->Stop(nullptr));
  EXPECT_FALSE(filterd->Stop(nullptr));
  EXPECT_FALSE((*world)->Stop());
}

}  // namespace
}  // namespace quilo::sandbox
