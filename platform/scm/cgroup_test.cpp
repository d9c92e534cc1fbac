// Each service in a cgroup of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fake_clock.h"
#include "platform/process/process.h"
#include "platform/scm/client.h"
#include "platform/scm/daemon.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::scm {
namespace {

using namespace std::chrono_literals;

TEST(ServiceCgroupTest, NamesAreFoldedAndEscaped) {
  EXPECT_EQ(ServiceCgroup("quilo", "QuiloVPN"), "quilo/quilovpn");
  EXPECT_EQ(ServiceCgroup("quilo", "a b/c"), "quilo/a%20b%2Fc");
  EXPECT_EQ(ServiceCgroup("quilo", ".."), "quilo/%2E.");
  EXPECT_EQ(ServiceCgroup("", "x.y_z-1"), "x.y_z-1");
}

// Starts CgSvc under a manager that puts its services below `folder`, checks that the program
// runs in a cgroup of its own there and that the cgroup is gone once the program ended.
void runInOwnCgroup(const std::string& root, const std::string& folder) {
  tempdir::TempDir dir("quilo-scm-cgroup-");
  // The connect timeout runs on this clock, so a slow start on a loaded machine is never killed.
  base::FakeClock clock;
  auto d = Daemon::Start({.data_folder = dir.path() + "/data",
                          .run_folder = dir.path() + "/run",
                          .clock = &clock,
                          .cgroup_folder = folder});
  ASSERT_TRUE(d) << d.error().Text();
  auto m = Manager::Connect(dir.path() + "/run");
  ASSERT_TRUE(m) << m.error().Text();
  base::Context ctx;
  auto s = m->Create(ctx, "CgSvc",
                     {.binary_path_name = "\"" + std::string(QUILO_SCM_TEST_SERVICE) +
                                          "\" CgSvc --record " + dir.File("record.txt")});
  ASSERT_TRUE(s) << s.error().Text();
  base::Error started = s->Start(ctx);
  ASSERT_FALSE(started) << started.Text();
  // The manager tells the state only when asked; the limit is generous, for a loaded machine.
  ServiceStatus st;
  for (int i = 0; i < 6000 && st.current_state != kRunning; ++i) {
    st = s->QueryStatus(ctx).value_or(ServiceStatus{});
    if (st.current_state != kRunning) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(st.current_state, kRunning);
  auto program = process::Process::Open(st.process_id);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->CgroupV2Path().value_or("?"), folder + "/cgsvc");

  ASSERT_TRUE(s->Control(ctx, kControlStop));
  ASSERT_TRUE(program->Wait(30s));
  auto [stop_ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 10s);
  EXPECT_FALSE((*d)->Shutdown(stop_ctx));
  cancel();
  struct stat sb {};
  EXPECT_NE(::stat((root + "/" + folder + "/cgsvc").c_str(), &sb), 0) << "removed at its end";
}

// Removes the test's own levels of folder, deepest first; the shared first level stays, as
// other tests and managers use it at the same time.
void removeOwnLevels(const std::string& root, std::string folder) {
  for (size_t slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
    ::rmdir((root + "/" + folder).c_str());
    folder.erase(slash);
  }
}

TEST(ServiceCgroupTest, TheProgramRunsInItsOwnCgroupWhichGoesWithIt) {
  auto root = process::CgroupV2Root();
  if (!root || ::geteuid() != 0) GTEST_SKIP() << "needs root and cgroup v2";
  const std::string own = "quilo/test-" + std::to_string(::getpid()) + "-scm";
  // The manager makes every level of its folder that is missing: on a fresh machine even the
  // first one is, until some manager or test has made it.
  for (const std::string& folder : {own, own + "-levels/services"}) {
    SCOPED_TRACE(folder);
    runInOwnCgroup(*root, folder);
    removeOwnLevels(*root, folder);
  }
}

}  // namespace
}  // namespace quilo::scm
