// The automatic-connection state machine as one pure function.
//
// Reduce takes the current State and one Event and returns the next State, the Action the caller
// must carry out and the candidate that action concerns, or an error (the caller then keeps its old
// state). It reads no clock: every event carries the sender's time. The connection runtime of the
// service runs every transition of a connection's life through it under its state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/autoconnect/candidates.h"
#include "base/error.h"
#include "base/json/json.h"

namespace quilo::autoconnect {

inline const base::Error ErrStateInvalid =
    base::Error::New("automatic connection state is invalid");
inline const base::Error ErrEventInvalid =
    base::Error::New("automatic connection event is invalid");
inline const base::Error ErrTransitionInvalid =
    base::Error::New("automatic connection transition is invalid");

// kUnset is the zero value (an empty phase); it is never valid in a State other than the zero
// State, which Reduce reads as InitialState.
enum class Phase {
  kUnset,
  kIdle,
  kPreparing,
  kConnecting,
  kProtected,
  kRecovering,
  kStopping,
  kFailed
};

inline constexpr json::EnumText<Phase> kPhaseTexts[] = {
    {Phase::kUnset, ""},
    {Phase::kIdle, "idle"},
    {Phase::kPreparing, "preparing"},
    {Phase::kConnecting, "connecting"},
    {Phase::kProtected, "protected"},
    {Phase::kRecovering, "recovering"},
    {Phase::kStopping, "stopping"},
    {Phase::kFailed, "failed"},
};
inline std::span<const json::EnumText<Phase>> JsonEnum(json::Tag<Phase>) { return kPhaseTexts; }

enum class EventType {
  kUnset,
  kBegin,
  kCandidatesReady,
  kCandidateSucceeded,
  kCandidateFailed,
  kPreparationFailed,
  kTrafficRestored,
  kRecover,
  kDisconnect,
  kStopped,
  kDeadline,
};

// kUnset is the empty action of a failed reduction.
enum class Action {
  kUnset,
  kNone,
  kPrepare,
  kConnect,
  kStopThenConnect,
  kStop,
  kWaitForRecovery,
  kProtected,
  kIgnoredLate,
};

// The text forms ("idle", "candidates_ready", "stop_then_connect", ...); "" for kUnset and for
// values outside the enumerations.
std::string_view PhaseName(Phase phase);
std::string_view EventTypeName(EventType type);
std::string_view ActionName(Action action);

struct State {
  int schema_version = 0;
  int64_t generation = 0;
  Phase phase = Phase::kUnset;
  int64_t deadline_unix_millis = 0;  // 0 when none
  std::vector<Candidate> candidates;
  int current_index = 0;  // -1 when none; InitialState sets it
  friend bool operator==(const State&, const State&) = default;
};

inline const json::Table<State>& JsonFields(json::Tag<State>) {
  static const json::Table<State> table{
      json::Field("schema_version", &State::schema_version),
      json::Field("generation", &State::generation),
      json::Field("phase", &State::phase),
      json::Field("deadline_unix_millis", &State::deadline_unix_millis, json::kOmitEmpty),
      json::Field("candidates", &State::candidates, json::kOmitEmpty),
      json::Field("current_index", &State::current_index),
  };
  return table;
}

struct Event {
  EventType type = EventType::kUnset;
  int64_t generation = 0;
  int64_t now_unix_milli = 0;
  int64_t deadline_unix_milli = 0;    // "begin" and "recover" only
  std::string profile_id;             // "candidate_succeeded" and "candidate_failed" only
  std::vector<Candidate> candidates;  // "candidates_ready" only
};

struct Decision {
  State state;
  Action action = Action::kUnset;
  int64_t generation = 0;  // always the next state's generation
  std::optional<Candidate> candidate;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// {schema 1, generation 0, idle, no deadline, no candidates, index -1}.
State InitialState();

// Preparing, connecting and recovering: the phases that run against a deadline.
bool activePhase(Phase phase);
bool validEventType(EventType type);
// 1..6 valid candidates, no profile id twice.
bool validCandidateList(const std::vector<Candidate>& candidates);
// Schema 1, generation >= 0, a known phase, and the phase's own rule for deadline, candidates and
// index.
bool validState(const State& state);

base::Result<Decision> Reduce(const State& state, const Event& event);

}  // namespace quilo::autoconnect
