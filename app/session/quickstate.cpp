// The quick custody's primitives: saving it, checking that an answer still belongs to the
// current flow, replacing a flow, accepting a server deadline, recording a late start answer,
// the origin selection guard and the presentation.
#include <utility>

#include "app/session/owner.h"

namespace quilo::session {

namespace {

// Where a replacement of old_flow goes: its reauth slot when old_flow is that flow, else main.
void putFlow(account::QuickCustody& custody, const account::QuickPrivateFlow& old_flow,
             account::QuickPrivateFlow next) {
  if (custody.reauth && custody.reauth->reservation == old_flow.reservation) {
    custody.reauth = std::move(next);
  } else {
    custody.main = std::move(next);
  }
}

// The same client-side flow: reservation, verifier and idempotency key.
bool sameClientFlow(const account::QuickPrivateFlow& a, const account::QuickPrivateFlow& b) {
  return a.reservation == b.reservation &&
         a.key.requester_verifier.Equals(b.key.requester_verifier) &&
         a.key.idempotency_key.Equals(b.key.idempotency_key);
}

}  // namespace

const QuickAPI* Owner::quickAPILocked() const { return api_ ? api_->Abilities().quick : nullptr; }

base::Error Owner::saveQuickLocked(const base::Context& ctx, const account::QuickCustody& custody) {
  vault::Record copy = record_ ? *record_ : vault::Record{};
  copy.quick = custody;
  if (storage_->Save(ctx, copy)) return ErrStorage;
  // record_ never holds the custody itself: quick_ is its one copy in memory.
  quick_ = custody;
  return {};
}

bool Owner::quickCheckLocked(uint64_t generation, const account::QuickPrivateFlow& flow) const {
  const QuickAPI* quick_api = quickAPILocked();
  if (!quick_api || quick_cancel_pending_ || generation != generation_ || !quick_) return false;
  if (flow.epoch != quick_->epoch || flow.installation_id != quick_->installation_id) return false;
  if (IsKind(flow, QuickKind::kLoginRequests)) {
    if (!trustedOriginLocked(flow.origin)) return false;
  } else if (flow.origin != quick_api->QuickOrigin()) {
    return false;
  }
  if (flow.customer_id != (record_ ? record_->account_id : std::string())) return false;
  return (quick_->main && SameQuickValue(flow, *quick_->main)) ||
         (quick_->reauth && SameQuickValue(flow, *quick_->reauth));
}

base::Error Owner::replaceQuickLocked(const base::Context& ctx, uint64_t generation,
                                      const account::QuickPrivateFlow& old_flow,
                                      account::QuickPrivateFlow next) {
  if (!quickCheckLocked(generation, old_flow)) return ErrSuperseded;
  account::QuickCustody clone = *CloneQuick(quick_);
  putFlow(clone, old_flow, next);
  const base::Error err = saveQuickLocked(ctx, clone);
  if (!err) return {};
  // The server has just issued the flow: it must not be forgotten, even unsaved. It can only be
  // cancelled from here on.
  if (old_flow.key.flow_id.empty() && !next.key.flow_id.empty()) {
    SetStage(next, QuickStage::kUnknown);
    putFlow(clone, old_flow, std::move(next));
    if (clone.Valid()) quick_ = std::move(clone);
  }
  return err;
}

bool Owner::quickStartDeadline(base::Time t, const account::QuickPrivateFlow& flow,
                               const account::ProviderFlow& answer) {
  if (!(answer.expires_at > t)) return false;
  if (IsKind(flow, QuickKind::kMutations)) {
    auto latest = t.Add(kMutationDeadline);
    return flow.grant && answer.expires_at == flow.grant->expires_at && latest &&
           !(answer.expires_at > *latest);
  }
  return !(answer.expires_at > flow.expires_at);
}

void Owner::lateQuickStartLocked(const account::QuickPrivateFlow& flow,
                                 const account::ProviderFlow& answer) {
  if (!quick_) return;
  account::QuickCustody clone = *CloneQuick(quick_);
  account::QuickCleanup* entry = nullptr;
  for (account::QuickCleanup& e : clone.cleanup) {
    if (sameClientFlow(e.flow, flow)) {
      entry = &e;
      break;
    }
  }
  if (!entry) return;
  entry->flow.key.flow_id = answer.flow_id;
  if (quickStartDeadline(now(), flow, answer)) {
    if (auto deadline = answer.expires_at.Add(kCleanupGrace)) {
      entry->flow.expires_at = answer.expires_at;
      entry->deadline = *deadline;
    }
  }
  if (saveQuickLocked(base::Context::Background(), clone) && clone.Valid()) {
    quick_ = std::move(clone);
  }
}

Owner::QuickSelection Owner::beginQuickSelectionLocked(const base::Context& ctx) {
  auto [selection_ctx, cancel] = base::WithCancel(ctx);
  quick_selection_cancel_ = cancel;
  quick_selecting_ = true;
  return QuickSelection{selection_ctx, generation_};
}

void Owner::releaseQuickSelection() {
  Lock lock(mu_);
  if (quick_selection_cancel_) {
    base::CancelFunc cancel = *quick_selection_cancel_;
    quick_selection_cancel_.reset();
    cancel();
  }
  quick_selecting_ = false;
}

bool Owner::selectionSuperseded(uint64_t generation) const {
  Lock lock(mu_);
  return generation != generation_;
}

QuickPresentation Owner::QuickSnapshot() const {
  Lock lock(mu_);
  QuickPresentation p;
  // A browser login request is presented by LoginRequestSnapshot alone: shown here too, it
  // would read as an e-mail code flow under way and hide the request's own panel.
  const account::QuickPrivateFlow* flow = activeQuickFlow();
  if (flow && IsKind(*flow, QuickKind::kLoginRequests)) return p;
  p.error = quick_error_;
  if (flow) {
    p.stage = StageOf(*flow).value_or(QuickStage::kUnknown);
    p.purpose = PurposeOf(*flow).value_or(QuickPurpose::kLogin);
    p.terms_version = flow->terms_version;
    p.resend_at = flow->resend_at;
  }
  return p;
}

}  // namespace quilo::session
