// How runs end on fakes and the fake clock: stop and close in every phase, recovery of a degraded
// protected connection within a new attempt window, and the cleanup latch. Tests wait for the
// recorded call or signal they need, and move the fake clock only once the task they drive has
// armed its timer.
#include <gtest/gtest.h>

#include <functional>

#include "base/event.h"
#include "base/fake_clock.h"
#include "core/account/errors.h"
#include "service/engine/document.h"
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
constexpr auto kPatience = 20s;

base::Error apiError(int status) {
  account::APIError e;
  e.status = status;
  return e.AsError();
}

bool setWithin(const base::Event& event) {
  auto [limit, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kPatience);
  const bool set = !event.Wait(limit);
  cancel();
  return set;
}

class RunEndTest : public ::testing::Test {
 public:
  void SetUp() override { rt_ = make(); }

  std::unique_ptr<Runtime> make() {
    auto rt = Runtime::New(testing::FakeRuntimeOptions(fakes_, &clock_));
    EXPECT_TRUE(rt.has_value()) << rt.error().Text();
    return rt ? std::move(*rt) : nullptr;
  }
  std::vector<engine::Document> plan(const std::vector<std::string>& ids) {
    std::vector<engine::Document> docs = testing::FixtureDocuments(ids, clock_.Now());
    EXPECT_EQ(docs.size(), ids.size());
    fakes_.planner->Answer(Plan{docs, std::nullopt});
    return docs;
  }
  // The planner answers with documents whose bootstrap expires at expiry (the fixture's live an
  // hour).
  std::vector<engine::Document> planExpiringAt(const std::vector<std::string>& ids,
                                               base::WallTime expiry) {
    std::vector<engine::Document> docs = testing::FixtureDocuments(ids, expiry - 1h);
    EXPECT_EQ(docs.size(), ids.size());
    if (!docs.empty()) {
      EXPECT_EQ(docs[0].ExpiresAt(), base::Time::FromSystemClock(expiry));
    }
    fakes_.planner->Answer(Plan{docs, std::nullopt});
    return docs;
  }
  std::string epoch() { return rt_->Snapshot().epoch; }
  // The planner holds the run until the test has it: a run that fails at once is no longer the
  // current one when Connect returns.
  std::shared_ptr<runtime::Run> connect() {
    const Snapshot s = rt_->Snapshot();
    const bool held = fakes_.planner->Holding();
    fakes_.planner->HoldUntilReleased();
    EXPECT_EQ(rt_->Connect(s.epoch, s.generation, kToken, {"best", ""}, false), base::Error());
    std::shared_ptr<runtime::Run> run = RuntimePeer::CurrentRun(*rt_);
    if (!held) fakes_.planner->Release();
    return run;
  }
  bool ended(const std::shared_ptr<runtime::Run>& run) { return run && setWithin(*run->done); }
  bool reachesProtected() {
    std::shared_ptr<base::Event> proven = RuntimePeer::ProtectedSignal(*rt_);
    return proven && setWithin(*proven) && rt_->Snapshot().phase == Phase::kProtected;
  }
  // Makes the protected watch see a change: waits until its two tickers are armed (the window's
  // deadline timer is gone by the time "protected" is signalled), makes the change, then moves
  // the clock by one watch period in case the watch had already looked.
  void whileWatching(const std::function<void()>& change) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(2));
    change();
    clock_.Advance(kWatchPeriod);
  }
  // Every engine run that began was stopped again.
  void expectEnginesStopped() {
    std::set<std::string> begun, stopped;
    for (const auto& c : fakes_.owner->Log().Calls()) {
      if (c.op == "Begin" && !c.engine_generation.empty()) begun.insert(c.engine_generation);
      if (c.op == "Stop") stopped.insert(c.engine_generation);
    }
    EXPECT_EQ(begun, stopped);
  }

  base::FakeClock clock_;
  FakeCollaborators fakes_{&clock_};
  std::unique_ptr<Runtime> rt_;
};

// Drives the runtime into one phase; returns the run (null once it has ended).
struct PhaseSetup {
  const char* name;
  Phase phase;
  std::function<std::shared_ptr<runtime::Run>(RunEndTest&)> enter;
};

const PhaseSetup kPhases[] = {
    {"preparing", Phase::kPreparing,
     [](RunEndTest& t) {
       t.fakes_.planner->HoldUntilCancelled(true);
       auto run = t.connect();
       EXPECT_TRUE(t.fakes_.planner->Log().WaitForCount(1));
       return run;
     }},
    {"connecting", Phase::kConnecting,
     [](RunEndTest& t) {
       t.plan({"us-ss", "jp-tuic"});
       t.fakes_.proof->HoldUntilCancelled(true);
       auto run = t.connect();
       EXPECT_TRUE(t.fakes_.proof->Log().WaitForCount(1));
       return run;
     }},
    {"protected", Phase::kProtected,
     [](RunEndTest& t) {
       t.plan({"us-ss", "jp-tuic"});
       auto run = t.connect();
       EXPECT_TRUE(t.reachesProtected());
       return run;
     }},
    {"recovering", Phase::kRecovering,
     [](RunEndTest& t) {
       t.plan({"us-ss", "jp-tuic"});
       auto run = t.connect();
       EXPECT_TRUE(t.reachesProtected());
       t.fakes_.planner->HoldUntilCancelled(true);
       t.whileWatching([&t] { t.fakes_.owner->Degrade(); });
       EXPECT_TRUE(t.fakes_.planner->Log().WaitForCount(2));  // the recovery's preparation
       return run;
     }},
    {"failed", Phase::kFailed,
     [](RunEndTest& t) {
       t.plan({"us-ss"});
       t.fakes_.owner->FailBegin(base::Error::New("engine refused"));
       t.fakes_.planner->HoldUntilReleased();
       auto run = t.connect();
       t.fakes_.planner->Release();
       EXPECT_TRUE(t.ended(run));
       return std::shared_ptr<runtime::Run>();
     }},
};

TEST_F(RunEndTest, StopInEveryPhaseEndsAtIdleWithTheBlockLifted) {
  for (const PhaseSetup& p : kPhases) {
    SCOPED_TRACE(p.name);
    fakes_ = FakeCollaborators(&clock_);
    rt_ = make();
    std::shared_ptr<runtime::Run> run = p.enter(*this);
    Snapshot s = rt_->Snapshot();
    ASSERT_EQ(s.phase, p.phase);
    const std::shared_ptr<ConnectionIntent> intent = run ? run->intent : nullptr;

    ASSERT_EQ(rt_->Stop(s.epoch, s.generation), base::Error());
    if (run) {
      ASSERT_TRUE(ended(run));
    }
    RuntimePeer::JoinTasks(*rt_);
    s = rt_->Snapshot();
    EXPECT_EQ(s.phase, Phase::kIdle);
    EXPECT_FALSE(s.busy || s.traffic_blocked || s.resume_required || s.cleanup_failed);
    EXPECT_EQ(RuntimePeer::GuardID(*rt_), "");
    EXPECT_EQ(fakes_.guard->CountOf("Stop"), 1);
    if (run) {
      EXPECT_TRUE(run->ctx.Done());
      EXPECT_TRUE(intent->ctx.Done());
    }
    expectEnginesStopped();
    // Nothing of the stopped intent is left: the next connect is taken.
    EXPECT_EQ(rt_->Connect(s.epoch, s.generation, kToken, {"best", ""}, false), base::Error());
    EXPECT_EQ(rt_->Close(base::Context::Background()), base::Error());
  }
}

TEST_F(RunEndTest, CloseInEveryPhaseKeepsTheBlockForTheNextService) {
  for (const PhaseSetup& p : kPhases) {
    SCOPED_TRACE(p.name);
    fakes_ = FakeCollaborators(&clock_);
    rt_ = make();
    std::shared_ptr<runtime::Run> run = p.enter(*this);
    const Snapshot before = rt_->Snapshot();
    ASSERT_EQ(before.phase, p.phase);

    ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
    if (run) {
      EXPECT_TRUE(run->done->IsSet());
      EXPECT_TRUE(run->ctx.Done());
      EXPECT_TRUE(run->intent->ctx.Done());
      EXPECT_FALSE(run->intent->explicit_stop);
    }
    RuntimePeer::JoinTasks(*rt_);
    EXPECT_EQ(fakes_.guard->CountOf("Close"), 1);
    EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);
    EXPECT_EQ(fakes_.guard->CountOf("RequestStop"), 0);
    expectEnginesStopped();
    const Snapshot s = rt_->Snapshot();
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.traffic_blocked);
    EXPECT_EQ(rt_->Connect(s.epoch, s.generation, kToken, {"best", ""}, false), ErrBusy);

    // The next service process finds the block with no stop recorded: the user may resume.
    rt_ = make();
    const Snapshot next = rt_->Snapshot();
    EXPECT_TRUE(next.resume_required);
    EXPECT_TRUE(next.traffic_blocked);
    EXPECT_EQ(next.phase, Phase::kFailed);
  }
}

TEST_F(RunEndTest, DegradedProtectedConnectionRecoversWithinANewWindow) {
  const auto first = plan({"us-ss"});
  const base::WallTime begin = clock_.Now();
  auto run = connect();
  ASSERT_TRUE(reachesProtected());
  clock_.Advance(5s);

  // The engine falls over; the recovery finds another node and proves it within a 75 s window
  // that starts now, past the end of the first one.
  const auto second = plan({"jp-tuic"});
  ASSERT_NE(first[0].Candidate().node_id, second[0].Candidate().node_id);
  const base::WallTime fell = clock_.Now();
  whileWatching([this] { fakes_.owner->Degrade(); });
  ASSERT_TRUE(fakes_.proof->Log().WaitForCount(2));
  ASSERT_TRUE(reachesProtected());

  Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.generation, 2);  // "recover", not a new "begin"
  EXPECT_EQ(s.candidate, second[0].Candidate());
  EXPECT_EQ(s.failure_code, FailureCode());
  EXPECT_EQ(RuntimePeer::CurrentRun(*rt_), run);
  // The only candidate of the recovery has the whole of the new window.
  const auto proof = fakes_.proof->Log().Calls().at(1);
  ASSERT_TRUE(proof.deadline);
  EXPECT_GE(*proof.deadline, fell + kAttemptBudget);
  EXPECT_LE(*proof.deadline, fell + kWatchPeriod + kAttemptBudget);
  EXPECT_GT(*proof.deadline, begin + kAttemptBudget);
  EXPECT_EQ(fakes_.owner->CountOf("Stop"), 1);  // the fallen engine, before the new one
  EXPECT_EQ(fakes_.guard->CountOf("Retire"), 1);
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);  // the block held throughout

  ASSERT_EQ(rt_->Stop(epoch(), 2), base::Error());
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(rt_->Snapshot().phase, Phase::kIdle);
}

// A protected connection outlives its plan: half-way through a document's life (the lead before
// the expiry is two minutes at most) the run plans afresh and moves to the new document as a
// selection change does, on the same node, with the block kept and no "idle" in between.
TEST_F(RunEndTest, ProtectedConnectionMovesToAFreshPlanBeforeEachExpiry) {
  constexpr auto kLife = 60s;
  // The fake clock crosses each half-minute in watch-period steps; a re-proof begun on the way
  // would see its own time limit pass before it looked, so none is due within the test.
  RuntimePeer::SetProofInterval(*rt_, 24h);
  fakes_.owner->EndRunsAtExpiry(&clock_);
  const auto first = planExpiringAt({"us-ss", "jp-tuic"}, clock_.Now() + kLife);
  auto run = connect();
  ASSERT_TRUE(reachesProtected());

  base::WallTime expires = clock_.Now() + kLife;
  const base::WallTime first_expiry = expires;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(clock_.BlockUntilWaiters(2));  // the watch's tickers
    const base::WallTime due = expires - kLife / 2;
    planExpiringAt({"us-ss", "jp-tuic"}, due + kLife);
    clock_.Advance(due - clock_.Now());
    ASSERT_TRUE(fakes_.planner->Log().WaitForCount(static_cast<size_t>(round) + 1));
    EXPECT_EQ(fakes_.planner->Log().Calls().back().at, due);
    EXPECT_FALSE(fakes_.planner->Log().Calls().back().want_map_origin);
    ASSERT_TRUE(reachesProtected());
    const Snapshot s = rt_->Snapshot();
    EXPECT_EQ(s.generation, 1 + round);  // a "recover" each time, never a "disconnect"
    EXPECT_EQ(s.candidate, first[0].Candidate());
    EXPECT_EQ(s.failure_code, FailureCode());
    EXPECT_EQ(RuntimePeer::CurrentRun(*rt_), run);
    expires = due + kLife;
  }
  // Three of the documents in use have expired meanwhile; their engines were stopped first.
  EXPECT_GE(clock_.Now(), first_expiry + kLife);
  EXPECT_EQ(fakes_.owner->CountOf("Stop"), 4);
  EXPECT_EQ(fakes_.guard->CountOf("Admit"), 1);
  EXPECT_EQ(fakes_.guard->CountOf("RequestStop"), 0);
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);
  ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
}

// A document that expires before the watch next looks (as after a suspend, or a plan that was
// short-lived from the start): the engine run has ended with it, and the recovery plans anew
// instead of giving the connection up.
TEST_F(RunEndTest, RecoveryPastTheDocumentsExpiryPlansAnew) {
  fakes_.owner->EndRunsAtExpiry(&clock_);
  planExpiringAt({"us-ss"}, clock_.Now() + kWatchPeriod / 2);
  auto run = connect();
  ASSERT_TRUE(reachesProtected());
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  const auto fresh = planExpiringAt({"us-ss"}, clock_.Now() + 1h);
  clock_.Advance(kWatchPeriod);
  ASSERT_TRUE(fakes_.planner->Log().WaitForCount(2));
  ASSERT_TRUE(reachesProtected());
  const Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.generation, 2);
  EXPECT_EQ(s.candidate, fresh[0].Candidate());
  EXPECT_EQ(RuntimePeer::CurrentRun(*rt_), run);
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);
  ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
  expectEnginesStopped();
}

TEST_F(RunEndTest, UnfinishedCleanupLatchesTheRuntime) {
  plan({"us-ss"});
  auto run = connect();
  ASSERT_TRUE(reachesProtected());
  fakes_.owner->FailStop(base::Error::New("engine process would not exit"));
  ASSERT_EQ(rt_->Stop(epoch(), 1), base::Error());
  ASSERT_TRUE(ended(run));

  const Snapshot s = rt_->Snapshot();
  EXPECT_TRUE(s.cleanup_failed);
  EXPECT_TRUE(s.busy);  // the run stays current for good
  EXPECT_EQ(s.failure_code, FailureCode(Failure::kCleanup));
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);  // an unclean run never lifts the block
  EXPECT_EQ(rt_->Connect(s.epoch, s.generation, kToken, {"best", ""}, false), ErrBusy);
  EXPECT_EQ(rt_->Close(base::Context::Background()), ErrCleanupNotProven);
  EXPECT_EQ(fakes_.guard->CountOf("Close"), 0);
  RuntimePeer::JoinTasks(*rt_);
}

// A protected connection whose recovery finds no working candidate: the run ends "failed" with a
// failure a retry may cure, and a reconnect is scheduled.
std::shared_ptr<runtime::Run> loseProtectedConnection(RunEndTest& t) {
  t.plan({"us-ss"});
  auto run = t.connect();
  EXPECT_TRUE(t.reachesProtected());
  t.fakes_.owner->FailBegin(base::Error::New("engine refused"));
  t.whileWatching([&t] { t.fakes_.owner->Degrade(); });
  EXPECT_TRUE(t.ended(run));
  return run;
}

TEST_F(RunEndTest, ReconnectsBackOffTwoFourEightSixteenThenThirty) {
  auto run = loseProtectedConnection(*this);
  Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.phase, Phase::kRecovering);
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.failure_code, FailureCode(Failure::kNetworkWait));
  EXPECT_EQ(rt_->Connect(s.epoch, s.generation, kToken, {"best", ""}, false), ErrBusy);

  // Each reconnect's run fails again before "protected", so the count goes on growing.
  const std::chrono::seconds expected[] = {2s, 4s, 8s, 16s, 30s, 30s};
  size_t calls = fakes_.planner->Log().Count();
  for (const auto delay : expected) {
    SCOPED_TRACE(delay.count());
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the reconnect task's wait, nothing else
    const base::WallTime lost = clock_.Now();
    fakes_.planner->HoldUntilReleased();
    clock_.Advance(delay - 1ms);
    clock_.Advance(1ms);
    ASSERT_TRUE(fakes_.planner->Log().WaitForCount(++calls));
    EXPECT_EQ(fakes_.planner->Log().Calls().back().at, lost + delay);
    EXPECT_FALSE(fakes_.planner->Log().Calls().back().want_map_origin);
    auto next = RuntimePeer::CurrentRun(*rt_);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, run);
    EXPECT_EQ(next->intent, run->intent);  // the same wish to stay connected, the same guard id
    EXPECT_EQ(rt_->Snapshot().phase, Phase::kPreparing);
    fakes_.planner->Release();
    ASSERT_TRUE(ended(next));
  }
  EXPECT_EQ(fakes_.guard->CountOf("Admit"), 1);
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);

  // Once protected again the count starts over.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  fakes_.owner->FailBegin({});
  fakes_.planner->HoldUntilReleased();
  clock_.Advance(30s);
  ASSERT_TRUE(fakes_.planner->Log().WaitForCount(++calls));
  fakes_.planner->Release();
  ASSERT_TRUE(reachesProtected());
  EXPECT_EQ(rt_->Snapshot().failure_code, FailureCode());
  auto last = RuntimePeer::CurrentRun(*rt_);
  fakes_.owner->FailBegin(base::Error::New("engine refused"));
  whileWatching([this] { fakes_.owner->Degrade(); });
  ASSERT_TRUE(ended(last));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  const base::WallTime lost = clock_.Now();
  clock_.Advance(2s);
  ASSERT_TRUE(fakes_.planner->Log().WaitForCount(calls + 2));  // the recovery's, the reconnect's
  EXPECT_EQ(fakes_.planner->Log().Calls().back().at, lost + 2s);
  ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
}

TEST_F(RunEndTest, StopWhileAReconnectWaitsEndsAtIdle) {
  auto run = loseProtectedConnection(*this);
  const Snapshot s = rt_->Snapshot();
  ASSERT_EQ(s.phase, Phase::kRecovering);
  ASSERT_EQ(rt_->Stop(s.epoch, s.generation), base::Error());
  // The task wakes at the stop, finds its intent ended and finishes the stop; Close waits for it.
  EXPECT_EQ(rt_->Close(base::Context::Background()), base::Error());
  const Snapshot after = rt_->Snapshot();
  EXPECT_EQ(after.phase, Phase::kIdle);
  EXPECT_FALSE(after.busy || after.traffic_blocked);
  EXPECT_TRUE(run->intent->ctx.Done());
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 1);
  EXPECT_EQ(fakes_.planner->Log().Count(), 2u);  // no reconnect was made
  RuntimePeer::JoinTasks(*rt_);
}

// A reconnect that comes to nothing drops the intent, and the snapshot no longer reads
// "network_wait": it names why the connection was lost, or why the reconnect could not follow.
TEST_F(RunEndTest, AReconnectGivenUpSaysWhyItEnded) {
  struct {
    const char* name;
    std::function<void(RunEndTest&, const std::shared_ptr<runtime::Run>&)> during_wait;
    FailureCode code;
  } cases[] = {
      {"stopped while waiting",
       [](RunEndTest& t, const std::shared_ptr<runtime::Run>&) {
         const Snapshot s = t.rt_->Snapshot();
         ASSERT_EQ(t.rt_->Stop(s.epoch, s.generation), base::Error());
       },
       FailureCode(Failure::kNativeStart)},
      {"no new run may start",
       [](RunEndTest& t, const std::shared_ptr<runtime::Run>&) {
         RuntimePeer::SetCleanupFailed(*t.rt_);
         ASSERT_TRUE(t.clock_.BlockUntilWaiters(1));
         t.clock_.Advance(2s);
       },
       FailureCode(Failure::kNativeStart)},
      {"the old lease cannot be given back",
       [](RunEndTest& t, const std::shared_ptr<runtime::Run>& run) {
         t.fakes_.leases->ScriptClose({apiError(403)});
         RuntimePeer::SetPendingLease(*t.rt_, *run->intent, base::Uuid{{1, 2, 3}});
         ASSERT_TRUE(t.clock_.BlockUntilWaiters(1));
         t.clock_.Advance(2s);
         ASSERT_TRUE(t.fakes_.leases->WaitFor("Close", 1));
       },
       FailureCode(Failure::kLease)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_ = FakeCollaborators(&clock_);
    rt_ = make();
    auto run = loseProtectedConnection(*this);
    ASSERT_EQ(rt_->Snapshot().failure_code, FailureCode(Failure::kNetworkWait));
    c.during_wait(*this, run);
    RuntimePeer::JoinTasks(*rt_);
    const Snapshot s = rt_->Snapshot();
    EXPECT_EQ(s.failure_code, c.code);
    EXPECT_NE(s.phase, Phase::kRecovering);
    EXPECT_TRUE(run->intent->ctx.Done());
    EXPECT_EQ(fakes_.planner->Log().Count(), 2u);  // no reconnect was made
  }
}

TEST_F(RunEndTest, OnlyACurableLossOfAProtectedConnectionReconnects) {
  struct {
    const char* name;
    base::Error recovery_error;  // what the recovery's planner answers
    FailureCode code;
  } cases[] = {
      {"refused", PreparationFailed("bootstrap", apiError(400)),
       FailureCode::FromText("bootstrap_http_400")},
      {"not implemented", PreparationFailed("recommendations", apiError(501)),
       FailureCode::FromText("recommendations_http_501")},
      {"nonsense", PreparationFailed("plan", account::ErrInvalidResponse),
       FailureCode::FromText("plan_invalid_response")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_ = FakeCollaborators(&clock_);
    rt_ = make();
    plan({"us-ss"});
    auto run = connect();
    ASSERT_TRUE(reachesProtected());
    fakes_.planner->Answer(base::Fail(c.recovery_error));
    whileWatching([this] { fakes_.owner->Degrade(); });
    ASSERT_TRUE(ended(run));
    const Snapshot s = rt_->Snapshot();
    EXPECT_EQ(s.failure_code, c.code);
    EXPECT_EQ(s.phase, Phase::kFailed);
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(run->intent->ctx.Done());
    EXPECT_EQ(fakes_.planner->Log().Count(), 2u);  // tried once, not again after 2 s
    // No intent is left: the user may connect again.
    EXPECT_EQ(rt_->Connect(s.epoch, s.generation, kToken, {"best", ""}, false), base::Error());
    ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
  }
}

TEST_F(RunEndTest, SelectionChangesKeepTheTunnelUp) {
  plan({"us-ss", "jp-tuic"});
  auto run = connect();
  ASSERT_TRUE(reachesProtected());

  // Pinning the country in use touches neither the engine nor the state.
  ASSERT_EQ(rt_->PinCountry(epoch(), 1, "US"), base::Error());
  Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.selection, (autoconnect::Selection{"country", "US"}));
  EXPECT_EQ(s.phase, Phase::kProtected);
  EXPECT_EQ(s.generation, 1);
  EXPECT_EQ(fakes_.owner->CountOf("Stop"), 0u);

  // Another country moves the same run there through a recovery: no disconnect, no stop of the
  // guard, the same intent.
  const auto jp = plan({"jp-tuic"});
  fakes_.planner->HoldUntilReleased();
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  ASSERT_EQ(rt_->ChangeSelection(epoch(), 1, {"country", "JP"}), base::Error());
  EXPECT_EQ(rt_->Snapshot().phase, Phase::kRecovering);
  ASSERT_TRUE(fakes_.planner->Log().WaitForCount(2));
  EXPECT_EQ(fakes_.planner->Log().Calls().back().selection,
            (autoconnect::Selection{"country", "JP"}));
  fakes_.planner->Release();
  ASSERT_TRUE(reachesProtected());
  s = rt_->Snapshot();
  EXPECT_EQ(s.generation, 2);  // "begin" and "recover", nothing else
  EXPECT_EQ(s.candidate, jp[0].Candidate());
  EXPECT_EQ(RuntimePeer::CurrentRun(*rt_), run);
  EXPECT_EQ(fakes_.guard->CountOf("Admit"), 1);
  EXPECT_EQ(fakes_.guard->CountOf("RequestStop"), 0);
  EXPECT_EQ(fakes_.guard->CountOf("Stop"), 0);
  ASSERT_EQ(rt_->Close(base::Context::Background()), base::Error());
}

TEST_F(RunEndTest, EveryFailureCodeNamesItsCause) {
  struct {
    const char* cause;
    std::function<void(RunEndTest&)> arrange;
    FailureCode code;
  } cases[] = {
      {"the guard refuses to start",
       [](RunEndTest& t) { t.fakes_.guard->FailWith("Start", base::Error::New("nft")); },
       Failure::kTrafficProtection},
      {"the guard refuses the candidate",
       [](RunEndTest& t) { t.fakes_.guard->FailWith("SetCandidate", base::Error::New("nft")); },
       Failure::kTrafficProtection},
      {"no lease is granted",
       [](RunEndTest& t) {
         t.fakes_.leases->SetEnabled(true);
         t.fakes_.leases->ScriptAcquire({base::Fail(apiError(400))});
       },
       Failure::kLease},
      {"the plan is empty", [](RunEndTest& t) { t.fakes_.planner->Answer(Plan{}); },
       Failure::kPreparation},
      {"the planner fails without a stage",
       [](RunEndTest& t) { t.fakes_.planner->Answer(base::Fail(account::ErrUnreachable)); },
       Failure::kPreparation},
      {"the bootstrap is refused with 503",
       [](RunEndTest& t) {
         t.fakes_.planner->Answer(base::Fail(PreparationFailed(kStageBootstrap, apiError(503))));
       },
       FailureCode::FromText("bootstrap_http_503")},
      {"the recommendations reach no origin",
       [](RunEndTest& t) {
         t.fakes_.planner->Answer(
             base::Fail(PreparationFailed(kStageRecommendations, account::ErrUnreachable)));
       },
       FailureCode::FromText("recommendations_transport")},
      {"no candidate is supported",
       [](RunEndTest& t) {
         t.fakes_.planner->Answer(
             base::Fail(PreparationFailed(kStagePlan, account::ErrNoSupportedCandidate)));
       },
       FailureCode::FromText("plan_no_candidate")},
      {"the engine does not start",
       [](RunEndTest& t) { t.fakes_.owner->FailBegin(base::Error::New("no tun")); },
       Failure::kNativeStart},
      {"no traffic passes",
       [](RunEndTest& t) { t.fakes_.proof->Script({base::Error::New("no answer")}); },
       Failure::kTraffic},
      {"the engine does not stop",
       [](RunEndTest& t) {
         t.fakes_.proof->Script({base::Error::New("no answer")});
         t.fakes_.owner->FailStop(base::Error::New("stuck"));
       },
       Failure::kCleanup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    fakes_ = FakeCollaborators(&clock_);
    rt_ = make();
    plan({"us-ss"});
    c.arrange(*this);
    connect();
    RuntimePeer::JoinTasks(*rt_);  // the run has ended by itself
    EXPECT_EQ(rt_->Snapshot().failure_code, c.code);
  }
}

}  // namespace
}  // namespace quilo::runtime
