/*
 * Checks that an identity opened from a live process reports that process's user, session, image
 * and rights, and that it turns to refusals once it is closed or the process has ended. The SID
 * table runs anywhere; the fixture tests need root, because they expect the test process to read
 * as LocalSystem and start helpers under other uids. A helper is opened only after its ready line
 * has been read, and closing its stdin and waiting for it gives the tests a known point at which
 * it has ended.
 */
#include "core/winidentity/winidentity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"

namespace quilo::winidentity {
namespace {

using pipe::testing::PeerProcess;

using pipe::testing::ErrOf;

// The 32-bit limit is probed from both sides: 4294967295 is 2^32 - 1 and passes, 4294967296 no
// longer fits and fails. The parts "+4", " 4" and "01" are forms a lenient number parser would
// take, so they hold the check to canonical digits.
TEST(ValidOwnerSIDTest, Table) {
  struct Case {
    const char* sid;
    bool valid;
  } cases[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-1001", true},
      {"S-1-12-1-1-2-3-4", true},
      {"S-1-5-21-0-0-0-4294967295", true},
      {"S-1-5-18", false},
      {"S-1-5-21-1-2-3", false},        // seven parts
      {"S-1-5-21-1-2-3-4-5", false},    // nine parts
      {"S-1-5-21-01-2-3-4", false},     // leading zero
      {"S-1-5-21-1-2-3-4294967296", false},
      {"S-1-5-21-1-2-3-+4", false},
      {"S-1-5-21-1-2-3- 4", false},
      {"S-1-5-21-1-2-3-", false},
      {"s-1-5-21-1-2-3-4", false},
      {"S-1-5-32-1-2-3-4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidOwnerSID(c.sid), c.valid) << c.sid;
}

class WinIdentityTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so without root these tests count as
  // skipped and not as failed.
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(WinIdentityTest, CapturesTheCurrentProcess) {
  auto id = Open(process::CurrentPid());
  ASSERT_TRUE(id);
  Identity& i = **id;
  EXPECT_EQ(i.pid, process::CurrentPid());
  // S-1-5-18 is the well-known SID of LocalSystem, which root reads as here.
  EXPECT_EQ(i.sid, "S-1-5-18");
  EXPECT_TRUE(i.system);
  EXPECT_TRUE(i.elevated);
  auto self = process::Process::Open(process::CurrentPid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(i.session_id, *self->SessionId());
  EXPECT_EQ(i.image_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(i.Alive());
  EXPECT_TRUE(i.Privileged());
  EXPECT_EQ(*i.ParentPID(), static_cast<uint32_t>(getppid()));

  auto own = identity::Token::OfCurrentProcess();
  ASSERT_TRUE(own);
  EXPECT_TRUE(i.MatchesToken(*own));
  auto peer = OpenWithPeerToken(process::CurrentPid(), *own);
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)->sid, i.sid);

  // Close runs once; afterwards the identity answers as closed.
  i.Close();
  // The second call must do nothing, since the handles are already released.
  i.Close();
  EXPECT_FALSE(i.Alive());
  EXPECT_FALSE(i.Privileged());
  // The same token matched before Close, so only the closed state can make this false.
  EXPECT_FALSE(i.MatchesToken(*own));
  EXPECT_EQ(ErrOf(i.ParentPID()), ErrWindowsIdentity);
  EXPECT_EQ(ErrOf(i.Retain()), ErrWindowsIdentity);
}

TEST_F(WinIdentityTest, RefusesWhatCannotBeOpened) {
  EXPECT_EQ(ErrOf(Open(0)), ErrWindowsIdentity);
  // 0x7ffffff0 is 2147483632, far above the highest process id Linux gives out (4194304), so no
  // running process can have it by chance.
  EXPECT_EQ(ErrOf(Open(0x7ffffff0)), ErrWindowsIdentity);
  // A default-constructed token holds nothing, so the open must fail although the process id is a
  // good one.
  identity::Token none;
  EXPECT_EQ(ErrOf(OpenWithPeerToken(process::CurrentPid(), none)), ErrWindowsIdentity);
}

TEST_F(WinIdentityTest, AProcessThatExitsIsNoLongerAliveNorRetainable) {
  PeerProcess child(QUILO_PIPE_PEER, {"--uid", "4242", "wait"});
  ASSERT_EQ(child.ReadLine(), "ready " + std::to_string(child.pid()));
  auto id = Open(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->sid, *identity::SidForUid(4242));
  EXPECT_FALSE((*id)->system);
  EXPECT_FALSE((*id)->elevated);
  EXPECT_FALSE((*id)->Privileged());
  // Taken while the child still runs, because Retain refuses an ended process; the last checks
  // need a copy that outlives it.
  auto copy = (*id)->Retain();
  ASSERT_TRUE(copy);

  child.CloseStdin();
  child.Wait();  // ended and reaped: its id may be reused now
  EXPECT_FALSE((*id)->Alive());
  EXPECT_FALSE((*id)->Privileged());
  EXPECT_EQ(ErrOf((*id)->Retain()), ErrWindowsIdentity);
  // The copy has handles of its own, but they name the same process, so it ends together with the
  // original.
  EXPECT_FALSE((*copy)->Alive());
  (*id)->Close();
  (*copy)->Close();
}

TEST_F(WinIdentityTest, AHeldProcessIsOpenedAsItselfAndAnEndedOneIsRefused) {
  PeerProcess child(QUILO_PIPE_PEER, {"--uid", "4242", "wait"});
  ASSERT_EQ(child.ReadLine(), "ready " + std::to_string(child.pid()));
  auto held = process::Process::Open(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(held);
  // The second handle is taken before the first is moved into the identity. It gives the image
  // path to compare with and later stands for a process that has ended.
  auto later = held->Retain();
  ASSERT_TRUE(later);
  auto id = OpenProcess(std::move(*held));
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->pid, static_cast<uint32_t>(child.pid()));
  EXPECT_EQ((*id)->sid, *identity::SidForUid(4242));
  EXPECT_EQ((*id)->image_path, *later->ImagePath());
  EXPECT_TRUE((*id)->Alive());
  (*id)->Close();

  child.CloseStdin();
  child.Wait();
  // The child is reaped, yet the handle still names it and not whichever process gets its id next,
  // so the open is refused.
  EXPECT_EQ(ErrOf(OpenProcess(std::move(*later))), ErrWindowsIdentity);
  EXPECT_EQ(ErrOf(OpenProcess(process::Process())), ErrWindowsIdentity);
}

TEST_F(WinIdentityTest, RetainedCopiesCloseIndependently) {
  auto id = Open(process::CurrentPid());
  ASSERT_TRUE(id);
  auto copy = (*id)->Retain();
  ASSERT_TRUE(copy);
  (*id)->Close();
  EXPECT_TRUE((*copy)->Alive());
  EXPECT_EQ((*copy)->sid, "S-1-5-18");
  // The pid is a constant field and not read through a handle, so it can still be asked of the
  // closed original.
  EXPECT_EQ((*copy)->pid, (*id)->pid);
}

// The helpers vary one thing at a time against the opened one: other_logon has the same uid 4242
// but is started with --setsid, and other_user has another uid.
TEST_F(WinIdentityTest, TokensMatchOnlyForTheSameUserAndLogon) {
  PeerProcess same_logon(QUILO_PIPE_PEER, {"--uid", "4242", "wait"});
  PeerProcess other_logon(QUILO_PIPE_PEER, {"--uid", "4242", "--setsid", "wait"});
  PeerProcess other_user(QUILO_PIPE_PEER, {"--uid", "4343", "wait"});
  for (auto* p : {&same_logon, &other_logon, &other_user}) {
    ASSERT_EQ(p->ReadLine(), "ready " + std::to_string(p->pid()));
  }
  auto id = Open(static_cast<uint32_t>(same_logon.pid()));
  ASSERT_TRUE(id);
  auto token_of = [](const PeerProcess& p) {
    auto proc = process::Process::Open(static_cast<uint32_t>(p.pid()));
    return *identity::Token::OfProcess(*proc);
  };
  EXPECT_TRUE((*id)->MatchesToken(token_of(same_logon)));
  EXPECT_FALSE((*id)->MatchesToken(token_of(other_logon)));
  EXPECT_FALSE((*id)->MatchesToken(token_of(other_user)));
  EXPECT_FALSE((*id)->MatchesToken(*identity::Token::OfCurrentProcess()));
}

TEST_F(WinIdentityTest, CloseMayRaceWithQueries) {
  auto id = Open(process::CurrentPid());
  ASSERT_TRUE(id);
  // Close may fall before, between or after the 200 rounds, so the answers are dropped: open and
  // closed are both right there. Only after the join is the result certain.
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) {
      (void)(*id)->Alive();
      (void)(*id)->Privileged();
      (void)(*id)->ParentPID();
    }
  });
  (*id)->Close();
  t.join();
  EXPECT_FALSE((*id)->Alive());
}

}  // namespace
}  // namespace quilo::winidentity
