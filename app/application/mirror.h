// The desktop app's confirmed mirror of the service's connection state.
//
// The mirror keeps the last state the service confirmed with an "ok" reply and sends every
// state-changing command with that state's epoch and generation. A reply with another code, a
// failed call, a new epoch or a generation that went back is never adopted: the mirror then
// shows no state and acts on nothing (a restart or regression: until the service shows the one
// restart it can adopt, traffic still blocked after a restart, which it can resume).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/autoconnect/candidates.h"
#include "core/control/control.h"

namespace quilo::application {

// The mirror holds no state confirmed by the service, or the state does not allow the action.
inline const base::Error ErrStateUnconfirmed =
    base::Error::New("desktop service state unconfirmed");
// The service restarted or went back; nothing is done until a blocked restart is adopted.
inline const base::Error ErrRecoveryRequired =
    base::Error::New("desktop service recovery required");
inline const base::Error ErrOriginWithdrawal =
    base::Error::New("desktop service cannot confirm origin withdrawal");
inline const base::Error ErrBusy = base::Error::New("desktop service is preparing or cleaning up");

// The poll interval while the service reports a stop in progress.
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// What the shell is shown: a state only while it is confirmed and no recovery is pending.
struct ConnectionSnapshot {
  bool confirmed = false;
  bool recovery_required = false;
  control::Snapshot state;  // empty unless confirmed and not recovery_required
  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

// One control call on a fresh connection (control::Call bound to this user's pipe).
using CallFunc =
    std::function<base::Result<control::Response>(const base::Context&, const control::Request&)>;

// A restart that left traffic blocked: generation 0, traffic blocked, not busy, no cleanup
// failure, no candidate, phase "failed" with failure code "traffic_blocked".
bool IsBlockedRestart(const control::Snapshot& s);

// Every operation holds the connection lock for its whole run, pipe calls and stop wait
// included, so the mirror sends one command at a time. Lock order: the session lock, then the
// connection lock, then the view lock. Context errors pass through unchanged.
class ConnectionOwner {
 public:
  // interval: how often a stop in progress is polled (kStopPollInterval), on clock.
  ConnectionOwner(CallFunc call, base::Clock& clock,
                  std::chrono::nanoseconds interval = kStopPollInterval);

  // A copy of the published view; never waits for a pipe call.
  ConnectionSnapshot View() const;

  // Sends "snapshot" and adopts the reply by the mirror's rules; then, when the user withdrew
  // the map origin, has the service forget it (ErrOriginWithdrawal when it does not confirm).
  base::Error Refresh(const base::Context& ctx);

  // Connects with the device token at the account origin. Needs a confirmed state without
  // recovery or stop in progress (ErrStateUnconfirmed) that is not busy or failed in cleanup
  // (ErrBusy). A reply that is not "ok" is ErrStateUnconfirmed. Success ends the suppression of
  // automatic resumes.
  base::Error ConnectAtOrigin(const base::Context& ctx, const base::Secret& device_token,
                              std::string_view account_origin, bool map_origin,
                              const autoconnect::Selection& selection);

  // Stops the connection and returns only once the service reports idle without candidate at
  // the stop's generation plus one, polling every interval while it reports "stopping". Refuses
  // while a recovery is pending (ErrRecoveryRequired); a generation outside the stop's two is
  // ErrRecoveryRequired; anything else unexpected is ErrStateUnconfirmed; the context's end is
  // its error. A failed stop is resumed against the same base by the next call. Suppresses
  // automatic resumes until the next successful connect.
  base::Error StopAndWait(const base::Context& ctx);

  // Pins the connection to the country of its current candidate; only while protected with
  // that candidate (ErrStateUnconfirmed without a call otherwise). A reply with another
  // selection lowers the confirmation.
  base::Error PinCountry(const base::Context& ctx, std::string_view country_code);

  // Changes the selection while protected with traffic blocked (ErrStateUnconfirmed without a
  // call otherwise).
  base::Error ChangeSelection(const base::Context& ctx, const autoconnect::Selection& selection);

  // The user turned the map origin off: the view hides it at once, and the next refresh or
  // connect first has the service forget it.
  void RequestOriginWithdrawal();

  // Whether an automatic resume may be offered: a confirmed blocked restart that asks for it,
  // no stop in progress and no stop by the user since the last connect.
  bool CanResume() const;

  // Resumes the blocked connection after a restart (without map origin); ErrStateUnconfirmed
  // when CanResume no longer holds.
  base::Error Resume(const base::Context& ctx, const base::Secret& device_token,
                     std::string_view account_origin, const autoconnect::Selection& selection);

 private:
  base::Result<control::Response> callLocked(const base::Context& ctx, control::Request req);
  base::Error observeLocked(const base::Result<control::Response>& reply);
  base::Error adoptLocked(const base::Result<control::Response>& reply);
  base::Error forgetOriginLocked(const base::Context& ctx);
  base::Error stopLocked(const base::Context& ctx);
  bool actionableLocked() const;
  bool canResumeLocked() const;
  void publishLocked();

  const CallFunc call_;
  base::Clock& clock_;
  const std::chrono::nanoseconds interval_;

  mutable std::mutex mu_;    // the connection lock; taken before view_mu_
  control::Snapshot state_;  // the last adopted state
  bool confirmed_ = false;
  bool recovery_ = false;
  bool resume_suppressed_ = false;
  bool origin_withdrawal_pending_ = false;
  std::optional<control::Snapshot> stop_base_;  // the state when the stop in progress began

  mutable std::mutex view_mu_;  // the view lock: guards view_ only
  ConnectionSnapshot view_;
};

}  // namespace quilo::application
