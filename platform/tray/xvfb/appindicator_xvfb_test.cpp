// The real tray under a display and a session bus of its own (CTest runs this program through
// xvfb-run and dbus-run-session): the tray helper registers its item with the status-notifier
// host of testing/statusnotifier, which reads the exported menu and clicks it as a panel does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/pipe/testing/peer_process.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::tray {
namespace {

using pipe::testing::PeerProcess;

class AppIndicatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTK keeps allocations for the process's life.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    // No accessibility bus: nothing here reads it, and it would outlive the helper.
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  void SetUp() override {
    watcher_ =
        std::make_unique<PeerProcess>(QUILO_STATUSNOTIFIER_HOST, std::vector<std::string>{"watch"});
    ASSERT_EQ(watcher_->ReadLine(), "watching");
  }
  void TearDown() override {
    if (watcher_) watcher_->Kill();
  }
  // One run of the host; its output lines and its exit status.
  struct Run {
    std::vector<std::string> lines;
    int status = -1;
  };
  static Run Host(std::vector<std::string> args) {
    PeerProcess host(QUILO_STATUSNOTIFIER_HOST, args);
    Run run;
    for (std::string line = host.ReadLine(); !line.empty(); line = host.ReadLine()) {
      run.lines.push_back(line);
    }
    run.status = host.Wait();
    return run;
  }
  static std::string Joined(const Run& run) {
    std::string out;
    for (const std::string& line : run.lines) out += line + "\n";
    return out;
  }

  std::unique_ptr<PeerProcess> watcher_;
  tempdir::TempDir home_{"trayicon"};
};

TEST_F(AppIndicatorTest, RegistersItsMenuAndTakesClicksFromTheHost) {
  const std::string icons = home_.path() + "/icons";
  PeerProcess app(QUILO_TRAY_TRAYAPP, {icons});
  ASSERT_EQ(app.ReadLine(), "ready");
  EXPECT_TRUE(watcher_->ReadLine().starts_with("registered :"));

  // The menu as the panel reads it, the status text as the item's title, the icon by its file.
  Run shown = Host({"show", "title: Starting"});
  ASSERT_EQ(shown.status, 0) << Joined(shown);
  ASSERT_EQ(shown.lines.size(), 7u) << Joined(shown);
  EXPECT_EQ(shown.lines[1], "status: Active");
  EXPECT_EQ(std::vector<std::string>(shown.lines.begin() + 3, shown.lines.end()),
            (std::vector<std::string>{"item: Connect (enabled)", "item: Disconnect (enabled)",
                                      "separator", "item: Open (enabled)"}));
  const std::string icon = icons + "/quilo-trayapp-icon.png";
  EXPECT_EQ(shown.lines[2], "icon: " + icon);
  struct stat st {};
  ASSERT_EQ(::stat(icon.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 70);
  ASSERT_EQ(::stat(icons.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A click reaches the item's queue.
  Run clicked = Host({"click", "Disconnect"});
  ASSERT_EQ(clicked.status, 0) << Joined(clicked);
  EXPECT_EQ(app.ReadLine(), "click 1");

  // Changes made from another thread reach the exported menu; a disabled item takes no click.
  ASSERT_TRUE(app.WriteLine("title 0 Подключиться"));
  ASSERT_TRUE(app.WriteLine("disable 1"));
  ASSERT_TRUE(app.WriteLine("status Connection protected"));
  Run changed = Host({"show", "title: Connection protected"});
  ASSERT_EQ(changed.status, 0) << Joined(changed);
  changed = Host({"show", "item: Disconnect (disabled)"});
  ASSERT_EQ(changed.status, 0) << Joined(changed);
  EXPECT_EQ(changed.lines[3], "item: Подключиться (enabled)");
  Run refused = Host({"--limit", "0.5", "click", "Disconnect"});
  EXPECT_EQ(refused.status, 1) << Joined(refused);
  Run connect = Host({"click", "Подключиться"});
  ASSERT_EQ(connect.status, 0) << Joined(connect);
  EXPECT_EQ(app.ReadLine(), "click 0");

  // Ending removes the item from the bus and closes the click queues.
  ASSERT_TRUE(app.WriteLine("quit"));
  EXPECT_EQ(app.ReadLine(), "ended");
  EXPECT_EQ(app.ReadLine(), "exit");
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_TRUE(watcher_->ReadLine().starts_with("unregistered :"));
}

TEST_F(AppIndicatorTest, WithoutASessionBusThereIsNoTray) {
  PeerProcess app("/usr/bin/env", {"-u", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=",
                                   QUILO_TRAY_TRAYAPP, home_.path() + "/icons"});
  EXPECT_EQ(app.ReadLine(), "unavailable");
  EXPECT_EQ(app.Wait(), 3);
}

}  // namespace
}  // namespace quilo::tray
