/*
 * Simulates the runtime's guard, engine owner, lease API, planner and traffic proof in memory, so
 * connection attempts can run without touching the system. A test programs answers up front, the
 * runtime then calls in through the real interfaces, and the recorded calls let the test check
 * what happened and in what order. Each fake keeps its state under its own mutex, because test and
 * runtime threads use it at the same time. The option builders at the end wrap the fakes in the
 * factories a runtime is constructed from.
 */
#include "service/runtime/testing/fakes.h"

#include <algorithm>

#include "base/json/json.h"
#include "core/account/bootstrap.h"
#include "core/account/recommendations.h"
#include "service/engine/document.h"
#include "service/engine/errors.h"
#include "testing/fakeaccount/device.h"

namespace quilo::runtime::testing {

// Writes the flags directly, so no call is recorded and no programmed failure applies. Only
// blocked with no stop requested makes ResumeAllowed true.
void FakeGuard::SetPersistentBlock(bool blocked, bool stop_requested) {
  std::lock_guard lock(mu_);
  blocked_ = blocked;
  stop_requested_ = stop_requested;
}

void FakeGuard::FailWith(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  // The error stays for each later call of op until it is replaced; storing an empty error makes
  // op succeed again.
  failures_[op] = std::move(err);
}

std::vector<FakeGuard::Call> FakeGuard::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeGuard::CountOf(const std::string& op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

void FakeGuard::Script(const std::string& op, std::vector<base::Error> answers) {
  std::lock_guard lock(mu_);
  // Replaces whatever is left of an earlier script for op instead of adding to it.
  scripts_[op] = std::move(answers);
}

// The caller must hold mu_, which is not recursive, so locking here again would deadlock. The call
// is logged before its answer is chosen, so failed calls count too. With Script("Stop", {e1,
// success}) and FailWith("Stop", e2), successive stops answer e1, success, e2, e2 and so on.
base::Error FakeGuard::record(const std::string& op, std::string_view guard_id) {
  calls_.push_back({op, std::string(guard_id)});
  if (auto script = scripts_.find(op); script != scripts_.end() && !script->second.empty()) {
    base::Error answer = std::move(script->second.front());
    script->second.erase(script->second.begin());
    return answer;
  }
  auto it = failures_.find(op);
  return it == failures_.end() ? base::Error() : it->second;
}

base::Error FakeGuard::Admit(std::string_view guard_id) {
  std::lock_guard lock(mu_);
  return record("Admit", guard_id);
}

base::Error FakeGuard::AllowControl(const base::Context&, std::string_view host) {
  std::lock_guard lock(mu_);
  // The host is stored in the guard_id field of the recorded call.
  return record("AllowControl", host);
}

bool FakeGuard::Blocked() {
  std::lock_guard lock(mu_);
  return blocked_;
}

base::Error FakeGuard::Close() {
  std::lock_guard lock(mu_);
  return record("Close", "");
}

base::Error FakeGuard::RequestStop(std::string_view guard_id) {
  std::lock_guard lock(mu_);
  base::Error err = record("RequestStop", guard_id);
  // The marker is set only on top of a block; without one the call still succeeds but leaves no
  // marker that could spoil a later resume.
  if (!err && blocked_) stop_requested_ = true;
  return err;
}

bool FakeGuard::ResumeAllowed() {
  std::lock_guard lock(mu_);
  // Like Blocked, this reads the flags without recording a call, so polling does not disturb the
  // counts.
  return blocked_ && !stop_requested_;
}

base::Error FakeGuard::Retire(std::string_view guard_id) {
  std::lock_guard lock(mu_);
  return record("Retire", guard_id);
}

base::Error FakeGuard::SetCandidate(const base::Context&, std::string_view guard_id,
                                    const std::vector<trafficguard::Endpoint>&) {
  std::lock_guard lock(mu_);
  return record("SetCandidate", guard_id);
}

base::Error FakeGuard::Start(const base::Context&, std::string_view guard_id,
                             const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  base::Error err = record("Start", guard_id);
  // A failed start leaves the earlier block state untouched.
  if (!err) blocked_ = true;
  return err;
}

base::Error FakeGuard::Stop(std::string_view guard_id) {
  std::lock_guard lock(mu_);
  base::Error err = record("Stop", guard_id);
  // A failed stop keeps both the block and the marker, so traffic still counts as blocked
  // afterwards.
  if (!err) {
    blocked_ = false;
    stop_requested_ = false;
  }
  return err;
}

base::Error FakeGuard::Tunnel(std::string_view guard_id, uint64_t) {
  std::lock_guard lock(mu_);
  return record("Tunnel", guard_id);
}

base::Result<std::string> FakeOwner::Begin(const engine::Document& document) {
  std::lock_guard lock(mu_);
  // An expiry equal to the current time already counts as expired: a document valid until 12:00:00
  // is refused at 12:00:00. Without an expiry clock nothing expires.
  const bool expired = expiry_clock_ != nullptr &&
                       !(document.ExpiresAt() > base::Time::FromSystemClock(expiry_clock_->Now()));
  // A refusal is logged with an empty generation, which tells it apart from a started run, and the
  // previous snapshot is kept. Expiry takes precedence over the error set by FailBegin.
  if (begin_err_ || expired) {
    log_.Add({"Begin", document.Candidate().profile_id, ""});
    return base::Fail(expired ? engine::ErrConfigurationRejected : begin_err_);
  }
  // The counter advances only here, so a refused Begin uses up no number: success, refusal,
  // success gives engine-1 and engine-2.
  snapshot_ = {"engine-" + std::to_string(next_++), EngineState::kRunningUnverified, false};
  expires_ = document.ExpiresAt();
  log_.Add({"Begin", document.Candidate().profile_id, snapshot_.generation});
  return snapshot_.generation;
}

EngineSnapshot FakeOwner::Snapshot() {
  std::lock_guard lock(mu_);
  // No timer runs; expiry is noticed when someone reads the snapshot. Only the state changes, so
  // the ended run's generation can still be read.
  if (expiry_clock_ != nullptr && snapshot_.state == EngineState::kRunningUnverified &&
      !(expires_ > base::Time::FromSystemClock(expiry_clock_->Now()))) {
    snapshot_.state = EngineState::kIdle;
  }
  return snapshot_;
}

void FakeOwner::EndRunsAtExpiry(base::Clock* clock) {
  std::lock_guard lock(mu_);
  expiry_clock_ = clock;
}

base::Error FakeOwner::Stop(const base::Context&, std::string_view engine_generation) {
  std::lock_guard lock(mu_);
  log_.Add({"Stop", "", std::string(engine_generation)});
  if (stop_err_) return stop_err_;
  // A stop for an older generation succeeds without ending the newer run: after engine-2 has
  // begun, stopping engine-1 changes nothing.
  if (engine_generation == snapshot_.generation) snapshot_.state = EngineState::kIdle;
  return {};
}

void FakeOwner::FailBegin(base::Error err) {
  std::lock_guard lock(mu_);
  begin_err_ = std::move(err);
}

void FakeOwner::FailStop(base::Error err) {
  std::lock_guard lock(mu_);
  stop_err_ = std::move(err);
}

void FakeOwner::Degrade() {
  std::lock_guard lock(mu_);
  snapshot_.state = EngineState::kIdle;
}

void FakeLeases::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

void FakeLeases::ScriptAcquire(std::vector<base::Result<ConnectionLease>> answers) {
  std::lock_guard lock(mu_);
  acquire_ = std::move(answers);
}

void FakeLeases::ScriptRenew(std::vector<base::Result<ConnectionLease>> answers) {
  std::lock_guard lock(mu_);
  renew_ = std::move(answers);
}

void FakeLeases::ScriptClose(std::vector<base::Error> answers) {
  std::lock_guard lock(mu_);
  close_ = std::move(answers);
}

// Needs no lock from the caller, since log_ has its own and clock_ is set once in the constructor.
// The context is kept in the entry so that a test can inspect it after the call has returned.
void FakeLeases::record(std::string op, const base::Context& ctx, const base::Uuid& id) {
  base::Clock& clock = clock_ ? *clock_ : base::RealClock();
  log_.Add({std::move(op), clock.Now(), id, ctx.Deadline(), ctx});
}

namespace {
// Shortens the caller's script in place, so the mutex guarding that script must be held. Once the
// script is empty, each call gets the fallback.
template <typename T>
T takeFirst(std::vector<T>& script, T otherwise) {
  if (script.empty()) return otherwise;
  T first = std::move(script.front());
  script.erase(script.begin());
  return first;
}
}  // namespace

base::Result<ConnectionLease> FakeLeases::AcquireConnection(const base::Context& ctx,
                                                            const base::Secret&,
                                                            const base::Uuid& attempt_id) {
  // The answer is taken before the call is logged. A test woken by the log entry can therefore
  // install a new script without this call consuming from it.
  base::Result<ConnectionLease> answer = [&] {
    std::lock_guard lock(mu_);
    return takeFirst(acquire_, base::Result<ConnectionLease>(base::Fail(ErrConnectionUnavailable)));
  }();
  record("Acquire", ctx, attempt_id);
  return answer;
}

base::Error FakeLeases::CloseConnection(const base::Context& ctx, const base::Secret&,
                                        const base::Uuid& connection_id) {
  base::Error answer = [&] {
    std::lock_guard lock(mu_);
    return takeFirst(close_, base::Error());
  }();
  record("Close", ctx, connection_id);
  return answer;
}

base::Result<bool> FakeLeases::ConnectionLeasesEnabled(const base::Context& ctx) {
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    enabled = enabled_;
  }
  record("Enabled", ctx, {});
  return enabled;
}

base::Result<ConnectionLease> FakeLeases::RenewConnection(const base::Context& ctx,
                                                          const base::Secret&,
                                                          const base::Uuid& connection_id) {
  base::Result<ConnectionLease> answer = [&] {
    std::lock_guard lock(mu_);
    return takeFirst(renew_, base::Result<ConnectionLease>(base::Fail(ErrConnectionUnavailable)));
  }();
  record("Renew", ctx, connection_id);
  return answer;
}

void FakePlanner::Answer(base::Result<Plan> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void FakePlanner::HoldUntilCancelled(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

void FakePlanner::HoldUntilReleased() {
  std::lock_guard lock(mu_);
  gate_ = true;
}

void FakePlanner::Release() {
  {
    std::lock_guard lock(mu_);
    gate_ = false;
  }
  // Notifying after the lock is dropped lets woken calls take the mutex at once; all of them are
  // woken because several may be held.
  released_.notify_all();
}

bool FakePlanner::Holding() {
  std::lock_guard lock(mu_);
  return gate_;
}

Planner FakePlanner::AsPlanner() {
  // The function captures a plain this, so the fake must outlive every copy of it.
  return [this](const base::Context& ctx, const base::Secret&,
                const autoconnect::Selection& selection, bool want) -> base::Result<Plan> {
    bool hold = false;
    base::Result<Plan> answer = base::Fail(ErrConnectionUnavailable);
    {
      // Answer and hold flag are copied on entry. A call already held at the gate returns the
      // answer set when it arrived, even if Answer is called before Release.
      std::lock_guard lock(mu_);
      hold = hold_;
      answer = answer_;
    }
    // Logged before any waiting, so a test can wait for the entry and know that the call has
    // arrived.
    log_.Add({selection, want, clock_ ? clock_->Now() : base::WallTime{}});
    {
      std::unique_lock lock(mu_);
      // The wait yields the predicate's value, so false means the context ended with the gate
      // still closed. A gate that is already open lets even a cancelled call through.
      if (!released_.wait(lock, ctx.StopToken(), [&] { return !gate_; })) {
        return base::Fail(ctx.Err());
      }
    }
    // Checked after the gate: with both holds set, Release only moves the call on to waiting for
    // its context to end.
    if (hold) {
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    return answer;
  };
}

void FakeProof::Script(std::vector<base::Error> answers) {
  std::lock_guard lock(mu_);
  script_ = std::move(answers);
}

void FakeProof::HoldUntilCancelled(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

base::Error FakeProof::prove(const base::Context& ctx, std::string_view engine_generation) {
  const std::string guard_id = ProofGuardID(ctx);
  base::Clock& clock = clock_ ? *clock_ : base::RealClock();
  bool hold = false;
  base::Error answer;
  {
    std::lock_guard lock(mu_);
    hold = hold_;
    // The scripted answer is used up even if the tunnel is then refused.
    answer = takeFirst(script_, base::Error());
  }
  // The guard's own error is replaced by the general proof failure, and no entry reaches this log;
  // the guard's call list still shows the attempt.
  if (base::Error err = guard_->Tunnel(guard_id, kTunnelLUID)) return engine::ErrTrafficNotVerified;
  log_.Add({std::string(engine_generation), guard_id, clock.Now(), ctx.Deadline()});
  if (hold) {
    ctx.Wait();
    return engine::ErrTrafficNotVerified;
  }
  return answer;
}

Verifier FakeProof::AsVerifier() {
  return [this](const base::Context& ctx, std::string_view engine_generation) {
    return prove(ctx, engine_generation);
  };
}

RuntimeOptions FakeRuntimeOptions(std::shared_ptr<FakeGuard> guard, base::Clock* clock) {
  RuntimeOptions options;
  options.web_origin = std::string(kWebOrigin);
  options.clock = clock;
  options.canonical_origin = [](std::string_view origin) {
    constexpr std::string_view kScheme = "https://";
    if (!origin.starts_with(kScheme) || origin.size() == kScheme.size()) return false;
    return std::all_of(origin.begin() + kScheme.size(), origin.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
  };
  // Created outside the factory, so repeated account builds share one lease API, while the engine
  // factory below makes a new owner each time.
  auto leases = std::make_shared<FakeLeases>();
  options.factories.account = [leases]() -> base::Result<AccountCollaborators> {
    AccountCollaborators a;
    a.leases = leases;
    return a;
  };
  options.factories.engine = []() -> base::Result<EngineCollaborators> {
    return EngineCollaborators{std::make_shared<FakeOwner>()};
  };
  options.factories.guard =
      [guard](const std::shared_ptr<NativeOwner>&) -> base::Result<GuardCollaborators> {
    return GuardCollaborators{guard, nullptr};
  };
  return options;
}

std::vector<engine::Document> FixtureDocuments(const std::vector<std::string>& profile_ids,
                                               base::WallTime now) {
  const base::Time at = base::Time::FromSystemClock(now);
  const fakeaccount::BootstrapFixture bootstrap = fakeaccount::BootstrapFixture::Premium(at);
  const fakeaccount::RecommendationsFixture recommendations =
      fakeaccount::RecommendationsFixture::For(bootstrap, at, profile_ids);
  auto b = json::DecodeLenient<account::Bootstrap>(bootstrap.Json(), 1 << 22);
  auto r = json::DecodeLenient<account::Recommendations>(recommendations.Json(), 1 << 22);
  // Decoding and planning failures both give an empty vector, so check the size before taking an
  // element.
  if (!b || !r) return {};
  auto plan =
      engine::buildPlanAt(*b, *r, {"best", ""}, account::KnownProfileKinds(), "windows", at);
  return plan ? std::move(*plan) : std::vector<engine::Document>{};
}

// The proof shares the guard that the runtime uses, which works because guard is declared before
// proof and so initialized first. The owner gets no clock; runs expire only after EndRunsAtExpiry.
FakeCollaborators::FakeCollaborators(base::Clock* clock)
    : leases(std::make_shared<FakeLeases>(clock)),
      planner(std::make_shared<FakePlanner>(clock)),
      proof(std::make_shared<FakeProof>(guard, clock)) {}

RuntimeOptions FakeRuntimeOptions(const FakeCollaborators& fakes, base::Clock* clock) {
  // Supplies the web origin, clock and origin rule; all three factories are then replaced.
  RuntimeOptions options = FakeRuntimeOptions(fakes.guard, clock);
  options.factories.account = [planner = fakes.planner, leases = fakes.leases,
                               access = fakes.check_access]() -> base::Result<AccountCollaborators> {
    AccountCollaborators a;
    a.prepare = planner->AsPlanner();
    a.leases = leases;
    a.check_access = access;
    return a;
  };
  // Captures the shared owner, so rebuilding the engine keeps its log and generation counter.
  options.factories.engine = [owner = fakes.owner]() -> base::Result<EngineCollaborators> {
    return EngineCollaborators{owner};
  };
  options.factories.guard = [guard = fakes.guard, proof = fakes.proof](
                                const std::shared_ptr<NativeOwner>&)
      -> base::Result<GuardCollaborators> { return GuardCollaborators{guard, proof->AsVerifier()}; };
  return options;
}

}  // namespace quilo::runtime::testing
