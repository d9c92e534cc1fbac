/*
 * Computes one transition of an automatic connection by value: the given state is read, and a new
 * one goes back inside a Decision. Control runs from Reduce, which checks state and event, to one
 * of two branches: begin, recover and disconnect bring a new generation, while the other events
 * must match the stored one and pass the expiry check. The branches build the next state by
 * copying the old one or by starting afresh, and reduction wraps it with the action. validState
 * holds the rule of each phase, so a step that changes the phase must also set deadline,
 * candidates and index to fit it.
 */
#include "core/autoconnect/reducer.h"

#include <set>

namespace quilo::autoconnect {
namespace {

// Looks at three fields only. When they are zero, Reduce swaps the whole state for InitialState,
// so the index 0 of a default State, which no phase takes with an empty list, becomes -1.
bool isZero(const State& s) {
  return s.schema_version == 0 && s.generation == 0 && s.phase == Phase::kUnset;
}

// With three candidates, indexes 0 to 2 pass, while -1 and 3 fail.
bool hasIndex(const State& s) {
  return s.current_index >= 0 && static_cast<size_t>(s.current_index) < s.candidates.size();
}

bool noCandidates(const State& s) { return s.candidates.empty() && s.current_index == -1; }

bool listWithIndex(const State& s) { return validCandidateList(s.candidates) && hasIndex(s); }

// Returns a copy, or nullopt when the index points at nothing, so callers need no range check of
// their own.
std::optional<Candidate> current(const State& s) {
  if (!hasIndex(s)) return std::nullopt;
  return s.candidates[static_cast<size_t>(s.current_index)];
}

// A decision for next; the candidate is the current one of next when with_candidate is set.
Decision reduction(State next, Action action, bool with_candidate) {
  Decision d;
  d.generation = next.generation;
  if (with_candidate) d.candidate = current(next);
  // The move comes after the generation and the candidate have been read from next.
  d.state = std::move(next);
  d.action = action;
  return d;
}

// A late report is a successful decision with the state unchanged, not an error.
Decision ignoredLate(const State& s) { return reduction(s, Action::kIgnoredLate, false); }

// Building on InitialState drops the candidates and index of the earlier attempt. A deadline of 0
// means none.
State fresh(int64_t generation, Phase phase, int64_t deadline) {
  State s = InitialState();
  s.generation = generation;
  s.phase = phase;
  s.deadline_unix_millis = deadline;
  return s;
}

// "begin", "recover" and "disconnect": they carry a new generation and skip the generation gate
// and the expiry.
base::Result<Decision> reduceNewGeneration(const State& s, const Event& e) {
  switch (e.type) {
    case EventType::kBegin:
      // Both comparisons are strict. A deadline equal to now would already count as expired at the
      // next event, and an equal generation is an error here, not a late report as it is for the
      // other two types.
      if (s.generation < e.generation && e.now_unix_milli < e.deadline_unix_milli &&
          (s.phase == Phase::kIdle || s.phase == Phase::kFailed)) {
        return reduction(fresh(e.generation, Phase::kPreparing, e.deadline_unix_milli),
                         Action::kPrepare, false);
      }
      return base::Fail(ErrTransitionInvalid);
    case EventType::kRecover:
      // Tested before the phase, so a repeated recover is ignored in whatever phase it arrives.
      if (s.generation >= e.generation) return ignoredLate(s);
      if (s.phase == Phase::kProtected && e.now_unix_milli < e.deadline_unix_milli) {
        // The copy keeps list and index, so the candidate in use stays current and
        // traffic_restored can return to it.
        State next = s;
        next.generation = e.generation;
        next.phase = Phase::kRecovering;
        next.deadline_unix_millis = e.deadline_unix_milli;
        return reduction(std::move(next), Action::kWaitForRecovery, true);
      }
      return base::Fail(ErrTransitionInvalid);
    default:  // kDisconnect
      if (s.generation >= e.generation) return ignoredLate(s);
      if (s.phase == Phase::kIdle) {
        // Nothing runs in idle, so only the generation rises; reports with a lower one then count
        // as late.
        State next = s;
        next.generation = e.generation;
        return reduction(std::move(next), Action::kNone, false);
      }
      // Stopping has no deadline: it is left when the stopped event arrives.
      return reduction(fresh(e.generation, Phase::kStopping, 0), Action::kStop, false);
  }
}

// Ids are unique within a valid list, so a matching id means the candidate at the current index
// and not one tried before it.
bool reportsCurrent(const State& s, const Event& e) {
  std::optional<Candidate> c = current(s);
  return c && c->profile_id == e.profile_id;
}

}  // namespace

std::string_view PhaseName(Phase phase) { return json::EnumName(phase); }

// Without a default label, compilers can warn when a new enumerator has no case. validEventType
// relies on the empty result for unknown values.
std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kBegin:
      return "begin";
    case EventType::kCandidatesReady:
      return "candidates_ready";
    case EventType::kCandidateSucceeded:
      return "candidate_succeeded";
    case EventType::kCandidateFailed:
      return "candidate_failed";
    case EventType::kPreparationFailed:
      return "preparation_failed";
    case EventType::kTrafficRestored:
      return "traffic_restored";
    case EventType::kRecover:
      return "recover";
    case EventType::kDisconnect:
      return "disconnect";
    case EventType::kStopped:
      return "stopped";
    case EventType::kDeadline:
      return "deadline";
    case EventType::kUnset:
      break;
  }
  return "";
}

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::kNone:
      return "none";
    case Action::kPrepare:
      return "prepare";
    case Action::kConnect:
      return "connect";
    case Action::kStopThenConnect:
      return "stop_then_connect";
    case Action::kStop:
      return "stop";
    case Action::kWaitForRecovery:
      return "wait_for_recovery";
    case Action::kProtected:
      return "protected";
    case Action::kIgnoredLate:
      return "ignored_late";
    case Action::kUnset:
      break;
  }
  return "";
}

State InitialState() {
  State s;
  s.schema_version = 1;
  s.phase = Phase::kIdle;
  s.current_index = -1;
  return s;
}

// These are the phases for which validState demands a deadline above 0, so the expiry check in
// Reduce never compares against the 0 that means none.
bool activePhase(Phase phase) {
  return phase == Phase::kPreparing || phase == Phase::kConnecting || phase == Phase::kRecovering;
}

bool validEventType(EventType type) { return !EventTypeName(type).empty(); }

bool validCandidateList(const std::vector<Candidate>& candidates) {
  if (candidates.empty() || candidates.size() > kMaxCandidates) return false;
  // Holds views into the caller's ids, which outlive the set; insert reports false for a repeated
  // one.
  std::set<std::string_view> ids;
  for (const Candidate& c : candidates) {
    if (!validCandidate(c) || !ids.insert(c.profile_id).second) return false;
  }
  return true;
}

bool validState(const State& s) {
  if (s.schema_version != 1 || s.generation < 0) return false;
  // Generation 0 is valid in idle alone, before the first attempt.
  const bool active = s.generation > 0;
  switch (s.phase) {
    case Phase::kIdle:
      return s.deadline_unix_millis == 0 && noCandidates(s);
    case Phase::kPreparing:
      return active && s.deadline_unix_millis > 0 && noCandidates(s);
    case Phase::kConnecting:
    case Phase::kRecovering:
      return active && s.deadline_unix_millis > 0 && listWithIndex(s);
    case Phase::kProtected:
      return active && s.deadline_unix_millis == 0 && listWithIndex(s);
    case Phase::kStopping:
      return active && s.deadline_unix_millis == 0 && noCandidates(s);
    case Phase::kFailed:
      // Both forms occur: a failure while preparing has no list yet, a later one keeps the list
      // and the index it had reached.
      return active && s.deadline_unix_millis == 0 && (noCandidates(s) || listWithIndex(s));
    case Phase::kUnset:
      break;
  }
  return false;
}

namespace {

// The attempt ends unprotected: the engine is stopped and the state waits for its report.
Decision failedFrom(const State& s) {
  State next = s;
  next.phase = Phase::kFailed;
  next.deadline_unix_millis = 0;
  return reduction(std::move(next), Action::kStop, false);
}

// The tunnel protects traffic: no deadline runs any more.
Decision protectedFrom(const State& s) {
  State next = s;
  next.phase = Phase::kProtected;
  next.deadline_unix_millis = 0;
  return reduction(std::move(next), Action::kProtected, true);
}

// The candidate list arrives while preparing (connect to the first) or recovering (stop the
// engine, then connect to the first).
base::Result<Decision> reduceCandidatesReady(const State& s, const Event& e) {
  if (!validCandidateList(e.candidates)) return base::Fail(ErrEventInvalid);
  // The copy carries the deadline over, so connecting gets only the time that preparing or
  // recovering left.
  State next = s;
  next.phase = Phase::kConnecting;
  next.candidates = e.candidates;
  next.current_index = 0;
  return reduction(std::move(next),
                   s.phase == Phase::kPreparing ? Action::kConnect : Action::kStopThenConnect,
                   true);
}

// A failed candidate hands over to the next one; after the last the attempt has failed.
Decision reduceCandidateFailed(const State& s) {
  // The index is not negative here, since validState requires a list with an index in connecting.
  // With three candidates, index 1 moves on to 2, and at 2 the sum 3 is not below 3, so the
  // attempt fails.
  if (static_cast<size_t>(s.current_index) + 1 < s.candidates.size()) {
    State next = s;
    next.current_index = s.current_index + 1;
    return reduction(std::move(next), Action::kStopThenConnect, true);
  }
  return failedFrom(s);
}

// An event of the state's own generation, after the expiry check; ErrTransitionInvalid for one
// the phase does not take.
base::Result<Decision> reduceSameGeneration(const State& s, const Event& e) {
  // Recovering counts as preparing because it too can receive a new list or learn that none is
  // coming.
  const bool preparing = s.phase == Phase::kPreparing || s.phase == Phase::kRecovering;
  const bool connecting = s.phase == Phase::kConnecting;
  switch (e.type) {
    case EventType::kCandidatesReady:
      if (preparing) return reduceCandidatesReady(s, e);
      break;
    case EventType::kCandidateSucceeded:
      // The phase is tested before the id, so a report outside connecting is an error, while one
      // about another candidate is merely late.
      if (!connecting) break;
      if (!reportsCurrent(s, e)) return ignoredLate(s);
      return protectedFrom(s);
    case EventType::kCandidateFailed:
      if (!connecting) break;
      if (!reportsCurrent(s, e)) return ignoredLate(s);
      return reduceCandidateFailed(s);
    case EventType::kPreparationFailed:
      if (preparing) return failedFrom(s);
      break;
    case EventType::kTrafficRestored:
      if (s.phase == Phase::kRecovering) return protectedFrom(s);
      break;
    case EventType::kStopped:
      if (s.phase == Phase::kStopping) {
        return reduction(fresh(s.generation, Phase::kIdle, 0), Action::kNone, false);
      }
      // Failed stays failed after the engine's stop; a begin or disconnect with a higher
      // generation leads out of it.
      if (s.phase == Phase::kFailed) return reduction(s, Action::kNone, false);
      break;
    case EventType::kDeadline:
      // The expiry check did not fire: nothing has run out.
      return base::Fail(ErrEventInvalid);
    default:
      break;
  }
  return base::Fail(ErrTransitionInvalid);
}

}  // namespace

// The state is checked before the event, so when both are bad the caller gets ErrStateInvalid.
base::Result<Decision> Reduce(const State& given, const Event& e) {
  const State s = isZero(given) ? InitialState() : given;
  if (!validState(s)) return base::Fail(ErrStateInvalid);
  if (!validEventType(e.type) || e.generation <= 0 || e.now_unix_milli <= 0) {
    return base::Fail(ErrEventInvalid);
  }
  // These must branch off before the generation gate, which would refuse their higher generation
  // as invalid.
  if (e.type == EventType::kBegin || e.type == EventType::kRecover ||
      e.type == EventType::kDisconnect) {
    return reduceNewGeneration(s, e);
  }

  // Every other event belongs to exactly the state's generation: older ones are late reports,
  // newer ones cannot exist.
  if (e.generation < s.generation) return ignoredLate(s);
  if (e.generation > s.generation) return base::Fail(ErrEventInvalid);
  // An active phase whose deadline has passed fails, whatever the event but the engine's stop.
  if (e.type != EventType::kStopped && activePhase(s.phase) &&
      e.now_unix_milli >= s.deadline_unix_millis) {
    // Expiry replaces the event: a success report at 5000 against a deadline of 5000 still ends in
    // failed.
    return failedFrom(s);
  }
  return reduceSameGeneration(s, e);
}

}  // namespace quilo::autoconnect
