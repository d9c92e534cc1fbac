// In-process stand-ins for the runtime's collaborators, for tests of the runtime and the control
// server.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "service/runtime/collaborators.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime::testing {

// Calls recorded by a fake, with a wait for the one a test needs. The wait gives up (false) after
// 20 s of real time, so that a broken test fails instead of hanging; a passing one never nears it.
template <typename Call>
class CallLog {
 public:
  void Add(Call call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(const std::function<bool(const Call&)>& match = {}) const {
    std::lock_guard lock(mu_);
    return countLocked(match);
  }
  bool WaitForCount(size_t n, const std::function<bool(const Call&)>& match = {}) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return countLocked(match) >= n; });
  }

 private:
  size_t countLocked(const std::function<bool(const Call&)>& match) const {
    if (!match) return calls_.size();
    size_t n = 0;
    for (const Call& c : calls_) n += match(c) ? 1 : 0;
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A traffic guard held in memory: a persistent block with a stop marker, as the real guard keeps
// them in the firewall. Errors can be set per operation; every call is recorded.
class FakeGuard : public SystemGuard {
 public:
  struct Call {
    std::string op;
    std::string guard_id;
  };

  // The block (and the stop marker) as an earlier service process left them.
  void SetPersistentBlock(bool blocked, bool stop_requested = false);
  // The next calls of op ("Admit", "RequestStop", "Stop", "Close", ...) fail with err.
  void FailWith(const std::string& op, base::Error err);
  // The next calls of op answer these, in order, before what FailWith set (an empty error is a
  // success).
  void Script(const std::string& op, std::vector<base::Error> answers);
  std::vector<Call> Calls() const;
  int CountOf(const std::string& op) const;

  base::Error Admit(std::string_view guard_id) override;
  base::Error AllowControl(const base::Context& ctx, std::string_view host) override;
  bool Blocked() override;
  base::Error Close() override;
  base::Error RequestStop(std::string_view guard_id) override;
  bool ResumeAllowed() override;
  base::Error Retire(std::string_view guard_id) override;
  base::Error SetCandidate(const base::Context& ctx, std::string_view guard_id,
                           const std::vector<trafficguard::Endpoint>& endpoints) override;
  base::Error Start(const base::Context& ctx, std::string_view guard_id,
                    const std::vector<std::string>& control_hosts) override;
  base::Error Stop(std::string_view guard_id) override;
  base::Error Tunnel(std::string_view guard_id, uint64_t interface_luid) override;

 private:
  base::Error record(const std::string& op, std::string_view guard_id);

  mutable std::mutex mu_;
  bool blocked_ = false;
  bool stop_requested_ = false;
  std::map<std::string, base::Error> failures_;
  std::map<std::string, std::vector<base::Error>> scripts_;
  std::vector<Call> calls_;
};

// An engine owner that starts nothing: each Begin hands out a new generation, running unverified.
class FakeOwner : public NativeOwner {
 public:
  struct Call {
    std::string op;  // "Begin" or "Stop"
    std::string profile_id;  // Begin: the document's candidate
    std::string engine_generation;
  };
  const CallLog<Call>& Log() const { return log_; }
  size_t CountOf(const std::string& op) const {
    return log_.Count([&](const Call& c) { return c.op == op; });
  }
  // Until cleared (an empty error), Begin fails with err and the engine stays idle.
  void FailBegin(base::Error err);
  // Until cleared, Stop fails with err and the engine stays as it was.
  void FailStop(base::Error err);
  // The running engine falls back to idle on its own, as when its process dies.
  void Degrade();
  // From now on, as the real owner: Begin refuses a document that has expired by the clock, and
  // a run ends on its own (back to idle) once the clock reaches its document's expiry.
  void EndRunsAtExpiry(base::Clock* clock);

  base::Result<std::string> Begin(const engine::Document& document) override;
  EngineSnapshot Snapshot() override;
  base::Error Stop(const base::Context& ctx, std::string_view engine_generation) override;

 private:
  std::mutex mu_;
  EngineSnapshot snapshot_{"", EngineState::kIdle, false};
  base::Clock* expiry_clock_ = nullptr;
  base::Time expires_;  // of the current run's document
  base::Error begin_err_, stop_err_;
  int next_ = 1;
  CallLog<Call> log_;
};

// A lease API held in memory. By default the account has leases disabled; once enabled, the
// scripted answers come first, in order, then the default answer of each call (acquire and renew
// fail with ErrConnectionUnavailable, close succeeds). Every call is recorded with the time the
// clock showed.
class FakeLeases : public ConnectionLeaseAPI {
 public:
  struct Call {
    std::string op;  // "Enabled", "Acquire", "Renew", "Close"
    base::WallTime at;
    base::Uuid id;  // the attempt id, or the connection id
    std::optional<base::WallTime> deadline;  // of the call's context
    base::Context ctx;                       // the call's context
  };

  explicit FakeLeases(base::Clock* clock = nullptr) : clock_(clock) {}
  void SetEnabled(bool enabled);
  void ScriptAcquire(std::vector<base::Result<ConnectionLease>> answers);
  void ScriptRenew(std::vector<base::Result<ConnectionLease>> answers);
  void ScriptClose(std::vector<base::Error> answers);
  const CallLog<Call>& Log() const { return log_; }
  size_t CountOf(const std::string& op) const {
    return log_.Count([&](const Call& c) { return c.op == op; });
  }
  bool WaitFor(const std::string& op, size_t n) const {
    return log_.WaitForCount(n, [&](const Call& c) { return c.op == op; });
  }

  base::Result<ConnectionLease> AcquireConnection(const base::Context& ctx,
                                                  const base::Secret& device_token,
                                                  const base::Uuid& attempt_id) override;
  base::Error CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                              const base::Uuid& connection_id) override;
  base::Result<bool> ConnectionLeasesEnabled(const base::Context& ctx) override;
  base::Result<ConnectionLease> RenewConnection(const base::Context& ctx,
                                                const base::Secret& device_token,
                                                const base::Uuid& connection_id) override;

 private:
  void record(std::string op, const base::Context& ctx, const base::Uuid& id);

  base::Clock* clock_;
  std::mutex mu_;
  bool enabled_ = false;
  std::vector<base::Result<ConnectionLease>> acquire_, renew_;
  std::vector<base::Error> close_;
  CallLog<Call> log_;
};

// A planner with a set answer that records every call; it can be made to hold each call until
// the caller's context ends (then it fails with the context's error).
class FakePlanner {
 public:
  struct Call {
    autoconnect::Selection selection;
    bool want_map_origin = false;
    base::WallTime at;  // by the clock given, else zero
  };
  explicit FakePlanner(base::Clock* clock = nullptr) : clock_(clock) {}
  void Answer(base::Result<Plan> answer);
  void HoldUntilCancelled(bool hold);
  // Holds each call until Release (then answers) or until its context ends.
  void HoldUntilReleased();
  void Release();
  // Whether calls are held until Release.
  bool Holding();
  const CallLog<Call>& Log() const { return log_; }
  Planner AsPlanner();

 private:
  base::Clock* clock_;
  std::mutex mu_;
  base::Result<Plan> answer_ = base::Fail(ErrConnectionUnavailable);
  bool hold_ = false;
  bool gate_ = false;
  std::condition_variable_any released_;
  CallLog<Call> log_;
};

// Plan documents of the fake account's fixture profiles (a premium device), in the given order,
// built at now.
std::vector<engine::Document> FixtureDocuments(const std::vector<std::string>& profile_ids,
                                               base::WallTime now);

// The guarded traffic proof of a test: each proof first admits the tunnel (Tunnel of the guard for
// the guard id the runtime gave it, interface kTunnelLUID), then answers: the scripted errors in
// order, then success. It can be made to hold each proof until its context ends (then it fails
// with ErrTrafficNotVerified).
class FakeProof {
 public:
  static constexpr uint64_t kTunnelLUID = 0x0083000000000007;
  struct Call {
    std::string engine_generation;
    std::string guard_id;
    base::WallTime at;
    std::optional<base::WallTime> deadline;
  };
  FakeProof(std::shared_ptr<SystemGuard> guard, base::Clock* clock)
      : guard_(std::move(guard)), clock_(clock) {}
  void Script(std::vector<base::Error> answers);
  void HoldUntilCancelled(bool hold);
  const CallLog<Call>& Log() const { return log_; }
  Verifier AsVerifier();

 private:
  base::Error prove(const base::Context& ctx, std::string_view engine_generation);

  std::shared_ptr<SystemGuard> guard_;
  base::Clock* clock_;
  std::mutex mu_;
  std::vector<base::Error> script_;
  bool hold_ = false;
  CallLog<Call> log_;
};

inline constexpr std::string_view kWebOrigin = "https://account.quilo.test";

// Runtime options over the fakes: the given guard, a FakeOwner, FakeLeases, the web origin above
// and an origin rule that accepts "https://" origins of lower-case host names.
RuntimeOptions FakeRuntimeOptions(std::shared_ptr<FakeGuard> guard, base::Clock* clock = nullptr);

// Every collaborator of a runtime as a fake, for tests that run connection attempts.
struct FakeCollaborators {
  explicit FakeCollaborators(base::Clock* clock);
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<FakeLeases> leases;
  std::shared_ptr<FakePlanner> planner;
  std::shared_ptr<FakeProof> proof;
  AccessVerifier check_access;  // none by default: no access monitor runs
};

// Runtime options over fakes: the web origin and origin rule above, the planner, lease API,
// owner, guard and guarded proof of fakes.
RuntimeOptions FakeRuntimeOptions(const FakeCollaborators& fakes, base::Clock* clock);

}  // namespace quilo::runtime::testing
