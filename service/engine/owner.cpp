#include "service/engine/owner.h"

#include "base/encoding.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "service/engine/errors.h"
#include "service/engine/proof_adapter.h"
#include "service/engine/proof_failure.h"

namespace quilo::engine {

namespace {
constexpr size_t kGenerationBytes = 16;
}  // namespace

struct Owner::Run {
  base::Context ctx;  // ends at the document's expiry or when the run is stopped
  base::CancelFunc cancel;
  std::shared_ptr<NativeInstance> instance;  // guarded by the owner's mu_; set once created
  int proofs = 0;                            // guarded by the owner's mu_
  std::string generation;
  base::Event done;     // set by the execution task once the run is completely finished
  base::Error cleanup;  // guarded by the owner's mu_: empty, or ErrCleanupNotProven
};

Owner::Owner(OwnerOptions options)
    : create_(options.create ? std::move(options.create) : InstanceFactory(newNativeInstance)),
      clock_(options.clock ? options.clock : &base::RealClock()) {}

Owner::~Owner() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = current_;
  }
  if (run) run->cancel();
  tasks_.Close();
  tasks_.Wait();
}

base::Result<std::string> Owner::Begin(const Document& document) {
  const base::Time now = base::Time::FromSystemClock(clock_->Now());
  if (document.Configuration().empty() || document.ExpiresAt() <= now) {
    return base::Fail(ErrConfigurationRejected);
  }
  std::lock_guard lock(mu_);
  if (current_) return base::Fail(ErrCleanupOrConnectionPending);
  base::Result<std::string> random = base::RandomBytes(kGenerationBytes);
  if (!random) return base::Fail(ErrStartFailed);
  std::string generation = base::HexEncode(*random);

  // An expiry past the clock's range is no deadline at all.
  base::Result<base::WallTime> expiry = document.ExpiresAt().ToSystemClock();
  auto run = std::make_shared<Run>();
  // A fresh background context: the caller's plays no part in the run.
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), *clock_,
                                          expiry ? *expiry : base::WallTime::max());
  run->ctx = ctx;
  run->cancel = cancel;
  run->generation = generation;

  // The execution task first: without it the run could never end, so it is not made current.
  if (!tasks_.Go([this, run, document] { execute(run, document); })) {
    cancel();
    return base::Fail(ErrStartFailed);
  }
  current_ = run;
  snapshot_ = {generation, State::kStarting, false};
  // Without the observer "stopping" shows only once the execution task gets there.
  (void)tasks_.Go([this, run] { observe(run); });
  return generation;
}

void Owner::observe(std::shared_ptr<Run> run) {
  run->ctx.Wait();
  std::lock_guard lock(mu_);
  if (current_ == run && snapshot_.state != State::kCleanupFailed) {
    snapshot_.state = State::kStopping;
  }
}

void Owner::execute(std::shared_ptr<Run> run, Document document) {
  NewInstanceResult created = create_(run->ctx, document);
  base::Error start_err = created.error;
  // A run stopped during creation never starts its instance.
  if (!start_err && !run->ctx.Done()) {
    start_err = created.instance ? created.instance->Start() : ErrStartFailed;
  }

  std::unique_lock lock(mu_);
  run->instance = created.instance;
  if (start_err) {
    snapshot_.start_failed = true;
  } else if (!run->ctx.Done() && snapshot_.state == State::kStarting) {
    snapshot_.state = State::kRunningUnverified;
    lock.unlock();
    run->ctx.Wait();
    lock.lock();
  }
  snapshot_.state = State::kStopping;
  lock.unlock();

  // Ends every proof in progress too; the instance is not closed under any of them.
  run->cancel();
  lock.lock();
  proofs_cv_.wait(lock, [&] { return run->proofs == 0; });
  lock.unlock();

  const base::Error close_err =
      created.instance ? created.instance->CloseAndWait() : base::Error();

  lock.lock();
  if (close_err) {
    run->cleanup = ErrCleanupNotProven;
    snapshot_.state = State::kCleanupFailed;
  } else {
    snapshot_.state = State::kIdle;
    current_.reset();
  }
  run->done.Set();
}

engine::Snapshot Owner::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

base::Error Owner::Stop(const base::Context& ctx, std::string_view generation) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (!current_) {
      if (!generation.empty() && generation == snapshot_.generation &&
          snapshot_.state == State::kIdle) {
        return {};
      }
      return ErrGenerationRejected;
    }
    if (current_->generation != generation) return ErrGenerationRejected;
    run = current_;
    if (snapshot_.state != State::kCleanupFailed) snapshot_.state = State::kStopping;
  }
  // Outside the lock: cancelling runs the context's hooks on this thread.
  run->cancel();
  if (base::Error err = run->done.Wait(ctx)) return err;
  std::lock_guard lock(mu_);
  return run->cleanup;
}

base::Error Owner::verifyTraffic(const base::Context& ctx, std::string_view generation,
                                 const InstanceProver& prover) {
  std::shared_ptr<Run> run;
  std::shared_ptr<NativeInstance> instance;
  base::WithCancelResult proof;
  base::AfterHook run_end;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->generation != generation ||
        snapshot_.state != State::kRunningUnverified || current_->ctx.Done()) {
      return ErrGenerationRejected;
    }
    run = current_;
    ++run->proofs;
    instance = run->instance;
    proof = base::WithCancel(ctx);
    run_end = base::AfterFunc(run->ctx, [cancel = proof.cancel] { cancel(); });
  }
  // Detach the run-end hook, end the proof's context, count the proof out: in that order, on
  // every way out.
  base::ScopeGuard leave([&] {
    run_end.Stop();
    proof.cancel();
    {
      std::lock_guard lock(mu_);
      --run->proofs;
    }
    proofs_cv_.notify_all();
  });

  const base::Error err = instance ? prover(proof.ctx, *instance) : ErrTrafficNotVerified;

  std::lock_guard lock(mu_);
  const bool live = !run->ctx.Done() && current_ == run &&
                    snapshot_.state == State::kRunningUnverified;
  if (!live) return ErrTrafficNotVerified;
  if (err) {
    if (std::optional<ProofStage> stage = ProofStageOf(err)) return ProofFailed(*stage);
    return ErrTrafficNotVerified;
  }
  if (proof.ctx.Done()) return ErrTrafficNotVerified;
  return {};
}

base::Error Owner::VerifyTraffic(const base::Context& ctx, std::string_view generation) {
  return verifyTraffic(ctx, generation, [](const base::Context& pctx, NativeInstance& instance) {
    TrafficProver* prover = instance.Prover();
    if (prover == nullptr) return ErrTrafficNotVerified;
    return prover->ProveTraffic(pctx);
  });
}

base::Error Owner::VerifyGuardedTraffic(const base::Context& ctx, std::string_view generation,
                                        const AdmitFunc& admit) {
  return verifyTraffic(
      ctx, generation, [&admit](const base::Context& pctx, NativeInstance& instance) {
        const std::optional<TunnelInterface> tunnel = instance.GuardedInterface();
        TrafficProver* prover = instance.Prover();
        if (!tunnel || prover == nullptr || !admit || pctx.Done()) return ErrTrafficNotVerified;
        base::Result<WindowsAdapterIdentity> adapter =
            WindowsProofAdapter(tunnel->name, tunnel->index);
        if (!adapter || adapter->luid == 0) return ErrTrafficNotVerified;
        if (admit(adapter->luid)) return ErrTrafficNotVerified;
        if (pctx.Done()) return ErrTrafficNotVerified;
        return prover->ProveTraffic(pctx);
      });
}

}  // namespace quilo::engine
