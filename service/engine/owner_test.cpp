/*
 * Takes an Owner through whole runs against scripted instances and a fake clock, with no engine or
 * network involved. ownerOf builds an owner whose factory hands out a prepared instance; a test
 * then begins a run, waits for a state, stops, expires or proves it, and reads the instance's
 * counters. The events work in pairs across threads: the instance sets closing and in_proof when
 * the owner gets there, and the test sets the release events to let it go on. A held start or
 * close must be released before the owner is destroyed, because its destructor waits for the run's
 * tasks.
 */
#include "service/engine/owner.h"
#include "service/engine/testing/owner_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "base/fake_clock.h"
#include "service/engine/document_builder.h"
#include "service/engine/errors.h"
#include "service/engine/proof_failure.h"

namespace quilo::engine {
namespace {

using namespace std::chrono_literals;

// An instance that records what the owner did with it. Its close and its proof can be held until
// the test lets them go.
class FakeInstance : public NativeInstance, public TrafficProver {
 public:
  base::Error start_result;
  base::Error close_result;
  bool hold_start = false;  // set before the run starts: Start waits for release_start
  bool hold_close = false;  // set before the run starts
  bool hold_proof = false;  // ProveTraffic waits for its context to end

  base::Error Start() override {
    ++starts;
    // Waits on a background context, so stopping the run does not cut a held start short; only the
    // test's release does.
    if (hold_start) (void)release_start.Wait(base::Context::Background());
    return start_result;
  }
  base::Error CloseAndWait() override {
    ++closes;
    // Notes whether a proof is inside ProveTraffic at this moment, and does so before closing is
    // set, so a test woken by that event already finds the answer.
    closed_under_proof = proving.load();
    closing.Set();
    if (hold_close) (void)release_close.Wait(base::Context::Background());
    return close_result;
  }
  base::Error ProveTraffic(const base::Context& ctx) override {
    // Set before in_proof, so a test that has waited for the event knows that a close from now on
    // would be caught as one under a proof.
    proving = true;
    in_proof.Set();
    // A held proof reports its context's error instead of this scripted result.
    base::Error err = proof_result;
    if (hold_proof) {
      ctx.Wait();
      err = ctx.Err();
    }
    // Cleared before returning. The owner counts the proof out only after the prover has returned,
    // so a close that waits properly sees false.
    proving = false;
    return err;
  }
  TrafficProver* Prover() override { return this; }

  // The counters and flags are atomic because the owner's tasks and the proving threads write them
  // while the test reads them.
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};
  std::atomic<bool> proving{false};
  std::atomic<bool> closed_under_proof{false};
  // Not atomic, so it may be changed only while no proof is running.
  base::Error proof_result;
  base::Event closing;
  base::Event release_close;
  base::Event release_start;
  base::Event in_proof;
};

// An instance without a traffic proof of its own.
class BareInstance : public NativeInstance {
 public:
  // Prover is not overridden here, which is the difference from FakeInstance that the last test
  // depends on.
  base::Error Start() override { return {}; }
  base::Error CloseAndWait() override { return {}; }
};

// The expiry is counted from the fake clock's present, so a lifetime of 0s gives an expiry equal
// to now, which Begin already refuses. Begin asks of the configuration only that it is not empty,
// so "{}" will do.
Document doc(base::Clock& clock, std::chrono::seconds lifetime = 3600s,
             std::string config = "{}") {
  const base::Time expires = *base::Time::FromSystemClock(clock.Now()).Add(lifetime);
  return DocumentBuilder::Make(std::move(config), expires, {}, 1, std::nullopt, {});
}

struct OwnerFixture : ::testing::Test {
  // An owner whose factory hands out instance (and error) to every run.
  std::unique_ptr<Owner> ownerOf(std::shared_ptr<NativeInstance> instance,
                                 base::Error error = {}) {
    OwnerOptions o;
    o.clock = &clock;
    // Captured by value, since the factory outlives this call. Every run of the owner gets the
    // same instance, so its counters add up over several runs.
    o.create = [instance, error](const base::Context&, const Document&) {
      return NewInstanceResult{instance, error};
    };
    return std::make_unique<Owner>(std::move(o));
  }

  // The owner keeps only a pointer to this clock. As a fixture member it outlives the owners,
  // which are locals of the test bodies.
  base::FakeClock clock;
};

TEST_F(OwnerFixture, BeginRefusesBadDocumentsAndASecondRun) {
  auto instance = std::make_shared<FakeInstance>();
  auto owner = ownerOf(instance);
  EXPECT_EQ(owner->Snapshot(), (Snapshot{"", State::kIdle, false}));
  EXPECT_EQ(owner->Begin(doc(clock, 3600s, "")).error(), ErrConfigurationRejected);
  EXPECT_EQ(owner->Begin(doc(clock, 0s)).error(), ErrConfigurationRejected);

  auto first = owner->Begin(doc(clock));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
  EXPECT_EQ(owner->Begin(doc(clock)).error(), ErrCleanupOrConnectionPending);
  // A bad document is refused for what it is, whatever the state.
  EXPECT_EQ(owner->Begin(doc(clock, 0s)).error(), ErrConfigurationRejected);

  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));
  EXPECT_EQ(owner->Snapshot(), (Snapshot{*first, State::kRunningUnverified, false}));
  EXPECT_EQ(instance->starts, 1);
  // Stop returns only after the execution task has cleared the current run, so the next Begin is
  // accepted at once, without waiting for a state.
  EXPECT_FALSE(owner->Stop(base::Context(), *first));
  auto second = owner->Begin(doc(clock));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(OwnerFixture, ADocumentThatExpiresEndsItsRunWithoutStop) {
  auto instance = std::make_shared<FakeInstance>();
  // Holding the close keeps the run in its stopping state long enough to be looked at.
  instance->hold_close = true;
  auto owner = ownerOf(instance);
  auto gen = owner->Begin(doc(clock, 1s));
  ASSERT_TRUE(gen);
  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));
  // Moves the clock exactly to the expiry: begun with a lifetime of 1s and advanced by 1s, the run
  // reaches its deadline and ends with no call to Stop.
  clock.Advance(1s);
  ASSERT_FALSE(instance->closing.Wait(base::Context()));
  EXPECT_EQ(owner->Snapshot().state, State::kStopping);
  instance->release_close.Set();
  ASSERT_TRUE(testing::Reaches(*owner, State::kIdle));
  // An idle snapshot still names the run that ended; an expiry is not a failed start.
  EXPECT_EQ(owner->Snapshot(), (Snapshot{*gen, State::kIdle, false}));
  EXPECT_EQ(instance->closes, 1);
}

TEST_F(OwnerFixture, AFailedCreationOrStartIsShownAndItsInstanceStillClosed) {
  struct Case {
    const char* what;
    bool with_instance;
    base::Error factory_error;
    base::Error start_error;
    int starts;
    int closes;
  };
  // The last two numbers are the expected starts and closes. An error from the factory skips
  // Start, yet an instance that came with it is closed (0, 1). No instance and no error is treated
  // as a failed start with nothing to close (0, 0).
  const Case cases[] = {
      {"instance and error", true, ErrStartFailed, {}, 0, 1},
      {"error alone", false, ErrConfigurationRejected, {}, 0, 0},
      {"no instance, no error", false, {}, {}, 0, 0},
      {"start fails", true, {}, ErrStartFailed, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new instance for each case starts the counters at 0. In the cases without an instance the
    // owner never sees it, so they must stay there.
    auto instance = std::make_shared<FakeInstance>();
    instance->start_result = c.start_error;
    auto owner = ownerOf(c.with_instance ? instance : nullptr, c.factory_error);
    auto gen = owner->Begin(doc(clock));
    // Begin succeeds even in these cases, because creation and start happen later on the execution
    // task. The failure shows only in the snapshot.
    ASSERT_TRUE(gen);
    ASSERT_TRUE(testing::Reaches(*owner, State::kIdle));
    EXPECT_EQ(owner->Snapshot(), (Snapshot{*gen, State::kIdle, true}));
    // Read before the Begin below, which would start and close the same instance again.
    EXPECT_EQ(instance->starts, c.starts);
    EXPECT_EQ(instance->closes, c.closes);
    // The failed run ended cleanly: a new one may begin.
    EXPECT_TRUE(owner->Begin(doc(clock)));
  }
}

TEST_F(OwnerFixture, StopNamesItsGeneration) {
  auto instance = std::make_shared<FakeInstance>();
  auto owner = ownerOf(instance);
  // Before the first run the snapshot's generation is "" and its state idle, so an empty argument
  // would match it. Stop refuses the empty one explicitly.
  EXPECT_EQ(owner->Stop(base::Context(), ""), ErrGenerationRejected);
  auto gen = owner->Begin(doc(clock));
  ASSERT_TRUE(gen);
  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));
  EXPECT_EQ(owner->Stop(base::Context(), "0123"), ErrGenerationRejected);
  EXPECT_EQ(owner->Snapshot().state, State::kRunningUnverified);  // nothing changed

  EXPECT_FALSE(owner->Stop(base::Context(), *gen));
  EXPECT_EQ(owner->Snapshot(), (Snapshot{*gen, State::kIdle, false}));
  EXPECT_EQ(instance->closes, 1);
  // After a clean end the same generation stops again; no other does.
  EXPECT_FALSE(owner->Stop(base::Context(), *gen));
  EXPECT_EQ(owner->Stop(base::Context(), "0123"), ErrGenerationRejected);
  EXPECT_EQ(owner->Stop(base::Context(), ""), ErrGenerationRejected);
}

TEST_F(OwnerFixture, AStopWhoseContextEndsFirstLeavesTheRunToFinish) {
  auto instance = std::make_shared<FakeInstance>();
  instance->hold_close = true;
  auto owner = ownerOf(instance);
  auto gen = owner->Begin(doc(clock));
  ASSERT_TRUE(gen);
  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Error stopped;
  // The init-capture gives the thread its own copy of the context. The result is read only after
  // the join.
  std::thread stopper([&, ctx = ctx] { stopped = owner->Stop(ctx, *gen); });
  // Nothing but the Stop on the other thread ends this run, so once the close has begun, that Stop
  // has already cancelled the run and cancelling its context can only cut its waiting short.
  ASSERT_FALSE(instance->closing.Wait(base::Context()));
  cancel();
  stopper.join();
  EXPECT_EQ(stopped, base::ErrCanceled);
  EXPECT_EQ(owner->Snapshot().state, State::kStopping);
  instance->release_close.Set();
  ASSERT_TRUE(testing::Reaches(*owner, State::kIdle));
}

TEST_F(OwnerFixture, AFailedCleanupBlocksTheOwnerForGood) {
  auto instance = std::make_shared<FakeInstance>();
  instance->close_result = base::Error::New("close failed");
  auto owner = ownerOf(instance);
  auto gen = owner->Begin(doc(clock));
  ASSERT_TRUE(gen);
  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));
  EXPECT_EQ(owner->Stop(base::Context(), *gen), ErrCleanupNotProven);
  EXPECT_EQ(owner->Snapshot(), (Snapshot{*gen, State::kCleanupFailed, false}));
  // The failed run stays current with its result kept: each Stop reads the same error again,
  // without a second close, and each Begin is turned away. Done twice to show that asking does not
  // change the answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(owner->Begin(doc(clock)).error(), ErrCleanupOrConnectionPending);
    EXPECT_EQ(owner->Stop(base::Context(), *gen), ErrCleanupNotProven);
    EXPECT_EQ(owner->Stop(base::Context(), "0123"), ErrGenerationRejected);
    EXPECT_EQ(owner->VerifyTraffic(base::Context(), *gen), ErrGenerationRejected);
  }
  // Far past the document's hour of life. The deadline has no further effect on a run that has
  // already ended.
  clock.Advance(24h);
  EXPECT_EQ(owner->Snapshot().state, State::kCleanupFailed);
  EXPECT_EQ(instance->closes, 1);
}

TEST_F(OwnerFixture, AStopDuringCreationNeverStartsTheInstance) {
  auto instance = std::make_shared<FakeInstance>();
  base::Event creating;
  base::Event release;
  OwnerOptions o;
  o.clock = &clock;
  // The factory uses the test's locals by reference. They are declared before the owner, so the
  // owner and its tasks are gone before they are.
  o.create = [&](const base::Context&, const Document&) {
    creating.Set();
    (void)release.Wait(base::Context());
    return NewInstanceResult{instance, {}};
  };
  Owner owner(std::move(o));
  auto gen = owner.Begin(doc(clock));
  ASSERT_TRUE(gen);
  ASSERT_FALSE(creating.Wait(base::Context()));
  EXPECT_EQ(owner.Snapshot().state, State::kStarting);
  // A stop that does not wait: "stopping" shows at once, with the factory still at work.
  auto [ended, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call: Stop still marks the run as stopping and cancels it first, and only
  // its wait for the end gives up.
  cancel();
  EXPECT_EQ(owner.Stop(ended, *gen), base::ErrCanceled);
  EXPECT_EQ(owner.Snapshot().state, State::kStopping);
  EXPECT_EQ(owner.VerifyTraffic(base::Context(), *gen), ErrGenerationRejected);
  // The factory now returns a good instance to a run that is over. The execution task skips Start
  // but closes the instance, and start_failed stays false because nothing failed.
  release.Set();
  EXPECT_FALSE(owner.Stop(base::Context(), *gen));
  EXPECT_EQ(owner.Snapshot(), (Snapshot{*gen, State::kIdle, false}));
  EXPECT_EQ(instance->starts, 0);
  EXPECT_EQ(instance->closes, 1);
}

TEST_F(OwnerFixture, StopCancelsAProofAndTheCleanupWaitsForIt) {
  auto instance = std::make_shared<FakeInstance>();
  instance->hold_proof = true;
  auto owner = ownerOf(instance);
  auto gen = owner->Begin(doc(clock));
  ASSERT_TRUE(gen);
  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));
  base::Error proved;
  std::thread prover([&] { proved = owner->VerifyTraffic(base::Context(), *gen); });
  // Makes sure the proof is counted and under way before Stop; otherwise the run could end first
  // and the proof be refused for its generation.
  ASSERT_FALSE(instance->in_proof.Wait(base::Context()));
  EXPECT_FALSE(owner->Stop(base::Context(), *gen));
  prover.join();
  // The proof returned its context's error, but the gate finds the run ended and gives the general
  // answer instead.
  EXPECT_EQ(proved, ErrTrafficNotVerified);
  EXPECT_EQ(instance->closes, 1);
  EXPECT_FALSE(instance->closed_under_proof);
}

TEST_F(OwnerFixture, TheGateDecidesByTheRunAndTheProversOutcome) {
  auto instance = std::make_shared<FakeInstance>();
  // Keeps the owner in its starting state for the first check below.
  instance->hold_start = true;
  auto owner = ownerOf(instance);
  auto gen = owner->Begin(doc(clock));
  ASSERT_TRUE(gen);
  EXPECT_EQ(owner->VerifyTraffic(base::Context(), *gen), ErrGenerationRejected);  // starting
  instance->release_start.Set();
  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));

  auto returning = [](base::Error err) {
    return [err](const base::Context&, NativeInstance&) { return err; };
  };
  // The gate checks the run's context before it calls the prover, not the caller's, so with this
  // ended context the prover still runs. Its success is then thrown away because the proof's
  // context is over.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  struct Case {
    const char* what;
    std::string generation;
    base::Context ctx;
    InstanceProver prover;
    base::Error want;              // compared by identity, unless a stage is wanted
    std::string stage;             // the stage passed on
  };
  const std::vector<Case> cases = {
      {"success", *gen, base::Context(), returning({}), {}, ""},
      {"another generation", "0123", base::Context(), returning({}), ErrGenerationRejected, ""},
      {"empty generation", "", base::Context(), returning({}), ErrGenerationRejected, ""},
      {"a proof failure keeps its stage", *gen, base::Context(),
       returning(ProofFailed(ProofStage::kDNSDeadline)), {}, "dns_deadline"},
      {"a wrapped proof failure too", *gen, base::Context(),
       returning(base::Wrap(ProofFailed(ProofStage::kBindFailed), "bound: %w")), {},
       "bind_failed"},
      {"any other error", *gen, base::Context(), returning(ErrStartFailed),
       ErrTrafficNotVerified, ""},
      {"success after the caller gave up", *gen, ended, returning({}), ErrTrafficNotVerified,
       ""},
      {"the prover sees the caller's end", *gen, ended,
       [](const base::Context& ctx, NativeInstance&) { return ctx.Err(); },
       ErrTrafficNotVerified, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = owner->verifyTraffic(c.ctx, c.generation, c.prover);
    // Proof failures are compared by their stage, since each is an error of its own; they must
    // still count as ErrTrafficNotVerified for callers that only ask that.
    if (!c.stage.empty()) {
      ASSERT_TRUE(ProofStageOf(err));
      EXPECT_EQ(json::EnumName(*ProofStageOf(err)), c.stage);
      EXPECT_TRUE(base::Is(err, ErrTrafficNotVerified));
    } else {
      EXPECT_EQ(err, c.want) << err.Text();
    }
  }
  // The public proofs: the instance's own, and the guarded one, which needs a native instance.
  instance->proof_result = ProofFailed(ProofStage::kResponseInvalid);
  EXPECT_EQ(ProofStageOf(owner->VerifyTraffic(base::Context(), *gen)),
            ProofStage::kResponseInvalid);
  // FakeInstance names no guarded interface, so the guarded proof fails before it looks for an
  // adapter and admit is never called.
  bool admitted = false;
  EXPECT_EQ(owner->VerifyGuardedTraffic(base::Context(), *gen,
                                        [&](uint64_t) {
                                          admitted = true;
                                          return base::Error();
                                        }),
            ErrTrafficNotVerified);
  EXPECT_FALSE(admitted);
  EXPECT_EQ(owner->Snapshot().state, State::kRunningUnverified);  // proofs change no state

  // A success that comes back after the run ended meanwhile does not count.
  std::thread stopper;
  base::Error late = owner->verifyTraffic(
      base::Context(), *gen, [&](const base::Context& ctx, NativeInstance&) {
        // Stop needs a thread of its own: it waits for the proof count to reach 0, and this prover
        // is the proof being counted, so calling it here directly would wait forever.
        stopper = std::thread([&] { EXPECT_FALSE(owner->Stop(base::Context(), *gen)); });
        ctx.Wait();  // the stop ends the run, and with it this proof's context
        return base::Error();
      });
  stopper.join();
  // The prover reported success, but the run's context had ended by then, and the gate checks that
  // before it looks at the result.
  EXPECT_EQ(late, ErrTrafficNotVerified);
  ASSERT_TRUE(testing::Reaches(*owner, State::kIdle));
}

// The run itself is in order and reaches its running state; only the proof is refused, because the
// instance offers no prover.
TEST_F(OwnerFixture, AnInstanceWithoutAProofIsNeverVerified) {
  auto owner = ownerOf(std::make_shared<BareInstance>());
  auto gen = owner->Begin(doc(clock));
  ASSERT_TRUE(gen);
  ASSERT_TRUE(testing::Reaches(*owner, State::kRunningUnverified));
  EXPECT_EQ(owner->VerifyTraffic(base::Context(), *gen), ErrTrafficNotVerified);
}

}  // namespace
}  // namespace quilo::engine
