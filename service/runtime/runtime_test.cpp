/*
 * Checks the commands and the snapshot of a connection runtime built over a fake guard and a fake
 * clock. A test plants a state, a run or a waiting intent through the peer, issues a command with
 * an epoch and generation, then reads the reply, the snapshot, the planted objects and the fake
 * guard's call counts. The fixture's guard and runtime are shared by its helpers: a case that
 * wants a clean guard replaces the guard first and builds the runtime second. Epoch and generation
 * must match the planted state, or the command is answered as stale before the rule under test is
 * reached.
 */
#include "service/runtime/runtime.h"

#include <gtest/gtest.h>

#include <set>

#include "base/fake_clock.h"
#include "base/random.h"
#include "service/runtime/testing/fakes.h"
#include "service/runtime/testing/runtime_peer.h"

namespace quilo::runtime {
namespace {

using autoconnect::Candidate;
using autoconnect::Phase;
using autoconnect::Selection;
using testing::FakeGuard;
using testing::RuntimePeer;

// The order matters, because tests pick a candidate by index: 0 is the server in DE that a
// protected run uses, 1 is the one in NL.
const std::vector<Candidate> kCandidates = {
    {"p-de", "5d3c9a8e-2b1f-4c6d-8e7f-0a1b2c3d4e5f", "DE", "vless-tcp-reality"},
    {"p-nl", "6e4d0b9f-3c2a-4d7e-9f80-1b2c3d4e5f60", "NL", "hysteria2-udp"},
};
const MapOrigin kOrigin{"DE", 52, 13, "coarse_ip"};
const base::Secret kToken("device-token-0123456789");

// Builds a reducer state to plant. An index of 0 or more also fills in the candidate list, so that
// the index points at something: state(3, kFailed, 0, 1) stands on the NL candidate, while
// state(3, kIdle) has index -1 and an empty list.
autoconnect::State state(int64_t gen, Phase phase, int64_t deadline = 0, int index = -1) {
  autoconnect::State s{1, gen, phase, deadline, {}, index};
  if (index >= 0) s.candidates = kCandidates;
  return s;
}

class RuntimeTest : public ::testing::Test {
 public:
  void SetUp() override { rt_ = make(); }

  // Uses whatever guard the fixture holds at this moment, so replacing the guard afterwards would
  // leave the test scripting one that the runtime does not use. The check is non-fatal because a
  // fatal one cannot stand in a function that returns a value; after a failure the caller gets
  // null.
  std::unique_ptr<Runtime> make() {
    auto rt = Runtime::New(testing::FakeRuntimeOptions(guard_, &clock_));
    EXPECT_TRUE(rt.has_value()) << rt.error().Text();
    return rt ? std::move(*rt) : nullptr;
  }
  // Both helpers read a fresh snapshot, so a command given epoch() and gen() passes the stale
  // check even after the state was replaced or the runtime rebuilt.
  std::string epoch() { return rt_->Snapshot().epoch; }
  int64_t gen() { return rt_->Snapshot().generation; }

  // A run that reached "protected" on the first candidate (index 0, "DE").
  std::shared_ptr<runtime::Run> protectedRun(bool route_lost = false) {
    // Commands aimed at this run must carry generation 4; the tests use 3 as the stale one.
    RuntimePeer::SetState(*rt_, state(4, Phase::kProtected, 0, 0));
    RuntimePeer::SetSelection(*rt_, {"best", ""});
    RuntimePeer::SetOrigin(*rt_, kOrigin);
    // A selection change is refused as busy without this block, so a test of another rule must
    // leave it set.
    guard_->SetPersistentBlock(true);
    return RuntimePeer::InstallRun(*rt_, {.intent_protected = true, .route_lost = route_lost});
  }

  // Members are destroyed in reverse order, so the runtime, which holds only a plain pointer to
  // the clock, is gone before the clock is.
  base::FakeClock clock_;
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  std::unique_ptr<Runtime> rt_;
};

TEST_F(RuntimeTest, FreshRuntimeIsIdleWithNewEpoch) {
  Snapshot s = rt_->Snapshot();
  ASSERT_EQ(s.epoch.size(), 32u);
  EXPECT_EQ(s.epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.generation, 0);
  EXPECT_EQ(s.phase, Phase::kIdle);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.candidate);
  EXPECT_FALSE(s.origin);
  EXPECT_FALSE(s.resume_required || s.traffic_blocked || s.cleanup_failed);
  EXPECT_EQ(s.selection, (Selection{"", ""}));
  EXPECT_EQ(s.failure_code, FailureCode());

  // A set drops duplicates, so five entries from five runtimes prove that no two epochs were
  // equal.
  std::set<std::string> epochs{s.epoch};
  for (int i = 0; i < 4; ++i) epochs.insert(make()->Snapshot().epoch);
  EXPECT_EQ(epochs.size(), 5u);

  // A request prepared against an earlier runtime is stale here.
  auto next = make();
  EXPECT_EQ(next->Stop(s.epoch, 0), ErrRetiredState);
}

TEST_F(RuntimeTest, ConstructionFailures) {
  {
    // The inner block ends the broken random source before the next cases, which need their
    // failures to come from the factories alone.
    base::ScopedRandomSource broken([](std::string&) { return base::ErrRandomUnavailable; });
    auto rt = Runtime::New(testing::FakeRuntimeOptions(guard_, &clock_));
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error(), ErrConnectionUnavailable);
  }
  const base::Error cause = base::Error::New("account client failed");
  RuntimeOptions options = testing::FakeRuntimeOptions(guard_, &clock_);
  options.factories.account = [&]() -> base::Result<AccountCollaborators> {
    return base::Fail(cause);
  };
  // The account factory's own error must come out unchanged, in contrast to the guard's below,
  // where "no firewall" is replaced by the general unavailable error.
  EXPECT_EQ(Runtime::New(options).error(), cause);

  options = testing::FakeRuntimeOptions(guard_, &clock_);
  options.factories.guard =
      [](const std::shared_ptr<NativeOwner>&) -> base::Result<GuardCollaborators> {
    return base::Fail(base::Error::New("no firewall"));
  };
  EXPECT_EQ(Runtime::New(options).error(), ErrConnectionUnavailable);

  // Options without collaborators: no runtime rather than one without a guard.
  EXPECT_TRUE(base::Is(Runtime::New(RuntimeOptions{}).error(), ErrConnectionUnavailable));
}

// Each row plants its situation in a fresh runtime and lists what the snapshot must then show. The
// columns after the setup are phase, busy, failure code, resume required, traffic blocked and
// whether a candidate is visible.
TEST_F(RuntimeTest, SnapshotOverlays) {
  struct Case {
    const char* name;
    std::function<void(RuntimeTest&)> setup;
    Phase phase;
    bool busy;
    FailureCode failure_code;
    bool resume_required;
    bool traffic_blocked;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"block left by an earlier service",
       [](RuntimeTest& t) { t.guard_->SetPersistentBlock(true); }, Phase::kFailed, false,
       Failure::kTrafficBlocked, true, true, false},
      {"block with a stop pending",
       [](RuntimeTest& t) { t.guard_->SetPersistentBlock(true, true); }, Phase::kFailed, false,
       Failure::kTrafficBlocked, false, true, false},
      {"block keeps an earlier failure code",
       [](RuntimeTest& t) {
         t.guard_->SetPersistentBlock(true);
         // The block alone would report kTrafficBlocked, as in the rows above; a code recorded
         // earlier takes precedence because it tells more about the cause.
         RuntimePeer::SetFailureCode(*t.rt_, Failure::kDeadline);
       },
       Phase::kFailed, false, Failure::kDeadline, true, true, false},
      {"reconnect waiting without a run",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(3, Phase::kIdle));
         RuntimePeer::InstallWaitingIntent(*t.rt_, true);
       },
       Phase::kRecovering, true, FailureCode(), false, false, false},
      {"cancelled waiting intent stays busy but not recovering",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(3, Phase::kIdle));
         // Only the cancel differs from the row above. The intent still occupies the runtime until
         // its reconnect task ends, hence busy, but no reconnect is to be announced any more.
         RuntimePeer::InstallWaitingIntent(*t.rt_, true)->cancel();
       },
       Phase::kIdle, true, FailureCode(), false, false, false},
      {"protected run failed and may reconnect",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(3, Phase::kFailed, 0, 1));
         // The retry flag is what separates this row from the next: with it the stored "failed" is
         // shown as recovering, without it the failure is shown as it is.
         RuntimePeer::InstallRun(*t.rt_, {.intent_protected = true, .retry_network = true});
       },
       Phase::kRecovering, true, FailureCode(), false, false, false},
      {"failed run that may not reconnect",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(3, Phase::kFailed, 0, 1));
         RuntimePeer::InstallRun(*t.rt_, {.intent_protected = true, .retry_network = false});
       },
       Phase::kFailed, true, FailureCode(), false, false, false},
      {"protected shows candidate and origin", [](RuntimeTest& t) { t.protectedRun(); },
       Phase::kProtected, true, FailureCode(), false, true, true},
      {"protected with the route lost", [](RuntimeTest& t) { t.protectedRun(true); },
       Phase::kRecovering, true, FailureCode(), false, true, false},
      {"connecting shows the current candidate",
       [](RuntimeTest& t) {
         // Index 1 makes the NL candidate the expected one. No block is planted, so this row also
         // shows that a current run does not by itself count as blocked traffic.
         RuntimePeer::SetState(*t.rt_, state(3, Phase::kConnecting, 99, 1));
         RuntimePeer::SetOrigin(*t.rt_, kOrigin);
         RuntimePeer::InstallRun(*t.rt_, {});
       },
       Phase::kConnecting, true, FailureCode(), false, false, true},
      {"preparing shows no origin",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(3, Phase::kPreparing, 99));
         // The origin is stored here on purpose: its absence from the snapshot then proves that it
         // is withheld, and not merely that there was none.
         RuntimePeer::SetOrigin(*t.rt_, kOrigin);
         RuntimePeer::InstallRun(*t.rt_, {});
       },
       Phase::kPreparing, true, FailureCode(), false, false, false},
      {"an intent owning a blocked guard is no resume",
       [](RuntimeTest& t) {
         t.guard_->SetPersistentBlock(true);
         // A non-empty guard id says that an intent of this process owns the block. It is
         // therefore no leftover to resume, although the traffic is still reported as blocked.
         RuntimePeer::SetGuardID(*t.rt_, "x-1");
       },
       Phase::kFailed, false, Failure::kTrafficBlocked, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guard_ = std::make_shared<FakeGuard>();
    rt_ = make();
    c.setup(*this);
    // Taken before the snapshot, so that the comparison at the end of the loop would reveal a
    // snapshot that wrote its overlays back into the state.
    const autoconnect::State stored = RuntimePeer::State(*rt_);
    Snapshot s = rt_->Snapshot();
    EXPECT_EQ(autoconnect::PhaseName(s.phase), autoconnect::PhaseName(c.phase));
    EXPECT_EQ(s.busy, c.busy);
    EXPECT_EQ(s.failure_code, c.failure_code);
    EXPECT_EQ(s.resume_required, c.resume_required);
    EXPECT_EQ(s.traffic_blocked, c.traffic_blocked);
    EXPECT_EQ(s.candidate.has_value(), c.candidate);
    if (c.candidate) {
      EXPECT_EQ(*s.candidate, kCandidates[static_cast<size_t>(stored.current_index)]);
    }
    EXPECT_EQ(s.origin.has_value(), c.candidate);  // every case with a candidate stored an origin
    // Overlays change only the record.
    EXPECT_EQ(RuntimePeer::State(*rt_), stored);
  }
}

TEST_F(RuntimeTest, ConnectChecksValuesBeforeState) {
  const std::string e = epoch();
  // The rows sit just outside the accepted values: 513 characters against the 512 accepted below,
  // and the byte 0x7f, which comes right after '~' (0x7e), the character that fills the accepted
  // token.
  struct {
    const char* name;
    std::string token;
    Selection selection;
    std::string origin;
  } rejected[] = {
      {"empty token", "", {"best", ""}, ""},
      {"513-byte token", std::string(513, 'a'), {"best", ""}, ""},
      {"token with a space", "abc def", {"best", ""}, ""},
      {"token with a control byte", "abc\x7f", {"best", ""}, ""},
      {"lower-case country", "t", {"country", "de"}, ""},
      {"three-letter country", "t", {"country", "DEU"}, ""},
      {"best with a country", "t", {"best", "DE"}, ""},
      {"unknown mode", "t", {"fastest", ""}, ""},
      {"origin not canonical", "t", {"best", ""}, "http://Account.Example"},
  };
  for (const auto& c : rejected) {
    // Even a stale request is rejected first: values are checked before the lock.
    EXPECT_EQ(rt_->ConnectAtOrigin("old", 9, base::Secret(c.token), c.origin, c.selection, false),
              ErrCommandRejected)
        << c.name;
    // The same values with a current epoch and generation, so the refusal is shown not to depend
    // on the request being stale.
    EXPECT_EQ(rt_->ConnectAtOrigin(e, 0, base::Secret(c.token), c.origin, c.selection, false),
              ErrCommandRejected)
        << c.name;
  }
  EXPECT_EQ(gen(), 0);  // nothing changed
  // The longest token and a country selection are accepted: the attempt begins.
  EXPECT_EQ(rt_->Connect(e, 0, base::Secret(std::string(512, '~')), {"country", "DE"}, true),
            base::Error());
  EXPECT_EQ(gen(), 1);
  EXPECT_EQ(rt_->Snapshot().selection, (Selection{"country", "DE"}));
}

TEST_F(RuntimeTest, ConnectStaleAndBusyGates) {
  const std::string e = epoch();
  EXPECT_EQ(rt_->Connect("0123456789abcdef0123456789abcdef", 0, kToken, {"best", ""}, false),
            ErrRetiredState);
  // The generation must be equal, not merely recent: 1 is ahead of the current 0 and is just as
  // stale as an old one.
  EXPECT_EQ(rt_->Connect(e, 1, kToken, {"best", ""}, false), ErrRetiredState);

  struct {
    const char* name;
    std::function<void(RuntimeTest&)> setup;
  } busy[] = {
      {"run current",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(2, Phase::kPreparing, 99));
         RuntimePeer::InstallRun(*t.rt_, {});
       }},
      {"reconnect waiting",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(2, Phase::kIdle));
         RuntimePeer::InstallWaitingIntent(*t.rt_, true);
       }},
      {"cleanup failed",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(2, Phase::kIdle));
         RuntimePeer::SetCleanupFailed(*t.rt_);
       }},
      {"maintenance reserved",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(2, Phase::kIdle));
         // The token is dropped, but it has no destructor that releases anything, so the
         // reservation stays in force. A failed fatal check in this lambda would leave only the
         // lambda, and the Connect after it would still run.
         ASSERT_TRUE(t.rt_->ReserveMaintenance(t.epoch(), "update-7").has_value());
       }},
      {"closed",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(2, Phase::kIdle));
         // An error counts as true when it is set, so this asserts that Close succeeded. With no
         // run installed, the endless background context cannot make it hang.
         ASSERT_FALSE(t.rt_->Close(base::Context::Background()));
       }},
      {"generation at the ceiling",
       [](RuntimeTest& t) {
         // The ceiling is INT64_MAX - 2, which leaves room for a begin (INT64_MAX - 1) and a
         // disconnect (INT64_MAX). Starting one higher, the second step would overflow, so the
         // connect must be refused.
         RuntimePeer::SetState(*t.rt_, state(kGenerationCeiling + 1, Phase::kIdle));
       }},
  };
  for (const auto& c : busy) {
    SCOPED_TRACE(c.name);
    guard_ = std::make_shared<FakeGuard>();
    rt_ = make();
    c.setup(*this);
    // The epoch and generation are read from the rebuilt runtime. With those of the earlier one
    // the reply would be ErrRetiredState, and the busy gate would not be tested.
    EXPECT_EQ(rt_->Connect(epoch(), gen(), kToken, {"best", ""}, false), ErrBusy);
  }
}

TEST_F(RuntimeTest, StopWhileIdleReleasesTheBlockOfAnEarlierService) {
  guard_->SetPersistentBlock(true);
  ASSERT_TRUE(rt_->Snapshot().resume_required);
  EXPECT_EQ(rt_->Stop(epoch(), 0), base::Error());
  Snapshot s = rt_->Snapshot();
  // A stop advances the generation even when nothing was running, which is what makes the repeated
  // request below stale.
  EXPECT_EQ(s.generation, 1);
  EXPECT_EQ(s.phase, Phase::kIdle);
  EXPECT_FALSE(s.traffic_blocked);
  EXPECT_FALSE(s.resume_required);
  EXPECT_EQ(guard_->CountOf("RequestStop"), 1);
  EXPECT_EQ(guard_->CountOf("Stop"), 1);

  // The generation one below the current one is stale and changes nothing.
  EXPECT_EQ(rt_->Stop(epoch(), 0), ErrRetiredState);
  EXPECT_EQ(gen(), 1);
}

TEST_F(RuntimeTest, StopFromFailedReturnsToIdle) {
  RuntimePeer::SetState(*rt_, state(3, Phase::kFailed, 0, 1));
  RuntimePeer::SetFailureCode(*rt_, Failure::kDeadline);
  EXPECT_EQ(rt_->Stop(epoch(), 3), base::Error());
  Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.phase, Phase::kIdle);
  EXPECT_EQ(s.generation, 4);
  // Stopping leaves the recorded failure code in place, so the user can still see why the
  // connection was lost.
  EXPECT_EQ(s.failure_code, FailureCode(Failure::kDeadline));
}

TEST_F(RuntimeTest, StopGuardFailures) {
  guard_->FailWith("Stop", base::Error::New("filter engine down"));
  EXPECT_EQ(rt_->Stop(epoch(), 0), ErrConnectionUnavailable);
  Snapshot s = rt_->Snapshot();
  EXPECT_TRUE(s.cleanup_failed);
  EXPECT_EQ(s.failure_code, FailureCode(Failure::kTrafficProtection));
  // A guard that could not be stopped leaves the runtime in an unknown condition, so the failure
  // outlasts the command: new connects are refused and Close reports that the cleanup is not
  // proven.
  EXPECT_EQ(rt_->Connect(epoch(), gen(), kToken, {"best", ""}, false), ErrBusy);
  EXPECT_EQ(rt_->Close(base::Context::Background()), ErrCleanupNotProven);
  EXPECT_EQ(guard_->CountOf("Close"), 0);  // the guard stays in place

  // A failed stop request still stops; only the reply tells.
  guard_ = std::make_shared<FakeGuard>();
  rt_ = make();
  guard_->FailWith("RequestStop", base::Error::New("marker not written"));
  EXPECT_EQ(rt_->Stop(epoch(), 0), ErrConnectionUnavailable);
  // Despite the error reply the generation has moved from 0 to 1, so a caller that repeats the
  // stop has to read the new generation first.
  EXPECT_EQ(gen(), 1);
  EXPECT_FALSE(rt_->Snapshot().cleanup_failed);

  RuntimePeer::SetState(*rt_, state(kGenerationCeiling + 1, Phase::kIdle));
  EXPECT_EQ(rt_->Stop(epoch(), kGenerationCeiling + 1), ErrBusy);
}

TEST_F(RuntimeTest, StopWithRunCancelsItAndLeavesTheGuardToTheRunEnd) {
  RuntimePeer::SetState(*rt_, state(2, Phase::kConnecting, 99, 0));
  RuntimePeer::SetOrigin(*rt_, kOrigin);
  auto r = RuntimePeer::InstallRun(*rt_, {});
  EXPECT_EQ(rt_->Stop(epoch(), 2), base::Error());
  Snapshot s = rt_->Snapshot();
  // The phase stays at stopping because the planted run has not ended; only the end of the run may
  // lead on to idle.
  EXPECT_EQ(s.phase, Phase::kStopping);
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.origin);
  EXPECT_TRUE(r->ctx.Done());
  EXPECT_TRUE(r->intent->explicit_stop);
  EXPECT_TRUE(r->intent->ctx.Done());
  // Releasing the guard here would lift the block while the run's engine may still be up, so the
  // stop only cancels and the run's end does the rest.
  EXPECT_EQ(guard_->CountOf("Stop"), 0);

  // With a waiting intent, its reconnect task completes the stop.
  guard_ = std::make_shared<FakeGuard>();
  rt_ = make();
  RuntimePeer::SetState(*rt_, state(2, Phase::kFailed));
  auto intent = RuntimePeer::InstallWaitingIntent(*rt_, true);
  EXPECT_EQ(rt_->Stop(epoch(), 2), base::Error());
  // Reads the stored state and not the snapshot, whose overlays for a waiting intent could hide
  // the phase that the stop set.
  EXPECT_EQ(RuntimePeer::State(*rt_).phase, Phase::kStopping);
  EXPECT_TRUE(intent->ctx.Done());
  EXPECT_EQ(RuntimePeer::GuardID(*rt_), "");
}

TEST_F(RuntimeTest, ForgetOrigin) {
  protectedRun();
  auto r = RuntimePeer::InstallRun(*rt_, {.intent_protected = true});
  EXPECT_EQ(rt_->ForgetOrigin(epoch(), 3), ErrRetiredState);
  ASSERT_TRUE(rt_->Snapshot().origin);
  EXPECT_EQ(rt_->ForgetOrigin(epoch(), 4), base::Error());
  EXPECT_FALSE(rt_->Snapshot().origin);
  EXPECT_TRUE(r->origin_revoked);
  // Never busy, not even once closed.
  RuntimePeer::FinishRun(*rt_);
  // The run has to be finished first. Close would otherwise wait on it without limit, and would
  // disconnect it at generation 5, which would make the 4 in the next command stale.
  ASSERT_FALSE(rt_->Close(base::Context::Background()));
  EXPECT_EQ(rt_->ForgetOrigin(epoch(), 4), base::Error());
}

TEST_F(RuntimeTest, ChangeSelection) {
  auto r = protectedRun();
  // Both the epoch and the country are wrong; the reply shows that the value is judged first, as
  // it is for a connect.
  EXPECT_EQ(rt_->ChangeSelection("old", 4, {"country", "de"}), ErrCommandRejected);
  EXPECT_EQ(rt_->ChangeSelection(epoch(), 3, {"country", "NL"}), ErrRetiredState);
  EXPECT_EQ(rt_->ChangeSelection(epoch(), 4, {"country", "NL"}), base::Error());
  Snapshot s = rt_->Snapshot();
  // No recovery has begun yet. The snapshot shows recovering because the change marked the route
  // lost, which the overlay reports in place of the stored "protected".
  EXPECT_EQ(s.phase, Phase::kRecovering);
  EXPECT_EQ(s.selection, (Selection{"country", "NL"}));
  EXPECT_FALSE(s.origin);
  EXPECT_TRUE(r->route_lost.load());
  // A recovering snapshot hides the origin anyway, so this flag on the run is the stronger sign
  // that it was withdrawn.
  EXPECT_TRUE(r->origin_revoked);

  // Without the guard's block there is nothing to keep traffic in while the run moves.
  rt_ = make();
  protectedRun();
  guard_->SetPersistentBlock(false);
  EXPECT_EQ(rt_->ChangeSelection(epoch(), 4, {"best", ""}), ErrBusy);
}

TEST_F(RuntimeTest, PinCountry) {
  auto r = protectedRun();
  EXPECT_EQ(rt_->PinCountry(epoch(), 4, "de"), ErrCommandRejected);
  EXPECT_EQ(rt_->PinCountry(epoch(), 4, "NL"), ErrCommandRejected);  // the server in use is in DE
  EXPECT_EQ(rt_->PinCountry(epoch(), 4, "DE"), base::Error());
  Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.selection, (Selection{"country", "DE"}));
  EXPECT_EQ(s.phase, Phase::kProtected);  // the tunnel is not touched
  EXPECT_FALSE(s.origin);
  EXPECT_FALSE(r->route_lost.load());

  // The first pin cleared both the origin and this mark's initial value. Restoring them makes it
  // visible that pinning the same country again touches neither.
  RuntimePeer::SetOrigin(*rt_, kOrigin);
  r->origin_revoked = false;
  EXPECT_EQ(rt_->PinCountry(epoch(), 4, "DE"), base::Error());  // already pinned: nothing changes
  EXPECT_TRUE(rt_->Snapshot().origin);
  EXPECT_FALSE(r->origin_revoked);
}

TEST_F(RuntimeTest, SelectionCommandsNeedAProtectedRun) {
  struct {
    const char* name;
    std::function<void(RuntimeTest&)> setup;
  } busy[] = {
      {"idle", [](RuntimeTest&) {}},
      {"connecting",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(4, Phase::kConnecting, 99, 0));
         // The block is set so that the phase is the only condition left unmet; without it the
         // busy reply could come from the missing block.
         t.guard_->SetPersistentBlock(true);
         RuntimePeer::InstallRun(*t.rt_, {.intent_protected = true});
       }},
      {"intent never protected",
       [](RuntimeTest& t) {
         RuntimePeer::SetState(*t.rt_, state(4, Phase::kProtected, 0, 0));
         t.guard_->SetPersistentBlock(true);
         RuntimePeer::InstallRun(*t.rt_, {.intent_protected = false});
       }},
      {"run cancelled", [](RuntimeTest& t) { t.protectedRun()->cancel(); }},
  };
  for (const auto& c : busy) {
    SCOPED_TRACE(c.name);
    guard_ = std::make_shared<FakeGuard>();
    rt_ = make();
    c.setup(*this);
    // A refusal changes nothing, so the pin that follows meets the same situation. Its country is
    // that of the first candidate, which rules out a refusal over the value.
    EXPECT_EQ(rt_->ChangeSelection(epoch(), gen(), {"best", ""}), ErrBusy);
    EXPECT_EQ(rt_->PinCountry(epoch(), gen(), "DE"), ErrBusy);
  }
}

TEST_F(RuntimeTest, MaintenanceReservation) {
  EXPECT_EQ(rt_->ReserveMaintenance("0123456789abcdef0123456789abcdef", "update").error(),
            ErrRetiredState);
  // The names just beyond what is allowed: 81 characters, where 80 pass below, a separator, a
  // space, and the two dot names that mean directories in a path.
  for (std::string bad : {std::string(""), std::string("a/b"), std::string(81, 'a'),
                          std::string("op id"), std::string("."), std::string("..")}) {
    EXPECT_EQ(rt_->ReserveMaintenance(epoch(), bad).error(), ErrCommandRejected) << bad;
  }
  auto token = rt_->ReserveMaintenance(epoch(), std::string(80, 'a'));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->epoch, epoch());
  // Asking again under the same operation name is busy too: a reservation belongs to its token,
  // not to the name.
  EXPECT_EQ(rt_->ReserveMaintenance(epoch(), std::string(80, 'a')).error(), ErrBusy);
  EXPECT_EQ(rt_->Connect(epoch(), 0, kToken, {"best", ""}, false), ErrBusy);

  MaintenanceToken other = *token;
  // A single changed bit is enough for the refusal, and the failed attempts leave the reservation
  // intact, since the real token still releases it afterwards.
  other.nonce[0] ^= 1;
  EXPECT_EQ(rt_->ReleaseMaintenance(other), ErrRetiredState);
  EXPECT_EQ(rt_->ReleaseMaintenance(MaintenanceToken{}), ErrRetiredState);
  EXPECT_EQ(rt_->ReleaseMaintenance(*token), base::Error());
  EXPECT_EQ(rt_->ReleaseMaintenance(*token), ErrRetiredState);

  // Granted in "failed" with nothing running; refused while protected or under a block.
  RuntimePeer::SetState(*rt_, state(3, Phase::kFailed));
  auto again = rt_->ReserveMaintenance(epoch(), "cold-recovery");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->nonce, token->nonce);
  ASSERT_EQ(rt_->ReleaseMaintenance(*again), base::Error());
  guard_->SetPersistentBlock(true);
  EXPECT_EQ(rt_->ReserveMaintenance(epoch(), "update").error(), ErrBusy);
  guard_->SetPersistentBlock(false);
  protectedRun();
  // protectedRun sets the block again. Clearing it leaves the protected run as the only reason for
  // the refusal.
  guard_->SetPersistentBlock(false);
  EXPECT_EQ(rt_->ReserveMaintenance(epoch(), "update").error(), ErrBusy);

  // A token of another runtime with the same fields does not release this one's.
  auto second = make();
  auto theirs = second->ReserveMaintenance(second->Snapshot().epoch, "update");
  ASSERT_TRUE(theirs.has_value());
  MaintenanceToken forged = *theirs;
  // Epoch, operation and nonce all match the live reservation here; only the runtime pointer
  // differs, so the refusal shows that it is part of the comparison.
  forged.runtime = rt_.get();
  EXPECT_EQ(second->ReleaseMaintenance(forged), ErrRetiredState);
}

TEST_F(RuntimeTest, CloseWaitsForTheRunWithinItsContext) {
  auto r = protectedRun();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is cancelled beforehand, so the wait ends at once. The closing itself has already
  // happened by then: the runtime is closed and the run cancelled, and only the guard is left for
  // a later call.
  EXPECT_EQ(rt_->Close(ctx), base::ErrCanceled);
  EXPECT_TRUE(RuntimePeer::Closed(*rt_));
  EXPECT_TRUE(r->ctx.Done());
  Snapshot s = rt_->Snapshot();
  EXPECT_EQ(s.phase, Phase::kStopping);  // disconnected at the next generation
  EXPECT_EQ(s.generation, 5);
  EXPECT_FALSE(r->intent->explicit_stop);  // the block survives a closing service
  EXPECT_EQ(guard_->CountOf("Close"), 0);

  // A second Close waits again, and once the run has ended closes the guard.
  RuntimePeer::FinishRun(*rt_);
  EXPECT_EQ(rt_->Close(base::Context::Background()), base::Error());
  EXPECT_EQ(guard_->CountOf("Close"), 1);
  // Closing the guard is not stopping it: a stop would lift the block, which has to outlast the
  // service when the user did not ask to disconnect.
  EXPECT_EQ(guard_->CountOf("Stop"), 0);
  EXPECT_EQ(rt_->Connect(epoch(), gen(), kToken, {"best", ""}, false), ErrBusy);
}

}  // namespace
}  // namespace quilo::runtime
