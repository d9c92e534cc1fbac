// The connection lease of a run: acquisition, the renewal task and the close.
#include "service/runtime/lease.h"

#include <algorithm>

#include "core/account/errors.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime {

// A lease API set on the run takes precedence over the runtime's own. startLease and renewLease
// both choose through here, so acquisition and renewal follow the same rule.
std::shared_ptr<ConnectionLeaseAPI> Runtime::runLeaseAPI(const Run& run) const {
  return run.leases ? run.leases : leases_;
}

// Blocks until a lease is granted, a refusal is final, the limits are reached or the run ends.
// With leases switched off it succeeds with an empty hold, so a caller must not take success to
// mean that a lease exists.
base::Result<Runtime::LeaseHold> Runtime::startLease(const std::shared_ptr<Run>& run,
                                                     const base::Secret& device_token) {
  const std::shared_ptr<ConnectionLeaseAPI> api = runLeaseAPI(*run);
  base::Result<bool> enabled = api->ConnectionLeasesEnabled(run->ctx);
  if (!enabled) return base::Fail(enabled.error());
  if (!*enabled) return LeaseHold{};

  // One attempt id for every acquisition of this run, so the server sees retries as one attempt.
  base::Result<base::Uuid> attempt_id = base::NewUuidV4();
  if (!attempt_id) return base::Fail(ErrConnectionUnavailable);

  base::Result<ConnectionLease> lease = base::Fail(ErrConnectionUnavailable);
  int transient = 0;
  for (int attempt = 1;; ++attempt) {
    if (run->ctx.Done()) return base::Fail(run->ctx.Err());
    lease = api->AcquireConnection(run->ctx, device_token, *attempt_id);
    if (lease) break;
    const base::Error err = lease.error();
    const auto* refusal = base::As<account::APIError>(err);
    if (refusal != nullptr && refusal->PendingWithdrawal()) {
      // The server is still releasing an earlier connection: worth waiting for, not a failure.
    } else if (temporaryAccountFailure(err)) {
      ++transient;
    } else {
      return base::Fail(err);
    }
    // Transient failures are counted over the whole loop, not in a row: the third ends it even
    // with pending withdrawals in between. Pending withdrawals count towards the 15 attempts
    // alone, so a server that keeps answering that way is given 14 pauses of 2 s, about 28 s.
    if (transient == kLeaseTransientLimit || attempt == kLeaseAttempts) return base::Fail(err);
    if (base::Error stopped = clock().Sleep(run->ctx, kLeaseRetry)) return base::Fail(stopped);
  }

  LeaseHold hold;
  hold.lease = *lease;
  hold.renewal_done = std::make_shared<base::Event>();
  if (!tasks_.Go([this, run, device_token, lease = *lease, done = hold.renewal_done]() mutable {
        renewLease(run, std::move(device_token), std::move(lease));
        done->Set();
      })) {
    // If the task was not taken, nothing else would set the event, and a wait for the renewal to
    // end would never return.
    hold.renewal_done->Set();
  }
  return hold;
}

// Runs as the task startLease began, until the run ends, the lease expires or a renewal is
// rejected. In the last two cases it records the failure before cancelling the run, so the cause
// is in place when the cancellation is noticed.
void Runtime::renewLease(const std::shared_ptr<Run>& run, base::Secret device_token,
                         ConnectionLease lease) {
  const std::shared_ptr<ConnectionLeaseAPI> api = runLeaseAPI(*run);
  const base::Uuid id = lease.id;
  const int64_t version = lease.credential_version;
  base::WallTime expiry{};
  std::chrono::nanoseconds renew_after{};
  const auto take = [&](const ConnectionLease& l) {
    base::Result<base::WallTime> e = l.expires_at.ToSystemClock();
    // An expiry that cannot be converted becomes the clock's epoch, which the loop then treats as
    // already expired.
    expiry = e ? *e : base::WallTime{};
    // A renewal delay that is not positive would ask again at once, without end: use the retry
    // pause instead.
    renew_after = l.renew_after_seconds > 0 ? std::chrono::nanoseconds(std::chrono::seconds(
                                                  l.renew_after_seconds))
                                            : std::chrono::nanoseconds(kLeaseRetry);
  };
  const auto expired = [&] {
    run->retry_network.store(true);
    setFailure(*run, controlproto::Failure::kLeaseExpired);
    run->cancel();
  };
  take(lease);

  while (true) {
    if (run->ctx.Done()) break;
    const auto left = expiry - clock().Now();
    if (left <= std::chrono::nanoseconds::zero()) {
      expired();
      break;
    }
    // With 90 s left and a renewal delay of 60 s this wakes after 60 s and renews with 30 s in
    // hand. With 20 s left it wakes at the expiry, and the check below ends the run without
    // asking.
    if (clock().Sleep(run->ctx, std::min<std::chrono::nanoseconds>(left, renew_after))) break;
    if (expiry <= clock().Now()) {
      expired();
      break;
    }
    // The request may not outlast the lease: at the expiry its context ends and the loop comes
    // round to the expiry check.
    auto [ctx, cancel] = base::WithDeadline(run->ctx, clock(), expiry);
    base::Result<ConnectionLease> renewed = api->RenewConnection(ctx, device_token, id);
    cancel();
    // The answer must still describe the lease that was acquired; a different id or credential
    // version counts as a rejection, although the call succeeded.
    if (renewed && renewed->id == id && renewed->credential_version == version) {
      take(*renewed);
      continue;
    }
    bool rejected = renewed.has_value();  // another connection or credential version
    if (!renewed) {
      const auto* refusal = base::As<account::APIError>(renewed.error());
      rejected = refusal != nullptr &&
                 (refusal->status == 401 || refusal->status == 403 || refusal->status == 409);
    }
    if (rejected) {
      setFailure(*run, controlproto::Failure::kLeaseRejected);
      run->cancel();
      break;
    }
    // Anything else may pass: ask again shortly, until the lease runs out.
    renew_after = kLeaseRetry;
  }
  device_token.Clear();
}

bool closeLeaseWithAPI(ConnectionLeaseAPI& leases, const base::Secret& device_token,
                       const base::Uuid& connection_id, base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kLeaseCloseLimit);
  constexpr std::chrono::seconds kPauses[] = {std::chrono::seconds(1), std::chrono::seconds(2)};
  bool closed = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // CloseConnection returns an error, so a false value here means that the close succeeded.
    if (!leases.CloseConnection(ctx, device_token, connection_id)) {
      closed = true;
      break;
    }
    // There is no pause after the third try, which also keeps the index within kPauses. A Sleep
    // cut short by the common time limit ends the tries, and the result stays false.
    if (attempt == 2 || clock.Sleep(ctx, kPauses[attempt])) break;
  }
  cancel();
  return closed;
}

}  // namespace quilo::runtime
