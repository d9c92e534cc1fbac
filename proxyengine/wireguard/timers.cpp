/*
 * Turns the recorded events of a peer into deadlines and decisions. The On* functions only edit
 * TimerState; deadlinesOf derives the armed timers from it afresh on each call, and both WhatIsDue
 * and WhenNext use that result, so they cannot disagree. No timer is cancelled explicitly:
 * clearing the field it derives from disarms it.
 */
#include "proxyengine/wireguard/timers.h"

#include <algorithm>

namespace quilo::wireguard {
namespace {

using base::MonoTime;
using std::chrono::seconds;

constexpr auto kNewHandshakeAfter = kKeepaliveTimeout + kRekeyTimeout;
// 180 - 10 - 5 = 165 s, which leaves time for a keepalive timeout and one resend before the
// session expires.
constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
constexpr auto kZeroKeysAfter = 3 * kRejectAfterTime;

// The instants at which each timer falls due, when armed.
struct Deadlines {
  std::optional<MonoTime> resend;  // resend or give up
  std::optional<MonoTime> new_handshake;
  std::optional<MonoTime> keepalive;
  std::optional<MonoTime> persistent;
  std::optional<MonoTime> zero_keys;
};

Deadlines deadlinesOf(const TimerState& s) {
  Deadlines d;
  if (s.attempt_started && s.last_initiation_sent) {
    d.resend = *s.last_initiation_sent + kRekeyTimeout + s.resend_jitter;
  }
  // An attempt in progress already answers an unanswered send.
  if (s.unanswered_sent && !s.attempt_started)
    d.new_handshake = *s.unanswered_sent + kNewHandshakeAfter;
  if (s.unanswered_received) d.keepalive = *s.unanswered_received + kKeepaliveTimeout;
  if (s.persistent_keepalive > seconds(0)) {
    // Never sent anything: the first keepalive is due at once.
    d.persistent = s.last_sent ? *s.last_sent + s.persistent_keepalive : MonoTime::min();
  }
  if (s.session_started) d.zero_keys = *s.session_started + kZeroKeysAfter;
  return d;
}

bool reached(const std::optional<MonoTime>& at, MonoTime now) { return at && now >= *at; }

}  // namespace

Due WhatIsDue(const TimerState& state, MonoTime now) {
  const Deadlines d = deadlinesOf(state);
  Due due;
  if (reached(d.resend, now)) {
    // The age counts from the first initiation, not the latest. Without jitter, initiations go out
    // at 0, 5, ... 85 s, and the wake-up at 90 s gives up. The dereference holds because a resend
    // deadline exists only when attempt_started is set.
    if (now - *state.attempt_started >= kRekeyAttemptTime) {
      due.give_up = true;
    } else {
      due.send_initiation = true;
    }
  }
  if (reached(d.new_handshake, now)) due.send_initiation = true;
  if (reached(d.keepalive, now) || reached(d.persistent, now)) due.send_keepalive = true;
  if (reached(d.zero_keys, now)) due.zero_keys = true;
  return due;
}

std::optional<MonoTime> WhenNext(const TimerState& state) {
  const Deadlines d = deadlinesOf(state);
  std::optional<MonoTime> next;
  // The result may lie in the past, down to MonoTime::min() for a persistent keepalive when
  // nothing was sent yet; that means due now.
  for (const auto& at : {d.resend, d.new_handshake, d.keepalive, d.persistent, d.zero_keys}) {
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

bool NeedsRekeyOnSend(const TimerState& state, MonoTime now, uint64_t messages_sent) {
  if (!state.session_started || state.attempt_started) return false;
  if (messages_sent >= kRekeyAfterMessages) return true;
  // Age counts for the initiator alone, so that both ends do not start a handshake at once; the
  // message count above applies to either end.
  return state.session_initiator && now - *state.session_started >= kRekeyAfterTime;
}

bool NeedsRekeyOnReceive(const TimerState& state, MonoTime now) {
  return state.session_started && !state.attempt_started && state.session_initiator &&
         now - *state.session_started >= kRekeyOnReceiveAge;
}

bool SessionUsable(const TimerState& state, MonoTime now, uint64_t messages_sent) {
  return state.session_started && now - *state.session_started < kRejectAfterTime &&
         messages_sent < kRejectAfterMessages;
}

void OnInitiationSent(TimerState& state, MonoTime now, std::chrono::milliseconds jitter) {
  // Resends keep the first start time, or the attempt would never reach its 90 s limit.
  if (!state.attempt_started) state.attempt_started = now;
  state.last_initiation_sent = now;
  state.resend_jitter = std::clamp(jitter, std::chrono::milliseconds(0), kRekeyTimeoutJitterMax);
  // From here the resend timer takes over from the unanswered send.
  state.unanswered_sent.reset();
  state.last_sent = now;
}

void OnHandshakeComplete(TimerState& state, MonoTime now, bool initiator) {
  state.session_started = now;
  state.session_initiator = initiator;
  // Disarms the resend timer and lets the rekey checks fire again for the new session.
  state.attempt_started.reset();
  state.last_initiation_sent.reset();
}

void OnDataSent(TimerState& state, MonoTime now) {
  // Only the oldest unanswered send counts; otherwise a steady stream of data would keep pushing
  // the 15 s deadline away.
  if (!state.unanswered_sent) state.unanswered_sent = now;
  // Data is itself an answer, so no keepalive is owed.
  state.unanswered_received.reset();
  state.last_sent = now;
}

// Leaves unanswered_sent alone, since a keepalive expects no reply.
void OnKeepaliveSent(TimerState& state, MonoTime now) {
  state.unanswered_received.reset();
  state.last_sent = now;
}

void OnDataReceived(TimerState& state, MonoTime now) {
  if (!state.unanswered_received) state.unanswered_received = now;
  state.unanswered_sent.reset();
}

// Does not mark anything as needing an answer, or two idle peers would answer each other's
// keepalives forever.
void OnKeepaliveReceived(TimerState& state, MonoTime) { state.unanswered_sent.reset(); }

void OnGiveUp(TimerState& state) {
  state.attempt_started.reset();
  state.last_initiation_sent.reset();
  // Data sent during the attempt may have set this again; left in place, it would call for a new
  // handshake as soon as the attempt ended.
  state.unanswered_sent.reset();
}

void OnKeysZeroed(TimerState& state) {
  // Without this the zero_keys deadline would stay reached and be reported on every query.
  state.session_started.reset();
  state.session_initiator = false;
}

}  // namespace quilo::wireguard
