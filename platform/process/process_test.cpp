#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "platform/pipe/testing/peer_process.h"
#include "platform/process/testing/proc_files.h"

namespace quilo::process {
namespace {

using pipe::testing::TempRoot;

using pipe::testing::ErrOf;

base::UniqueFd OpenHelper() { return base::UniqueFd(open(QUILO_PIPE_PEER, O_RDONLY | O_CLOEXEC)); }

// The helper started with these arguments, its standard streams on /dev/null.
base::Result<Process> SpawnHelper(std::vector<std::string> args) {
  auto image = OpenHelper();
  SpawnOptions o;
  o.null_stdio = true;
  o.args = std::move(args);
  return Spawn(image.get(), o);
}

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
  auto seven = SpawnHelper({"peer", "exit", "7"});
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven->Wait(), 7);
  EXPECT_EQ(*seven->Wait(), 7);  // kept after reaping
  EXPECT_EQ(ErrOf(seven->ImagePath()), ErrProcessEnded);

  auto paused = SpawnHelper({"peer", "pause"});
  ASSERT_TRUE(paused);
  EXPECT_EQ(ErrOf(paused->Wait(std::chrono::milliseconds(10))), ErrWaitTimeout);
  EXPECT_TRUE(paused->Alive());
  ASSERT_FALSE(paused->Signal(SIGTERM));
  EXPECT_EQ(*paused->Wait(), 128 + SIGTERM);
  EXPECT_EQ(paused->Signal(SIGTERM), ErrProcessEnded);
}

TEST(ProcessTest, RunWithOutputHandsOverTheOutputAndTheExitCode) {
  base::UniqueFd sh(open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sh.valid());
  const base::Context ctx;
  auto run = [&](const std::string& script, const OutputSink& sink) {
    SpawnOptions o;
    o.args = {"sh", "-c", script};
    return RunWithOutput(ctx, sh.get(), o, sink);
  };
  std::string out;
  const OutputSink keep = [&](std::string_view chunk) {
    out.append(chunk);
    return base::Error{};
  };
  // Standard error goes nowhere; output written just before the exit is not lost.
  auto code = run("printf 'abc'; printf 'err' >&2; head -c 100000 /dev/zero; exit 3", keep);
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(out.size(), 100003u);
  EXPECT_EQ(out.substr(0, 3), "abc");

  // A sink that refuses ends the program.
  const base::Error full = base::Error::New("full");
  auto refused = run("while :; do echo x; done", [&](std::string_view) { return full; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), full);

  // An ended context ends it too.
  base::Context parent;
  auto [cancelled, cancel] = base::WithCancel(parent);
  SpawnOptions o;
  o.args = {"sh", "-c", "echo started; exec sleep 600"};
  auto ended = RunWithOutput(cancelled, sh.get(), o, [&](std::string_view) {
    cancel();
    return base::Error{};
  });
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), base::ErrCanceled);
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

namespace quilo::process {
namespace {

// Answers come from the kernel's pidfd query where it has one, else from /proc files; both ways
// must say the same.
class ProcessIdsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ReadProcFilesOnlyForTesting(GetParam()); }
  void TearDown() override { ReadProcFilesOnlyForTesting(false); }
};

TEST_P(ProcessIdsTest, IdsOfThePinnedProcess) {
  auto self = Process::Open(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  auto ids = self->ReadIds();
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(ids->real_uid, getuid());
  EXPECT_EQ(ids->effective_uid, geteuid());
  EXPECT_EQ(ids->real_gid, getgid());
  EXPECT_EQ(ids->effective_gid, getegid());
  EXPECT_TRUE(ids->groups.empty());

  if (geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  // Real and effective ids apart, so that one cannot pass for the other.
  pipe::testing::PeerProcess other(QUILO_PIPE_PEER, {"--uid", "4242:0", "wait"});
  ASSERT_EQ(other.ReadLine(), "ready " + std::to_string(other.pid()));
  base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, other.pid(), 0)));
  ASSERT_TRUE(pidfd.valid());
  base::UniqueFd kept(fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
  auto pinned = Process::FromPidfd(std::move(pidfd));
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_EQ(pinned->Pid(), static_cast<uint32_t>(other.pid()));
  auto theirs = pinned->ReadIds();
  ASSERT_TRUE(theirs) << theirs.error().Text();
  EXPECT_EQ(theirs->real_uid, 4242u);
  EXPECT_EQ(theirs->effective_uid, 0u);
  EXPECT_EQ(theirs->saved_uid, 0u);
  EXPECT_EQ(theirs->real_gid, 4242u);
  auto full = pinned->ReadCredentials();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->real_uid, theirs->real_uid);
  EXPECT_EQ(full->effective_uid, theirs->effective_uid);

  // Once it has ended and been reaped, nothing is answered about it any more.
  other.Kill();
  other.Wait();
  EXPECT_EQ(ErrOf(pinned->ReadIds()), ErrProcessEnded);
  EXPECT_EQ(ErrOf(Process::FromPidfd(std::move(kept))), ErrNoProcess);
}

INSTANTIATE_TEST_SUITE_P(KernelQueryAndProcFiles, ProcessIdsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ProcFiles" : "KernelQuery"; });

// The /proc folder is opened when a query first needs it, and only while the process is alive:
// a process that ended before anyone asked is not read through its id, even while its entry is
// still there (a zombie), since that id is about to be free for another process.
TEST(ProcessTest, NothingIsReadThroughTheIdOfAnEndedProcess) {
  auto child = SpawnHelper({"peer", "exit", "3"});
  ASSERT_TRUE(child);
  const std::string entry = "/proc/" + std::to_string(child->Pid());
  pollfd p{child->Pidfd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);  // ended, not yet reaped
  ASSERT_EQ(access((entry + "/stat").c_str(), R_OK), 0);
  EXPECT_FALSE(child->Alive());
  EXPECT_EQ(ErrOf(child->StartTime()), ErrProcessEnded);
  EXPECT_EQ(ErrOf(child->ImagePath()), ErrProcessEnded);
  EXPECT_EQ(*child->Wait(), 3);

  // Opened on first use by several threads at once: one folder, the same answers.
  auto self = Process::Open(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  std::vector<std::thread> threads;
  std::vector<uint64_t> starts(8);
  for (size_t i = 0; i < starts.size(); ++i) {
    threads.emplace_back([&, i] { starts[i] = self->StartTime().value_or(0); });
  }
  for (auto& t : threads) t.join();
  for (uint64_t s : starts) EXPECT_EQ(s, starts[0]);
  EXPECT_GT(starts[0], 0u);
}

}  // namespace
}  // namespace quilo::process
