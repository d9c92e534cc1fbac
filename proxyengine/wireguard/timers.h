// When a peer must start a handshake, resend one, give up, send a keepalive or forget its keys:
// a pure decision over a small record of what happened when, on the monotonic clock. The
// device records events with the On* functions as they happen, asks WhatIsDue when a timer
// fires, acts on it (and records that too), and arms its one timer for WhenNext. Tests drive it
// with plain time points.
//
// The rules: an unanswered initiation is resent every 5 s (plus the jitter drawn for it) until
// 90 s after the first, then the attempt is given up; data received and not answered within
// 10 s gets a keepalive; data sent and not answered within 15 s starts a new handshake; with a
// persistent keepalive interval, a keepalive goes out whenever nothing was sent for that long;
// keys are forgotten 540 s (3 x 180 s) after the last handshake. Whether to rekey is decided
// when sending (the initiator after 120 s or 2^60 messages) and when receiving (the initiator
// after 165 s); a session older than 180 s or with 2^64 - 2^13 messages is not used.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "proxyengine/wireguard/messages.h"

namespace quilo::wireguard {

struct TimerState {
  // The current session: when its handshake completed and whether we initiated it.
  std::optional<base::MonoTime> session_started;
  bool session_initiator = false;
  // The handshake attempt in progress: its first and latest initiation, and the jitter drawn
  // for the latest one's resend.
  std::optional<base::MonoTime> attempt_started;
  std::optional<base::MonoTime> last_initiation_sent;
  std::chrono::milliseconds resend_jitter{0};
  // Data sent that no packet has answered yet, and data received that we have not answered.
  std::optional<base::MonoTime> unanswered_sent;
  std::optional<base::MonoTime> unanswered_received;
  // The last authenticated packet we sent (data, keepalive or handshake).
  std::optional<base::MonoTime> last_sent;
  // 0: no persistent keepalive.
  std::chrono::seconds persistent_keepalive{0};
};

struct Due {
  bool send_initiation = false;  // resend, or start a handshake after an unanswered send
  bool send_keepalive = false;
  bool give_up = false;  // end the attempt: drop the packets waiting for a session
  bool zero_keys = false;
  friend bool operator==(const Due&, const Due&) = default;
};

// What is due at now.
Due WhatIsDue(const TimerState& state, base::MonoTime now);
// The earliest time something will be due, if anything can be without a new event.
std::optional<base::MonoTime> WhenNext(const TimerState& state);

// Sending a packet on the current session: true when the initiator should start a new
// handshake first (session 120 s old or 2^60 messages sent) and none is in progress.
bool NeedsRekeyOnSend(const TimerState& state, base::MonoTime now, uint64_t messages_sent);
// Receiving on the current session: true when the initiator's session is 165 s old and no
// handshake is in progress.
bool NeedsRekeyOnReceive(const TimerState& state, base::MonoTime now);
// True while the session may carry packets: younger than 180 s and below the message limit.
bool SessionUsable(const TimerState& state, base::MonoTime now, uint64_t messages_sent);

// The events. jitter is drawn by the caller in [0, kRekeyTimeoutJitterMax].
void OnInitiationSent(TimerState& state, base::MonoTime now, std::chrono::milliseconds jitter);
void OnHandshakeComplete(TimerState& state, base::MonoTime now, bool initiator);
void OnDataSent(TimerState& state, base::MonoTime now);
void OnKeepaliveSent(TimerState& state, base::MonoTime now);
void OnDataReceived(TimerState& state, base::MonoTime now);
void OnKeepaliveReceived(TimerState& state, base::MonoTime now);
void OnGiveUp(TimerState& state);
void OnKeysZeroed(TimerState& state);

}  // namespace quilo::wireguard
