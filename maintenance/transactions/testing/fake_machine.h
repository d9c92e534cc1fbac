// A scriptable MachineOps for the tests of transactions: every call is logged ("Reserve op rel",
// "StopAndJoin", "Configure <binary path>", ...) and answered by the next scripted result of its
// operation, or success when none is left. A call given a context that has ended answers that
// context's error, as the real waits do. ReadConfig answers the configuration last configured
// (none at first) unless an error is scripted.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/transactions/boot_order.h"
#include "maintenance/transactions/manager.h"

namespace quilo::transactions::testing {

class FakeMachine : public MachineOps {
 public:
  // Queues err as the next result of the operation named op ("Reserve", "Delete", ...).
  void Script(const std::string& op, base::Error err);
  // Queues a function as the next answer of op: it gets the call's context (the background one
  // for operations without a context) and may block on it, cancel what the test holds, ...
  using Answer = std::function<base::Error(const base::Context&)>;
  void ScriptCall(const std::string& op, Answer answer);
  // The configuration ReadConfig reports until the next Configure.
  void SetConfig(windowsinstall::SCMConfig config);
  // Whether Delete, StartLegacyAndHealth and the start order are offered (they are by default).
  void SetOptional(bool offered) { optional_ = offered; }
  // The start order InstallBootOrder and RemoveBootOrder really write and remove once their
  // scripted answer is success; without one they only answer.
  void SetBootOrder(BootOrder order);

  // Every call so far, in order.
  std::vector<std::string> Calls() const;

  base::Error Reserve(const base::Context& ctx, std::string_view operation_id,
                      std::string_view release_id) override;
  base::Error StopAndJoin(const base::Context& ctx) override;
  // Logged "StopAndJoin after failure", answered from StopAndJoin's script.
  base::Error StopAndJoinAfterFailure(const base::Context& ctx) override;
  base::Result<windowsinstall::SCMConfig> ReadConfig() override;
  base::Error Configure(const windowsinstall::SCMConfig& config) override;
  base::Error StartMaintenance(const base::Context& ctx, std::string_view operation_id) override;
  base::Error Health(const base::Context& ctx, std::string_view release_id) override;
  base::Error Finish(const base::Context& ctx, std::string_view operation_id) override;
  base::Error Delete() override;
  base::Error StartLegacyAndHealth(const base::Context& ctx,
                                   const windowsinstall::LegacyProof& proof) override;
  base::Error InstallBootOrder() override;
  base::Error RemoveBootOrder() override;

 private:
  base::Error answer(const std::string& op, const std::string& line,
                     const base::Context& ctx = base::Context::Background());

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> script_;
  std::vector<std::string> calls_;
  windowsinstall::SCMConfig config_;
  bool optional_ = true;
  std::optional<BootOrder> boot_order_;
};

}  // namespace quilo::transactions::testing
