#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/pipe/testing/peer_process.h"

namespace quilo::process {
namespace {

using pipe::testing::TempRoot;

using pipe::testing::ErrOf;

base::UniqueFd OpenHelper() { return base::UniqueFd(open(QUILO_PIPE_PEER, O_RDONLY | O_CLOEXEC)); }

TEST(ProcessTest, ReadsTheCurrentProcess) {
  auto self = Process::Open(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->Alive());
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*self->ImagePath(), std::string(exe, static_cast<size_t>(n)));
  EXPECT_EQ(*self->ParentPid(), static_cast<uint32_t>(getppid()));
  EXPECT_EQ(*self->SessionId(), static_cast<uint32_t>(getsid(0)));
  EXPECT_GT(*self->StartTime(), 0u);
  auto creds = self->ReadCredentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->real_uid, getuid());
  EXPECT_EQ(creds->effective_uid, geteuid());

  auto copy = self->Retain();
  ASSERT_TRUE(copy);
  self->Close();
  EXPECT_FALSE(self->Alive());
  EXPECT_TRUE(copy->Alive());
  EXPECT_EQ(*copy->StartTime(), *Process::Open(static_cast<uint32_t>(getpid()))->StartTime());

  EXPECT_EQ(ErrOf(Process::Open(0)), ErrNoProcess);
  EXPECT_EQ(ErrOf(Process::Open(0x7ffffff0)), ErrNoProcess);
}

TEST(ProcessTest, SpawnsFromTheOpenFileInItsFolderAndSession) {
  TempRoot root;
  std::string report = root.path() + "/report";
  auto image = OpenHelper();
  ASSERT_TRUE(image.valid());
  SpawnOptions o;
  o.args = {"peer", "report", report};
  o.working_dir = root.path();
  o.new_session = true;
  o.null_stdio = true;
  auto child = Spawn(image.get(), o);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(*child->Wait(), 0);
  EXPECT_FALSE(child->Alive());

  std::ifstream in(report);
  std::string cwd, sid, pid;
  std::getline(in, cwd);
  std::getline(in, sid);
  std::getline(in, pid);
  EXPECT_EQ(cwd, root.path());
  EXPECT_EQ(pid, std::to_string(child->Pid()));
  EXPECT_EQ(sid, pid);  // leader of a session of its own
}

TEST(ProcessTest, ExitCodesSignalsAndTimeouts) {
  auto image = OpenHelper();
  SpawnOptions o;
  o.null_stdio = true;
  o.args = {"peer", "exit", "7"};
  auto seven = Spawn(image.get(), o);
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven->Wait(), 7);
  EXPECT_EQ(*seven->Wait(), 7);  // kept after reaping
  EXPECT_EQ(ErrOf(seven->ImagePath()), ErrProcessEnded);

  o.args = {"peer", "pause"};
  auto paused = Spawn(image.get(), o);
  ASSERT_TRUE(paused);
  EXPECT_EQ(ErrOf(paused->Wait(std::chrono::milliseconds(10))), ErrWaitTimeout);
  EXPECT_TRUE(paused->Alive());
  ASSERT_FALSE(paused->Signal(SIGTERM));
  EXPECT_EQ(*paused->Wait(), 128 + SIGTERM);
  EXPECT_EQ(paused->Signal(SIGTERM), ErrProcessEnded);
}

TEST(ProcessTest, SpawnReportsWhatFailsBeforeTheProgramRuns) {
  TempRoot root;
  std::string text = root.path() + "/not-a-program";
  std::ofstream(text) << "plain text\n";
  base::UniqueFd fd(open(text.c_str(), O_RDONLY | O_CLOEXEC));
  SpawnOptions o;
  o.args = {"x"};
  EXPECT_EQ(base::ErrnoOf(ErrOf(Spawn(fd.get(), o))), EACCES);

  auto image = OpenHelper();
  o.args = {"peer", "exit", "0"};
  o.working_dir = root.path() + "/missing";
  EXPECT_EQ(base::ErrnoOf(ErrOf(Spawn(image.get(), o))), ENOENT);
  o.working_dir.clear();
  o.args.clear();
  EXPECT_FALSE(Spawn(image.get(), o));
}

TEST(ProcessTest, ChildrenInheritNoDescriptors) {
  TempRoot root;
  // A descriptor without close-on-exec: it must still not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  std::string report = root.path() + "/fds";
  SpawnOptions o;
  o.null_stdio = true;
  o.args = {"/bin/sh", "-c", "ls /proc/self/fd > " + report};
  base::UniqueFd sh(open("/bin/sh", O_RDONLY | O_CLOEXEC));
  auto child = Spawn(sh.get(), o);
  ASSERT_TRUE(child);
  EXPECT_EQ(*child->Wait(), 0);
  close(leaky);
  std::ifstream in(report);
  std::string line, all;
  int count = 0;
  while (std::getline(in, line)) {
    all += line + " ";
    ++count;
  }
  // 0, 1, 2 and the folder ls itself opens.
  EXPECT_EQ(count, 4) << all;
}

}  // namespace
}  // namespace quilo::process

namespace quilo::process {
namespace {

TEST(ProcessTest, WaitEndsWithItsContext) {
  auto image = OpenHelper();
  SpawnOptions o;
  o.null_stdio = true;
  o.args = {"peer", "pause"};
  auto child = Spawn(image.get(), o);
  ASSERT_TRUE(child);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ErrOf(child->Wait(ctx)), base::ErrCanceled);
  ASSERT_FALSE(child->Signal(SIGKILL));
  EXPECT_EQ(*child->Wait(base::Context::Background()), 128 + SIGKILL);
}

}  // namespace
}  // namespace quilo::process
