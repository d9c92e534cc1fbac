/*
 * Tests Reduce with a table of single transitions and with a sweep over combinations of states and
 * events, then tests the JSON form of State. Small helpers build states and events with defaults,
 * so that a row spells out little beyond what matters to it. Each row and each sweep step starts
 * from its own given state, so none depends on the result of another. The table compares exact
 * outcomes, while the sweep checks rules that must hold for any successful result.
 */
#include "core/autoconnect/reducer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilo::autoconnect {
namespace {

// The last digit of the node id is the length of the profile id modulo 10. The ids used here have
// one character, so the node ids all end in 1 and candidates differ by profile id, the field that
// Reduce compares.
Candidate cand(const std::string& id, const std::string& country = "DE") {
  return Candidate{id, "0b1e5f0c-0000-4000-8000-00000000000" + std::to_string(id.size() % 10),
                   country, "vless-tcp-reality"};
}

// Three entries give a first, a middle and a last index, which the failure rows need.
const std::vector<Candidate> kThree = {cand("a"), cand("b"), cand("c")};

// The defaults suit phases without candidates: no deadline, an empty list and index -1. A state
// with a list must pass its index too, or validState refuses it. The values are placed by
// position, so the order of the fields in State matters.
State st(int64_t gen, Phase phase, int64_t deadline = 0, std::vector<Candidate> cands = {},
         int index = -1) {
  return State{1, gen, phase, deadline, std::move(cands), index};
}

// Also filled by position. A deadline of 0 stands for events that carry none.
Event ev(EventType type, int64_t gen, int64_t now, int64_t deadline = 0, std::string profile = {},
         std::vector<Candidate> cands = {}) {
  return Event{type, gen, now, deadline, std::move(profile), std::move(cands)};
}

// One row of the table. Error rows stop after the error, and the fields behind it keep their
// defaults; success rows pass an empty error first.
struct Case {
  std::string name;
  State state;
  Event event;
  // Expected outcome: either an error, or the next state, the action and the candidate's profile
  // id ("" when the decision carries none).
  base::Error error;
  // Compared as a whole, so a row must also state the deadline, list and index that should survive
  // the transition.
  State next;
  Action action = Action::kUnset;
  std::string candidate;
};

using P = Phase;
using E = EventType;
using A = Action;

std::vector<Case> cases() {
  // The shared states have generation 3, so an event with 2 is late, one with 3 is current and one
  // with 4 is newer.
  const State connecting = st(3, P::kConnecting, 5000, kThree, 0);
  // The underscore is there because protected is a C++ keyword. Its index 1 equals that of
  // recovering, so this state is also the expected result when traffic is restored.
  const State protected_ = st(3, P::kProtected, 0, kThree, 1);
  const State recovering = st(3, P::kRecovering, 5000, kThree, 1);
  // Rows sit on both sides of the limits. With a deadline of 5000, a deadline event at 4999 is an
  // error, while a success report at 5000 already ends in failed. A begin at 20 with deadline 20
  // is refused, one at 10 is taken. Three candidates with index 3 make the state invalid, and
  // seven candidates make the event invalid. A disconnect at 9999 still leads to stopping, because
  // it skips the expiry check.
  return {
      // begin
      {"zero state begins",
       State{},
       ev(E::kBegin, 1, 1000, 76000),
       {},
       st(1, P::kPreparing, 76000),
       A::kPrepare},
      {"begin from failed with candidates",
       st(2, P::kFailed, 0, kThree, 2),
       ev(E::kBegin, 3, 10, 20),
       {},
       st(3, P::kPreparing, 20),
       A::kPrepare},
      {"begin while connecting", connecting, ev(E::kBegin, 4, 10, 20), ErrTransitionInvalid},
      {"begin while protected", protected_, ev(E::kBegin, 4, 10, 20), ErrTransitionInvalid},
      {"begin with equal generation from failed", st(3, P::kFailed), ev(E::kBegin, 3, 10, 20),
       ErrTransitionInvalid},
      {"begin with deadline not after now", st(0, P::kIdle), ev(E::kBegin, 1, 20, 20),
       ErrTransitionInvalid},

      // recover
      {"recover from protected",
       protected_,
       ev(E::kRecover, 4, 100, 900),
       {},
       st(4, P::kRecovering, 900, kThree, 1),
       A::kWaitForRecovery,
       "b"},
      {"recover late", protected_, ev(E::kRecover, 3, 100, 900), {}, protected_, A::kIgnoredLate},
      {"recover from connecting", connecting, ev(E::kRecover, 4, 100, 900), ErrTransitionInvalid},
      {"recover with past deadline", protected_, ev(E::kRecover, 4, 900, 900),
       ErrTransitionInvalid},

      // disconnect
      {"disconnect from idle raises generation",
       st(2, P::kIdle),
       ev(E::kDisconnect, 3, 10),
       {},
       st(3, P::kIdle),
       A::kNone},
      {"disconnect from idle, equal generation",
       st(2, P::kIdle),
       ev(E::kDisconnect, 2, 10),
       {},
       st(2, P::kIdle),
       A::kIgnoredLate},
      {"disconnect while connecting stops",
       connecting,
       ev(E::kDisconnect, 4, 10),
       {},
       st(4, P::kStopping),
       A::kStop},
      {"disconnect from failed stops",
       st(3, P::kFailed),
       ev(E::kDisconnect, 4, 10),
       {},
       st(4, P::kStopping),
       A::kStop},
      {"disconnect skips expiry",
       connecting,
       ev(E::kDisconnect, 4, 9999),
       {},
       st(4, P::kStopping),
       A::kStop},

      // generation gate and expiry
      {"older event is late",
       connecting,
       ev(E::kCandidateSucceeded, 2, 10, 0, "a"),
       {},
       connecting,
       A::kIgnoredLate},
      {"newer event is invalid", connecting, ev(E::kCandidateSucceeded, 4, 10, 0, "a"),
       ErrEventInvalid},
      {"success at the deadline expires",
       connecting,
       ev(E::kCandidateSucceeded, 3, 5000, 0, "a"),
       {},
       st(3, P::kFailed, 0, kThree, 0),
       A::kStop},
      {"deadline expires preparing",
       st(3, P::kPreparing, 5000),
       ev(E::kDeadline, 3, 6000),
       {},
       st(3, P::kFailed),
       A::kStop},
      {"deadline 1 ms early", st(3, P::kPreparing, 5000), ev(E::kDeadline, 3, 4999),
       ErrEventInvalid},
      {"deadline while protected", protected_, ev(E::kDeadline, 3, 99999), ErrEventInvalid},

      // candidates_ready
      {"candidates ready while preparing",
       st(3, P::kPreparing, 5000),
       ev(E::kCandidatesReady, 3, 10, 0, "", kThree),
       {},
       connecting,
       A::kConnect,
       "a"},
      {"candidates ready while recovering",
       recovering,
       ev(E::kCandidatesReady, 3, 10, 0, "", {cand("x"), cand("y")}),
       {},
       st(3, P::kConnecting, 5000, {cand("x"), cand("y")}, 0),
       A::kStopThenConnect,
       "x"},
      {"seven candidates", st(3, P::kPreparing, 5000),
       ev(E::kCandidatesReady, 3, 10, 0, "",
          {cand("1"), cand("2"), cand("3"), cand("4"), cand("5"), cand("6"), cand("7")}),
       ErrEventInvalid},
      {"repeated profile id", st(3, P::kPreparing, 5000),
       ev(E::kCandidatesReady, 3, 10, 0, "", {cand("a"), cand("a")}), ErrEventInvalid},
      {"empty list", st(3, P::kPreparing, 5000), ev(E::kCandidatesReady, 3, 10), ErrEventInvalid},
      {"candidates ready while connecting", connecting,
       ev(E::kCandidatesReady, 3, 10, 0, "", kThree), ErrTransitionInvalid},

      // candidate_succeeded / candidate_failed
      {"success of current",
       connecting,
       ev(E::kCandidateSucceeded, 3, 10, 0, "a"),
       {},
       st(3, P::kProtected, 0, kThree, 0),
       A::kProtected,
       "a"},
      {"success of another is late",
       connecting,
       ev(E::kCandidateSucceeded, 3, 10, 0, "b"),
       {},
       connecting,
       A::kIgnoredLate},
      {"success while protected", protected_, ev(E::kCandidateSucceeded, 3, 10, 0, "b"),
       ErrTransitionInvalid},
      {"failure moves to next",
       connecting,
       ev(E::kCandidateFailed, 3, 10, 0, "a"),
       {},
       st(3, P::kConnecting, 5000, kThree, 1),
       A::kStopThenConnect,
       "b"},
      {"failure of last fails",
       st(3, P::kConnecting, 5000, kThree, 2),
       ev(E::kCandidateFailed, 3, 10, 0, "c"),
       {},
       st(3, P::kFailed, 0, kThree, 2),
       A::kStop},
      {"failure of another is late",
       connecting,
       ev(E::kCandidateFailed, 3, 10, 0, "c"),
       {},
       connecting,
       A::kIgnoredLate},

      // preparation_failed, traffic_restored, stopped
      {"preparation failed",
       st(3, P::kPreparing, 5000),
       ev(E::kPreparationFailed, 3, 10),
       {},
       st(3, P::kFailed),
       A::kStop},
      {"preparation failed while recovering",
       recovering,
       ev(E::kPreparationFailed, 3, 10),
       {},
       st(3, P::kFailed, 0, kThree, 1),
       A::kStop},
      {"preparation failed while protected", protected_, ev(E::kPreparationFailed, 3, 10),
       ErrTransitionInvalid},
      {"traffic restored",
       recovering,
       ev(E::kTrafficRestored, 3, 10),
       {},
       protected_,
       A::kProtected,
       "b"},
      {"traffic restored while protected", protected_, ev(E::kTrafficRestored, 3, 10),
       ErrTransitionInvalid},
      {"stopped returns to idle keeping generation",
       st(4, P::kStopping),
       ev(E::kStopped, 4, 10),
       {},
       st(4, P::kIdle),
       A::kNone},
      {"stopped in failed changes nothing",
       st(4, P::kFailed, 0, kThree, 2),
       ev(E::kStopped, 4, 10),
       {},
       st(4, P::kFailed, 0, kThree, 2),
       A::kNone},
      {"stopped while idle", st(4, P::kIdle), ev(E::kStopped, 4, 10), ErrTransitionInvalid},

      // malformed input
      {"protected with a deadline", st(3, P::kProtected, 5, kThree, 0), ev(E::kStopped, 3, 10),
       ErrStateInvalid},
      {"preparing with candidates", st(3, P::kPreparing, 5000, kThree, 0), ev(E::kStopped, 3, 10),
       ErrStateInvalid},
      {"index out of range", st(3, P::kConnecting, 5000, kThree, 3), ev(E::kStopped, 3, 10),
       ErrStateInvalid},
      {"idle with negative generation", st(-1, P::kIdle), ev(E::kBegin, 1, 1, 2), ErrStateInvalid},
      {"unknown phase", st(1, static_cast<Phase>(99)), ev(E::kBegin, 2, 1, 2), ErrStateInvalid},
      {"unknown event type", st(1, P::kIdle), ev(E::kUnset, 1, 1), ErrEventInvalid},
      {"generation zero", st(1, P::kIdle), ev(E::kDisconnect, 0, 1), ErrEventInvalid},
      {"time zero", st(1, P::kIdle), ev(E::kDisconnect, 2, 0), ErrEventInvalid},
  };
}

TEST(Reduce, TransitionTable) {
  for (const Case& c : cases()) {
    // Adds the row's name to failure messages; the line number alone would be the same for every
    // row.
    SCOPED_TRACE(c.name);
    base::Result<Decision> got = Reduce(c.state, c.event);
    if (c.error) {
      // An ASSERT, because error() may be read only from a result without a value. It ends the
      // whole test, so later rows do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error() == c.error) << got.error().Text();
      continue;
    }
    // The lines below dereference the result, so a missing value has to stop the test here.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->state, c.next);
    // Compared by name, so that a failure prints readable text.
    EXPECT_EQ(ActionName(got->action), ActionName(c.action));
    EXPECT_EQ(got->generation, got->state.generation);
    // A decision without a candidate reads as the empty id, which is what rows expecting none
    // hold.
    EXPECT_EQ(got->candidate ? got->candidate->profile_id : "", c.candidate);
    // Every successful reduction leaves a state that Reduce accepts again.
    EXPECT_TRUE(validState(got->state));
  }
}

// Walks every event type over a spread of states and checks that no successful output is ever an
// invalid state, and that errors leave nothing behind.
TEST(Reduce, EverySuccessIsAValidState) {
  // Covers each phase and the zero state. Connecting appears at the first and the last index, so
  // that a failure both moves on and ends the attempt; failed appears with and without a list.
  const std::vector<State> states = {
      State{},
      st(0, P::kIdle),
      st(3, P::kPreparing, 5000),
      st(3, P::kConnecting, 5000, kThree, 0),
      st(3, P::kConnecting, 5000, kThree, 2),
      st(3, P::kProtected, 0, kThree, 1),
      st(3, P::kRecovering, 5000, kThree, 1),
      st(3, P::kStopping),
      st(3, P::kFailed),
      st(3, P::kFailed, 0, kThree, 2),
  };
  // The ids a and c are current in the two connecting states. The empty id and z match no
  // candidate.
  const std::vector<std::string> profiles = {"", "a", "b", "c", "z"};
  // Counts checked results, because the loops skip errors silently.
  int successes = 0;
  for (const State& s : states) {
    // Runs from kUnset, which must be refused, to kDeadline. It reaches all event types only while
    // kDeadline is the last enumerator.
    for (int t = 0; t <= static_cast<int>(E::kDeadline); ++t) {
      // Against generation 3 these are late, current and newer; against the two states with
      // generation 0 all three are newer.
      for (int64_t gen : {2, 3, 4}) {
        // Before, exactly at and after the deadline of 5000 that the active states carry.
        for (int64_t now : {10, 5000, 9000}) {
          for (const std::string& p : profiles) {
            // The empty list makes candidates_ready invalid, the other one is accepted.
            for (const auto& cands : {std::vector<Candidate>{}, kThree}) {
              // A deadline 100 after now keeps begin and recover from being refused for their
              // deadline. In all, 10 states, 11 types, 3 generations, 3 times, 5 ids and 2 lists
              // make 9900 calls.
              Event e = ev(static_cast<E>(t), gen, now, now + 100, p, cands);
              base::Result<Decision> d = Reduce(s, e);
              // Many combinations are refused by design, and an error carries no state to check.
              if (!d) continue;
              ++successes;
              ASSERT_TRUE(validState(d->state))
                  << PhaseName(s.phase) << " + " << EventTypeName(e.type) << " -> "
                  << PhaseName(d->state.phase);
              ASSERT_EQ(d->generation, d->state.generation);
              // A transition may keep or raise the generation but not lower it, or old reports
              // could pass as current.
              ASSERT_GE(d->state.generation, s.generation);
            }
          }
        }
      }
    }
  }
  // Without this the test would also pass if Reduce refused everything.
  EXPECT_GT(successes, 0);
}

TEST(State, JSONForm) {
  // Deadline and candidates are omitted when empty, but generation 0 and index -1 are written out.
  EXPECT_EQ(*json::Encode(InitialState()),
            R"({"schema_version":1,"generation":0,"phase":"idle","current_index":-1})");
  // A state with a deadline and a candidate, so that the two optional fields appear in the text.
  State s{1, 4, Phase::kRecovering, 76000, {kThree[0]}, 0};
  const std::string text = *json::Encode(s);
  EXPECT_EQ(
      text,
      R"({"schema_version":1,"generation":4,"phase":"recovering","deadline_unix_millis":76000,)"
      R"("candidates":[{"profile_id":"a","node_id":"0b1e5f0c-0000-4000-8000-000000000001",)"
      R"("country_code":"DE","profile_kind":"vless-tcp-reality"}],"current_index":0})");
  // Reading the text back must give an equal state, which shows that no field is lost on the way.
  auto back = json::DecodeStrict<State>(text, 4096);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // The phase "paused" is not in kPhaseTexts, so decoding must fail and not fall back to kUnset.
  EXPECT_FALSE(json::DecodeStrict<State>(R"({"schema_version":1,"generation":1,"phase":"paused",)"
                                         R"("current_index":-1})",
                                         4096)
                   .has_value());
}

}  // namespace
}  // namespace quilo::autoconnect
