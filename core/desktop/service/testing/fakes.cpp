/*
 * Implements the guard, engine owner and lease interfaces in memory and wires them into runtime
 * options. Guard operations go through one recording step that logs the call and looks up a preset
 * error; Start, RequestStop and Stop then change the block or the stop marker only if that step
 * gave no error. Blocked and ResumeAllowed just read those two flags and leave no trace in the
 * log. Guard and owner each keep their state under their own mutex, so a test can inspect them
 * while other threads call in.
 */
#include "core/desktop/service/testing/fakes.h"

#include <algorithm>

namespace quilo::service::testing {

void FakeGuard::SetPersistentBlock(bool blocked, bool stop_requested) {
  std::lock_guard lock(mu_);
  blocked_ = blocked;
  stop_requested_ = stop_requested;
}

void FakeGuard::FailWith(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  // The error stays until it is replaced, and setting an empty error makes the operation succeed
  // again. The key must match the name passed to record exactly.
  failures_[op] = std::move(err);
}

std::vector<FakeGuard::Call> FakeGuard::Calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so later calls don't disturb the caller's list.
  return calls_;
}

int FakeGuard::CountOf(const std::string& op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

// The caller must already hold mu_, which is not recursive. The call is logged before the error
// lookup, so calls that fail are counted too.
base::Error FakeGuard::record(const std::string& op, std::string_view guard_id) {
  calls_.push_back({op, std::string(guard_id)});
  auto it = failures_.find(op);
  return it == failures_.end() ? base::Error() : it->second;
}

base::Error FakeGuard::Admit(std::string_view guard_id) {
  std::lock_guard lock(mu_);
  return record("Admit", guard_id);
}

base::Error FakeGuard::AllowControl(const base::Context&, std::string_view host) {
  std::lock_guard lock(mu_);
  // The host takes the guard id's place in the log entry.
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
  // The marker is set only over an existing block. After Start and RequestStop, Blocked is still
  // true but ResumeAllowed is false; Stop then clears both flags.
  if (!err && blocked_) stop_requested_ = true;
  return err;
}

bool FakeGuard::ResumeAllowed() {
  std::lock_guard lock(mu_);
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
  if (!err) blocked_ = true;
  return err;
}

base::Error FakeGuard::Stop(std::string_view guard_id) {
  std::lock_guard lock(mu_);
  base::Error err = record("Stop", guard_id);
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

base::Result<std::string> FakeOwner::Begin(const engine::Document&) {
  std::lock_guard lock(mu_);
  // The first run is "engine-1", the next "engine-2". A new Begin replaces the snapshot even if
  // the previous run was not stopped.
  snapshot_ = {"engine-" + std::to_string(next_++), EngineState::kRunningUnverified, false};
  return snapshot_.generation;
}

EngineSnapshot FakeOwner::Snapshot() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

base::Error FakeOwner::Stop(const base::Context&, std::string_view engine_generation) {
  std::lock_guard lock(mu_);
  // A stale generation changes nothing yet still succeeds: with "engine-2" current, stopping
  // "engine-1" leaves it running. The generation is kept after a stop.
  if (engine_generation == snapshot_.generation) snapshot_.state = EngineState::kIdle;
  return {};
}

base::Result<ConnectionLease> FakeLeases::AcquireConnection(const base::Context&,
                                                            const base::Secret&,
                                                            const base::Uuid&) {
  return base::Fail(ErrConnectionUnavailable);
}

base::Error FakeLeases::CloseConnection(const base::Context&, const base::Secret&,
                                        const base::Uuid&) {
  return {};
}

base::Result<bool> FakeLeases::ConnectionLeasesEnabled(const base::Context&) { return false; }

base::Result<ConnectionLease> FakeLeases::RenewConnection(const base::Context&, const base::Secret&,
                                                          const base::Uuid&) {
  return base::Fail(ErrConnectionUnavailable);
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
  auto leases = std::make_shared<FakeLeases>();
  options.factories.account = [leases]() -> base::Result<AccountCollaborators> {
    AccountCollaborators a;
    a.leases = leases;
    return a;
  };
  options.factories.engine = []() -> base::Result<EngineCollaborators> {
    // Each call makes a new owner, so generations restart at "engine-1", whereas the lease and
    // guard factories hand out the same object every time.
    return EngineCollaborators{std::make_shared<FakeOwner>(), nullptr};
  };
  options.factories.guard =
      [guard](const std::shared_ptr<NativeOwner>&) -> base::Result<GuardCollaborators> {
    return GuardCollaborators{guard, nullptr};
  };
  return options;
}

}  // namespace quilo::service::testing
