/*
 * Exercises the owner bridge at two levels: a real serving task on a local pipe, driven by a raw
 * client, and the identity, disconnect and erase functions called directly. The bridge tests
 * prepare an admission and actions, start the task, then send frames and check both the answers
 * and what ran. Time limits run on a fake clock, so a test must wait until the other thread sleeps
 * on it before advancing it. The tests that need pipes, grants or other users skip without root. A
 * base::Error converts to true when it holds an error, so EXPECT_FALSE on a call means success.
 */
#include "launcher/ownerserver/ownerserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/ownerbridge/ownerbridge.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/identity/identity.h"
#include "platform/identity/inspect_grant.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"
#include "platform/registry/autostart.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::ownerserver {
namespace {

using namespace std::chrono_literals;
using pipe::testing::ErrOf;
using pipe::testing::PeerProcess;
using windowsinstall::ErrInstallationBusy;
using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;

// The operation the helpers below put in their frames; "op-2" plays a foreign operation where one
// is needed.
constexpr std::string_view kOp = "op-1";
constexpr uint32_t kOwnerUid = 4242;
constexpr uint32_t kOtherUid = 4343;
constexpr std::string_view kPipe = "bridge-test";

std::string SidOf(uint32_t uid) { return *identity::SidForUid(uid); }
std::string Handshake(std::string_view op = kOp) { return *ownerbridge::Handshake(op); }
std::string Request(ownerbridge::Action a) { return *ownerbridge::ActionRequest(kOp, a); }
std::string Ack(ownerbridge::Action a) { return *ownerbridge::Acknowledgement(kOp, a); }

// A raw client of the bridge: writes frames and reads what comes back.
struct RawClient {
  pipe::Connection conn;
  // WriteMessage returns an error, hence the negation. True means only that the frame was written;
  // whether the server accepted it shows in what is read afterwards.
  bool Send(std::string_view payload) {
    pipe::ConnectionStream stream(conn);
    return !ownerbridge::WriteMessage(stream, payload);
  }
  // The next frame, or "" once the server has closed without a byte more.
  std::string Receive() {
    pipe::ConnectionStream stream(conn);
    // A read error and an orderly close both come back as "", so a test that must tell a close
    // from a failure uses ClosedUnanswered instead.
    return ownerbridge::ReadMessage(stream).value_or("");
  }
  // The stream ends with no byte at all from the server.
  bool ClosedUnanswered() {
    char c;
    auto n = conn.Read(&c, 1);
    // Zero bytes read is the end of the stream. A byte from the server gives 1 and a failed read
    // gives no value, and both make this false. The read blocks until one of the three happens.
    return n && *n == 0;
  }
};

// A bridge served in this process on a pipe of the machine folder, with an admission and actions
// of the test's own.
class ServeTest : public ::testing::Test {
 protected:
  // Prepares the listener and the serving but starts nothing, so a test can still replace an
  // action before it calls Begin.
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    auto listener = pipe::Listener::Listen(paths_, kPipe, {.sddl = "D:P(A;;GA;;;SY)"});
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_.emplace(std::move(*listener));
    serving_.clock = &clock_;
    serving_.admit = [this](const base::Context&,
                            const pipe::Connection&) -> base::Result<winidentity::IdentityRef> {
      // Counted before the decision, so a refused client counts too; the counter shows how often
      // an identity was asked for, not how many clients got in.
      ++admitted_;
      // The exchange reads and clears the flag in one step, so exactly one client is refused and
      // the next one passes.
      if (refuse_next_.exchange(false)) return base::Fail(ErrInstallationLayout);
      // The identity handed out is that of the test process, whoever connected: these tests are
      // about the serving loop, while IdentifyClientTest covers the real check.
      return winidentity::Open(process::CurrentPid());
    };
    auto record = [this](std::string name) {
      // The name is captured by value because the action outlives this call. The lock is needed
      // because the serving task appends while the test thread may be reading through Ran.
      return [this, name](const base::Context&) {
        std::lock_guard lock(mu_);
        ran_.push_back(name);
        return action_error_;
      };
    };
    serving_.actions = {record("reopen"), record("disconnect"), record("erase")};
  }
  // Callable once per test: the listener and the serving are moved into the bridge. Changes to
  // serving_ must come before this call, while refuse_next_ still works afterwards because admit
  // reads it through this.
  void Begin() {
    auto bridge = serveOwnerBridge(base::Context::Background(), kOp, std::move(*listener_),
                                   std::move(serving_));
    ASSERT_TRUE(bridge) << bridge.error().Text();
    bridge_ = std::move(*bridge);
  }
  // A failed dial is recorded as a test failure and yields an empty connection, so the caller can
  // go on to its own assertions.
  RawClient Connect() {
    auto conn = pipe::Dial(base::Context::Background(), paths_, kPipe);
    EXPECT_TRUE(conn) << ErrOf(conn).Text();
    return RawClient{conn ? std::move(*conn) : pipe::Connection()};
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  pipe::testing::TempRoot root_;
  paths::MachinePaths paths_;
  std::optional<pipe::Listener> listener_;
  base::FakeClock clock_;
  Serving serving_;
  std::atomic<int> admitted_{0};
  std::atomic<bool> refuse_next_{false};
  std::mutex mu_;
  std::vector<std::string> ran_;
  base::Error action_error_;
  // Declared last so that it is destroyed first. Its destructor ends the serving task and waits
  // for it, and that task uses the clock, the mutex, the counters and the list above; moving this
  // member up would let the task touch destroyed members.
  std::unique_ptr<OwnerBridge> bridge_;
};

TEST_F(ServeTest, AWrongHandshakeIsDroppedAndACorrectClientThenAdmitted) {
  Begin();
  // Near misses that pin the handshake down to its exact bytes: another operation, one extra space
  // in two places, swapped keys, a trailing space, and an action request sent in place of a
  // handshake.
  const std::string bad[] = {
      Handshake("op-2"),
      R"({"version": 1,"operation_id":"op-1"})",
      R"({"version":1, "operation_id":"op-1"})",
      R"({"operation_id":"op-1","version":1})",
      Handshake() + " ",
      Request(ownerbridge::Action::kDisconnect),
  };
  for (const std::string& payload : bad) {
    SCOPED_TRACE(payload);
    RawClient c = Connect();
    ASSERT_TRUE(c.Send(payload));
    // Waiting for the close here also shows that each client is dropped on its own, after which
    // the same listener takes the next.
    EXPECT_TRUE(c.ClosedUnanswered());
  }
  // One that connects and closes at once, and one that sends half a frame.
  Connect().conn.Close();
  {
    RawClient half = Connect();
    // The explicit length 5 keeps the leading zero bytes, at which a plain C string would end. The
    // brace is the only payload byte sent, so the frame stays incomplete when the client closes.
    ASSERT_FALSE(half.conn.Write(std::string("\0\0\0\x30{", 5)));
    half.conn.Close();
  }
  EXPECT_EQ(admitted_, 0) << "no identity was asked of a wrong handshake";

  RawClient good = Connect();
  ASSERT_TRUE(good.Send(Handshake()));
  EXPECT_EQ(good.Receive(), Handshake());
  EXPECT_EQ(admitted_, 1);

  // Three requests over one connection, each answered before the next is sent. Their order differs
  // from the order of the members in Actions, so the list checked below proves that each request
  // reached its own action.
  for (auto a : {ownerbridge::Action::kDisconnect, ownerbridge::Action::kErase,
                 ownerbridge::Action::kReopen}) {
    ASSERT_TRUE(good.Send(Request(a)));
    EXPECT_EQ(good.Receive(), Ack(a));
    // Nobody else once a client is admitted (the listener is gone before the first action).
    EXPECT_TRUE(base::Is(ErrOf(pipe::Dial(paths_, kPipe)), pipe::ErrNotFound));
  }
  EXPECT_EQ(Ran(), (std::vector<std::string>{"disconnect", "erase", "reopen"}));
  // A request that matches no action ends the bridge without an answer.
  ASSERT_TRUE(good.Send(R"({"version":1,"operation_id":"op-1","action":"Erase"})"));
  // The request differs from a valid one only in the capital letter of "Erase", so action names
  // are matched with their case.
  EXPECT_TRUE(good.ClosedUnanswered());
  // Done without an error although a bad request ended the service: waiting reports that the
  // bridge is over, not how its client fared.
  EXPECT_FALSE(WaitOwnerBridge(base::Context::Background(), bridge_.get()));
  EXPECT_EQ(Ran().size(), 3u);
}

TEST_F(ServeTest, AClientThatFailsTheIdentityChecksGetsNoByte) {
  Begin();
  // May be set after Begin because it is atomic and no client has connected yet.
  refuse_next_ = true;
  RawClient refused = Connect();
  ASSERT_TRUE(refused.Send(Handshake()));
  EXPECT_TRUE(refused.ClosedUnanswered());
  RawClient good = Connect();
  ASSERT_TRUE(good.Send(Handshake()));
  EXPECT_EQ(good.Receive(), Handshake());
  // One admission for the refused client and one for the good one: a refusal uses up the client,
  // not the listener.
  EXPECT_EQ(admitted_, 2);
}

TEST_F(ServeTest, ASilentClientIsDroppedAfterThirtySeconds) {
  Begin();
  RawClient silent = Connect();
  // The server's limit must already be pending on the fake clock. If the clock moved first, the
  // limit would start from the later time and the steps below would not reach it.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Stops one millisecond short of the limit, so the last step alone makes the silent client
  // expire.
  clock_.Advance(ownerbridge::kExchangeLimit - 1ms);
  RawClient good = Connect();  // waits in the listener's queue meanwhile
  clock_.Advance(1ms);
  EXPECT_TRUE(silent.ClosedUnanswered());
  ASSERT_TRUE(good.Send(Handshake()));
  EXPECT_EQ(good.Receive(), Handshake());
}

TEST_F(ServeTest, AFailedOrOverlongActionClosesTheConnectionUnanswered) {
  base::Event entered;
  serving_.actions.disconnect = [&entered](const base::Context& ctx) {
    entered.Set();
    // Blocks until the action's context ends, so the exchange limit is the only thing that can
    // finish this action. The returned context error is then the failure the bridge must answer
    // with a close.
    ctx.Wait();
    return ctx.Err();
  };
  Begin();
  RawClient good = Connect();
  ASSERT_TRUE(good.Send(Handshake()));
  ASSERT_EQ(good.Receive(), Handshake());
  ASSERT_TRUE(good.Send(Request(ownerbridge::Action::kDisconnect)));
  // The action runs under its own limit (the admission's is gone by then).
  ASSERT_FALSE(entered.Wait(base::Context::Background()));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Checked before the clock moves: a running action keeps the bridge open.
  EXPECT_FALSE(bridge_->Done().IsSet());
  clock_.Advance(ownerbridge::kExchangeLimit);
  EXPECT_TRUE(good.ClosedUnanswered());
  EXPECT_FALSE(WaitOwnerBridge(base::Context::Background(), bridge_.get()));
}

TEST_F(ServeTest, CloseBeforeAnyClientEndsTheBridge) {
  Begin();
  EXPECT_FALSE(bridge_->Close());
  EXPECT_FALSE(WaitOwnerBridge(base::Context::Background(), bridge_.get()));
  // A second Close, after the task has ended, succeeds as well, so callers may close without
  // tracking the state.
  EXPECT_FALSE(bridge_->Close());
  EXPECT_TRUE(base::Is(ErrOf(pipe::Dial(paths_, kPipe)), pipe::ErrNotFound));
  EXPECT_EQ(WaitOwnerBridge(base::Context::Background(), nullptr), ErrInstallationLayout);
}

// The client's identity: privileged, and its image named by its own grant to this user.
TEST(IdentifyClientTest, OnlyAPrivilegedClientWithItsOwnGrantPasses) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
  pipe::testing::TempRoot root;
  const auto paths = paths::MachinePaths::UnderRoot(root.path());
  // The pipe lets in both LocalSystem and kOtherUid, so each peer gets as far as connecting and
  // the refusal has to come from identifyClient, not from the pipe's own access list.
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + SidOf(kOtherUid) + ")";
  auto listener = pipe::Listener::Listen(paths, kPipe, {.sddl = sddl});
  ASSERT_TRUE(listener) << listener.error().Text();
  auto accept = [&] {
    auto conn = listener->Accept();
    EXPECT_TRUE(conn);
    return conn ? std::move(*conn) : pipe::Connection();
  };

  // Another process of another user, and another root process: neither has a grant.
  for (const std::vector<std::string>& who :
       {std::vector<std::string>{"--uid", std::to_string(kOtherUid)}, std::vector<std::string>{}}) {
    std::vector<std::string> args = who;
    for (const std::string& a : {std::string("dial"), root.path(), std::string(kPipe)}) {
      args.push_back(a);
    }
    PeerProcess client(QUILO_PIPE_PEER, args);
    pipe::Connection conn = accept();
    EXPECT_EQ(client.ReadLine(), "connected");
    // This process's own grant speaks for this process only.
    auto grant = identity::GrantInspection(paths, identity::RealUid());
    ASSERT_TRUE(grant);
    EXPECT_EQ(ErrOf(identifyClient(paths, conn)), ErrInstallationLayout);
    conn.Close();
    client.Wait();
  }

  // This very process as the client: refused until it grants the view.
  auto own = pipe::Dial(base::Context::Background(), paths, kPipe);
  ASSERT_TRUE(own);
  pipe::Connection conn = accept();
  EXPECT_EQ(ErrOf(identifyClient(paths, conn)), ErrInstallationLayout);
  auto grant = identity::GrantInspection(paths, identity::RealUid());
  ASSERT_TRUE(grant);
  auto client = identifyClient(paths, conn);
  ASSERT_TRUE(client) << client.error().Text();
  auto self = process::Process::Open(process::CurrentPid());
  // The path taken from the grant must match what the process reports about itself, so the grant
  // names the real image.
  EXPECT_EQ((*client)->image_path, *self->ImagePath());
  EXPECT_EQ((*client)->pid, process::CurrentPid());
  EXPECT_TRUE((*client)->Privileged());
  (*client)->Close();
}

// ---- disconnect ---------------------------------------------------------------------------

control::Snapshot State(autoconnect::Phase phase, bool busy = false, bool cleanup_failed = false) {
  control::Snapshot s;
  s.epoch = "0123456789abcdef0123456789abcdef";
  s.generation = 7;
  s.phase = phase;
  s.busy = busy;
  s.cleanup_failed = cleanup_failed;
  return s;
}

TEST(SettledTest, IdleOrFailedWithNothingPending) {
  using autoconnect::Phase;
  EXPECT_TRUE(settled(State(Phase::kIdle)));
  EXPECT_TRUE(settled(State(Phase::kFailed)));
  // The phase alone would count as settled here; the failed cleanup still calls for a stop.
  EXPECT_FALSE(settled(State(Phase::kFailed, false, true)));
  EXPECT_FALSE(settled(State(Phase::kIdle, true)));
  // The remaining phases are tried with nothing busy and no failed cleanup, so the phase alone
  // must make them unsettled. The unset phase is among them: an unknown state is not taken for a
  // stopped tunnel.
  for (Phase p : {Phase::kPreparing, Phase::kConnecting, Phase::kProtected, Phase::kRecovering,
                  Phase::kStopping, Phase::kUnset}) {
    EXPECT_FALSE(settled(State(p)));
  }
}

TEST(DisconnectOwnedTunnelTest, StopsOnlyWhatIsNotSettledAndWaitsForIt) {
  using autoconnect::Phase;
  using control::Command;
  // One scripted answer. With fail set the call itself fails; otherwise it delivers code and
  // state, and a code other than kOK must count as a failure even if the state beside it looks
  // settled.
  struct Reply {
    control::Code code = control::Code::kOK;
    control::Snapshot state;
    bool fail = false;
  };
  struct Case {
    std::string name;
    // Used by position: the first call gets the first reply, the second call the second. In the
    // failed-cleanup case the snapshot and the stop's reply are both unsettled, so polling goes on
    // through "stopping" to "idle".
    std::vector<Reply> replies;  // in the order the calls come
    std::vector<Command> sent;
    base::Error want;
  } cases[] = {
      {"an idle tunnel", {{.state = State(Phase::kIdle)}}, {Command::kSnapshot}, {}},
      {"a failed tunnel", {{.state = State(Phase::kFailed)}}, {Command::kSnapshot}, {}},
      {"a failed tunnel whose cleanup failed",
       {{.state = State(Phase::kFailed, false, true)},
        {.state = State(Phase::kFailed, true, true)},
        {.state = State(Phase::kStopping, true)},
        {.state = State(Phase::kIdle)}},
       {Command::kSnapshot, Command::kStop, Command::kSnapshot, Command::kSnapshot},
       {}},
      {"a protected tunnel settled by the stop itself",
       {{.state = State(Phase::kProtected)}, {.state = State(Phase::kIdle)}},
       {Command::kSnapshot, Command::kStop},
       {}},
      {"the first snapshot fails",
       {{.fail = true}},
       {Command::kSnapshot},
       ErrInstallationRecoveryRequired},
      {"the first snapshot is not ok",
       {{.code = control::Code::kBusy, .state = State(Phase::kIdle)}},
       {Command::kSnapshot},
       ErrInstallationRecoveryRequired},
      {"the stop is refused",
       {{.state = State(Phase::kProtected)}, {.code = control::Code::kStale}},
       {Command::kSnapshot, Command::kStop},
       ErrInstallationBusy},
      {"a later snapshot fails",
       {{.state = State(Phase::kProtected)}, {.state = State(Phase::kStopping)}, {.fail = true}},
       {Command::kSnapshot, Command::kStop, Command::kSnapshot},
       ErrInstallationRecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    std::mutex mu;
    std::vector<control::Request> sent;
    ControlCall call = [&](const base::Context&, std::string_view path,
                           const control::Request& r) -> base::Result<control::Response> {
      EXPECT_EQ(path, "the-pipe");
      std::lock_guard lock(mu);
      sent.push_back(r);
      // The request was stored just before, so its index is size minus one. at() throws if the
      // code makes more calls than the case has replies, which exposes a surplus poll instead of
      // reading past the end.
      const Reply& reply = c.replies.at(sent.size() - 1);
      if (reply.fail) return base::Fail(control::ErrConnectionUnavailable);
      return control::Response{.code = reply.code, .state = reply.state};
    };
    // Runs on its own thread because the function sleeps on the fake clock between polls, and this
    // thread has to advance it.
    auto run = std::async(std::launch::async, [&] {
      return disconnectOwnedTunnel(base::Context::Background(), "the-pipe", call, clock);
    });
    // Each snapshot after the stop comes one tick later.
    const size_t ticks = c.sent.size() > 2 ? c.sent.size() - 2 : 0;
    for (size_t i = 0; i < ticks; ++i) {
      // Advancing before the worker sleeps would waste the tick: its next sleep would start from
      // the later time and never end.
      ASSERT_TRUE(clock.BlockUntilWaiters(1));
      clock.Advance(kSettlePoll);
    }
    // get() joins the worker's result, so the requests can be read below without the lock.
    EXPECT_EQ(run.get(), c.want);
    std::vector<Command> commands;
    for (const auto& r : sent) {
      commands.push_back(r.command);
      EXPECT_EQ(r.version, 1);
      if (r.command == Command::kStop) {
        // A stop names the state it was decided on, which lets the other side refuse it as stale;
        // snapshots carry no epoch.
        EXPECT_EQ(r.epoch, State(Phase::kIdle).epoch);
        EXPECT_EQ(r.generation, 7);
      } else {
        EXPECT_TRUE(r.epoch.empty());
      }
    }
    EXPECT_EQ(commands, c.sent);
  }
}

TEST(DisconnectAndRetireUITest, TunnelThenExitSignalThenTheWaitFirstErrorWins) {
  std::vector<std::string> order;
  // Always idle, so the tunnel step is a single "snapshot" with no "stop", and the recorded order
  // stays short.
  ControlCall idle = [&](const base::Context&, std::string_view, const control::Request&) {
    order.push_back("snapshot");
    return base::Result<control::Response>(
        control::Response{.code = control::Code::kOK, .state = State(autoconnect::Phase::kIdle)});
  };
  base::Error exit_err, wait_err;
  // This lambda and the next return their error variables by reference capture, so changing a
  // variable between runs changes the outcome without building new callbacks.
  auto signal = [&] {
    order.push_back("exit");
    return exit_err;
  };
  auto wait = [&](const base::Context&) {
    order.push_back("wait");
    return wait_err;
  };
  EXPECT_FALSE(disconnectAndRetireUI(base::Context::Background(), "p", idle, signal, wait));
  EXPECT_EQ(order, (std::vector<std::string>{"snapshot", "exit", "wait"}));
  order.clear();
  exit_err = base::Error::New("no event");
  EXPECT_EQ(disconnectAndRetireUI(base::Context::Background(), "p", idle, signal, wait), exit_err);
  // No "wait" after the failed signal: waiting for an app that was never told to exit would be
  // pointless.
  EXPECT_EQ(order, (std::vector<std::string>{"snapshot", "exit"}));
  order.clear();
  exit_err = {};
  wait_err = base::ErrDeadlineExceeded;
  EXPECT_EQ(disconnectAndRetireUI(base::Context::Background(), "p", idle, signal, wait),
            base::ErrDeadlineExceeded);
}

// ---- erase --------------------------------------------------------------------------------

// An installation of kOwnerUid with the owner's data in temporary folders: both "Quilo VPN"
// trees, the launch-at-login value in a hive of its own, and a credential record that counts its
// deletions. A process of kOwnerUid in a session of its own plays the owner's launcher.
class EraseTest : public windowsinstall::testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    InstallFixtureTest::SetUp();
    ASSERT_TRUE(fx_->Install(1, true, SidOf(kOwnerUid)));
    // The test runs as root, which the owner check refuses. This peer has the owner's user id and
    // a session of its own, so it can pass the checks on privilege, owner and session.
    owner_ = std::make_unique<PeerProcess>(
        QUILO_PIPE_PEER,
        std::vector<std::string>{"--uid", std::to_string(kOwnerUid), "--setsid", "wait"});
    // Reading the line makes sure the peer has started up before its process id is used as the
    // owner's.
    ASSERT_TRUE(owner_->ReadLine().starts_with("ready "));
    roaming_ = data_.path() + "/roaming";
    local_ = data_.path() + "/local";
    for (const std::string& tree : {Tree(roaming_), Tree(local_)}) {
      std::filesystem::create_directories(tree + "/sub");
      ASSERT_FALSE(base::AtomicWrite(tree + "/sub/file", "x"));
    }
    auto hive = registry::Hive::At(data_.path() + "/hive.json");
    ASSERT_TRUE(hive);
    hive_.emplace(std::move(*hive));
    ASSERT_FALSE(hive_->CreateKey(registry::kRunKey));
    ASSERT_FALSE(hive_->Set(registry::kRunKey, kAutostartValue, registry::Value::String(Ours())));
    // The erase judges this process instead of the calling one; without it every erase here would
    // fail as privileged.
    options_.pid = static_cast<uint32_t>(owner_->pid());
    // Replaces the folders, hive and vault of the real user, so the tests delete only what lies
    // under data_. The closures refer to this fixture and must not outlive it.
    options_.user_data = [this]() -> base::Result<UserData> {
      return UserData{.roaming = roaming_,
                      .local = local_,
                      .hive = [this] { return base::Result<registry::Hive>(*hive_); },
                      .delete_credentials =
                          [this](const base::Context&) {
                            ++credential_deletes_;
                            return base::Error();
                          }};
    };
  }
  static std::string Tree(const std::string& folder) { return folder + "/Quilo VPN"; }
  // The quotes belong to the value: removal compares the whole text, so the same path without them
  // is somebody else's entry.
  std::string Ours() const { return "\"" + layout().root + "/Quilo.exe\""; }
  // A valid pending uninstall journal of kOp for kOwnerUid, ready.
  windowsinstall::Journal Journal() const {
    windowsinstall::Journal j;
    j.schema_version = 1;
    j.operation_id = std::string(kOp);
    j.kind = windowsinstall::JournalKind::kUninstall;
    j.phase = windowsinstall::JournalPhase::kUninstallReady;
    j.previous = fx_->InstallationFor(1, SidOf(kOwnerUid));
    j.target_info = j.previous->info;
    j.target_release_id = j.previous->active_release_id;
    j.target_owner_sid = SidOf(kOwnerUid);
    // Digests are filled with one repeated character each; the length of 64 is what a SHA-256 in
    // hexadecimal has.
    j.target_descriptor_sha256 = std::string(64, 'c');
    j.target_signature_sha256 = std::string(64, 'd');
    j.validated_at = "2026-06-01T12:00:00Z";
    j.previous_config =
        windowsinstall::SCMConfig{.exists = true,
                                  .service_type = 16,
                                  .start_type = 2,
                                  .error_control = 1,
                                  .binary_path_name = windowsinstall::ServiceCommandLine(
                                      layout(), j.target_release_id, SidOf(kOwnerUid)),
                                  .service_start_name = "LocalSystem"};
    j.previous_receipt = windowsinstall::ReleaseReceipt{
        1, j.target_release_id, std::string(64, 'e'), std::string(64, 'f'), "2026-05-01T00:00:00Z"};
    j.previous_launcher_sha256 = std::string(64, '1');
    return j;
  }
  // True only while nothing at all has been erased: both files, the exact autostart text and no
  // credential deletion. A partial erase therefore shows up whichever step it reached. The value
  // is tested for presence before its text is read.
  bool Kept() const {
    auto value = hive_->Get(registry::kRunKey, kAutostartValue);
    return std::filesystem::exists(Tree(roaming_) + "/sub/file") &&
           std::filesystem::exists(Tree(local_) + "/sub/file") && value && value->text == Ours() &&
           credential_deletes_ == 0;
  }

  tempdir::TempDir data_;
  std::string roaming_, local_;
  std::optional<registry::Hive> hive_;
  std::unique_ptr<PeerProcess> owner_;
  int credential_deletes_ = 0;
  Options options_;
};

TEST_F(EraseTest, OnlyThisOperationsReadyUninstallOfThisOwnerErases) {
  struct Case {
    std::string name;
    std::function<void(windowsinstall::Journal&)> change;
  } cases[] = {
      {"another operation", [](auto& j) { j.operation_id = "op-2"; }},
      {"a repair", [](auto& j) { j.kind = windowsinstall::JournalKind::kRepair; }},
      {"an uninstall not yet ready",
       [](auto& j) { j.phase = windowsinstall::JournalPhase::kStopped; }},
      {"an uninstall rolling back",
       [](auto& j) { j.phase = windowsinstall::JournalPhase::kRollingBack; }},
  };
  const base::Context bg = base::Context::Background();
  // Everything else is already valid here, so the missing journal is the sole reason for the
  // refusal.
  EXPECT_EQ(eraseOrdinaryUserData(bg, kOp, layout(), options_), ErrInstallationRecoveryRequired)
      << "no journal";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windowsinstall::Journal j = Journal();
    c.change(j);
    // Each pass writes a new journal over the last one, starting from a fresh valid one, so
    // changes do not add up between cases.
    ASSERT_FALSE(windowsinstall::WriteJournal(layout(), j));
    EXPECT_EQ(eraseOrdinaryUserData(bg, kOp, layout(), options_), ErrInstallationRecoveryRequired);
    EXPECT_TRUE(Kept());
  }
  // The process must be the record's owner, unprivileged.
  ASSERT_FALSE(windowsinstall::WriteJournal(layout(), Journal()));
  Options root = options_;
  // The journal is now right and only the process is wrong, which is why the error changes from
  // recovery required to installation layout.
  root.pid = process::CurrentPid();
  EXPECT_EQ(eraseOrdinaryUserData(bg, kOp, layout(), root), ErrInstallationLayout);
  EXPECT_TRUE(Kept());

  // A link in a tree stops it all before anything is removed.
  std::filesystem::create_directory_symlink("/etc", Tree(local_) + "/sub/etc");
  EXPECT_EQ(eraseOrdinaryUserData(bg, kOp, layout(), options_), ErrInstallationLayout);
  EXPECT_TRUE(Kept());
  // Removes the link itself, not the folder it points to, and makes the tree erasable again.
  std::filesystem::remove(Tree(local_) + "/sub/etc");

  EXPECT_FALSE(eraseOrdinaryUserData(bg, kOp, layout(), options_));
  EXPECT_FALSE(std::filesystem::exists(Tree(roaming_)));
  EXPECT_FALSE(std::filesystem::exists(Tree(local_)));
  EXPECT_TRUE(std::filesystem::exists(roaming_)) << "only our folder goes";
  EXPECT_TRUE(
      base::Is(ErrOf(hive_->Get(registry::kRunKey, kAutostartValue)), registry::ErrNotFound));
  EXPECT_EQ(credential_deletes_, 1);
  // Nothing left to erase is no failure.
  EXPECT_FALSE(eraseOrdinaryUserData(bg, kOp, layout(), options_));
}

// Through the bridge: an erase outside "uninstall_ready" is closed without "erased".
TEST_F(EraseTest, AnEraseOutsideUninstallReadyClosesTheBridgeUnanswered) {
  windowsinstall::Journal j = Journal();
  j.phase = windowsinstall::JournalPhase::kStopped;
  ASSERT_FALSE(windowsinstall::WriteJournal(layout(), j));
  pipe::testing::TempRoot root;
  const auto paths = paths::MachinePaths::UnderRoot(root.path());
  auto listener = pipe::Listener::Listen(paths, kPipe, {.sddl = "D:P(A;;GA;;;SY)"});
  ASSERT_TRUE(listener);
  Serving serving;
  serving.admit = [](const base::Context&, const pipe::Connection&) {
    return winidentity::Open(process::CurrentPid());
  };
  // Only the erase action is filled in, since it is the only one requested. It runs the real
  // function, with the owner's process and data taken from options_.
  serving.actions.erase = [&](const base::Context& ctx) {
    return eraseOrdinaryUserData(ctx, kOp, layout(), options_);
  };
  auto bridge = serveOwnerBridge(base::Context::Background(), kOp, std::move(*listener), serving);
  ASSERT_TRUE(bridge);
  auto conn = pipe::Dial(base::Context::Background(), paths, kPipe);
  ASSERT_TRUE(conn);
  RawClient client{std::move(*conn)};
  ASSERT_TRUE(client.Send(Handshake()));
  ASSERT_EQ(client.Receive(), Handshake());
  ASSERT_TRUE(client.Send(Request(ownerbridge::Action::kErase)));
  // The handshake was answered, so the silence here comes from the refused erase and not from a
  // failed admission.
  EXPECT_TRUE(client.ClosedUnanswered());
  EXPECT_FALSE(WaitOwnerBridge(base::Context::Background(), bridge->get()));
  EXPECT_TRUE(Kept());
}

TEST_F(EraseTest, OnlyTheExactLaunchAtLoginValueIsRemoved) {
  struct Case {
    std::string name;
    registry::Value value;
    bool removed;
  } cases[] = {
      {"ours", registry::Value::String(Ours()), true},
      {"another path", registry::Value::String("\"/opt/Other/Quilo.exe\""), false},
      {"another letter case", registry::Value::String("\"" + layout().root + "/quilo.exe\""),
       false},
      {"unquoted", registry::Value::String(layout().root + "/Quilo.exe"), false},
      {"not a string", registry::Value::Dword(1), false},
  };
  // The value is set anew for each case, so a removal or a survivor from the case before has no
  // influence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(hive_->Set(registry::kRunKey, kAutostartValue, c.value));
    // Success is expected in every case, including those where nothing is removed: a value
    // belonging to something else is no error.
    EXPECT_FALSE(removeOrdinaryAutostart(*hive_, layout()));
    auto now = hive_->Get(registry::kRunKey, kAutostartValue);
    EXPECT_EQ(!now, c.removed);
    if (now) {
      // A survivor must also be unchanged in type and content, not merely present.
      EXPECT_EQ(*now, c.value);
    }
  }
  // No value, no Run key, no hive: nothing to do.
  EXPECT_FALSE(removeOrdinaryAutostart(*hive_, layout()));
  // No key was ever created in this hive, so the lookup meets a missing Run key rather than a
  // missing value.
  auto empty = registry::Hive::At(data_.path() + "/none.json");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(removeOrdinaryAutostart(*empty, layout()));
}

}  // namespace
}  // namespace quilo::ownerserver
