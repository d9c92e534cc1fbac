// The traffic summary of a free account's data quota, re-read at most every kTrafficInterval.
#include <algorithm>

#include "app/session/owner.h"
#include "base/scope_guard.h"
#include "core/account/errors.h"

namespace quilo::session {

std::optional<TrafficSummary> projectTraffic(const account::Overview* overview, base::Time t) {
  if (!overview || overview->deletion_scheduled_at) return std::nullopt;
  const account::Entitlement& e = overview->entitlement;
  if (e.expires_at && !(*e.expires_at > t)) return std::nullopt;
  if (e.kind == "premium" && e.unlimited && !overview->quota) {
    return TrafficSummary{TrafficKind::kUnlimited, 0, 0, false};
  }
  if (e.kind == "free" && !e.unlimited && overview->quota && overview->quota->limit_bytes > 0 &&
      overview->quota->used_bytes >= 0) {
    const account::Quota& q = *overview->quota;
    // used_bytes is not negative here, so the difference cannot overflow.
    return TrafficSummary{TrafficKind::kLimited, q.limit_bytes,
                          std::max<int64_t>(q.limit_bytes - q.used_bytes, 0), !(q.rolls_at > t)};
  }
  return std::nullopt;
}

std::optional<TrafficSummary> Owner::trafficSnapshot(base::Time t) const {
  if (!record_ || !overview_ ||
      (phase_ != Phase::kSessionStored && phase_ != Phase::kRequestFailed)) {
    return std::nullopt;
  }
  const bool reread = traffic_overview_ == overview_;
  std::optional<TrafficSummary> summary =
      projectTraffic(reread && traffic_ ? traffic_.get() : overview_.get(), t);
  if (!summary) return std::nullopt;
  if ((reread && traffic_stale_) || phase_ == Phase::kRequestFailed ||
      !(record_->access_expires_at > t)) {
    summary->stale = true;
  }
  return summary;
}

base::Error Owner::RefreshTraffic(const base::Context& ctx) {
  Lock lock(mu_);
  const base::Time t = now();
  if (traffic_poll_busy_ || busy_ || !record_ || !overview_ ||
      phase_ != Phase::kSessionStored || rejected_ ||
      record_->access_expires_at.Since(t) <= kRenewalMargin) {
    return ErrInProgress;
  }
  if (traffic_overview_ == overview_ && t < traffic_next_poll_) return {};
  const uint64_t generation = generation_;
  const std::shared_ptr<const account::Overview> overview = overview_;
  const base::Secret access_token = record_->access_token;
  const std::string account_id = record_->account_id;
  const std::shared_ptr<API> api = api_;
  traffic_poll_busy_ = true;
  lock.unlock();

  auto read = api->Account(ctx, access_token, account_id);
  if (read && read->customer.id != account_id) read = base::Fail(account::ErrInvalidResponse);

  lock.lock();
  traffic_poll_busy_ = false;
  if (generation_ != generation || overview_ != overview || !record_ ||
      record_->account_id != account_id || !record_->access_token.Equals(access_token) || busy_ ||
      phase_ != Phase::kSessionStored) {
    return ErrSuperseded;
  }
  // A re-read made for an earlier overview is older than the one now held: a failure must not
  // bring its figures back, so it goes and the held overview's own figures show, marked stale.
  if (traffic_overview_ != overview) traffic_.reset();
  traffic_overview_ = overview;
  traffic_next_poll_ = now().Add(kTrafficInterval).value_or(now());
  traffic_stale_ = !read;
  if (!read) return read.error();
  traffic_ = std::make_shared<const account::Overview>(std::move(*read));
  return {};
}

}  // namespace quilo::session
