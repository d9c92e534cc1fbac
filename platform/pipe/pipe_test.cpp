/*
 * Tests the pipe layer against real Unix sockets in a temporary root: name mapping, connections,
 * deadlines, name ownership, access rules and per-user folders. A fixture builds the paths, a
 * listener is opened on them, and both ends are then driven from the test process or from helper
 * processes running under other uids. Calls that return a bare error are checked with the FALSE
 * macros, because an error that converts to true means failure. Several tests need an earlier
 * listener or folder call to lay out the directories before they place entries by hand. The tests
 * built on the fixture need root.
 */
#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "base/fd.h"
#include "platform/identity/identity.h"
#include "platform/identity/permissions.h"
#include "platform/pipe/testing/peer_process.h"
#include "testing/testos/testos.h"

namespace quilo::pipe {
namespace {

using testing::PeerProcess;
using testing::TempRoot;

// Two different non-root users: descriptors and folders are made for the first, while the second
// mostly plays the user who has no right to them.
constexpr uint32_t kPrincipalUid = 4242;
constexpr uint32_t kStrangerUid = 4343;

std::string SidOf(uint32_t uid) { return *identity::SidForUid(uid); }

using testing::ErrOf;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so paths_ stays default and the test body does not run.
    // Root is needed because the tests change owners and start helpers under other uids.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
  }
  // Gives the principal's SID an entry of its own beside SY. The stranger's SID appears nowhere,
  // so this one descriptor serves both the admitted and the refused case.
  std::string ControlSddl() const {
    return "D:P(A;;GA;;;SY)(A;;0x0012019b;;;" + SidOf(kPrincipalUid) + ")";
  }
  // A function that returns a value cannot use the ASSERT macros, so a failed listen is recorded
  // with EXPECT and a default Listener is returned. The test then carries on, with the error text
  // already in its output.
  Listener MustListen(const std::string& name, std::string sddl = "D:P(A;;GA;;;SY)") {
    auto l = Listener::Listen(paths_, name, {sddl});
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? std::move(*l) : Listener();
  }
  TempRoot root_;
  paths::MachinePaths paths_;
};

TEST(PipePathTest, NamesMapIntoThePipeFolder) {
  auto p = paths::MachinePaths::UnderRoot("/r");
  // The pipe prefix is dropped and the rest becomes the file name, so a prefixed and a plain
  // spelling of one name reach the same socket. The round trip test relies on this: it listens
  // with the prefix and dials "rt".
  EXPECT_EQ(*PipePath(p, "\\\\.\\pipe\\quilo-vpn-ab"), "/r/run/quilo/pipe/quilo-vpn-ab");
  EXPECT_EQ(*PipePath(p, "plain_name.1"), "/r/run/quilo/pipe/plain_name.1");
  for (const char* bad :
       {"", "\\\\.\\pipe\\", ".hidden", "a/b", "..", "a b", "\\\\.\\pipe\\x/y", "name\n"}) {
    EXPECT_TRUE(Is(ErrOf(PipePath(p, bad)), ErrBadName)) << bad;
  }
  // Each character here is allowed, so only the length of 101 can cause the refusal.
  EXPECT_TRUE(Is(ErrOf(PipePath(p, std::string(101, 'a'))), ErrBadName));
}

TEST_F(PipeTest, RoundTripWithPeerIdentityOnBothEnds) {
  Listener l = MustListen("\\\\.\\pipe\\rt");
  // A Unix stream connect completes once it is queued on the listening socket, so one thread can
  // dial first and accept afterwards.
  auto client = Dial(paths_, "rt");
  ASSERT_TRUE(client);
  auto server = l.Accept();
  ASSERT_TRUE(server);

  // Both ends live in this process, so client pid, server pid and pinned peer must all equal our
  // own pid, whichever end is asked.
  uint32_t self = static_cast<uint32_t>(getpid());
  for (Connection* c : {&*client, &*server}) {
    EXPECT_EQ(c->ClientPid(), self);
    EXPECT_EQ(c->ServerPid(), self);
    EXPECT_EQ(c->Peer().uid, 0u);
    EXPECT_TRUE(c->PeerProcess().valid());
    EXPECT_EQ(c->PeerProcess().Pid(), self);
  }
  EXPECT_TRUE(server->IsServerEnd());
  EXPECT_FALSE(client->IsServerEnd());

  // More than one socket buffer in one write: the writer waits for the reader.
  std::string big(300000, 'x');
  // The write needs its own thread: 300000 bytes do not fit in the socket buffer, so on this
  // thread it would block before the read below could start.
  std::thread writer([&] { EXPECT_FALSE(client->Write(big)); });
  std::string got(big.size(), '\0');
  EXPECT_FALSE(server->ReadFull(got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, big);

  client->Close();
  char c;
  // Read reports the end of the stream as a successful count of 0, while ReadFull makes it an
  // error because it still owes one byte.
  EXPECT_EQ(*server->Read(&c, 1), 0u);
  EXPECT_TRUE(Is(server->ReadFull(&c, 1), ErrEndOfStream));
}

TEST_F(PipeTest, DeadlinesAndShutdownEndBlockedCalls) {
  Listener l = MustListen("dl");
  auto client = Dial(paths_, "dl");
  ASSERT_TRUE(client);
  auto server = l.Accept();
  ASSERT_TRUE(server);

  char buf[8];
  server->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  // The client has sent nothing yet, so only the deadline can end this read.
  EXPECT_TRUE(Is(ErrOf(server->Read(buf, sizeof buf)), ErrTimeout));
  // A deadline in the past fails at once; clearing it lets data through again.
  server->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(Is(ErrOf(server->Read(buf, sizeof buf)), ErrTimeout));
  server->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(client->Write("ab"));
  // Read returns what has arrived, here 2 bytes into a buffer of 8, and does not wait for the
  // rest.
  EXPECT_EQ(*server->Read(buf, sizeof buf), 2u);

  // Shutdown from another thread ends a read that has no deadline.
  std::promise<int64_t> reader_id;
  std::thread reader([&] {
    // The thread id is handed over just before the blocking call, so that the main thread knows
    // whose sleep to wait for.
    reader_id.set_value(testos::ThreadId());
    EXPECT_TRUE(Is(ErrOf(server->Read(buf, sizeof buf)), ErrClosed));
  });
  // Without this wait, Shutdown could run before the read began, and the test would pass without
  // ever ending a blocked call.
  EXPECT_TRUE(testos::WaitUntilAsleep(reader_id.get_future().get())) << "the read did not block";
  server->Shutdown();
  reader.join();
  EXPECT_TRUE(Is(server->Write("x"), ErrClosed));

  // A write that cannot finish because nobody reads times out.
  auto client2 = Dial(paths_, "dl");
  ASSERT_TRUE(client2);
  auto server2 = l.Accept();
  ASSERT_TRUE(server2);
  client2->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  // 4 << 20 is 4194304 bytes, more than the socket buffers take in, so the write stalls part way
  // until its deadline of 20 ms.
  EXPECT_TRUE(Is(client2->Write(std::string(4 << 20, 'y')), ErrTimeout));
}

TEST_F(PipeTest, CloseEndsABlockedAcceptAndRemovesTheName) {
  Listener l = MustListen("acc");
  // Copied before Close, because the path is needed afterwards to check that the entry is gone.
  std::string path = l.Path();
  std::promise<int64_t> acceptor_id;
  std::thread acceptor([&] {
    acceptor_id.set_value(testos::ThreadId());
    EXPECT_TRUE(Is(ErrOf(l.Accept()), ErrClosed));
  });
  EXPECT_TRUE(testos::WaitUntilAsleep(acceptor_id.get_future().get())) << "accept did not block";
  // Close is called while the other thread is still inside Accept on the same listener; the join
  // must follow it, as nothing else would wake that thread.
  l.Close();
  acceptor.join();
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(Is(ErrOf(Dial(paths_, "acc")), ErrNotFound));
  EXPECT_TRUE(Is(ErrOf(l.Accept()), ErrClosed));
  EXPECT_TRUE(Is(ErrOf(Dial(base::Context::Background(), paths_, "acc")), ErrNotFound));
}

TEST_F(PipeTest, LiveNamesAreKeptAndStaleOnesTakenOver) {
  // Stays alive for the whole test. It keeps "name" in use and also lays out the pipe folder that
  // the bare bind further down needs.
  Listener first = MustListen("name");
  EXPECT_TRUE(Is(ErrOf(Listener::Listen(paths_, "name", {"D:P(A;;GA;;;SY)"})), ErrNameInUse));

  // A socket left behind by a listener that died without removing it.
  std::string stale_path = *PipePath(paths_, "stale");
  {
    // Closing a bound Unix socket does not remove its file, so the entry outlives this block with
    // nobody listening behind it.
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale_path.c_str());
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  Listener second = MustListen("stale");
  EXPECT_TRUE(Dial(base::Context::Background(), paths_, "stale"));
}

// A listener that asks for a fresh name never takes over an entry of that name, not even a
// stale socket, and leaves the entry where it is.
TEST_F(PipeTest, AFreshNameIsMadeOnlyWhileNothingHasIt) {
  // The bind below needs the pipe folder to exist. Listening on another name creates it and leaves
  // "fresh" untouched.
  Listener folder_maker = MustListen("other");
  const std::string stale_path = *PipePath(paths_, "fresh");
  {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale_path.c_str());
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  struct stat before {};
  ASSERT_EQ(lstat(stale_path.c_str(), &before), 0);
  ListenOptions fresh{.sddl = "D:P(A;;GA;;;SY)", .fresh_name = true};
  EXPECT_TRUE(Is(ErrOf(Listener::Listen(paths_, "fresh", fresh)), ErrNameInUse));
  struct stat after {};
  ASSERT_EQ(lstat(stale_path.c_str(), &after), 0);
  // A socket put there as a replacement would have the same path, so the inode number is compared
  // to show that the entry itself was kept.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // With the entry gone, the same options succeed. The last check then shows that a live listener
  // blocks a fresh name just as the stale socket did.
  ASSERT_EQ(unlink(stale_path.c_str()), 0);
  auto l = Listener::Listen(paths_, "fresh", fresh);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(Dial(base::Context::Background(), paths_, "fresh"));
  EXPECT_TRUE(Is(ErrOf(Listener::Listen(paths_, "fresh", fresh)), ErrNameInUse));
}

TEST_F(PipeTest, RefusesAPipeFolderOthersCanWrite) {
  ASSERT_EQ(mkdir((root_.path() + "/run").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(paths_.run.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(paths_.PipeFolder().c_str(), 0777), 0);
  // mkdir filters its mode through the umask: with 022, 0777 becomes 0755 and the folder would not
  // be writable by others. chmod sets the bits exactly.
  ASSERT_EQ(chmod(paths_.PipeFolder().c_str(), 0777), 0);
  EXPECT_TRUE(Is(ErrOf(Listener::Listen(paths_, "p", {"D:P(A;;GA;;;SY)"})), ErrUnsafeFolder));
}

TEST_F(PipeTest, DescriptorBecomesTheSocketAcl) {
  Listener l = MustListen("acl", ControlSddl());
  struct stat st {};
  ASSERT_EQ(lstat(l.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07, 0u);  // nothing for others
  char attr[256];
  ssize_t n = lgetxattr(l.Path().c_str(), "system.posix_acl_access", attr, sizeof attr);
  if (n < 0 && errno == EOPNOTSUPP) {
    EXPECT_EQ(st.st_uid, kPrincipalUid);  // the single-user form without ACLs
  } else {
    ASSERT_GT(n, 0);
    // The expected bytes are derived from the same descriptor through the identity functions, so
    // this checks that Listen applies that conversion to the socket unchanged, not that the
    // conversion itself is right.
    auto sd = identity::ParseSddl(ControlSddl());
    auto want =
        identity::PosixAclXattr(*identity::PermissionsFor(*sd, 0, *identity::LocalDomain()));
    EXPECT_EQ(std::string(attr, static_cast<size_t>(n)), want);
  }
}

TEST_F(PipeTest, OnlyUsersTheDescriptorAdmitsCanConnect) {
  Listener l = MustListen("who", ControlSddl());
  {
    // The peer's uid comes from the kernel, so a second user has to be a real process. The helper
    // runs under the given uid and reports each step as a line of text.
    PeerProcess principal(QUILO_PIPE_PEER,
                          {"--uid", std::to_string(kPrincipalUid), "dial", root_.path(), "who"});
    EXPECT_EQ(principal.ReadLine(), "connected");
    auto conn = l.Accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Peer().uid, kPrincipalUid);
    EXPECT_EQ(conn->ClientPid(), static_cast<uint32_t>(principal.pid()));
    auto creds = conn->PeerProcess().ReadCredentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->real_uid, kPrincipalUid);
    char buf[5];
    ASSERT_FALSE(conn->ReadFull(buf, 5));
    ASSERT_FALSE(conn->Write("back"));
    // The helper reports "eof" only once this end is closed, so the close must come before that
    // line is read.
    conn->Close();
    EXPECT_EQ(principal.ReadLine(), "got back");
    EXPECT_EQ(principal.ReadLine(), "eof");
  }
  PeerProcess stranger(QUILO_PIPE_PEER,
                       {"--uid", std::to_string(kStrangerUid), "dial", root_.path(), "who"});
  // The connect itself is refused, so there is nothing to accept. On Linux EACCES is 13, which
  // makes the expected line "dial-error 13".
  EXPECT_EQ(stranger.ReadLine(), "dial-error " + std::to_string(EACCES));
}

TEST_F(PipeTest, OnlyRootCreatesNames) {
  // With the folders already in place, the EACCES below comes from missing rights and not from a
  // missing directory.
  MustListen("exists").Close();  // lays out the folders
  PeerProcess user(QUILO_PIPE_PEER, {"--uid", std::to_string(kPrincipalUid), "listen", root_.path(),
                                     "mine", "D:P(A;;GA;;;SY)"});
  EXPECT_EQ(user.ReadLine(), "error " + std::to_string(EACCES));
  struct stat st {};
  EXPECT_NE(lstat(PipePath(paths_, "mine")->c_str(), &st), 0);
}

// A pid can be given to another process after the credentials were taken. Pinning therefore
// compares the live process with them: the pid here is still valid, but the altered uid makes it
// fail.
TEST_F(PipeTest, PeerPinnedByIdMustStillHaveThePeersCredentials) {
  PeerCredentials self{static_cast<uint32_t>(getpid()), geteuid(), getegid()};
  auto p = PinPeerByPid(self);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Pid(), self.pid);
  PeerCredentials changed = self;
  changed.uid = kStrangerUid;
  EXPECT_FALSE(PinPeerByPid(changed));
}

// ---------------------------------------------------------------------------------------------
// User folders

class UserFolderTest : public PipeTest {
 protected:
  std::string Folder(uint32_t uid) const { return UserPipeFolder(paths_, uid); }
  // Only the owner's SID has an entry; unlike the other descriptors here, SY is not named.
  std::string OwnerSddl() const { return "D:P(A;;GA;;;" + SidOf(kPrincipalUid) + ")"; }
};

TEST_F(UserFolderTest, RootMakesTheUsersOwnClosedFolder) {
  ASSERT_FALSE(EnsureUserFolder(paths_, kPrincipalUid));
  ASSERT_FALSE(EnsureUserFolder(paths_, kPrincipalUid));  // an exact folder is kept
  struct stat st {};
  ASSERT_EQ(lstat(Folder(kPrincipalUid).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kPrincipalUid);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so an extra special bit would
  // fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((paths_.PipeFolder() + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Other users must be able to pass through this folder to reach their own, but only root may add
  // entries to it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Folder(kPrincipalUid), paths_.run + "/pipe/user/" + std::to_string(kPrincipalUid));
  EXPECT_TRUE(Is(EnsureUserFolder(paths_, 0), ErrUnsafeFolder));

  // Nobody but root makes one, not even for themselves.
  PeerProcess user(QUILO_PIPE_PEER, {"--uid", std::to_string(kStrangerUid), "ensure-user-folder",
                                     root_.path(), std::to_string(kStrangerUid)});
  // Here the refusal is EPERM, whereas a listen without rights reports EACCES. The lstat that
  // follows shows that no folder was left behind.
  EXPECT_EQ(user.ReadLine(), "error " + std::to_string(EPERM));
  EXPECT_NE(lstat(Folder(kStrangerUid).c_str(), &st), 0);
}

TEST_F(UserFolderTest, AFolderThatIsNotExactlyTheUsersIsRefusedAndLeftAlone) {
  ASSERT_FALSE(EnsureUserFolder(paths_, kStrangerUid));  // lays out the folders above
  const std::string users = paths_.PipeFolder() + "/user";
  // One wrong entry to place at the principal's folder path; name labels the failure output.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"another owner",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         // The mode is already the right 0700, so the owner is the only thing wrong in this case.
         ASSERT_FALSE(testos::SetOwner(f, kStrangerUid, kStrangerUid));
       }},
      {"root's", [](const std::string& f) { ASSERT_EQ(mkdir(f.c_str(), 0700), 0); }},
      {"open to the group",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0750), 0);
         // Guards against the umask: under 077 the folder would end up as 0700 and, once it is
         // given to the principal, would be a correct one.
         ASSERT_EQ(chmod(f.c_str(), 0750), 0);
         ASSERT_FALSE(testos::SetOwner(f, kPrincipalUid, kPrincipalUid));
       }},
      {"a link to the user's folder",
       [&](const std::string& f) {
         ASSERT_EQ(symlink(Folder(kStrangerUid).c_str(), f.c_str()), 0);
       }},
      {"a file",
       [](const std::string& f) { base::UniqueFd(open(f.c_str(), O_CREAT | O_WRONLY, 0600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = Folder(kPrincipalUid);
    c.make(f);
    struct stat before {};
    // lstat looks at the entry itself, so in the link case the link is compared and not the folder
    // it points to.
    ASSERT_EQ(lstat(f.c_str(), &before), 0);
    EXPECT_TRUE(Is(EnsureUserFolder(paths_, kPrincipalUid), ErrUnsafeFolder));
    EXPECT_TRUE(Is(ErrOf(DialUser(base::Context::Background(), paths_, kPrincipalUid, "x")),
                   ErrUnsafeFolder));
    struct stat after {};
    ASSERT_EQ(lstat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Each case starts from an empty path, otherwise the next mkdir or symlink would fail with
    // EEXIST. Links and files need unlink, directories rmdir.
    ASSERT_EQ(S_ISDIR(after.st_mode) ? rmdir(f.c_str()) : unlink(f.c_str()), 0);
  }
  // The folders above must be root's and closed to writers too.
  ASSERT_EQ(chmod(users.c_str(), 0777), 0);
  // No entry is left at the principal's path and the stranger's own folder is still in order, so
  // both refusals here come from the writable parent.
  EXPECT_TRUE(Is(EnsureUserFolder(paths_, kPrincipalUid), ErrUnsafeFolder));
  EXPECT_TRUE(
      Is(ErrOf(DialUser(base::Context::Background(), paths_, kStrangerUid, "x")), ErrUnsafeFolder));
}

TEST_F(UserFolderTest, NoOtherUserMakesReachesOrServesANameInAUsersFolder) {
  ASSERT_FALSE(EnsureUserFolder(paths_, kPrincipalUid));
  ASSERT_FALSE(EnsureUserFolder(paths_, kStrangerUid));
  const std::string name = "\\\\.\\pipe\\bridge";
  PeerProcess owner(QUILO_PIPE_PEER,
                    {"--uid", std::to_string(kPrincipalUid), "listen-user", root_.path(),
                     std::to_string(kPrincipalUid), name, OwnerSddl()});
  // Waiting for this line ensures that the socket exists before it is inspected and dialled. The
  // owner process stays in scope to the end of the test and serves the later calls.
  ASSERT_EQ(owner.ReadLine(), "listening");
  struct stat st {};
  ASSERT_EQ(lstat(UserPipePath(paths_, kPrincipalUid, name)->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kPrincipalUid);

  // Another user can neither create a name in the owner's folder nor reach the owner's pipe;
  // root cannot listen there through the pipe layer either.
  PeerProcess squatter(QUILO_PIPE_PEER,
                       {"--uid", std::to_string(kStrangerUid), "listen-user", root_.path(),
                        std::to_string(kPrincipalUid), "mine", OwnerSddl()});
  // The owner's folder has mode 0700, so another user cannot search it or add to it.
  EXPECT_EQ(squatter.ReadLine(), "error " + std::to_string(EACCES));
  PeerProcess stranger(QUILO_PIPE_PEER, {"--uid", std::to_string(kStrangerUid), "dial-user",
                                         root_.path(), std::to_string(kPrincipalUid), name});
  EXPECT_EQ(stranger.ReadLine(), "dial-error " + std::to_string(EACCES));
  ListenOptions as_root{OwnerSddl()};
  as_root.user = kPrincipalUid;
  // File permissions do not normally stop root, so this EACCES has to come from a check in Listen
  // itself.
  EXPECT_EQ(base::ErrnoOf(ErrOf(Listener::Listen(paths_, "mine", as_root))), EACCES);
  EXPECT_NE(lstat(UserPipePath(paths_, kPrincipalUid, "mine")->c_str(), &st), 0);

  // Root reaches the owner's pipe, and the server is the owner.
  auto conn = DialUser(base::Context::Background(), paths_, kPrincipalUid, name);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->Peer().uid, kPrincipalUid);
  EXPECT_EQ(conn->ServerPid(), static_cast<uint32_t>(owner.pid()));
  char hi[2];
  // Waits for the two bytes that the helper sends, which shows that data flows as well as that the
  // connect succeeded.
  ASSERT_FALSE(conn->ReadFull(hi, 2));
  // The same name looked for in another user's folder is not there.
  EXPECT_TRUE(
      Is(ErrOf(DialUser(base::Context::Background(), paths_, kStrangerUid, name)), ErrNotFound));
  auto serving = UsersServing(paths_, name);
  ASSERT_TRUE(serving);
  // Both users have a folder, but only the principal's holds this name, so the list has exactly
  // one uid.
  EXPECT_EQ(*serving, std::vector<uint32_t>{kPrincipalUid});
}

TEST_F(UserFolderTest, AServerThatIsNotTheFoldersUserIsRefused) {
  ASSERT_FALSE(EnsureUserFolder(paths_, kPrincipalUid));
  // Root can put a socket anywhere; served by root, it is not the owner's pipe.
  PeerProcess squatter(QUILO_PIPE_PEER, {"squat", Folder(kPrincipalUid), "bridge"});
  ASSERT_EQ(squatter.ReadLine(), "listening");
  EXPECT_TRUE(Is(ErrOf(DialUser(base::Context::Background(), paths_, kPrincipalUid, "bridge")),
                 ErrWrongServer));
  // A count of 0 shows that DialUser gave up before it sent the wrong server a single byte.
  EXPECT_EQ(squatter.ReadLine(), "received 0");
}

TEST_F(UserFolderTest, MissingFoldersAndNamesAreNotFound) {
  EXPECT_TRUE(
      Is(ErrOf(DialUser(base::Context::Background(), paths_, kPrincipalUid, "b")), ErrNotFound));
  // No user folder has been made at this point. For the search that is an empty result and not an
  // error, while dialling a given user reports ErrNotFound.
  auto none = UsersServing(paths_, "b");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(EnsureUserFolder(paths_, kPrincipalUid));
  // The folder now exists without the name in it, and the caller gets the same error as when the
  // folder was missing.
  EXPECT_TRUE(
      Is(ErrOf(DialUser(base::Context::Background(), paths_, kPrincipalUid, "b")), ErrNotFound));
  EXPECT_TRUE(
      Is(ErrOf(DialUser(base::Context::Background(), paths_, kPrincipalUid, "a/b")), ErrBadName));
  // A malformed name is an error even for the search, so a caller can tell it from a valid name
  // that nobody serves.
  EXPECT_TRUE(Is(ErrOf(UsersServing(paths_, "..")), ErrBadName));
}

}  // namespace
}  // namespace quilo::pipe
