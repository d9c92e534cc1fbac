// Each service in a cgroup of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

// Managers share the levels above their services' cgroups, and a service's cgroup may be removed
// by another party (another manager's program of that name ending) after this manager made it and
// before its program entered it. A rival stands in for them: while a start is under way it
// removes that service's cgroup once, and the shared levels whenever they are empty. Every start
// must still succeed, its program in the cgroup it names.
TEST(ServiceCgroupTest, StartsSucceedWhileOthersRemoveTheSharedFolders) {
  auto root = process::CgroupV2Root();
  if (!root || ::geteuid() != 0) GTEST_SKIP() << "needs root and cgroup v2";
  const std::string folder = "quilo/test-" + std::to_string(::getpid()) + "-scm-shared/services";
  constexpr int kManagers = 3;
  constexpr int kRounds = 4;
  std::atomic<bool> armed[kManagers] = {};
  std::atomic<int> removals{0};
  std::atomic<bool> done{false};
  std::thread rival([&] {
    while (!done) {
      for (int i = 0; i < kManagers; ++i) {
        const std::string own = *root + "/" + folder + "/svc" + std::to_string(i);
        if (armed[i] && ::rmdir(own.c_str()) == 0) {
          armed[i] = false;
          ++removals;
        }
      }
      removeOwnLevels(*root, folder);
      std::this_thread::yield();
    }
  });
  std::string failures[kManagers];
  std::vector<std::thread> managers;
  for (int i = 0; i < kManagers; ++i) {
    managers.emplace_back([&, i] {
      std::string& failure = failures[i];
      const std::string name = "Svc" + std::to_string(i);
      tempdir::TempDir dir("quilo-scm-shared-");
      base::FakeClock clock;
      auto d = Daemon::Start({.data_folder = dir.path() + "/data",
                              .run_folder = dir.path() + "/run",
                              .clock = &clock,
                              .cgroup_folder = folder});
      if (!d) return void(failure = "manager: " + d.error().Text());
      auto m = Manager::Connect(dir.path() + "/run");
      if (!m) return void(failure = "connect: " + m.error().Text());
      base::Context ctx;
      auto s = m->Create(ctx, name,
                         {.binary_path_name = "\"" + std::string(QUILO_SCM_TEST_SERVICE) + "\" " +
                                              name});
      if (!s) return void(failure = "create: " + s.error().Text());
      for (int round = 0; round < kRounds && failure.empty(); ++round) {
        armed[i] = true;
        base::Error started = s->Start(ctx);
        armed[i] = false;
        if (started) return void(failure = "start: " + started.Text());
        // Asked for, like the manager tells it; the limit is generous, for a loaded machine.
        ServiceStatus st;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (st.current_state != kRunning && std::chrono::steady_clock::now() < until) {
          st = s->QueryStatus(ctx).value_or(ServiceStatus{});
          if (st.current_state != kRunning) std::this_thread::sleep_for(2ms);
        }
        if (st.current_state != kRunning) return void(failure = "never running");
        auto program = process::Process::Open(st.process_id);
        if (!program) return void(failure = "program gone");
        if (program->CgroupV2Path().value_or("?") != folder + "/svc" + std::to_string(i)) {
          failure = "in cgroup " + program->CgroupV2Path().value_or("?");
        }
        if (!s->Control(ctx, kControlStop)) return void(failure = "stop refused");
        if (!program->Wait(30s)) return void(failure = "program did not end");
      }
      auto [stop_ctx, cancel] =
          base::WithTimeout(base::Context::Background(), base::RealClock(), 10s);
      if (base::Error err = (*d)->Shutdown(stop_ctx)) failure = "shutdown: " + err.Text();
      cancel();
    });
  }
  for (std::thread& t : managers) t.join();
  done = true;
  rival.join();
  for (int i = 0; i < kManagers; ++i) EXPECT_EQ(failures[i], "") << "manager " << i;
  std::cout << removals << " service cgroups removed under the managers\n";
  for (int i = 0; i < kManagers; ++i) {
    ::rmdir((*root + "/" + folder + "/svc" + std::to_string(i)).c_str());
  }
  removeOwnLevels(*root, folder);
}

}  // namespace
}  // namespace quilo::scm
