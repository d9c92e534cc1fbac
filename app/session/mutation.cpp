// Account changes that need a fresh proof of identity (unlinking a sign-in identity, setting a
// first password) and the proofs themselves: the current password, the device login key's
// step-up signature, or a re-authentication flow's grant.
//
// Each proof or change runs as the other quick steps do: checks and state changes under mu_, the
// request (and the device key's signature) without it, busy_ with a stored cancel function around
// the request, a flow check after it, and the generation test before busy_ is cleared.
#include <optional>
#include <string>
#include <utility>

#include "app/session/owner.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/uuid.h"

namespace quilo::session {

namespace {

// A change may begin only while the queue leaves room for its flow and a re-authentication.
constexpr size_t kMutationCleanupLimit = 7;
// A new password's length in bytes.
constexpr size_t kMinPassword = 12;
constexpr size_t kMaxPassword = 256;

const account::Identity* findIdentity(const vault::Record& record, std::string_view id) {
  for (const account::Identity& i : record.identities) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// The change that kind and identity_id describe for record, when its identities allow it: an
// unlink must leave another verified identity (a password does not count beside an e-mail being
// unlinked); a first password needs a verified e-mail identity and no password identity.
std::optional<account::QuickOperation> mutationOperation(const vault::Record& record,
                                                         std::string_view kind,
                                                         std::string_view identity_id) {
  if (kind == "unlink") {
    const account::Identity* target = findIdentity(record, identity_id);
    if (!target || !target->verified) return std::nullopt;
    size_t others = 0;
    for (const account::Identity& i : record.identities) {
      if (&i == target || !i.verified) continue;
      if (target->provider == "email" && i.provider == "password") continue;
      ++others;
    }
    if (others == 0) return std::nullopt;
    return account::QuickOperation{"unlink", std::string(identity_id), ""};
  }
  if (kind == "password_setup") {
    if (!record.email || record.email->empty()) return std::nullopt;
    bool verified_email = false;
    for (const account::Identity& i : record.identities) {
      if (i.provider == "password") return std::nullopt;
      if (i.provider == "email" && i.verified) verified_email = true;
    }
    if (!verified_email) return std::nullopt;
    return account::QuickOperation{"password_setup", "", *record.email};
  }
  return std::nullopt;
}

// The new change flow of custody at origin for customer, made at t and not yet sent.
base::Result<account::QuickPrivateFlow> newMutationFlow(const account::QuickCustody& custody,
                                                        const std::string& origin,
                                                        const std::string& customer,
                                                        account::QuickOperation operation,
                                                        base::Time t) {
  auto made = NewQuickFlow(custody, origin, QuickKind::kMutations, QuickPurpose::kMutation,
                           QuickStage::kProof);
  if (!made) return base::Fail(ErrStorage);
  account::QuickPrivateFlow& f = *made;
  f.customer_id = customer;
  auto deadline = t.Add(kMutationDeadline);
  if (!deadline) return base::Fail(ErrStorage);
  f.expires_at = *deadline;
  f.operation = std::move(operation);
  return made;
}

// The reference that ties a proof to the link flow it serves; none for other flows.
account::QuickReference proofReference(const account::QuickPrivateFlow& flow) {
  if (!IsPurpose(flow, QuickPurpose::kLink)) return {};
  return {IsKind(flow, QuickKind::kEmail) ? "email" : "provider", flow.key.flow_id,
          flow.key.requester_verifier, flow.key.idempotency_key};
}

// Where a proved flow goes next: a password setup waits for the new password, another change
// is sent, anything else is completed.
QuickStage provedStage(const account::QuickPrivateFlow& flow) {
  if (flow.operation && flow.operation->kind == "password_setup") return QuickStage::kPassword;
  if (IsKind(flow, QuickKind::kMutations)) {
    return flow.operation ? QuickStage::kMutationStarting : QuickStage::kProof;
  }
  return QuickStage::kCompleting;
}

}  // namespace

// ---- Beginning a change ----

base::Error Owner::BeginQuickMutation(const base::Context& ctx, std::string_view kind,
                                      std::string_view identity_id) {
  QuickSelection selection;
  std::shared_ptr<API> api;
  {
    Lock lock(mu_);
    if (!quickAPILocked() || !record_ || busy_ || quick_selecting_ || activeQuickFlow()) {
      return ErrNotAvailable;
    }
    selection = beginQuickSelectionLocked(ctx);
    api = api_;
  }
  base::ScopeGuard release([this] { releaseQuickSelection(); });
  // The account client picks a working endpoint; a substitute serves at its own origin.
  std::string origin = api->Abilities().quick->QuickOrigin();
  if (const account::Client* standard = api->Abilities().client) {
    auto endpoint = standard->SelectQuickEndpoint(selection.ctx, "", "", false);
    if (selectionSuperseded(selection.generation)) return ErrSuperseded;
    if (!endpoint) return ErrRequestFailed;
    origin = endpoint->client.QuickOrigin();
  }

  Lock lock(mu_);
  if (generation_ != selection.generation || !record_ || busy_ || activeQuickFlow()) {
    return ErrSuperseded;
  }
  auto operation = mutationOperation(*record_, kind, identity_id);
  if (!operation) return ErrNotAvailable;
  account::QuickCustody clone;
  if (quick_) {
    clone = *CloneQuick(quick_);
  } else {
    clone.installation_id = record_->installation_id;
  }
  // Expired entries count too: they still wait for their cancellation.
  if (clone.cleanup.size() >= kMutationCleanupLimit) return ErrNotAvailable;
  auto flow = newMutationFlow(clone, origin, record_->account_id, std::move(*operation), now());
  if (!flow) return flow.error();
  clone.main = std::move(*flow);
  vault::Record sized = *record_;
  sized.quick = clone;
  if (!vault::CanReserveQuick(sized)) return ErrStorage;

  ++generation_;
  if (base::Error err = saveQuickLocked(selection.ctx, clone)) return err;
  return bindAccountOriginLocked();
}

// ---- Grants ----

base::Error Owner::validQuickGrantLocked(const account::ReauthGrant& grant,
                                         const account::QuickPrivateFlow& flow) const {
  const base::Time t = now();
  const auto latest = t.Add(kMutationDeadline);
  if (grant.customer_id != flow.customer_id || !(grant.expires_at > t) || !latest ||
      grant.expires_at > *latest || grant.operation_digest.size() != 32) {
    return ErrNotAvailable;
  }
  if (!flow.operation || flow.operation->kind != "unlink") return {};
  // An unlink is proved by another verified identity, and an e-mail identity not by a password.
  if (!record_ || grant.proof_identity_id.empty() ||
      grant.proof_identity_id == flow.operation->identity_id) {
    return ErrNotAvailable;
  }
  const account::Identity* proof = findIdentity(*record_, grant.proof_identity_id);
  if (!proof || !proof->verified) return ErrNotAvailable;
  const account::Identity* target = findIdentity(*record_, flow.operation->identity_id);
  if (target && target->provider == "email" && proof->provider == "password") {
    return ErrNotAvailable;
  }
  return {};
}

base::Error Owner::takeQuickGrantLocked(Lock& lock, const base::Context& ctx, uint64_t generation,
                                        const account::QuickPrivateFlow&,
                                        const account::ReauthGrant& grant) {
  const account::QuickPrivateFlow main = *quick_->main;
  if (base::Error err = validQuickGrantLocked(grant, main)) return err;
  account::QuickCustody clone = *CloneQuick(quick_);
  // The server used the re-authentication up: it leaves nothing to cancel.
  clone.reauth.reset();
  account::QuickPrivateFlow next = main;
  next.grant = grant;
  const QuickStage stage = provedStage(next);
  SetStage(next, stage);
  clone.main = next;
  if (base::Error err = saveQuickLocked(ctx, clone)) return err;
  if (stage == QuickStage::kPassword || stage == QuickStage::kProof) return {};
  lock.unlock();
  base::Error err = IsKind(next, QuickKind::kMutations)
                        ? startQuickMutation(ctx, generation, base::Secret(), next)
                        : dispatchQuickComplete(ctx, generation, next, {});
  lock.lock();
  return err;
}

// ---- Password proof and new password ----

base::Error Owner::QuickProvePassword(const base::Context& ctx, const base::Secret& password) {
  Lock lock(mu_);
  const QuickAPI* quick_api = quickAPILocked();
  // While a re-authentication flow runs it is the active flow: the main flow cannot move on
  // beneath it, or its completion could never be adopted.
  if (!quick_api || !quick_ || !quick_->main || quick_->reauth ||
      !IsStage(*quick_->main, QuickStage::kProof) || busy_ || !record_ ||
      !(record_->access_expires_at > now())) {
    return ErrNotAvailable;
  }
  const account::QuickPrivateFlow flow = *quick_->main;
  const uint64_t generation = generation_;
  std::shared_ptr<API> api = api_;
  account::QuickProofCommand command;
  command.password = password;
  command.operation = flow.operation.value_or(account::QuickOperation{"link", "", ""});
  command.install_id = flow.installation_id;
  command.reference = proofReference(flow);
  command.access_token = record_->access_token;
  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  lock.unlock();

  auto grant = quick_api->ReauthenticateQuick(op_ctx, command);
  command.password.Clear();

  lock.lock();
  base::Error err;
  std::optional<account::QuickPrivateFlow> next;
  if (!quickCheckLocked(generation, flow)) {
    err = ErrSuperseded;
  } else if (!grant) {
    err = grant.error();
  } else if (!(err = validQuickGrantLocked(*grant, flow))) {
    next = flow;
    next->grant = *grant;
    SetStage(*next, provedStage(*next));
    err = replaceQuickLocked(op_ctx, generation, flow, *next);
  }
  lock.unlock();
  if (!err && next && !IsStage(*next, QuickStage::kPassword)) {
    err = IsKind(*next, QuickKind::kMutations)
              ? startQuickMutation(op_ctx, generation, base::Secret(), *next)
              : dispatchQuickComplete(op_ctx, generation, *next, {});
  }
  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  quick_error_ = static_cast<bool>(err);
  finish();
  return err;
}

base::Error Owner::QuickSetupPassword(const base::Context& ctx, const base::Secret& password) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) return ErrNotAvailable;
  Lock lock(mu_);
  const account::QuickPrivateFlow* active = activeQuickFlow();
  if (!active || !IsStage(*active, QuickStage::kPassword) || busy_) return ErrNotAvailable;
  const account::QuickPrivateFlow flow = *active;
  account::QuickPrivateFlow next = flow;
  SetStage(next, QuickStage::kMutationStarting);
  const uint64_t generation = generation_;
  if (base::Error err = replaceQuickLocked(ctx, generation, flow, next)) return err;
  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  lock.unlock();

  base::Error err = startQuickMutation(op_ctx, generation, password, next);

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  quick_error_ = static_cast<bool>(err);
  finish();
  return err;
}

// ---- Sending the change ----

base::Error Owner::startQuickMutation(const base::Context& ctx, uint64_t generation,
                                      const base::Secret& password,
                                      account::QuickPrivateFlow flow) {
  Lock lock(mu_);
  if (!quickCheckLocked(generation, flow) || !flow.operation || !flow.grant || !record_) {
    return ErrSuperseded;
  }
  const QuickAPI* quick_api = quickAPILocked();
  std::shared_ptr<API> api = api_;
  account::QuickMutationCommand command;
  command.operation = *flow.operation;
  command.grant_id = flow.grant->id;
  command.requester_verifier = flow.key.requester_verifier;
  command.install_id = flow.installation_id;
  if (flow.operation->kind == "password_setup") {
    command.password = password;
    command.email = flow.operation->email;
  }
  command.access_token = record_->access_token;
  command.idempotency_key = flow.key.idempotency_key;
  lock.unlock();

  auto answer = quick_api->StartQuickMutation(ctx, command);
  command.password.Clear();

  lock.lock();
  if (!quickCheckLocked(generation, flow)) {
    if (answer) lateQuickStartLocked(flow, *answer);
    return ErrSuperseded;
  }
  account::QuickPrivateFlow next = flow;
  if (!answer) {
    SetStage(next, QuickStage::kUnknown);
    base::Error err = replaceQuickLocked(base::Context::Background(), generation, flow, next);
    return err ? err : answer.error();
  }
  next.key.flow_id = answer->flow_id;
  if (!quickStartDeadline(now(), flow, *answer)) {
    // The server's flow is not the one asked for: it can only be cancelled.
    SetStage(next, QuickStage::kUnknown);
    base::Error err = replaceQuickLocked(ctx, generation, flow, next);
    return err ? err : ErrRequestFailed;
  }
  next.expires_at = answer->expires_at;
  SetStage(next, QuickStage::kCompleting);
  if (base::Error err = replaceQuickLocked(ctx, generation, flow, next)) return err;
  lock.unlock();
  return dispatchQuickComplete(ctx, generation, next, {});
}

// ---- Device proof ----

bool Owner::QuickDeviceProofAvailable() const {
  Lock lock(mu_);
  return QuickDeviceProofAvailableLocked();
}

bool Owner::QuickDeviceProofAvailableLocked() const {
  return quick_ && quick_->main && !quick_->reauth &&
         IsPurpose(*quick_->main, QuickPurpose::kLink) &&
         IsStage(*quick_->main, QuickStage::kProof) && keys_ && record_ &&
         !record_->login_key_id.empty() && !record_->login_key_ref.empty();
}

base::Error Owner::QuickProveDevice(const base::Context& ctx) {
  Lock lock(mu_);
  if (!QuickDeviceProofAvailableLocked() || busy_) return ErrNotAvailable;
  const account::QuickPrivateFlow flow = *quick_->main;
  const vault::Record record = *record_;
  const uint64_t generation = generation_;
  std::shared_ptr<API> api = api_;
  std::shared_ptr<devicekey::Store> keys = keys_;
  const QuickStepAPI* steps = api ? api->Abilities().quick_steps : nullptr;
  if (!steps || !(record.access_expires_at > now())) return ErrNotAvailable;
  account::QuickStepCommand command;
  command.key_id = record.login_key_id;
  command.operation = account::QuickOperation{"link", "", ""};
  command.install_id = flow.installation_id;
  command.reference = proofReference(flow);
  command.access_token = record.access_token;
  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  lock.unlock();

  auto checked = [&] {
    Lock l(mu_);
    return quickCheckLocked(generation, flow);
  };
  base::Error err;
  std::optional<account::QuickPrivateFlow> next;
  auto challenge = steps->QuickStepChallenge(op_ctx, command);
  if (!challenge) {
    err = challenge.error();
  } else if (!checked()) {
    err = ErrSuperseded;
  } else {
    err = signStepUp(op_ctx, *keys, record, *challenge, command);
    if (!err && !checked()) err = ErrSuperseded;
  }
  if (!err) {
    auto grant = steps->QuickStepConfirm(op_ctx, command);
    lock.lock();
    if (!quickCheckLocked(generation, flow)) {
      err = ErrSuperseded;
    } else if (!grant) {
      err = grant.error();
    } else if (!account::AcceptStepUpGrant(*grant, *challenge)) {
      err = ErrNotAvailable;
    } else if (!(err = validQuickGrantLocked(*grant, flow))) {
      next = flow;
      next->grant = *grant;
      SetStage(*next, QuickStage::kCompleting);
      err = replaceQuickLocked(op_ctx, generation, flow, *next);
    }
    lock.unlock();
  }
  if (command.step_up) base::Wipe(command.step_up->signature);
  if (!err && next) err = dispatchQuickComplete(op_ctx, generation, *next, {});

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  quick_error_ = static_cast<bool>(err);
  finish();
  return err;
}

base::Error Owner::signStepUp(const base::Context& ctx, devicekey::Store& keys,
                              const vault::Record& record, const account::QuickStepUp& challenge,
                              account::QuickStepCommand& command) const {
  const base::Time t = now();
  const auto latest = t.Add(account::kMaxStepUpLifetime);
  if (challenge.customer_id != record.account_id || challenge.key_id != record.login_key_id ||
      !(challenge.expires_at > t) || !latest || challenge.expires_at > *latest) {
    return ErrNotAvailable;
  }
  auto message = account::QuickStepMessage(record.account_id, record.login_key_id, challenge.id,
                                           challenge.nonce, challenge.operation_digest);
  if (!message) return message.error();
  auto signature = keys.Sign(ctx, record.login_key_ref, *message);
  if (!signature) return signature.error();
  command.step_up =
      account::QuickStepProof{record.login_key_id, challenge.id, challenge.nonce, *signature};
  base::Wipe(*signature);
  return {};
}

}  // namespace quilo::session
