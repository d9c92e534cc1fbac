// The two ends of a quick flow: the server's result of a completion or receipt (the next stage,
// or the adoption of its session), and the client giving the flows up into the cleanup queue.
#include <string>
#include <utility>

#include "app/session/owner.h"
#include "app/session/records.h"

namespace quilo::session {

namespace {

// Where a result that is not "complete" moves its flow; none with the error that refuses it.
base::Result<QuickStage> nextStage(const account::QuickPrivateFlow& flow, std::string_view status) {
  if (status == "pending") return QuickStage::kCode;
  if (status == "link_required") {
    if (IsPurpose(flow, QuickPurpose::kLink)) return QuickStage::kProof;
    return base::Fail(ErrNotAvailable);
  }
  if (status == "recovery_required") {
    if (IsKind(flow, QuickKind::kEmail)) return QuickStage::kRecovery;
    return base::Fail(ErrNotAvailable);
  }
  if (status == "registration_required") {
    if (IsPurpose(flow, QuickPurpose::kLogin) && !flow.terms_version.empty()) {
      return QuickStage::kTerms;
    }
    return base::Fail(ErrNotAvailable);
  }
  return base::Fail(ErrRequestFailed);
}

// A given-up flow as its cleanup entry keeps it: only what its cancellation needs.
account::QuickCleanup cleanupEntry(const account::QuickPrivateFlow& flow) {
  account::QuickCleanup entry;
  entry.flow = flow;
  account::QuickPrivateFlow& f = entry.flow;
  f.terms_version.clear();
  f.resend_at = {};
  f.terms_accepted = false;
  f.recovery_confirmed = false;
  f.operation.reset();
  f.grant.reset();
  SetStage(f, QuickStage::kUnknown);
  if (f.login_request) {
    f.login_request->user_code.clear();
    f.login_request->verification_uri.clear();
    f.login_request->next_poll_at = {};
  }
  // A time past the last one representable cannot be stored: the expiry itself then.
  entry.deadline = flow.expires_at.Add(kCleanupGrace).value_or(flow.expires_at);
  return entry;
}

}  // namespace

base::Error Owner::handleQuickResult(const base::Context& ctx, uint64_t generation,
                                     const account::QuickPrivateFlow& flow,
                                     const account::QuickFlowResult& result) {
  Lock lock(mu_);
  if (!quickCheckLocked(generation, flow)) return ErrSuperseded;
  if (result.flow_id != flow.key.flow_id ||
      (!result.terms_version.empty() && result.terms_version != flow.terms_version)) {
    return ErrRequestFailed;
  }
  if (result.status != "complete") {
    auto stage = nextStage(flow, result.status);
    if (!stage) return stage.error();
    account::QuickPrivateFlow next = flow;
    SetStage(next, *stage);
    return replaceQuickLocked(ctx, generation, flow, std::move(next));
  }
  if (result.account && !result.reauth) return adoptQuickLocked(ctx, generation, *result.account);
  if (result.reauth && !result.account && IsPurpose(flow, QuickPurpose::kReauth) && quick_->main) {
    return takeQuickGrantLocked(lock, ctx, generation, flow, *result.reauth);
  }
  return ErrRequestFailed;
}

base::Error Owner::AdoptQuickSession(const base::Context& ctx, uint64_t generation,
                                     account::Session session) {
  Lock lock(mu_);
  return adoptQuickLocked(ctx, generation, std::move(session));
}

base::Error Owner::adoptQuickLocked(const base::Context& ctx, uint64_t generation,
                                    account::Session session) {
  const account::QuickPrivateFlow* active = activeQuickFlow();
  if (!active || !IsStage(*active, QuickStage::kCompleting) ||
      IsPurpose(*active, QuickPurpose::kReauth)) {
    return ErrSuperseded;
  }
  const account::QuickPrivateFlow flow = *active;
  if (!quickCheckLocked(generation, flow)) return ErrSuperseded;
  if (record_ && record_->account_id != session.customer.id) return ErrOtherAccount;
  if (!account::ValidIdentities(session.identity_state, session.identities) ||
      session.tokens.access_token.empty() || session.tokens.refresh_token.empty()) {
    return ErrRequestFailed;
  }
  const bool login_request = IsKind(flow, QuickKind::kLoginRequests);

  account::QuickCustody clone = *CloneQuick(quick_);
  clone.main.reset();
  clone.reauth.reset();
  ++clone.epoch;
  if (login_request) clone.account_origin = flow.origin;

  vault::Record next;
  next.version = 1;
  next.account_id = session.customer.id;
  next.installation_id = clone.installation_id;
  TakeSession(next, std::move(session));
  next.quick = clone;
  // A recovered account or a changed one no longer trusts the old device login key: the device
  // stays, the key goes once nothing stored names it.
  std::string dropped_key;
  if (record_) {
    next.device_id = record_->device_id;
    next.device_token = record_->device_token;
    if (IsKind(flow, QuickKind::kMutations) || flow.recovery_confirmed) {
      dropped_key = record_->login_key_ref;
    } else {
      next.login_key_id = record_->login_key_id;
      next.login_key_ref = record_->login_key_ref;
    }
  }

  pending_ = next;
  if (storage_->Save(ctx, next)) {
    phase_ = Phase::kStorageFailed;
    return ErrStorage;
  }
  if (!dropped_key.empty()) deleteKey(dropped_key);
  quick_ = clone;
  // Stored but not bound: it counts as unsaved, so that RetrySave binds again.
  if (base::Error err = bindAccountOriginLocked()) {
    phase_ = Phase::kStorageFailed;
    return err;
  }
  next.quick.reset();
  record_ = std::move(next);
  pending_.reset();
  overview_.reset();
  rejected_ = false;
  phase_ = Phase::kSessionStored;
  quick_error_ = false;
  if (login_request && login_browser_reservation_ == flow.reservation) {
    login_browser_return_ = BrowserReturn{record_->account_id, clone.epoch};
  }
  login_browser_reservation_.clear();
  return {};
}

base::Error Owner::retireQuickLocked(const base::Context& ctx) {
  if (!quick_ || (!quick_->main && !quick_->reauth)) {
    // A selection for a new flow ends with ErrSuperseded instead.
    if (quick_selecting_) {
      if (quick_selection_cancel_) (*quick_selection_cancel_)();
      ++generation_;
    }
    return {};
  }
  account::QuickCustody clone = *CloneQuick(quick_);
  if (clone.main) clone.cleanup.push_back(cleanupEntry(*clone.main));
  if (clone.reauth) clone.cleanup.push_back(cleanupEntry(*clone.reauth));
  clone.main.reset();
  clone.reauth.reset();
  ++clone.epoch;

  quick_cancel_pending_ = true;
  ++generation_;
  busy_ = false;
  if (cancel_) {
    base::CancelFunc cancel = *cancel_;
    cancel_.reset();
    cancel();
  }
  pending_.reset();
  if (base::Error err = saveQuickLocked(ctx, clone)) {
    quick_error_ = true;
    return err;
  }
  quick_error_ = false;
  quick_cancel_pending_ = false;
  return {};
}

}  // namespace quilo::session
