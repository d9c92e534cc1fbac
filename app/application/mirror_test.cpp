/*
 * Drives the mirror against scripted service replies and a fake clock, then checks the returned
 * error, the published view and the commands that were sent. Most tests first bring the mirror to
 * a known epoch and generation, queue the replies for the operation under test and run it. Stops
 * that have to wait run on a second thread while the test advances the clock. The table tests
 * build a new mirror for each case, since recovery and the last adopted state would otherwise
 * carry over.
 */
#include "app/application/mirror.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/application/testing/script.h"
#include "base/fake_clock.h"

namespace quilo::application {
namespace {

using namespace std::chrono_literals;
using autoconnect::Phase;
using control::Code;
using control::Command;

using namespace scripted;

// The mirror is declared after the script and the clock because it is built from both and refers
// to the clock for its whole life.
class MirrorTest : public ::testing::Test {
 protected:
  // Brings the mirror to s through refreshes.
  void adopt(std::initializer_list<Reply> replies) {
    for (const Reply& r : replies) {
      script_.Add(r);
      // The result is ignored on purpose: some set-ups include a reply that the mirror must
      // refuse, such as a new epoch that puts it into recovery.
      mirror_.Refresh(ctx_);
    }
    // Leaves the call count at zero, so a test counts its own calls and not those of the set-up.
    script_.Clear();
  }

  base::FakeClock clock_;
  Script script_;
  ConnectionOwner mirror_{script_.Func(), clock_};
  base::Context ctx_;
};

// observe's rules, one reply after the replies that set the mirror up.
TEST_F(MirrorTest, AdoptsOnlyWhatTheEpochAndGenerationRulesAllow) {
  struct Case {
    std::string name;
    std::vector<Reply> before;
    Reply reply;
    // The expected result of the last refresh, followed by what the view must show after it.
    // Errors from the replies in before are not checked.
    base::Error err;
    bool confirmed;
    bool recovery;
    int64_t generation;  // of the view's state (0 when it shows none)
  } cases[] = {
      {"the first reply with any epoch", {}, ok(protectedIn(kF, 12)), {}, true, false, 12},
      {"a higher generation", {ok(protectedIn(kE, 7))}, ok(protectedIn(kE, 9)), {}, true, false, 9},
      {"a lower generation",
       {ok(protectedIn(kE, 7))},
       ok(protectedIn(kE, 5)),
       ErrRecoveryRequired,
       false,
       true,
       0},
      {"another epoch",
       {ok(protectedIn(kE, 7))},
       ok(protectedIn(kF, 8)),
       ErrRecoveryRequired,
       false,
       true,
       0},
      {"stale",
       {ok(protectedIn(kE, 7))},
       coded(Code::kStale, protectedIn(kE, 8)),
       ErrStateUnconfirmed,
       false,
       false,
       0},
      {"busy",
       {ok(protectedIn(kE, 7))},
       coded(Code::kBusy, protectedIn(kE, 8)),
       ErrStateUnconfirmed,
       false,
       false,
       0},
      {"a failed call", {ok(protectedIn(kE, 7))}, failed(), ErrStateUnconfirmed, false, false, 0},
      {"version 2",
       {ok(protectedIn(kE, 7))},
       control::Response{2, Code::kOK, protectedIn(kE, 8)},
       ErrStateUnconfirmed,
       false,
       false,
       0},
      {"an empty epoch", {}, ok(state("", 1, Phase::kIdle)), ErrStateUnconfirmed, false, false, 0},
      {"after a regression, a normal state is not adopted",
       {ok(protectedIn(kE, 7)), ok(protectedIn(kF, 8))},
       ok(protectedIn(kF, 9)),
       ErrRecoveryRequired,
       false,
       true,
       0},
      {"after a regression, a blocked restart is",
       {ok(protectedIn(kE, 7)), ok(protectedIn(kF, 8))},
       ok(blockedRestart(kF)),
       {},
       true,
       false,
       0},
      {"a blocked restart at a new epoch",
       {ok(protectedIn(kE, 7))},
       ok(blockedRestart(kG)),
       {},
       true,
       false,
       0},
      {"a blocked restart at the same epoch without recovery is a regression",
       {ok(protectedIn(kE, 7))},
       ok(blockedRestart(kE)),
       ErrRecoveryRequired,
       false,
       true,
       0},
      {"a blocked look-alike that is busy is a regression",
       {ok(protectedIn(kE, 7))},
       [] {
         // Busy is the one difference from a blocked restart that would be adopted at this new
         // epoch. It makes IsBlockedRestart false, so the epoch check sees an unknown epoch and
         // asks for recovery.
         control::Snapshot s = blockedRestart(kG);
         s.busy = true;
         return ok(s);
       }(),
       ErrRecoveryRequired,
       false,
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A shared mirror would stay in recovery after the first regression case and refuse the normal
    // states of the cases that follow.
    Script script;
    ConnectionOwner mirror(script.Func(), clock_);
    for (const Reply& r : c.before) {
      script.Add(r);
      mirror.Refresh(ctx_);
    }
    script.Add(c.reply);
    EXPECT_EQ(mirror.Refresh(ctx_), c.err);
    const ConnectionSnapshot view = mirror.View();
    EXPECT_EQ(view.confirmed, c.confirmed);
    EXPECT_EQ(view.recovery_required, c.recovery);
    if (c.confirmed && !c.recovery) {
      // Reached when a state was confirmed, so the reply holds a response and may be dereferenced;
      // the failed call takes the other branch.
      EXPECT_EQ(view.state, c.reply->state);
    } else {
      EXPECT_EQ(view.state, control::Snapshot{});
    }
    EXPECT_EQ(view.state.generation, c.generation);
    // One snapshot for each set-up reply and one for the reply under test: a refusal triggers no
    // retry and no other command.
    EXPECT_EQ(script.Commands(), std::vector<Command>(c.before.size() + 1, Command::kSnapshot));
  }
}

// Follows a stop from generation 4 through four calls: a snapshot, the stop answered with
// generation 5 and "stopping", a poll that still sees "stopping", and a poll that sees idle.
TEST_F(MirrorTest, StopPollsEveryIntervalUntilTheServiceIsDown) {
  adopt({ok(protectedIn(kE, 4))});
  // Answers the snapshot that every stop takes first, from which it gets its base of 4.
  script_.Add(ok(protectedIn(kE, 4)));
  control::Snapshot stopping = state(kE, 5, Phase::kStopping, true);
  script_.Add(ok(stopping));                    // the stop's reply
  script_.Add(ok(stopping));                    // first poll
  script_.Add(ok(state(kE, 5, Phase::kIdle)));  // second poll: down
  // StopAndWait blocks in the fake clock's sleep, so it needs its own thread while this one moves
  // the time.
  auto stop = std::async(std::launch::async, [&] { return mirror_.StopAndWait(ctx_); });
  // The loop variable is the call count expected once the interval has passed. It starts at 3
  // because the snapshot and the stop have been sent before the first wait.
  for (size_t polls = 3; polls <= 4; ++polls) {
    // The stop must be asleep before the clock moves; time advanced earlier would not count
    // towards its interval.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(99ms);
    EXPECT_EQ(script_.Count(), polls - 1);  // nothing before the interval is over
    clock_.Advance(1ms);
    script_.WaitForCount(polls);
  }
  EXPECT_EQ(stop.get(), base::Error());
  const std::vector<control::Request> sent = script_.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].command, Command::kSnapshot);
  // A snapshot request names no epoch or generation, unlike the stop after it, which must match
  // the state it is meant to end.
  EXPECT_EQ(sent[0].epoch, "");
  EXPECT_EQ(sent[1].command, Command::kStop);
  EXPECT_EQ(sent[1].epoch, kE);
  EXPECT_EQ(sent[1].generation, 4);
  EXPECT_EQ(sent[2].command, Command::kSnapshot);
  EXPECT_EQ(sent[3].command, Command::kSnapshot);
  EXPECT_EQ(mirror_.View().state.phase, Phase::kIdle);
  EXPECT_TRUE(mirror_.View().confirmed);
}

TEST_F(MirrorTest, StopRulesAgainstScriptedReplies) {
  // Both idle states stand at base plus one and are not busy, so they get past the generation
  // check and fail on the cleanup flag or the leftover candidate alone.
  control::Snapshot idle_failed_cleanup = state(kE, 5, Phase::kIdle);
  idle_failed_cleanup.cleanup_failed = true;
  control::Snapshot idle_with_candidate = state(kE, 5, Phase::kIdle);
  idle_with_candidate.candidate = autoconnect::Candidate{"p", "n", "DE", "k"};
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // from the stop's first snapshot on
    // The error and the recovery flag are listed apart because they can differ. In the last case
    // the stop fails with ErrRecoveryRequired, yet the view needs no recovery, as the blocked
    // restart was adopted.
    base::Error err;
    bool recovery;
  } cases[] = {
      {"the stop jumps two generations",
       {ok(protectedIn(kE, 4)), ok(state(kE, 6, Phase::kStopping, true))},
       ErrRecoveryRequired,
       true},
      {"the stop is stale",
       {ok(protectedIn(kE, 4)), coded(Code::kStale, protectedIn(kE, 5))},
       ErrStateUnconfirmed,
       false},
      {"the stop leaves the generation",
       {ok(protectedIn(kE, 4)), ok(protectedIn(kE, 4))},
       ErrRecoveryRequired,
       true},
      {"down, but the cleanup failed",
       {ok(protectedIn(kE, 4)), ok(idle_failed_cleanup)},
       ErrStateUnconfirmed,
       false},
      {"not busy, still a candidate",
       {ok(protectedIn(kE, 4)), ok(idle_with_candidate)},
       ErrStateUnconfirmed,
       false},
      {"busy preparing",
       {ok(protectedIn(kE, 4)), ok(state(kE, 5, Phase::kPreparing, true))},
       ErrStateUnconfirmed,
       false},
      {"already idle: the stop is sent against the fresh state",
       {ok(state(kE, 5, Phase::kIdle)), ok(state(kE, 6, Phase::kIdle))},
       {},
       false},
      {"the service restarts with traffic blocked",
       {ok(protectedIn(kE, 4)), ok(blockedRestart(kF))},
       ErrRecoveryRequired,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    ConnectionOwner mirror(script.Func(), clock_);
    // Every case starts from generation 4. In the "already idle" case the stop's own snapshot then
    // moves the base to 5, which makes the answer 6 a valid base plus one; measured from 4 it
    // would be a jump of two.
    script.Add(ok(protectedIn(kE, 4)));
    ASSERT_FALSE(mirror.Refresh(ctx_));
    for (const Reply& r : c.replies) script.Add(r);
    // No case reaches the wait between polls, so the call returns on this thread without the clock
    // being moved.
    EXPECT_EQ(mirror.StopAndWait(ctx_), c.err);
    EXPECT_EQ(mirror.View().recovery_required, c.recovery);
  }
}

// The stop is accepted at generation 5, then the first poll finds a new epoch with traffic
// blocked. The mirror adopts that state and drops the stop, but the caller still gets an error,
// because the stop itself was never seen to finish.
TEST_F(MirrorTest, ABlockedRestartEndsAStopAndSuppressesTheResume) {
  adopt({ok(protectedIn(kE, 4))});
  script_.Add(ok(protectedIn(kE, 4)));
  script_.Add(ok(state(kE, 5, Phase::kStopping, true)));
  script_.Add(ok(blockedRestart(kF)));
  auto stop = std::async(std::launch::async, [&] { return mirror_.StopAndWait(ctx_); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(100ms);
  EXPECT_EQ(stop.get(), ErrRecoveryRequired);
  EXPECT_TRUE(mirror_.View().confirmed);
  EXPECT_EQ(mirror_.View().state, blockedRestart(kF));
  // The adopted state is a blocked restart, yet the user had asked for a stop, so the resume stays
  // suppressed.
  EXPECT_FALSE(mirror_.CanResume());
}

TEST_F(MirrorTest, AnInterruptedStopGoesOnAgainstItsFirstBase) {
  adopt({ok(protectedIn(kE, 4))});
  script_.Add(ok(protectedIn(kE, 4)));
  script_.Add(ok(state(kE, 5, Phase::kStopping, true)));
  // Cancelling this context ends the wait of the first stop; later calls use ctx_, which stays
  // alive.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto stop = std::async(std::launch::async, [&, ctx = ctx] { return mirror_.StopAndWait(ctx); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  cancel();
  EXPECT_EQ(stop.get(), base::ErrCanceled);
  EXPECT_FALSE(mirror_.View().confirmed);

  // While the stop is pending nothing else is sent.
  const base::Secret token("t");
  // Refused twice over: the interruption lowered the confirmation, and the pending stop base
  // blocks actions on its own.
  EXPECT_EQ(mirror_.ConnectAtOrigin(ctx_, token, "https://a", false, {.mode = "best"}),
            ErrStateUnconfirmed);
  EXPECT_EQ(mirror_.PinCountry(ctx_, "DE"), ErrStateUnconfirmed);
  EXPECT_EQ(script_.Count(), 2u);

  // The next stop sends no second "stop": the service is at the first base plus one.
  script_.Clear();
  // The remembered base is 4, so generation 5 and idle completes the stop at once. Had the base
  // been taken anew from this snapshot, a second stop would go out with generation 5.
  script_.Add(ok(state(kE, 5, Phase::kIdle)));
  EXPECT_EQ(mirror_.StopAndWait(ctx_), base::Error());
  EXPECT_EQ(script_.Commands(), std::vector<Command>{Command::kSnapshot});
}

TEST_F(MirrorTest, StopRefusesWithoutACallDuringRecovery) {
  // The second reply has another epoch and is no blocked restart, which leaves the mirror in
  // recovery.
  adopt({ok(protectedIn(kE, 4)), ok(protectedIn(kF, 1))});
  EXPECT_EQ(mirror_.StopAndWait(ctx_), ErrRecoveryRequired);
  EXPECT_EQ(script_.Count(), 0u);
}

TEST_F(MirrorTest, ConnectNeedsAConfirmedIdleStateAndSendsTheLastSeenState) {
  const base::Secret token("device-token");
  const autoconnect::Selection de{.mode = "country", .country_code = "DE"};
  // Nothing has been adopted yet, so the refusal is for the missing confirmation, not for a busy
  // service.
  EXPECT_EQ(mirror_.ConnectAtOrigin(ctx_, token, "https://a", true, de), ErrStateUnconfirmed);
  // The state is now confirmed, which moves the refusal on to the busy check. Neither attempt
  // sends a call.
  adopt({ok(state(kE, 3, Phase::kPreparing, true))});
  EXPECT_EQ(mirror_.ConnectAtOrigin(ctx_, token, "https://a", true, de), ErrBusy);
  EXPECT_EQ(script_.Count(), 0u);

  adopt({ok(state(kE, 3, Phase::kIdle))});
  // The stale reply already shows generation 4, but a reply that is not "ok" teaches the mirror
  // nothing. It takes the refresh below to adopt 4 before a connect can go out again.
  script_.Add(coded(Code::kStale, state(kE, 4, Phase::kIdle)));
  EXPECT_EQ(mirror_.ConnectAtOrigin(ctx_, token, "https://a", true, de), ErrStateUnconfirmed);
  adopt({ok(state(kE, 4, Phase::kIdle))});
  script_.Add(ok(state(kE, 5, Phase::kPreparing, true)));
  EXPECT_EQ(mirror_.ConnectAtOrigin(ctx_, token, "https://a", true, de), base::Error());
  const control::Request sent = script_.Sent().back();
  EXPECT_EQ(sent.command, Command::kConnect);
  EXPECT_EQ(sent.epoch, kE);
  // The request carries the generation known before the call, not the 5 from its reply.
  EXPECT_EQ(sent.generation, 4);
  EXPECT_EQ(sent.device_token.Reveal(), "device-token");
  EXPECT_EQ(sent.account_origin, "https://a");
  EXPECT_EQ(sent.selection, de);
  EXPECT_TRUE(sent.map_origin);
}

TEST_F(MirrorTest, PinAndChangeSelectionOnlyWhereTheStateAllowsThem) {
  adopt({ok(protectedIn(kE, 4, "DE"))});
  // The candidate is in DE, so a pin to FR is refused locally; the selection change fails because
  // traffic is not blocked.
  EXPECT_EQ(mirror_.PinCountry(ctx_, "FR"), ErrStateUnconfirmed);
  EXPECT_EQ(mirror_.ChangeSelection(ctx_, {.mode = "best"}), ErrStateUnconfirmed);
  EXPECT_EQ(script_.Count(), 0u);

  // The service answers "ok" but with another selection: not confirmed.
  script_.Add(ok(protectedIn(kE, 5, "DE")));
  // The rejected reply is not adopted: the mirror still holds generation 4 and has merely lost its
  // confirmation, which the refresh to generation 5 further down restores.
  EXPECT_EQ(mirror_.PinCountry(ctx_, "DE"), ErrStateUnconfirmed);
  EXPECT_FALSE(mirror_.View().confirmed);
  ASSERT_EQ(script_.Sent().size(), 1u);
  EXPECT_EQ(script_.Sent()[0].command, Command::kPinCountry);
  EXPECT_EQ(script_.Sent()[0].selection,
            (autoconnect::Selection{.mode = "country", .country_code = "DE"}));

  control::Snapshot pinned = protectedIn(kE, 6, "DE");
  pinned.selection = {.mode = "country", .country_code = "DE"};
  // Blocked traffic while protected is what lets the selection change at the end of this test
  // through.
  pinned.traffic_blocked = true;
  adopt({ok(protectedIn(kE, 5, "DE"))});
  script_.Add(ok(pinned));
  EXPECT_EQ(mirror_.PinCountry(ctx_, "DE"), base::Error());
  EXPECT_EQ(mirror_.View().state, pinned);

  script_.Add(ok(protectedIn(kE, 7)));
  EXPECT_EQ(mirror_.ChangeSelection(ctx_, {.mode = "best"}), base::Error());
  EXPECT_EQ(script_.Sent().back().command, Command::kChangeSelection);
  // Generation 6 came from the reply to the pin, so an adopted command reply serves as the base of
  // the next command without a refresh.
  EXPECT_EQ(script_.Sent().back().generation, 6);
}

TEST_F(MirrorTest, TheWithdrawnOriginIsHiddenAtOnceAndForgottenOnTheNextRefresh) {
  adopt({ok(protectedIn(kE, 4))});
  // Makes sure there is an origin to hide; without one the check after the withdrawal would pass
  // for nothing.
  ASSERT_TRUE(mirror_.View().state.origin.has_value());
  mirror_.RequestOriginWithdrawal();
  EXPECT_FALSE(mirror_.View().state.origin.has_value());
  EXPECT_TRUE(mirror_.View().confirmed);

  // The service does not confirm: the origin stays hidden and the next refresh tries again.
  script_.Add(ok(protectedIn(kE, 4)));
  // This second reply answers the forget command. It has the right epoch and generation but still
  // carries the origin, so it confirms nothing.
  script_.Add(ok(protectedIn(kE, 4)));
  EXPECT_EQ(mirror_.Refresh(ctx_), ErrOriginWithdrawal);
  EXPECT_FALSE(mirror_.View().state.origin.has_value());

  control::Snapshot forgotten = protectedIn(kE, 4);
  forgotten.origin.reset();
  // The snapshot may still show the origin; the reply to the forget command that follows it is
  // what settles the withdrawal.
  script_.Add(ok(protectedIn(kE, 4)));
  script_.Add(ok(forgotten));
  EXPECT_EQ(mirror_.Refresh(ctx_), base::Error());
  // Two refreshes, each a snapshot followed by a forget command: the failed first attempt left the
  // withdrawal pending.
  EXPECT_EQ(script_.Commands(), (std::vector<Command>{Command::kSnapshot, Command::kForgetOrigin,
                                                      Command::kSnapshot, Command::kForgetOrigin}));
  EXPECT_EQ(script_.Sent()[1].epoch, kE);
  EXPECT_EQ(script_.Sent()[1].generation, 4);

  // Withdrawn for good: the next refresh sends no "forget_origin".
  script_.Clear();
  script_.Add(ok(forgotten));
  EXPECT_EQ(mirror_.Refresh(ctx_), base::Error());
  EXPECT_EQ(script_.Commands(), std::vector<Command>{Command::kSnapshot});
}

TEST_F(MirrorTest, AConnectFirstForgetsAWithdrawnOrigin) {
  adopt({ok(state(kE, 2, Phase::kIdle))});
  mirror_.RequestOriginWithdrawal();
  // Answers the forget command with the same generation 2 and no origin, which confirms it.
  script_.Add(ok(state(kE, 2, Phase::kIdle)));
  script_.Add(ok(state(kE, 3, Phase::kPreparing, true)));
  EXPECT_EQ(mirror_.ConnectAtOrigin(ctx_, base::Secret("t"), "https://a", false, {.mode = "best"}),
            base::Error());
  // No snapshot comes between the two, as the forget reply has just confirmed the state that the
  // connect is sent with.
  EXPECT_EQ(script_.Commands(), (std::vector<Command>{Command::kForgetOrigin, Command::kConnect}));
}

}  // namespace
}  // namespace quilo::application
