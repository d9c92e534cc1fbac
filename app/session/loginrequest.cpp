// Browser login requests: a signed-out session asks the account API for a request, shows its
// user code and address, and polls until the user has approved it in a browser and the server
// hands over the session. The request is a quick flow of kind "login_requests"; it is saved
// before every call, so a crash or a lost answer never loses a request the server may hold, and
// a request that is given up reaches the server through the cleanup queue.
#include "core/account/loginrequest.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/session/owner.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/uuid.h"
#include "core/account/errors.h"
#include "core/account/jsonfields.h"
#include "core/account/origins.h"

namespace quilo::session {

namespace {

using namespace std::chrono_literals;

// Both bounds are accepted. The check is applied to the interval of a start answer and of a poll
// answer, so a server cannot set a polling rate outside this range.
bool intervalOK(int64_t seconds) {
  return seconds >= kMinLoginInterval && seconds <= kMaxLoginInterval;
}

// t + d, or t itself at the end of the covered years.
base::Time plus(const base::Time& t, base::Duration d) { return t.Add(d).value_or(t); }

base::Time earlier(const base::Time& a, const base::Time& b) { return std::min(a, b); }

// Completing counts as live because PollLoginRequest saves that stage before it sends. A flow
// whose last answer was lost or failed therefore stays pollable.
bool livePollStage(const account::QuickPrivateFlow& flow) {
  return IsStage(flow, QuickStage::kPending) || IsStage(flow, QuickStage::kCompleting);
}

// A custody for an installation that has none yet.
base::Result<account::QuickCustody> newCustody() {
  auto install = base::NewUuidV4();
  if (!install) return base::Fail(ErrStorage);
  account::QuickCustody c;
  c.installation_id = install->String();
  return c;
}

// A new login-request flow of custody at origin, made at t and not yet sent.
base::Result<account::QuickPrivateFlow> newLoginFlow(const account::QuickCustody& custody,
                                                     const std::string& origin,
                                                     std::string_view provider, base::Time t) {
  // The expiry set here is the local limit: acceptedExpiry later lets the server shorten it but
  // not extend it. The interval starts at the minimum until a start answer brings the server's
  // own.
  auto made = NewQuickFlow(custody, origin, QuickKind::kLoginRequests, QuickPurpose::kLogin,
                           QuickStage::kStarting);
  if (!made) return base::Fail(ErrStorage);
  account::QuickPrivateFlow& f = *made;
  f.expires_at = plus(t, kLoginRequestLife);
  account::LoginRequestCustody login;
  login.browser_provider = std::string(provider);
  login.interval_seconds = kMinLoginInterval;
  f.login_request = std::move(login);
  return made;
}

// The same client-side request: reservation, key, origin, epoch and installation.
bool sameLoginRequest(const account::QuickPrivateFlow& a, const account::QuickPrivateFlow& b) {
  // Stage, expiry and grant are left out on purpose, since they may change when a flow is given
  // up. What is compared still identifies the request after it has moved to the cleanup queue.
  return a.reservation == b.reservation && a.key.flow_id == b.key.flow_id &&
         a.key.requester_verifier.Equals(b.key.requester_verifier) &&
         a.key.idempotency_key.Equals(b.key.idempotency_key) && a.origin == b.origin &&
         a.epoch == b.epoch && a.installation_id == b.installation_id;
}

// Whether the request and grant of a start answer could drive flow's exchange.
bool usableGrant(const account::QuickPrivateFlow& flow, const account::LoginRequest& answer) {
  // The answer's request id is put into a copy of the flow's key and the whole command is
  // validated, so id, grant and key have to fit together. An answer without a request id is
  // unusable at once.
  account::LoginExchangeCommand command{flow.key, answer.device_grant};
  command.key.flow_id = answer.request_id;
  return !answer.request_id.empty() && command.Valid();
}

// Whether the server's expiry of a start answer received at t may stand for flow's deadline.
bool acceptedExpiry(base::Time t, const account::QuickPrivateFlow& flow,
                    const account::LoginRequest& answer) {
  // The expiry must lie after t and at or before the flow's own. With a local limit of t + 600 s,
  // an answer of t + 600 s is taken, while t + 601 s and t itself are refused.
  return t < answer.expires_at && !(answer.expires_at > flow.expires_at);
}

// A stage that cannot be read, or one that login requests do not use, is shown as unknown, which
// LoginRequestSnapshot in turn reports as paused.
LoginRequestStage presentedStage(const account::QuickPrivateFlow& flow) {
  switch (StageOf(flow).value_or(QuickStage::kUnknown)) {
    case QuickStage::kStarting:
      return LoginRequestStage::kStarting;
    case QuickStage::kPending:
      return LoginRequestStage::kPending;
    case QuickStage::kCompleting:
      return LoginRequestStage::kCompleting;
    default:
      return LoginRequestStage::kUnknown;
  }
}

}  // namespace

const json::Table<LoginRequestPresentation>& JsonFields(json::Tag<LoginRequestPresentation>) {
  using P = LoginRequestPresentation;
  static const json::Table<P> table{
      json::Field("provider", &P::provider, json::kOmitEmpty),
      json::Field("stage", &P::stage),
      json::Field("origin", &P::origin, json::kOmitEmpty),
      json::Field("verificationUri", &P::verification_uri, json::kOmitEmpty),
      json::Field("userCode", &P::user_code, json::kOmitEmpty),
      account::TimeField("expiresAt", &P::expires_at, json::kRequired),
      account::TimeField("nextPollAt", &P::next_poll_at, json::kRequired),
      json::Field("error", &P::error),
      json::Field("paused", &P::paused),
  };
  return table;
}

// The caller holds mu_. The pointer is good until the lock is released or the custody is replaced,
// so callers copy the flow or fetch it again. A non-null result also guarantees login_request,
// which they dereference without a check.
const account::QuickPrivateFlow* Owner::loginFlowLocked() const {
  const account::QuickPrivateFlow* flow = activeQuickFlow();
  if (!flow || !IsKind(*flow, QuickKind::kLoginRequests) || !flow->login_request) return nullptr;
  return flow;
}

// ---- Origins ----

base::Result<std::vector<std::string>> Owner::LoginRequestOrigins(const base::Context& ctx) {
  // The conditions are those under which startLoginRequest admits a start, so origins are offered
  // only when a request could begin. Without a standard client the configured origins are
  // returned.
  if (ctx.Done()) return base::Fail(ctx.Err());
  Lock lock(mu_);
  if (quick_selecting_ || busy_ || quick_cancel_pending_ || record_ || activeQuickFlow() ||
      phase_ != Phase::kSignedOut) {
    return base::Fail(ErrNotAvailable);
  }
  if (const account::Client* client = api_ ? api_->Abilities().client : nullptr) {
    return client->QuickSelectableOrigins(/*exclude_control=*/true);
  }
  return account::ConfiguredAccountOrigins();
}

// Merges the trusted ones among origins into the saved custody, creating a custody if there is
// none. The work is done on a clone, so a failed check leaves quick_ as it was. Origins already
// listed are not added twice.
base::Error Owner::rememberLoginOriginsLocked(const base::Context& ctx,
                                              const std::vector<std::string>& origins) {
  // Only origins this session already trusts are learnt: an answer cannot widen the trust.
  std::vector<std::string> kept;
  for (const std::string& o : origins) {
    if (trustedOriginLocked(o)) kept.push_back(o);
  }
  if (!account::ValidTrustedOrigins(kept)) return ErrNotAvailable;
  account::QuickCustody clone;
  if (quick_) {
    clone = *CloneQuick(quick_);
  } else {
    auto made = newCustody();
    if (!made) return made.error();
    clone = std::move(*made);
  }
  for (std::string& o : kept) {
    if (std::find(clone.trusted_origins.begin(), clone.trusted_origins.end(), o) ==
        clone.trusted_origins.end()) {
      clone.trusted_origins.push_back(std::move(o));
    }
  }
  // The merged list is validated again because two lists that are each acceptable need not be so
  // together. The error differs from the one above: there the given origins were unfit, here the
  // custody could not be saved.
  if (!account::ValidTrustedOrigins(clone.trusted_origins) || !clone.Valid()) return ErrStorage;
  return saveQuickLocked(ctx, clone);
}

// ---- Start ----

base::Error Owner::StartLoginRequest(const base::Context& ctx, std::string_view origin,
                                     std::string_view label) {
  return startLoginRequest(ctx, std::string(origin), label, "");
}

base::Error Owner::StartBrowserProvider(const base::Context& ctx, std::string_view origin,
                                        std::string_view provider, std::string_view label) {
  // An empty provider is refused here too; a request without a provider goes through
  // StartLoginRequest.
  if (provider != "google" && provider != "telegram") return ErrNotAvailable;
  return startLoginRequest(ctx, std::string(origin), label, provider);
}

// Runs in two locked steps, because choosing the endpoint calls the server and must not hold mu_.
// The first step admits the start and claims the selection. The second checks everything again,
// saves the flow, and releases the lock once more for the start call itself.
base::Error Owner::startLoginRequest(const base::Context& ctx, std::string origin,
                                     std::string_view label, std::string_view provider) {
  // Guards run in reverse order of declaration, so this one runs last, after the lock and the
  // selection have been released. It also covers the early refusals: a start that is turned away
  // still gets the cleanup queue moving.
  base::ScopeGuard drain([this] { startQuickDrain(); });
  QuickSelection selection;
  {
    Lock lock(mu_);
    if (quick_selecting_ || busy_ || record_ || phase_ != Phase::kSignedOut ||
        quick_cancel_pending_ || activeQuickFlow()) {
      return ErrInProgress;
    }
    if (!trustedOriginLocked(origin)) return ErrNotAvailable;
    if (base::Error err = rememberLoginOriginsLocked(ctx, account::ConfiguredAccountOrigins())) {
      return err;
    }
    selection = beginQuickSelectionLocked(ctx);
  }
  // Declared before the second lock, so it runs with mu_ free, whereas the finish() guard further
  // down runs with mu_ still held. Moving either declaration would change that.
  base::ScopeGuard release([this] { releaseQuickSelection(); });
  auto endpoint =
      selectLoginEndpoint(selection.ctx, selection.generation, std::move(origin), provider);
  if (!endpoint) return endpoint.error();

  Lock lock(mu_);
  // While the lock was free, a cancellation or another operation may have moved the session on.
  // The generation shows the first, and the repeated admission conditions catch a state in which a
  // new request no longer fits.
  if (generation_ != selection.generation) return ErrSuperseded;
  if (busy_ || record_ || phase_ != Phase::kSignedOut || quick_cancel_pending_ ||
      activeQuickFlow()) {
    return ErrInProgress;
  }
  // Besides learning the endpoint's origins, this ensures that a custody exists, which
  // saveNewLoginFlowLocked dereferences without a check.
  if (base::Error err = rememberLoginOriginsLocked(selection.ctx, endpoint->allowed)) return err;
  auto flow = saveNewLoginFlowLocked(selection.ctx, endpoint->origin, label, provider);
  if (!flow) return flow.error();
  // Read after the flow was saved, since saving it raises generation_. A value taken earlier would
  // make the answer look superseded.
  const uint64_t generation = generation_;
  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(selection.ctx);
  cancel_ = cancel;
  lock.unlock();
  const account::NewLoginRequest request{std::string(label), flow->key.requester_verifier,
                                         flow->installation_id, "desktop"};
  const auto answer = endpoint->api->StartLoginRequest(op_ctx, request);
  // The time is taken before waiting for the lock, so that the expiry check and the first poll
  // count from the answer's arrival.
  const base::Time t = now();
  lock.lock();
  if (!quickCheckLocked(generation, *flow)) {
    // Given up meanwhile: busy_ and cancel_ belong to whoever moved on.
    lateLoginRequestLocked(t, *flow, answer.value);
    return ErrSuperseded;
  }
  base::ScopeGuard done([this] { finish(); });
  return takeLoginStartLocked(op_ctx, generation, t, *flow, answer);
}

base::Result<Owner::LoginEndpoint> Owner::selectLoginEndpoint(const base::Context& selection_ctx,
                                                              uint64_t generation,
                                                              std::string origin,
                                                              std::string_view provider) {
  std::shared_ptr<const LoginRequestAPI> login;
  const account::Client* standard = nullptr;
  const QuickAPI* substitute = nullptr;
  std::shared_ptr<API> keep;  // holds what the pointers above point into
  {
    Lock lock(mu_);
    // The API is looked up before the generation is compared, but a superseded selection is
    // reported first, whatever the lookup returned.
    auto got = loginAPIForOriginLocked(origin);
    if (generation_ != generation) return base::Fail(ErrSuperseded);
    if (!got) return base::Fail(got.error());
    login = std::move(*got);
    keep = api_;
    standard = api_ ? api_->Abilities().client : nullptr;
    substitute = api_ ? api_->Abilities().quick : nullptr;
  }
  base::Result<account::Capabilities> caps = base::Fail(ErrNotAvailable);
  // A standard client may settle on another endpoint than the one asked for, so origin and login
  // are both replaced to keep them matching. A substitute API supplies only the capabilities and
  // keeps the requested origin. With neither, caps stays failed.
  if (standard) {
    auto endpoint = standard->SelectQuickEndpoint(selection_ctx, origin, provider, true);
    if (endpoint) {
      origin = endpoint->client.QuickOrigin();
      login = std::make_shared<ClientAPI>(std::move(endpoint->client));
      caps = std::move(endpoint->capabilities);
    } else {
      caps = base::Fail(endpoint.error());
    }
  } else if (substitute) {
    caps = substitute->Capabilities(selection_ctx);
  }
  // Tested before caps, because giving up the selection can also make the call fail, and that
  // should be reported as superseded and not as a failed request.
  if (selectionSuperseded(generation)) return base::Fail(ErrSuperseded);
  if (!caps) return base::Fail(ErrRequestFailed);
  const account::QuickCapabilities& q = caps->quick_auth;
  // Without a provider, login requests at this origin are enough. A named provider must also be
  // offered by the server.
  if (!q.LoginRequestAvailable(origin) || (provider == "google" && !q.google) ||
      (provider == "telegram" && !q.telegram)) {
    return base::Fail(ErrNotAvailable);
  }
  {
    // The endpoint chosen must itself be one this session trusts.
    Lock lock(mu_);
    if (!trustedOriginLocked(origin)) return base::Fail(ErrNotAvailable);
  }
  return LoginEndpoint{std::move(login), std::move(origin), q.allowed_public_origins};
}

base::Result<account::QuickPrivateFlow> Owner::saveNewLoginFlowLocked(const base::Context& ctx,
                                                                      const std::string& origin,
                                                                      std::string_view label,
                                                                      std::string_view provider) {
  account::QuickCustody clone = *CloneQuick(quick_);
  const base::Time t = now();
  // Expired entries go first so that they do not count against the limit. An entry whose deadline
  // is exactly t is already expired. The removal is saved together with the new flow, and an
  // earlier return leaves the queue unchanged.
  std::erase_if(clone.cleanup, [&](const account::QuickCleanup& e) { return !(e.deadline > t); });
  if (clone.cleanup.size() >= kLoginCleanupLimit) return base::Fail(ErrStorage);
  auto flow = newLoginFlow(clone, origin, provider, t);
  if (!flow) return flow;
  const account::NewLoginRequest request{std::string(label), flow->key.requester_verifier,
                                         flow->installation_id, "desktop"};
  // The same request is built again for the call. Checking it here means that an unacceptable
  // label is refused before anything is saved or sent.
  if (!request.Valid()) return base::Fail(ErrNotAvailable);
  clone.main = *flow;

  // The record must still hold the custody once the server's answer has filled the flow in.
  account::QuickCustody filled = clone;
  // This filled copy is used only to test whether the record has room. What gets saved below is
  // clone, whose flow has no answer yet. Without the test, a request could be started whose grant
  // could not be stored afterwards.
  account::QuickPrivateFlow& f = *filled.main;
  f.key.flow_id = f.reservation;
  f.login_request->device_grant = base::Secret(std::string(512, 'x'));
  f.login_request->user_code = "ABCD-EFGH";
  f.login_request->verification_uri = origin + "/app/auth/device?code=ABCD-EFGH";
  f.login_request->next_poll_at = plus(t, std::chrono::seconds(kMinLoginInterval));
  vault::Record record = record_ ? *record_ : vault::Record{};
  record.quick = std::move(filled);
  if (!vault::CanReserveQuick(record)) return base::Fail(ErrStorage);

  // Raised before the save, so holders of the old generation are superseded even if saving fails.
  ++generation_;
  quick_error_ = false;
  if (base::Error err = saveQuickLocked(ctx, clone)) return base::Fail(err);
  return flow;
}

base::Error Owner::takeLoginStartLocked(const base::Context& ctx, uint64_t generation, base::Time t,
                                        const account::QuickPrivateFlow& flow,
                                        const account::WithError<account::LoginRequest>& answer) {
  const account::LoginRequest& a = answer.value;
  account::QuickPrivateFlow next = flow;
  // Unknown is the starting assumption, and only an answer that passes every check below turns it
  // into pending. Id and grant are taken over together or not at all, and the server's expiry only
  // along with an id.
  SetStage(next, QuickStage::kUnknown);
  if (usableGrant(flow, a)) {
    next.key.flow_id = a.request_id;
    next.login_request->device_grant = a.device_grant;
  }
  const bool expiry_ok = acceptedExpiry(t, flow, a);
  if (expiry_ok && !next.key.flow_id.empty()) next.expires_at = a.expires_at;
  auto link = account::PublicLoginVerificationURI(a.verification_uri, a.user_code, flow.origin);
  auto code = account::CanonicalLoginCode(a.user_code);
  if (answer.err || !expiry_ok || !link || !code || next.key.flow_id.empty() ||
      !intervalOK(a.interval_seconds)) {
    // What arrived is kept, so that the cleanup queue can still cancel the request.
    quick_error_ = true;
    // Saved under a background context, because the operation's own may already be cancelled,
    // which could be why the call failed. A storage error takes precedence over the request's
    // failure in the result.
    base::Error err =
        replaceQuickLocked(base::Context::Background(), generation, flow, std::move(next));
    return err ? err : ErrRequestFailed;
  }
  SetStage(next, QuickStage::kPending);
  next.login_request->user_code = *code;
  next.login_request->verification_uri = *link;
  next.login_request->interval_seconds = a.interval_seconds;
  // The first poll waits one interval but not past the expiry. With an interval of 10 s, an answer
  // expiring in 600 s is polled at t + 10 s, and one expiring in 8 s at t + 8 s.
  next.login_request->next_poll_at =
      earlier(a.expires_at, plus(t, std::chrono::seconds(a.interval_seconds)));
  const std::string reservation = next.reservation;
  if (base::Error err = replaceQuickLocked(ctx, generation, flow, std::move(next))) return err;
  startLoginPolling(reservation, generation);
  return {};
}

void Owner::lateLoginRequestLocked(base::Time t, const account::QuickPrivateFlow& flow,
                                   const account::LoginRequest& answer) {
  // An answer without a usable id and grant is of no help in cancelling the request, so it is
  // dropped.
  if (!quick_ || !usableGrant(flow, answer)) return;
  account::QuickCustody clone = *CloneQuick(quick_);
  const bool expiry_ok = acceptedExpiry(t, flow, answer);
  if (quick_cancel_pending_ && clone.main && clone.main->login_request &&
      sameLoginRequest(*clone.main, flow)) {
    // The retirement was not saved: the flow is still the main one.
    clone.main->key.flow_id = answer.request_id;
    clone.main->login_request->device_grant = answer.device_grant;
    SetStage(*clone.main, QuickStage::kUnknown);
    if (expiry_ok) clone.main->expires_at = answer.expires_at;
  } else {
    // The flow has moved to the cleanup queue without an id. The entry is matched by its
    // client-side values and given the id and grant it lacks. If it is no longer queued, the
    // answer is dropped.
    auto entry = std::find_if(clone.cleanup.begin(), clone.cleanup.end(),
                              [&](const account::QuickCleanup& e) {
                                return e.flow.key.flow_id.empty() && sameLoginRequest(e.flow, flow);
                              });
    if (entry == clone.cleanup.end()) return;
    entry->flow.key.flow_id = answer.request_id;
    if (entry->flow.login_request) entry->flow.login_request->device_grant = answer.device_grant;
    if (expiry_ok) {
      entry->flow.expires_at = answer.expires_at;
      entry->deadline = plus(answer.expires_at, kCleanupGrace);
    }
  }
  // A returned error means the save failed. The id is then kept in memory at least, so that this
  // process can still cancel the request.
  if (saveQuickLocked(base::Context::Background(), clone) && clone.Valid()) {
    quick_ = std::move(clone);
  }
}

// ---- Polling ----

base::Error Owner::PollLoginRequest(const base::Context& ctx) {
  base::ScopeGuard drain([this] { startQuickDrain(); });
  Lock lock(mu_);
  const account::QuickPrivateFlow* active = loginFlowLocked();
  if (!active || busy_ || quick_cancel_pending_ || phase_ == Phase::kStorageFailed ||
      !livePollStage(*active)) {
    return ErrNotAvailable;
  }
  auto api = loginAPIForOriginLocked(active->origin);
  if (!api) return ErrNotAvailable;
  // A copy, because the pointer does not outlast the unlocking below. It is also the expected old
  // value when the flow is replaced.
  const account::QuickPrivateFlow flow = *active;
  const base::Time t = now();
  // A poll that is not yet due succeeds without sending anything, so an empty error does not mean
  // that the server was asked.
  if (flow.login_request->next_poll_at > t) return {};
  const bool completing = IsStage(flow, QuickStage::kCompleting);
  // A pending flow ends at its expiry. A completing one gets the grace on top, since its last
  // exchange may have succeeded at the server while the answer was lost. At exactly the limit the
  // flow is retired.
  const base::Time limit = completing ? plus(flow.expires_at, kLoginRequestGrace) : flow.expires_at;
  if (!(limit > t)) return retireQuickLocked(ctx);

  const uint64_t generation = generation_;
  if (!quickCheckLocked(generation, flow)) return ErrSuperseded;
  account::QuickPrivateFlow sent = flow;
  // Stage, attempt count and next poll time are saved before the call, and nothing is sent if that
  // fails. After a crash the next process sees that an exchange may have gone through, and does
  // not poll before the saved time.
  SetStage(sent, QuickStage::kCompleting);
  account::LoginRequestCustody& lr = *sent.login_request;
  lr.attempts = std::min(lr.attempts + 1, kMaxLoginAttempts);
  lr.next_poll_at = earlier(plus(flow.expires_at, kLoginRequestGrace),
                            plus(t, std::chrono::seconds(lr.interval_seconds)));
  if (base::Error err = replaceQuickLocked(ctx, generation, flow, sent)) return err;

  busy_ = true;
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  lock.unlock();
  const auto answer =
      (*api)->ExchangeLoginRequest(op_ctx, {sent.key, sent.login_request->device_grant});
  lock.lock();
  // Compared with sent, which is what the custody now holds, not with flow. On a mismatch finish()
  // is skipped, because busy_ and cancel_ may already belong to a newer operation.
  if (!quickCheckLocked(generation, sent)) return ErrSuperseded;
  base::ScopeGuard done([this] { finish(); });
  return takeLoginPollLocked(op_ctx, generation, sent, answer);
}

base::Error Owner::takeLoginPollLocked(
    const base::Context& ctx, uint64_t generation, const account::QuickPrivateFlow& sent,
    const account::WithError<account::LoginExchangeResult>& answer) {
  const base::Time t = now();
  const account::LoginRequestCustody& lr = *sent.login_request;
  if (answer.err) {
    // Back off: the interval, or 5 s doubled per failed poll up to 320 s, or the server's wish.
    quick_error_ = true;
    // The poll was counted before it was sent, so attempts of 1 give 10 s, 2 give 20 s, and 6 or
    // more give 320 s. A longer interval wins, and the server's retry time can only move the poll
    // later.
    const int64_t backoff = int64_t{5} << std::min<int64_t>(lr.attempts, 6);
    base::Time next = plus(t, std::chrono::seconds(std::max(lr.interval_seconds, backoff)));
    const auto* refusal = base::As<account::QuickError>(answer.err);
    if (refusal && refusal->retry_at > next) next = refusal->retry_at;
    account::QuickPrivateFlow later = sent;
    later.login_request->next_poll_at = earlier(plus(sent.expires_at, kLoginRequestGrace), next);
    base::Error err =
        replaceQuickLocked(base::Context::Background(), generation, sent, std::move(later));
    return err ? err : ErrRequestFailed;
  }
  const account::LoginExchangeResult& r = answer.value;
  // An answer refused here or below for its form changes nothing saved: the flow stays completing
  // and is polled again at the time stored before the call.
  if (!intervalOK(r.interval_seconds)) return ErrRequestFailed;
  quick_error_ = false;
  if (r.status == "complete" && r.account) return adoptQuickLocked(ctx, generation, *r.account);
  // A session is taken only together with the status complete. The reverse, complete without an
  // account, falls through to the last status check and is refused there.
  if (r.account) return ErrRequestFailed;
  if (r.status == "denied" || r.status == "expired" || r.status == "cancelled") {
    return retireQuickLocked(ctx);
  }
  if (r.status != "pending" && r.status != "slow_down") return ErrRequestFailed;
  account::QuickPrivateFlow next = sent;
  SetStage(next, QuickStage::kPending);
  account::LoginRequestCustody& n = *next.login_request;
  n.attempts = 0;
  // The interval does not shrink during a flow. With 5 s stored, a pending answer of 3 s keeps 5
  // s; slow_down with 5 s gives 10 s, and slow_down with 12 s gives 12 s.
  int64_t interval = std::max(lr.interval_seconds, r.interval_seconds);
  if (r.status == "slow_down") interval = std::max(interval, lr.interval_seconds + 5);
  // A stored interval past the accepted range would make the custody unsaveable.
  n.interval_seconds = std::min(interval, kMaxLoginInterval);
  // Capped at the expiry without the grace, since the flow is pending again and ends there.
  n.next_poll_at = earlier(next.expires_at, plus(t, std::chrono::seconds(n.interval_seconds)));
  return replaceQuickLocked(ctx, generation, sent, std::move(next));
}

void Owner::startLoginPolling(std::string reservation, uint64_t generation) {
  (void)tasks_.Go([this, reservation = std::move(reservation), generation] {
    runLoginRequestPolling(reservation, generation);
  });
}

void Owner::runLoginRequestPolling(const std::string& reservation, uint64_t generation) {
  {
    Lock lock(mu_);
    const account::QuickPrivateFlow* flow = activeQuickFlow();
    // At most one loop runs for a reservation: a second one, such as from a resume, finds the name
    // taken and leaves. The guard below clears the name only if it is still this loop's own.
    if (!flow || !IsKind(*flow, QuickKind::kLoginRequests) || flow->reservation != reservation ||
        generation_ != generation || login_polling_reservation_ == reservation) {
      return;
    }
    login_polling_reservation_ = reservation;
  }
  base::ScopeGuard leave([this, &reservation] {
    Lock lock(mu_);
    if (login_polling_reservation_ == reservation) login_polling_reservation_.clear();
  });
  const base::Context& ctx = polling_.ctx;
  while (!ctx.Done()) {
    base::Time next;
    {
      Lock lock(mu_);
      const account::QuickPrivateFlow* flow = loginFlowLocked();
      // Checked again in every round, as the flow may be given up, replaced or finished while the
      // loop sleeps. An unknown flow ends the loop because PollLoginRequest would refuse it.
      if (!flow || flow->reservation != reservation || generation_ != generation ||
          quick_cancel_pending_ || IsStage(*flow, QuickStage::kUnknown) ||
          phase_ == Phase::kStorageFailed) {
        return;
      }
      next = flow->login_request->next_poll_at;
    }
    const base::Time t = now();
    if (next > t) {
      // A long wait is cut into naps, so a flow that has ended or a changed poll time is noticed
      // before the full wait is over.
      if (clock_->Sleep(ctx, std::min<base::Duration>(next.Since(t), kLoginPollingNap))) return;
      continue;
    }
    const base::Error err = PollLoginRequest(ctx);
    bool signed_in = false;
    {
      Lock lock(mu_);
      // An empty error alone is not enough, as a retired request returns one too. Only a stored
      // record with no active flow shows that the session was adopted. After a failed poll the
      // loop goes on, and the checks at its top decide when to stop.
      signed_in = !err && record_ && !activeQuickFlow() && phase_ == Phase::kSessionStored;
    }
    if (signed_in) {
      (void)SyncCatalog(ctx, account::DesktopPlatform::kWindows, kLoginRequestLabel);
      return;
    }
    if (clock_->Sleep(ctx, kAfterLoginPoll)) return;
  }
}

// ---- Restore, cancel, presentation ----

base::Error Owner::resumeLoginRequest(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                                      const base::Context& op_ctx) {
  // The caller holds lock and has made sure that a login-request flow is active, as the pointer is
  // used unchecked. The lock is released for the poll and held again on return.
  const account::QuickPrivateFlow* flow = loginFlowLocked();
  if (IsStage(*flow, QuickStage::kStarting)) {
    // Its start was never answered: only a cancellation can end it, and the shell shows it so.
    account::QuickCustody clone = *CloneQuick(quick_);
    account::QuickPrivateFlow& f = clone.reauth ? *clone.reauth : *clone.main;
    SetStage(f, QuickStage::kUnknown);
    if (saveQuickLocked(op_ctx, clone) && clone.Valid()) quick_ = std::move(clone);
    // Fetched again because the custody may have been replaced, which would leave the old pointer
    // dangling.
    flow = loginFlowLocked();
  }
  const std::string reservation = flow->reservation;
  const uint64_t generation = generation_;
  // Clears the busy state first, since PollLoginRequest refuses to run while busy_ is set. The
  // reservation and generation were copied while the lock was held, for the loop started
  // afterwards.
  finish();
  lock.unlock();
  const base::Error err = PollLoginRequest(ctx);
  startLoginPolling(reservation, generation);
  lock.lock();
  // A flow set to unknown is not polled and yields ErrNotAvailable, which is an expected outcome
  // here and not a failure of the resume.
  return base::Is(err, ErrNotAvailable) ? base::Error() : err;
}

base::Error Owner::CancelLoginRequest(const base::Context& ctx) {
  Lock lock(mu_);
  // A start still choosing its endpoint is stopped too: it ends as superseded.
  if (activeQuickFlow() || quick_selecting_) {
    // If retiring fails, its error is returned and no drain is started. Otherwise the lock is
    // released before the drain begins.
    if (base::Error err = retireQuickLocked(ctx)) return err;
    lock.unlock();
    startQuickDrain();
    return {};
  }
  // The sign-in has already produced a record, so only the registration is stopped. The record
  // stays, and the phase returns to kSessionStored. Raising the generation makes a late
  // registration result count as superseded.
  if (record_ && phase_ == Phase::kRegistering) {
    if (cancel_) {
      base::CancelFunc cancel = *cancel_;
      cancel_.reset();
      cancel();
    }
    ++generation_;
    busy_ = false;
    phase_ = Phase::kSessionStored;
  }
  return {};
}

LoginRequestPresentation Owner::LoginRequestSnapshot() const {
  Lock lock(mu_);
  LoginRequestPresentation p;
  if (const account::QuickPrivateFlow* flow = loginFlowLocked()) {
    const account::LoginRequestCustody& lr = *flow->login_request;
    p.provider = lr.browser_provider;
    p.stage = presentedStage(*flow);
    p.origin = flow->origin;
    p.expires_at = flow->expires_at;
    p.next_poll_at = lr.next_poll_at;
    p.error = quick_error_;
    p.paused = quick_cancel_pending_ || p.stage == LoginRequestStage::kUnknown ||
               phase_ == Phase::kStorageFailed;
    // Code and address are given out only while the user can still act on them. A completing flow
    // in its grace time is past its expiry, so its stage is still shown but not its code.
    if (!p.paused && flow->expires_at > now() &&
        (p.stage == LoginRequestStage::kPending || p.stage == LoginRequestStage::kCompleting)) {
      p.user_code = lr.user_code;
      p.verification_uri = lr.verification_uri;
    }
  } else if (record_ && quick_ && phase_ == Phase::kRegistering) {
    // The request's flow has ended and the session is being registered. In other states without a
    // flow the default presentation is returned.
    p.stage = LoginRequestStage::kPreparing;
  }
  return p;
}

}  // namespace quilo::session
