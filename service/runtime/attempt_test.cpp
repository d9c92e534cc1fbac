// Connection attempts on fakes and the fake clock: the connect road to "protected", the budget of
// each candidate, the proof wait's retry rule, stops during preparation, lease keeping and the
// readiness retry. Tests wait for the recorded call or state they need, and move the fake clock
// only once the task they drive has armed its timer.
#include <gtest/gtest.h>

#include <thread>

#include "base/event.h"
#include "base/fake_clock.h"
#include "core/account/capabilities.h"
#include "core/account/errors.h"
#include "core/account/origins.h"
#include "service/engine/document.h"
#include "service/engine/errors.h"
#include "service/engine/proof_failure.h"
#include "service/runtime/control.h"
#include "service/runtime/lease.h"
#include "service/runtime/plan.h"
#include "service/runtime/runtime.h"
#include "service/runtime/testing/fakes.h"
#include "service/runtime/testing/runtime_peer.h"

namespace quilo::runtime {
namespace {

using autoconnect::Phase;
using namespace std::chrono_literals;
using testing::FakeCollaborators;
using testing::RuntimePeer;

const base::Secret kToken("device-token-0123456789");
const MapOrigin kOrigin{"US", 40, -74, "coarse_ip"};

// The limit of every wait below; a passing test never comes near it.
constexpr auto kPatience = 20s;

// Whether event is set within the patience.
bool setWithin(const base::Event& event) {
  // The limit runs on the real clock on purpose: the fake clock stands still until a test moves
  // it, so a timeout armed there would never end the wait, and would count as one more waiter in
  // BlockUntilWaiters. Wait gives an error when the limit ends first, so an empty error means the
  // event was set.
  auto [limit, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kPatience);
  const bool set = !event.Wait(limit);
  cancel();
  return set;
}

// Whether ctx ends within the patience.
bool endsWithin(const base::Context& ctx) {
  base::Event ended;
  base::AfterHook hook = base::AfterFunc(ctx, [&ended] { ended.Set(); });
  const bool set = setWithin(ended);
  // The hook refers to the local event, so it must be stopped, or have finished, before this
  // function returns, also when the patience ran out.
  hook.StopAndWait();
  return set;
}

// The account client's error for an HTTP status. withdrawal matters with 409: apiError(409, true)
// is the error whose PendingWithdrawal() holds, the one the lease steps keep asking on for
// longest.
base::Error apiError(int status, bool withdrawal = false) {
  account::APIError e;
  e.status = status;
  e.withdrawal = withdrawal;
  return e.AsError();
}

class AttemptTest : public ::testing::Test {
 public:
  // Tests with a table call this again for each row, after they have replaced fakes_: the runtime
  // is built on whatever fakes_ holds at that moment. A new runtime is back at generation 0, which
  // connect() relies on.
  void SetUp() override {
    auto rt = Runtime::New(testing::FakeRuntimeOptions(fakes_, &clock_));
    ASSERT_TRUE(rt.has_value()) << rt.error().Text();
    rt_ = std::move(*rt);
  }

  // The planner answers with the fixture documents of these profiles.
  std::vector<engine::Document> plan(const std::vector<std::string>& ids,
                                     std::optional<MapOrigin> origin = std::nullopt) {
    // The order of ids is the order in which the attempt tries the candidates, so docs[0] is the
    // one a test expects first. The size check catches an id without a fixture, which would shift
    // the later ones.
    std::vector<engine::Document> docs = testing::FixtureDocuments(ids, clock_.Now());
    EXPECT_EQ(docs.size(), ids.size());
    fakes_.planner->Answer(Plan{docs, origin});
    return docs;
  }
  std::string epoch() { return rt_->Snapshot().epoch; }
  // Connects at generation 0 and returns the run it started. The planner holds the run until
  // the test has it: a run that fails at once is no longer the current one when Connect returns.
  std::shared_ptr<runtime::Run> connect(bool map_origin = false) {
    // Remembers whether the test itself already holds the planner. If so, the hold stays after
    // connect() returns and the test releases it when it is ready, as the budget test does after
    // moving the clock by 15 s.
    const bool held = fakes_.planner->Holding();
    fakes_.planner->HoldUntilReleased();
    EXPECT_EQ(rt_->Connect(epoch(), 0, kToken, {"best", ""}, map_origin), base::Error());
    std::shared_ptr<runtime::Run> run = RuntimePeer::CurrentRun(*rt_);
    if (!held) fakes_.planner->Release();
    return run;
  }
  // A null run counts as not ended, so a connect that left no run fails the assertion and does not
  // crash the test. Take the run before stopping it: once ended it is no longer the current one.
  bool ended(const std::shared_ptr<runtime::Run>& run) {
    return run && setWithin(*run->done);
  }
  // The current run's attempt window signals "protected" under the lock that sets the phase.
  bool reachesProtected() {
    std::shared_ptr<base::Event> proven = RuntimePeer::ProtectedSignal(*rt_);
    return proven && setWithin(*proven) && rt_->Snapshot().phase == Phase::kProtected;
  }
  size_t proofs() { return fakes_.proof->Log().Count(); }

  // The order of these members matters. The fakes and the runtime hold the clock's address, and
  // members are destroyed in reverse: first the runtime, then the fakes, then the clock.
  base::FakeClock clock_;
  FakeCollaborators fakes_{&clock_};
  std::unique_ptr<Runtime> rt_;
};

TEST_F(AttemptTest, ConnectOverTheControlCommandReachesProtected) {
  const auto docs = plan({"us-ss", "jp-tuic"}, kOrigin);
  Request connect;
  connect.version = 1;
  connect.command = Command::kConnect;
  connect.epoch = epoch();
  connect.device_token = kToken;
  connect.selection = autoconnect::Selection{"best", ""};
  connect.map_origin = true;
  // The reply does not wait for the tunnel: it already carries the new generation, 1, and busy,
  // while the attempt goes on in the background.
  const Response reply = Dispatch(*rt_, connect);
  EXPECT_EQ(reply.code, Code::kOK);
  EXPECT_EQ(reply.state.generation, 1);
  EXPECT_TRUE(reply.state.busy);

  ASSERT_TRUE(reachesProtected());
  const Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.candidate, docs[0].Candidate());
  EXPECT_EQ(s.origin, kOrigin);
  EXPECT_EQ(s.failure_code, FailureCode());
  // Being protected does not lift the block. It stays in force, and traffic passes through the
  // exception that Tunnel opened for the adapter.
  EXPECT_TRUE(s.traffic_blocked);
  EXPECT_EQ(fakes_.planner->Log().Calls().at(0).want_map_origin, true);

  // Every guard call of the attempt names the intent's guard id; the tunnel is admitted for it
  // by the proof, after the candidate's endpoints.
  const std::string guard_id = s.epoch + "-1";
  std::vector<std::string> ops;
  for (const auto& c : fakes_.guard->Calls()) {
    EXPECT_EQ(c.guard_id, guard_id) << c.op;
    ops.push_back(c.op);
  }
  // The order is a rule of the guard: Admit makes the id current, without which the other three
  // are refused; Start puts the block in force before the candidate's endpoints are opened; and
  // SetCandidate drops the tunnel's exception, so Tunnel has to come after it.
  EXPECT_EQ(ops, (std::vector<std::string>{"Admit", "Start", "SetCandidate", "Tunnel"}));
  EXPECT_EQ(fakes_.proof->Log().Calls().at(0).guard_id, guard_id);

  // "stop" ends it: the engine stopped, the guard released, back to idle.
  auto run = RuntimePeer::CurrentRun(*rt_);
  Request stop;
  stop.version = 1;
  stop.command = Command::kStop;
  stop.epoch = s.epoch;
  stop.generation = s.generation;
  EXPECT_EQ(Dispatch(*rt_, stop).code, Code::kOK);
  ASSERT_TRUE(ended(run));
  const Snapshot idle = rt_->Snapshot();
  EXPECT_EQ(idle.phase, Phase::kIdle);
  EXPECT_FALSE(idle.busy || idle.traffic_blocked || idle.candidate || idle.origin);
  EXPECT_EQ(fakes_.owner->Log().Count([](const auto& c) { return c.op == "Stop"; }), 1u);
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 1);
  EXPECT_EQ(RuntimePeer::GuardID(*rt_), "");
}

TEST_F(AttemptTest, CandidatesShareTheBudgetAndTheLastGetsWhatRemains) {
  plan({"us-ss", "jp-tuic", "us-trojan"});
  fakes_.planner->HoldUntilReleased();
  // Each proof now returns only when its context ends, so a candidate uses up its whole share and
  // the next one starts exactly at the previous deadline.
  fakes_.proof->HoldUntilCancelled(true);
  const base::WallTime begin = clock_.Now();
  auto run = connect();
  // The planner's call shows that the attempt window is already open. Moving the clock earlier
  // could start the window 15 s late, and the last deadline would no longer be begin + 75 s.
  ASSERT_TRUE(fakes_.planner->Log().WaitForCount(1));
  clock_.Advance(15s);  // 60 s of the 75 s window are left
  fakes_.planner->Release();

  // min(12 s, 60 s / 3), then min(12 s, 48 s / 2), then the rest of the window.
  const std::chrono::seconds expected[] = {12s, 12s, 36s};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(fakes_.proof->Log().WaitForCount(i + 1));
    const auto call = fakes_.proof->Log().Calls()[i];
    ASSERT_TRUE(call.deadline);
    EXPECT_EQ(*call.deadline - call.at, expected[i]) << "candidate " << i;
    // Moving the clock by exactly one share ends that proof and brings on the next candidate: 60 s
    // left, then 48 s, then 36 s. The last share is not capped at 12 s, since 15 + 12 + 12 + 36
    // fills the 75 s. It is not used up here, so the phase below is still connecting.
    if (i < 2) clock_.Advance(expected[i]);
  }
  EXPECT_EQ(*fakes_.proof->Log().Calls()[2].deadline, begin + 75s);
  EXPECT_EQ(rt_->Snapshot().phase, Phase::kConnecting);
  EXPECT_EQ(rt_->Stop(epoch(), 1), base::Error());
  ASSERT_TRUE(ended(run));
}

TEST_F(AttemptTest, OnlyAnUnverifiedTunnelIsAskedAgain) {
  // Not verified (also with a stage) twice: asked again 200 ms later each time, on the same
  // candidate, which then becomes protected.
  const auto docs = plan({"us-ss", "jp-tuic"});
  // Two scripted failures; the third call finds the script empty and succeeds. A failure that
  // carries a stage, such as a missing interface, is handled like the plain unverified one.
  fakes_.proof->Script({engine::ErrTrafficNotVerified,
                        engine::ProofFailed(engine::ProofStage::kInterfaceMissing)});
  auto run = connect();
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(fakes_.proof->Log().WaitForCount(n));
    // The deadline task, the candidate's limit and the pause.
    ASSERT_TRUE(clock_.BlockUntilWaiters(3));
    // The advance must come after the pause is armed. Otherwise the pause would start from the
    // later time, and nothing would move the clock far enough to end it.
    clock_.Advance(200ms);
  }
  ASSERT_TRUE(reachesProtected());
  auto calls = fakes_.proof->Log().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].at - calls[0].at, 200ms);
  EXPECT_EQ(calls[2].at - calls[1].at, 200ms);
  // The same engine generation in all three calls shows that asking again does not restart the
  // engine: one run of the first candidate is proved three times.
  for (const auto& c : calls) EXPECT_EQ(c.engine_generation, "engine-1");
  EXPECT_EQ(rt_->Snapshot().candidate, docs[0].Candidate());
  ASSERT_EQ(rt_->Stop(epoch(), 1), base::Error());
  ASSERT_TRUE(ended(run));
}

TEST_F(AttemptTest, AnyOtherProofErrorFailsTheCandidateAtOnce) {
  const auto docs = plan({"us-ss", "jp-tuic"});
  fakes_.proof->Script({engine::ErrGenerationRejected});
  auto run = connect();
  // The test does not move the clock here. If this error led to a pause as well, the run would
  // hang on it and this wait would fail after kPatience.
  ASSERT_TRUE(reachesProtected());
  auto calls = fakes_.proof->Log().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].engine_generation, "engine-1");
  EXPECT_EQ(calls[1].engine_generation, "engine-2");
  EXPECT_EQ(calls[1].at, calls[0].at);  // no pause in between
  EXPECT_EQ(rt_->Snapshot().candidate, docs[1].Candidate());
  // The first engine was stopped and its candidate retired before the second began.
  EXPECT_EQ(fakes_.guard->CountOf("Retire"), 1);
  ASSERT_EQ(rt_->Stop(epoch(), 1), base::Error());
  ASSERT_TRUE(ended(run));
}

TEST_F(AttemptTest, EveryCandidateFailingEndsFailedWithTheLastCode) {
  plan({"us-ss", "jp-tuic"});
  // One failure for each of the two candidates. With a single one the second candidate would
  // become protected, as in the test above. The run ends by itself, so no Stop is needed.
  fakes_.proof->Script({engine::ErrGenerationRejected, engine::ErrGenerationRejected});
  auto run = connect();
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(rt_->Snapshot().phase, Phase::kFailed);
  EXPECT_EQ(rt_->Snapshot().failure_code, FailureCode(Failure::kTraffic));
  EXPECT_EQ(fakes_.owner->Log().Count([](const auto& c) { return c.op == "Begin"; }), 2u);
}

// The guard refusing one candidate's exceptions (its name does not resolve now, or names no
// public address) fails that candidate alone; only a firewall that takes no change at all ends
// the attempt. The guard's retire of the refused candidate tells the two apart.
TEST_F(AttemptTest, AGuardRefusalFailsOnlyItsCandidateUnlessTheFirewallFailed) {
  const base::Error unresolved = base::Error::New("protection unavailable (no address now)");
  const base::Error not_public = base::Error::New("policy rejected (no public address)");
  const base::Error firewall = base::Error::New("protection unavailable (firewall)");
  struct {
    const char* name;
    std::vector<base::Error> set_candidate;  // the guard's answers, in order
    std::vector<base::Error> retire;
    Phase phase;
    int set_candidate_calls;
    // How often an engine was started. A refused candidate does not get that far: in the first row
    // both candidates reach SetCandidate but only the second reaches Begin, and in the last row
    // the second candidate is not tried at all.
    int begins;
  } cases[] = {
      {"name does not resolve now", {unresolved}, {}, Phase::kProtected, 2, 1},
      {"no public address", {not_public}, {}, Phase::kProtected, 2, 1},
      {"every candidate refused", {not_public, unresolved}, {}, Phase::kFailed, 2, 0},
      {"the firewall failed", {firewall}, {firewall}, Phase::kFailed, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_ = FakeCollaborators(&clock_);
    SetUp();
    const auto docs = plan({"us-ss", "jp-tuic"});
    fakes_.guard->Script("SetCandidate", c.set_candidate);
    // An empty script leaves Retire succeeding, which shows that the firewall still takes changes,
    // so the attempt moves on to the next candidate. In the last row Retire fails too, and the
    // attempt ends after one SetCandidate.
    fakes_.guard->Script("Retire", c.retire);
    auto run = connect();
    if (c.phase == Phase::kProtected) {
      ASSERT_TRUE(reachesProtected());
      EXPECT_EQ(rt_->Snapshot().candidate, docs[1].Candidate());
      EXPECT_EQ(rt_->Snapshot().failure_code, FailureCode());
      ASSERT_EQ(rt_->Stop(epoch(), 1), base::Error());
    }
    ASSERT_TRUE(ended(run));
    if (c.phase == Phase::kFailed) {
      EXPECT_EQ(rt_->Snapshot().phase, Phase::kFailed);
      EXPECT_EQ(rt_->Snapshot().failure_code, FailureCode(Failure::kTrafficProtection));
    }
    EXPECT_EQ(fakes_.guard->CountOf("SetCandidate"), c.set_candidate_calls);
    EXPECT_EQ(fakes_.owner->CountOf("Begin"), static_cast<size_t>(c.begins));
    // This holds in the last row too: a failed Retire alone does not count as failed cleanup.
    EXPECT_FALSE(rt_->Snapshot().cleanup_failed);
  }
}

TEST_F(AttemptTest, StopWhileThePlannerRunsReturnsToIdleWithoutAFailure) {
  // The planner returns only when its context is cancelled, so the run can end only if Stop
  // cancels the preparation. The error that the cancelled planner returns must not appear as a
  // failure code.
  fakes_.planner->HoldUntilCancelled(true);
  auto run = connect();
  ASSERT_TRUE(fakes_.planner->Log().WaitForCount(1));
  EXPECT_EQ(rt_->Snapshot().phase, Phase::kPreparing);
  EXPECT_EQ(rt_->Stop(epoch(), 1), base::Error());
  ASSERT_TRUE(ended(run));
  const Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.phase, Phase::kIdle);
  EXPECT_EQ(s.failure_code, FailureCode());
  EXPECT_FALSE(s.busy || s.traffic_blocked);
  EXPECT_EQ(fakes_.owner->Log().Count(), 0u);
  // The guard is released even though no candidate was tried and no engine started; otherwise the
  // block could outlive the stopped intent.
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 1);
  // The runtime takes the next connect.
  EXPECT_EQ(rt_->Connect(s.epoch, s.generation, kToken, {"best", ""}, false), base::Error());
}

TEST_F(AttemptTest, PreparationFailuresGiveTheirStageCode) {
  const struct {
    const char* name;
    base::Result<Plan> answer;
    // The code joins the stage and the cause: a 503 during bootstrap gives bootstrap_http_503, and
    // an unreachable service during recommendations gives recommendations_transport. An error
    // without a stage falls back to the general preparation failure, and so does a plan that
    // succeeds but holds no documents.
    FailureCode code;
  } table[] = {
      {"bootstrap refused", base::Fail(PreparationFailed(kStageBootstrap, apiError(503))),
       FailureCode::FromText("bootstrap_http_503")},
      {"recommendations unreachable",
       base::Fail(PreparationFailed(kStageRecommendations, account::ErrUnreachable)),
       FailureCode::FromText("recommendations_transport")},
      {"no candidate", base::Fail(PreparationFailed(kStagePlan, account::ErrNoSupportedCandidate)),
       FailureCode::FromText("plan_no_candidate")},
      {"no stage", base::Fail(base::Error::New("something")), Failure::kPreparation},
      {"no documents", Plan{}, Failure::kPreparation},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    rt_.reset();
    fakes_ = FakeCollaborators(&clock_);
    SetUp();
    fakes_.planner->Answer(t.answer);
    auto run = connect();
    ASSERT_TRUE(ended(run));
    EXPECT_EQ(rt_->Snapshot().phase, Phase::kFailed);
    EXPECT_EQ(rt_->Snapshot().failure_code, t.code);
  }
}

TEST_F(AttemptTest, OriginAdmission) {
  const std::string other = "https://other.example";
  const std::string built_in = account::ConfiguredAccountOrigins()[1];
  const struct {
    const char* name;
    std::string origin;
    // What the catalog answers about the origin. It does not matter for a built-in origin, which
    // is not looked up: the row that lists itself is admitted although the catalog is unreachable.
    base::Result<bool> trusted;
    // The origins that the service names in its own capabilities. An empty list restricts nothing.
    // Otherwise the origin must be in it, and a built-in origin is also rejected when its list
    // names one that is not built in.
    std::vector<std::string> allowed;
    bool blocked;
    base::Error want;
  } table[] = {
      {"trusted, no allowed list", other, true, {}, false, {}},
      {"trusted, while traffic is blocked", other, true, {}, true, {}},
      {"trusted, not in its own list", other, true, {built_in}, false, ErrCommandRejected},
      {"not trusted", other, false, {}, false, ErrCommandRejected},
      {"catalog unreachable", other, base::Fail(account::ErrUnreachable), {}, false,
       ErrConnectionUnavailable},
      {"built in, listing itself", built_in, base::Fail(account::ErrUnreachable), {built_in},
       false, {}},
      {"built in, listing a stranger", built_in, true, {built_in, other}, false,
       ErrCommandRejected},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    rt_.reset();
    fakes_ = FakeCollaborators(&clock_);
    auto binding_planner = std::make_shared<testing::FakePlanner>();
    // Keeps an admitted run in preparation, so that it is still the current run when the test
    // looks it up, and ends only through Stop.
    binding_planner->HoldUntilCancelled(true);
    std::vector<std::string> trust_asked, bound;
    RuntimeOptions options = testing::FakeRuntimeOptions(fakes_, &clock_);
    options.factories.account = [&, planner = fakes_.planner]() {
      AccountCollaborators a;
      a.prepare = planner->AsPlanner();
      a.leases = fakes_.leases;
      a.origin_trust = [&](const base::Context&, std::string_view o) {
        trust_asked.emplace_back(o);
        return t.trusted;
      };
      a.origin_factory = [&](std::string_view o) -> base::Result<OriginServiceBinding> {
        bound.emplace_back(o);
        // The guard has let the origin through before anything is asked of it.
        EXPECT_EQ(fakes_.guard->CountOf("AllowControl"), t.blocked ? 1 : 0);
        OriginServiceBinding b{std::string(o), binding_planner->AsPlanner(), nullptr,
                               fakes_.leases, nullptr};
        b.capabilities = [&](const base::Context&) -> base::Result<account::Capabilities> {
          account::Capabilities c;
          c.quick_auth.allowed_public_origins = t.allowed;
          return c;
        };
        return b;
      };
      return base::Result<AccountCollaborators>(std::move(a));
    };
    auto rt = Runtime::New(std::move(options));
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    // Set before any connect, so the block does not come from an intent of this runtime. The
    // admission itself has to open the origin's host before it can ask that origin for anything.
    fakes_.guard->SetPersistentBlock(t.blocked);

    EXPECT_EQ(rt_->ConnectAtOrigin(epoch(), 0, kToken, t.origin, {"best", ""}, false), t.want);
    EXPECT_EQ(trust_asked.size(), t.origin == other ? 1u : 0u);
    if (t.blocked) {
      ASSERT_EQ(fakes_.guard->Calls().at(0).op, "AllowControl");
      EXPECT_EQ(fakes_.guard->Calls().at(0).guard_id, "other.example");  // the host alone
    }
    // An error in want means the origin was refused before a run began: the generation stays 0 and
    // there is nothing to stop.
    if (t.want) {
      EXPECT_EQ(rt_->Snapshot().generation, 0);  // nothing changed
      continue;
    }
    // The run prepares with the admitted origin's planner and lets its host through.
    ASSERT_TRUE(binding_planner->Log().WaitForCount(1));
    EXPECT_EQ(fakes_.planner->Log().Count(), 0u);
    auto run = RuntimePeer::CurrentRun(*rt_);
    EXPECT_EQ(rt_->Stop(epoch(), 1), base::Error());
    ASSERT_TRUE(ended(run));
  }
  // The web origin needs no admission.
  rt_.reset();
  fakes_ = FakeCollaborators(&clock_);
  SetUp();
  fakes_.planner->HoldUntilCancelled(true);
  EXPECT_EQ(rt_->ConnectAtOrigin(epoch(), 0, kToken, testing::kWebOrigin, {"best", ""}, false),
            base::Error());
  ASSERT_TRUE(fakes_.planner->Log().WaitForCount(1));
}

// The lease steps alone, on a run of their own: nothing else arms a timer.
class LeaseTest : public AttemptTest {
 public:
  void SetUp() override {
    AttemptTest::SetUp();
    fakes_.leases->SetEnabled(true);
    // The state and the run are put in place by hand instead of through Connect. No planner runs
    // and no attempt window is armed, so the waiters counted below belong to the lease steps
    // alone.
    RuntimePeer::SetState(*rt_, {1, 1, Phase::kPreparing, 0, {}, -1});
    run_ = RuntimePeer::InstallRun(*rt_, {});
  }
  // startLease on another thread, the clock moved on by 2 s after each failed acquisition.
  base::Result<std::optional<ConnectionLease>> startLease(size_t failures) {
    base::Result<std::optional<ConnectionLease>> result = base::Fail(base::Error());
    std::jthread t([&] { result = RuntimePeer::StartLease(*rt_, run_, kToken); });
    for (size_t n = 1; n <= failures; ++n) {
      EXPECT_TRUE(fakes_.leases->WaitFor("Acquire", n));
      // No pause follows the last call, so waiting for a timer here would hang. Fifteen calls
      // therefore need only fourteen advances.
      if (n == failures) break;
      EXPECT_TRUE(clock_.BlockUntilWaiters(1));
      clock_.Advance(2s);
    }
    t.join();
    return result;
  }
  // The renewal's next pause is armed once the context of renewal n has been let go.
  void renewalPaused(size_t n) {
    ASSERT_TRUE(fakes_.leases->WaitFor("Renew", n));
    const auto renew = [&] {
      std::vector<testing::FakeLeases::Call> calls;
      for (const auto& c : fakes_.leases->Log().Calls()) {
        if (c.op == "Renew") calls.push_back(c);
      }
      return calls;
    };
    // A renewal's context has a deadline of its own, which is also a timer on the clock. Until it
    // is gone, BlockUntilWaiters(1) could be satisfied by it and the test would move the clock
    // before the next pause is armed.
    ASSERT_TRUE(endsWithin(renew().at(n - 1).ctx));
  }
  std::vector<testing::FakeLeases::Call> calls(const std::string& op) {
    std::vector<testing::FakeLeases::Call> out;
    for (const auto& c : fakes_.leases->Log().Calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // expires_in counts from the moment the lease is built, not from when the fake hands it out. A
  // lease(80s, 20) scripted at the start expires at start + 80 s, even if a renewal returns it at
  // 20 s. The id is the same each time, as a renewal must keep it.
  ConnectionLease lease(std::chrono::seconds expires_in, int renew_after, int64_t version = 3) {
    return {*base::ParseUuid("5f0c2a61-8d3e-4b7a-9c41-2e6f8a1d0b93"),
            base::Time::FromSystemClock(clock_.Now() + expires_in), version, renew_after};
  }
  FailureCode failureCode() { return rt_->Snapshot().failure_code; }

  std::shared_ptr<runtime::Run> run_;
};

TEST_F(LeaseTest, PendingWithdrawalIsAskedFifteenTimesTwoSecondsApart) {
  std::vector<base::Result<ConnectionLease>> busy;
  // One answer more than the limit of fifteen, so that a sixteenth call would also be refused and
  // would show up in the count.
  for (int i = 0; i < 16; ++i) busy.push_back(base::Fail(apiError(409, true)));
  fakes_.leases->ScriptAcquire(busy);
  auto result = startLease(15);
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(base::As<account::APIError>(result.error()), nullptr);
  EXPECT_TRUE(base::As<account::APIError>(result.error())->PendingWithdrawal());
  const auto acquired = calls("Acquire");
  ASSERT_EQ(acquired.size(), 15u);
  for (size_t i = 1; i < acquired.size(); ++i) {
    EXPECT_EQ(acquired[i].at - acquired[i - 1].at, 2s);
    EXPECT_EQ(acquired[i].id, acquired[0].id);  // one attempt id for the run
  }
}

TEST_F(LeaseTest, TransientFailuresEndAtTheThirdAndOthersAtOnce) {
  const struct {
    const char* name;
    std::vector<base::Result<ConnectionLease>> answers;
    // In the first row a lease lies ready as the fourth answer, so stopping at three is the limit
    // at work and not the end of the script. Unreachable, an invalid response and 502 count as
    // transient; 400 ends it at the first call.
    size_t calls;
    bool leased;
  } table[] = {
      {"three unreachable",
       {base::Fail(account::ErrUnreachable), base::Fail(account::ErrUnreachable),
        base::Fail(account::ErrUnreachable), lease(60s, 20)},
       3, false},
      {"two transient, then a lease",
       {base::Fail(account::ErrInvalidResponse), base::Fail(apiError(502)), lease(60s, 20)},
       3, true},
      {"a refusal", {base::Fail(apiError(400)), lease(60s, 20)}, 1, false},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    rt_.reset();
    fakes_ = FakeCollaborators(&clock_);
    SetUp();
    fakes_.leases->ScriptAcquire(t.answers);
    auto result = startLease(t.calls);
    EXPECT_EQ(result.has_value(), t.leased);
    EXPECT_EQ(calls("Acquire").size(), t.calls);
    if (!t.leased) {
      // The caller gets the error of the last call made, not of the first.
      EXPECT_EQ(result.error(), t.answers[t.calls - 1].error());
    }
  }
}

TEST_F(LeaseTest, RenewalKeepsTheLeaseUntilTheServerRefusesIt) {
  const base::WallTime start = clock_.Now();
  fakes_.leases->ScriptAcquire({lease(60s, 20)});
  // The first renewal moves the expiry on; the second names another credential version.
  fakes_.leases->ScriptRenew({lease(80s, 20), lease(100s, 20, 4)});
  // The lease is granted at 0 s and renewed 20 s later. That answer moves the expiry to 80 s and
  // the next renewal to 40 s. There the version changes from 3 to 4, which counts as a rejected
  // lease and ends the run, although the call itself succeeded.
  auto got = startLease(1);
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(20s);
  renewalPaused(1);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(20s);
  ASSERT_TRUE(endsWithin(run_->ctx));
  const auto renewed = calls("Renew");
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed[0].at, start + 20s);
  EXPECT_EQ(renewed[0].deadline, start + 60s);  // bounded by the lease's expiry
  EXPECT_EQ(renewed[1].at, start + 40s);
  EXPECT_EQ(renewed[1].deadline, start + 80s);
  EXPECT_EQ(renewed[0].id, (*got)->id);
  EXPECT_EQ(failureCode(), FailureCode(Failure::kLeaseRejected));
  // A rejected lease does not ask for a reconnect, unlike an expired one in the next test.
  EXPECT_FALSE(run_->retry_network.load());
}

TEST_F(LeaseTest, RenewalThatKeepsFailingEndsWhenTheLeaseExpires) {
  const base::WallTime start = clock_.Now();
  fakes_.leases->ScriptAcquire({lease(6s, 2)});
  fakes_.leases->ScriptRenew({base::Fail(account::ErrUnreachable), base::Fail(apiError(500))});
  ASSERT_TRUE(startLease(1).has_value());
  // The pauses end at 2, 4 and 6 s. The first two lead to failed renewals, and each is tried again
  // after the same 2 s. At 6 s the lease has expired, so the run ends without a third Renew, and
  // there is no call to wait for in the last round.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(2s);
    if (n < 3) renewalPaused(n);
  }
  ASSERT_TRUE(endsWithin(run_->ctx));
  const auto renewed = calls("Renew");
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed[1].at, start + 4s);
  EXPECT_EQ(failureCode(), FailureCode(Failure::kLeaseExpired));
  EXPECT_TRUE(run_->retry_network.load());  // a reconnect may cure it
}

TEST_F(LeaseTest, CloseTriesThreeTimesWithinEightSeconds) {
  const base::Uuid id = lease(60s, 20).id;
  for (const bool last_succeeds : {false, true}) {
    SCOPED_TRACE(last_succeeds);
    rt_.reset();
    fakes_ = FakeCollaborators(&clock_);
    SetUp();
    const base::WallTime start = clock_.Now();
    const base::Error refused = apiError(503);
    fakes_.leases->ScriptClose({refused, refused, last_succeeds ? base::Error() : refused});
    // Starts as the opposite of the expected result, so the check below passes only if the call
    // really returned it.
    bool closed = !last_succeeds;
    std::jthread t([&] { closed = closeLeaseWithAPI(*fakes_.leases, kToken, id, clock_); });
    for (size_t n = 1; n <= 2; ++n) {
      ASSERT_TRUE(fakes_.leases->WaitFor("Close", n));
      ASSERT_TRUE(clock_.BlockUntilWaiters(2));  // the 8 s limit and the pause
      // The pause grows from 1 s to 2 s, so the tries come at 0, 1 and 3 s. All three share one
      // limit of 8 s counted from the start.
      clock_.Advance(n == 1 ? 1s : 2s);
    }
    t.join();
    EXPECT_EQ(closed, last_succeeds);
    const auto closes = calls("Close");
    ASSERT_EQ(closes.size(), 3u);
    EXPECT_EQ(closes[2].at, start + 3s);
    EXPECT_EQ(closes[0].deadline, start + 8s);
  }
}

TEST(ReadyPlannerTest, RetriesOnlyWhileTheAccountIsNotReady) {
  const base::Error fresh = account::ErrRecommendationsNeedBootstrap;
  const struct {
    const char* name;
    base::Error err;
    size_t calls;
    // When the last call is made, with 2 s between calls: eleven calls run from 0 to 20 s, three
    // end at 4 s, and a single one stays at 0 s.
    std::chrono::seconds last_at;
  } table[] = {
      {"422 until the window ends", apiError(422), 11, 20s},
      {"fresh bootstrap three times", fresh, 3, 4s},
      {"transport failure", PreparationFailed(kStageBootstrap, account::ErrUnreachable), 1, 0s},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    base::FakeClock clock;
    const base::WallTime start = clock.Now();
    testing::CallLog<std::tuple<base::WallTime, bool, base::Context>> log;
    Planner planner = readyPlanner(
        [&](const base::Context& ctx, const base::Secret&, const autoconnect::Selection&,
            bool want) -> base::Result<Plan> {
          log.Add({clock.Now(), want, ctx});
          return base::Fail(PreparationFailed(kStageRecommendations, t.err));
        },
        2s, clock);
    // Starts as a success, so the check for a failure after the join shows that the planner's own
    // result arrived.
    base::Result<Plan> result = Plan{};
    std::jthread run([&] {
      result = planner(base::Context::Background(), kToken, {"best", ""}, true);
    });
    for (size_t n = 1; n < t.calls; ++n) {
      ASSERT_TRUE(log.WaitForCount(n));
      // Later calls are bounded by the window; their pause is armed once that bound is gone.
      if (n > 1) {
        ASSERT_TRUE(endsWithin(std::get<2>(log.Calls()[n - 1])));
      }
      ASSERT_TRUE(clock.BlockUntilWaiters(1));
      clock.Advance(2s);
    }
    run.join();
    ASSERT_FALSE(result.has_value());
    const auto calls = log.Calls();
    ASSERT_EQ(calls.size(), t.calls);
    EXPECT_EQ(std::get<0>(calls.back()) - start, t.last_at);
    // The map origin is asked for in the first call only; the repeated calls go out without it,
    // although the caller wanted it.
    EXPECT_TRUE(std::get<1>(calls[0]));
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_FALSE(std::get<1>(calls[i]));
  }
}

}  // namespace
}  // namespace quilo::runtime
