/*
 * Runs the owner bridge client against real server processes: a test starts a scripted launcher as
 * a chosen user, feeds it commands on standard input and compares the lines it prints with what
 * the client returned. The fixture first makes the server's image, its user and the recorded owner
 * agree, and the refusal tests then break one of these. The server takes one command at a time and
 * blocks in it, so commands are queued before the client call they serve. The dial's timing runs
 * on a fake clock, and the last two tests check the owner and session predicates without the
 * fixture.
 */
#include "maintenance/ownerclient/ownerclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fake_clock.h"
#include "base/files.h"
#include "core/update/release.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/authenticode/authenticode.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::ownerclient {
namespace {

using namespace std::chrono_literals;
using pipe::testing::ErrOf;
using pipe::testing::PeerProcess;
using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;
using windowsinstall::ErrInstallationSignature;

// The installation names kOwnerUid as its owner. kOtherUid is a second user with a pipe folder of
// its own, for the tests where the serving user and the recorded owner differ.
constexpr uint32_t kOwnerUid = 4242;
constexpr uint32_t kOtherUid = 4343;
constexpr std::string_view kOp = "op-1";

std::string SidOf(uint32_t uid) { return *identity::SidForUid(uid); }
base::Time Now() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

// A machine with an installation whose launcher is the scripted bridge server, signed as the
// release's "Quilo.exe" and copied to the installation root, owned by kOwnerUid; the owner's pipe
// folder made as the service makes it.
class OwnerClientTest : public windowsinstall::testing::InstallFixtureTest {
 protected:
  // Root is needed because the servers are started under other uids. The skip returns at once, so
  // nothing below is built and the test body does not run.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    InstallFixtureTest::SetUp();
    options_.paths = paths::MachinePaths::UnderRoot(machine_.path());
    // The same policy that InstallRelease verifies the release with, so the client judges the
    // launcher by the fixture's own signer and publisher.
    options_.trust = [this]() -> base::Result<update::TrustPolicy> { return fx_->policy(); };
    auto launcher = base::ReadFileCapped(QUILO_SCRIPTED_OWNER, 1 << 30);
    ASSERT_TRUE(launcher);
    // Signed once and kept in launcher_, because the release's file and the copy in the
    // installation root must hold the same bytes.
    auto signed_launcher = authenticode::Sign(*launcher, fx_->publisher());
    ASSERT_TRUE(signed_launcher);
    launcher_ = std::move(*signed_launcher);
    // An ASSERT inside the helper returns only from the helper; this wrapper also stops SetUp when
    // the helper has failed.
    ASSERT_NO_FATAL_FAILURE(InstallRelease(1));
    // An error object converts to true when it holds an error, so ASSERT_FALSE demands success
    // here and throughout.
    ASSERT_FALSE(pipe::EnsureUserFolder(options_.paths, kOwnerUid));
    ASSERT_FALSE(pipe::EnsureUserFolder(options_.paths, kOtherUid));
  }

  // Release seq, with the scripted server as its launcher, committed for kOwnerUid.
  void InstallRelease(uint64_t seq) {
    auto files = ReleaseFiles(seq);
    const update::Release release = fx_->ReleaseFor(seq, files);
    auto desc = fx_->WriteRelease(*layout().ReleasePath(release.release_id), release, files);
    ASSERT_TRUE(desc);
    // The receipt can only be recorded from a verified release, so the descriptor is signed and
    // verified before anything names the release as installed.
    auto verified = update::Verify(*desc, fx_->signer().Sign(*desc), Now(), fx_->policy(), 0);
    ASSERT_TRUE(verified) << verified.error().Text();
    ASSERT_FALSE(windowsinstall::RecordReceipt(Now(), layout(), *verified));
    ASSERT_FALSE(
        windowsinstall::WriteInstallation(layout(), fx_->InstallationFor(seq, SidOf(kOwnerUid))));
    // The root copy is what the servers run from. It must equal the release's Quilo.exe, or the
    // client refuses it with ErrInstallationSignature.
    ASSERT_FALSE(base::AtomicWrite(RootLauncher(), launcher_, 0755));
  }
  std::map<std::string, std::string> ReleaseFiles(uint64_t seq) {
    auto files = fx_->Files(seq);
    // Replaced before ReleaseFor sees the map, so the release describes the scripted server and
    // not the fixture's own launcher.
    files["Quilo.exe"] = launcher_;
    return files;
  }
  std::string RootLauncher() const { return layout().root + "/Quilo.exe"; }
  std::string PipeName(std::string_view op = kOp) const { return *ownerbridge::OwnerEndpoint(op); }

  // The scripted server started from image as uid, listening on the operation's bridge.
  std::unique_ptr<PeerProcess> Serve(const std::string& image, uint32_t uid = kOwnerUid,
                                     std::string_view op = kOp) {
    // The identity options are taken off first, which leaves the program its four arguments: root,
    // uid, pipe name and SDDL. The server gets a session of its own because one without a session
    // is not accepted as the owner.
    auto server = std::make_unique<PeerProcess>(
        image, std::vector<std::string>{"--uid", std::to_string(uid), "--setsid", machine_.path(),
                                        std::to_string(uid), PipeName(op),
                                        ownerbridge::ServerSddl(SidOf(uid))});
    // Once this line has come the pipe exists, so a client started afterwards finds it at its
    // first look.
    EXPECT_EQ(server->ReadLine(), "listening");
    return server;
  }
  // Writes the commands, one a line.
  static void Script(PeerProcess& server, const std::vector<std::string>& commands) {
    // Writing does not wait for the server: it picks the commands up in order as it finishes each
    // one. A failed ASSERT leaves only this function.
    for (const std::string& c : commands) ASSERT_TRUE(server.WriteLine(c));
  }

  base::Result<OwnerReceipt> Receive(std::string_view op = kOp) {
    return ReceiveOwnerReceipt(base::Context::Background(), op, layout(), options_);
  }

  // A receipt from a server that has echoed the handshake.
  OwnerReceipt MustReceive(PeerProcess& server) {
    // Both commands must be queued first, since Receive blocks this thread until the handshake has
    // been echoed.
    Script(server, {"accept", "echo"});
    auto receipt = Receive();
    EXPECT_TRUE(receipt) << receipt.error().Text();
    EXPECT_EQ(server.ReadLine(), "accepted");
    EXPECT_EQ(server.ReadLine(), R"(echoed {"version":1,"operation_id":"op-1"})");
    // On failure the caller gets an empty receipt, whose valid() can be asserted, instead of a
    // dereferenced error.
    return receipt ? *receipt : OwnerReceipt();
  }

  // Client and server both derive their paths from this root, the client through options_.paths
  // and the server from its first argument; otherwise they would look for the pipe in different
  // folders.
  pipe::testing::TempRoot machine_;
  Options options_;
  std::string launcher_;
};

// Takes one receipt through its whole life: handshake, image grant, two actions and a close that
// waits for the launcher.
TEST_F(OwnerClientTest, TheOwnersLauncherIsProvenGreetedAskedAndWaitedFor) {
  auto server = Serve(RootLauncher());
  OwnerReceipt owner = MustReceive(*server);
  ASSERT_TRUE(owner.valid());
  EXPECT_EQ(owner.SID(), SidOf(kOwnerUid));
  EXPECT_TRUE(owner.ServesOperation(kOp));
  EXPECT_FALSE(owner.ServesOperation("op-2"));

  // The unprivileged launcher could not read this process's image; the grant tells it.
  Script(*server, {"client-image"});
  auto self = process::Process::Open(process::CurrentPid());
  ASSERT_TRUE(self);
  // The server prints "client-image-readable" first if it can read the path directly, so getting
  // this line first also proves that only the grant told it.
  EXPECT_EQ(server->ReadLine(), "client-image " + *self->ImagePath());

  // Actions, each request and acknowledgement exactly as written.
  Script(*server, {"read", R"(write {"version":1,"operation_id":"op-1","action":"disconnected"})"});
  // The reply was queued before the request. The server reads one frame and then writes the
  // scripted one, so the client's "disconnect" is answered with "disconnected".
  EXPECT_FALSE(
      owner.ownerAction(base::Context::Background(), ownerbridge::Action::kDisconnect, layout()));
  EXPECT_EQ(server->ReadLine(),
            R"(frame {"version":1,"operation_id":"op-1","action":"disconnect"})");
  EXPECT_EQ(server->ReadLine(), "wrote");
  Script(*server, {"read", R"(write {"version":1,"operation_id":"op-1","action":"opened"})"});
  // Relaunch is an action too: it sends "reopen" and takes "opened" as its acknowledgement.
  EXPECT_FALSE(owner.Relaunch(base::Context::Background(), layout()));
  EXPECT_EQ(server->ReadLine(), R"(frame {"version":1,"operation_id":"op-1","action":"reopen"})");
  EXPECT_EQ(server->ReadLine(), "wrote");

  // CloseAndJoin ends the exchange loop and returns once the launcher has exited, not before.
  Script(*server, {"drain"});
  // Runs on a second thread because the call returns only after the server has exited, and the
  // server exits on a command that this thread sends later.
  auto joined = std::async(std::launch::async,
                           [&] { return owner.CloseAndJoin(base::Context::Background()); });
  // The server has now seen the end of the connection, with no bytes after the last action, yet it
  // still runs. The join must therefore be pending.
  EXPECT_EQ(server->ReadLine(), "eof 0");
  EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(process::Process::Open(static_cast<uint32_t>(server->pid())));
  Script(*server, {"exit"});
  EXPECT_FALSE(joined.get());
  // A joined receipt is empty: it names no user and serves no operation, and joining it again
  // succeeds, as it does for a receipt that never held a connection.
  EXPECT_EQ(owner.SID(), "");
  EXPECT_FALSE(owner.ServesOperation(kOp));
  EXPECT_FALSE(owner.CloseAndJoin(base::Context::Background()));
  EXPECT_FALSE(OwnerReceipt().CloseAndJoin(base::Context::Background()));
  // The grant went with the receipt.
  EXPECT_FALSE(std::filesystem::exists(identity::InspectGrantFolder(options_.paths) + "/" +
                                       std::to_string(process::CurrentPid()) + "-" +
                                       std::to_string(kOwnerUid)));
}

// The acknowledgement is compared as text and not as parsed JSON, so even an equivalent object in
// another spelling is refused.
TEST_F(OwnerClientTest, AnAcknowledgementMustMatchByteForByte) {
  auto server = Serve(RootLauncher());
  OwnerReceipt owner = MustReceive(*server);
  struct Case {
    const char* name;
    const char* reply;
    // An empty error means that the reply is accepted.
    base::Error want;
  };
  const Case cases[] = {
      {"exact", R"({"version":1,"operation_id":"op-1","action":"erased"})", {}},
      {"a blank after a colon", R"({"version": 1,"operation_id":"op-1","action":"erased"})",
       ErrInstallationRecoveryRequired},
      {"keys reordered", R"({"operation_id":"op-1","version":1,"action":"erased"})",
       ErrInstallationRecoveryRequired},
      {"another acknowledgement", R"({"version":1,"operation_id":"op-1","action":"opened"})",
       ErrInstallationRecoveryRequired},
      {"another operation", R"({"version":1,"operation_id":"op-2","action":"erased"})",
       ErrInstallationRecoveryRequired},
      {"the request echoed", R"({"version":1,"operation_id":"op-1","action":"erase"})",
       ErrInstallationRecoveryRequired},
  };
  // All cases share one connection. A refused acknowledgement leaves it usable, since the next
  // case's request still reaches the server.
  for (const Case& c : cases) {
    Script(*server, {"read", std::string("write ") + c.reply});
    EXPECT_EQ(owner.ownerAction(base::Context::Background(), ownerbridge::Action::kErase, layout()),
              c.want)
        << c.name;
    EXPECT_EQ(server->ReadLine(), R"(frame {"version":1,"operation_id":"op-1","action":"erase"})");
    EXPECT_EQ(server->ReadLine(), "wrote");
  }
  // A failed action: the server closes without answering.
  Script(*server, {"read", "close"});
  // The request did arrive and the connection ended in place of an answer, which gives the same
  // error as a wrong answer.
  EXPECT_EQ(owner.ownerAction(base::Context::Background(), ownerbridge::Action::kErase, layout()),
            ErrInstallationRecoveryRequired);
  EXPECT_EQ(server->ReadLine(), R"(frame {"version":1,"operation_id":"op-1","action":"erase"})");
  EXPECT_EQ(server->ReadLine(), "closed");

  // Not the installation's owner, or a closed receipt: nothing is sent.
  ASSERT_FALSE(
      windowsinstall::WriteInstallation(layout(), fx_->InstallationFor(1, SidOf(kOtherUid))));
  // The connection is already closed by the server, and the error is still the layout one: the
  // recorded owner is compared before the connection is used.
  EXPECT_EQ(owner.ownerAction(base::Context::Background(), ownerbridge::Action::kErase, layout()),
            ErrInstallationLayout);
  EXPECT_EQ(owner.Relaunch(base::Context::Background(), layout()), ErrInstallationLayout);
  EXPECT_FALSE(owner.Close());
  // Closing twice succeeds, so an owner of the receipt may close it early and again on
  // destruction.
  EXPECT_FALSE(owner.Close());
  EXPECT_EQ(owner.ownerAction(base::Context::Background(), ownerbridge::Action::kErase, layout()),
            ErrInstallationLayout);
  pipe::Connection none;
  // Neither an empty connection nor ".." as the operation can carry a request, and the call
  // returns an error instead of trying.
  EXPECT_EQ(
      requestOwnerAction(base::Context::Background(), none, "..", ownerbridge::Action::kErase),
      ErrInstallationLayout);
}

TEST_F(OwnerClientTest, ServersThatAreNotTheOwnersAuthenticLauncherGetNoMessage) {
  struct Case {
    const char* name;
    // A function and not a ready server, so that each one starts after the loop has restored the
    // launcher file.
    std::function<std::unique_ptr<PeerProcess>()> start;
    base::Error want;
    const char* received;  // the line the server reports once the client has gone
  };
  const Case cases[] = {
      {"a privileged server in the owner's folder",
       [&] {
         // Runs without --uid and so stays root. It takes a folder and a file name separately,
         // hence the pipe name is cut at the point where "quilo" begins in the prefix.
         auto squatter = std::make_unique<PeerProcess>(
             QUILO_PIPE_PEER,
             std::vector<std::string>{"squat", pipe::UserPipeFolder(options_.paths, kOwnerUid),
                                      PipeName().substr(ownerbridge::kPipePrefix.find("quilo"))});
         EXPECT_EQ(squatter->ReadLine(), "listening");
         return squatter;
       },
       ErrInstallationLayout, "received 0"},
      {"a launcher outside the installation", [&] { return Serve(QUILO_SCRIPTED_OWNER); },
       ErrInstallationSignature, "eof 0"},
      {"a launcher file that is not the release's",
       [&] {
         // The path is right but the bytes are the unsigned program, so only the check of the
         // file's content can refuse this server.
         EXPECT_FALSE(base::AtomicWrite(
             RootLauncher(), *base::ReadFileCapped(QUILO_SCRIPTED_OWNER, 1 << 30), 0755));
         return Serve(RootLauncher());
       },
       ErrInstallationSignature, "eof 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case overwrites this file; each case starts from the signed launcher.
    ASSERT_FALSE(base::AtomicWrite(RootLauncher(), launcher_, 0755));
    auto server = c.start();
    // The expected line tells the servers apart: the scripted one reports "eof N" and needs
    // commands, the squatter reports "received N" by itself.
    bool scripted = std::string_view(c.received).starts_with("eof");
    if (scripted) Script(*server, {"accept", "drain"});
    EXPECT_EQ(ErrOf(Receive()), c.want);
    if (scripted) {
      EXPECT_EQ(server->ReadLine(), "accepted");
    }
    // Zero bytes in either form: the client connected, judged the server and left before sending
    // the handshake.
    EXPECT_EQ(server->ReadLine(), c.received);
    // The squatter's socket stays behind as root's: out of the next server's way.
    server.reset();
    std::filesystem::remove(*pipe::UserPipePath(options_.paths, kOwnerUid, PipeName()));
    // Refused before the grant, too.
    const std::string grants = identity::InspectGrantFolder(options_.paths);
    // The grant folder may not have been created at all, so a missing folder counts as an empty
    // one.
    EXPECT_TRUE(!std::filesystem::exists(grants) || std::filesystem::is_empty(grants));
  }
}

TEST_F(OwnerClientTest, AContextThatEndsDuringTheHandshakeClosesTheBridge) {
  auto server = Serve(RootLauncher());
  // With "read" in place of "echo" the server takes the handshake and never answers, which holds
  // the client in its wait.
  Script(*server, {"accept", "read"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto received = std::async(std::launch::async, [&, ctx = ctx] {
    return ReceiveOwnerReceipt(ctx, kOp, layout(), options_);
  });
  EXPECT_EQ(server->ReadLine(), "accepted");
  // The handshake is out and the client waits for its echo.
  EXPECT_EQ(server->ReadLine(), R"(frame {"version":1,"operation_id":"op-1"})");
  // Cancelled only after the frame has arrived, so the context surely ends during the handshake
  // and not during the dial.
  cancel();
  // The caller sees the layout error, not the context's own.
  EXPECT_EQ(ErrOf(received.get()), ErrInstallationLayout);
  Script(*server, {"drain"});
  EXPECT_EQ(server->ReadLine(), "eof 0");
}

TEST_F(OwnerClientTest, TheDialWaitsTenSecondsForThePipe) {
  // Time moves only through Advance, so the ten seconds cost no real waiting.
  base::FakeClock clock;
  options_.clock = &clock;
  // Reached: the pipe appears 3 s after the dial began.
  {
    auto dialled = std::async(std::launch::async, [&] {
      return dialOwnerEndpoint(base::Context::Background(), PipeName(), kOwnerUid, options_);
    });
    // Without this wait the clock could be advanced before the dial has set its timers, and the
    // step would be lost on them.
    ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the dial's deadline and its next look
    clock.Advance(3s);
    // Asleep again before the pipe appears, so that only the next look can find it.
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    auto server = Serve(RootLauncher());
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    // One retry interval fires the next look, the first that can find the pipe.
    clock.Advance(ownerbridge::kDialRetry);
    auto conn = dialled.get();
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(conn->ServerPid(), static_cast<uint32_t>(server->pid()));
    EXPECT_EQ(conn->Peer().uid, kOwnerUid);
  }
  // Never served: the dial still waits just before 10 s and ends at 10 s.
  auto dialled = std::async(std::launch::async, [&] {
    // Nothing serves op-2, so this dial can end only by its deadline, which counts from its own
    // start and not from the clock's earlier steps.
    return dialOwnerEndpoint(base::Context::Background(), PipeName("op-2"), kOwnerUid, options_);
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  // Two looks short of the limit, so that the next look is still a timer of its own.
  clock.Advance(ownerbridge::kDialLimit - 2 * ownerbridge::kDialRetry);
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  EXPECT_EQ(dialled.wait_for(0s), std::future_status::timeout);
  // Brings the time since the dial began to exactly kDialLimit.
  clock.Advance(2 * ownerbridge::kDialRetry);
  EXPECT_EQ(ErrOf(dialled.get()), base::ErrDeadlineExceeded);
}

TEST_F(OwnerClientTest, AFirstInstallTakesTheOneUserServingItsBridge) {
  // No installation yet: the launcher runs from the operation's stage.
  auto files = ReleaseFiles(2);
  const std::string stage = layout().staging + "/" + std::string(kOp);
  ASSERT_TRUE(fx_->WriteRelease(stage, fx_->ReleaseFor(2, files), files));
  // SetUp has written an installation for kOwnerUid. Without it there is no recorded owner, and
  // the client must find the user from the bridge itself.
  ASSERT_TRUE(std::filesystem::remove(layout().installation));

  // Served by the user whom the removed installation did not name, so an owner remembered from it
  // would fail the test.
  auto other = Serve(stage + "/Quilo.exe", kOtherUid);
  OwnerReceipt owner = MustReceive(*other);
  EXPECT_EQ(owner.SID(), SidOf(kOtherUid));
  EXPECT_FALSE(owner.Close());

  // Two users serving the same operation: neither is taken for the owner.
  auto first = Serve(stage + "/Quilo.exe", kOtherUid, "op-3");
  // The two servers share a pipe name without clashing because each listens in its own user's
  // folder.
  auto second = Serve(stage + "/Quilo.exe", kOwnerUid, "op-3");
  // Neither server was told to accept or echo, so the refusal does not depend on an answer from
  // them.
  EXPECT_EQ(ErrOf(Receive("op-3")), ErrInstallationLayout);
}

TEST_F(OwnerClientTest, BadOperationsAndLayoutsAreRefusedBeforeAnyDial) {
  // An operation id becomes a path component, as in the stage folder above, so "..", a slash or an
  // empty id would lead to another folder.
  for (std::string_view bad : {".", "..", "a/b", ""}) {
    EXPECT_EQ(ErrOf(Receive(bad)), ErrInstallationLayout) << bad;
  }
  windowsinstall::Layout broken = layout();
  broken.gate = "relative";
  EXPECT_TRUE(ErrOf(ReceiveOwnerReceipt(base::Context::Background(), kOp, broken, options_)));
}

TEST(OwnerServerTest, OnlyALiveUnprivilegedUserOfItsOwnFolderInASessionIsTheOwner) {
  const std::string owner = "S-1-5-21-1-2-3-1000";
  // The accepted baseline. Each case below changes one property of a copy, so a refusal can be
  // laid to that property.
  const ServerFacts good{.alive = true,
                         .privileged = false,
                         .system = false,
                         .session_id = 77,
                         .sid = owner,
                         .folder_sid = owner};
  EXPECT_TRUE(acceptableOwnerServer(good));
  struct Case {
    const char* name;
    std::function<void(ServerFacts&)> change;
  };
  const Case cases[] = {
      {"ended", [](ServerFacts& f) { f.alive = false; }},
      {"elevated", [](ServerFacts& f) { f.privileged = true; }},
      {"LocalSystem",
       [](ServerFacts& f) {
         // Both SIDs change together, here and in the malformed cases, so that the comparison
         // between them still holds and cannot be the reason for refusal.
         f.system = true;
         f.sid = f.folder_sid = "S-1-5-18";
       }},
      {"sessionless", [](ServerFacts& f) { f.session_id = 0; }},
      {"not its folder's user", [](ServerFacts& f) { f.folder_sid = "S-1-5-21-1-2-3-1001"; }},
      {"not an owner SID", [](ServerFacts& f) { f.sid = f.folder_sid = "S-1-5-32-544"; }},
      {"a SID with a leading zero",
       [](ServerFacts& f) { f.sid = f.folder_sid = "S-1-5-21-1-2-3-01000"; }},
  };
  for (const Case& c : cases) {
    ServerFacts f = good;
    c.change(f);
    EXPECT_FALSE(acceptableOwnerServer(f)) << c.name;
  }
}

TEST(SessionActiveTest, ASessionIsActiveWhileItsLeaderLeadsIt) {
  // Zero stands for no session.
  EXPECT_FALSE(sessionActive(0));
  // The test's own session may have lost its leader (a runner that detached), so only a
  // process that is not a session leader is checked here: its id names no session.
  auto self = process::Process::Open(process::CurrentPid());
  ASSERT_TRUE(self);
  if (*self->SessionId() != process::CurrentPid()) {
    EXPECT_FALSE(sessionActive(process::CurrentPid()));
  }

  // After --setsid the process leads a new session, whose id is its own process id.
  PeerProcess leader(QUILO_PIPE_PEER, {"--setsid", "wait"});
  const std::string ready = leader.ReadLine();
  // The peer reports ready once it is running with its options applied, so its session exists
  // before it is looked up.
  ASSERT_TRUE(ready.starts_with("ready "));
  const uint32_t session = static_cast<uint32_t>(leader.pid());
  EXPECT_TRUE(sessionActive(session));
  leader.CloseStdin();
  // Waiting for the exit first makes sure that the leader is gone when the session is checked
  // again.
  leader.Wait();
  EXPECT_FALSE(sessionActive(session));
}

}  // namespace
}  // namespace quilo::ownerclient
