// The whole app (a development build under a test root) with the real window: it opens on the
// embedded front end, a second start raises it and ends with 0, and a termination signal closes
// it with the releases and exit 0.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/identity/identity.h"
#include "platform/namedobj/testing/user_folder.h"
#include "platform/paths/paths.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::shell {
namespace {

using pipe::testing::PeerProcess;

class AppWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTK and WebKit keep allocations for the process's life.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  }
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_FALSE(
        namedobj::testing::MakeUserRunFolder(paths::MachinePaths::UnderRoot(root_.path()), kUser));
    // The user's own home for what the web view keeps there.
    setenv("HOME", home_.path().c_str(), 1);
  }
  std::unique_ptr<PeerProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--uid", std::to_string(kUser)};
    if (!extra.empty() && extra[0] == "--no-window") {
      args.push_back(extra[0]);
      extra.erase(extra.begin());
    }
    args.insert(args.end(), {root_.path(), data_.path()});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(QUILO_SHELL_DEVAPP, args);
  }
  // The next line that is not a View report.
  static std::string Next(PeerProcess& app) {
    for (;;) {
      std::string line = app.ReadLine();
      if (line != "view") return line;
    }
  }
  static base::Error Terminate(PeerProcess& app) {
    auto process = process::Process::Open(static_cast<uint32_t>(app.pid()));
    if (!process) return process.error();
    return process->Signal(SIGTERM);
  }
  static constexpr uint32_t kUser = 4261;
  pipe::testing::TempRoot root_;
  // Open to the test user, who runs the app.
  tempdir::TempDir data_{"appdata", 0777};
  tempdir::TempDir home_{"apphome", 0777};
};

TEST_F(AppWindowTest, OpensRaisesOnASecondStartAndEndsOnASignal) {
  auto app = Start();
  // The page may ask for its first View before its load has finished: the load and two answered
  // Views in any order (the page has painted the first answer once it asks again).
  int views = 0;
  bool ready = false;
  while (!ready || views < 2) {
    const std::string line = app->ReadLine();
    if (line == "view") {
      ++views;
    } else {
      ASSERT_EQ(line, "ready");
      ASSERT_FALSE(ready) << "loaded twice";
      ready = true;
    }
  }

  auto second = Start({"--anything"});  // a development build ignores other arguments
  EXPECT_EQ(second->ReadLine(), "exit 0");
  EXPECT_EQ(second->Wait(), 0);

  const std::filesystem::path shot =
      std::filesystem::path(QUILO_SHELL_ARTIFACTS) / "quiloapp-window.png";
  std::filesystem::create_directories(shot.parent_path());
  EXPECT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
  std::cout << "screenshot: " << shot.string() << std::endl;

  ASSERT_FALSE(Terminate(*app));
  EXPECT_EQ(Next(*app), "exit 0");
  EXPECT_EQ(app->Wait(), 0);
}

// A window that cannot open is a failed start: the message, the releases, then exit 1 (the
// launcher and the health checks judge the app by it). The instance was given back: the next
// start opens.
TEST_F(AppWindowTest, AWindowThatCannotOpenEndsWithExitOne) {
  auto failed = Start({"--no-window"});
  EXPECT_EQ(failed->ReadLine(), "exit 1");
  EXPECT_EQ(failed->Wait(), 1);
  auto app = Start();
  ASSERT_EQ(Next(*app), "ready");
  ASSERT_FALSE(Terminate(*app));
  EXPECT_EQ(Next(*app), "exit 0");
}

TEST_F(AppWindowTest, ProbeOptionsOpenNothing) {
  auto health = Start({"--health-check"});
  EXPECT_EQ(health->ReadLine(), "exit 0");
  EXPECT_EQ(health->Wait(), 0);
}

}  // namespace
}  // namespace quilo::shell
