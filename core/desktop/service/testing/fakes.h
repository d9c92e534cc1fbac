// In-process stand-ins for the runtime's collaborators, for tests of the runtime and the control
// server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/desktop/service/collaborators.h"
#include "core/desktop/service/runtime.h"

namespace quilo::service::testing {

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
  std::vector<Call> calls_;
};

// An engine owner that starts nothing: each Begin hands out a new generation.
class FakeOwner : public NativeOwner {
 public:
  base::Result<std::string> Begin(const engine::Document& document) override;
  EngineSnapshot Snapshot() override;
  base::Error Stop(const base::Context& ctx, std::string_view engine_generation) override;

 private:
  std::mutex mu_;
  EngineSnapshot snapshot_{"", EngineState::kIdle, false};
  int next_ = 1;
};

// A lease API whose account has leases disabled.
class FakeLeases : public ConnectionLeaseAPI {
 public:
  base::Result<ConnectionLease> AcquireConnection(const base::Context& ctx,
                                                  const base::Secret& device_token,
                                                  const base::Uuid& attempt_id) override;
  base::Error CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                              const base::Uuid& connection_id) override;
  base::Result<bool> ConnectionLeasesEnabled(const base::Context& ctx) override;
  base::Result<ConnectionLease> RenewConnection(const base::Context& ctx,
                                                const base::Secret& device_token,
                                                const base::Uuid& connection_id) override;
};

inline constexpr std::string_view kWebOrigin = "https://account.quilo.test";

// Runtime options over the fakes: the given guard, a FakeOwner, FakeLeases, the web origin above
// and an origin rule that accepts "https://" origins of lower-case host names.
RuntimeOptions FakeRuntimeOptions(std::shared_ptr<FakeGuard> guard, base::Clock* clock = nullptr);

}  // namespace quilo::service::testing
