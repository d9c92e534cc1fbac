/*
 * Records handshake and traffic events in a TimerState with the time passed in, then asks the
 * state what is due, when to look next, and whether the session needs a rekey or may still be
 * used. No test sleeps or reads a clock, so limits can be checked to the millisecond. One table
 * covers due actions, a second covers rekey decisions by session age and message count, and the
 * last test follows one state through a whole rekey.
 */
#include "proxyengine/wireguard/timers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quilo::wireguard {
namespace {

using namespace std::chrono_literals;
using base::MonoTime;

// Far above zero, so WhenNext has room to answer with a time before it, which the never-sent
// persistent keepalive case accepts.
const MonoTime kT0 = MonoTime(1000h);

// A state built by a sequence of events at offsets from kT0, then a question at an offset.
struct Case {
  const char* name;
  std::function<void(TimerState&)> events;
  std::chrono::milliseconds at;
  // Compared as a whole, so an action that is due but not listed here fails the case too.
  Due want;
  std::optional<std::chrono::milliseconds> next;  // WhenNext, from kT0
};

MonoTime T(std::chrono::milliseconds d) { return kT0 + d; }

TEST(Timers, WhatIsDueAndWhenNext) {
  const Case cases[] = {
      {"nothing happened", [](TimerState&) {}, 1h, {}, std::nullopt},
      {"initiation unanswered: resend after 5 s plus jitter",
       [](TimerState& s) { OnInitiationSent(s, T(0ms), 200ms); },
       5200ms,
       {.send_initiation = true},
       5200ms},
      {"initiation unanswered: not before",
       [](TimerState& s) { OnInitiationSent(s, T(0ms), 200ms); },
       5199ms,
       {},
       5200ms},
      {"jitter is held to 333 ms",
       [](TimerState& s) { OnInitiationSent(s, T(0ms), 5s); },
       5333ms,
       {.send_initiation = true},
       5333ms},
      {"resends until 90 s after the first initiation",
       [](TimerState& s) {
         // Sends at 0, 5, ... 85 s. The next resend would fall at 90 s, exactly when the attempt
         // expires, and giving up must win.
         for (int i = 0; i <= 17; ++i) OnInitiationSent(s, T(i * 5s), 0ms);
       },
       90s,
       {.give_up = true},
       90s},
      {"one resend short of 90 s still resends",
       [](TimerState& s) {
         // The last send is at 80 s, so the resend at 85 s still comes before the 90 s limit.
         for (int i = 0; i <= 16; ++i) OnInitiationSent(s, T(i * 5s), 0ms);
       },
       85s,
       {.send_initiation = true},
       85s},
      {"given up: nothing more",
       [](TimerState& s) {
         OnInitiationSent(s, T(0ms), 0ms);
         OnGiveUp(s);
       },
       1h,
       {},
       std::nullopt},
      {"handshake completed: no resend, keys zeroed after 540 s",
       [](TimerState& s) {
         // The completion must cancel the resend at 5 s, or WhenNext would answer that. What is
         // left is 100 ms + 540 s = 540100 ms.
         OnInitiationSent(s, T(0ms), 0ms);
         OnHandshakeComplete(s, T(100ms), true);
       },
       540100ms,
       {.zero_keys = true},
       540100ms},
      {"data received and not answered: keepalive after 10 s",
       [](TimerState& s) {
         OnHandshakeComplete(s, T(0ms), false);
         OnDataReceived(s, T(1s));
         OnDataReceived(s, T(3s));  // the first unanswered packet counts
       },
       11s,
       {.send_keepalive = true},
       11s},
      {"data received and answered: no keepalive",
       [](TimerState& s) {
         // The answer at 2 s cancels the keepalive due at 11 s, but it is itself data waiting for
         // a reply, so the next time is 2 + 15 = 17 s.
         OnHandshakeComplete(s, T(0ms), false);
         OnDataReceived(s, T(1s));
         OnDataSent(s, T(2s));
       },
       12s,
       {},
       17s},
      {"data sent and not answered for 15 s: new handshake",
       [](TimerState& s) {
         OnHandshakeComplete(s, T(0ms), true);
         OnDataSent(s, T(1s));
       },
       16s,
       {.send_initiation = true},
       16s},
      {"data sent and answered by a keepalive: nothing",
       [](TimerState& s) {
         // The keepalive counts as the answer and cancels the handshake due at 16 s, leaving only
         // the zeroing of the keys at 540 s.
         OnHandshakeComplete(s, T(0ms), true);
         OnDataSent(s, T(1s));
         OnKeepaliveReceived(s, T(2s));
       },
       16s,
       {},
       540s},
      {"data sent while an attempt runs: the attempt's resend, not a second one",
       [](TimerState& s) {
         // Unanswered data alone would ask for a handshake at 16 s; the running attempt's own
         // resend at 5 s comes first.
         OnInitiationSent(s, T(0ms), 0ms);
         OnDataSent(s, T(1s));
       },
       5s,
       {.send_initiation = true},
       5s},
      {"persistent keepalive, never sent: due at once",
       [](TimerState& s) { s.persistent_keepalive = 25s; },
       0ms,
       {.send_keepalive = true},
       std::nullopt},
      {"persistent keepalive after 25 s of sending nothing",
       [](TimerState& s) {
         // The send at 3 s answers the data from 2 s, and the keepalive at 4 s answers that send,
         // so neither of those timers remains. The interval runs from the last packet sent, not
         // received: 3 + 25 = 28 s.
         s.persistent_keepalive = 25s;
         OnHandshakeComplete(s, T(0ms), true);
         OnKeepaliveSent(s, T(1s));
         OnDataReceived(s, T(2s));
         OnDataSent(s, T(3s));
         OnKeepaliveReceived(s, T(4s));
       },
       28s,
       {.send_keepalive = true},
       28s},
  };
  for (const Case& c : cases) {
    TimerState state;
    c.events(state);
    EXPECT_EQ(WhatIsDue(state, T(c.at)), c.want) << c.name;
    const auto next = WhenNext(state);
    if (c.next) {
      EXPECT_EQ(next, T(*c.next)) << c.name;
    } else if (state.persistent_keepalive > 0s && !state.last_sent) {
      // There is no earlier send to count from, so the exact time is left open; it only has to be
      // no later than kT0.
      EXPECT_TRUE(next && *next <= kT0) << c.name;
    } else {
      EXPECT_EQ(next, std::nullopt) << c.name;
    }
  }
}

TEST(Timers, RekeyDecisions) {
  struct RekeyCase {
    const char* name;
    bool initiator;
    bool attempt_running;
    std::chrono::seconds age;
    // Passed to the questions as an argument. NeedsRekeyOnReceive does not take it, so on_receive
    // stays false at both message limits.
    uint64_t sent;
    bool on_send, on_receive, usable;
  };
  const RekeyCase cases[] = {
      {"young session", true, false, 119s, 10, false, false, true},
      {"initiator at 120 s rekeys on send", true, false, 120s, 10, true, false, true},
      {"responder at 120 s leaves it to the initiator", false, false, 120s, 10, false, false, true},
      {"initiator at 165 s rekeys on receive", true, false, 165s, 10, true, true, true},
      {"responder never rekeys on receive", false, false, 170s, 10, false, false, true},
      {"an attempt already running", true, true, 170s, 10, false, false, true},
      {"2^60 messages rekeys either side", false, false, 1s, kRekeyAfterMessages, true, false,
       true},
      {"180 s: unusable", true, false, 180s, 10, true, true, false},
      {"the message limit: unusable", true, false, 1s, kRejectAfterMessages, true, false, false},
  };
  for (const RekeyCase& c : cases) {
    TimerState state;
    if (c.attempt_running) OnInitiationSent(state, kT0, 0ms);
    OnHandshakeComplete(state, kT0, c.initiator);
    // The completion above ends the first attempt, so a second one must start after it for an
    // attempt to be running beside a live session.
    if (c.attempt_running) OnInitiationSent(state, kT0 + 1s, 0ms);
    const MonoTime now = kT0 + c.age;
    EXPECT_EQ(NeedsRekeyOnSend(state, now, c.sent), c.on_send) << c.name;
    EXPECT_EQ(NeedsRekeyOnReceive(state, now), c.on_receive) << c.name;
    EXPECT_EQ(SessionUsable(state, now, c.sent), c.usable) << c.name;
  }
  TimerState none;
  // Without a session there is nothing to renew or use, even at age and count zero.
  EXPECT_FALSE(NeedsRekeyOnSend(none, kT0, 0));
  EXPECT_FALSE(SessionUsable(none, kT0, 0));
}

TEST(Timers, ARekeyedSessionStartsItsClocksAgain) {
  // Sending at 120 s starts a handshake; its completion gives a fresh session and no resend.
  TimerState s;
  OnHandshakeComplete(s, kT0, true);
  OnDataSent(s, kT0 + 120s);
  ASSERT_TRUE(NeedsRekeyOnSend(s, kT0 + 120s, 5));
  // The resend is expected at 120 s + 5 s + 100 ms = 125.1 s. While this attempt runs, further
  // sends must not ask for another.
  OnInitiationSent(s, kT0 + 120s, 100ms);
  EXPECT_FALSE(NeedsRekeyOnSend(s, kT0 + 121s, 6));
  EXPECT_EQ(WhenNext(s), kT0 + 125100ms);
  OnHandshakeComplete(s, kT0 + 121s, true);
  // By 130 s the old resend time has passed, so this fails if the completion left the attempt
  // running.
  EXPECT_EQ(WhatIsDue(s, kT0 + 130s), Due{});
  // Age now counts from 121 s: 240 s is age 119 and 241 s is age 120, where the initiator rekeys.
  EXPECT_FALSE(NeedsRekeyOnSend(s, kT0 + 240s, 7));
  EXPECT_TRUE(NeedsRekeyOnSend(s, kT0 + 241s, 7));
  // At 242 s the session would be only 121 s old and still usable, so the refusal comes from the
  // zeroing and not from age.
  OnKeysZeroed(s);
  EXPECT_FALSE(SessionUsable(s, kT0 + 242s, 0));
  EXPECT_EQ(WhenNext(s), std::nullopt);
}

}  // namespace
}  // namespace quilo::wireguard
