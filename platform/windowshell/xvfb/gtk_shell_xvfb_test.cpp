// The real shell under a display (CTest runs this program through xvfb-run): each test starts
// the page helper with a test page and waits for the lines it reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipe/testing/peer_process.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::windowshell {
namespace {

using pipe::testing::PeerProcess;

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTK and WebKit keep allocations for the process's life; the helper's leak report would
    // only list theirs.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  }

  std::unique_ptr<PeerProcess> Start(const std::string& page) {
    return std::make_unique<PeerProcess>(
        QUILO_WINDOWSHELL_PAGEAPP,
        std::vector<std::string>{QUILO_WINDOWSHELL_PAGES, data_.path(), page});
  }
  // The next line that is not "ready" (page loads are counted in ready_).
  std::string Next(PeerProcess& app) {
    std::string line = app.ReadLine();
    while (line == "ready") {
      ++ready_;
      line = app.ReadLine();
    }
    return line;
  }
  void Finish(PeerProcess& app) {
    ASSERT_TRUE(app.WriteLine("let"));
    ASSERT_EQ(Next(app), "ok let");
    ASSERT_TRUE(app.WriteLine("quit"));
    EXPECT_EQ(Next(app), "before-close let");
    EXPECT_EQ(Next(app), "shutdown");
    EXPECT_EQ(app.Wait(), 0);
  }

  tempdir::TempDir data_{"webdata"};
  int ready_ = 0;
};

// Modules, a JSON fetch and a secure context; results, rejections and refusals; a full pool of
// calls at once, each answered once with its own value; then a screenshot of the shown window.
TEST_F(GtkShellTest, BridgeAnswersResolvesRejectsAndRefuses) {
  auto app = Start("echo.html");
  const std::vector<std::string> want = {
      "report style rgb(232, 234, 237)",
      "report fetch fetched",
      "report uuid ok",
      "report global frozen",
      "report echo value {\"a\":[1,\"two\",true]}",
      "report fail rejected no such thing",
      "report missing-arg rejected call refused",
      "report wrong-type rejected call refused",
      "report extra-arg rejected call refused",
      "report no-secret rejected call refused",
      "report not-array rejected call refused",
      "report concurrent 40 40 matched",
      "report painted",
  };
  for (const std::string& line : want) ASSERT_EQ(Next(*app), line);

  const std::filesystem::path shot =
      std::filesystem::path(QUILO_WINDOWSHELL_ARTIFACTS) / "windowshell-echo.png";
  std::filesystem::create_directories(shot.parent_path());
  const std::string command = "import -window root '" + shot.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
  std::cout << "screenshot: " << shot.string() << std::endl;

  app->WriteLine("screens");
  EXPECT_EQ(Next(*app), "screens 1366 768 current");
  Finish(*app);
  EXPECT_EQ(ready_, 1);
}

TEST_F(GtkShellTest, LocalStorageIsKeptAcrossARestart) {
  {
    auto app = Start("storage.html");
    ASSERT_EQ(Next(*app), "report stored null");
    ASSERT_EQ(Next(*app), "report set");
    Finish(*app);
  }
  auto app = Start("storage.html");
  ASSERT_EQ(Next(*app), "report stored kept-value");
  ASSERT_EQ(Next(*app), "report set");
  Finish(*app);
}

// A frame of another origin gets no bridge and its direct messages are refused; new windows,
// form submissions and navigation away from the app's origin are refused, its own pages load.
TEST_F(GtkShellTest, ForeignFramesWindowsFormsAndNavigationAreRefused) {
  auto app = Start("foreign.html");
  ASSERT_EQ(Next(*app), "report frame-global unreachable");
  ASSERT_EQ(Next(*app), "report frame rejected call refusedundefined");
  ASSERT_EQ(Next(*app), "report open refused");
  ASSERT_EQ(Next(*app), "report still-here /foreign.html");
  ASSERT_EQ(Next(*app), "report after /after.html");
  EXPECT_EQ(ready_, 2);  // foreign.html and after.html, nothing in between
  Finish(*app);
}

// A close by the window manager and a quit both ask before-close; the window stays while it says
// so and goes when it lets it.
TEST_F(GtkShellTest, BeforeCloseKeepsOrLetsTheWindowGo) {
  auto app = Start("storage.html");
  ASSERT_EQ(Next(*app), "report stored null");
  ASSERT_EQ(Next(*app), "report set");
  ASSERT_TRUE(app->WriteLine("keep"));
  ASSERT_EQ(Next(*app), "ok keep");
  ASSERT_TRUE(app->WriteLine("close"));
  ASSERT_EQ(Next(*app), "before-close kept");
  ASSERT_TRUE(app->WriteLine("quit"));
  ASSERT_EQ(Next(*app), "before-close kept");
  // Still open: the screens query needs the running loop.
  ASSERT_TRUE(app->WriteLine("screens"));
  EXPECT_EQ(Next(*app), "screens 1366 768 current");
  ASSERT_TRUE(app->WriteLine("let"));
  ASSERT_EQ(Next(*app), "ok let");
  ASSERT_TRUE(app->WriteLine("close"));
  EXPECT_EQ(Next(*app), "before-close let");
  EXPECT_EQ(Next(*app), "shutdown");
  EXPECT_EQ(app->Wait(), 0);
}

}  // namespace
}  // namespace quilo::windowshell
