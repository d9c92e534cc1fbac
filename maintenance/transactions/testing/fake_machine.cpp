/*
 * Answers machine operations from queues of scripted results kept by operation name, and logs the
 * calls it answers in order. The overrides funnel into answer(), which logs the line, takes the
 * next result and runs it. The log, the queues, the configuration and the boot order share one
 * mutex, so a test may script and read while a transaction runs on another thread. That mutex is
 * not recursive, so code holding it must not call back into answer() or a setter.
 */
#include "maintenance/transactions/testing/fake_machine.h"

namespace quilo::transactions::testing {

void FakeMachine::Script(const std::string& op, base::Error err) {
  ScriptCall(op, [err](const base::Context&) { return err; });
}

void FakeMachine::ScriptCall(const std::string& op, Answer answer) {
  std::lock_guard lock(mu_);
  script_[op].push_back(std::move(answer));
}

void FakeMachine::SetConfig(windowsinstall::SCMConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void FakeMachine::SetBootOrder(BootOrder order) {
  std::lock_guard lock(mu_);
  boot_order_ = std::move(order);
}

base::Error FakeMachine::InstallBootOrder() {
  // With the optional operations switched off the base class answers: the call is not logged and
  // no scripted result is used up.
  if (!optional_) return MachineOps::InstallBootOrder();
  if (base::Error err = answer("InstallBootOrder", "InstallBootOrder")) return err;
  std::optional<BootOrder> order;
  {
    // Copied under the lock, so the real boot order work below runs without holding it.
    std::lock_guard lock(mu_);
    order = boot_order_;
  }
  return order ? transactions::InstallBootOrder(*order) : base::Error{};
}

base::Error FakeMachine::RemoveBootOrder() {
  if (!optional_) return MachineOps::RemoveBootOrder();
  if (base::Error err = answer("RemoveBootOrder", "RemoveBootOrder")) return err;
  std::optional<BootOrder> order;
  {
    std::lock_guard lock(mu_);
    order = boot_order_;
  }
  return order ? transactions::RemoveBootOrder(*order) : base::Error{};
}

std::vector<std::string> FakeMachine::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Error FakeMachine::answer(const std::string& op, const std::string& line,
                                const base::Context& ctx) {
  Answer next;
  {
    std::lock_guard lock(mu_);
    // Logged before the context is looked at, so a call on an ended context still shows in
    // Calls().
    calls_.push_back(line);
    auto it = script_.find(op);
    if (it != script_.end() && !it->second.empty()) {
      next = std::move(it->second.front());
      // The result is used up here even if the context check below returns first and it is not
      // run.
      it->second.pop_front();
    }
  }
  if (base::Error err = ctx.Err()) return err;
  // Answered outside the lock: an answer may block until the test moves on.
  return next ? next(ctx) : base::Error{};
}

base::Error FakeMachine::Reserve(const base::Context& ctx, std::string_view operation_id,
                                 std::string_view release_id) {
  return answer("Reserve", "Reserve " + std::string(operation_id) + " " + std::string(release_id),
                ctx);
}

base::Error FakeMachine::StopAndJoin(const base::Context& ctx) {
  return answer("StopAndJoin", "StopAndJoin", ctx);
}

base::Error FakeMachine::StopAndJoinAfterFailure(const base::Context& ctx) {
  // Shares StopAndJoin's queue: two results scripted for it serve the forward stop and then the
  // one after a failure.
  return answer("StopAndJoin", "StopAndJoin after failure", ctx);
}

base::Result<windowsinstall::SCMConfig> FakeMachine::ReadConfig() {
  // answer() takes the mutex itself, so it has to return before the lock below is taken.
  if (base::Error err = answer("ReadConfig", "ReadConfig")) return base::Fail(err);
  std::lock_guard lock(mu_);
  return config_;
}

base::Error FakeMachine::Configure(const windowsinstall::SCMConfig& config) {
  base::Error err = answer("Configure", "Configure " + config.binary_path_name);
  // A refused Configure leaves the earlier registration in place for ReadConfig.
  if (!err) SetConfig(config);
  return err;
}

base::Error FakeMachine::StartMaintenance(const base::Context& ctx, std::string_view operation_id) {
  return answer("StartMaintenance", "StartMaintenance " + std::string(operation_id), ctx);
}

base::Error FakeMachine::Health(const base::Context& ctx, std::string_view release_id) {
  return answer("Health", "Health " + std::string(release_id), ctx);
}

base::Error FakeMachine::Finish(const base::Context& ctx, std::string_view operation_id) {
  return answer("Finish", "Finish " + std::string(operation_id), ctx);
}

base::Error FakeMachine::Delete() {
  if (!optional_) return MachineOps::Delete();
  return answer("Delete", "Delete");
}

base::Error FakeMachine::StartLegacyAndHealth(const base::Context& ctx,
                                              const windowsinstall::LegacyProof& proof) {
  if (!optional_) return MachineOps::StartLegacyAndHealth(ctx, proof);
  return answer("StartLegacyAndHealth", "StartLegacyAndHealth " + proof.owner_sid, ctx);
}

}  // namespace quilo::transactions::testing
