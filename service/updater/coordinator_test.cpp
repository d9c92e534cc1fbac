/*
 * Drives the coordinator through New, Run and Handle against a fake connection runtime and an
 * installation fixture, and reads the outcome from reply codes, the status snapshot and the fake's
 * lists of reservations and releases. CoordinatorTest supplies options that New accepts, and each
 * test spoils or replaces the part it is about. HandleTest adds real processes of different users,
 * so that decisions about who may send a command rest on real process identities. Only two tests
 * start Run; in the others no schedule or apply tick moves the state between two commands, so each
 * status change comes from construction or from a request.
 */
#include "service/updater/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/process/process.h"
#include "service/updater/testing/harness.h"

namespace quilo::updater {
namespace {

using management::Peer;
using management::ReplyCode;
using management::Request;
using management::Response;
using pipe::testing::PeerProcess;
using windowsinstall::testing::InstallFixtureTest;

// Parentheses matter here: with braces the string would be built from a list of two characters
// instead of 32 copies. Requests default to this epoch, and FakeRuntime reports the same one, so a
// request is stale only when a test passes another.
const std::string kEpoch(32, 'e');

// The connection runtime as the coordinator sees it: its state and its maintenance reservation.
struct FakeRuntime {
  // Handed out by value on each call, so a test may change it between requests, as the busy case
  // does.
  runtime::Snapshot snapshot{.epoch = kEpoch, .phase = autoconnect::Phase::kIdle};
  // Grows with each reserve call and never shrinks on release, so its size counts how often the
  // coordinator asked. Neither list has a lock of its own; they rely on the coordinator holding
  // its state lock across reserve and release.
  std::vector<std::string> reserved;  // operations, in order
  std::vector<runtime::MaintenanceToken> released;
  // Makes release fail before it records anything, so a refused attempt leaves no entry in
  // released.
  bool refuse_release = false;

  // Sets the four callbacks New insists on. They capture this, so the fake must outlive the
  // coordinator; it is a fixture member, while the coordinators are locals of the tests.
  void bind(Options& o) {
    o.vpn_snapshot = [this] { return snapshot; };
    o.reserve = [this](std::string_view epoch,
                       std::string_view op) -> base::Result<runtime::MaintenanceToken> {
      // The token repeats the epoch and operation it was asked for, which lets a test tell from
      // released which reservation came back.
      reserved.emplace_back(op);
      return runtime::MaintenanceToken{.epoch = std::string(epoch), .operation = std::string(op)};
    };
    o.release = [this](const runtime::MaintenanceToken& t) -> base::Error {
      if (refuse_release) return base::Error::New("release refused");
      released.push_back(t);
      return {};
    };
    // Reports success and starts nothing.
    o.spawn = [](const base::Context&, std::string_view) { return base::Error{}; };
  }
};

class CoordinatorTest : public InstallFixtureTest {
 protected:
  // Owner and info are both filled, so New has no need of an installation record and most tests
  // can do without one. Passing an empty owner forces the read.
  Options options(std::string owner = std::string(windowsinstall::testing::kOwner)) {
    Options o;
    o.policy = fx_->policy();
    o.layout = layout();
    o.owner_sid = std::move(owner);
    o.info = fx_->InfoFor(1);
    // An engaged optional, even one holding a default client, keeps New from building the HTTP
    // client of the policy.
    o.client = update::UpdateClient();  // a check here reaches no network
    vpn_.bind(o);
    return o;
  }
  FakeRuntime vpn_;
};

// Each case spoils one thing in options that are otherwise accepted, so the error can only come
// from that change. An empty initial operation is not a case, because New takes it to mean that
// there is none.
TEST_F(CoordinatorTest, NewRefusesIncompleteOptions) {
  struct Case {
    const char* name;
    void (*change)(Options&);
  };
  // The changes capture nothing, which is what lets them convert to the plain function pointer in
  // Case.
  const Case cases[] = {
      {"layout of other folders",
       [](Options& o) { o.layout = windowsinstall::NewLayout("/tmp/a/Quilo", "/tmp/b/Quilo"); }},
      {"layout with a changed path", [](Options& o) { o.layout.journal += ".x"; }},
      {"no VPNSnapshot", [](Options& o) { o.vpn_snapshot = nullptr; }},
      {"no Reserve", [](Options& o) { o.reserve = nullptr; }},
      {"no Release", [](Options& o) { o.release = nullptr; }},
      {"no Spawn", [](Options& o) { o.spawn = nullptr; }},
      {"initial operation '.'", [](Options& o) { o.initial_operation = "."; }},
      {"initial operation '..'", [](Options& o) { o.initial_operation = ".."; }},
      {"initial operation with '/'", [](Options& o) { o.initial_operation = "a/b"; }},
  };
  for (const Case& c : cases) {
    Options o = options();
    c.change(o);
    auto made = Coordinator::New(std::move(o));
    ASSERT_FALSE(made.has_value()) << c.name;
    // Comparing the exact error matters, since New can also fail with the error of reading the
    // installation record.
    EXPECT_EQ(made.error(), windowsinstall::ErrInstallationLayout) << c.name;
  }
}

TEST_F(CoordinatorTest, NewFillsDefaultsAndTakesOwnerAndInfoFromTheRecord) {
  // The record holds release 3 while options() would give release 1, so finding 3 below proves
  // that the info was read from the record.
  ASSERT_TRUE(fx_->Install(3).has_value());
  Options o = options("");
  o.info = {};
  auto c = Coordinator::New(std::move(o));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const Options& got = (*c)->options();
  EXPECT_EQ(got.owner_sid, windowsinstall::testing::kOwner);
  EXPECT_EQ(got.info, fx_->InfoFor(3));
  ASSERT_NE(got.ui, nullptr);
  ASSERT_TRUE(got.any_ui && got.now && got.after && got.verify_file);
  // The default asks the registry New has just created, which holds no lease yet.
  EXPECT_FALSE(got.any_ui());
  // The comparison covers the whole status: fields not named here must still have their defaults,
  // so no ready release was restored either.
  EXPECT_EQ((*c)->Snapshot(), (Snapshot{.state = UpdateState::kUpToDate,
                                        .installed_version = fx_->InfoFor(3).version}));

  // Given values win over the record.
  Options given = options("S-1-5-21-1-2-3-4242");
  auto c2 = Coordinator::New(std::move(given));
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ((*c2)->options().owner_sid, "S-1-5-21-1-2-3-4242");
  // The record still names release 3; release 1 can only have come from the options.
  EXPECT_EQ((*c2)->options().info, fx_->InfoFor(1));
}

TEST_F(CoordinatorTest, NewReturnsTheRecordsReadErrorWhenItNeedsTheRecord) {
  Options o = options("");  // no installation record in the fixture yet
  auto c = Coordinator::New(std::move(o));
  ASSERT_FALSE(c.has_value());
  // An empty owner alone is enough to make New read the record, although the info is filled. The
  // read error must reach the caller as it is, not be replaced by the code for bad options.
  EXPECT_NE(c.error(), windowsinstall::ErrInstallationLayout);
}

TEST_F(CoordinatorTest, StatusRecordJSONHasEveryKeyInOrder) {
  const Snapshot s{.state = UpdateState::kUpToDate, .installed_version = "1.1.0"};
  // Compares the exact text, so renaming, reordering or adding a key fails here. Empty strings,
  // zeros and false must be written out, not left out.
  EXPECT_EQ(*json::Encode(s),
            R"({"state":"up_to_date","installed_version":"1.1.0","available_version":"",)"
            R"("release_id":"","error_code":"","notes_ru":"","notes_en":"",)"
            R"("downloaded_bytes":0,"total_bytes":0,"ready":false})");
}

TEST_F(CoordinatorTest, RunReturnsOnceTheContextIsCancelled) {
  auto c = Coordinator::New(options());
  ASSERT_TRUE(c.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false};
  // Starts as an error, so the last expectation passes only if Run's own empty result has replaced
  // it.
  base::Error result = base::Error::New("not returned");
  std::thread run([&] {
    result = (*c)->Run(ctx);
    returned = true;
  });
  // Holds even if the thread has not reached Run yet. Cancelling that early is fine too, because
  // Take looks at the context before it hands out an event.
  EXPECT_FALSE(returned.load());
  cancel();
  // The join orders the thread's write to result before the read below; returned is atomic because
  // it is read while the thread may still be running.
  run.join();
  EXPECT_FALSE(result) << result.Text();
}

// Handle with real processes as peers: a window of the owner, a process of another user, and
// this process (root) as the maintenance program.
class HandleTest : public CoordinatorTest {
 protected:
  static constexpr uint32_t kOwnerUid = 4242;
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so neither the installation fixture nor the peer processes
    // are set up and the test body does not run.
    if (identity::EffectiveUid() != 0)
      GTEST_SKIP() << "needs root to start processes of other users";
    CoordinatorTest::SetUp();
    // The owner in the options is derived from the uid the window process is started with; that
    // match is what makes the window the owner's.
    owner_sid_ = *identity::SidForUid(kOwnerUid);
    window_ = start(kOwnerUid);
    other_ = start(4343);
  }
  std::unique_ptr<PeerProcess> start(uint32_t uid) {
    auto p = std::make_unique<PeerProcess>(
        QUILO_PIPE_PEER, std::vector<std::string>{"--uid", std::to_string(uid), "wait"});
    // Blocks until the child has reported its pid, so that peerOf does not try to open a process
    // that is not up yet.
    EXPECT_EQ(p->ReadLine(), "ready " + std::to_string(p->pid()));
    return p;
  }
  // A failed open is recorded as a test failure and gives an empty Peer, so the result is never
  // dereferenced without a value.
  static Peer peerOf(uint32_t pid) {
    auto id = winidentity::Open(pid);
    EXPECT_TRUE(id.has_value());
    return id ? Peer(*id) : Peer();
  }
  // The change runs after the defaults are in place, so it can replace or remove a callback. Being
  // a plain function pointer it cannot capture; what must vary after construction goes through
  // fixture members such as refuse_ui_.
  std::unique_ptr<Coordinator> make(void (*change)(Options&) = nullptr) {
    Options o = options(owner_sid_);
    o.verify_ui = [this](const Peer&) -> base::Error {
      return refuse_ui_ ? windowsinstall::ErrInstallationSignature : base::Error{};
    };
    // Accepts whatever reaches it and notes the operation id. A refused privileged command was
    // therefore refused by the coordinator itself, and the list shows whether the verifier was
    // asked at all.
    o.verify_peer = [this](const Peer&, const Request& r) -> base::Error {
      std::lock_guard lock(verified_mu_);  // called from several connection tasks at once
      verified_.push_back(r.operation_id);
      return {};
    };
    // Without this callback no operation would ever finish.
    o.verify_terminal = [](std::string_view) { return base::Error{}; };
    if (change) change(o);
    auto c = Coordinator::New(std::move(o));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  // Takes the command as text, so a test can also send a name the protocol does not have, such as
  // "reboot".
  static Request req(std::string command, std::string epoch = kEpoch, std::string op = "",
                     std::string lease = "") {
    Request r{.version = 1,
              .epoch = std::move(epoch),
              .operation_id = std::move(op),
              .lease_id = std::move(lease)};
    management::SetCommand(r, command);
    return r;
  }

  std::string owner_sid_;
  std::unique_ptr<PeerProcess> window_, other_;
  bool refuse_ui_ = false;
  std::mutex verified_mu_;
  std::vector<std::string> verified_;
};

TEST_F(HandleTest, EveryReplyIsComplete) {
  auto c = make();
  // Uses a peer that is refused on purpose: even a refusal must carry the version, epoch, running
  // release and update status.
  const Response r = c->Handle(peerOf(other_->pid()), req("status"));
  EXPECT_EQ(r.code, ReplyCode::kIdentityRejected);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.epoch, kEpoch);
  EXPECT_EQ(r.info, fx_->InfoFor(1));
  EXPECT_EQ(*json::Write(r.update), *json::Encode(c->Snapshot()));
  EXPECT_EQ(r.operation_id, "");
  EXPECT_EQ(r.lease_id, "");
}

TEST_F(HandleTest, CodesOfTheOwnersCommands) {
  auto c = make();
  const Peer window = peerOf(window_->pid());
  const Peer other = peerOf(other_->pid());
  const Peer root = peerOf(process::CurrentPid());
  struct Case {
    const char* name;
    const Peer& peer;
    Request request;
    ReplyCode code;
  };
  // Run is not started here, so an accepted check is only acknowledged and no feed is read. The
  // two stale cases show that status ignores the epoch while check does not.
  const Case cases[] = {
      {"status of another user", other, req("status"), ReplyCode::kIdentityRejected},
      {"status with a stale epoch", window, req("status", std::string(32, 'f')), ReplyCode::kOK},
      {"check with a stale epoch", window, req("check", std::string(32, 'f')), ReplyCode::kStale},
      {"check", window, req("check"), ReplyCode::kOK},
      {"install with nothing staged", window, req("install_verified_release"), ReplyCode::kBusy},
      {"register_ui from a privileged process", root, req("register_ui"),
       ReplyCode::kIdentityRejected},
      {"command outside the protocol", window, req("reboot"), ReplyCode::kIdentityRejected},
      {"release_ui of an unknown lease", window,
       req("release_ui", kEpoch, "", std::string(32, '0')), ReplyCode::kIdentityRejected},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->Handle(k.peer, k.request).code, k.code) << k.name;
  }
}

TEST_F(HandleTest, RegistersReleasesAndAcknowledgesUILeases) {
  auto c = make();
  const Peer window = peerOf(window_->pid());
  const Response reg = c->Handle(window, req("register_ui"));
  ASSERT_EQ(reg.code, ReplyCode::kOK);
  // Asserted rather than expected, because the requests below pass this id on.
  ASSERT_EQ(reg.lease_id.size(), 32u);
  EXPECT_TRUE(c->options().any_ui());
  // Registering again from the same process yields the lease it already has, not a second one.
  EXPECT_EQ(c->Handle(window, req("register_ui")).lease_id, reg.lease_id);

  // No window has taken over from this one.
  const Response st = c->Handle(window, req("status", "", "", reg.lease_id));
  EXPECT_EQ(st.code, ReplyCode::kOK);
  EXPECT_EQ(st.lease_id, "");
  // A hand-over from a process that is not the lease's child is refused.
  EXPECT_EQ(c->Handle(window, req("register_ui", kEpoch, "", reg.lease_id)).code,
            ReplyCode::kIdentityRejected);

  EXPECT_EQ(c->Handle(window, req("release_ui", kEpoch, "", reg.lease_id)).code, ReplyCode::kOK);
  EXPECT_TRUE(c->options().any_ui());  // until the process ends
  // Closing its input lets the waiting process end. Wait must come before the next question, or
  // the process could still count as an open window.
  window_->CloseStdin();
  window_->Wait();
  EXPECT_FALSE(c->options().any_ui());
}

TEST_F(HandleTest, RegisterUIIsRefusedByTheImageCheck) {
  auto c = make();
  // Takes effect although the coordinator already exists, because the callback reads the member on
  // each call.
  refuse_ui_ = true;
  EXPECT_EQ(c->Handle(peerOf(window_->pid()), req("register_ui")).code,
            ReplyCode::kIdentityRejected);
  // A refused window must leave no lease behind, since an open window holds back the applying of
  // an update.
  EXPECT_FALSE(c->options().any_ui());

  auto without = make([](Options& o) { o.verify_ui = nullptr; });
  EXPECT_EQ(without->Handle(peerOf(window_->pid()), req("register_ui")).code,
            ReplyCode::kIdentityRejected);
}

TEST_F(HandleTest, RegisterUIIsBusyWhileAJournalIsPending) {
  ASSERT_TRUE(fx_->Install(1).has_value());
  auto journal = fx_->StageUpdate("op-1", 1, 2);
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  // Written before make(), so New already finds the pending journal and does not try to restore a
  // ready release. An Error is true when set, hence ASSERT_FALSE for success.
  ASSERT_FALSE(windowsinstall::WriteJournal(layout(), *journal));
  auto c = make();
  EXPECT_EQ(c->Handle(peerOf(window_->pid()), req("register_ui")).code, ReplyCode::kBusy);
  EXPECT_FALSE(c->options().any_ui());
}

TEST_F(HandleTest, MaintenanceReservesTheRuntimeUntilItFinishes) {
  auto c = make();
  const Peer root = peerOf(process::CurrentPid());
  const Peer window = peerOf(window_->pid());

  // A busy runtime must be noticed before reserve is called, which the empty list below confirms.
  vpn_.snapshot.busy = true;
  EXPECT_EQ(c->Handle(root, req("begin_maintenance", kEpoch, "m1")).code, ReplyCode::kBusy);
  EXPECT_TRUE(vpn_.reserved.empty());
  vpn_.snapshot.busy = false;

  const Response begun = c->Handle(root, req("begin_maintenance", kEpoch, "m1"));
  EXPECT_EQ(begun.code, ReplyCode::kOK);
  EXPECT_EQ(vpn_.reserved, std::vector<std::string>{"m1"});
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
  // Repeating begin for the operation that holds the service succeeds without a second
  // reservation, while another id is turned away. Of the three accepted or refused begins since m1
  // started, only the first reached reserve.
  EXPECT_EQ(c->Handle(root, req("begin_maintenance", kEpoch, "m1")).code, ReplyCode::kOK);
  EXPECT_EQ(c->Handle(root, req("begin_maintenance", kEpoch, "m2")).code, ReplyCode::kBusy);
  EXPECT_EQ(vpn_.reserved.size(), 1u);
  EXPECT_EQ(c->Handle(window, req("register_ui")).code, ReplyCode::kBusy);

  // Finishing an operation that is not the current one must not end m1, whose own finish succeeds
  // next.
  EXPECT_EQ(c->Handle(root, req("finish_maintenance", kEpoch, "m2")).code,
            ReplyCode::kRecoveryRequired);
  EXPECT_EQ(c->Handle(root, req("finish_maintenance", kEpoch, "m1")).code, ReplyCode::kOK);
  ASSERT_EQ(vpn_.released.size(), 1u);
  EXPECT_EQ(vpn_.released[0].operation, "m1");
  EXPECT_EQ(c->Snapshot(), (Snapshot{.state = UpdateState::kUpToDate,
                                     .installed_version = fx_->InfoFor(1).version}));
  // A repeated finish is answered the same; the token is given back once.
  EXPECT_EQ(c->Handle(root, req("finish_maintenance", kEpoch, "m1")).code, ReplyCode::kOK);
  EXPECT_EQ(vpn_.released.size(), 1u);
  EXPECT_EQ(c->Handle(window, req("register_ui")).code, ReplyCode::kOK);
}

TEST_F(HandleTest, AReservationThatCannotBeGivenBackNeedsRecovery) {
  auto c = make([](Options& o) {
    // With an initial operation the constructor starts out reserved and applying, using the given
    // token. That is why begin for op-7 succeeds below while the fake's reserved list stays empty.
    o.initial_operation = "op-7";
    o.initial_token = runtime::MaintenanceToken{.epoch = kEpoch, .operation = "op-7"};
  });
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
  const Peer root = peerOf(process::CurrentPid());
  EXPECT_EQ(c->Handle(root, req("begin_maintenance", kEpoch, "op-7")).code, ReplyCode::kOK);
  EXPECT_TRUE(vpn_.reserved.empty());

  // A reservation that could not be given back is kept and the status turns to failed, so windows
  // are still refused. Because the token is kept as well, the second finish can release it, and
  // exactly one release is recorded.
  vpn_.refuse_release = true;
  EXPECT_EQ(c->Handle(root, req("finish_maintenance", kEpoch, "op-7")).code,
            ReplyCode::kRecoveryRequired);
  EXPECT_EQ(c->Snapshot().state, UpdateState::kFailed);
  EXPECT_EQ(c->Snapshot().error_code, kRecoveryRequiredCode);
  EXPECT_EQ(c->Handle(peerOf(window_->pid()), req("register_ui")).code, ReplyCode::kBusy);

  vpn_.refuse_release = false;
  EXPECT_EQ(c->Handle(root, req("finish_maintenance", kEpoch, "op-7")).code, ReplyCode::kOK);
  ASSERT_EQ(vpn_.released.size(), 1u);
  EXPECT_EQ(vpn_.released[0].operation, "op-7");
}

TEST_F(HandleTest, FinishNeedsAVerifiedEnd) {
  auto c = make([](Options& o) {
    o.initial_operation = "op-7";
    o.verify_terminal = [](std::string_view) {
      return windowsinstall::ErrInstallationRecoveryRequired;
    };
  });
  EXPECT_EQ(
      c->Handle(peerOf(process::CurrentPid()), req("finish_maintenance", kEpoch, "op-7")).code,
      ReplyCode::kRecoveryRequired);
  // The end is verified before the runtime is released: nothing was given back and the state is
  // still applying, unlike the failed state that follows a refused release.
  EXPECT_TRUE(vpn_.released.empty());
  EXPECT_EQ(c->Snapshot().state, UpdateState::kApplying);
}

TEST_F(HandleTest, RecoverEpochsAndOperationIds) {
  auto c = make();
  const Peer root = peerOf(process::CurrentPid());
  const Response any = c->Handle(root, req("recover", std::string(32, '0'), "op-9"));
  EXPECT_EQ(any.code, ReplyCode::kOK);
  EXPECT_EQ(any.operation_id, "op-9");
  EXPECT_EQ(c->Handle(root, req("recover", std::string(32, '1'), "op-9")).code, ReplyCode::kStale);
  EXPECT_EQ(c->Handle(root, req("recover", kEpoch, "op-9")).operation_id, "op-9");
  // The owner's window is not the maintenance program.
  EXPECT_EQ(c->Handle(peerOf(window_->pid()), req("recover", kEpoch, "op-9")).code,
            ReplyCode::kIdentityRejected);
  // The accepted recover requests above have left their ids in the list; it must start empty for
  // the check after the loop to mean anything.
  verified_.clear();

  // Ids that would name a folder itself or its parent never reach the verifier.
  for (const char* id : {".", ".."}) {
    for (const char* command : {"recover", "begin_maintenance", "finish_maintenance"}) {
      EXPECT_EQ(c->Handle(root, req(command, kEpoch, id)).code, ReplyCode::kIdentityRejected)
          << command << " " << id;
    }
  }
  EXPECT_TRUE(verified_.empty());
  EXPECT_TRUE(vpn_.reserved.empty());

  // With no verifier set, even a root process with the right epoch and a valid id is refused.
  auto unverified = make([](Options& o) { o.verify_peer = nullptr; });
  EXPECT_EQ(unverified->Handle(root, req("recover", kEpoch, "op-9")).code,
            ReplyCode::kIdentityRejected);
}

TEST_F(HandleTest, ConcurrentRequestsAllGetAnswers) {
  auto c = make();
  const Peer window = peerOf(window_->pid());
  const Peer root = peerOf(process::CurrentPid());
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads register the same window; even ones work on an operation of their own, m0 to
      // m6. There an even i sends finish and an odd i begin, so each starts with a finish and ends
      // at i = 49 with a begin, which can leave one reservation held.
      for (int i = 0; i < 50; ++i) {
        const Response r =
            (t % 2) ? c->Handle(window, req("register_ui"))
                    : c->Handle(root, req(i % 2 ? "begin_maintenance" : "finish_maintenance",
                                          kEpoch, "m" + std::to_string(t)));
        // Only completeness is counted, because the codes depend on how the threads interleave.
        if (r.version == 1 && r.epoch == kEpoch) ++answered;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(answered.load(), 8 * 50);
  // Every reservation made was given back by its own finish, or is still held by one operation.
  EXPECT_LE(vpn_.reserved.size(), vpn_.released.size() + 1);
}

TEST_F(HandleTest, CheckWakesRunAndAStaleCheckDoesNot) {
  testing::FakeTimers timers;
  Options o = options(owner_sid_);
  timers.Bind(o);
  auto run_c = Coordinator::New(std::move(o));
  ASSERT_TRUE(run_c.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture gives the thread its own copy of the context; the coordinator is used by
  // reference and must stay alive until the join.
  std::thread run([&, ctx = ctx] { EXPECT_FALSE((*run_c)->Run(ctx)); });
  ASSERT_EQ(timers.WaitChecks(1).size(), 1u);
  const Peer window = peerOf(window_->pid());

  EXPECT_EQ((*run_c)->Handle(window, req("check", std::string(32, 'f'))).code, ReplyCode::kStale);
  ASSERT_TRUE(timers.WaitTicks(1));
  ASSERT_TRUE(timers.Tick());  // Run has handled whatever came before
  EXPECT_EQ(timers.WaitChecks(0).size(), 1u);

  // Long before the first scheduled check: the check runs (and fails, having no feed).
  EXPECT_EQ((*run_c)->Handle(window, req("check")).code, ReplyCode::kOK);
  // The second check timer is armed only after the result of the first check has been taken. A
  // first failure gives 60 s, whereas a success would give about six hours, so the value also
  // tells how the check ended.
  const std::vector<std::chrono::nanoseconds> armed = timers.WaitChecks(2);
  ASSERT_EQ(armed.size(), 2u);
  EXPECT_EQ(armed[1], std::chrono::seconds(60));
  // Can be read without waiting: check returns before its result is posted, and the timer seen
  // above was armed after that.
  EXPECT_EQ((*run_c)->Snapshot().error_code, kCheckFailed);
  cancel();
  run.join();
}

// One coordinator with a ready release through a sequence of commands; every reply carries the
// status as it was before its own command.
TEST_F(HandleTest, CommandsEpochsAndOutcomesOnAReadyRelease) {
  ASSERT_TRUE(fx_->Install(1).has_value());
  // The release has to be on disk before make(), because New is where a ready release of an
  // earlier run is restored.
  auto staged =
      testing::StageReady(*fx_, 2, base::Time::FromSystemClock(std::chrono::system_clock::now()));
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  const std::string op = staged->operation;
  auto c = make();
  ASSERT_EQ(c->Snapshot().state, UpdateState::kReady);
  const Peer window = peerOf(window_->pid());
  const Peer root = peerOf(process::CurrentPid());
  const std::string stale(32, 'f'), zeros(32, '0');

  // The reply shows the status from before its command, so the effect of one step appears in the
  // next. Installing the ready release is answered with kReady, and the repeated install then sees
  // kWaitingForIdle.
  struct Step {
    const char* name;
    const Peer& peer;
    Request request;
    ReplyCode code;
    UpdateState before;
    std::string operation_id = "";
  };
  Request install = req("install_verified_release");
  install.release_id = staged->release_id;
  Request other_install = install;
  // A well-formed id of a release that is not the ready one; the request must be refused without
  // reserving anything.
  other_install.release_id = "9-1.9.0-amd64";
  // The order matters, as each row builds on the state left by those above. The install makes the
  // reservation, so begin_maintenance for the same operation only joins it and the state stays
  // kWaitingForIdle until the finish.
  const Step steps[] = {
      {"status with a stale epoch", window, req("status", stale), ReplyCode::kOK,
       UpdateState::kReady},
      {"check with a stale epoch", window, req("check", stale), ReplyCode::kStale,
       UpdateState::kReady},
      {"install of another release", window, other_install, ReplyCode::kBusy, UpdateState::kReady},
      {"install of the ready release", window, install, ReplyCode::kOK, UpdateState::kReady, op},
      {"install again", window, install, ReplyCode::kBusy, UpdateState::kWaitingForIdle},
      {"register_ui while reserved", window, req("register_ui"), ReplyCode::kBusy,
       UpdateState::kWaitingForIdle},
      {"begin_maintenance of the reserved operation", root, req("begin_maintenance", kEpoch, op),
       ReplyCode::kOK, UpdateState::kWaitingForIdle},
      {"begin_maintenance again", root, req("begin_maintenance", kEpoch, op), ReplyCode::kOK,
       UpdateState::kWaitingForIdle},
      {"begin_maintenance of another", root, req("begin_maintenance", kEpoch, "op-other"),
       ReplyCode::kBusy, UpdateState::kWaitingForIdle},
      {"begin_maintenance with a stale epoch", root, req("begin_maintenance", stale, op),
       ReplyCode::kStale, UpdateState::kWaitingForIdle},
      {"recover with the any-runtime epoch", root, req("recover", zeros, op), ReplyCode::kOK,
       UpdateState::kWaitingForIdle, op},
      {"finish_maintenance of an unknown operation", root,
       req("finish_maintenance", kEpoch, "op-other"), ReplyCode::kRecoveryRequired,
       UpdateState::kWaitingForIdle},
      {"finish_maintenance", root, req("finish_maintenance", kEpoch, op), ReplyCode::kOK,
       UpdateState::kWaitingForIdle},
      {"finish_maintenance repeated", root, req("finish_maintenance", kEpoch, op), ReplyCode::kOK,
       UpdateState::kUpToDate},
      {"register_ui once finished", window, req("register_ui"), ReplyCode::kOK,
       UpdateState::kUpToDate},
  };
  for (const Step& s : steps) {
    const Snapshot before = c->Snapshot();
    // Stops the sequence at the first unexpected state, since the later rows would then fail for
    // no reason of their own.
    ASSERT_EQ(before.state, s.before) << s.name;
    const Response r = c->Handle(s.peer, s.request);
    EXPECT_EQ(r.code, s.code) << s.name;
    EXPECT_EQ(r.epoch, kEpoch) << s.name;
    EXPECT_EQ(*json::Write(r.update), *json::Encode(before)) << s.name;
    EXPECT_EQ(r.operation_id, s.operation_id) << s.name;
  }
  // The install and two accepted begins together made a single reservation, and the repeated
  // finish did not release it again.
  EXPECT_EQ(vpn_.reserved, std::vector<std::string>{op});
  ASSERT_EQ(vpn_.released.size(), 1u);
  // The record must be gone once the operation has finished, or a later start could take the same
  // release for a ready one.
  EXPECT_FALSE(std::filesystem::exists(ReadyPath(layout())));
}

}  // namespace
}  // namespace quilo::updater
