// The cleanup queue's drain: given-up flows are cancelled at the server, one due entry per pass,
// each attempt saved before it is sent so that no drain repeats it before it is due again.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "app/session/owner.h"
#include "core/account/errors.h"

namespace quilo::session {

namespace {

// The first entry that may be sent at t; none when none is due.
std::optional<size_t> dueEntry(const account::QuickCustody& custody, base::Time t,
                               const std::function<bool(std::string_view)>& trusted) {
  for (size_t i = 0; i < custody.cleanup.size(); ++i) {
    const account::QuickCleanup& e = custody.cleanup[i];
    if (!e.flow.key.flow_id.empty() && e.deadline > t && !(e.next_at > t) &&
        trusted(e.flow.origin)) {
      return i;
    }
  }
  return std::nullopt;
}

// The entry's next attempt after one more at t: 2^min(attempts, 8) s later, never past the
// deadline.
void advance(account::QuickCleanup& entry, base::Time t) {
  entry.attempts = std::min(entry.attempts + 1, kMaxCleanupAttempts);
  const std::chrono::seconds wait{int64_t{1} << std::min<int64_t>(entry.attempts, 8)};
  auto next = t.Add(wait);
  entry.next_at = next && !(*next > entry.deadline) ? *next : entry.deadline;
}

}  // namespace

void Owner::startQuickDrain() {
  (void)tasks_.Go([this] { DrainQuickCleanup(base::Context::Background()); });
}

void Owner::DrainQuickCleanup(const base::Context& ctx) {
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    if (!drainQuickPass(ctx)) return;
  }
}

bool Owner::drainQuickPass(const base::Context& ctx) {
  Lock lock(mu_);
  if (!quickAPILocked() || !quick_) return false;
  account::QuickCustody clone = *CloneQuick(quick_);
  const base::Time t = now();
  const std::optional<size_t> index =
      dueEntry(clone, t, [this](std::string_view origin) { return trustedOriginLocked(origin); });
  if (!index) return false;
  advance(clone.cleanup[*index], t);
  const account::QuickCleanup picked = clone.cleanup[*index];
  const uint64_t generation = generation_;
  if (saveQuickLocked(ctx, clone)) return false;
  lock.unlock();

  const base::Error err = cancelQuickFlow(ctx, picked.flow);

  lock.lock();
  if (generation_ != generation || !quick_) return false;
  clone = *CloneQuick(quick_);
  // The entry is found by its value, not by its position: a concurrent drain that removed an
  // earlier entry moves it forward. An entry that another drain or operation changed meanwhile
  // is not found, and the result is not applied.
  auto found =
      std::find_if(clone.cleanup.begin(), clone.cleanup.end(),
                   [&](const account::QuickCleanup& e) { return SameQuickValue(e, picked); });
  if (found == clone.cleanup.end()) return true;
  account::QuickCleanup& entry = *found;
  if (!err) {
    clone.cleanup.erase(found);
  } else if (const auto* refused = base::As<account::QuickError>(err);
             refused && refused->retry_at > entry.next_at) {
    entry.next_at = std::min(refused->retry_at, entry.deadline);
  }
  (void)saveQuickLocked(ctx, clone);
  return true;
}

base::Error Owner::cancelQuickFlow(const base::Context& ctx,
                                   const account::QuickPrivateFlow& flow) {
  if (IsKind(flow, QuickKind::kLoginRequests)) {
    Lock lock(mu_);
    auto login = loginAPIForOriginLocked(flow.origin);
    lock.unlock();
    if (!login || !flow.login_request) return ErrNotAvailable;
    account::LoginExchangeCommand command;
    command.key = flow.key;
    command.device_grant = flow.login_request->device_grant;
    return (*login)->CancelLoginRequest(ctx, command);
  }
  Lock lock(mu_);
  auto api = apiForOriginLocked(flow.origin);
  lock.unlock();
  if (!api) return ErrNotAvailable;
  const QuickAPI* quick = (*api)->Abilities().quick;
  if (!quick) return ErrNotAvailable;
  return quick->QuickAction(ctx, flow.key, flow.kind, "cancel", account::QuickPayload{}).err;
}

}  // namespace quilo::session
