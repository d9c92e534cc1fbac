/*
 * Builds a fresh stage for each test inside the sandbox that the test process entered earlier.
 * Each part is moved into its member as soon as it stands, and TearDown acts only on the members
 * that are set. This matters because GoogleTest calls TearDown even when SetUp failed or skipped.
 */
#include "testing/sandbox/testing/service_world.h"

#include <unistd.h>

#include <chrono>

#include "testing/sandbox/testing/test_env.h"

namespace quilo::sandbox {

namespace {
const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};
}  // namespace

void ServiceWorldTest::SetUp() {
  using namespace std::chrono_literals;
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  ASSERT_TRUE(SandboxUsers()) << "sandbox: " << SandboxSetupError();
  // The sandbox is shared by the tests of one process, so what an earlier test left in the machine
  // folders has to go first.
  ASSERT_FALSE(ClearMachineFolders());
  base::Result<std::unique_ptr<World>> w = World::Start(nullptr);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  world_ = std::move(*w);

  base::Result<Installed> installed =
      LayOutInstallation(kBuild, SandboxUsers()->principal.sid, installOptions(), nullptr);
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  installed_ = *installed;
  base::Result<FilterDaemonProcess> f = FilterDaemonProcess::Start(kBuild, nullptr);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  filterd_.emplace(std::move(*f));
  base::Result<ManagerProcess> m = ManagerProcess::Start(kBuild, nullptr);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  manager_process_.emplace(std::move(*m));
  base::Result<scm::Manager> client = ConnectManager(5s);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  manager_.emplace(std::move(*client));
  base::Result<scm::Service> s = RegisterService(ctx_, *manager_, installed_, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  service_.emplace(std::move(*s));
}

void ServiceWorldTest::TearDown() {
  if (service_) {
    base::Result<scm::ServiceStatus> st = service_->QueryStatus(ctx_);
    // A test may have stopped the service itself, in which case there is nothing to stop.
    if (st && st->current_state != scm::kStopped) StopService(ctx_, *service_, nullptr);
  }
  service_.reset();
  manager_.reset();
  if (manager_process_) {
    EXPECT_FALSE(manager_process_->Stop(nullptr));
  }
  if (filterd_) {
    EXPECT_FALSE(filterd_->Stop(nullptr));
  }
  if (world_) {
    EXPECT_FALSE(world_->Stop());
  }
}

// Valid only once SetUp has found the sandbox's users; the pointer is not checked here.
uint32_t ServiceWorldTest::principal() const { return SandboxUsers()->principal.uid; }

RunResult ServiceWorldTest::Sessionctl(const std::string& args,
                                       const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& l : lines) input += "'" + l + "' ";
  // Lines "a" and "b" become printf '%s\n' 'a' 'b', so a line must not contain a single quote.
  // With no lines, "true" supplies an empty input.
  const std::string feed = lines.empty() ? "true" : "printf '%s\\n' " + input;
  base::Result<RunResult> r =
      RunAs(principal(),
            {"sh", "-c", feed + " | " + kBuild.Program("sessionctl") + " " + args + " 2>&1"},
            {.capture = true});
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(RunResult{});
}

}  // namespace quilo::sandbox
