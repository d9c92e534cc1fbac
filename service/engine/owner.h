// The engine owner: runs at most one tunnel engine at a time for the whole service process.
//
// Begin hands it a document and names the new run by a fresh generation id; every later call
// that acts on the run (Stop, the traffic proofs) names that generation. A run ends at its
// document's expiry or at Stop, and then its instance is closed. A new run is accepted only once
// the previous one's instance is proven closed: a run whose cleanup failed keeps the owner
// occupied ("cleanup_failed") for the rest of the process's life.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json/json.h"
#include "base/task_group.h"
#include "service/engine/document.h"
#include "service/engine/native.h"

namespace quilo::engine {

enum class State { kIdle, kStarting, kRunningUnverified, kStopping, kCleanupFailed };
inline constexpr json::EnumText<State> kStateTexts[] = {
    {State::kIdle, "idle"},
    {State::kStarting, "starting"},
    {State::kRunningUnverified, "running_unverified"},
    {State::kStopping, "stopping"},
    {State::kCleanupFailed, "cleanup_failed"},
};
inline std::span<const json::EnumText<State>> JsonEnum(json::Tag<State>) { return kStateTexts; }

// The owner's state as copied out under its lock.
struct Snapshot {
  std::string generation;  // the current or most recent run; "" before the first
  State state = State::kIdle;
  bool start_failed = false;  // the current or most recent run failed to create or start
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Creates a run's instance (not started) within the run's context; it may return an instance
// together with an error.
using InstanceFactory =
    std::function<NewInstanceResult(const base::Context& ctx, const Document& document)>;
// One proof against a run's instance, within a context that also ends with the run.
using InstanceProver =
    std::function<base::Error(const base::Context& ctx, NativeInstance& instance)>;
// Lets the tunnel adapter with this LUID through the traffic guard.
using AdmitFunc = std::function<base::Error(uint64_t luid)>;

struct OwnerOptions {
  InstanceFactory create;          // none: newNativeInstance
  base::Clock* clock = nullptr;    // expiry checks and run deadlines; none: the real clock
};

class Owner {
 public:
  explicit Owner(OwnerOptions options = {});
  // Ends the current run and waits until its tasks have finished (its instance closed).
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Starts a run of document and returns its generation (32 lowercase hex digits).
  // ErrConfigurationRejected for an empty configuration or an expiry not after now (whatever the
  // state); ErrCleanupOrConnectionPending while a run is current; ErrStartFailed when no
  // generation can be drawn or the run's tasks cannot start.
  base::Result<std::string> Begin(const Document& document);
  engine::Snapshot Snapshot() const;
  // Ends the run of generation and waits until it is finished (nothing, or ErrCleanupNotProven
  // after a failed close) or ctx ends (ctx's error; the run goes on stopping by itself). With no
  // current run: nothing for the generation of a run that ended cleanly, else
  // ErrGenerationRejected, as for any generation that is not the current run's.
  base::Error Stop(const base::Context& ctx, std::string_view generation);

  // A traffic proof through the instance of the running, unverified run of generation; its
  // failure (a proof failure with its stage, or ErrTrafficNotVerified), ErrGenerationRejected for
  // another generation or state.
  base::Error VerifyTraffic(const base::Context& ctx, std::string_view generation);
  // The same after admit has let the instance's TUN adapter (by its LUID) through the guard; a
  // failure before the proof itself is ErrTrafficNotVerified.
  base::Error VerifyGuardedTraffic(const base::Context& ctx, std::string_view generation,
                                   const AdmitFunc& admit);
  // The gate both go through: prover runs without the lock against the run's instance, counted
  // in the run's proofs, with a context that also ends when the run ends. Its result counts only
  // while the run is still current, running and live.
  base::Error verifyTraffic(const base::Context& ctx, std::string_view generation,
                            const InstanceProver& prover);

 private:
  struct Run;
  void execute(std::shared_ptr<Run> run, Document document);
  void observe(std::shared_ptr<Run> run);

  InstanceFactory create_;
  base::Clock* clock_;
  // Lock order: mu_ only; nothing else is taken under it, and no hook of a run's context takes it.
  mutable std::mutex mu_;
  std::condition_variable proofs_cv_;  // a run's proof counter went down
  std::shared_ptr<Run> current_;       // guarded by mu_
  engine::Snapshot snapshot_;          // guarded by mu_
  base::TaskGroup tasks_;              // the runs' observers and execution tasks
};

}  // namespace quilo::engine
