// Who may send which command, checked against real processes of the owner and of others, and
// the UI lease registry that holds such peers.
#include "core/management/authorize.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/management/registry.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::management {
namespace {

// Whether the test runs with root's rights (effective uid 0).
bool runningAsRoot() {
  // A token that cannot be opened or queried counts as not root, so the tests that need root are
  // skipped instead of failing halfway.
  auto self = identity::Token::OfCurrentProcess();
  auto info = self ? self->Query() : base::Result<identity::TokenInfo>(base::Fail(self.error()));
  return info && info->effective_uid == 0;
}

using pipe::testing::PeerProcess;

TEST(CommandSetsTest, EveryCommandIsTheOwnersOrPrivilegedAndNoneIsBoth) {
  const Command owner[] = {Command::kCheck, Command::kStatus, Command::kReleaseUI,
                           Command::kRegisterUI, Command::kInstallVerifiedRelease};
  const Command privileged[] = {Command::kRecover, Command::kBeginMaintenance,
                                Command::kFinishMaintenance};
  for (Command c : owner) {
    EXPECT_TRUE(ownerCommand(c)) << json::EnumName(c);
    EXPECT_FALSE(privilegedCommand(c)) << json::EnumName(c);
  }
  for (Command c : privileged) {
    EXPECT_FALSE(ownerCommand(c)) << json::EnumName(c);
    EXPECT_TRUE(privilegedCommand(c)) << json::EnumName(c);
  }
  // Ties the two lists above to the protocol's table: 5 owner and 3 privileged commands must make
  // up all 8 entries. A command added to the table but to neither list fails here.
  EXPECT_EQ(std::size(owner) + std::size(privileged), std::size(kCommandTexts));
  EXPECT_FALSE(ownerCommand(Command::kUnknown));
  EXPECT_FALSE(privilegedCommand(Command::kUnknown));
}

// Processes of the owner and of others, as the pipe would show them.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may start processes
    // under other uids without checking again.
    if (!runningAsRoot()) {
      GTEST_SKIP() << "needs root to start processes of other users";
    }
  }
  // A template because the process id comes in different integer types, from PeerProcess and from
  // the token; both are cast to the width winidentity::Open takes.
  template <class Pid>
  static Peer peerOf(Pid pid) {
    auto id = winidentity::Open(static_cast<uint32_t>(pid));
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void. After
    // a failure the caller gets a Peer without identity, which Authorize refuses.
    EXPECT_TRUE(id.has_value());
    return id ? Peer(*id) : Peer();
  }
  static Peer self() { return peerOf(identity::Token::OfCurrentProcess()->Pid()); }
};

constexpr uint32_t kOwnerUid = 4242;

TEST_F(PeerTest, AuthorizesOwnerAndPrivilegedCommands) {
  PeerProcess owner(QUILO_PIPE_PEER, {"--uid", std::to_string(kOwnerUid), "wait"});
  // The ready line must be read before the identity is opened: it shows that the child is up and
  // runs under the pid the test is about to look up.
  ASSERT_EQ(owner.ReadLine(), "ready " + std::to_string(owner.pid()));
  PeerProcess other(QUILO_PIPE_PEER, {"--uid", "4343", "wait"});
  ASSERT_EQ(other.ReadLine(), "ready " + std::to_string(other.pid()));
  const std::string sid = *identity::SidForUid(kOwnerUid);
  const Peer owner_peer = peerOf(owner.pid());
  const Peer other_peer = peerOf(other.pid());
  const Peer root = self();
  // Authorize reads only the command and the operation id, so the version and the epoch of 32
  // letters are just filler.
  auto req = [](std::string_view command, std::string op = "") {
    Request r{.version = 1, .epoch = std::string(32, 'a'), .operation_id = std::move(op)};
    SetCommand(r, command);
    return r;
  };
  // A verifier accepts by returning an empty error; any other error is a refusal.
  const Verifier accept = [](const Peer&, const Request&) { return base::Error{}; };
  const Verifier refuse = [](const Peer&, const Request&) { return base::Error::New("no"); };

  // The owner's commands pass with an empty verifier, because that branch returns before the
  // verifier is looked at.
  EXPECT_FALSE(Authorize(owner_peer, sid, {}, req("check")));
  EXPECT_FALSE(Authorize(owner_peer, sid, {}, req("register_ui")));
  EXPECT_EQ(Authorize(other_peer, sid, {}, req("status")), ErrIdentity);
  // The verifier would accept and the operation id is given, so what stops the owner here is the
  // lack of privilege.
  EXPECT_EQ(Authorize(owner_peer, sid, accept, req("recover", "op")), ErrIdentity);
  EXPECT_EQ(Authorize(Peer(), sid, {}, req("status")), ErrIdentity);
  // A command outside the protocol is no one's to send.
  EXPECT_EQ(Authorize(owner_peer, sid, accept, req("reboot")), ErrIdentity);

  // The first call meets every condition for a privileged command. Each of the next three breaks
  // just one: a verifier that refuses, no verifier, an empty operation id.
  EXPECT_FALSE(Authorize(root, sid, accept, req("recover", "op")));
  EXPECT_EQ(Authorize(root, sid, refuse, req("recover", "op")), ErrIdentity);
  EXPECT_EQ(Authorize(root, sid, {}, req("recover", "op")), ErrIdentity);
  EXPECT_EQ(Authorize(root, sid, accept, req("recover", "")), ErrIdentity);
  // The owner's own process running privileged: owner commands yes, UI commands no.
  const Peer privileged_owner = root;
  EXPECT_FALSE(Authorize(privileged_owner, root.SID(), {}, req("check")));
  EXPECT_EQ(Authorize(privileged_owner, root.SID(), {}, req("register_ui")), ErrIdentity);

  // Wait returns once the process has ended, so the check below cannot run while it is still
  // exiting. owner_peer keeps its identity, and the refusal comes from Alive().
  owner.CloseStdin();
  owner.Wait();
  EXPECT_EQ(Authorize(owner_peer, sid, {}, req("check")), ErrIdentity);
}

TEST_F(PeerTest, LeasesFollowTheirProcesses) {
  UIRegistry registry;
  PeerProcess a(QUILO_PIPE_PEER, {"--uid", std::to_string(kOwnerUid), "wait"});
  ASSERT_EQ(a.ReadLine(), "ready " + std::to_string(a.pid()));
  PeerProcess b(QUILO_PIPE_PEER, {"--uid", std::to_string(kOwnerUid), "wait"});
  ASSERT_EQ(b.ReadLine(), "ready " + std::to_string(b.pid()));
  const Peer pa = peerOf(a.pid()), pb = peerOf(b.pid());

  auto la = registry.Register(pa);
  ASSERT_TRUE(la.has_value());
  EXPECT_EQ(la->size(), 32u);
  // Registering the same process again gives back the lease it already has, while a second process
  // of the same user gets its own: leases belong to processes, not to users.
  EXPECT_EQ(*registry.Register(pa), *la);
  auto lb = registry.Register(pb);
  ASSERT_TRUE(lb.has_value());
  EXPECT_NE(*lb, *la);

  // A lease can be released only by the process that holds it. After a gives up its own, the
  // registry still reports a live one, that of b.
  EXPECT_EQ(registry.Release(pb, *la), ErrIdentity);
  EXPECT_FALSE(registry.Release(pa, *la));
  EXPECT_TRUE(registry.AnyLive());
  // b is not a child of a: no hand-over, and no acknowledgement for anyone else.
  EXPECT_EQ(registry.RegisterHandoff(pb, *la).error(), ErrIdentity);
  EXPECT_EQ(registry.Acknowledged(pb, *la), "");
  EXPECT_EQ(registry.Acknowledged(pa, *la), "");

  a.CloseStdin();
  a.Wait();
  b.CloseStdin();
  b.Wait();
  // The lease of b was never released; it stops counting because its process has ended.
  EXPECT_FALSE(registry.AnyLive());
}

TEST_F(PeerTest, TheLauncherHandsOverToTheAppItStarted) {
  UIRegistry registry;
  // This process plays the launcher; its child of the same user and session plays the app.
  PeerProcess app(QUILO_PIPE_PEER, {"wait"});
  ASSERT_EQ(app.ReadLine(), "ready " + std::to_string(app.pid()));
  const Peer launcher = self(), app_peer = peerOf(app.pid());
  auto parent = registry.Register(launcher);
  ASSERT_TRUE(parent.has_value());
  // The app names the launcher's lease as its parent and receives a lease of its own. The launcher
  // then learns that lease through Acknowledged, while the app asking about the same parent lease
  // gets an empty text.
  auto child = registry.RegisterHandoff(app_peer, *parent);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_EQ(registry.Acknowledged(launcher, *parent), *child);
  EXPECT_EQ(registry.Acknowledged(app_peer, *parent), "");
  app.CloseStdin();
  app.Wait();
  // The acknowledgement lasts only as long as the app runs.
  EXPECT_EQ(registry.Acknowledged(launcher, *parent), "");
  EXPECT_TRUE(registry.AnyLive());  // the launcher itself
}

TEST_F(PeerTest, SixtyFourLeasesAtMost) {
  UIRegistry registry;
  std::vector<std::unique_ptr<PeerProcess>> uis;
  // All start at once, then each is waited for: 65 programs started one after another take
  // minutes on a busy machine.
  for (size_t i = 0; i <= kMaxLeases; ++i) {
    uis.push_back(std::make_unique<PeerProcess>(
        QUILO_PIPE_PEER, std::vector<std::string>{"--uid", std::to_string(kOwnerUid), "wait"}));
  }
  for (const auto& ui : uis) ASSERT_EQ(ui->ReadLine(), "ready " + std::to_string(ui->pid()));
  for (size_t i = 0; i < kMaxLeases; ++i) {
    ASSERT_TRUE(registry.Register(peerOf(uis[i]->pid())).has_value()) << i;
  }
  const Peer last = peerOf(uis.back()->pid());
  // With kMaxLeases processes registered and alive, one more is turned away with ErrUnavailable
  // and not ErrIdentity: the peer is acceptable, but there is no room.
  EXPECT_EQ(registry.Register(last).error(), ErrUnavailable);
  // Ending one holder frees its place without a call to Release, so the process just refused can
  // now register.
  uis.front()->CloseStdin();
  uis.front()->Wait();
  EXPECT_TRUE(registry.Register(last).has_value());
}

}  // namespace
}  // namespace quilo::management
