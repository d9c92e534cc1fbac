// An enforcer for tests: remembers what it was given and fails when told to.
#pragma once

#include <mutex>
#include <vector>

#include "platform/wfp/enforcer.h"
#include "platform/wfp/wfp.h"

namespace quilo::wfp {

// Plays back scripted outcomes for an enforcer and records what reached it, with one mutex
// guarding the counters, policies and apps, so a test may read them while another thread applies.
class FakeEnforcer final : public Enforcer {
 public:
  base::Error Apply(const Policy& policy) override {
    std::lock_guard lock(mu_);
    ++calls_;
    // A failed call counts in calls() but is not recorded: current() still returns the last
    // successful policy while InForce() turns false.
    if (fail_next_ > 0) {
      --fail_next_;
      in_force_ = false;
      return base::Wrap(ErrEngineFailure, "injected enforcement failure: %w");
    }
    applied_.push_back(policy);
    in_force_ = true;
    return {};
  }
  bool InForce() const override {
    std::lock_guard lock(mu_);
    return in_force_;
  }
  void SetApps(std::vector<AppIdentity> apps) override {
    std::lock_guard lock(mu_);
    apps_ = std::move(apps);
  }
  std::vector<AppIdentity> apps() const {
    std::lock_guard lock(mu_);
    return apps_;
  }
  // Sets the count, not adds to it: after FailNext(2) two Apply calls fail and the third succeeds,
  // giving calls() 3 and applied() 1.
  void FailNext(int n = 1) {
    std::lock_guard lock(mu_);
    fail_next_ = n;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // What is in force: the last policy applied successfully.
  Policy current() const {
    std::lock_guard lock(mu_);
    return applied_.empty() ? Policy{} : applied_.back();
  }
  size_t applied() const {
    std::lock_guard lock(mu_);
    return applied_.size();
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;
  int fail_next_ = 0;
  bool in_force_ = false;
  std::vector<Policy> applied_;
  std::vector<AppIdentity> apps_;
};

}  // namespace quilo::wfp
