// The installed app's registration against a fake management peer: which processes are refused
// before any management call, what the service must answer, and the lease given back once.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/startup.h"
#include "base/json/json.h"
#include "core/management/testing/fake_server.h"
#include "core/update/status.h"
#include "core/windowsinstall/system.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/fileinfo/fileinfo.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::shell {
namespace {

using management::testing::FakeServer;
using pipe::testing::PeerProcess;
using Args = std::vector<std::string>;

// The first uid becomes the owner the installation is recorded with, the second a user whose SID
// does not match it.
constexpr uint32_t kOwnerUid = 4251;
constexpr uint32_t kOtherUid = 4252;
const std::string kEpoch = "00112233445566778899aabbccddeeff";

// Encodes one service reply. The code must name a ReplyCode value, as the lookup is dereferenced
// unchecked. Every reply carries kEpoch, so the tests can look for that same epoch in the later
// register_ui and release_ui requests.
std::string Reply(std::string_view code, const releaseinfo::Info& info, std::string_view lease) {
  management::Response r;
  r.code = *json::EnumValue<management::ReplyCode>(code);
  r.epoch = kEpoch;
  r.lease_id = std::string(lease);
  r.info = info;
  // The snapshot is encoded and parsed back because the field takes a parsed JSON value.
  r.update = *json::Parse(*json::Encode(update::Snapshot{.state = update::UpdateState::kUpToDate}),
                          size_t{65536});
  return *json::Encode(r);
}

// A request that does not parse, or has no "command", gives "". Serve then answers it with its
// default reply, and it appears in Commands() as an empty entry.
std::string Command(const std::string& request) {
  auto v = json::Parse(request, size_t{65536});
  return v && v->Find("command") ? v->Find("command")->AsString() : "";
}

class RegistrationTest : public windowsinstall::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    // Skipping returns before the fixture is built, and the test body does not run either, so
    // nothing below has to cope with a missing root.
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "pipes and lock files are made by root";
    InstallFixtureTest::SetUp();
    owner_ = *identity::SidForUid(kOwnerUid);
    auto release = fx_->Install(1, true, owner_);
    ASSERT_TRUE(release.has_value()) << release.error().Text();
    ASSERT_FALSE(windowsinstall::EnsureLayout(fx_->layout(), owner_));
    info_ = fx_->InfoFor(1);
    env_.machine = paths::MachinePaths::UnderRoot(fx_->dir());
    // The run folder is replaced before dial.paths copies the whole set. In the other order the
    // client would look for the pipe in the old run folder while the fake server listens in this
    // one.
    env_.machine.run = root_.path();
    env_.dial.paths = env_.machine;
    // Names the test process as the service, because it is the one that creates the fake server.
    env_.dial.service_pid = [](const base::Context&) -> base::Result<uint32_t> {
      return process::CurrentPid();
    };
    env_.info = info_;
    // The holding helper takes the app's place in the release. The identity check compares the
    // full image path, so the helper has to run from exactly this name. Overwriting is allowed
    // because copy_file would otherwise fail on a file already there.
    app_image_ = *fx_->layout().ReleasePath(release->release_id) + "/QuiloApp.exe";
    std::filesystem::copy_file(QUILO_SHELL_HOLDAPP, app_image_,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The process the checks look at: the image at path, run as uid (root when empty).
  void StartApp(const std::string& path, std::optional<uint32_t> uid) {
    Args args;
    // Without a uid the helper gets no option and keeps the test's own user, which SetUp has made
    // sure is root.
    if (uid) args = {"--uid", std::to_string(*uid)};
    app_ = std::make_unique<PeerProcess>(path, args);
    // Waits until the helper reports that it is up. The checks inspect the live process, so its
    // pid goes into env_ only after this.
    ASSERT_EQ(app_->ReadLine(), "holding");
    env_.pid = static_cast<uint32_t>(app_->pid());
  }

  // A service that answers status with info and register_ui with lease.
  void Serve(releaseinfo::Info status_info, std::string lease = "granted-lease",
             std::string status_code = "ok") {
    // The handler captures by value because it outlives this call. The status code applies to
    // "status" alone: with "busy" a register_ui would still be answered "ok", so a test that sees
    // none knows the client stopped by itself.
    server_.emplace(env_.machine, owner_, [=](const std::string& request) {
      std::string command = Command(request);
      if (command == "status") return std::optional(Reply(status_code, status_info, ""));
      if (command == "register_ui") return std::optional(Reply("ok", status_info, lease));
      return std::optional(Reply("ok", status_info, ""));
    });
    ASSERT_TRUE(server_->Listening());
  }

  // The commands the current server has received, in order and over all its connections, so the
  // release_ui that Close sends on a connection of its own is included.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const std::string& r : server_->Requests()) out.push_back(Command(r));
    return out;
  }

  base::Result<std::unique_ptr<Closer>> Register(const Args& args = {}) {
    return registerInstalledUI(base::Context::Background(), env_, args);
  }

  pipe::testing::TempRoot root_;
  std::string owner_;
  releaseinfo::Info info_;
  StartupEnv env_;
  std::string app_image_;
  std::unique_ptr<PeerProcess> app_;
  // Optional, so that a case can drop the server and start another with different answers on the
  // same paths.
  std::optional<FakeServer> server_;
};

TEST_F(RegistrationTest, TheOwnersReleaseAppGetsALeaseAndGivesItBackOnce) {
  StartApp(app_image_, kOwnerUid);
  Serve(info_);
  auto ui = Register({"--launcher-lease", "from-launcher"});
  ASSERT_TRUE(ui.has_value()) << ui.error().Text();
  // The cast tells a real registration from the empty hold of a development build, and gives
  // access to the lease and epoch.
  auto* installed = dynamic_cast<InstalledUI*>(ui->get());
  ASSERT_NE(installed, nullptr);
  // The lease kept is the one the service granted, not the "from-launcher" value sent to ask for
  // it.
  EXPECT_EQ(installed->lease(), "granted-lease");
  EXPECT_EQ(installed->epoch(), kEpoch);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request is compared as exact text: it carries the epoch of the status reply and the
  // launcher's lease, and unused fields go out as empty strings.
  EXPECT_EQ(requests[1], R"({"version":1,"command":"register_ui","epoch":")" + kEpoch +
                             R"(","operation_id":"","release_id":"","lease_id":"from-launcher"})");
  // Held while the app runs: no maintenance can take the gate.
  EXPECT_FALSE(fileinfo::OpenHeld(fx_->layout().gate, true, true).has_value());

  // False means no error. The second call succeeds too, and the command list below shows that it
  // sent nothing.
  EXPECT_FALSE((*ui)->Close());
  EXPECT_FALSE((*ui)->Close());
  EXPECT_EQ(Commands(), (std::vector<std::string>{"status", "register_ui", "release_ui"}));
  EXPECT_EQ(server_->Requests().back(),
            R"({"version":1,"command":"release_ui","epoch":")" + kEpoch +
                R"(","operation_id":"","release_id":"","lease_id":"granted-lease"})");
  // The same open that failed above now succeeds, which shows that Close let go of the gate.
  EXPECT_TRUE(fileinfo::OpenHeld(fx_->layout().gate, true, true).has_value());
}

// A copy outside the release, another user and a process of the system are refused before any
// management call.
TEST_F(RegistrationTest, TheWrongProcessIsRefusedBeforeAnyManagementCall) {
  // One server serves all the cases, so its connection count accumulates: 0 after the last case
  // also covers the earlier ones.
  Serve(info_);
  // The copy has the same bytes as the release's app, so only its path can cause the refusal.
  const std::string copy = fx_->dir() + "/QuiloApp.exe";
  std::filesystem::copy_file(app_image_, copy);
  struct Case {
    std::string name;
    std::string image;
    std::optional<uint32_t> uid;
  };
  const Case cases[] = {
      {"a copy outside the release", copy, kOwnerUid},
      {"another user", app_image_, kOtherUid},
      {"the system (elevated)", app_image_, std::nullopt},
  };
  for (const Case& c : cases) {
    StartApp(c.image, c.uid);
    auto ui = Register();
    ASSERT_FALSE(ui.has_value()) << c.name;
    EXPECT_EQ(ui.error(), windowsinstall::ErrInstallationLayout) << c.name;
    EXPECT_EQ(server_->Connections(), 0) << c.name;
    // A refused attempt must leave the gate free, or a failed start would block maintenance.
    EXPECT_TRUE(fileinfo::OpenHeld(fx_->layout().gate, true, true).has_value()) << c.name;
    app_.reset();
  }
}

TEST_F(RegistrationTest, TheServiceMustBeOfTheSameReleaseAndGrantALease) {
  StartApp(app_image_, kOwnerUid);
  releaseinfo::Info other = info_;
  // The two infos are compared whole, so a suffix on this one field is enough to end the
  // registration after "status".
  other.file_version += ".1";
  struct Case {
    std::string name;
    releaseinfo::Info status_info;
    std::string lease;
    std::string status_code;
    Args args;
    base::Error want;
    // What the service must have received by the time of the refusal, which shows the step it
    // happened at. The bad arguments give {"status"} because they are examined after the status
    // reply and before register_ui.
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"an info differing only in file_version",
       other,
       "l",
       "ok",
       {},
       windowsinstall::ErrInstallationRecoveryRequired,
       {"status"}},
      {"status busy",
       info_,
       "l",
       "busy",
       {},
       windowsinstall::ErrInstallationRecoveryRequired,
       {"status"}},
      {"no lease granted",
       info_,
       "",
       "ok",
       {},
       windowsinstall::ErrInstallationRecoveryRequired,
       {"status", "register_ui"}},
      {"a probe option with an argument",
       info_,
       "l",
       "ok",
       {"--build-info", "x"},
       windowsinstall::ErrInstallationLayout,
       {"status"}},
  };
  for (const Case& c : cases) {
    // A fresh server starts with an empty request log. With a shared one, the second case would
    // still see the "status" of the first.
    server_.reset();
    Serve(c.status_info, c.lease, c.status_code);
    auto ui = Register(c.args);
    ASSERT_FALSE(ui.has_value()) << c.name;
    EXPECT_EQ(ui.error(), c.want) << c.name << ": " << ui.error().Text();
    EXPECT_EQ(Commands(), c.commands) << c.name;
    EXPECT_TRUE(fileinfo::OpenHeld(fx_->layout().gate, true, true).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace quilo::shell
