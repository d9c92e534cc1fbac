/*
 * Checks how pipe names follow from SIDs, who may listen and which clients Accept lets through.
 * The name tests run without privileges; the LocalIpcTest cases need root and are skipped
 * otherwise. Those create real pipes under a temporary root and start child processes under chosen
 * uids, so that the kernel reports different users for them. Each child prints a line per step,
 * and reading that line before calling Accept puts the two processes in a known order.
 */
#include "core/localipc/localipc.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/crypto.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::localipc {
namespace {

// Whether the test runs with root's rights (effective uid 0).
bool runningAsRoot() {
  auto self = identity::Token::OfCurrentProcess();
  // Both branches must have the same type, so a failed token lookup is wrapped as a failed
  // TokenInfo result, and the return line then yields false for either failure.
  auto info = self ? self->Query() : base::Result<identity::TokenInfo>(base::Fail(self.error()));
  return info && info->effective_uid == 0;
}

using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

// Two different uids without special rights; the pipe is opened for the first, and the second
// plays everyone else.
constexpr uint32_t kPrincipalUid = 4242;
constexpr uint32_t kStrangerUid = 4343;

using pipe::testing::ErrOf;

uint32_t ownPid() { return identity::Token::OfCurrentProcess()->Pid(); }

TEST(EndpointTest, DerivedFromTheCanonicalPrincipalOnly) {
  const std::string principal = "S-1-5-21-1-2-3-1000";
  auto name = Endpoint("", principal);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "\\\\.\\pipe\\quilo-vpn-" + base::Sha256Hex(principal));
  // SHA-256 gives 32 bytes, thus 64 hex digits, so the name's length does not depend on the SID's.
  EXPECT_EQ(name->size(), kPipePrefix.size() + 64);
  EXPECT_EQ(*Endpoint("", principal), *name);
  EXPECT_NE(*Endpoint("", "S-1-5-21-1-2-3-1001"), *name);

  EXPECT_EQ(ErrOf(Endpoint("other", principal)), ErrEndpointRejected);
  // Apart from the two valid SIDs, each entry breaks one rule: letter case, a leading zero, a
  // space at either end, no text at all, or a last number of 4294967296, which is 2^32 and one too
  // large for 32 bits.
  struct Case {
    const char* sid;
    bool canonical;
  } cases[] = {
      {"S-1-5-21-1-2-3-1000", true},   {"s-1-5-21-1-2-3-1000", false},  // two spellings of one
      {"S-1-5-21-01-2-3-1000", false}, {"S-1-5-21-1-2-3-1000 ", false},
      {" S-1-5-21-1-2-3-1000", false}, {"S-1-5-21-1-2-3-4294967296", false},
      {"S-1-5-18", true},              {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(canonicalSID(c.sid).ok(), c.canonical);
    EXPECT_EQ(Endpoint("", c.sid).has_value(), c.canonical);
    if (!c.canonical) {
      EXPECT_EQ(ErrOf(Endpoint("", c.sid)), ErrPeerIdentityRejected);
    }
  }
}

class LocalIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    // The principal is the SID mapped from the test uid, the same mapping that Accept applies to a
    // client's real uid, so the two texts can be compared.
    principal_ = *identity::SidForUid(kPrincipalUid);
    name_ = *Endpoint("", principal_);
  }
  TempRoot root_;
  paths::MachinePaths paths_;
  std::string principal_;
  std::string name_;
};

TEST_F(LocalIpcTest, ListenChecksNameAndCaller) {
  EXPECT_EQ(ErrOf(Listen(paths_, name_ + "x", principal_)), ErrEndpointRejected);
  // A well-formed name is refused too when it was derived from another principal.
  EXPECT_EQ(ErrOf(Listen(paths_, *Endpoint("", "S-1-5-21-1-2-3-7"), principal_)),
            ErrEndpointRejected);
  // The name is right but the principal starts with a lower-case "s". Listen reports its failed
  // derivation as a name error, unlike Endpoint itself.
  EXPECT_EQ(ErrOf(Listen(paths_, name_, "s" + principal_.substr(1))), ErrEndpointRejected);

  auto l = Listen(paths_, name_, principal_);
  ASSERT_TRUE(l);
  // Address leaves out the nine characters of the leading pipe path, and the child processes below
  // dial this short form.
  EXPECT_EQ(l->Address(), name_.substr(std::string_view("\\\\.\\pipe\\").size()));
  l->Close();

  // Run as the principal itself, listening fails on the caller check: owning the pipe's SID is not
  // enough, the caller must be LocalSystem.
  PeerProcess user(QUILO_LOCALIPC_PEER, {"--uid", std::to_string(kPrincipalUid), "listen",
                                         root_.path(), principal_});
  EXPECT_EQ(user.ReadLine(), ErrPeerIdentityRejected.Text());
}

TEST_F(LocalIpcTest, AcceptAdmitsThePrincipalAndClosesOthersUnread) {
  auto l = Listen(paths_, name_, principal_);
  ASSERT_TRUE(l);
  std::string bare = l->Address();

  // A user the pipe's ACL leaves out cannot even connect.
  PeerProcess locked_out(QUILO_PIPE_PEER,
                         {"--uid", std::to_string(kStrangerUid), "dial", root_.path(), bare});
  EXPECT_EQ(locked_out.ReadLine(), "dial-error " + std::to_string(EACCES));

  // Another user that gets past the file permissions (effective root) is closed by Accept before
  // anything is read: its bytes are still unread when the server closes, so it sees a reset.
  PeerProcess stranger(QUILO_PIPE_PEER, {"--uid", std::to_string(kStrangerUid) + ":0", "dial",
                                         root_.path(), bare});
  EXPECT_EQ(stranger.ReadLine(), "connected");
  // The effective uid 0 opened the pipe, but the SID is taken from the real uid 4343 and does not
  // match the principal.
  EXPECT_EQ(ErrOf(l->Accept()), ErrPeerIdentityRejected);
  EXPECT_EQ(stranger.ReadLine(), "read-error " + std::to_string(ECONNRESET));

  // Accepting goes on: the principal's client is admitted.
  PeerProcess principal(QUILO_PIPE_PEER, {"--uid", std::to_string(kPrincipalUid), "--setsid",
                                          "dial", root_.path(), bare});
  EXPECT_EQ(principal.ReadLine(), "connected");
  auto conn = l->Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(*pipePID(*conn, false), static_cast<uint32_t>(principal.pid()));
  EXPECT_EQ(*pipePID(*conn, true), ownPid());
  EXPECT_EQ(*pipePeer(*conn, false), principal_);
  // Asked for its own side, the server end goes through processSID with its own id, and root maps
  // to the LocalSystem SID.
  EXPECT_EQ(*pipePeer(*conn, true), kLocalSystemSID);
  EXPECT_EQ(*processSID(static_cast<uint32_t>(principal.pid())), principal_);
  // Exactly five bytes are read and no terminator is added, hence the explicit length when the
  // string is built.
  char hello[5];
  ASSERT_FALSE(conn->ReadFull(hello, sizeof hello));
  EXPECT_EQ(std::string(hello, 5), "hello");
  ASSERT_FALSE(conn->Write("welcome"));
  conn->Close();
  EXPECT_EQ(principal.ReadLine(), "got welcome");
  EXPECT_EQ(principal.ReadLine(), "eof");

  l->Close();
  // After Close the pipe's own error comes through unchanged, so an accept loop can tell the end
  // from a refused client.
  EXPECT_EQ(ErrOf(l->Accept()), pipe::ErrClosed);
}

// Clients are identified through the socket, never by their id alone: one of the principal that
// has ended (and been reaped) before it is accepted is refused, since its id may already name
// another process; the next client is identified as itself.
TEST_F(LocalIpcTest, AClientThatEndedBeforeItsAcceptIsRefused) {
  auto l = Listen(paths_, name_, principal_);
  ASSERT_TRUE(l);
  {
    PeerProcess gone(QUILO_PIPE_PEER,
                     {"--uid", std::to_string(kPrincipalUid), "dial", root_.path(), l->Address()});
    EXPECT_EQ(gone.ReadLine(), "connected");
    // Kill and Wait come before Accept, so the waiting connection belongs to a process that no
    // longer exists when its user is looked up.
    gone.Kill();
    gone.Wait();
  }
  EXPECT_EQ(ErrOf(l->Accept()), ErrPeerIdentityRejected);

  PeerProcess next(QUILO_PIPE_PEER,
                   {"--uid", std::to_string(kPrincipalUid), "dial", root_.path(), l->Address()});
  EXPECT_EQ(next.ReadLine(), "connected");
  auto conn = l->Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->PeerProcess().Pid(), static_cast<uint32_t>(next.pid()));
  EXPECT_EQ(*pipePeer(*conn, false), principal_);
}

TEST_F(LocalIpcTest, ClientSideSeesTheServer) {
  auto l = Listen(paths_, name_, principal_);
  ASSERT_TRUE(l);
  // Dial returns before anyone has called Accept, which lets one thread play both ends here.
  auto client = pipe::Dial(paths_, name_);
  ASSERT_TRUE(client);
  EXPECT_EQ(*pipePID(*client, true), ownPid());
  // From the client's end the server is the other side, so this goes through the pinned process,
  // although both ends are this same process.
  EXPECT_EQ(*pipePeer(*client, true), kLocalSystemSID);
  // Root is not the principal.
  EXPECT_EQ(ErrOf(l->Accept()), ErrPeerIdentityRejected);
  EXPECT_EQ(ErrOf(processSID(0)), ErrPeerIdentityRejected);
  // A default-made connection is not valid and is refused before any id is asked for.
  EXPECT_EQ(ErrOf(pipePID(pipe::Connection(), false)), ErrPeerIdentityRejected);
}

}  // namespace
}  // namespace quilo::localipc
