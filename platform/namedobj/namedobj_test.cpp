/*
 * Exercises the mutexes and events as root against a temporary folder tree, partly within this
 * process and partly through peer processes that hold a mutex or set an event under another uid.
 * Mutex tests turn on who holds the lock of the lock file. Event tests follow a datagram from Set,
 * through the socket file, to the creator's Wait, which decides by the sender's uid whether it
 * counts. A returned base::Error converts to true on failure, so EXPECT_FALSE on Close, Set or
 * Reset asserts success.
 */
#include "platform/namedobj/namedobj.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "platform/identity/identity.h"
#include "platform/identity/permissions.h"
#include "platform/pipe/testing/peer_process.h"
#include "testing/testos/testos.h"

namespace quilo::namedobj {
namespace {

using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

// Admits nobody beyond root, the creator in these tests, so it also passes the creator-only check
// of Mutex::Create.
constexpr std::string_view kSystemOnly = "D:P(A;;GA;;;SY)";

using pipe::testing::ErrOf;

class NamedObjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scope::Own picks the machine folder only for effective uid 0, and the peers must be able to
    // switch uid. A skip here also skips the test body.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
  }
  // Each test gets a new fixture object, so names left in one test's folder cannot collide with
  // another's.
  TempRoot root_;
  paths::MachinePaths paths_;
};

TEST_F(NamedObjTest, MutexHasOneHolderInThisProcessToo) {
  auto first = Mutex::Create(paths_, "Global\\Test.One.v1", kSystemOnly);
  ASSERT_TRUE(first);
  EXPECT_EQ(ErrOf(Mutex::Create(paths_, "Global\\Test.One.v1", kSystemOnly)), ErrAlreadyExists);
  EXPECT_TRUE(Mutex::Create(paths_, "Global\\Test.Two.v1", kSystemOnly));
  EXPECT_FALSE(first->Close());
  // A second Close is harmless and reports no error either.
  EXPECT_FALSE(first->Close());
  EXPECT_TRUE(Mutex::Create(paths_, "Global\\Test.One.v1", kSystemOnly));
}

TEST_F(NamedObjTest, MutexIsReleasedWhenItsHolderDies) {
  PeerProcess holder(QUILO_PIPE_PEER, {"hold-mutex", root_.path(), "Global\\Test.Held"});
  // The line arrives once the peer has the lock; trying earlier could win the race and take the
  // mutex here.
  ASSERT_EQ(holder.ReadLine(), "held");
  EXPECT_EQ(ErrOf(Mutex::Create(paths_, "Global\\Test.Held", kSystemOnly)), ErrAlreadyExists);
  holder.Kill();
  // Kill does not wait for the process to end, and the lock goes only with its last descriptor, so
  // Create must come after this.
  holder.Wait();
  EXPECT_TRUE(Mutex::Create(paths_, "Global\\Test.Held", kSystemOnly));
}

TEST_F(NamedObjTest, RefusesBadNamesAndWiderDescriptors) {
  // "Global\" is empty once its prefix is removed; the others fail on a slash, a leading dot or a
  // space.
  for (const char* bad : {"", "Global\\", "Global\\a/b", "Global\\..", "Global\\.x", "a b"}) {
    EXPECT_EQ(ErrOf(Mutex::Create(paths_, bad, kSystemOnly)), ErrBadName) << bad;
    EXPECT_EQ(ErrOf(Event::Create(paths_, bad, kSystemOnly)), ErrBadName) << bad;
  }
  EXPECT_EQ(ErrOf(Mutex::Create(paths_, "Global\\M", "D:P(A;;GA;;;SY)(A;;GA;;;BU)")),
            identity::ErrUnsupportedDescriptor);
  EXPECT_TRUE(ErrOf(Mutex::Create(paths_, "Global\\M", "D:P(D;;GA;;;WD)")));
}

TEST_F(NamedObjTest, EventsWakeTheirCreator) {
  auto auto_reset = Event::Create(paths_, "Global\\Test.Raise", kSystemOnly);
  ASSERT_TRUE(auto_reset);
  EXPECT_EQ(ErrOf(Event::Create(paths_, "Global\\Test.Raise", kSystemOnly)), ErrAlreadyExists);
  // With a zero timeout Wait still drains the socket and tests the flag once before it looks at
  // the deadline.
  EXPECT_FALSE(*auto_reset->Wait(std::chrono::milliseconds(0)));

  auto opener = Event::Open(paths_, "Global\\Test.Raise", Scope::Machine());
  ASSERT_TRUE(opener);
  ASSERT_FALSE(opener->Set());
  ASSERT_FALSE(opener->Set());  // two sets before a wait count once
  EXPECT_TRUE(*auto_reset->Wait(std::chrono::seconds(5)));
  EXPECT_FALSE(*auto_reset->Wait(std::chrono::milliseconds(0)));

  // A wait in another thread wakes when the creator itself sets the event.
  std::promise<int64_t> waiter_id;
  std::thread waiter([&] {
    waiter_id.set_value(testos::ThreadId());
    EXPECT_TRUE(*auto_reset->Wait(std::chrono::seconds(30)));
  });
  // Setting the event before the thread blocks would let Wait return at once and leave the wake-up
  // untested.
  EXPECT_TRUE(testos::WaitUntilAsleep(waiter_id.get_future().get())) << "the wait did not block";
  ASSERT_FALSE(auto_reset->Set());
  waiter.join();

  auto manual = Event::Create(paths_, "Global\\Test.Manual", kSystemOnly, true, true);
  ASSERT_TRUE(manual);
  EXPECT_TRUE(*manual->Wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(*manual->Wait(std::chrono::milliseconds(0)));
  ASSERT_FALSE(manual->Reset());
  EXPECT_FALSE(*manual->Wait(std::chrono::milliseconds(0)));

  // Closing the creator removes the name.
  auto_reset->Close();
  // The opener is still connected to the closed socket, so its send is refused, which Set reports
  // as ErrNotFound.
  EXPECT_EQ(opener->Set(), ErrNotFound);
  EXPECT_EQ(ErrOf(Event::Open(paths_, "Global\\Test.Raise", Scope::Machine())), ErrNotFound);
  EXPECT_TRUE(Event::Create(paths_, "Global\\Test.Raise", kSystemOnly));
}

TEST_F(NamedObjTest, CloseEndsAWaitInAnotherThread) {
  auto e = Event::Create(paths_, "Global\\Test.Close", kSystemOnly);
  ASSERT_TRUE(e);
  std::promise<int64_t> waiter_id;
  std::thread waiter([&] {
    waiter_id.set_value(testos::ThreadId());
    EXPECT_EQ(ErrOf(e->Wait(std::chrono::seconds(30))), ErrClosed);
  });
  EXPECT_TRUE(testos::WaitUntilAsleep(waiter_id.get_future().get())) << "the wait did not block";
  // The waiter still counts as a user of the descriptor, so Close only marks the event closed; the
  // waiter sees that after a poll of at most 100 ms and closes the descriptor itself.
  e->Close();
  waiter.join();
}

TEST_F(NamedObjTest, OnlyAdmittedUsersCanSetAnEvent) {
  std::string admitted = *identity::SidForUid(4242);
  auto e = Event::Create(paths_, "Global\\Test.Users",
                         "D:P(A;;GA;;;SY)(A;;0x100002;;;" + admitted + ")");
  ASSERT_TRUE(e);
  {
    PeerProcess stranger(QUILO_PIPE_PEER,
                         {"--uid", "4343", "set-event", root_.path(), "Global\\Test.Users"});
    // The machine folder lets this uid through, but the socket's ACL names only 4242, so connect
    // fails.
    EXPECT_EQ(stranger.ReadLine(), "error " + std::to_string(EACCES));
  }
  EXPECT_FALSE(*e->Wait(std::chrono::milliseconds(0)));
  // Past the file permissions (effective root) but of another user: the datagram is ignored.
  {
    PeerProcess sneaky(QUILO_PIPE_PEER,
                       {"--uid", "4343:0", "set-event", root_.path(), "Global\\Test.Users"});
    EXPECT_EQ(sneaky.ReadLine(), "set");
  }
  // The kernel's credentials of a datagram carry the real uid: the token user.
  EXPECT_FALSE(*e->Wait(std::chrono::milliseconds(50)));
  PeerProcess user(QUILO_PIPE_PEER,
                   {"--uid", "4242", "set-event", root_.path(), "Global\\Test.Users"});
  EXPECT_EQ(user.ReadLine(), "set");
  EXPECT_TRUE(*e->Wait(std::chrono::seconds(5)));
}

// Names longer than a socket address allows (the desktop's per-user names) still make events; the
// opener finds them by the hashed file name and refuses a file that records another name.
TEST_F(NamedObjTest, LongEventNamesAreHashedAndCheckedOnOpen) {
  // Without its prefix the name has 10 + 120 + 6 = 136 characters: valid, as the limit is 200, but
  // too long for the 108 bytes of a socket address in any folder.
  const std::string long_name = "Global\\Test.Long." + std::string(120, 'a') + ".raise";
  const std::string other_name = "Global\\Test.Long." + std::string(120, 'b') + ".raise";
  auto e = Event::Create(paths_, long_name, kSystemOnly);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(ErrOf(Event::Create(paths_, long_name, kSystemOnly)), ErrAlreadyExists);
  // The other name has another hash, so its name file does not exist.
  EXPECT_EQ(ErrOf(Event::Open(paths_, other_name, Scope::Machine())), ErrNotFound);

  auto opener = Event::Open(paths_, long_name, Scope::Machine());
  ASSERT_TRUE(opener) << opener.error().Text();
  ASSERT_FALSE(opener->Set());
  EXPECT_TRUE(*e->Wait(std::chrono::seconds(5)));

  // The recorded name decides, whatever the socket file is called.
  std::string name_file;
  for (const auto& entry : std::filesystem::directory_iterator(paths_.ObjectFolder())) {
    if (entry.path().string().ends_with(".event-name")) name_file = entry.path();
  }
  ASSERT_FALSE(name_file.empty());
  // substr(7) drops "Global\", since the file records the bare name.
  ASSERT_FALSE(base::AtomicWrite(name_file, other_name.substr(7), 0644));
  EXPECT_EQ(ErrOf(Event::Open(paths_, long_name, Scope::Machine())), ErrNotFound);
  // A name file another user could have written is not believed.
  ASSERT_FALSE(base::AtomicWrite(name_file, long_name.substr(7), 0666));
  EXPECT_TRUE(ErrOf(Event::Open(paths_, long_name, Scope::Machine())));
  ASSERT_FALSE(base::AtomicWrite(name_file, long_name.substr(7), 0644));
  EXPECT_TRUE(Event::Open(paths_, long_name, Scope::Machine()));

  // Closing removes the socket; the name is then held by nobody.
  e->Close();
  // Close leaves the name file behind, so the name check still passes and it is connect that finds
  // no socket.
  EXPECT_EQ(ErrOf(Event::Open(paths_, long_name, Scope::Machine())), ErrNotFound);
  EXPECT_TRUE(Event::Create(paths_, long_name, kSystemOnly));
}

TEST_F(NamedObjTest, AUserWithoutAnObjectFolderHoldsNoEvent) {
  // Nothing has made the user's runtime folder here, and Open reports a missing folder as a
  // missing event.
  EXPECT_EQ(ErrOf(Event::Open(paths_, "Global\\Test.None", Scope::User(4242))), ErrNotFound);
}

}  // namespace
}  // namespace quilo::namedobj
