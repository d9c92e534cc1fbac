// The e-mail code flow: starting it (sign-in, link or re-authentication), sending the code or the
// confirmations, asking for a new code, asking for a lost completion's result, and giving up.
// Every step saves the flow before its request and checks the flow again before it applies the
// answer, so that a flow given up meanwhile is never revived.
#include <chrono>
#include <string>
#include <utility>

#include "app/session/owner.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/uuid.h"
#include "core/account/errors.h"

namespace quilo::session {

namespace {

using namespace std::chrono_literals;

// A new flow lives this long unless the server gives it less.
constexpr std::chrono::seconds kEmailFlowLife{330};
// The capabilities of a preferred origin are read within this limit.
constexpr std::chrono::seconds kPreferredCapabilities{3};
// A completion whose answer was lost may be asked for this long past the flow's expiry.
constexpr std::chrono::seconds kReceiptGrace{60};

// If the sum cannot be represented, t itself is returned, so an overflow shortens a period to
// nothing instead of failing.
base::Time plus(const base::Time& t, base::Duration d) { return t.Add(d).value_or(t); }

// Exactly six bytes, each an ASCII digit.
bool sixDigits(std::string_view code) {
  // The size counts bytes, so digits outside ASCII fail as well, as do "12345" and "12 456".
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A refusal of the code itself: the user may type it again.
bool codeRefused(const base::Error& err) {
  // A 401 needs the matching code as well, while a 422 counts with any code. Other failures, such
  // as a lost connection, do not prove that the code was refused, so they must not lead back to
  // typing it.
  const auto* refused = base::As<account::QuickError>(err);
  return refused &&
         ((refused->status == 401 && refused->code == "UNAUTHORIZED") || refused->status == 422);
}

bool refusedWith401(const base::Error& err) {
  const auto* refused = base::As<account::QuickError>(err);
  return refused && refused->status == 401;
}

// Whether the flow carries a step beyond the code, which a completion resends by itself.
bool carriesProof(const account::QuickPrivateFlow& flow) {
  return flow.terms_accepted || flow.recovery_confirmed || flow.grant.has_value();
}

std::string purposeText(QuickPurpose purpose) { return std::string(json::EnumName(purpose)); }

}  // namespace

// ---- Start ----

base::Error Owner::StartQuickEmail(const base::Context& ctx, std::string_view email,
                                   QuickPurpose purpose) {
  // Declared before any lock is taken, so it runs last on every return, refusals included, when
  // the lock has been given back.
  base::ScopeGuard drain([this] { startQuickDrain(); });
  QuickSelection selection;
  std::string preferred;
  {
    Lock lock(mu_);
    if (!quickAPILocked()) return ErrNotAvailable;
    // A re-authentication may start beside an active flow because it proves that flow; sign-in and
    // link may not. The selection is claimed under the same lock, so two starts cannot both pass
    // this test.
    if (quick_selecting_ || busy_ || quick_cancel_pending_ ||
        (activeQuickFlow() && purpose != QuickPurpose::kReauth)) {
      return ErrInProgress;
    }
    selection = beginQuickSelectionLocked(ctx);
    if (purpose == QuickPurpose::kReauth && quick_ && quick_->main)
      preferred = quick_->main->origin;
  }
  // Set up only after the claim succeeded: a start refused above must not release the selection of
  // another one.
  base::ScopeGuard release([this] { releaseQuickSelection(); });
  auto endpoint = selectEmailEndpoint(selection.ctx, selection.generation, preferred);
  if (!endpoint) return endpoint.error();

  Lock lock(mu_);
  // The endpoint was chosen without the lock, so the session may have moved on in the meantime.
  if (generation_ != selection.generation) return ErrSuperseded;
  auto flow = saveNewEmailFlowLocked(selection.ctx, endpoint->origin, purpose);
  if (!flow) return flow.error();
  // Read after the save, which raises generation_; the selection's older number would make the
  // answer look superseded.
  const uint64_t generation = generation_;
  // The session's API now serves the flow's origin (the binding above).
  const std::shared_ptr<API> api = api_;
  const QuickAPI* quick = quickAPILocked();
  account::EmailStartCommand command;
  command.purpose = purposeText(purpose);
  command.requester_verifier = flow->key.requester_verifier;
  command.install_id = flow->installation_id;
  command.target_kind = "desktop";
  command.email = std::string(email);
  // Link and re-authentication act on a signed-in account. saveNewEmailFlowLocked has just made
  // sure, under this same lock, that record_ exists and its access token has not expired.
  if (purpose != QuickPurpose::kLogin) command.access_token = record_->access_token;
  if (purpose == QuickPurpose::kReauth) {
    const account::QuickPrivateFlow& main = *quick_->main;
    command.operation = flow->operation;
    // A main flow without an operation of its own is identified to the server by its id, verifier
    // and idempotency key, so that the proof can be tied to it.
    if (!main.operation) {
      command.reference.operation_flow_kind =
          IsKind(main, QuickKind::kEmail) ? "email" : "provider";
      command.reference.operation_flow_id = main.key.flow_id;
      command.reference.operation_requester_verifier = main.key.requester_verifier;
      command.reference.operation_idempotency_key = main.key.idempotency_key;
    }
  }
  busy_ = true;
  // Whoever retires the flow can stop the request through cancel_, which is stored before the lock
  // is released.
  auto [op_ctx, cancel] = base::WithCancel(selection.ctx);
  cancel_ = cancel;
  lock.unlock();

  const base::Result<account::EmailChallenge> answer = quick->StartEmail(op_ctx, command);

  lock.lock();
  // The server may have created a flow that nobody here waits for any more; its answer is passed
  // on instead of being dropped.
  if (!quickCheckLocked(generation, *flow)) {
    // Given up meanwhile: busy_ and cancel_ belong to whoever moved on.
    if (answer) lateQuickStartLocked(*flow, *answer);
    return ErrSuperseded;
  }
  base::ScopeGuard done([this] { finish(); });
  return takeEmailStartLocked(op_ctx, generation, *flow, answer);
}

// Picks the origin and reads its capabilities without holding mu_ during the requests. A preferred
// origin is used alone, with no fallback to another; otherwise the client selects one, and without
// a client the API's own QuickAPI is asked.
base::Result<Owner::EmailEndpoint> Owner::selectEmailEndpoint(const base::Context& selection_ctx,
                                                              uint64_t generation,
                                                              const std::string& preferred) {
  std::shared_ptr<API> keep;  // holds what the pointers below point into
  {
    Lock lock(mu_);
    keep = api_;
  }
  const account::Client* standard = keep->Abilities().client;
  const QuickAPI* substitute = keep->Abilities().quick;
  std::string origin;
  // Starts out as a failure, so an API with neither a client nor a QuickAPI falls through to the
  // error return below.
  base::Result<account::Capabilities> caps = base::Fail(ErrNotAvailable);
  if (standard && !preferred.empty()) {
    // A re-authentication stays at the origin of the flow it proves.
    auto bound = standard->ForAccountOrigin(preferred);
    if (bound) {
      origin = bound->QuickOrigin();
      // The limit is derived from the selection's context, so the read ends after 3 seconds or as
      // soon as the selection is cancelled, whichever comes first.
      auto [limited, cancel] = base::WithTimeout(selection_ctx, *clock_, kPreferredCapabilities);
      caps = bound->Capabilities(limited);
      cancel();
    } else {
      caps = base::Fail(bound.error());
    }
  } else if (standard) {
    auto endpoint = standard->SelectQuickEndpoint(selection_ctx, "", "email", false);
    if (endpoint) {
      origin = endpoint->client.QuickOrigin();
      caps = std::move(endpoint->capabilities);
    } else {
      caps = base::Fail(endpoint.error());
    }
  } else if (substitute) {
    origin = substitute->QuickOrigin();
    caps = substitute->Capabilities(selection_ctx);
  }
  // Tested before the result: cancelling the selection can itself make the read fail, and that
  // should be reported as superseded and not as a failed request.
  if (selectionSuperseded(generation)) return base::Fail(ErrSuperseded);
  if (!caps) return base::Fail(ErrRequestFailed);
  if (!caps->quick_auth.EmailAvailable(origin)) return base::Fail(ErrNotAvailable);
  return EmailEndpoint{std::move(origin), std::move(*caps)};
}

// Needs mu_ held. Everything is built on a clone and checked first; up to the generation step, a
// refusal leaves the session and the store unchanged. Then the custody is saved and the API is
// bound to the flow's origin, in that order.
base::Result<account::QuickPrivateFlow> Owner::saveNewEmailFlowLocked(const base::Context& ctx,
                                                                      const std::string& origin,
                                                                      QuickPurpose purpose) {
  // Asked again because the lock was free while the endpoint was being selected.
  if (busy_) return base::Fail(ErrNotAvailable);
  switch (purpose) {
    case QuickPurpose::kLogin:
      if (record_ || phase_ != Phase::kSignedOut) return base::Fail(ErrNotAvailable);
      break;
    case QuickPurpose::kLink:
    case QuickPurpose::kReauth:
      if (!record_) return base::Fail(ErrNotAvailable);
      break;
    default:
      return base::Fail(ErrNotAvailable);
  }
  account::QuickCustody clone;
  if (quick_) {
    clone = *CloneQuick(quick_);
  } else {
    auto install = base::NewUuidV4();
    if (!install) return base::Fail(ErrStorage);
    // A signed-in session keeps the installation id of its record; the new one is used only when
    // there is no record.
    clone.installation_id = record_ ? record_->installation_id : install->String();
  }
  const base::Time t = now();
  // An entry whose deadline is exactly t is dropped too. This comes before the count below, so
  // expired entries do not block a new flow.
  std::erase_if(clone.cleanup, [&](const account::QuickCleanup& e) { return !(e.deadline > t); });
  const bool reauth = purpose == QuickPurpose::kReauth;
  // Six live cleanup entries still let a flow start, seven do not. A sign-in or link needs the
  // main place free; a re-authentication needs a main flow waiting at kProof and no other
  // re-authentication beside it.
  if (clone.cleanup.size() >= 7 || (!reauth && clone.main) ||
      (reauth && (!clone.main || !IsStage(*clone.main, QuickStage::kProof) || clone.reauth))) {
    return base::Fail(ErrNotAvailable);
  }

  auto made = NewQuickFlow(clone, origin, QuickKind::kEmail, purpose, QuickStage::kStarting);
  if (!made) return base::Fail(ErrStorage);
  account::QuickPrivateFlow& f = *made;
  f.expires_at = plus(t, kEmailFlowLife);
  if (purpose != QuickPurpose::kLogin) {
    f.customer_id = record_->account_id;
    if (!(record_->access_expires_at > t)) return base::Fail(ErrNotAvailable);
  }
  if (reauth) {
    // The proof is given for the main flow's operation; one that names none is treated as a link.
    f.operation =
        clone.main->operation ? *clone.main->operation : account::QuickOperation{.kind = "link"};
    clone.reauth = f;
  } else {
    clone.main = f;
  }
  // The record must still hold the custody once the answers have filled the new flow in. The
  // main flow beside a re-authentication has its server's answer already, and the store refuses
  // any save that does not fit; reserving room for both flows' largest forms at once would
  // refuse every re-authentication.
  vault::Record record = record_ ? *record_ : vault::Record{};
  record.quick = clone;
  if (reauth) record.quick->main.reset();
  if (!vault::CanReserveQuick(record)) return base::Fail(ErrStorage);

  // Raised before the save, so that work begun under the old number finds itself superseded even
  // if the save then fails.
  ++generation_;
  quick_error_ = false;
  if (base::Error err = saveQuickLocked(ctx, clone)) return base::Fail(err);
  if (base::Error err = bindAccountOriginLocked()) return base::Fail(err);
  return f;
}

// Turns the answer into the flow's next saved state. Without an answer it is unknown whether the
// server made a flow, so the stage becomes kUnknown and not a return to signed out. An error from
// saving takes precedence over ErrRequestFailed.
base::Error Owner::takeEmailStartLocked(const base::Context& ctx, uint64_t generation,
                                        const account::QuickPrivateFlow& flow,
                                        const base::Result<account::EmailChallenge>& answer) {
  account::QuickPrivateFlow next = flow;
  if (!answer) {
    SetStage(next, QuickStage::kUnknown);
    quick_error_ = true;
    // The request's context may be the very reason for the failure; a background context lets the
    // new stage be saved even after a cancellation.
    base::Error err =
        replaceQuickLocked(base::Context::Background(), generation, flow, std::move(next));
    return err ? err : ErrRequestFailed;
  }
  // Set before the deadline test, so both outcomes below save the server's id.
  next.key.flow_id = answer->flow_id;
  if (quickStartDeadline(now(), flow, *answer)) {
    next.expires_at = answer->expires_at;
    next.terms_version = answer->terms_version;
    next.resend_at = answer->resend_at;
    SetStage(next, QuickStage::kCode);
    return replaceQuickLocked(ctx, generation, flow, std::move(next));
  }
  // The server holds the flow now: it is kept, with its id, so that it can be cancelled.
  SetStage(next, QuickStage::kUnknown);
  quick_error_ = true;
  base::Error err = replaceQuickLocked(ctx, generation, flow, std::move(next));
  return err ? err : ErrRequestFailed;
}

// ---- Completion ----

base::Error Owner::QuickComplete(const base::Context& ctx, std::string_view code, bool accept_terms,
                                 bool confirm_recovery) {
  Lock lock(mu_);
  const account::QuickPrivateFlow* active = activeQuickFlow();
  if (!active || busy_) return ErrNotAvailable;
  // Copied, because the replacement below changes the custody that active points into. The old
  // value is also what a refused code is rolled back to.
  const account::QuickPrivateFlow old = *active;
  account::QuickPrivateFlow next = old;
  account::QuickPayload payload;
  const bool at_code = IsStage(old, QuickStage::kCode);
  if (at_code) {
    if (!sixDigits(code)) return ErrNotAvailable;
    // The code travels only in the payload and is not written into the flow, so after a restart it
    // would have to be typed again.
    payload.code = base::Secret(std::string(code));
  } else if (IsStage(old, QuickStage::kTerms)) {
    if (!accept_terms || old.terms_version.empty()) return ErrNotAvailable;
    // Acceptance is part of the saved flow, unlike the code, so QuickRetry can send the completion
    // again without asking the user.
    next.terms_accepted = true;
  } else if (IsStage(old, QuickStage::kRecovery)) {
    if (!confirm_recovery) return ErrNotAvailable;
    next.recovery_confirmed = true;
  } else {
    return ErrNotAvailable;
  }
  SetStage(next, QuickStage::kCompleting);
  const uint64_t generation = generation_;
  // The completing stage is saved before anything is sent. If the answer is lost, the store shows
  // that a completion may have reached the server, which is the state QuickRetry starts from.
  if (base::Error err = replaceQuickLocked(ctx, generation, old, next)) return err;
  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  quick_error_ = false;
  lock.unlock();

  const base::Error err = dispatchQuickComplete(op_ctx, generation, next, std::move(payload));

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  finish();
  if (!err) return {};
  quick_error_ = true;
  // Only a refused code returns the flow to kCode. A timeout or server error leaves it at
  // kCompleting, since the completion may have gone through; terms and recovery steps are never
  // rolled back here.
  if (at_code && codeRefused(err) && quickCheckLocked(generation, next)) {
    if (base::Error back = replaceQuickLocked(base::Context::Background(), generation, next, old)) {
      return back;
    }
  }
  return err;
}

// Takes mu_ itself, so callers must have released it. QuickComplete uses it for the first attempt
// and QuickRetry for a repeat with an empty payload, where the flow's saved proof has to be
// enough.
base::Error Owner::dispatchQuickComplete(const base::Context& ctx, uint64_t generation,
                                         const account::QuickPrivateFlow& flow,
                                         account::QuickPayload payload) {
  std::shared_ptr<API> api;
  {
    Lock lock(mu_);
    // An expired flow is treated like one that was given up: nothing is sent.
    if (!quickCheckLocked(generation, flow) || !(flow.expires_at > now())) return ErrSuperseded;
    api = api_;
  }
  std::string action = "complete";
  account::QuickPayload sent;
  // A recovery confirmation is its own action and carries neither code, terms nor grant, even if
  // the flow holds them.
  if (flow.recovery_confirmed) {
    action = "recovery";
    sent.confirmed = true;
  } else {
    sent.code = std::move(payload.code);
    if (flow.terms_accepted) sent.terms = account::TermsAcceptance{flow.terms_version, true};
    if (flow.grant) sent.grant_id = flow.grant->id;
  }
  // Stops an e-mail completion that would prove nothing, before a request is made. With accepted
  // terms, a confirmed recovery or a grant, no code is needed.
  if (IsKind(flow, QuickKind::kEmail) && !sixDigits(sent.code.Reveal()) && !carriesProof(flow)) {
    return ErrNotAvailable;
  }
  const QuickAPI* quick = api->Abilities().quick;
  if (!quick) return ErrSuperseded;
  auto result = quick->QuickAction(ctx, flow.key, flow.kind, action, sent);
  if (result.err) return result.err;
  return handleQuickResult(ctx, generation, flow, result.value);
}

// ---- Resend, retry, cancel ----

base::Error Owner::QuickResend(const base::Context& ctx) {
  Lock lock(mu_);
  const base::Time t = now();
  const account::QuickPrivateFlow* active = activeQuickFlow();
  // The window includes its start and excludes its end: with a resend time of 12:01:00 and an
  // expiry of 12:05:30, a request is allowed at 12:01:00 but not at 12:05:30.
  if (!active || busy_ || !IsKind(*active, QuickKind::kEmail) ||
      !IsStage(*active, QuickStage::kCode) || active->resend_at > t || !(active->expires_at > t)) {
    return ErrNotAvailable;
  }
  const account::QuickPrivateFlow flow = *active;
  const uint64_t generation = generation_;
  const std::shared_ptr<API> api = api_;
  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  lock.unlock();

  auto answer = api->Abilities().quick->QuickAction(op_ctx, flow.key, "email", "resend",
                                                    account::QuickPayload{});

  lock.lock();
  // Returns without finish(): the operation now marked busy may be another one.
  if (!quickCheckLocked(generation, flow)) return ErrSuperseded;
  base::ScopeGuard done([this] { finish(); });
  if (answer.err) {
    quick_error_ = true;
    return answer.err;
  }
  const account::QuickFlowResult& a = answer.value;
  // Another flow's answer, a moved expiry or no resend time: nothing of it is taken.
  if (a.flow_id != flow.key.flow_id || a.expires_at != flow.expires_at ||
      a.resend_at == base::Time()) {
    return ErrRequestFailed;
  }
  // Only the resend time moves; stage, expiry and keys stay as they were.
  account::QuickPrivateFlow next = flow;
  next.resend_at = a.resend_at;
  return replaceQuickLocked(op_ctx, generation, flow, std::move(next));
}

base::Error Owner::QuickRetry(const base::Context& ctx) {
  {
    Lock lock(mu_);
    if (loginFlowLocked()) {
      // Released before the call, which runs the login request's own polling in place of a
      // receipt.
      lock.unlock();
      return PollLoginRequest(ctx);
    }
  }
  Lock lock(mu_);
  const account::QuickPrivateFlow* active = activeQuickFlow();
  // The receipt may be asked for after expiry: a flow that ended at 12:05:30 can be retried until
  // just before 12:06:30. Without a flow id there is nothing to ask about.
  if (!active || busy_ || !IsStage(*active, QuickStage::kCompleting) ||
      active->key.flow_id.empty() || !(now() < plus(active->expires_at, kReceiptGrace))) {
    return ErrNotAvailable;
  }
  const account::QuickPrivateFlow flow = *active;
  const uint64_t generation = generation_;
  const std::shared_ptr<API> api = api_;
  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  quick_error_ = false;
  lock.unlock();

  base::Error err;
  auto receipt = api->Abilities().quick->QuickAction(op_ctx, flow.key, flow.kind, "receipt",
                                                     account::QuickPayload{});
  if (!receipt.err) {
    err = handleQuickResult(op_ctx, generation, flow, receipt.value);
  } else {
    err = receipt.err;
    lock.lock();
    const bool current = quickCheckLocked(generation, flow);
    // The grace period covers only the receipt. Sending the completion again, or going back to the
    // code, needs a flow that has not expired.
    const bool live = now() < flow.expires_at;
    lock.unlock();
    if (!current) {
      err = ErrSuperseded;
    } else if (refusedWith401(err) && live) {
      if (!IsKind(flow, QuickKind::kEmail) || carriesProof(flow)) {
        // The server has no completion to show: this one is sent again.
        err = dispatchQuickComplete(op_ctx, generation, flow, account::QuickPayload{});
      } else {
        // The code was not taken: the user types it again.
        account::QuickPrivateFlow back = flow;
        SetStage(back, QuickStage::kCode);
        lock.lock();
        // On success err still holds the 401, so the caller learns that the code has to be typed
        // again; a failed save replaces it.
        if (base::Error replaced = replaceQuickLocked(op_ctx, generation, flow, std::move(back))) {
          err = replaced;
        }
        lock.unlock();
      }
    }
  }

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  if (err) quick_error_ = true;
  finish();
  return err;
}

// Retires the flow locally under the lock and leaves telling the server to the drain, so the
// caller does not wait for that request. If retiring fails, no drain is started and the error is
// returned.
base::Error Owner::QuickCancel(const base::Context& ctx) {
  {
    Lock lock(mu_);
    if (base::Error err = retireQuickLocked(ctx)) return err;
  }
  startQuickDrain();
  return {};
}

}  // namespace quilo::session
